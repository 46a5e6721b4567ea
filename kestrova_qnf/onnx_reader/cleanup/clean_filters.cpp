// Lays out the constant filters of "conv" and "transpose_conv" nodes for the NHWC graph:
// kernel height, kernel width, then the two channel axes. A convolution's ONNX weight
// [out, in / groups, kh, kw] becomes [kh, kw, in, out], or [kh, kw, out, in / groups] when
// grouped; a transpose convolution's [in, out / groups, kh, kw] becomes [kh, kw, in, out],
// the deconv2d layer's order. The array sits on the
// filter node, a "constant", or on the constant behind a "dequant" filter node; the filter
// node's `quant_axis` follows its axis.
//
// A constant is laid out in place only when every reader of it needs that one layout: each
// reads it (directly or through a dequant filter node) as the filter of a convolution whose
// permutation is the same, and neither it nor the dequant node is a model output. Such a
// constant is transposed once and every filter node behind it takes its layout (the shared
// filter layout rule, conversion_rules/filter_layout.hpp). Otherwise the convolution reads a
// copy of its own (the constant, and the dequant filter node when there is one) laid out by
// its permutation, shared with later convolutions of the same filter and permutation; the
// constant keeps the model's layout for its other readers (a plain and a depthwise
// convolution, a Conv and a ConvTranspose, an Add). Convolutions are visited in the order of
// their names, which the graph holds whatever the order of its nodes: once the other readers
// have copies, the constant itself is laid out in place for the last layout it is read in,
// unless that layout has a copy already.
// A filter that is the model's state (a variable that a copy writes into) is laid out in
// place where every reader reads it as the filter of convolutions of one layout (directly or
// through a dequant node, as a constant), and refused otherwise (check_state_filter): the copy
// writes the one layout its readers read.
// A filter whose value an importer folded (a Transpose or Reshape of a constant) becomes the
// constant it holds first. A filter that is neither a constant nor a dequant node of a
// constant is a ValueError naming the layer and its filter.
#include <fmt/format.h>

#include <map>
#include <string>
#include <utility>

#include "kestrova_qnf/conversion_rules/filter_layout.hpp"
#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/core/console.hpp"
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
      "{} node '{}': its filter '{}' is computed by the model ({} node), not a constant; the "
      "converter lays out constant filters only",
      node.at("op").as_text() == "conv" ? "Conv" : "ConvTranspose", layer, filter,
      with_article(f.at("op").as_text())));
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

// The permutation that lays out the filter of the conv or transpose_conv `node`.
const IntList& permutation_for(const Record& node) {
  static const IntList kOrdinary{2, 3, 1, 0};
  static const IntList kGroupedOrTransposed{2, 3, 0, 1};
  const bool grouped = node.at("groups").to_int() != 1;
  return op_is(node, "transpose_conv") || grouped ? kGroupedOrTransposed : kOrdinary;
}

// Whether `consumer` reads `name` as the filter of a convolution laid out by `perm`, and
// under no other key.
bool reads_as_filter_only(const Record& consumer, const std::string& name, const IntList& perm) {
  return kestrova_qnf::reads_as_filter_only(consumer, name) && permutation_for(consumer) == perm;
}

// Whether the consumer `c` of `constant` needs it laid out by `perm`: it reads it as a filter
// laid out by `perm`, directly or as a dequant node that is no model output and whose
// consumers all do.
bool reads_laid_out(const Graph& g, const std::string& constant, const std::string& c, const IntList& perm,
                    const std::vector<std::string>& outputs) {
  const Record& consumer = g.node(c);
  if (reads_as_filter_only(consumer, constant, perm)) return true;
  if (!op_is(consumer, "dequant") || text_of(consumer, "x") != constant || onnx_cleanup::contains(outputs, c)) {
    return false;
  }
  for (const auto& reader : g.successors(c)) {
    if (!reads_as_filter_only(g.node(reader), c, perm)) return false;
  }
  return true;
}

// Whether every reader of `constant` needs it laid out by `perm`, and it is no model output.
bool laid_out_alike(const Graph& g, const std::string& constant, const IntList& perm,
                    const std::vector<std::string>& outputs) {
  if (onnx_cleanup::contains(outputs, constant)) return false;
  for (const auto& c : g.successors(constant)) {
    if (!reads_laid_out(g, constant, c, perm, outputs)) return false;
  }
  return true;
}

}  // namespace

void ONNXImporter::clean_filters() {
  Graph& g = nxgraph;
  ConvFilterLayout layout;
  // (filter node, permutation) -> the laid-out copy that convolutions of that filter and
  // permutation read.
  std::map<std::pair<std::string, IntList>, std::string> copies;
  // In the order of the layers' names (for_each_conv_layer), whatever the order of the nodes.
  layout.for_each_conv_layer(g, [&](const std::string& name, Record& node, const std::string& filter) {
    const IntList& perm = permutation_for(node);
    const bool through_dequant = op_is(g.node(filter), "dequant");
    const std::string source = through_dequant ? text_of(g.node(filter), "x") : filter;
    // The model's state, which a copy writes: laid out in place for every reader, or refused.
    if (is_state_variable(g, source)) {
      check_state_filter(g, source, name, output_names, [&](const std::string& reader) {
        return reads_laid_out(g, source, reader, perm, output_names);
      });
      layout.lay_out_filter(g, filter, source, perm);
      return;
    }
    if (!settle_constant(g, source)) not_constant(name, node, filter, g.node(source));

    const auto key = std::make_pair(filter, perm);
    auto copy = copies.find(key);
    // Precondition of the in-place layout: every reader of the constant needs this layout.
    if (copy == copies.end() && laid_out_alike(g, source, perm, output_names)) {
      if (layout.lay_out_filter(g, filter, source, perm) != perm) {
        throw AssertionFailure(fmt::format(
            "The filter '{}' of '{}' was laid out for another convolution", filter, name));
      }
      return;
    }
    // A copy of its own for this layout (made once per filter and permutation); the constant
    // keeps the model's for its other readers.
    if (copy == copies.end()) {
      const std::string constant = model_graph::unique_node_name(g, source + "_" + name);
      g.add_node(constant, g.node(source));
      std::string copied = constant;
      if (through_dequant) {
        copied = model_graph::unique_node_name(g, filter + "_" + name);
        Record dequant = g.node(filter);
        dequant.set("x", constant);
        g.add_node(copied, std::move(dequant));
        g.add_edge(constant, copied);
      }
      layout.lay_out_filter(g, copied, constant, perm);
      if (through_dequant) {
        if (Value* axis = g.node(constant).get("quant_axis")) {
          *axis = axis_position(perm, axis->to_int(), constant);
        }
      }
      copy = copies.emplace(key, copied).first;
    }
    node.set("filter", copy->second);
    onnx_cleanup::drop_edge_if_unread(g, filter, name);
    g.add_edge(copy->second, name);
  });
}

}  // namespace kestrova_qnf
