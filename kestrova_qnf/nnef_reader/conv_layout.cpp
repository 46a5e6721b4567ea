// Conv filters from the NNEF order (O, I, H, W) to the driver's (H, W, I, O), or
// (H, W, O, 1) for depthwise convs (by the shared filter layout rule,
// conversion_rules/filter_layout.hpp); constants of dimensions [1, N] to vectors [N]. Which
// array a conv's filter role reads (the constant, or a copy of its own) is the layout pass's
// choice (cleanup/convert_operations.cpp).
#include <fmt/format.h>

#include "kestrova_qnf/conversion_rules/filter_layout.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/core/index.hpp"
#include "kestrova_qnf/nnef_reader/nnef_importer.hpp"

namespace kestrova_qnf {

void NNEFImporter::convert_variable(Record& node) {
  const IntList shape = node.at("shape").to_int_list();
  if (shape.size() != 2 || shape[0] != 1) return;
  const IntList vector_shape{shape[1]};
  node.set("shape", vector_shape);
  const NdArray& array = node.at("np_tensor").as_array();
  if (array.ndim() == 0) throw IndexError("too many indices for a 0-dimensional array");
  const Shape rest(array.shape().begin() + 1, array.shape().end());
  node.set("np_tensor", reshape(take(array, {0}, 0), rest));
  if (node.contains("output_shape")) node.set("output_shape", vector_shape);
}

namespace {
const IntList kOrdinary = {2, 3, 1, 0};   // (O, I, H, W) to (H, W, I, O)
const IntList kDepthwise = {2, 3, 0, 1};  // (O, 1, H, W) to (H, W, O, 1)
}  // namespace

std::int64_t NNEFImporter::conv_groups(const Record& node, std::int64_t channels) {
  const std::int64_t groups = node.at("groups").to_int();
  return groups == 0 ? channels : groups;
}

const IntList& NNEFImporter::conv_filter_permutation(const std::string& name, const Record& node,
                                                     const IntList& f, std::int64_t channels) {
  // The model's value, as the refusals quote it; 0 counts as one group per input channel.
  const std::int64_t groups = node.at("groups").to_int();
  const std::int64_t count = conv_groups(node, channels);
  const bool ordinary = f[2] == channels;
  const bool depthwise_multiplier_1 = f[2] == 1 && channels == f[3];
  if (!ordinary && !depthwise_multiplier_1) {
    // One input channel per group, every channel its own group, and more outputs than
    // channels: a depthwise convolution whose filters make several outputs of each channel.
    if (f[2] == 1 && count == channels && channels > 0 && f[3] > channels &&
        f[3] % channels == 0) {
      throw AssertionFailure(fmt::format(
          "conv '{}': Kestrova does not support a depthwise convolution with a channel multiplier above 1: "
          "this one has a multiplier of {} (its filter makes {} outputs of each of the input's {} channels, "
          "{} in all; groups {})",
          name, f[3] / channels, f[3] / channels, channels, f[3], groups));
    }
    throw AssertionFailure(fmt::format(
        "conv '{}': Kestrova does not support grouped convolutions that are not depthwise. "
        "(its filter takes {} of the input's {} channels; groups {})",
        name, f[2], channels, groups));
  }
  // One group is a plain conv, whatever the model wrote: groups 0 on a one-channel input too.
  const bool depthwise = count == f[3] && count != 1;
  return depthwise ? kDepthwise : kOrdinary;
}

void NNEFImporter::convert_conv(const std::string& name) {
  Record& node = nxgraph.node(name);
  const std::string filter_name = node.at("filter").as_text();
  Record& filter = nxgraph.node(filter_name);
  const Record& input = nxgraph.node(node.at("input").as_text());

  node.set("output_shape", convert_format(node.at("output_shape").to_int_list(), "nchw", "nhwc"));

  // A filter that several convs of one layout share is laid out once, by the first of them.
  const IntList* laid_out = converted_filters_.permutation_of(filter_name);
  IntList f;  // the filter's dimensions in H, W, I, O order
  if (laid_out == nullptr) {
    const IntList o_i_h_w = filter.at("shape").to_int_list();
    if (o_i_h_w.size() != 4) {
      throw ValueError(fmt::format("The filter '{}' of a conv has {} dimensions, not 4", filter_name,
                                   o_i_h_w.size()));
    }
    f = {o_i_h_w[2], o_i_h_w[3], o_i_h_w[1], o_i_h_w[0]};
  } else {
    f = filter.at("output_shape").to_int_list();
    if (*laid_out == kDepthwise) std::swap(f[2], f[3]);
  }

  const IntList x = input.at("output_shape").to_int_list();
  const IntList& perm = conv_filter_permutation(name, node, f, checked_at(x, 3, "conv input shape"));
  if (laid_out != nullptr) {
    // The layout pass gives a conv that needs another layout a filter array of its own.
    if (*laid_out != perm) {
      // The model's state has one layout: convs that need two cannot both read it.
      if (const TextList* pair = model_graph::layers_asked_in_force().copy_into(filter_name);
          pair != nullptr && is_state_variable(nxgraph, filter_name)) {
        model_graph::refuse_copy_pair(
            *pair, fmt::format("{} is the filter of the conv layer {} and of another conv, which read it laid out "
                               "for convolutions of two kinds (a plain and a depthwise one): the state that the copy "
                               "writes would have to be held in two layouts",
                               filter_name, name));
      }
      throw AssertionFailure(fmt::format("The filter '{}' of conv '{}' was laid out for another convolution",
                                         filter_name, name));
    }
  } else {
    converted_filters_.lay_out_filter(nxgraph, filter_name, filter_name, perm);
    filter.set("shape", filter.at("output_shape"));
  }
  node.set("groups", conv_groups(node, checked_at(x, 3, "conv input shape")));
}

}  // namespace kestrova_qnf
