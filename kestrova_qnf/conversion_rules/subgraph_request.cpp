/*
 * Validates the names of a requested subgraph and settles which inputs the cut model keeps. Before
 * the cut, the request is tested against the tensor dependency graph: unknown names first, then
 * outputs that nothing feeds, then inputs that no output needs. After the import, names that
 * vanished are refused, and a walk back from the outputs finds the model inputs still read past
 * the cut. Errors about unknown names carry suggestions from a bounded edit distance search.
 */
#include "kestrova_qnf/conversion_rules/subgraph_request.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/record_vocabulary.hpp"

namespace kestrova_qnf {

namespace {

using NameSet = std::unordered_set<std::string>;

// The edit distance of a and b when it is at most `limit`; nothing when it is larger. One
// row of the table at a time, given up once a whole row lies above the limit.
std::optional<std::size_t> edit_distance_within(std::string_view a, std::string_view b,
                                                 std::size_t limit) {
  const std::size_t longer = std::max(a.size(), b.size());
  // The difference in length is a lower bound on the distance, so names too far apart in length
  // are dropped without filling the table.
  if (longer - std::min(a.size(), b.size()) > limit) return std::nullopt;
  // After step i, row[j] is the distance between the first i bytes of a and the first j bytes of
  // b. It starts as the distance from an empty prefix, which is j insertions.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Keeps the previous row's value at j - 1, which the in-place update overwrites and the
    // substitution case still needs.
    std::size_t diagonal = row[0];
    row[0] = i;
    std::size_t smallest = row[0];
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
      smallest = std::min(smallest, row[j]);
    }
    // The smallest value of a row never falls from one row to the next, so once it exceeds the
    // limit the final distance must too.
    if (smallest > limit) return std::nullopt;
  }
  // A row can hold a small value elsewhere while its last entry, the actual distance, lies above
  // the limit.
  if (row[b.size()] > limit) return std::nullopt;
  return row[b.size()];
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += "'" + n + "'";
  }
  return out;
}

// "output 'typo' (closest: 'logits', 'logit')" for each requested name that is no node.
void name_unknown(const Graph& g, const TextList& names, std::string_view side,
                  std::vector<std::string>& unknown) {
  for (const auto& n : names) {
    if (g.has_node(n)) continue;
    std::string text = fmt::format("{} '{}'", side, n);
    const std::vector<std::string> close = closest_names(g, n);
    if (!close.empty()) text += " (closest: " + quoted_list(close) + ")";
    unknown.push_back(std::move(text));
  }
}

}  // namespace

void check_subgraph_request(const Graph& import_graph, const TextList& trim_input_names,
                            const TextList& trim_output_names,
                            const std::vector<std::string>& model_inputs,
                            const std::vector<std::string>& model_outputs) {
  const Graph& g = import_graph;
  std::vector<std::string> unknown;
  // Outputs are examined before inputs, which fixes the order in the message. Both lists are
  // gathered before throwing, so the user sees all the unknown names at once.
  name_unknown(g, trim_output_names, "output", unknown);
  name_unknown(g, trim_input_names, "input", unknown);
  if (!unknown.empty()) {
    throw ValueError(fmt::format("The requested subgraph names {} that the model does not have: {}",
                                 unknown.size() == 1 ? "a tensor" : "tensors",
                                 fmt::join(unknown, ", ")));
  }
  if (!trim_output_names.empty()) {
    std::vector<std::string> sources = model_inputs;
    // Requested inputs count as sources too, because the cut model receives them: asking for input
    // 'conv' makes 'logits', computed from it, a valid output.
    sources.insert(sources.end(), trim_input_names.begin(), trim_input_names.end());
    const NameSet fed(sources.begin(), sources.end());
    const NameSet computed = nodes_reached(g, sources, Toward::consumers);
    for (const auto& n : trim_output_names) {
      // A requested output that is itself a source is accepted through fed, whether or not the
      // walk reports its starting nodes.
      if (fed.count(n) || computed.count(n)) continue;
      // A node with no incoming edge is reported as a constant; one with incoming edges, none of
      // them leading back to a source, as computed from constants.
      throw ValueError(fmt::format(
          "Requested subgraph output '{}' is {} and depends on no model input; a converted "
          "model computes its outputs from its inputs",
          n, g.in_degree(n) == 0 ? "a constant" : "computed from constants only"));
    }
  }
  if (!trim_input_names.empty()) {
    // Without requested outputs, the inputs are measured against the model's declared outputs.
    const std::vector<std::string>& outputs =
        trim_output_names.empty() ? model_outputs : trim_output_names;
    const NameSet in_front = nodes_reaching(g, outputs);
    for (const auto& n : trim_input_names) {
      if (in_front.count(n)) continue;
      throw ValueError(fmt::format(
          "Requested subgraph input '{}' lies in front of none of the outputs ({}): none of "
          "them depends on it",
          n, quoted_list(outputs)));
    }
  }
}

std::vector<std::string> closest_names(const Graph& graph, std::string_view name,
                                       std::size_t most) {
  // Short names still get two edits: 'logit' has 5 bytes, a third of which is 1, so the limit is 2
  // and both 'logits' (1 edit) and 'Logits' (2 edits) qualify. A name of 14 bytes allows 4.
  const std::size_t limit = std::max<std::size_t>(2, name.size() / 3);
  std::vector<std::pair<std::size_t, std::string>> found;  // stable: ties keep node order
  for (const auto& n : graph.nodes()) {
    if (auto d = edit_distance_within(name, n, limit)) found.emplace_back(*d, n);
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < found.size() && i < most; ++i) out.push_back(found[i].second);
  return out;
}

std::vector<std::string> inputs_past_cut(const Graph& graph, const TextList& trim_input_names,
                                         const std::vector<std::string>& model_inputs,
                                         const std::vector<std::string>& output_names) {
  if (trim_input_names.empty()) return model_inputs;
  std::vector<std::string> inputs = trim_input_names;
  // Serves first as the set of nodes where the walk stops, then as the record of names already in
  // the result, so a model input that was also requested is not listed twice.
  NameSet listed(inputs.begin(), inputs.end());
  // The walk stops at the requested inputs: what lies in front of them is cut away.
  const NameSet past_cut = nodes_reached(graph, output_names, Toward::producers, listed);
  for (const auto& n : model_inputs) {
    // A model input that is no longer a node of the finished graph cannot be an input of the file.
    if (!graph.has_node(n)) continue;
    const Record& node = graph.node(n);
    const bool open = node.contains("output_shape") &&
                      std::ranges::any_of(model_graph::output_shape_of(node), [](std::int64_t d) { return d < 0; });
    // An input stays for any of three reasons. With c requested, where c is computed from a, and y
    // computed from c and b, b stays because the walk from y meets it, while a lies behind c and
    // goes. An input that is itself an output stays as well, as does one with a negative extent,
    // even if no edge leads from it.
    const bool read = past_cut.count(n) != 0 || open ||
                      std::find(output_names.begin(), output_names.end(), n) != output_names.end();
    if (read && listed.insert(n).second) inputs.push_back(n);
  }
  return inputs;
}

void refuse_requested_names_lost(const Graph& graph, const TextList& trim_input_names,
                                 const TextList& trim_output_names) {
  std::vector<std::string> lost;
  // Walks the outputs before the inputs, the same order that check_subgraph_request uses in its
  // message on unknown names.
  for (const auto& [names, side] : {std::pair{&trim_output_names, "output"},
                                    std::pair{&trim_input_names, "input"}}) {
    for (const auto& n : *names) {
      if (!graph.has_node(n)) lost.push_back(fmt::format("{} '{}'", side, n));
    }
  }
  if (lost.empty()) return;
  throw ValueError(fmt::format(
      "The requested subgraph names {} that the import folded into the layers around "
      "{}: {}; name a tensor before or after {}",
      lost.size() == 1 ? "a tensor" : "tensors", lost.size() == 1 ? "it" : "them",
      fmt::join(lost, ", "), lost.size() == 1 ? "it" : "each"));
}

}  // namespace kestrova_qnf
