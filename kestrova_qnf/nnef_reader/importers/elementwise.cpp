// Element-wise operations (unary and binary arithmetic, activations, clamp, add_n,
// reductions, softmax). Each node is named after the operation's result; shapes stay in
// the NNEF order for the layout pass.
#include <fmt/format.h>

#include <optional>

#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/conversion_rules/shape_check.hpp"
#include "kestrova_qnf/nnef_reader/importer_table.hpp"
#include "kestrova_qnf/nnef_reader/importers/steps.hpp"

namespace kestrova_qnf::nnef_reader {

namespace {

template <const char* Op>
void unary(NNEFImporter& reader, const nnef::Operation& op) {
  import_unary(reader, op, Op);
}

template <const char* Op>
void binary(NNEFImporter& reader, const nnef::Operation& op) {
  import_binary(reader, op, Op);
}

template <const char* Op>
void reduce(NNEFImporter& reader, const nnef::Operation& op) {
  import_reduce(reader, op, Op);
}

constexpr char kAbs[] = "abs", kExp[] = "exp", kLog[] = "log", kNeg[] = "neg", kRelu[] = "relu",
               kRsqrt[] = "rsqrt", kSigmoid[] = "sigmoid", kSqr[] = "sqr",
               kSqrt[] = "sqrt", kTanh[] = "tanh";
constexpr char kAdd[] = "add", kSub[] = "sub", kMul[] = "mul", kDiv[] = "div", kPow[] = "pow";
constexpr char kMeanReduce[] = "mean_reduce", kMinReduce[] = "min_reduce", kMaxReduce[] = "max_reduce";

// leaky_relu and elu: the slope `alpha` is carried as a number.
template <const char* Op>
void with_alpha(NNEFImporter& reader, const nnef::Operation& op) {
  const double alpha = op.attribs.at("alpha").to_double();
  import_unary(reader, op, Op);
  reader.nxgraph.node(NNEFImporter::output_name(op, "y")).set("alpha", alpha);
}
constexpr char kLeakyRelu[] = "leaky_relu", kElu[] = "elu";

// The slopes are the tensor `alpha`, held under `scales` with an edge from it; a literal
// slope becomes a constant named after the result. The result has the broadcast shape of x
// and a slope tensor, which may be wider than x (x [1, 3] with alpha [2, 3] gives [2, 3]); a
// literal slope is one number and leaves x's shape (of rank 0 beside an x of rank 0).
void import_prelu(NNEFImporter& reader, const nnef::Operation& op) {
  const std::string& name = NNEFImporter::output_name(op, "y");
  const Operand alpha = reader.get_node_from_graph(op, "alpha");
  import_unary(reader, op, "prelu");
  const std::string x = reader.nxgraph.node(name).at("x").as_text();
  const std::string scales = operand_beside(reader, operand_node(reader, alpha, name + "_alpha"), !alpha.is_node(), x);
  Record& node = reader.nxgraph.node(name);
  if (alpha.is_node()) {
    node.set("output_shape",
             calc_binary_output(reader, name, model_graph::output_shape_of(reader.nxgraph.node(x)),
                                model_graph::output_shape_of(reader.nxgraph.node(scales)), x, scales));
  }
  node.set("scales", scales);
  reader.nxgraph.add_edge(scales, name);
}

// A normalised sum is a mean.
void import_sum_reduce(NNEFImporter& reader, const nnef::Operation& op) {
  import_reduce(reader, op, op.attribs.at("normalize").truthy() ? "mean_reduce" : "sum_reduce");
}

// The axes (by default [1]) must name dimensions of x, as a reduction's do: a softmax of a
// tensor of rank 0 or 1 names none by default.
void import_softmax(NNEFImporter& reader, const nnef::Operation& op) {
  const std::string& name = NNEFImporter::output_name(op, "y");
  const Operand x = reader.get_node_from_graph(op, "x");
  const IntList shape = model_graph::output_shape_of(x.node());
  const Value* given = op.attribs.get("axes");
  const IntList axes = given ? given->to_int_list() : IntList{1};
  check_axes(reader, name, x.name(), axes, shape);
  model_graph::add_node_with_operands(
      reader.nxgraph, name, Record{{"op", "softmax"}, {"x", x.name()}, {"axes", axes}, {"output_shape", shape}},
      {x.name()});
}

// The value of a clamp bound when it is known at import: a literal, or every element of a
// constant's array equal. nullopt for a computed bound or one of several values.
std::optional<double> bound_value(const Operand& bound) {
  if (!bound.is_node()) return bound.value().to_double();
  const Value* data = bound.node().get("np_tensor");
  if (!data || !data->is_array() || data->as_array().size() == 0) return std::nullopt;
  const NdArray& array = data->as_array();
  const double first = array.get_double(0);
  for (std::int64_t i = 1; i < array.size(); ++i) {
    if (array.get_double(i) != first) return std::nullopt;
  }
  return first;
}

// clamp(x, a, b): relu6 for the bounds 0 and 6. QNF has no layer for other bounds (nor for
// an element-wise min or max), so any other clamp is refused here, naming the model's own
// operation and its bounds.
void import_clamp(NNEFImporter& reader, const nnef::Operation& op) {
  const std::string& name = NNEFImporter::output_name(op, "y");
  const Operand x = reader.get_node_from_graph(op, "x");
  const Operand a = reader.get_node_from_graph(op, "a");
  const Operand b = reader.get_node_from_graph(op, "b");
  const std::optional<double> low = bound_value(a);
  const std::optional<double> high = bound_value(b);
  if (low != 0.0 || high != 6.0) {
    const auto bound_text = [](const Operand& bound, const std::optional<double>& v) {
      if (v) return fmt::format("{}", *v);
      return fmt::format("'{}' (computed or of several values)", bound.name());
    };
    throw ValueError(fmt::format(
        "clamp '{}': bounds {} and {} are not supported; QNF has a layer only for clamp(x, 0, 6) "
        "(relu6), and none for an element-wise min or max",
        name, bound_text(a, low), bound_text(b, high)));
  }
  // The relu6 layer keeps x's shape: bound tensors that would broadcast it to a larger one
  // are refused (the clamp's result has the broadcast shape of all three).
  const IntList x_shape = model_graph::output_shape_of(x.node());
  IntList shape = x_shape;
  for (const Operand* bound : {&a, &b}) {
    if (bound->is_node()) {
      shape = calc_binary_output(reader, name, shape, model_graph::output_shape_of(bound->node()), x.name(),
                                 bound->name());
    }
  }
  if (shape != x_shape) {
    throw ValueError(fmt::format("clamp '{}': its bounds broadcast x of shape {} to {}; the relu6 layer it becomes "
                                 "keeps the shape of x",
                                 name, list_text(x_shape), list_text(shape)));
  }
  model_graph::add_node_with_operands(
      reader.nxgraph, name, Record{{"op", "relu6"}, {"x", x.name()}, {"output_shape", x_shape}}, {x.name()});
}

// One node over the operand list. NNEF defines add_n as the sum of adds, so its operands
// broadcast as an add's do: the node's shape is the broadcast shape of them all, folded from
// the first (a pair that does not broadcast fails the shape check naming the node).
void import_add_n(NNEFImporter& reader, const nnef::Operation& op) {
  const std::string& name = NNEFImporter::output_name(op, "y");
  const TextList names = tensor_names(reader, op.inputs, "x", true, "The operands of add_n");
  IntList shape = model_graph::output_shape_of(reader.nxgraph.node(names.front()));
  for (std::size_t i = 1; i < names.size(); ++i) {
    const IntList operand = model_graph::output_shape_of(reader.nxgraph.node(names[i]));
    try {
      shape = define_elementwise_binary_output_shape(reader, shape, operand);
    } catch (const AssertionFailure&) {
      raise_shape_propagation_error(reader.nxgraph, name, names,
                                    fmt::format("The add_n operand '{}' of shape {} does not broadcast with the "
                                                "shape {} of the operands before it",
                                                names[i], list_text(operand), list_text(shape)));
    }
  }
  model_graph::add_node_with_operands(reader.nxgraph, name,
                                      Record{{"op", "add_n"}, {"values", names}, {"output_shape", shape}}, names);
}

}  // namespace

// softsign has no importer: it is no standard NNEF operation, so no graph file that the
// parser reads holds one.
ImporterTable elementwise_importers() {
  return {
      {"abs", &unary<kAbs>},
      {"exp", &unary<kExp>},
      {"log", &unary<kLog>},
      {"neg", &unary<kNeg>},
      {"relu", &unary<kRelu>},
      {"rsqrt", &unary<kRsqrt>},
      {"sigmoid", &unary<kSigmoid>},
      {"sqr", &unary<kSqr>},
      {"sqrt", &unary<kSqrt>},
      {"tanh", &unary<kTanh>},
      {"elu", &with_alpha<kElu>},
      {"leaky_relu", &with_alpha<kLeakyRelu>},
      {"prelu", &import_prelu},
      {"add", &binary<kAdd>},
      {"sub", &binary<kSub>},
      {"mul", &binary<kMul>},
      {"div", &binary<kDiv>},
      {"pow", &binary<kPow>},
      {"clamp", &import_clamp},
      {"add_n", &import_add_n},
      {"sum_reduce", &import_sum_reduce},
      {"mean_reduce", &reduce<kMeanReduce>},
      {"min_reduce", &reduce<kMinReduce>},
      {"max_reduce", &reduce<kMaxReduce>},
      {"softmax", &import_softmax},
  };
}

}  // namespace kestrova_qnf::nnef_reader
