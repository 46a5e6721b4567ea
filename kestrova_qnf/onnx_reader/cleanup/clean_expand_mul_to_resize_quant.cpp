// The quantised chain that doubles height and width without a resize operator:
//   reshape [N, C, H, W] -> [N, C, H, 1, W, 1], dequant, mul by the importer's ones
//   ("_ks_ones", an Expand), reshape -> [N, C, 2H, 2W], quant
// repeats every element in a 2 by 2 block: nearest-neighbour upsampling by two. The quant
// node becomes one nearest "resize" of the quantised input, keeping its name and its
// quantisation parameters; the four nodes in front of it go. The graph is still NCHW here:
// the resize is "nchw", so the NCHW conversion lays it out as the layer's NHWC.
// A chain whose inner nodes hold a model output is left alone, so no output goes missing.
// Precondition: the mul's other operand is a constant of ones (the Expand's, its array read
// only once it is known to be a constant) and the mul gives [N, C, H, 2, W, 2]; the resize
// moves the stored integers, so the quant stores on the grid the dequant reads them on (the
// dequant's own, or the input's when the dequant has none), and the input and first reshape,
// where they carry a grid, store on that grid too.
#include <algorithm>
#include <array>

#include <initializer_list>

#include "kestrova_qnf/conversion_rules/quant_grid.hpp"
#include "kestrova_qnf/onnx_reader/cleanup/fold_helpers.hpp"
#include "kestrova_qnf/onnx_reader/onnx_importer.hpp"

namespace kestrova_qnf {

using model_graph::op_of;

namespace {

constexpr std::string_view kOnesSuffix = "_ks_ones";

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Whether `twice` is 2 * `once` (without computing a product that could overflow).
bool doubled(std::int64_t twice, std::int64_t once) { return twice % 2 == 0 && twice / 2 == once; }

const IntList* shape_of(const Record& node) {
  const Value* v = node.get("output_shape");
  return v != nullptr && v->is_int_list() ? &v->as_int_list() : nullptr;
}

// The only consumer of `name` when it has exactly one and its op is `op`.
const std::string* single_consumer(const Graph& g, const std::string& name, std::string_view op,
                                   std::string& out) {
  if (g.out_degree(name) != 1) return nullptr;
  out = g.successors(name).front();
  return op_of(g.node(out)) == op ? &out : nullptr;
}

// Whether `name` is a constant (its array in `np_tensor`) whose every value is 1.
bool is_constant_of_ones(const Graph& g, const std::string& name) {
  const Record* node = g.find_node(name);
  if (node == nullptr || op_of(*node) != "constant") return false;
  const Value* payload = node->get("np_tensor");
  if (payload == nullptr || !payload->is_array()) return false;
  const std::vector<double> values = payload->as_array().to_doubles();
  return std::all_of(values.begin(), values.end(), [](double v) { return v == 1.0; });
}

}  // namespace

void ONNXImporter::clean_expand_mul_to_resize_quant() {
  model_graph::walk_with_restarts(nxgraph, [&](const std::string& n1, Record& reshape)
                                               -> std::optional<std::vector<std::string>> {
    if (op_of(reshape) != "reshape") return std::nullopt;
    const std::string input = reshape.at("input").as_text();
    const Record& source = nxgraph.node(input);
    const IntList* in_shape = shape_of(source);
    if (in_shape == nullptr || in_shape->size() != 4) return std::nullopt;
    const IntList& s = *in_shape;
    const IntList* n1_shape = shape_of(reshape);
    if (n1_shape == nullptr || *n1_shape != IntList{s[0], s[1], s[2], 1, s[3], 1}) {
      return std::nullopt;
    }
    std::string n2, n3, n4;
    if (!single_consumer(nxgraph, n1, "dequant", n2)) return std::nullopt;
    if (!single_consumer(nxgraph, n2, "mul", n3)) return std::nullopt;
    const Record& mul = nxgraph.node(n3);
    if (onnx_cleanup::text_or_empty(mul, "x") != n2) return std::nullopt;
    // The mul repeats each element twice along the two new axes: it multiplies by ones (a
    // constant, checked before its array is read; a model tensor may end in "_ks_ones" too)
    // into [N, C, H, 2, W, 2].
    const std::string_view ones = onnx_cleanup::text_or_empty(mul, "y");
    if (!ends_with(ones, kOnesSuffix) || !is_constant_of_ones(nxgraph, std::string(ones))) return std::nullopt;
    const IntList* n3_shape = shape_of(mul);
    if (n3_shape == nullptr || *n3_shape != IntList{s[0], s[1], s[2], 2, s[3], 2}) return std::nullopt;
    if (!single_consumer(nxgraph, n3, "reshape", n4)) return std::nullopt;
    const IntList* n4_shape = shape_of(nxgraph.node(n4));
    if (n4_shape == nullptr || n4_shape->size() != 4 || (*n4_shape)[0] != s[0] ||
        (*n4_shape)[1] != s[1] || !doubled((*n4_shape)[2], s[2]) || !doubled((*n4_shape)[3], s[3])) {
      return std::nullopt;
    }
    if (nxgraph.out_degree(n4) != 1) return std::nullopt;
    const std::string n5 = nxgraph.successors(n4).front();
    Record& quant = nxgraph.node(n5);
    if (op_of(quant) != "quant") return std::nullopt;
    const Record& dequant = nxgraph.node(n2);
    const Record& read_on = has_quant_grid(dequant) ? dequant : has_quant_grid(reshape) ? reshape : source;
    if (!same_quant_grid(quant, read_on)) return std::nullopt;
    for (const Record* stored : std::initializer_list<const Record*>{&source, &reshape}) {
      if (!keeps_grid_of(*stored, read_on)) return std::nullopt;
    }
    const std::array<std::string, 4> inner{n1, n2, n3, n4};
    for (const auto& n : inner) {
      if (onnx_cleanup::is_output(output_names, n)) return std::nullopt;
    }

    // The producers of the removed nodes lose a consumer, which may complete a chain that
    // starts before this one.
    std::vector<std::string> touched{input};
    for (const auto& n : inner) {
      for (auto& p : nxgraph.predecessors(n)) touched.push_back(std::move(p));
    }
    quant.set("input", input);
    quant.erase("x");
    quant.set("op", "resize");
    quant.set("mode", 0);
    quant.set("align_corners", false);
    quant.set("half_pixel_centers", false);
    // The chain reads [N, C, H, W]: the resize is a layout source, laid out as NHWC.
    quant.set("format", "nchw");
    for (const auto& n : inner) nxgraph.remove_node(n);
    nxgraph.add_edge(input, n5);
    return touched;
  });
}

}  // namespace kestrova_qnf
