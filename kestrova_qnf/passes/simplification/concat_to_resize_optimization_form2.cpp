// Twofold nearest-neighbour upsampling written with the copies on axes of their own:
// reshape x [N, H, W, C] to [N, H, W, 1, C], concat with itself on axis 3, reshape to
// [N, H, 1, W, 2, C], concat with itself on axis 2, reshape to [N, 2H, 2W, C]. The last
// reshape becomes one resize node of x, keeping its name.
// Precondition: the reshapes and doubling concats have exactly the shapes above, the last one
// [N, 2H, 2W, C] of x, and each node between stores on x's grid and is no model output.

#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/simplification/concat_to_resize_chain.hpp"
#include "kestrova_qnf/passes/simplification/simplify_helpers.hpp"

namespace kestrova_qnf {

namespace {
bool is_reshape(const Record& n) { return op_is(n, "reshape"); }
bool doubles_on_axis3(const Record& n) { return simplify::is_doubling_concat(n, 3); }
bool doubles_on_axis2(const Record& n) { return simplify::is_doubling_concat(n, 2); }

// `shape` with the value 1 inserted before entry `at` (appended when shorter).
IntList with_one_at(IntList shape, std::size_t at) {
  shape.insert(shape.begin() + static_cast<std::ptrdiff_t>(std::min(at, shape.size())), 1);
  return shape;
}
}  // namespace

void GraphPasses::concat_to_resize_optimization_form2() {
  using namespace simplify;
  walk_with_restarts(
      kx_nx_graph,
      [&](const std::string& name, Record& r1) -> std::optional<std::vector<std::string>> {
        if (!is_reshape(r1)) return std::nullopt;
        const std::string x = r1.at("input").as_text();
        const IntList s = output_shape_of(kx_nx_graph.node(x));
        if (s.size() != 4 || output_shape_of(r1) != with_one_at(s, 3)) return std::nullopt;
        const auto c1 = next_in_chain(*this, name, doubles_on_axis3);
        if (!c1) return std::nullopt;
        const auto r2 = next_in_chain(*this, *c1, is_reshape);
        if (!r2 || output_shape_of(kx_nx_graph.node(*r2)) !=
                       with_one_at(output_shape_of(kx_nx_graph.node(*c1)), 2)) {
          return std::nullopt;
        }
        const auto c2 = next_in_chain(*this, *r2, doubles_on_axis2);
        if (!c2) return std::nullopt;
        const auto r3 = next_in_chain(*this, *c2, is_reshape);
        if (!r3 || !doubles_height_and_width(output_shape_of(kx_nx_graph.node(*r3)), s)) {
          return std::nullopt;
        }
        return rewrite_chain_to_resize(*this, x, {name, *c1, *r2, *c2}, *r3);
      });
}

}  // namespace kestrova_qnf
