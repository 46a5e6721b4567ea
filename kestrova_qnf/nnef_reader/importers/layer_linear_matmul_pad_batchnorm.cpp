// Layer operations outside the sliding windows: pad, linear, matmul and batch
// normalisation (the window operations are in spatial_conv_pool_sample.cpp).
#include <fmt/format.h>

#include <algorithm>

#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/index.hpp"
#include "kestrova_qnf/core/ndarray.hpp"
#include "kestrova_qnf/conversion_rules/broadcast.hpp"
#include "kestrova_qnf/conversion_rules/pad_folding.hpp"
#include "kestrova_qnf/conversion_rules/shape_check.hpp"
#include "kestrova_qnf/conversion_rules/weight_shapes.hpp"
#include "kestrova_qnf/nnef_reader/importer_table.hpp"
#include "kestrova_qnf/nnef_reader/importers/layer_steps.hpp"

namespace kestrova_qnf::nnef_reader {

namespace {

// The `bias` operand when it names a tensor or is a literal other than zero.
std::optional<Value> bias_operand(const nnef::Operation& op) {
  // An absent operand and a literal zero both give nullopt, so linear(x, w) and linear(x, w, 0.0)
  // import alike. A tensor name is passed on without a look at its data, even if the tensor holds
  // only zeros. The number test comes first because a name has no numeric value to compare.
  const Value* bias = op.inputs.get("bias");
  if (!bias || (bias->is_number() && bias->to_double() == 0.0)) return std::nullopt;
  return *bias;
}

}  // namespace

// The pad keeps the NNEF `padding` list; `head` and `tail` (batch, height, width, channels,
// the order of the driver's pads) hold its before- and after-pads, and `value` the fill of
// border 'constant' (the integer 0 for a fill of zeros). The pad layer fills with a value:
// other borders are refused unless nothing is padded.
static void import_pad(NNEFImporter& reader, const nnef::Operation& op) {
  const std::string node_name = NNEFImporter::output_name(op);
  const Operand input = reader.get_node_from_graph(op, "input");
  const std::string& input_name = input.name();
  const Value& padding_value = op.attribs.at("padding");
  const PadPairs padding = padding_pairs(padding_value, node_name);
  IntList output_shape = model_graph::output_shape_of(input.node());
  // Equal lengths are checked before the rank, since the loop below reads padding[i] for each
  // axis. With the rank check after it, both lists are known to have four entries by the time head
  // and tail are picked out by index.
  if (output_shape.size() != padding.size()) {
    raise_shape_propagation_error(reader.nxgraph, node_name, {input_name},
                                  fmt::format("Dimensions of padding and input do not match: padding {} is a list "
                                              "of {} for an input of shape {}",
                                              padding_text(padding), padding.size(), Value(output_shape).repr()));
  }
  if (output_shape.size() != 4) {
    unsupported_rank("pad", node_name, output_shape.size(), "a 4-D input (batch, channels, height, width)");
  }
  const std::string what = "pad '" + node_name + "'";
  for (std::size_t i = 0; i < output_shape.size(); ++i) {
    // Both pads of an axis are summed and then added to its extent through checked_add: a width of
    // 224 with pads (2, 3) becomes 229. A result below 1 is refused, and the axis number in the
    // message counts in the NNEF order.
    output_shape[i] = checked_add(output_shape[i], checked_add(padding[i].first, padding[i].second, what), what);
    if (output_shape[i] < 1) {
      throw ValueError(fmt::format("{}: padding {} leaves no element on axis {}", what,
                                   padding_value.repr(), i));
    }
  }
  // NNEF lists the axes as batch, channels, height, width, so the indices 0, 2, 3, 1 move the
  // channels last. Channel pads (1, 2) alone give head {0, 0, 0, 1} and tail {0, 0, 0, 2}. Unlike
  // these two lists, output_shape and the stored padding stay in the NNEF order.
  const IntList head{padding[0].first, padding[2].first, padding[3].first, padding[1].first};
  const IntList tail{padding[0].second, padding[2].second, padding[3].second, padding[1].second};
  const std::string border = op.attribs.at("border").as_text();
  // Only a pad above zero brings the border into play, so 'reflect' with all pads zero is
  // accepted. The node does not record the border, which is why one that matters has to be refused
  // here.
  const bool pads = std::any_of(padding.begin(), padding.end(), [](const auto& p) { return p.first > 0 || p.second > 0; });
  if (border != "constant" && pads) {
    throw ValueError(fmt::format("pad '{}': the border '{}' is not supported; the pad layer fills with a value "
                                 "(border 'constant')",
                                 node_name, border));
  }
  const Value value = pad_folding::float_fill(op.attribs.at("value").to_double());
  model_graph::add_node_with_operands(reader.nxgraph, node_name,
                                      Record{{"op", "pad"},
                                             {"input", input_name},
                                             {"padding", padding_value},
                                             {"head", head},
                                             {"tail", tail},
                                             {"value", value},
                                             {"output_shape", output_shape}},
                                      {input_name});
}

// input [rows, features...] times the transposed filter [outputs, features] plus the bias.
static void import_linear(NNEFImporter& reader, const nnef::Operation& op) {
  const std::string node_name = NNEFImporter::output_name(op);
  const Operand input = reader.get_node_from_graph(op, "input");
  const Operand filter = reader.get_node_from_graph(op, "filter");
  const IntList in = model_graph::output_shape_of(input.node());
  const IntList weights = model_graph::output_shape_of(filter.node());
  const std::optional<Value> bias_value = bias_operand(op);
  std::optional<Shape> bias_shape;
  // Only a named bias has a shape in the graph to check. For a literal, bias_shape stays empty,
  // and its constant is built in the right shape further down.
  if (bias_value && bias_value->is_text())
    bias_shape = model_graph::output_shape_of(reader.get_node_from_graph(op, "bias").node());
  // The features are taken from in.begin() + 1 and the filter is read at indices 0 and 1, so an
  // empty input shape or a filter of another rank must be stopped first.
  if (in.empty() || weights.size() != 2) {
    throw ValueError(fmt::format("linear '{}': an input of {} and a filter of {} do not make a linear "
                                 "layer; the filter must have two dimensions (outputs, inputs)",
                                 node_name, Value(in).repr(), Value(weights).repr()));
  }
  // Each row of the input holds the features of one sample.
  const IntList features(in.begin() + 1, in.end());
  // All axes after the first are flattened into one feature count: an input of [1, 512, 1, 1]
  // gives 512 * 1 * 1 = 512 and fits a filter of [10, 512]. An input with a single axis counts as
  // one feature per row.
  std::int64_t data_in = 1;
  for (const std::int64_t d : features) data_in = checked_mul(data_in, d, "The features of linear " + node_name);
  weight_shapes::check_layer_channels({.op = "linear",
                                       .node = node_name,
                                       .weights_out = weights[0],
                                       .weights_in = weights[1],
                                       .data_in = data_in,
                                       .bias = bias_shape});
  const IntList output_shape{in[0], weights[0]};
  // Without a bias the node holds the number 0.0 itself, with no constant node behind it.
  // Otherwise it holds a node name: the tensor's own, or that of a constant of shape [1, outputs]
  // made from the literal.
  Value bias = 0.0;
  if (bias_value) bias = operand_or_constant(reader, *bias_value, node_name, "bias", IntList{1, weights[0]});
  model_graph::add_node_with_operands(
      reader.nxgraph, node_name,
      Record{
          {"op", "linear"}, {"A", input.name()}, {"B", filter.name()}, {"bias", bias}, {"output_shape", output_shape}},
      {input.name(), filter.name()});
  // Text here means that the bias is a node, which needs an edge of its own. Adding it last keeps
  // the predecessors in the order input, filter, bias.
  if (bias.is_text()) reader.nxgraph.add_edge(bias.as_text(), node_name);
}

// C = A x B over the last two axes, the leading (batch) axes broadcast. A constant B read
// transposed is stored transposed in a constant of this node's own; the node then reads it
// as it is.
static void import_matmul(NNEFImporter& reader, const nnef::Operation& op) {
  const std::string node_name = NNEFImporter::output_name(op, "C");
  const Operand a = reader.get_node_from_graph(op, "A");
  const Operand b = reader.get_node_from_graph(op, "B");
  const bool transpose_a = op.attribs.at("transposeA").truthy();
  // Not const, because folding a constant B clears it. The flag and the stored data must change
  // together, or B would be transposed twice or not at all.
  bool transpose_b = op.attribs.at("transposeB").truthy();
  const IntList a_shape = model_graph::output_shape_of(a.node());
  IntList b_shape = model_graph::output_shape_of(b.node());
  // The shape of B and its flag are read afresh, since b_shape and transpose_b may already
  // describe the folded constant; the message thus shows the operands as the graph file gives
  // them. The code after each call relies on fail not returning: it indexes from the end of the
  // shapes and dereferences batch.
  const auto fail = [&](const std::string& why) {
    raise_shape_propagation_error(
        reader.nxgraph, node_name, {a.name(), b.name()},
        fmt::format("matmul of A {} and B {} (transposeA {}, transposeB {}): {}", Value(a_shape).repr(),
                    Value(model_graph::output_shape_of(b.node())).repr(), transpose_a,
                    op.attribs.at("transposeB").truthy(), why));
  };
  if (a_shape.size() < 2 || b_shape.size() < 2) fail("each operand needs two dimensions at least");

  const Record& b_node = b.node();
  // Only B is folded. A constant A keeps its data, and its transposeA flag goes to the node.
  const bool fold_b = transpose_b && b_node.at("op").as_text() == "constant";
  // Only the local shape and flag change here, so that the checks below see B as it will be
  // stored; the graph is touched after they have passed. A constant of [4, 3] read transposed
  // becomes [3, 4] with the flag off, giving inner_b 3 and cols 4.
  if (fold_b) {
    std::swap(b_shape[b_shape.size() - 1], b_shape[b_shape.size() - 2]);
    transpose_b = false;
  }
  const std::size_t ra = a_shape.size();
  const std::size_t rb = b_shape.size();
  // Transposing swaps the roles of the last two axes. A of [3, 2] with transposeA has 2 rows and
  // an inner dimension of 3.
  const std::int64_t rows = transpose_a ? a_shape[ra - 1] : a_shape[ra - 2];
  const std::int64_t inner_a = transpose_a ? a_shape[ra - 2] : a_shape[ra - 1];
  const std::int64_t inner_b = transpose_b ? b_shape[rb - 1] : b_shape[rb - 2];
  const std::int64_t cols = transpose_b ? b_shape[rb - 2] : b_shape[rb - 1];
  if (inner_a != inner_b) {
    fail(fmt::format("the inner dimensions {} and {} differ", inner_a, inner_b));
  }
  // The last two axes are left out, as they follow the matrix rule and do not broadcast. For A [5,
  // 2, 3] and B [5, 3, 4] the batch is [5], and with rows 2 and cols 4 appended the output is [5,
  // 2, 4].
  const std::optional<IntList> batch = broadcast_shape(IntList(a_shape.begin(), a_shape.end() - 2),
                                                       IntList(b_shape.begin(), b_shape.end() - 2), kNumpyBroadcast);
  if (!batch) fail("the batch dimensions do not broadcast");
  IntList output_shape = *batch;
  output_shape.push_back(rows);
  output_shape.push_back(cols);

  std::string b_name = b.name();
  if (fold_b) {
    const NdArray& array = b_node.at("np_tensor").as_array();
    // The permutation is built from the rank of the declared output shape, so the array must have
    // that same rank.
    if (static_cast<std::size_t>(array.ndim()) != rb) {
      throw ValueError(fmt::format("matmul '{}': the constant '{}' holds an array of shape {}, not its "
                                   "output shape",
                                   node_name, b_name, Value(IntList(array.shape())).repr()));
    }
    // An identity permutation with its last two entries swapped leaves the batch axes in place:
    // rank 3 gives {0, 2, 1}.
    std::vector<std::int64_t> perm(rb);
    for (std::size_t k = 0; k < rb; ++k) perm[k] = static_cast<std::int64_t>(k);
    std::swap(perm[rb - 1], perm[rb - 2]);
    const NdArray transposed = transpose(array, perm);
    // Counted before the graph is changed. A count of 1 stands for this matmul itself; with more
    // readers the constant has to stay, because the others still need its untransposed data.
    const bool only_reader = readers_of(reader, b_name) == 1;
    const std::string folded = reader.new_node_name(node_name + "_B");
    reader.nxgraph.add_node(folded, Record{{"op", "constant"},
                                           {"shape", b_shape},
                                           {"output_shape", b_shape},
                                           {"np_tensor", transposed},
                                           {"np_dtype", transposed.dtype()}});
    // A constant that nothing else reads would be left over.
    if (only_reader) reader.nxgraph.remove_node(b_name);
    // Switched only after the removal, which needs the old name. The node's B and its edge both
    // use the new one.
    b_name = folded;
  }
  model_graph::add_node_with_operands(reader.nxgraph, node_name,
                                      Record{{"op", "matmul"},
                                             {"A", a.name()},
                                             {"B", b_name},
                                             {"transposeA", transpose_a},
                                             {"transposeB", transpose_b},
                                             {"output_shape", output_shape}},
                                      {a.name(), b_name});
}

// The six operands under their roles; literal operands become constants with one value per
// channel, the epsilon attribute a one-element constant.
static void import_batch_normalization(NNEFImporter& reader, const nnef::Operation& op) {
  const std::string node_name = NNEFImporter::output_name(op);
  const Operand input = reader.get_node_from_graph(op, "input");
  const IntList output_shape = model_graph::output_shape_of(input.node());
  // The batchnorm layer normalises along the last axis: the channels of a 2-D input, and of
  // a 4-D one once it is NHWC.
  if (output_shape.size() != 2 && output_shape.size() != 4) {
    unsupported_rank("batch_normalization", node_name, output_shape.size(),
                     "a 2-D input (batch, channels) or a 4-D one (batch, channels, height, width)");
  }
  // This order fixes both the order of the keys in the record and that of the incoming edges.
  static constexpr const char* kRoles[] = {"mean", "variance", "offset", "scale"};
  // The returned operands are dropped. A lookup that throws here ends the import before any
  // constant has been added to the graph.
  for (const char* role : kRoles) reader.get_node_from_graph(op, role);
  const Value& epsilon = op.attribs.at("epsilon");
  if (!epsilon.is_number()) {
    throw TypeError(fmt::format("batch_normalization '{}': epsilon {} is not a number", node_name,
                                epsilon.repr()));
  }
  // Axis 1 holds the channels, as the shape is still in the NNEF order: [1, 4, 8, 8] gives
  // constants of shape [1, 4].
  const IntList per_channel{1, output_shape.size() >= 2 ? output_shape[1] : 1};
  Record node{{"op", "batch_normalization"}, {"input", input.name()}};
  std::vector<std::string> operands{input.name()};
  for (const char* role : kRoles) {
    // A tensor operand keeps its name, while a literal yields the name of a new constant such as
    // lit_offset. The same name goes into the record and the edge list, so the two agree.
    operands.push_back(operand_or_constant(reader, op.inputs.at(role), node_name, role, per_channel));
    node.set(role, operands.back());
  }
  // Each batch normalisation gets an epsilon constant of its own, and the record's epsilon key
  // holds that node's name, not the number.
  const std::string eps_name = reader.new_node_name(node_name + "_eps");
  reader.nxgraph.add_node(eps_name, Record{{"op", "constant"},
                                           {"shape", IntList{1}},
                                           {"dtype", dtypes::float32},
                                           {"np_tensor", NdArray::full(dtypes::float32, {1}, epsilon.to_double())},
                                           {"output_shape", IntList{1}}});
  operands.push_back(eps_name);
  node.set("epsilon", eps_name);
  node.set("output_shape", output_shape);
  model_graph::add_node_with_operands(reader.nxgraph, node_name, node, operands);
}

// The importers are looked up by the operation's name, so each key must be spelt as in NNEF. The
// functions are static and can be reached from outside only through this table.
ImporterTable layer_importers() {
  return {{"pad", &import_pad},
          {"linear", &import_linear},
          {"matmul", &import_matmul},
          {"batch_normalization", &import_batch_normalization}};
}

}  // namespace kestrova_qnf::nnef_reader
