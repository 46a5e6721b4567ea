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
// directly and through a dequant node, is transposed once and the others take its layout
// (the shared filter layout rule, conversion_rules/filter_layout.hpp).
// A filter whose value an importer folded (a Transpose or Reshape of a constant) becomes the
// constant it holds first. A filter that is neither a constant nor a dequant node of a
// constant is a ValueError naming the layer and its filter.
#include <fmt/format.h>

#include <string>

#include "kestrova_qnf/conversion_rules/filter_layout.hpp"
#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/core/errors.hpp"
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

}  // namespace

void ONNXImporter::clean_filters() {
  Graph& g = nxgraph;
  ConvFilterLayout layout;
  layout.for_each_conv_layer(g, [&](const std::string& name, Record& node,
                                    const std::string& filter) {
    const bool grouped = node.at("groups").to_int() != 1;
    const IntList t_axis =
        op_is(node, "transpose_conv") || grouped ? IntList{2, 3, 0, 1} : IntList{2, 3, 1, 0};
    Record& f = g.node(filter);
    if (op_is(f, "dequant")) {
      const std::string source = text_of(f, "x");
      if (!settle_constant(g, source)) not_constant(name, node, filter, g.node(source));
      layout.lay_out_filter(g, filter, source, t_axis);
    } else if (settle_constant(g, filter)) {
      layout.lay_out_filter(g, filter, filter, t_axis);
    } else {
      not_constant(name, node, filter, f);
    }
  });
}

}  // namespace kestrova_qnf
