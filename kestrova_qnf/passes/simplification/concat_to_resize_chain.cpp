/*
 * Recognises the parts of a node chain that doubles height and width, and replaces the chain by
 * one resize of its input x. The tests cover a concat of an operand with itself, the step to a
 * sole consumer and the overall shapes. The rewrite reuses the last node, so its name and recorded
 * shape stay. It does not repeat those tests, so a caller must have matched the chain first.
 */
#include "kestrova_qnf/passes/simplification/concat_to_resize_chain.hpp"

#include <algorithm>

#include "kestrova_qnf/passes/pass_helpers.hpp"
#include "kestrova_qnf/passes/simplification/simplify_helpers.hpp"

namespace kestrova_qnf::simplify {

namespace {
// The longest chain, counted in edges from its first node to its last reshape.
constexpr int kLongestChain = 4;
}  // namespace

bool is_doubling_concat(const Record& node, std::int64_t axis) {
  if (!op_is(node, "concat")) return false;
  const TextList values = node.at("values").to_text_list();
  // Both operands must be the same node; the axis is compared as written, so -1 does not match 3.
  if (values.size() != 2 || values[0] != values[1]) return false;
  const Value& a = node.at("axis");
  return a.is_number() && a.to_double() == static_cast<double>(axis);
}

std::optional<std::string> next_in_chain(const GraphPasses& driver, const std::string& name,
                                         bool (*test)(const Record&)) {
  auto next = only_consumer(driver.kx_nx_graph, name);
  if (next && !test(driver.kx_nx_graph.node(*next))) next.reset();
  return next;
}

namespace {
// size == 2 * base, without overflowing on sizes read from a model file.
bool is_twice(std::int64_t size, std::int64_t base) { return size % 2 == 0 && size / 2 == base; }
}  // namespace

// Shapes are read as NHWC. An open height or width of -1 is odd, so it is no double.
bool doubles_height_and_width(const IntList& shape, const IntList& x_shape) {
  return shape.size() >= 4 && x_shape.size() >= 4 && is_twice(shape[1], x_shape[1]) &&
         is_twice(shape[2], x_shape[2]) && shape[3] == x_shape[3] && shape[0] == x_shape[0];
}

std::optional<std::vector<std::string>> rewrite_chain_to_resize(
    GraphPasses& driver, const std::string& x, const std::vector<std::string>& between,
    const std::string& last) {
  Graph& graph = driver.kx_nx_graph;
  // Checked before the first change, so a nullopt leaves the graph untouched.
  if (std::any_of(between.begin(), between.end(), [&](const std::string& n) {
        return is_model_output(driver, n) || !stores_on_same_grid(graph.node(n), graph.node(x));
      })) {
    return std::nullopt;
  }
  std::vector<std::string> changed{x, last};
  // The predecessors must be collected before the removal below, which takes their edges away.
  for (const auto& n : between) {
    for (auto& p : graph.predecessors(n)) changed.push_back(std::move(p));
  }

  Record& resize = graph.node(last);
  resize.set("op", "resize");
  resize.set("input", x);
  resize.set("mode", std::int64_t{0});
  resize.set("align_corners", false);
  resize.set("half_pixel_centers", false);
  graph.add_edge(x, last);
  for (const auto& n : between) graph.remove_node(n);
  // A chain that now matches must run through a node whose edges or op changed.
  return upstream_within(graph, changed, kLongestChain);
}

}  // namespace kestrova_qnf::simplify
