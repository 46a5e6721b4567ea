// No concat joins more than 16 operands: a wider one is rewritten as a two-level tree in
// which new concats join runs of at most 16 consecutive operands and the wide concat joins
// their results. The wide concat keeps its name, shape and place as a model output.
// Precondition: more than 16 operands; the runs keep their order and axis, and each new concat
// stores on the wide concat's grid.

#include <algorithm>

#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/index.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/simplification/simplify_helpers.hpp"

namespace kestrova_qnf {

namespace {

constexpr std::size_t kMaxConcatOperands = 16;

// The first operand's shape with the joined axis summed over the chunk.
IntList joined_shape(const Graph& graph, const TextList& chunk, std::int64_t axis) {
  IntList shape = output_shape_of(graph.node(chunk.front()));
  std::int64_t total = 0;
  for (const auto& operand : chunk) {
    const std::int64_t size = checked_at(output_shape_of(graph.node(operand)), axis);
    total = checked_add(total, size, "The concat operand sizes along the joined axis");
  }
  checked_at(shape, axis) = total;
  return shape;
}

// A chunk's name: the concat's name + "_split_" + the chunk's index, or where a node or a name
// asked for the file's inputs and outputs holds it, the next free name after it.
std::string chunk_name(const GraphPasses& driver, const std::string& concat, std::size_t index) {
  return model_graph::unique_node_name(driver, concat + "_split_" + std::to_string(index));
}

}  // namespace

void GraphPasses::concat_n_split_optimization() {
  walk_with_restarts(
      kx_nx_graph,
      [&](const std::string& name, Record& wide) -> std::optional<std::vector<std::string>> {
        if (!op_is(wide, "concat")) return std::nullopt;
        const TextList values = wide.at("values").to_text_list();
        if (values.size() <= kMaxConcatOperands) return std::nullopt;

        const Value axis = wide.at("axis");
        TextList joined;
        for (std::size_t begin = 0, index = 0; begin < values.size();
             begin += kMaxConcatOperands, ++index) {
          const std::size_t end = std::min(begin + kMaxConcatOperands, values.size());
          if (end - begin == 1) {
            joined.push_back(values[begin]);  // a last run of one stays a direct operand
            continue;
          }
          const TextList chunk(values.begin() + static_cast<std::ptrdiff_t>(begin),
                               values.begin() + static_cast<std::ptrdiff_t>(end));
          const std::string part = chunk_name(*this, name, index);
          Record record{{"op", "concat"},
                        {"values", chunk},
                        {"axis", axis},
                        {"output_shape", joined_shape(kx_nx_graph, chunk, axis.to_int())}};
          model_graph::copy_quant_keys(
              wide, record,
              {.rule = model_graph::QuantKeyRule::kEachPresent, .with_datatype = true});
          kx_nx_graph.add_node(part, record);
          for (const auto& operand : chunk) kx_nx_graph.add_edge(operand, part);
          kx_nx_graph.add_edge(part, name);
          joined.push_back(part);
        }
        // The wide concat now reads exactly the names in its new operand list (an operand
        // named twice has one edge).
        for (const auto& [producer, consumer] : kx_nx_graph.in_edges(name)) {
          if (std::find(joined.begin(), joined.end(), producer) == joined.end()) {
            kx_nx_graph.remove_edge(producer, consumer);
          }
        }
        for (const auto& operand : joined) kx_nx_graph.add_edge(operand, name);
        wide.set("values", joined);
        return std::vector<std::string>{name};  // still too wide after 256 operands: again
      });
}

}  // namespace kestrova_qnf
