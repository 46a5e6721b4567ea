#pragma once
// Steps shared by the window and matrix importers (spatial_conv_pool_sample.cpp,
// layer_linear_matmul_pad_batchnorm.cpp): the window
// attributes with their NNEF defaults, the two window shape checks, the extent of one
// window axis, and the constants that stand in for literal operands.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/core/value.hpp"
#include "kestrova_qnf/nnef_reader/nnef_importer.hpp"

namespace kestrova_qnf::nnef_reader {

using PadPairs = std::vector<std::pair<std::int64_t, std::int64_t>>;

// The window attributes of one operation, defaults filled in:
// - bias: the `bias` operand (a tensor name or a literal other than zero), else 0.0;
// - border "constant", groups 1, normalize false when the operation has none;
// - dilation and stride: `length` ones when absent or empty (none for length <= 0);
// - padding: (head, tail) pairs; empty means automatic padding.
struct WindowAttribs {
  Value bias = 0.0;
  std::string border = "constant";
  IntList dilation;
  std::int64_t groups = 1;
  bool normalize = false;
  PadPairs padding;
  IntList stride;

  // True when bias names an operand (a tensor or a literal other than zero).
  bool has_bias() const;
};
WindowAttribs get_sliding_window_attribs(const nnef::Operation& operation, std::int64_t length);

// A padding attribute as (head, tail) pairs; ValueError for an entry that is no pair.
PadPairs padding_pairs(const Value& padding, const std::string& node_name);
// The pairs as the graph file writes them: "[(1, 1), (0, 2)]".
std::string padding_text(const PadPairs& padding);

// Lengths of padding, stride and dilation against the rank of `output_shape` (less the batch
// and channel axes when a non-empty filter shape is given, whose rank and dimensions are
// checked first). A failure adds the bare node `node_name` with an edge from `input_name` and
// raises ShapePropagationError with the failed check's text as its cause.
void sliding_window_error_check(NNEFImporter& reader, const IntList& output_shape,
                                const PadPairs& padding, const IntList& stride,
                                const IntList& dilation, const std::string& node_name,
                                const std::string& input_name,
                                const std::optional<IntList>& conv_filter = std::nullopt);

// The output of a sampling window against its input: same rank, same batch and channels;
// fails as sliding_window_error_check does. No importer calls it yet: it is the check the
// reader offers an importer of a sampling operation, and its tests hold it.
void sample_error_check(NNEFImporter& reader, const IntList& output_shape,
                        const IntList& input_shape, const std::string& node_name,
                        const std::string& input_name);

// One axis of a window: its output extent and the padding before and after it. Automatic
// padding (no pair): ceil(in / stride), the total padding split with the odd unit after.
// Explicit padding: floor((in + head + tail - window) / stride) + 1. A size, stride or
// dilation below 1, or an output extent below 1, is a ValueError naming op and node.
struct AxisWindow {
  std::int64_t out = 0;
  std::int64_t head = 0;
  std::int64_t tail = 0;
};
AxisWindow window_extent(std::int64_t in, std::int64_t size, std::int64_t stride,
                         std::int64_t dilation,
                         const std::optional<std::pair<std::int64_t, std::int64_t>>& padding,
                         const std::string& op, const std::string& node_name);

// A ValueError for an input whose rank the importer does not handle.
[[noreturn]] void unsupported_rank(const std::string& op, const std::string& node_name,
                                   std::size_t rank, const char* wanted);

// The operand under `role` as the node name that a consumer records: a tensor reference
// gives its name; a literal number becomes a float32 constant of `shape` filled with it,
// named after the consumer + "_" + role (made unique), added now. A literal of another kind
// is a TypeError.
std::string operand_or_constant(NNEFImporter& reader, const Value& operand,
                                const std::string& consumer, const std::string& role,
                                const IntList& shape);

// How many operands of the graph's operations, and declared outputs, name `tensor`.
std::size_t readers_of(const NNEFImporter& reader, const std::string& tensor);

}  // namespace kestrova_qnf::nnef_reader
