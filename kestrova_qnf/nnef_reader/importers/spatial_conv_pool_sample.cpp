// Sliding-window operations: conv and box (as "conv" nodes), avg_pool and max_pool, sample,
// separable_conv and separable_deconv. Shapes in the NNEF order; `head` and `tail` of convs,
// pools and the pad in front of a sample are [0, height, width, 0], as the driver reads them.
#include <fmt/format.h>

#include <algorithm>

#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/ndarray.hpp"
#include "kestrova_qnf/conversion_rules/weight_shapes.hpp"
#include "kestrova_qnf/conversion_rules/window.hpp"
#include "kestrova_qnf/nnef_reader/importer_table.hpp"
#include "kestrova_qnf/nnef_reader/importers/layer_steps.hpp"

namespace kestrova_qnf::nnef_reader {

namespace {

using OptionalPair = std::optional<std::pair<std::int64_t, std::int64_t>>;

// An empty padding list means automatic padding. It is passed on as nullopt so that window_extent
// picks the amounts itself, while an explicit (0, 0) pair means no padding at all. Each pair is
// (head, tail). The index is not checked here, so sliding_window_error_check has to accept the
// list length before this is called.
OptionalPair pair_at(const PadPairs& padding, std::size_t i) {
  if (padding.empty()) return std::nullopt;
  return padding[i];
}

// One non-zero entry on either side is enough, and a negative one counts too. Callers use this to
// decide whether the border mode matters at all.
bool padded(const IntList& head, const IntList& tail) {
  return std::any_of(head.begin(), head.end(), [](std::int64_t p) { return p != 0; }) ||
         std::any_of(tail.begin(), tail.end(), [](std::int64_t p) { return p != 0; });
}

// Does not return. `honoured` is the text that tells the user which borders the operation takes,
// and it ends up in the parentheses of the message.
[[noreturn]] void refuse_border(const std::string& op_name, const std::string& node_name, const std::string& border,
                                const char* honoured) {
  throw ValueError(fmt::format("{} '{}': the border '{}' is not supported where the window reaches past the "
                               "input ({}); the QNF layers fill the padding with zeros or leave it out",
                               op_name, node_name, border, honoured));
}

// A box lists stride and dilation over every axis; the batch and channel entries must be 1,
// and the spatial ones are those of the conv. Lists of the spatial axes alone stay.
IntList box_spatial(const IntList& list, std::size_t rank, const char* what, const std::string& node) {
  // For rank 4, [1, 1, 2, 2] becomes [2, 2]. A list of another length comes back untouched, so a
  // wrong one such as [1, 2, 2] still reaches sliding_window_error_check and is reported there.
  // The rank test also protects the reads of the first two entries.
  if (list.size() != rank || rank < 2) return list;
  if (list[0] != 1 || list[1] != 1) {
    throw ValueError(fmt::format("box '{}': a {} of {} over the batch or channel axis is not supported",
                                 node, what, Value(list).repr()));
  }
  return IntList(list.begin() + 2, list.end());
}

// An empty list gives 1. Each multiplication goes through checked_mul, so a huge window size
// cannot wrap around silently.
std::int64_t product(const IntList& dims, const std::string& what) {
  std::int64_t n = 1;
  for (const std::int64_t d : dims) n = checked_mul(n, d, what);
  return n;
}

}  // namespace

namespace {

// The NNEF box lists padding, stride and dilation over every axis, batch and channel
// included; the conv takes the spatial ones.
void keep_box_spatial_axes(WindowAttribs& w, std::size_t rank, const std::string& node_name) {
  // Changes `w` in place, and must run before sliding_window_error_check, which expects one entry
  // per spatial axis for a box as for a conv. Automatic padding is an empty list, so it does not
  // match the rank and stays empty.
  if (w.padding.size() == rank && rank >= 2) {
    if (w.padding[0] != std::pair<std::int64_t, std::int64_t>{0, 0} ||
        w.padding[1] != std::pair<std::int64_t, std::int64_t>{0, 0}) {
      throw ValueError(fmt::format("box '{}': padding the batch or channel axis is not supported", node_name));
    }
    // [(0, 0), (0, 0), (1, 1), (1, 1)] becomes [(1, 1), (1, 1)]. From here on index 0 is the
    // height, which is how conv_geometry indexes the pairs.
    w.padding.erase(w.padding.begin(), w.padding.begin() + 2);
  }
  w.stride = box_spatial(w.stride, rank, "stride", node_name);
  w.dilation = box_spatial(w.dilation, rank, "dilation", node_name);
}

// The conv's groups (a box: 1 until its filter is made), checked against the channels of
// the input, the filter and the bias.
std::int64_t checked_groups(bool is_box, const WindowAttribs& w, const std::string& node_name,
                            const IntList& input_shape, const IntList& filter_shape, const Operand& bias_operand) {
  // Reads the first two entries of both shapes without a test, so it relies on the rank checks its
  // caller has already made.
  const std::int64_t channels = input_shape[1];
  if (is_box && (filter_shape[0] != 1 || filter_shape[1] != 1)) {
    throw ValueError(fmt::format("box '{}': a box of size {} sums over the batch or channel axis, "
                                 "which is not supported",
                                 node_name, Value(filter_shape).repr()));
  }
  // A `groups` value on a box is not read. The caller replaces this 1 with the channel count once
  // the remaining checks have passed.
  const std::int64_t groups = is_box ? 1 : w.groups;
  if (groups < 0) {
    throw ValueError(fmt::format("conv '{}': groups {} is not valid", node_name, groups));
  }
  // groups = 0 stands for one group per input channel: 8 channels with a filter [8, 1, 3, 3] are
  // checked as 8 groups. The 0 itself is returned and stored on the node, not the resolved count.
  // A literal bias has no shape to compare, so it is passed as nullopt and later given one value
  // per output channel.
  if (!is_box) {
    weight_shapes::check_layer_channels(
        {.op = "conv",
         .node = node_name,
         .weights_out = filter_shape[0],
         .weights_in = filter_shape[1],
         .groups = groups == 0 ? channels : groups,
         .data_in = channels,
         .bias = bias_operand.is_node() ? std::optional<Shape>(model_graph::output_shape_of(bias_operand.node()))
                                        : std::nullopt});
  }
  return groups;
}

// The output shape of a conv or box and the padding of its two spatial axes.
struct ConvGeometry {
  // Has the same axis order as the input (batch, channels, height, width), while head and tail
  // hold the height at index 1 and the width at index 2.
  IntList output_shape;
  IntList head{0, 0, 0, 0};
  IntList tail{0, 0, 0, 0};
  IntList stride;
  IntList dilation;
};

// Sizes height and width one after the other and leaves the batch entry as it came. For a 224
// extent, a window of 7 and stride 2 with automatic padding, the output is 112. That needs 111 * 2
// + 7 = 229 elements, so 5 are padded: head 2, tail 3.
ConvGeometry conv_geometry(bool is_box, const WindowAttribs& w, const IntList& input_shape,
                           const IntList& filter_shape, const std::string& op_name, const std::string& node_name) {
  ConvGeometry g;
  g.output_shape = input_shape;
  // `j` indexes the spatial lists of the attributes and `i` the full shapes. The bound of 2 holds
  // because the caller has refused ranks other than 4.
  for (std::size_t j = 0; j < 2; ++j) {
    const std::size_t i = j + 2;
    const std::int64_t stride = w.stride.empty() ? 1 : w.stride[j];
    const std::int64_t dilation = w.dilation.empty() ? 1 : w.dilation[j];
    // output_shape started as a copy of the input shape and each axis is overwritten once, so at
    // this point entry `i` is still the input extent.
    const AxisWindow axis = window_extent(g.output_shape[i], filter_shape[i], stride, dilation,
                                          pair_at(w.padding, j), op_name, node_name);
    g.output_shape[i] = axis.out;
    g.head[i - 1] = axis.head;
    g.tail[i - 1] = axis.tail;
  }
  // A conv yields one channel per filter. For a box, filter_shape is its size with a leading 1, so
  // the input's channel count has to stay.
  if (!is_box) g.output_shape[1] = filter_shape[0];
  g.stride = w.stride.empty() ? IntList{1, 1} : w.stride;
  g.dilation = w.dilation.empty() ? IntList{1, 1} : w.dilation;
  return g;
}

// The conv layer pads with zeros. Borders 'constant' (zeros) and 'ignore' (padding left
// out of a sum) compute that; a normalised box that leaves the padding out of its mean
// does not, nor does any other border.
void check_border_pads_zeros(bool is_box, const WindowAttribs& w, const ConvGeometry& g, const std::string& op_name,
                             const std::string& node_name) {
  // Without padding the window stays inside the input and the border has no effect, so even
  // 'reflect' is accepted.
  if (!padded(g.head, g.tail)) return;
  // Take a normalised 3x3 box with padding 1 at a corner: the window covers 4 input elements.
  // Under 'ignore' the mean would divide by 4, but the constant filter weighs each element by 1/9,
  // which is right only when the 5 padded places count as zeros.
  const bool zeros = w.border == "constant" || (w.border == "ignore" && !(is_box && w.normalize));
  if (!zeros) {
    refuse_border(op_name, node_name, w.border,
                  is_box && w.normalize ? "a normalised box takes 'constant'" : "conv and box take 'constant' or 'ignore'");
  }
}

// A sum (or, normalised, a mean) over the window of each channel: a depthwise conv with
// one [1, 1, h, w] filter per channel. Adds the filter constant; returns its name.
std::string add_box_filter(NNEFImporter& reader, const std::string& node_name, std::int64_t channels,
                           const IntList& filter_shape, bool normalize, const std::string& what) {
  // The second entry is 1 because each filter sees a single channel. This shape only works
  // together with a group count equal to `channels`, which the caller sets.
  const IntList box_shape{channels, 1, filter_shape[2], filter_shape[3]};
  // checked_groups has made sure that the first two entries of the size are 1, so the product is
  // height * width: a 2x2 window gives 0.25. Sizes of zero were refused by
  // sliding_window_error_check, so the division is defined.
  const double value = normalize ? 1.0 / static_cast<double>(product(filter_shape, "The size of " + what)) : 1.0;
  const NdArray ones = NdArray::full(dtypes::float32, box_shape, value);
  const std::string filter_name = reader.new_node_name(node_name + "_filter");
  // Adds the constant without edges. The edge to the conv appears when the caller lists this name
  // among the operands.
  reader.nxgraph.add_node(filter_name, Record{{"op", "constant"},
                                              {"label", filter_name},
                                              {"shape", box_shape},
                                              {"output_shape", box_shape},
                                              {"np_tensor", ones},
                                              {"np_dtype", ones.dtype()}});
  return filter_name;
}

}  // namespace

// Runs in two stages: everything that can refuse the operation because of its shapes, groups or
// border comes first, and nodes are added after that. Keep new checks in the first stage, since a
// ValueError from there must leave no node for this operation in the graph.
static void import_conv_or_box(NNEFImporter& reader, const nnef::Operation& op, bool is_box) {
  const std::string op_name = is_box ? "box" : "conv";
  const std::string node_name = NNEFImporter::output_name(op);
  const Operand input = reader.get_node_from_graph(op, "input");
  const std::string input_name = input.name();
  const IntList input_shape = model_graph::output_shape_of(input.node());
  const std::size_t rank = input_shape.size();

  // Stays empty for a box, which has no filter operand. It is read again only in the branch for a
  // conv.
  std::optional<Operand> filter;
  IntList filter_shape;
  if (is_box) {
    // The size of a box plays the part of the filter shape, for instance [1, 1, 3, 3], so the
    // checks and the geometry below serve both operations.
    filter_shape = op.attribs.at("size").to_int_list();
  } else {
    filter = reader.get_node_from_graph(op, "filter");
    filter_shape = model_graph::output_shape_of(filter->node());
  }

  // The count is the number of spatial axes, used as the length of default lists. The cast comes
  // before the subtraction, because an unsigned rank of 1 would wrap to a huge number.
  WindowAttribs w = get_sliding_window_attribs(op, static_cast<std::int64_t>(rank) - 2);
  if (is_box) keep_box_spatial_axes(w, rank, node_name);
  // Must come before the padding, stride and dilation lists are indexed: it refuses lists of the
  // wrong length and filters of the wrong rank. It raises ShapePropagationError, whereas the
  // checks that follow raise ValueError.
  sliding_window_error_check(reader, input_shape, w.padding, w.stride, w.dilation, node_name, input_name,
                             filter_shape);
  if (rank != 4) unsupported_rank(op_name, node_name, rank, "a 4-D input (batch, channels, height, width)");

  // A text bias names a tensor, whose shape checked_groups compares with the output channels.
  // Anything else is a number and is wrapped without a node.
  const Operand bias_operand = w.has_bias() && w.bias.is_text() ? reader.get_node_from_graph(op, "bias")
                                                                : Operand(w.bias, nullptr);
  std::int64_t groups = checked_groups(is_box, w, node_name, input_shape, filter_shape, bias_operand);
  const ConvGeometry g = conv_geometry(is_box, w, input_shape, filter_shape, op_name, node_name);
  check_border_pads_zeros(is_box, w, g, op_name, node_name);

  // Everything is checked: change the graph.
  const std::int64_t channels = input_shape[1];
  // Filled in by either branch, so the node built at the end does not need to know whether the
  // filter was read or made here.
  std::string filter_name;
  if (is_box) {
    // One group per channel, to match the [channels, 1, h, w] filter: 16 channels give 16 groups,
    // and a single channel gives an ordinary conv with 1 group.
    groups = channels > 1 ? channels : 1;
    filter_name = add_box_filter(reader, node_name, channels, filter_shape, w.normalize,
                                 op_name + " '" + node_name + "'");
  } else {
    // A dilated filter stays as stored: the conv keeps its `dilation`, which the layer applies.
    filter_name = filter->name();
  }
  // Without a bias the attribute remains the number 0.0, and no operand is added for it.
  Value bias = 0.0;
  if (w.has_bias()) {
    // This can add a node, so it belongs after the checks. A literal such as 0.5 becomes a
    // constant of shape [1, output channels], and the value returned is then that constant's name.
    bias = operand_or_constant(reader, w.bias, node_name, "bias", IntList{1, g.output_shape[1]});
  }
  // The order input, filter, bias becomes the order of the node's predecessors. A numeric bias is
  // left out because there is no node to link to.
  TextList operands{input_name, filter_name};
  if (bias.is_text()) operands.push_back(bias.as_text());
  model_graph::add_node_with_operands(reader.nxgraph, node_name,
                                      Record{{"op", "conv"},
                                             {"input", input_name},
                                             {"filter", filter_name},
                                             {"bias", bias},
                                             {"border", w.border},
                                             {"stride", g.stride},
                                             {"dilation", g.dilation},
                                             {"head", g.head},
                                             {"tail", g.tail},
                                             {"groups", groups},
                                             {"output_shape", g.output_shape}},
                                      operands);
}

static void import_conv(NNEFImporter& reader, const nnef::Operation& op) { import_conv_or_box(reader, op, false); }
static void import_box(NNEFImporter& reader, const nnef::Operation& op) { import_conv_or_box(reader, op, true); }

namespace {

// A window over every axis of a 4-D input (pooling, sample), checked and sized: the output
// shape and the padding of height and width as [0, height, width, 0].
struct FullWindow {
  // `in` is kept next to `output_shape` because a pad in front is sized from the input extents,
  // which are gone from `output_shape` once the window has been applied.
  std::string node_name, input_name;
  IntList in, size, output_shape;
  WindowAttribs w;
  IntList head{0, 0, 0, 0};
  IntList tail{0, 0, 0, 0};
};

// Shared by the pools and sample. Unlike a conv, these operations give size, padding, stride and
// dilation one entry per axis, so for a 4-D input the lists have four entries and are indexed by
// the axis itself. The caller adds the nodes.
FullWindow full_window(NNEFImporter& reader, const nnef::Operation& op, const std::string& op_name) {
  FullWindow f;
  f.node_name = NNEFImporter::output_name(op);
  const Operand input = reader.get_node_from_graph(op, "input");
  f.input_name = input.name();
  f.size = op.attribs.at("size").to_int_list();
  f.in = model_graph::output_shape_of(input.node());
  f.output_shape = f.in;
  const std::size_t rank = f.in.size();
  // Passing the whole rank makes the defaults [1, 1, 1, 1]. Empty lists are filled in as well,
  // which is why stride and dilation are indexed below without a test for emptiness.
  f.w = get_sliding_window_attribs(op, static_cast<std::int64_t>(rank));
  sliding_window_error_check(reader, f.output_shape, f.w.padding, f.w.stride, f.w.dilation, f.node_name,
                             f.input_name);
  if (rank != 4) unsupported_rank(op_name, f.node_name, rank, "a 4-D input (batch, channels, height, width)");
  // sliding_window_error_check was not given the size, so its length is checked here, before its
  // entries are read.
  if (f.size.size() != rank) {
    throw ValueError(fmt::format("{} '{}': size {} does not have one entry per input dimension ({})",
                                 op_name, f.node_name, Value(f.size).repr(), rank));
  }
  // The window layers work over height and width only.
  if (f.size[0] != 1 || f.size[1] != 1 || f.w.stride[0] != 1 || f.w.stride[1] != 1) {
    throw ValueError(fmt::format("{} '{}': a window of size {} and stride {} over the batch or channel axis is "
                                 "not supported",
                                 op_name, f.node_name, Value(f.size).repr(), Value(f.w.stride).repr()));
  }
  // Batch and channel go through the same rule. With size 1 and stride 1 they come out unchanged
  // unless the file pads them explicitly, and the branch at the end refuses that.
  for (std::size_t i = 0; i < rank; ++i) {
    const AxisWindow axis = window_extent(f.in[i], f.size[i], f.w.stride[i], f.w.dilation[i],
                                          pair_at(f.w.padding, i), op_name, f.node_name);
    f.output_shape[i] = axis.out;
    // Axis 2 (height) goes to index 1 and axis 3 (width) to index 2.
    if (i >= 2) {
      f.head[i - 1] = axis.head;
      f.tail[i - 1] = axis.tail;
    } else if (axis.head != 0 || axis.tail != 0) {
      // Only height and width are padded.
      throw ValueError(fmt::format("{} '{}': padding the batch or channel axis is not supported",
                                   op_name, f.node_name));
    }
  }
  return f;
}

}  // namespace

// The pooling layer leaves its padding out (border 'ignore'). Border 'constant' takes the
// padding as zeros: a pad of zeros in front ("<name>_pad"), and a pool without padding of
// its own. Other borders are refused where the window reaches past the input.
static void import_pool(NNEFImporter& reader, const nnef::Operation& op, const std::string& op_name) {
  // The window is checked in full before a node is added, and the dilation and border tests below
  // also come before the first change to the graph.
  const FullWindow f = full_window(reader, op, op_name);
  // The pooling layers have no dilation: a dilated window would pool other elements.
  if (std::any_of(f.w.dilation.begin(), f.w.dilation.end(), [](std::int64_t d) { return d != 1; })) {
    throw ValueError(fmt::format("{} '{}': dilation {} is not supported for pooling", op_name, f.node_name,
                                 Value(f.w.dilation).repr()));
  }
  // Moving the padding into a node of its own does not alter the output size. A 224 extent with
  // window 3, stride 2 and a tail of 1 becomes 225, and (225 - 3) / 2 + 1 is again 112, the value
  // full_window computed.
  const bool pad_in_front = padded(f.head, f.tail) && f.w.border == "constant";
  if (padded(f.head, f.tail) && f.w.border != "constant" && f.w.border != "ignore") {
    refuse_border(op_name, f.node_name, f.w.border, "pooling takes 'constant' or 'ignore'");
  }
  std::string pool_input = f.input_name;
  if (pad_in_front) {
    const std::string what = "The pad in front of " + op_name + " '" + f.node_name + "'";
    // Starts from the input shape rather than the output shape, as the pad sits ahead of the
    // window. Batch and channel keep their extents, and the additions are checked for overflow.
    IntList pad_shape = f.in;
    for (std::size_t i = 2; i < 4; ++i) {
      pad_shape[i] = checked_add(pad_shape[i], checked_add(f.head[i - 1], f.tail[i - 1], what), what);
    }
    // From here on pool_input names the pad, so both the pool's `input` attribute and its edge
    // point to it. Without a pad they keep pointing to the original input.
    pool_input = reader.new_node_name(f.node_name + "_pad");
    model_graph::add_node_with_operands(reader.nxgraph, pool_input,
                                        Record{{"op", "pad"},
                                               {"input", f.input_name},
                                               {"head", f.head},
                                               {"tail", f.tail},
                                               {"value", 0},
                                               {"output_shape", pad_shape}},
                                        {f.input_name});
  }
  // Used once the pad node carries the padding. If the pool kept its own head and tail as well,
  // the input would be padded twice.
  const IntList none{0, 0, 0, 0};
  model_graph::add_node_with_operands(reader.nxgraph, f.node_name,
                                      Record{{"op", op_name},
                                             {"input", pool_input},
                                             {"size", f.size},
                                             {"border", f.w.border},
                                             {"stride", f.w.stride},
                                             {"dilation", f.w.dilation},
                                             {"head", pad_in_front ? none : f.head},
                                             {"tail", pad_in_front ? none : f.tail},
                                             {"output_shape", f.output_shape}},
                                      {pool_input});
}

static void import_avg_pool(NNEFImporter& reader, const nnef::Operation& op) { import_pool(reader, op, "avg_pool"); }
static void import_max_pool(NNEFImporter& reader, const nnef::Operation& op) { import_pool(reader, op, "max_pool"); }

// The sample node has no head or tail, so whenever the window needs padding a separate pad node
// carries it. When head and tail are all zero the sample reads the input directly.
static void import_sample(NNEFImporter& reader, const nnef::Operation& op) {
  const FullWindow f = full_window(reader, op, "sample");
  const std::string& node_name = f.node_name;
  const std::string& input_name = f.input_name;
  const IntList& head = f.head;
  const IntList& tail = f.tail;
  const IntList& in = f.in;
  const bool padded_window = padded(head, tail);
  std::string sample_input = input_name;
  if (padded_window) {
    const std::string what = "The pad in front of sample '" + node_name + "'";
    IntList pad_shape = in;
    // An extent of 8 with window 3 and stride 2 gives 4 outputs, which span 3 * 2 + 3 = 9
    // elements. The tail is then 1 and the padded extent 9.
    for (std::size_t i = 2; i < 4; ++i) {
      pad_shape[i] = checked_add(pad_shape[i], checked_add(head[i - 1], tail[i - 1], what), what);
    }
    sample_input = reader.new_node_name(node_name + "_pad");
    reader.nxgraph.add_node(sample_input, Record{{"op", "pad"},
                                                 {"input", input_name},
                                                 {"head", head},
                                                 {"tail", tail},
                                                 {"value", 0},
                                                 {"output_shape", pad_shape}});
  }
  reader.nxgraph.add_node(node_name, Record{{"op", "sample"},
                                            {"input", sample_input},
                                            {"size", f.size},
                                            {"border", f.w.border},
                                            {"stride", f.w.stride},
                                            {"dilation", f.w.dilation},
                                            {"output_shape", f.output_shape}});
  // Nodes were added without operands here, so the edges are made by hand after both exist. With a
  // pad the chain is input, pad, sample; otherwise one edge joins the input to the sample.
  if (padded_window) reader.nxgraph.add_edge(input_name, sample_input);
  reader.nxgraph.add_edge(sample_input, node_name);
}

// Works for any number of spatial axes from one up, unlike the conv importer, which takes 4-D
// input only. The spatial sizes come from window_extent, and the channel count comes from the
// point filter.
static void import_separable(NNEFImporter& reader, const nnef::Operation& op, bool deconv) {
  const std::string op_name = deconv ? "separable_deconv" : "separable_conv";
  const std::string node_name = NNEFImporter::output_name(op);
  const Operand input = reader.get_node_from_graph(op, "input");
  const Operand plane = reader.get_node_from_graph(op, "plane_filter");
  const Operand point = reader.get_node_from_graph(op, "point_filter");
  IntList output_shape = model_graph::output_shape_of(input.node());
  const IntList plane_shape = model_graph::output_shape_of(plane.node());
  const IntList point_shape = model_graph::output_shape_of(point.node());
  const std::size_t rank = output_shape.size();
  const WindowAttribs w = get_sliding_window_attribs(op, static_cast<std::int64_t>(rank) - 2);
  sliding_window_error_check(reader, output_shape, w.padding, w.stride, w.dilation, node_name,
                             input.name(), plane_shape);
  if (rank < 3) unsupported_rank(op_name, node_name, rank, "an input with at least one spatial axis");
  // The shape check above was given the plane filter only, so the point filter gets its own test.
  // The loops below read its entry for each spatial axis and depend on this.
  if (point_shape.size() != rank ||
      std::any_of(point_shape.begin(), point_shape.end(), [](std::int64_t d) { return d <= 0; })) {
    throw ValueError(fmt::format("{} '{}': the point filter has the shape {}; {} positive dimensions "
                                 "are needed",
                                 op_name, node_name, Value(point_shape).repr(), rank));
  }
  const Operand bias_operand = w.has_bias() && w.bias.is_text() ? reader.get_node_from_graph(op, "bias")
                                                                : Operand(w.bias, nullptr);

  // The spatial rule, once over the point filter (conv), or over the plane filter and then
  // the point filter (deconv).
  std::vector<const IntList*> passes;
  if (deconv) passes.push_back(&plane_shape);
  passes.push_back(&point_shape);
  for (const IntList* filter : passes) {
    for (std::size_t i = 2; i < rank; ++i) {
      const std::size_t j = i - 2;
      const std::int64_t stride = w.stride.empty() ? 1 : w.stride[j];
      const std::int64_t dilation = w.dilation.empty() ? 1 : w.dilation[j];
      // output_shape is both input and result. With window 3, then 1, stride 2 and automatic
      // padding, a deconv takes 32 to 16 and then to 8, while a conv makes the single step to 16.
      // Only the extent is used; the head and tail are dropped because the node stores the padding
      // attribute itself.
      output_shape[i] = window_extent(output_shape[i], (*filter)[i], stride, dilation,
                                      pair_at(w.padding, j), op_name, node_name)
                            .out;
    }
  }
  // One output channel per point filter: [16, 8, 1, 1] gives 16.
  output_shape[1] = point_shape[0];

  Value bias = 0.0;
  if (w.has_bias()) {
    // Only a bias that is a tensor has a shape to compare with the output channels. A literal is
    // expanded to the right length just below.
    if (bias_operand.is_node()) {
      weight_shapes::check_layer_channels({.op = op_name,
                                           .node = node_name,
                                           .weights_out = point_shape[0],
                                           .bias = model_graph::output_shape_of(bias_operand.node())});
    }
    bias = operand_or_constant(reader, w.bias, node_name, "bias", IntList{1, point_shape[0]});
  }
  const IntList stride = w.stride.empty() ? IntList(rank - 2, 1) : w.stride;
  const IntList dilation = w.dilation.empty() ? IntList(rank - 2, 1) : w.dilation;
  // Input and filters are linked here. A bias that has a node is linked separately afterwards,
  // which keeps it last among the predecessors.
  model_graph::add_node_with_operands(reader.nxgraph, node_name,
                                      Record{{"op", op_name},
                                             {"input", input.name()},
                                             {"plane_filter", plane.name()},
                                             {"point_filter", point.name()},
                                             {"bias", bias},
                                             {"border", w.border},
                                             {"padding", op.attribs.at("padding")},
                                             {"stride", stride},
                                             {"dilation", dilation},
                                             {"groups", w.groups},
                                             {"output_shape", output_shape}},
                                      {input.name(), plane.name(), point.name()});
  if (bias.is_text()) reader.nxgraph.add_edge(bias.as_text(), node_name);
}

static void import_separable_conv(NNEFImporter& reader, const nnef::Operation& op) { import_separable(reader, op, false); }
static void import_separable_deconv(NNEFImporter& reader, const nnef::Operation& op) { import_separable(reader, op, true); }

// Maps the NNEF operation name to its importer. The operation names repeated inside the importers
// serve as the node's `op` and in error texts, and a box is the exception there: its node is
// stored as a "conv".
ImporterTable spatial_importers() {
  return {{"conv", &import_conv},
          {"box", &import_box},
          {"avg_pool", &import_avg_pool},
          {"max_pool", &import_max_pool},
          {"sample", &import_sample},
          {"separable_conv", &import_separable_conv},
          {"separable_deconv", &import_separable_deconv}};
}

}  // namespace kestrova_qnf::nnef_reader
