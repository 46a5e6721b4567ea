// The tensor dependency graph of the first subgraph and its trimming to the requested
// inputs and outputs.
#include <deque>
#include <string_view>
#include <unordered_set>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/tflite_reader/importer_template.hpp"

namespace kestrova_qnf {

namespace ts = tflite_schema;

namespace {

using NameSet = std::unordered_set<std::string>;

// Dependencies (input, output) of all operators together; real models stay far below.
constexpr std::uint64_t kMaxDependencies = 16'000'000;

std::vector<std::int32_t> indices(const flatbuffers::Vector<std::int32_t>* v) {
  return v == nullptr ? std::vector<std::int32_t>{}
                      : std::vector<std::int32_t>(v->begin(), v->end());
}

bool all_nodes(const Graph& g, const TextList& names) {
  for (const auto& n : names) {
    if (!g.has_node(n)) return false;
  }
  return true;
}

// Every node from which a path leads to one of `seeds`, found by walking in-edges backwards;
// a node in `stop` is reached but not walked past (nor walked from, when it is a seed).
NameSet ancestors(const Graph& g, const std::vector<std::string>& seeds, const NameSet& stop) {
  NameSet seen;
  std::deque<std::string> work;
  for (const auto& s : seeds) {
    if (g.has_node(s) && !stop.count(s)) work.push_back(s);
  }
  NameSet expanded;
  while (!work.empty()) {
    const std::string n = std::move(work.front());
    work.pop_front();
    if (!expanded.insert(n).second) continue;
    for (const auto& p : g.predecessors(n)) {
      seen.insert(p);
      if (!stop.count(p)) work.push_back(p);
    }
  }
  return seen;
}

}  // namespace

void TFLiteImporter::generate_import_graph() {
  for (const auto index : indices(tflite_graph->inputs())) {
    const std::string& name = tensor_name(index);
    import_nxgraph.add_node(name);
    input_names.push_back(name);
  }
  for (const auto index : indices(tflite_graph->outputs())) {
    output_names.push_back(tensor_name(index));
  }
  for (std::size_t i = 0; i < tensor_count(); ++i) {
    import_nxgraph.add_node(tensor_name(static_cast<std::int64_t>(i)));
  }
  if (const auto* operators = tflite_graph->operators()) {
    std::uint64_t pairs = 0;
    for (const ts::Operator* op : *operators) {
      // Each input of an operator is joined to each of its outputs: count the distinct pairs
      // first, so that a file cannot ask for a graph far larger than itself.
      std::vector<const std::string*> ins;
      std::unordered_set<std::string_view> seen;
      for (const auto in : indices(op->inputs())) {
        if (in == -1) continue;  // an absent optional input adds no dependency
        const std::string& name = tensor_name(in);
        if (seen.insert(name).second) ins.push_back(&name);
      }
      const auto outs = indices(op->outputs());
      pairs += static_cast<std::uint64_t>(ins.size()) * outs.size();
      if (pairs > kMaxDependencies) {
        throw ValueError("The TFLite model's operators join more than " +
                         std::to_string(kMaxDependencies) + " pairs of tensors");
      }
      for (const auto out : outs) {
        const std::string& out_name = tensor_name(out);
        import_nxgraph.add_node(out_name);
        for (const auto* in : ins) import_nxgraph.add_edge(*in, out_name);
      }
    }
  }

  // Output side: keep the requested outputs and every tensor that lies above one of them.
  if (!trim_output_names.empty()) {
    if (!all_nodes(import_nxgraph, trim_output_names)) {
      print_line(
          "WARNING: Provided output names do not exist in the graph, unable to trim outputs.");
    } else {
      output_names = trim_output_names;
      const NameSet wanted(output_names.begin(), output_names.end());
      const NameSet above = ancestors(import_nxgraph, output_names, {});
      std::vector<std::string> drop;
      for (const auto& n : import_nxgraph.nodes()) {
        if (!wanted.count(n) && !above.count(n)) drop.push_back(n);
      }
      import_nxgraph.remove_nodes_from(drop);
    }
  }

  // Input side: drop what lies above a requested input, except what a tensor that stays, or
  // an output, needs by a path that does not pass through a requested input (a constant
  // shared by layers on both sides of the cut, for example).
  if (!trim_input_names.empty()) {
    if (!all_nodes(import_nxgraph, trim_input_names)) {
      print_line("WARNING: Provided input names do not exist in the graph, unable to trim inputs.");
      return;
    }
    input_names = trim_input_names;
    const NameSet requested(input_names.begin(), input_names.end());
    const NameSet above = ancestors(import_nxgraph, input_names, {});
    std::vector<std::string> seeds = output_names;
    for (const auto& n : import_nxgraph.nodes()) {
      if (!above.count(n)) seeds.push_back(n);
    }
    NameSet needed = ancestors(import_nxgraph, seeds, requested);
    needed.insert(seeds.begin(), seeds.end());
    std::vector<std::string> drop;
    for (const auto& n : import_nxgraph.nodes()) {
      if (above.count(n) && !requested.count(n) && !needed.count(n)) drop.push_back(n);
    }
    import_nxgraph.remove_nodes_from(drop);
  }
}

}  // namespace kestrova_qnf
