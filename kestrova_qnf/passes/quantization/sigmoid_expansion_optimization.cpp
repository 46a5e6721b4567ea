// sigmoid_expansion_optimization: a quantised sigmoid becomes a float computation of the
// same function between a new dequant and the sigmoid node itself, which turns into the
// final quant and so keeps its name, its consumers and its parameters:
//
//   X -> dequant -> mul(x, -1) -> exp -> add(exp, 1) -> div(1, add) -> quant (the sigmoid's name)
//
// 1 / (1 + e^-x) stays finite for every input (e^x / (e^x + 1) is inf / inf = NaN once e^x
// overflows float32, for x above about 88). The negation is a multiplication by a constant
// -1: every layer it writes is one that the file format names.
// Precondition: the sigmoid carries a grid; the float expansion computes the same function and
// the quant stores it on the sigmoid's grid.

#include <string>

#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"
#include "kestrova_qnf/passes/quantization/quant_helpers.hpp"

namespace kestrova_qnf {

namespace {

void expand_sigmoid(GraphPasses& opt, const std::string& name) {
  Graph& g = opt.kx_nx_graph;
  const std::string input = g.node(name).at("x").as_text();
  const Value shape = g.node(name).at("output_shape");
  const auto new_name = [&](const char* suffix) {
    return model_graph::unique_node_name(opt, name + "_ks_sig_expand_" + suffix);
  };
  // The constants -1 and 1 hold one value, of rank 0 beside a sigmoid of rank 0: a [1] there
  // would widen each layer's result to [1].
  const IntList one_value = shape.to_int_list().empty() ? IntList{} : IntList{1};
  const auto constant = [&](const char* suffix, double value) {
    const std::string node = new_name(suffix);
    g.add_node(node, Record{{"op", "constant"},
                            {"datatype", dtypes::float32},
                            {"output_shape", one_value}});
    opt.tensor_dict.set(node, NdArray::full(dtypes::float32, one_value, value));
    return node;
  };
  const auto float_node = [&](const char* suffix, const char* op, const std::string& x,
                              const std::string* y) {
    const std::string node = new_name(suffix);
    Record rec{{"op", op}, {"x", x}};
    if (y) rec.set("y", *y);
    rec.set("datatype", dtypes::float32);
    rec.set("output_shape", shape);
    g.add_node(node, rec);
    g.add_edge(x, node);
    if (y) g.add_edge(*y, node);
    return node;
  };

  if (g.has_edge(input, name)) g.remove_edge(input, name);
  const std::string dequant = new_name("dequant");
  quant::add_dequant_node(g, dequant, input, shape);
  g.add_edge(input, dequant);
  const std::string minus_one = constant("minus_one", -1.0);
  const std::string neg = float_node("neg", "mul", dequant, &minus_one);
  const std::string exp = float_node("exp", "exp", neg, nullptr);
  const std::string one = constant("one", 1.0);
  const std::string add = float_node("add", "add", exp, &one);
  const std::string div = float_node("div", "div", one, &add);

  Record& quant = g.node(name);
  quant.set("x", div);
  quant.set("op", "quant");
  g.add_edge(div, name);
}

}  // namespace

void GraphPasses::sigmoid_expansion_optimization() {
  // An expanded sigmoid is a quant afterwards and the nodes added are no sigmoids, so an
  // expansion changes no other node's match: one walk expands them all, in node order.
  walk_with_restarts(kx_nx_graph, [&](const std::string& name, Record& node)
                                      -> std::optional<std::vector<std::string>> {
    if (!op_is(node, "sigmoid") || !node.contains("quant_scale")) return std::nullopt;
    expand_sigmoid(*this, name);
    return std::vector<std::string>{};
  });
}

}  // namespace kestrova_qnf
