// sigmoid_expansion_optimization: a quantised sigmoid becomes a float computation of the
// same function between a new dequant and the sigmoid node itself, which turns into the
// final quant and so keeps its name, its consumers and its parameters:
//
//   X -> dequant -> neg -> exp -> add(exp, 1) -> div(1, add) -> quant (the sigmoid's name)
//
// 1 / (1 + e^-x) stays finite for every input (e^x / (e^x + 1) is inf / inf = NaN once e^x
// overflows float32, for x above about 88).

#include <string>

#include "kestrova_qnf/optimizer/kestrova_optimizer.hpp"
#include "kestrova_qnf/optimizer/pass_helpers.hpp"
#include "kestrova_qnf/optimizer/quantization/quant_helpers.hpp"

namespace kestrova_qnf {

namespace {

// Expands the first quantised sigmoid; returns whether it found one.
bool expand_one_sigmoid(KestrovaOptimizer& opt) {
  Graph& g = opt.kx_nx_graph;
  for (auto& [name, sig] : g.nodes_with_data()) {
    if (!has_op(*sig, "sigmoid") || !sig->contains("quant_scale")) continue;
    const std::string input = sig->at("x").as_text();
    const Value shape = sig->at("output_shape");
    const std::string dequant = name + "_ks_sig_expand_dequant";
    const std::string neg = name + "_ks_sig_expand_neg";
    const std::string exp = name + "_ks_sig_expand_exp";
    const std::string one = name + "_ks_sig_expand_one";
    const std::string add = name + "_ks_sig_expand_add";
    const std::string div = name + "_ks_sig_expand_div";
    auto float_node = [&](const std::string& node, const char* op, const std::string& x,
                          const std::string* y) {
      Record rec{{"op", op}, {"x", x}};
      if (y) rec.set("y", *y);
      rec.set("datatype", dtypes::float32);
      rec.set("output_shape", shape);
      g.add_node(node, rec);
      g.add_edge(x, node);
      if (y) g.add_edge(*y, node);
    };

    if (g.has_edge(input, name)) g.remove_edge(input, name);
    quant::add_dequant_node(g, dequant, input, shape);
    g.add_edge(input, dequant);
    float_node(neg, "neg", dequant, nullptr);
    float_node(exp, "exp", neg, nullptr);
    g.add_node(one, Record{{"op", "constant"},
                           {"datatype", dtypes::float32},
                           {"output_shape", IntList{1}}});
    opt.tensor_dict.set(one, NdArray::full(dtypes::float32, {1}, 1.0));
    float_node(add, "add", exp, &one);
    float_node(div, "div", one, &add);

    Record& quant = g.node(name);
    quant.set("x", div);
    quant.set("op", "quant");
    g.add_edge(div, name);
    return true;
  }
  return false;
}

}  // namespace

void KestrovaOptimizer::sigmoid_expansion_optimization() {
  // An expanded sigmoid is a quant afterwards and never matches again.
  while (expand_one_sigmoid(*this)) {
  }
}

}  // namespace kestrova_qnf
