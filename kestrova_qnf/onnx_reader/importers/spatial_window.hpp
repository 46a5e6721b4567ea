#pragma once
// Sliding windows of the ONNX convolution and pooling operators (Conv, ConvTranspose,
// AveragePool, MaxPool and their quantised forms) over the two spatial axes of an NCHW
// tensor. Every list holds two entries, height first.
//
// - Attributes: the defaults come first, then the node's attributes in stored order; an
//   `ints` attribute is copied entry by entry over the defaults (entries it does not give
//   keep theirs; a longer list is an IndexError), and a repeated attribute overwrites what
//   it covers, so the last one wins. "pads" lists the begin amounts, then the end amounts:
//   entry p goes to head[p] for p < 2, else to tail[p - 2], so head = [top, left] and
//   tail = [bottom, right].
// - Strides, dilations and kernel extents are at least 1, pads at least 0 (ValueError
//   otherwise): a stride of 0 divides by zero, and the others describe no window.
// - Automatic padding: under "SAME_UPPER" or "SAME_LOWER" each axis gets the total that
//   makes the output extent ceil(in / stride); a positive total replaces that axis' head
//   and tail, the odd unit after the data (UPPER) or before it (LOWER); a total of 0 or
//   less leaves "pads" as it was. Any other text leaves head and tail as "pads" set them.
// - Output extents: convolutions truncate toward zero, trunc((in + head + tail - k) / s) + 1;
//   pooling rounds down, floor((in + head + tail - k) / s + 1); k is the dilated kernel
//   extent. An extent below 1 describes no output and is a ValueError. An input extent
//   below 0 (a dimension the model leaves open) gives an open output extent (-1).
// All arithmetic on file values is overflow-checked.

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "kestrova_qnf/core/value.hpp"

namespace kestrova_qnf {
class ONNXImporter;
}

namespace kestrova_qnf::onnx_reader {

struct Window {
  IntList size{1, 1};      // kernel extents ("kernel_shape"; convolutions take the filter's)
  IntList stride{1, 1};    // "strides"
  IntList dilation{1, 1};  // "dilations"
  IntList head{0, 0};      // padding before the data: [top, left]
  IntList tail{0, 0};      // padding after the data: [bottom, right]
  std::string auto_pad = "NOTSET";
};

// Which attributes a window is read from: convolutions take their kernel from the filter,
// pooling from "kernel_shape".
enum class WindowKind { convolution, pooling };

// The window attributes of `node` over the defaults ("kernel_shape" only for pooling). A
// list with other than two entries (four for "pads") is a ValueError naming the node: the
// window runs over other axes than height and width.
Window read_window(const onnx::NodeProto& node, WindowKind kind);

// Entries 2 and 3 (height, width) of an NCHW shape; ValueError naming the node and `what`
// when the shape has other than four entries (a 1-D or 3-D window, which the layers do not
// compute). Callers give the full shape (shape_of), so that a five-dimensional tensor held
// as four under the five-dimension rule is refused too.
IntList spatial_extents(const onnx::NodeProto& node, const IntList& shape, const char* what);

// (kernel - 1) * dilation + 1.
std::int64_t dilated_extent(std::int64_t kernel, std::int64_t dilation);

// Whether `auto_pad` asks for automatic padding ("SAME_UPPER" or "SAME_LOWER", exactly).
bool same_padding(const std::string& auto_pad);

// Splits a positive total into window.head[axis] and window.tail[axis] by window.auto_pad;
// leaves both for a total of 0 or less.
void split_total_padding(Window& window, std::size_t axis, std::int64_t total);

// Automatic padding of a convolution or pooling window over input extents `in` ([h, w])
// with (undilated) kernel extents `kernel`; nothing unless same_padding(window.auto_pad).
// An open input extent is a ValueError: the total depends on it.
void apply_same_padding(const onnx::NodeProto& node, Window& window, const IntList& in,
                        const IntList& kernel);

// Output extents [h, w] of a convolution (truncating rule) and of pooling (flooring rule,
// or rounding up for `ceil`, less a last window that would start in the end padding, which
// ONNX leaves out; kernel from window.size and window.dilation). An extent below 1 is a
// ValueError quoting it.
IntList conv_output_extents(const onnx::NodeProto& node, const Window& window, const IntList& in,
                            const IntList& kernel);
IntList pool_output_extents(const onnx::NodeProto& node, const Window& window, const IntList& in,
                            bool ceil = false);

// Conv and QLinearConv: read_window, apply_same_padding and conv_output_extents for an
// input and a filter in ONNX order ([N, C, H, W] and [M, C / groups, kH, kW]); `out`
// receives the output extents.
Window conv_window(const onnx::NodeProto& node, const IntList& input_shape,
                   const IntList& filter_shape, IntList& out);

// AveragePool, MaxPool and QLinearAveragePool: read_window, apply_same_padding and
// pool_output_extents for an input in ONNX order ([N, C, H, W]); `out` receives the output
// extents. Pooling layers have no dilation, round their extents down and leave padding out
// of an average, so a dilation, rounding up ("ceil_mode") where it gives other extents, and
// (for an `average`) counting the padding ("count_include_pad") where there is padding
// describe another result and are ValueErrors.
Window pool_window(const onnx::NodeProto& node, const IntList& input_shape, bool average,
                   IntList& out);

// The pooling node of the pooling importers and their quantised forms: window lists of two
// entries, the input's datatype, the given layout ("nchw": a layout source like Conv).
Record& add_pool_node(ONNXImporter& reader, const onnx::NodeProto& node, std::string_view op,
                      const Window& w, IntList output_shape, std::string_view format = "nchw");
// A pool's window and output shape.
struct PooledWindow {
  Window window;
  IntList output_shape;
};
// The window of AveragePool or MaxPool over an [N, C, H, W] input (pool_window's checks).
PooledWindow windowed_pool(const onnx::NodeProto& node, const IntList& in_shape, bool average);
// One window over the whole of axes `first` and `first` + 1, which must be known; the output
// has 1 there.
PooledWindow global_pool(const onnx::NodeProto& node, const IntList& in_shape, std::size_t first);

}  // namespace kestrova_qnf::onnx_reader
