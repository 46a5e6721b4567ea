// Lays out the constant filters of "conv" and "transpose_conv" nodes for the NHWC graph:
// kernel height, kernel width, then the two channel axes. A convolution's ONNX weight
// [out, in / groups, kh, kw] becomes [kh, kw, in, out], or [kh, kw, out, in / groups] when
// grouped; a transpose convolution's [in, out / groups, kh, kw] becomes [kh, kw, in, out],
// the deconv2d layer's order. The array sits on the
// filter node, a "constant", or on the constant behind a "dequant" filter node; the filter
// node's `quant_axis` follows its axis.
//
// Each filter node is laid out once, with the permutation of the first convolution that
// reads it, and each array once: a constant behind two dequant filter nodes, or read both
// directly and through a dequant node, is transposed once and the others take its layout.
// A filter whose value an importer folded (a Transpose or Reshape of a constant) becomes the
// constant it holds first. A filter that is neither a constant nor a dequant node of a
// constant is a ValueError naming the layer and its filter.
#include <fmt/format.h>

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/onnx_reader/cleanup/cleanup_helpers.hpp"
#include "kestrova_qnf/onnx_reader/onnx_importer.hpp"

namespace kestrova_qnf {

namespace {

using onnx_cleanup::op_is;
using onnx_cleanup::text_of;

// A filter that is neither a constant nor a dequant node of a constant.
[[noreturn]] void not_constant(const std::string& layer, const Record& node,
                               const std::string& filter, const Record& f) {
  throw ValueError(fmt::format(
      "{} node '{}': its filter '{}' is computed by the model (a {} node), not a constant; the "
      "converter lays out constant filters only",
      node.at("op").as_text() == "conv" ? "Conv" : "ConvTranspose", layer, filter,
      f.at("op").as_text()));
}

// A node whose value an importer folded (a Transpose, Reshape or Cast of a constant, say)
// becomes the constant it holds; whether the node now is a constant.
bool settle_constant(Graph& g, const std::string& name) {
  Record& node = g.node(name);
  if (op_is(node, "constant")) return true;
  if (!node.contains("np_tensor")) return false;
  turn_into_source(g, name, "constant", constant_keys());
  return true;
}

// Transposes the constant `name` by `t_axis` unless it was already (then its own permutation
// stands); returns the permutation its array now has.
const IntList& lay_out(Graph& g, const std::string& name, const IntList& t_axis,
                       std::unordered_map<std::string, IntList>& laid_out) {
  if (const auto it = laid_out.find(name); it != laid_out.end()) return it->second;
  Record& constant = g.node(name);
  const NdArray& array = constant.at("np_tensor").as_array();
  if (array.ndim() != 4) {
    throw ValueError(fmt::format("The convolution filter {} has {} dimensions; a filter has four",
                                 name, array.ndim()));
  }
  const NdArray transposed = deferred_transpose(array, t_axis);  // laid out as it is written
  constant.set("output_shape", IntList(transposed.shape().begin(), transposed.shape().end()));
  constant.set("np_tensor", transposed);
  return laid_out.emplace(name, t_axis).first->second;
}

}  // namespace

void ONNXImporter::clean_filters() {
  Graph& g = nxgraph;
  std::unordered_set<std::string> cleaned_filters;
  std::unordered_map<std::string, IntList> laid_out;  // constant -> permutation applied
  for (auto& [name, node] : g.nodes_with_data()) {
    if (!op_is(*node, "conv") && !op_is(*node, "transpose_conv")) continue;
    const std::string filter = text_of(*node, "filter");
    if (cleaned_filters.count(filter) > 0) continue;
    const bool grouped = node->at("groups").to_int() != 1;
    const IntList t_axis =
        op_is(*node, "transpose_conv") || grouped ? IntList{2, 3, 0, 1} : IntList{2, 3, 1, 0};
    Record& f = g.node(filter);
    const IntList* applied = nullptr;
    if (op_is(f, "dequant")) {
      const std::string source = text_of(f, "x");
      if (!settle_constant(g, source)) not_constant(name, *node, filter, g.node(source));
      applied = &lay_out(g, source, t_axis, laid_out);
      f.set("output_shape", g.node(source).at("output_shape"));
    } else if (settle_constant(g, filter)) {
      applied = &lay_out(g, filter, t_axis, laid_out);
    } else {
      not_constant(name, *node, filter, f);
    }
    if (Value* axis = f.get("quant_axis")) {
      *axis = onnx_cleanup::position_in(*applied, axis->to_int(), filter);
    }
    cleaned_filters.insert(filter);
  }
}

}  // namespace kestrova_qnf
