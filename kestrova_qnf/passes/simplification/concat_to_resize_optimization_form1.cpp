// Twofold nearest-neighbour upsampling written as concat(x, x) on the channel axis, then
// concat of that with itself on the width axis, then a reshape to [N, 2H, 2W, C], becomes
// one resize node (the reshape, keeping its name).
// Precondition: both concats double the same operand (channel axis, then width axis), the
// reshape gives [N, 2H, 2W, C] of x, and each concat stores on x's grid and is no model output.

#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/simplification/concat_to_resize_chain.hpp"
#include "kestrova_qnf/passes/simplification/simplify_helpers.hpp"

namespace kestrova_qnf {

void GraphPasses::concat_to_resize_optimization_form1() {
  using namespace simplify;
  walk_with_restarts(
      kx_nx_graph,
      [&](const std::string& name, Record& c1) -> std::optional<std::vector<std::string>> {
        if (!is_doubling_concat(c1, 3) || output_shape_of(c1).size() != 4) return std::nullopt;
        const std::string x = c1.at("values").to_text_list()[0];
        const auto c2 = next_in_chain(*this, name, [](const Record& n) {
          return is_doubling_concat(n, 2);
        });
        if (!c2) return std::nullopt;
        const auto r = next_in_chain(*this, *c2, [](const Record& n) {
          return op_is(n, "reshape");
        });
        if (!r) return std::nullopt;
        if (!doubles_height_and_width(output_shape_of(kx_nx_graph.node(*r)),
                                      output_shape_of(kx_nx_graph.node(x)))) {
          return std::nullopt;
        }
        return rewrite_chain_to_resize(*this, x, {name, *c2}, *r);
      });
}

}  // namespace kestrova_qnf
