// Window parameters get one entry per axis of the node's four-dimensional layout: the
// height and width pair goes where the layout puts them, batch and channels take neutral
// values (1 for window sizes and strides, 0 for padding). Pools widen size, stride and
// padding when their layout is "nhwc" or "nchw"; convs widen only their padding (their
// stride and dilation keep two entries), as NCHW unless they are "nhwc".
#include "kestrova_qnf/onnx_reader/cleanup/fold_helpers.hpp"
#include "kestrova_qnf/onnx_reader/onnx_importer.hpp"

namespace kestrova_qnf {

using model_graph::op_of;

namespace {

// `key` as a new list: `prefix`, the old entries, `suffix`.
void widen(Record& node, std::string_view name, std::string_view key, const IntList& prefix,
           const IntList& suffix) {
  const IntList old = onnx_cleanup::int_list(node, name, key);
  IntList out = prefix;
  out.insert(out.end(), old.begin(), old.end());
  out.insert(out.end(), suffix.begin(), suffix.end());
  node.set(key, std::move(out));
}

}  // namespace

void ONNXImporter::clean_params() {
  for (auto& [name, node] : nxgraph.nodes_with_data()) {
    const std::string& op = op_of(*node);
    const std::string_view format = onnx_cleanup::text_or_empty(*node, "format");
    const bool nhwc = format == "nhwc";
    if (op == "conv" || op == "transpose_conv") {
      const IntList prefix = nhwc ? IntList{0} : IntList{0, 0};
      const IntList suffix = nhwc ? IntList{0} : IntList{};
      widen(*node, name, "head", prefix, suffix);
      widen(*node, name, "tail", prefix, suffix);
    } else if (op == "avg_pool" || op == "max_pool") {
      if (!nhwc && format != "nchw") continue;
      const IntList one_prefix = nhwc ? IntList{1} : IntList{1, 1};
      const IntList one_suffix = nhwc ? IntList{1} : IntList{};
      widen(*node, name, "size", one_prefix, one_suffix);
      widen(*node, name, "stride", one_prefix, one_suffix);
      if (node->contains("head") && node->contains("tail")) {
        const IntList zero_prefix = nhwc ? IntList{0} : IntList{0, 0};
        const IntList zero_suffix = nhwc ? IntList{0} : IntList{};
        widen(*node, name, "head", zero_prefix, zero_suffix);
        widen(*node, name, "tail", zero_prefix, zero_suffix);
      }
    }
  }
}

}  // namespace kestrova_qnf
