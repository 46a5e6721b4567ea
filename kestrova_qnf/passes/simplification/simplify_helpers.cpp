/*
 * Answers yes-or-no questions about node records and values, and carries out two steps on the
 * graph's edges, for passes that rewrite graphs. The functions keep no state of their own: they
 * work on the graph, driver or value they are given, and only drop_operand_edge changes it. That
 * function reads the consumer's record to decide, so a pass has to rewrite the operand's name
 * first and call it afterwards.
 */
#include "kestrova_qnf/passes/simplification/simplify_helpers.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "kestrova_qnf/core/model_graph.hpp"

namespace kestrova_qnf::simplify {

bool int_list_equals(const Value& value, const IntList& expected) {
  switch (value.kind()) {
    case Value::Kind::int_list: return value.as_int_list() == expected;
    case Value::Kind::double_list:
    case Value::Kind::list:
    case Value::Kind::array: {
      const DoubleList values = value.to_double_list();
      // The four-iterator form also compares lengths, so a prefix is no match. Elements compare as
      // doubles: 2.0 equals 2, and 2.5 equals no integer.
      return std::equal(values.begin(), values.end(), expected.begin(), expected.end(),
                        [](double v, std::int64_t e) { return v == static_cast<double>(e); });
    }
    default: return false;
  }
}

bool is_one_element_constant(const Graph& graph, const std::string& name) {
  const Record& node = graph.node(name);
  return op_is(node, "constant") && output_shape_of(node) == IntList{1};
}

bool is_quantised_constant(const GraphPasses& driver, const std::string& name) {
  const DType t = driver.tensor_dict.at(name).dtype();
  return (t.is_integer() || t.is_bool()) && driver.kx_nx_graph.node(name).contains("quant_scale");
}

bool is_per_channel(const Value& param) {
  switch (param.kind()) {
    case Value::Kind::array: return param.as_array().size() > 1;
    case Value::Kind::int_list: return param.as_int_list().size() > 1;
    case Value::Kind::double_list: return param.as_double_list().size() > 1;
    case Value::Kind::list: return param.as_list().size() > 1;
    default: return false;
  }
}

namespace {
// Text counts as an operand only under a role key, so an attribute that happens to equal a node
// name does not keep an edge.
bool still_names(const Record& consumer, const std::string& operand) {
  const auto& roles = model_graph::role_keys();
  for (const auto& [key, value] : consumer) {
    if (key == model_graph::kValues && (value.is_text_list() || value.is_list())) {
      const TextList values = value.to_text_list();
      if (std::find(values.begin(), values.end(), operand) != values.end()) return true;
    } else if (value.is_text() && value.as_text() == operand &&
               std::find(roles.begin(), roles.end(), key) != roles.end()) {
      return true;
    }
  }
  return false;
}
}  // namespace

void drop_operand_edge(Graph& graph, const std::string& operand, const std::string& consumer) {
  // A missing edge goes to remove_edge, which reports it.
  if (!graph.has_edge(operand, consumer) || !still_names(graph.node(consumer), operand)) {
    graph.remove_edge(operand, consumer);
  }
}

std::vector<std::string> upstream_within(const Graph& graph, const std::vector<std::string>& names,
                                         int hops) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> frontier;
  for (const auto& n : names) {
    if (graph.has_node(n) && seen.insert(n).second) frontier.push_back(n);
  }
  std::vector<std::string> out = frontier;
  for (int h = 0; h < hops && !frontier.empty(); ++h) {
    std::vector<std::string> next;
    for (const auto& n : frontier) {
      for (auto& p : graph.predecessors(n)) {
        // One set serves all levels, so a node reached by two paths is listed once and a cycle
        // adds nothing new.
        if (seen.insert(p).second) next.push_back(p);
      }
    }
    // The copy into out has to come before next is moved from.
    out.insert(out.end(), next.begin(), next.end());
    frontier = std::move(next);
  }
  return out;
}

}  // namespace kestrova_qnf::simplify
