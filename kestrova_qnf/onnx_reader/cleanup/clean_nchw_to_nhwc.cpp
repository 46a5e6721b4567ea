// Rewrites every node with a layout other than "none" and "nhwc" (transposes and model
// inputs apart, and reshapes that move data between the channels and the other axes) to
// produce NHWC: a transpose to NHWC in front of each four-dimensional
// operand (`x`, `y`, `input`, entries of `values`) that is not NHWC, and one transpose back
// to NCHW behind the node that takes over its consumers. Transpose cancellation then removes
// the pairs that meet.
//
// On the converted node: `output_shape`, four-entry `begin`, `end`, `strides`, `head` and
// `tail` (a pad's amounts) are reordered to NHWC; `axes`, `axis` and `quant_axis` are
// renumbered; a folded array (`np_tensor`) is transposed to NHWC with the shape. Each new
// transpose's `quant_axis` is numbered for its own output, and it carries its value
// transposed when its input carries an array.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/onnx_reader/cleanup/cleanup_helpers.hpp"
#include "kestrova_qnf/onnx_reader/onnx_importer.hpp"

namespace kestrova_qnf {

namespace {

using onnx_cleanup::kToNchw;
using onnx_cleanup::kToNhwc;
using onnx_cleanup::text_of;

// A reshape gives the same numbers in NHWC only when it keeps the batch and the channels of
// a four-dimensional operand and moves nothing but the spatial extents; any other reshape
// keeps its layout and its consumers get transposes from it.
bool reshape_keeps_channels(const Graph& g, const Record& node) {
  const Value* input = node.get("input");
  if (input == nullptr || !input->is_text()) return false;
  const Record& producer = g.node(input->as_text());
  const IntList in = producer.at("output_shape").to_int_list();
  const IntList out = node.at("output_shape").to_int_list();
  if (in.size() != 4 || out.size() != 4) return false;
  const std::int64_t channels = onnx_cleanup::layout_of(producer) == "nhwc" ? in[3] : in[1];
  return in[0] == out[0] && channels == out[1];
}

bool is_candidate(const Graph& g, const Record& node) {
  const std::string layout = onnx_cleanup::layout_of(node);
  if (layout == "none" || layout == "nhwc") return false;
  if (onnx_cleanup::op_is(node, "transpose") || onnx_cleanup::op_is(node, "external")) return false;
  return !onnx_cleanup::op_is(node, "reshape") || reshape_keeps_channels(g, node);
}

bool has_quantization(const Record& node) {
  return node.contains("quant_scale") && node.contains("zero_point");
}

std::int64_t nhwc_axis(std::int64_t axis, std::string_view node) {
  return onnx_cleanup::position_in(kToNhwc, axis, node);
}

// Puts a transpose to NHWC between the operand `producer` and `consumer` when the operand
// is four-dimensional and not NHWC yet; returns the name that the consumer is to read.
std::string pre_transpose(Graph& g, const std::string& consumer, const std::string& producer,
                          const std::string& role) {
  const Record& o = g.node(producer);
  if (onnx_cleanup::layout_of(o) == "nhwc") return producer;
  const Value* known = o.get("output_shape");
  if (known == nullptr) return producer;
  const IntList shape = known->to_int_list();
  if (shape.size() != 4) return producer;
  const std::string p =
      model_graph::unique_node_name(g, consumer + "_pre_nchw_transpose_ks_" + role);
  Record record{{"op", "transpose"},
                {"input", producer},
                {"axes", kToNhwc},
                {"datatype", o.at("datatype")},
                {"format", "nhwc"},
                {"output_shape", onnx_cleanup::permuted(shape, kToNhwc)}};
  if (has_quantization(o)) {
    record.set("quant_scale", o.at("quant_scale"));
    record.set("zero_point", o.at("zero_point"));
    if (const Value* axis = o.get("quant_axis")) {
      record.set("quant_axis", nhwc_axis(axis->to_int(), producer));
    }
  }
  if (const Value* array = o.get("np_tensor")) {
    record.set("np_tensor", transpose(array->as_array(), kToNhwc));
  }
  g.add_node(p, record);
  g.add_edge(producer, p);
  g.add_edge(p, consumer);
  return p;
}

void convert(Graph& g, const std::string& n, Record& node) {
  // Operands.
  for (const char* role : {"x", "y", "input"}) {
    const Value* v = node.get(role);
    if (v == nullptr || !v->is_text()) continue;
    const std::string producer = v->as_text();
    const std::string p = pre_transpose(g, n, producer, role);
    if (p == producer) continue;
    node.set(role, p);
    onnx_cleanup::drop_edge_if_unread(g, producer, n);
  }
  if (Value* values = node.get(model_graph::kValues)) {
    TextList entries = values->to_text_list();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string producer = entries[i];
      const std::string p = pre_transpose(g, n, producer, "values" + std::to_string(i));
      if (p == producer) continue;
      entries[i] = p;
      node.set(model_graph::kValues, entries);
      onnx_cleanup::drop_edge_if_unread(g, producer, n);
    }
  }

  // The transpose back to NCHW, which takes over the consumers.
  const IntList shape = node.at("output_shape").to_int_list();
  const std::string q = model_graph::unique_node_name(g, n + "_post_nchw_transpose_ks");
  Record post{{"op", "transpose"},
              {"input", n},
              {"axes", kToNchw},
              {"datatype", node.at("datatype")},
              {"format", "nchw"},
              {"output_shape", shape}};
  if (Value* axis = node.get("quant_axis")) {
    const std::int64_t nchw = axis->to_int();
    *axis = nhwc_axis(nchw, n);
    if (has_quantization(node)) {
      post.set("quant_scale", node.at("quant_scale"));
      post.set("zero_point", node.at("zero_point"));
      post.set("quant_axis", nchw);
    }
  } else if (has_quantization(node)) {
    post.set("quant_scale", node.at("quant_scale"));
    post.set("zero_point", node.at("zero_point"));
  }
  if (Value* array = node.get("np_tensor")) {
    // The folded value was computed in ONNX's order: the post-transpose carries it as it is
    // and the node itself its NHWC form, in step with its new shape.
    post.set("np_tensor", *array);
    *array = transpose(array->as_array(), kToNhwc);
  }

  // Axis-valued keys.
  if (Value* axes = node.get("axes")) {
    IntList renumbered = axes->to_int_list();
    for (auto& a : renumbered) a = nhwc_axis(a, n);
    std::sort(renumbered.begin(), renumbered.end());
    *axes = renumbered;
  }
  if (Value* axis = node.get("axis")) *axis = nhwc_axis(axis->to_int(), n);
  for (const char* key : {"begin", "end", "strides", "head", "tail"}) {
    Value* list = node.get(key);
    if (list == nullptr) continue;
    const IntList entries = list->to_int_list();
    if (entries.size() == 4) *list = onnx_cleanup::permuted(entries, kToNhwc);
  }

  const std::vector<std::string> consumers = g.successors(n);
  g.add_node(q, post);
  for (const auto& c : consumers) onnx_cleanup::move_consumer(g, c, n, q);
  g.add_edge(n, q);
  node.set("format", "nhwc");
  node.set("output_shape", onnx_cleanup::permuted(shape, kToNhwc));
}

}  // namespace

void ONNXImporter::clean_nchw_to_nhwc() {
  model_graph::walk_with_restarts(
      nxgraph, [this](const std::string& name, Record& node)
                   -> std::optional<std::vector<std::string>> {
        if (!is_candidate(nxgraph, node)) return std::nullopt;
        convert(nxgraph, name, node);
        return std::vector<std::string>{};
      });
}

}  // namespace kestrova_qnf
