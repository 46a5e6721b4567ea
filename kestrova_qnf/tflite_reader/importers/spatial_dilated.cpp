// A dilated convolution stored as SPACE_TO_BATCH_ND, CONV_2D or DEPTHWISE_CONV_2D,
// BATCH_TO_SPACE_ND becomes one dilated "conv" node, where the three keep the rule of
// breaks_dilated_pair (each side refuses the pair by name otherwise):
// - SPACE_TO_BATCH_ND adds a short-lived "space_to_batch" node carrying the block shape as
//   its `dilation`;
// - the convolution absorbs that node (import_CONV, absorbed_window, drop_absorbed);
// - BATCH_TO_SPACE_ND adds no node: its output tensor is mapped to the node of its input.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "kestrova_qnf/core/index.hpp"
#include "kestrova_qnf/core/logger.hpp"
#include "kestrova_qnf/tflite_reader/importers/spatial.hpp"

namespace kestrova_qnf::tflite_reader {

namespace ts = tflite_schema;
using namespace spatial_ops;

namespace {

// [before, after] of the two spatial axes, height first.
using AxisPairs = std::array<std::array<std::int64_t, 2>, 2>;

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Input k of `op` as a constant [2, 2] array of spatial before/after pairs, each at least 0;
// none when the input is absent or not a constant.
std::optional<AxisPairs> constant_pairs(const TFLiteImporter& reader, const ts::Operator& op,
                                        std::size_t k, std::string_view what) {
  if (reader.input_count(op) <= k) return std::nullopt;
  const auto it = reader.tensor_map.find(reader.input_index(op, k));
  if (it == reader.tensor_map.end() || !reader.nxgraph.has_node(it->second)) return std::nullopt;
  const Record& rec = reader.nxgraph.node(it->second);
  if (!TFLiteImporter::is_constant(rec)) return std::nullopt;
  const NdArray& a = rec.at("np_tensor").as_array();
  if (a.shape() != Shape{2, 2}) {
    throw ValueError(fmt::format("{}: its {} must be a 2 x 2 array of before and after amounts for height and "
                                 "width, not one of shape {}",
                                 reader.describe(op), what, Value(IntList(a.shape())).repr()));
  }
  const AxisPairs pairs{{{a.get_int(0), a.get_int(1)}, {a.get_int(2), a.get_int(3)}}};
  for (const auto& pair : pairs) {
    if (pair[0] < 0 || pair[1] < 0) {
      throw ValueError(fmt::format("{}: its {} [[{}, {}], [{}, {}]] hold a negative amount", reader.describe(op), what,
                                   pairs[0][0], pairs[0][1], pairs[1][0], pairs[1][1]));
    }
  }
  return pairs;
}

// The operator whose output 0 is tensor `index`, if any.
const ts::Operator* producer_of(const TFLiteImporter& reader, std::int64_t index) {
  const auto* ops = reader.tflite_graph->operators();
  if (ops == nullptr) return nullptr;
  for (const ts::Operator* op : *ops) {
    if (reader.output_count(*op) != 0 && op->outputs()->Get(0) == index) return op;
  }
  return nullptr;
}

// The SPACE_TO_BATCH_ND operator whose output 0 is tensor `index`, if any.
const ts::Operator* space_to_batch_producing(const TFLiteImporter& reader, std::int64_t index) {
  const ts::Operator* op = producer_of(reader, index);
  return op != nullptr && is_builtin(reader, *op, "SPACE_TO_BATCH_ND") ? op : nullptr;
}

// Whether the walk imports `op` as an operator: the requested subgraph keeps it (one of its
// outputs is a tensor of the trimmed import graph) and does not make its result a model input
// (output 0 a requested subgraph input).
bool imported_as_operator(TFLiteImporter& reader, const ts::Operator& op) {
  bool kept = false;
  for (std::size_t j = 0; j < reader.output_count(op) && !kept; ++j) {
    kept = reader.import_nxgraph.has_node(reader.tensor_name(op.outputs()->Get(static_cast<flatbuffers::uoffset_t>(j))));
  }
  return kept && !contains(reader.trim_input_names, reader.tensor_name(op.outputs()->Get(0)));
}

// The operators the walk imports that read tensor `index`, in model order.
std::vector<OperatorRef> imported_readers_of(TFLiteImporter& reader, std::int64_t index) {
  std::vector<OperatorRef> out;
  for (const OperatorRef& r : readers_of(reader, index)) {
    if (imported_as_operator(reader, *r.op)) out.push_back(r);
  }
  return out;
}

bool is_convolution(const TFLiteImporter& reader, const ts::Operator& op) {
  return is_builtin(reader, op, "CONV_2D") || is_builtin(reader, op, "DEPTHWISE_CONV_2D");
}

// Whether the block shapes (input 1) of two operators are one: the same tensor, or constants
// of equal values.
bool same_block_shape(const TFLiteImporter& reader, const ts::Operator& a, const ts::Operator& b) {
  if (reader.input_count(a) < 2 || reader.input_count(b) < 2) return false;
  if (reader.input_index(a, 1) == reader.input_index(b, 1)) return true;
  const auto constant = [&](const ts::Operator& op) -> const Record* {
    const auto it = reader.tensor_map.find(reader.input_index(op, 1));
    if (it == reader.tensor_map.end() || !reader.nxgraph.has_node(it->second)) return nullptr;
    const Record& rec = reader.nxgraph.node(it->second);
    return TFLiteImporter::is_constant(rec) ? &rec : nullptr;
  };
  const Record* x = constant(a);
  const Record* y = constant(b);
  return x != nullptr && y != nullptr && x->at("np_tensor").as_array().to_ints() == y->at("np_tensor").as_array().to_ints();
}

// "a model output", or "a requested subgraph output" under --subgraph-outputs.
std::string output_kind(const TFLiteImporter& reader) {
  return reader.trim_output_names.empty() ? "a model output" : "a requested subgraph output";
}

// The one rule of a dilated convolution stored as SPACE_TO_BATCH_ND, CONV_2D or
// DEPTHWISE_CONV_2D, BATCH_TO_SPACE_ND: the three convert as one dilated convolution only
// where the convolution reads the SPACE_TO_BATCH_ND's result as its data with a stride and
// dilation of 1 (inside the pair they would step and spread over the sub-images, which no
// dilated convolution of the whole input does), and its batched result is no model output
// (nor requested subgraph output) and is read by one operator alone, a BATCH_TO_SPACE_ND of
// the same block shape. Anywhere else the converted convolution would compute the unbatched
// result in place of the batched one. Operators the requested subgraph leaves out do not
// count. Returns why `reader_op`, an operator that reads the result of `space_to_batch`,
// breaks the rule (said after "but"); nothing when it keeps it.
std::optional<std::string> breaks_dilated_pair(TFLiteImporter& reader, const ts::Operator& space_to_batch,
                                               const ts::Operator& reader_op) {
  const std::string conv = reader.describe(reader_op);
  if (!is_convolution(reader, reader_op) || reader.input_count(reader_op) == 0 ||
      reader.input_index(reader_op, 0) != space_to_batch.outputs()->Get(0)) {
    return fmt::format("{} reads it", conv);
  }
  const auto steps = [](const auto& o) {
    return std::array<std::int64_t, 4>{o.stride_h(), o.stride_w(), o.dilation_h_factor(), o.dilation_w_factor()};
  };
  const std::array<std::int64_t, 4> own = is_builtin(reader, reader_op, "CONV_2D")
                                              ? steps(reader.options<ts::Conv2DOptions>(reader_op))
                                              : steps(reader.options<ts::DepthwiseConv2DOptions>(reader_op));
  if (own != std::array<std::int64_t, 4>{1, 1, 1, 1}) {
    return fmt::format("{} reads it with a stride of {} x {} and a dilation of {} x {} of its own", conv, own[0],
                       own[1], own[2], own[3]);
  }
  const std::int64_t batched = reader_op.outputs()->Get(0);
  const std::string& batched_name = reader.tensor_name(batched);
  if (contains(reader.output_names, batched_name)) {
    return fmt::format("{} reads it, and its batched result is {}", conv, output_kind(reader));
  }
  const auto readers = imported_readers_of(reader, batched);
  const auto closes = [&](const OperatorRef& r) {
    return is_builtin(reader, *r.op, "BATCH_TO_SPACE_ND") && reader.input_index(*r.op, 0) == batched;
  };
  const auto closing = std::find_if(readers.begin(), readers.end(), closes);
  if (closing == readers.end()) {
    return fmt::format("{} reads it, and no BATCH_TO_SPACE_ND closes its batched result{}", conv,
                       readers.empty() ? std::string() : fmt::format(" ({} reads it)", reader.describe(*readers.front().op)));
  }
  if (readers.size() > 1) {
    const OperatorRef& other = readers.front().op == closing->op ? readers[1] : readers.front();
    return fmt::format("{} reads it, and {} reads its batched result beside {}", conv,
                       reader.describe(*other.op), reader.describe(*closing->op));
  }
  if (!same_block_shape(reader, space_to_batch, *closing->op)) {
    return fmt::format("{} reads it, and {} closes the convolution with another block shape", conv,
                       reader.describe(*closing->op));
  }
  return std::nullopt;
}

// The SPACE_TO_BATCH_ND side of the rule: its result is no model output, and every operator
// that reads it is a convolution that the pair closes. Refused (or left out where no output
// needs it) before anything is added.
void refuse_unless_opening_dilated_convolutions(TFLiteImporter& reader, const ts::Operator& op) {
  const std::int64_t result = op.outputs()->Get(0);
  std::optional<std::string> cause;
  if (contains(reader.output_names, reader.tensor_name(result))) {
    cause = "its result is " + output_kind(reader);
  }
  for (const OperatorRef& r : imported_readers_of(reader, result)) {
    if (!cause) cause = breaks_dilated_pair(reader, op, *r.op);
  }
  if (!cause) return;
  reader.unconvertible(op,
                       fmt::format("converts only as the front of a dilated convolution (read by a CONV_2D or "
                                   "DEPTHWISE_CONV_2D of stride and dilation 1 whose batched result a "
                                   "BATCH_TO_SPACE_ND of the same block shape alone reads), but {}",
                                   *cause),
                       "no QNF layer computes the batched tensor");
}

// The BATCH_TO_SPACE_ND side: it converts only as the back of such a pair, right behind the
// convolution, which then computes the unbatched, cropped tensor under the BATCH_TO_SPACE_ND's
// name. Otherwise it is refused here, named, rather than mapped onto a tensor of another
// shape or left to a later operator that meets a shape the pair would have changed.
void refuse_unless_closing_dilated_convolution(TFLiteImporter& reader, const ts::Operator& op,
                                               const std::string& node) {
  const ts::Operator* producer = producer_of(reader, reader.input_index(op, 0));
  if (producer != nullptr && is_convolution(reader, *producer) && reader.input_count(*producer) > 0 &&
      imported_as_operator(reader, *producer)) {
    const ts::Operator* space_to_batch = space_to_batch_producing(reader, reader.input_index(*producer, 0));
    if (space_to_batch != nullptr && imported_as_operator(reader, *space_to_batch) &&
        !breaks_dilated_pair(reader, *space_to_batch, *producer)) {
      return;
    }
  }
  const std::string read = producer != nullptr ? reader.describe(*producer)
                                               : fmt::format("'{}'", escape_log_text(node));
  reader.unconvertible(op,
                       fmt::format("converts only as the back of a dilated convolution (behind a CONV_2D or "
                                   "DEPTHWISE_CONV_2D that reads a SPACE_TO_BATCH_ND), but it reads {}",
                                   read),
                       "no QNF layer computes it");
}

// The BATCH_TO_SPACE_ND that alone reads tensor `index` as its data, if any.
const ts::Operator* batch_to_space_after(const TFLiteImporter& reader, std::int64_t index) {
  const auto readers = readers_of(reader, index);
  if (readers.size() != 1) return nullptr;
  const ts::Operator& op = *readers.front().op;
  if (!is_builtin(reader, op, "BATCH_TO_SPACE_ND") || reader.input_index(op, 0) != index) return nullptr;
  return &op;
}

}  // namespace

void import_SPACE_TO_BATCH_ND(TFLiteImporter& reader, const ts::Operator& op) {
  const OutputTensor out = reader.output_tensor(op);
  refuse_unless_opening_dilated_convolutions(reader, op);
  const std::string& data = reader.input_name(op, 0);
  const Record& data_rec = reader.nxgraph.node(data);
  const IntList shape = output_shape_of(data_rec);
  const Value datatype = data_rec.at("datatype");
  const std::string& block = reader.input_name(op, 1);
  const IntList dilation = reader.constant_value(block).to_ints();
  // Not add_output_node: the node takes its input's type and no quantisation parameters.
  model_graph::add_node_with_operands(reader.nxgraph, out.name,
                                      Record{{"op", "space_to_batch"},
                                             {"input", data},
                                             {"dilation", dilation},
                                             {"datatype", datatype},
                                             {"output_shape", shape}},
                                      {data});
  reader.map_tensor(out.index, out.name);
}

void import_BATCH_TO_SPACE_ND(TFLiteImporter& reader, const ts::Operator& op) {
  const OutputTensor out = reader.output_tensor(op);
  const std::string node = reader.input_name(op, 0);
  refuse_unless_closing_dilated_convolution(reader, op, node);
  reader.map_tensor(out.index, node);
  if (node == out.name || !contains(reader.output_names, out.name) ||
      !reader.nxgraph.has_node(node)) {
    return;
  }
  // The output is a model output, which is looked up by its tensor name. The node takes
  // that name when nothing else knows it by its own yet; otherwise the output list names
  // the node (the checks above leave only a tensor name the graph holds already).
  const bool renamable =
      !reader.nxgraph.has_node(out.name) && reader.nxgraph.out_degree(node) == 0 &&
      !contains(reader.output_names, node) && !contains(reader.input_names, node) &&
      reader.nxgraph.node(node).get_or("op", Value()) != Value("external");
  if (renamable) {
    reader.nxgraph.relabel({{node, out.name}});
    for (auto& [index, name] : reader.tensor_map) {
      if (name == node) name = out.name;
    }
  } else {
    std::replace(reader.output_names.begin(), reader.output_names.end(), out.name, node);
  }
}

namespace spatial_ops {

AbsorbedWindow absorbed_window(const TFLiteImporter& reader, const ts::Operator& conv,
                               std::int64_t conv_output, const Record& space_to_batch,
                               std::int64_t filter_h, std::int64_t filter_w, std::int64_t stride_h,
                               std::int64_t stride_w, bool conv_same) {
  const IntList in_shape = output_shape_of(space_to_batch);
  const IntList block = space_to_batch.at("dilation").to_int_list();
  const std::int64_t data_index = reader.input_index(conv, 0);
  const ts::Operator* producer = space_to_batch_producing(reader, data_index);
  const std::int64_t dilation[2] = {dim(block, 0, "block shape"), dim(block, 1, "block shape")};
  if (dilation[0] < 1 || dilation[1] < 1) {
    throw ValueError(fmt::format("{}: its block shape {} holds an entry below 1",
                                 producer != nullptr ? reader.describe(*producer) : std::string("SPACE_TO_BATCH_ND"),
                                 Value(block).repr()));
  }

  std::optional<AxisPairs> paddings;
  if (producer != nullptr) paddings = constant_pairs(reader, *producer, 2, "paddings");
  const ts::Operator* closing = paddings ? batch_to_space_after(reader, conv_output) : nullptr;
  // Nothing, or something else, reads the result: nothing is cropped.
  std::optional<AxisPairs> crops;
  if (paddings) crops = closing != nullptr ? constant_pairs(reader, *closing, 2, "crops") : AxisPairs{};
  if (!paddings || !crops) {
    // Without constant paddings and crops: the SAME rule over the block's dilation.
    return {sliding_window(in_shape, filter_h, filter_w, stride_h, stride_w, dilation[0], dilation[1], true),
            std::nullopt};
  }

  // The convolution runs on the padded input split into dilation x dilation sub-images
  // (with its own padding, per sub-image, when it is SAME), which the BATCH_TO_SPACE_ND
  // interleaves again into the dilated convolution of the padded input; the crops then cut
  // that result. A crop within what was padded on its side takes the padding back; one that
  // cuts deeper leaves the convolution unpadded there and cuts its result.
  const std::int64_t filter[2] = {filter_h, filter_w};
  const std::int64_t stride[2] = {stride_h, stride_w};
  std::int64_t whole_out[2] = {0, 0};
  std::int64_t out[2] = {0, 0};
  std::int64_t head[2] = {0, 0};
  std::int64_t tail[2] = {0, 0};
  std::int64_t conv_out[2] = {0, 0};
  std::array<std::int64_t, 4> kept{};
  bool cut = false;
  for (int i = 0; i < 2; ++i) {
    const auto axis = static_cast<std::size_t>(i);
    const std::int64_t d = dilation[i];
    const auto& [pad_before, pad_after] = (*paddings)[axis];
    const auto& [crop_before, crop_after] = (*crops)[axis];
    const std::int64_t padded = add(add(dim(in_shape, i + 1, "input shape"), pad_before), pad_after);
    if (padded % d != 0) {
      throw ValueError(fmt::format("{}: its paddings must make the input a multiple of its block shape",
                                   reader.describe(*producer)));
    }
    std::int64_t inner_before = 0;
    std::int64_t inner_after = 0;
    if (conv_same) {
      const WindowAxis inner = window_axis(padded / d, filter[i], stride[i], 1, true, "TFLite");
      inner_before = mul(inner.head, d);
      inner_after = mul(inner.tail, d);
    }
    const std::int64_t before = add(pad_before, inner_before);
    const std::int64_t after = add(pad_after, inner_after);
    whole_out[i] =
        window_axis(add(add(padded, inner_before), inner_after), filter[i], stride[i], d, false, "TFLite").out;
    if (whole_out[i] < 1) {
      throw ValueError(fmt::format("{}: its window of {} dilated by {} does not fit the {} of {} of its padded input",
                                   reader.describe(conv), filter[i], d, i == 0 ? "height" : "width", padded));
    }
    out[i] = sub(sub(whole_out[i], crop_before), crop_after);
    head[i] = std::max<std::int64_t>(sub(before, crop_before), 0);
    tail[i] = std::max<std::int64_t>(sub(after, crop_after), 0);
    // The rows (or columns) of the convolution's result that the crops keep.
    kept[2 * axis] = std::max<std::int64_t>(sub(crop_before, before), 0);
    kept[2 * axis + 1] = add(kept[2 * axis], out[i]);
    conv_out[i] = add(kept[2 * axis + 1], std::max<std::int64_t>(sub(crop_after, after), 0));
    cut = cut || crop_before > before || crop_after > after;
  }
  if (out[0] < 1 || out[1] < 1) {
    throw ValueError(fmt::format("{}: its crops [[{}, {}], [{}, {}]] leave nothing of the {} x {} (height x width) "
                                 "that the dilated convolution in front of it computes",
                                 reader.describe(*closing), (*crops)[0][0], (*crops)[0][1], (*crops)[1][0],
                                 (*crops)[1][1], whole_out[0], whole_out[1]));
  }
  return {Window{conv_out[0], conv_out[1], nhwc(stride_h, stride_w, 1), nhwc(dilation[0], dilation[1], 1),
                 nhwc(head[0], head[1], 0), nhwc(tail[0], tail[1], 0)},
          cut ? std::optional(kept) : std::nullopt};
}

void drop_absorbed(TFLiteImporter& reader, const ts::Operator& conv,
                   const std::string& space_to_batch) {
  const std::size_t position = operator_position(reader, conv);
  for (const OperatorRef& r : readers_of(reader, reader.input_index(conv, 0))) {
    if (r.position > position) return;
  }
  if (reader.nxgraph.out_degree(space_to_batch) != 0 ||
      contains(reader.output_names, space_to_batch)) {
    return;
  }
  reader.nxgraph.remove_node(space_to_batch);
}

}  // namespace spatial_ops
}  // namespace kestrova_qnf::tflite_reader
