#include "kestrova_qnf/onnx_reader/importers/spatial_window.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>

#include "kestrova_qnf/conversion_rules/window.hpp"
#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/onnx_reader/importer_table.hpp"

namespace kestrova_qnf::onnx_reader {

namespace {

constexpr const char* kWindow = "The window of an ONNX operator";
std::int64_t add(std::int64_t a, std::int64_t b) { return checked_add(a, b, kWindow); }

// `what` names the list in the message: an attribute in quotes, or a shape.
void require_at_least(const onnx::NodeProto& node, const IntList& values, const char* what,
                      std::int64_t least) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] < least) {
      throw ValueError(fmt::format("{}: {} entry {} is {}; it must be at least {}",
                                   node_label(node), what, i, values[i], least));
    }
  }
}

void require_extent(const onnx::NodeProto& node, std::int64_t extent, std::size_t axis,
                    std::int64_t in) {
  if (extent < 1) {
    throw ValueError(fmt::format(
        "{}: the window does not fit the input: {} extent {} gives an output extent of {}",
        node_label(node), axis == 0 ? "height" : "width", in, extent));
  }
}

}  // namespace

namespace {

// A window attribute given with another number of entries than `entries` (two per spatial
// axis, four for "pads"): the operator works over other axes than height and width.
void require_entries(const onnx::NodeProto& node, std::string_view name, std::size_t entries) {
  const std::optional<IntList> given = attribute_ints(node, name);
  if (given && !given->empty() && given->size() != entries) {
    throw ValueError(fmt::format(
        "{}: \"{}\" has {} entries ([{}]); the converter computes windows over height and width "
        "only, which take {}",
        node_label(node), name, given->size(), fmt::join(*given, ", "), entries));
  }
}

}  // namespace

Window read_window(const onnx::NodeProto& node, WindowKind kind) {
  if (kind == WindowKind::pooling) require_entries(node, "kernel_shape", 2);
  require_entries(node, "strides", 2);
  require_entries(node, "dilations", 2);
  require_entries(node, "pads", 4);
  Window w;
  if (kind == WindowKind::pooling) w.size = attribute_ints(node, "kernel_shape", w.size);
  w.stride = attribute_ints(node, "strides", w.stride);
  w.dilation = attribute_ints(node, "dilations", w.dilation);
  const IntList pads = attribute_ints(node, "pads", {0, 0, 0, 0});
  w.head = {pads[0], pads[1]};
  w.tail = {pads[2], pads[3]};
  w.auto_pad = attribute_text(node, "auto_pad", w.auto_pad);
  require_at_least(node, w.size, "\"kernel_shape\"", 1);
  require_at_least(node, w.stride, "\"strides\"", 1);
  require_at_least(node, w.dilation, "\"dilations\"", 1);
  require_at_least(node, pads, "\"pads\"", 0);
  return w;
}

IntList spatial_extents(const onnx::NodeProto& node, const IntList& shape, const char* what) {
  if (shape.size() != 4) {
    throw ValueError(
        fmt::format("{}: the {} has {} dimensions ([{}]); the converter computes windows over "
                    "the height and width of a four-dimensional [N, C, H, W] tensor only",
                    node_label(node), what, shape.size(), fmt::join(shape, ", ")));
  }
  return {shape[2], shape[3]};
}

std::int64_t dilated_extent(std::int64_t kernel, std::int64_t dilation) {
  return dilated_window(kernel, dilation, kWindow);
}

bool same_padding(const std::string& auto_pad) {
  return auto_pad == "SAME_UPPER" || auto_pad == "SAME_LOWER";
}

void split_total_padding(Window& window, std::size_t axis, std::int64_t total) {
  if (total <= 0) return;
  const std::int64_t half = total / 2;
  const bool upper = window.auto_pad == "SAME_UPPER";
  window.head[axis] = upper ? half : total - half;
  window.tail[axis] = upper ? total - half : half;
}

void apply_same_padding(const onnx::NodeProto& node, Window& window, const IntList& in,
                        const IntList& kernel) {
  if (!same_padding(window.auto_pad)) return;
  for (std::size_t a = 0; a < 2; ++a) {
    if (in[a] < 0) {
      throw ValueError(fmt::format("{}: automatic padding needs a known {} extent",
                                   node_label(node), a == 0 ? "height" : "width"));
    }
    const WindowAxis same = same_window(in[a], kernel[a], window.stride[a], window.dilation[a], kWindow);
    split_total_padding(window, a, same.head + same.tail);
  }
}

IntList conv_output_extents(const onnx::NodeProto& node, const Window& window, const IntList& in,
                            const IntList& kernel) {
  IntList out(2);
  for (std::size_t a = 0; a < 2; ++a) {
    if (in[a] < 0) {
      out[a] = -1;
      continue;
    }
    out[a] = window_output(add(add(in[a], window.head[a]), window.tail[a]), kernel[a],
                           window.stride[a], window.dilation[a], WindowRounding::toward_zero, kWindow);
    require_extent(node, out[a], a, in[a]);
  }
  return out;
}

namespace {

// The pooled extent of one axis ([h, w] index `a`) of an input extent `in`: rounded down, or
// up for `ceil`, where ONNX leaves out a last window that would start in the end padding
// (past the input and its head padding). Not checked: it may be below 1.
std::int64_t pooled_extent(const Window& window, std::size_t a, std::int64_t in, bool ceil) {
  std::int64_t out = window_output(add(add(in, window.head[a]), window.tail[a]), window.size[a], window.stride[a],
                                   window.dilation[a], ceil ? WindowRounding::up : WindowRounding::down, kWindow);
  if (ceil && out > 1 && checked_mul(out - 1, window.stride[a], kWindow) >= add(in, window.head[a])) --out;
  return out;
}

}  // namespace

IntList pool_output_extents(const onnx::NodeProto& node, const Window& window, const IntList& in,
                            bool ceil) {
  IntList out(2);
  for (std::size_t a = 0; a < 2; ++a) {
    if (in[a] < 0) {
      out[a] = -1;
      continue;
    }
    out[a] = pooled_extent(window, a, in[a], ceil);
    require_extent(node, out[a], a, in[a]);
  }
  return out;
}

Window conv_window(const onnx::NodeProto& node, const IntList& input_shape,
                   const IntList& filter_shape, IntList& out) {
  Window w = read_window(node, WindowKind::convolution);
  const IntList in = spatial_extents(node, input_shape, "input");
  const IntList kernel = spatial_extents(node, filter_shape, "filter");
  require_at_least(node, kernel, "the filter's kernel extent", 1);
  apply_same_padding(node, w, in, kernel);
  out = conv_output_extents(node, w, in, kernel);
  return w;
}

Window pool_window(const onnx::NodeProto& node, const IntList& input_shape, bool average,
                   IntList& out) {
  Window w = read_window(node, WindowKind::pooling);
  const IntList in = spatial_extents(node, input_shape, "input");
  if (w.dilation != IntList{1, 1}) {
    throw ValueError(fmt::format("{}: \"dilations\" [{}] are not supported for pooling",
                                 node_label(node), fmt::join(w.dilation, ", ")));
  }
  apply_same_padding(node, w, in, w.size);
  // The model's extents first: with "ceil_mode" the rounded-up ones, which a refusal quotes.
  const bool ceil = attribute_int(node, "ceil_mode", 0) != 0;
  out = pool_output_extents(node, w, in, ceil);
  if (ceil) {
    IntList rounded_down(2, -1);
    for (std::size_t a = 0; a < 2; ++a) {
      if (in[a] >= 0) rounded_down[a] = pooled_extent(w, a, in[a], false);
    }
    if (rounded_down != out) {
      throw ValueError(fmt::format(
          "{}: \"ceil_mode\" gives output extents [{}] where pooling layers give [{}]",
          node_label(node), fmt::join(out, ", "), fmt::join(rounded_down, ", ")));
    }
  }
  const bool padded = w.head != IntList{0, 0} || w.tail != IntList{0, 0};
  if (average && padded && attribute_int(node, "count_include_pad", 0) != 0) {
    throw ValueError(fmt::format(
        "{}: \"count_include_pad\" counts the padding in the average, which pooling layers "
        "leave out",
        node_label(node)));
  }
  return w;
}

}  // namespace kestrova_qnf::onnx_reader
