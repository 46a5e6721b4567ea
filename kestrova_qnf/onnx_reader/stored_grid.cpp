#include "kestrova_qnf/onnx_reader/stored_grid.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova_qnf/conversion_rules/quant_grid.hpp"
#include "kestrova_qnf/core/record_vocabulary.hpp"

namespace kestrova_qnf::onnx_reader {

namespace {

bool has_integer_type(const Record& node) {
  const Value* type = node.get("datatype");
  if (type == nullptr) return false;
  DType t;
  if (type->is_dtype()) {
    t = type->as_dtype();
  } else if (!type->is_text() || !DType::try_from_name(type->as_text(), t)) {
    return false;
  }
  return t.is_integer();
}

// The operations that hand their operand's integers on without computing new ones.
bool moves_integers(const Record& node) {
  const Value* op = node.get("op");
  if (op == nullptr || !op->is_text()) return false;
  const std::string_view o = op->as_text();
  return o == "reshape" || o == "transpose" || o == "slice" || o == "pad" || o == "max_pool";
}

DoubleList entries(const Value& v) {
  if (v.is_number() || v.is_bool()) return {v.to_double()};
  return v.to_double_list();
}

// The (scale, zero point) of each channel of a grid; one entry of either stands for all.
// Lists of two other lengths give none.
std::vector<std::pair<double, double>> channels_of(const Record& grid) {
  const DoubleList scales = entries(grid.at("quant_scale"));
  const DoubleList zeros = entries(grid.at("zero_point"));
  std::vector<std::pair<double, double>> out;
  if (scales.size() != zeros.size() && scales.size() != 1 && zeros.size() != 1) return out;
  for (std::size_t i = 0; i < std::max(scales.size(), zeros.size()); ++i) {
    out.emplace_back(scales.at(scales.size() == 1 ? 0 : i), zeros.at(zeros.size() == 1 ? 0 : i));
  }
  return out;
}

}  // namespace

std::optional<std::string> stored_grid_of(const Graph& graph, const std::string& name) {
  std::string at = name;
  // A graph is acyclic; the bound keeps a malformed one from looping.
  for (std::size_t hops = 0; hops <= graph.number_of_nodes(); ++hops) {
    const Record* node = graph.find_node(at);
    if (node == nullptr || !has_integer_type(*node)) return std::nullopt;
    if (has_quant_grid(*node)) return at;
    const Value* input = node->get("input");
    if (!moves_integers(*node) || input == nullptr || !input->is_text()) return std::nullopt;
    at = input->as_text();
  }
  return std::nullopt;
}

bool reads_as_stored_values(const Graph& graph, const std::string& source, const Record& dequant) {
  const Record& node = graph.node(source);
  if (model_graph::op_is(node, "constant")) return true;
  if (!model_graph::op_is(node, "external")) return stored_grid_of(graph, source).has_value();
  // A model input: every node that reads its integers, directly or through nodes that move
  // them, is a dequantize node on this grid or such a node (none computes on them).
  std::vector<std::string> pending{source};
  std::set<std::string> seen{source};
  while (!pending.empty()) {
    const std::string at = std::move(pending.back());
    pending.pop_back();
    for (const auto& reader : graph.successors(at)) {
      const Record& r = graph.node(reader);
      if (model_graph::op_is(r, "dequant") && same_quant_grid(r, dequant)) continue;
      if (!moves_integers(r) && !model_graph::op_is(r, "concat")) return false;
      if (seen.insert(reader).second) pending.push_back(reader);
    }
  }
  return true;
}

Relu6Bounds relu6_bounds_on(const Record& grid) {
  Relu6Bounds bounds;
  for (const auto& [scale, zero] : channels_of(grid)) {
    bounds.lo.push_back(zero);
    // The default rounding mode rounds half to even, as a layer rounds to its grid.
    bounds.hi.push_back(zero + std::nearbyint(6.0 / scale));
  }
  return bounds;
}

bool clip_is_relu6(const Record* grid, double lo, double hi) {
  if (grid == nullptr) return lo == 0.0 && hi == 6.0;
  const Relu6Bounds bounds = relu6_bounds_on(*grid);
  if (bounds.lo.empty()) return false;
  for (std::size_t i = 0; i < bounds.lo.size(); ++i) {
    if (bounds.lo[i] != lo || bounds.hi[i] != hi) return false;
  }
  return true;
}

std::string real_values_text(const Record& grid, double lo, double hi) {
  // Scales are stored as float32, and so are the real values a runtime computes with them.
  std::vector<float> real_lo, real_hi;
  for (const auto& [scale, zero] : channels_of(grid)) {
    real_lo.push_back(static_cast<float>(scale * (lo - zero)));
    real_hi.push_back(static_cast<float>(scale * (hi - zero)));
  }
  return fmt::format("the real values [{}] and [{}]", fmt::join(real_lo, ", "), fmt::join(real_hi, ", "));
}

}  // namespace kestrova_qnf::onnx_reader
