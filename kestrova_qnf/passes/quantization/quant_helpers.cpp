/*
 * Shared helpers that decide what a quantisation pass may change in the graph and make some of
 * those changes. One group picks the int8 constant filters that can be rewritten in place and
 * gives a filter a bias that no other reader depends on. Another checks a requested type for the
 * model's inputs or outputs and shifts zero points between int8 and uint8. float_conv_cause only
 * reads the graph and words the reason why a convolution still computes in float. The remaining
 * helpers edit names, nodes and edges, and work directly on the driver's graph or the list passed
 * in.
 */
#include "kestrova_qnf/passes/quantization/quant_helpers.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "kestrova_qnf/conversion_rules/quant_grid.hpp"
#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/passes/fusion/fusion_helpers.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"

namespace kestrova_qnf::quant {

// A node without a datatype matches no type here, not even float32; datatype_or_float32 is the
// variant that fills in the default.
bool has_datatype(const Record& node, DType type) {
  const auto t = node_datatype(node);
  return t && *t == type;
}

bool is_int8_or_uint8_type(DType type) { return type == dtypes::int8 || type == dtypes::uint8; }

DType datatype_or_float32(const Record& node) {
  return node_datatype(node).value_or(dtypes::float32);
}

// The result refers into the node's record, so copy the array before replacing or erasing that
// attribute. The attribute has to exist and hold an array.
const NdArray& param_array(const Record& node, std::string_view key) {
  return node.at(key).as_array();
}

// Returns the filter's record inside the graph, ready to be edited, or nullptr when the conv has
// to be left as it is. One unsuitable reader is enough to refuse, since new integers and scales
// would change what that reader computes.
Record* int8_constant_filter(const GraphPasses& driver, Graph& graph, const Record& conv) {
  const std::string name = conv.at("filter").as_text();
  Record& filter = graph.node(name);
  if (!op_is(filter, "constant") || !has_datatype(filter, dtypes::int8) ||
      !filter.contains("quant_scale") || !filter.contains("zero_point")) {
    return nullptr;
  }
  // Its stored integers and grid are rewritten in place: every reader must be a conv that
  // reads it as its filter and in no other role, and the model must not deliver it as an
  // output.
  if (is_model_output(driver, name)) return nullptr;
  for (const auto& reader : graph.successors(name)) {
    const Record& layer = graph.node(reader);
    const Value* input = layer.get("input");
    // The input is compared as well because a conv could read the same constant as both filter and
    // data; its data would then change along with the filter.
    if (!op_is(layer, "conv") || layer.at("filter") != Value(name) || (input && *input == Value(name))) {
      return nullptr;
    }
  }
  return &filter;
}

// Returns the name of a bias that can be rewritten for this filter alone. The original is returned
// if its readers are all convs of the filter that use it only as bias and the model does not
// deliver it. Otherwise the convs of the filter move to a copy: if c1 with filter w1 and c2 with
// filter w2 both read b, the call for w1 gives c1 a copy named after b_of_w1 and c2 keeps b.
std::string bias_of_filter(GraphPasses& driver, const std::string& filter, const std::string& bias) {
  Graph& graph = driver.kx_nx_graph;
  std::vector<std::string> convs;
  bool shared = is_model_output(driver, bias);
  for (const auto& reader : graph.successors(bias)) {
    const Record& layer = graph.node(reader);
    const bool of_filter = op_is(layer, "conv") && layer.get("filter") != nullptr &&
                           layer.at("filter") == Value(filter) && model_graph::has_bias(layer) &&
                           model_graph::bias_name(layer) == bias;
    if (!of_filter) {
      // The loop goes on after a foreign reader, because the remaining convs of the filter still
      // have to be collected for the move to the copy.
      shared = true;
      continue;
    }
    convs.push_back(reader);
    // A conv of the filter that reads the bias in another role as well (as its input).
    Record other_roles = layer;
    // The bias attribute is removed from a copy of the record, so that a match can only come from
    // another role.
    other_roles.erase("bias");
    if (model_graph::reads_operand(other_roles, bias)) shared = true;
  }
  if (!shared) return bias;
  const std::string copy = model_graph::unique_node_name(driver, bias + "_of_" + filter);
  fusion::add_constant_copy(driver, bias, copy);
  for (const auto& conv : convs) {
    fusion::move_operand(graph, conv, "bias", bias, copy);
    // The conv reads the bias in another role too: that role keeps the model's values.
    if (model_graph::reads_operand(graph.node(conv), bias)) graph.add_edge(bias, conv);
  }
  return copy;
}

std::vector<std::string> convs_by_name(Graph& graph) {
  std::vector<std::string> convs;
  for (auto& [name, node] : graph.nodes_with_data()) {
    if (op_is(*node, "conv")) convs.push_back(name);
  }
  // Sorting makes the order in which convs are handled independent of the order of nodes in the
  // graph.
  std::sort(convs.begin(), convs.end());
  return convs;
}

// The wording completes a sentence of the form "its bias 'b' is ...", as float_conv_cause uses it.
std::string operand_kind(const Record& node) {
  if (op_is(node, "external")) return "a model input";
  if (op_is(node, "constant")) {
    return with_article(datatype_or_float32(node).name()) + " constant";
  }
  return fmt::format("computed by the model (op {})", op_of(node));
}

// Returns a sentence for the user, or nothing if the conv does not match the pattern or no cause
// is found. The pattern is a float conv whose input and filter both come from dequant nodes, with
// an int8 constant behind the filter. Uses of the result are examined first and the bias last, so
// only the first cause found is reported.
std::optional<std::string> float_conv_cause(const GraphPasses& driver, const std::string& conv_name,
                                            const Record& conv, bool one_scale) {
  const Graph& graph = driver.kx_nx_graph;
  if (!op_is(conv, "conv") || !is_float32_or_untyped(conv)) return std::nullopt;
  // Gives null when the attribute is missing, is not text or names no node, so a malformed conv
  // yields no message instead of an exception.
  const auto operand = [&](const char* key) -> const Record* {
    const Value* v = conv.get(key);
    return v != nullptr && v->is_text() ? graph.find_node(v->as_text()) : nullptr;
  };
  const Record* filter = operand("filter");
  const Record* input = operand("input");
  if (filter == nullptr || input == nullptr || !op_is(*filter, "dequant") || !op_is(*input, "dequant")) {
    return std::nullopt;
  }
  const Value* stored_name = filter->get("x");
  const Record* stored = stored_name != nullptr && stored_name->is_text() ? graph.find_node(stored_name->as_text())
                                                                          : nullptr;
  if (stored == nullptr || !op_is(*stored, "constant") || !has_datatype(*stored, dtypes::int8)) return std::nullopt;
  const Value* scales = filter->get("quant_scale");
  // The number of scales has to agree with one_scale: a filter with three scales is skipped when
  // one_scale is true and reported when it is false.
  if (scales == nullptr || !scales->is_array() || (scales->as_array().size() == 1) != one_scale) return std::nullopt;
  // A conv that took over its activation goes by the activation's node name: said so.
  const Value* activation = conv.get("activation");
  const std::string fused = activation != nullptr && activation->is_text() && activation->as_text() != "linear"
                                ? fmt::format(" (its {} activation fused)", activation->as_text())
                                : std::string();
  const std::string reads = fmt::format("the convolution '{}'{} reads the int8 filter '{}' ({}) dequantised and "
                                        "computes in float, because ",
                                        conv_name, fused, stored_name->as_text(),
                                        one_scale ? "one scale" : "one scale per output channel");
  // Float values are read from its result.
  const std::vector<std::string> readers = graph.successors(conv_name);
  std::string read_in_float;
  // The test for a layer requested by name comes before the general output test, so that the
  // message can name the options responsible.
  if (is_asked_layer_only(driver, conv_name)) {
    read_in_float = "the host asks for its result by name (--save-layers or --copy-layers), in float";
  } else if (is_model_output(driver, conv_name)) {
    read_in_float = "the model delivers its result as an output, in float";
  } else if (readers.size() > 1) {
    read_in_float = fmt::format("{} nodes read its result ('{}')", readers.size(), fmt::join(readers, "', '"));
  } else if (readers.size() == 1 && !op_is(graph.node(readers.front()), "quant")) {
    read_in_float = fmt::format("the float node '{}' (op {}) reads its result", readers.front(),
                                op_of(graph.node(readers.front())));
  }
  if (!read_in_float.empty()) {
    return reads + read_in_float + ", where a quantised convolution gives its result to one quantisation node alone";
  }
  // From here on the result has either no reader or a single quant node. Only the second case can
  // still be explained by the bias, and a bias that comes from a dequant node is no obstacle.
  if (readers.empty() || !model_graph::has_bias(conv)) return std::nullopt;
  const std::string& bias_name = model_graph::bias_name(conv);
  const Record* bias = graph.find_node(bias_name);
  if (bias == nullptr || op_is(*bias, "dequant")) return std::nullopt;
  return reads + fmt::format("its bias '{}' is {}, where a quantised convolution takes int32 bias values on the grid "
                             "of its input and filter",
                             bias_name, operand_kind(*bias));
}

// Moves a zero point by 128, so -128 becomes 0 and 127 becomes 255 on the way to uint8. The real
// value is scale * (stored - zero point), so it survives only if the stored integers are shifted
// by the same amount, which is left to the caller. Any other pair of types throws, including int8
// to int8.
NdArray shift_zero_point(const NdArray& zero_point, DType from, DType to, std::string_view node) {
  const bool up = from == dtypes::int8 && to == dtypes::uint8;
  const bool down = from == dtypes::uint8 && to == dtypes::int8;
  if (!up && !down) {
    throw ValueError(fmt::format("Cannot move the zero point of {} from {} to {}", node,
                                 from.name(), to.name()));
  }
  const double lo = up ? 0.0 : -128.0;
  const double hi = up ? 255.0 : 127.0;
  // The sum needs a wider type: 127 + 128 = 255 does not fit int8.
  NdArray wide = astype(zero_point, dtypes::int32);
  NdArray moved = add(wide, NdArray::scalar(dtypes::int32, up ? 128 : -128));
  // The zero point may be held in a wider type than the one named by from. A value of 200 passed
  // as int8 would move to 328, and the cast below could not represent that.
  for (const std::int64_t z : moved.to_ints()) {
    if (static_cast<double>(z) < lo || static_cast<double>(z) > hi) {
      throw ValueError(fmt::format("Zero point {} of {} is out of range for {}", z, node,
                                   to.name()));
    }
  }
  return astype(moved, to);
}

// An empty result means that no change was requested. The match is exact, so "INT8" is rejected
// like any other unknown word.
std::optional<DType> requested_boundary_type(std::string_view option, std::string_view value) {
  if (value == "none") return std::nullopt;
  if (value == "float32") return dtypes::float32;
  if (value == "int8") return dtypes::int8;
  if (value == "uint8") return dtypes::uint8;
  throw ValueError(fmt::format(
      "Unsupported {} '{}': expected one of 'none', 'float32', 'int8', 'uint8'", option, value));
}

// Returns true, after a warning, if every named node has the target type already. Nodes without a
// datatype count as float32, and an empty list also counts as kept.
bool note_boundary_types_kept(const Graph& graph, const std::vector<std::string>& names, DType target,
                              std::string_view option, std::string_view role) {
  const bool kept = std::all_of(names.begin(), names.end(), [&](const std::string& name) {
    return datatype_or_float32(graph.node(name)) == target;
  });
  if (kept) {
    std::string flag(option);
    // The option is spelled with underscores in the API and with hyphens on the command line:
    // input_type becomes --input-type.
    std::replace(flag.begin(), flag.end(), '_', '-');
    print_warning(fmt::format("{} (--{} {}) changes nothing: every model {} is {} already", option, flag,
                              target.name(), role, target.name()));
  }
  return kept;
}

// Throws unless the node can take the target type. Besides float32 nodes and unchanged types, it
// accepts integers going to float32 and moves between int8 and uint8, both on the basis of a
// quantisation grid. An output may go from integer to float32 without a grid, an input may not.
void check_boundary_move(std::string_view role, const std::string& name, const Record& node, DType target) {
  const DType type = datatype_or_float32(node);
  const bool grid = has_quant_grid(node);
  const bool fine = type == dtypes::float32 || type == target ||
                    (type.is_integer() && target == dtypes::float32 && (grid || role == "output")) ||
                    (is_int8_or_uint8_type(type) && is_int8_or_uint8_type(target) && grid);
  if (fine) return;
  std::string why;
  // The order of the branches matters: once non-integer types and impossible integer pairs are
  // dealt with, a missing grid is the only reason left.
  if (!type.is_integer()) {
    why = fmt::format("it holds {} values, which the converter moves to no other type", type.name());
  } else if (target.is_integer() && !(is_int8_or_uint8_type(type) && is_int8_or_uint8_type(target))) {
    why = fmt::format("it holds {} values, which {} values cannot hold (only int8 and uint8 move into each other, by "
                      "a shift of the zero point)",
                      type.name(), target.name());
  } else {
    why = fmt::format("it holds plain {} integers, with no quantisation grid to convert them to or from {} values on",
                      type.name(), target.name());
  }
  throw ValueError(fmt::format("{}_type (--{}-type {}) cannot be applied to the model {} {}: {}; leave --{}-type out "
                               "to keep the {} {}",
                               role, role, target.name(), role, name, why, role, role, type.name()));
}

// Replaces every occurrence, as a list may hold the same name more than once, and reports whether
// there was one.
bool replace_each(std::vector<std::string>& names, const std::string& from,
                  const std::string& to) {
  bool found = false;
  for (auto& name : names) {
    if (name != from) continue;
    name = to;
    found = true;
  }
  return found;
}

// Sets neither quant_scale nor zero_point and calls no add_edge; it writes only the four
// attributes below.
void add_dequant_node(Graph& graph, const std::string& name, const std::string& source,
                      const Value& shape) {
  graph.add_node(name, Record{{"op", "dequant"},
                              {"x", source},
                              {"datatype", dtypes::float32},
                              {"output_shape", shape}});
}

// Typically needed when the new node itself reads the old one: unless it is listed in keep, it
// would be rewired to read its own result.
void move_consumers_except(GraphPasses& opt, const std::string& from,
                           const std::string& to, const std::vector<std::string>& keep) {
  // rewire_out_edges moves only consumers that have an edge from `from`: take the kept ones
  // off for the move and put their edges back afterwards.
  Graph& g = opt.kx_nx_graph;
  std::vector<std::string> kept;
  for (const auto& consumer : keep) {
    // Names in keep that do not read the source are skipped, so the last step adds no edge that
    // was not there before. A name listed twice is restored once, because its edge is already gone
    // the second time.
    if (!g.has_edge(from, consumer)) continue;
    g.remove_edge(from, consumer);
    kept.push_back(consumer);
  }
  opt.rewire_out_edges(from, to);
  for (const auto& consumer : kept) g.add_edge(from, consumer);
}

}  // namespace kestrova_qnf::quant
