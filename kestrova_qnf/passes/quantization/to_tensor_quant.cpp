// to_tensor_quant: int8 conv filters quantised per channel get one scale for the whole
// filter (the largest channel scale); every channel's weights and the int32 bias of each conv
// that reads the filter are requantised to match. Filters with several non-zero zero points
// are reported; with force_quant_tensor, where the largest scale is taken over the regular
// channels only, such a filter is refused (pruning its irregular channels would zero weights
// the model uses).
// Precondition: the filter is read by convs alone, each as its filter, and is no model output
// (whose values would move onto the new grid); every requantised weight lies in the int8
// range (a weight that would saturate changes what the layer computes: the conversion is
// refused naming the filter); and the bias of each conv that reads it, where it has one, is a
// constant on a grid (requantised with the filter). A bias that anything else reads as well (a
// model output, another node, a conv of another filter) stays as the model holds it for those
// readers: the convs of the filter read a requantised copy (quant::bias_of_filter), made once
// the filter changes.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/index.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"
#include "kestrova_qnf/passes/quantization/quant_helpers.hpp"

namespace kestrova_qnf {

namespace {

// `values` (float) with one factor per entry of its last axis multiplied in, rounded half
// to even and stored as `dtype`: int8 values must stay inside the type's range (ValueError
// naming `filter` otherwise); int32 values saturate at it.
NdArray scale_last_axis(const NdArray& values, const NdArray& factors, DType dtype,
                        const std::string& filter = {}) {
  const NdArray product = multiply(values, factors);
  const NdArray rounded = round_half_even(product);
  if (dtype == dtypes::int8) {
    if (!rounded.empty() && (amin(rounded).item() < -128.0 || amax(rounded).item() > 127.0)) {
      throw ValueError(fmt::format(
          "Cannot convert filter {} to per-tensor quantisation: requantised to one scale, its "
          "weights would leave the int8 range ({} to {}) and be clipped",
          filter, amin(rounded).item(), amax(rounded).item()));
    }
    return astype(rounded, dtype);
  }
  return astype(clip(rounded, std::numeric_limits<std::int32_t>::min(),
                     std::numeric_limits<std::int32_t>::max()),
                dtype);
}

}  // namespace

void GraphPasses::to_tensor_quant() {
  Graph& g = kx_nx_graph;
  std::size_t changed = 0;
  // What kept the first filter the pass would take as it is, for the warning when nothing changes.
  std::optional<std::string> stopped;
  for (const std::string& name : quant::convs_by_name(g)) {
    Record* conv = &g.node(name);
    if (conv->at("groups").to_int() != 1 && !force_quant_tensor) continue;
    Record* filter_rec = quant::int8_constant_filter(*this, g, *conv);
    if (!filter_rec) {
      if (!stopped) stopped = quant::float_conv_cause(*this, name, *conv, false);
      continue;
    }
    Record& filter = *filter_rec;
    const std::string filter_name = conv->at("filter").as_text();
    // The bias of each conv that reads the filter is requantised with it (its grid is the
    // input scale times the filter's): checked before anything is read or changed, each is a
    // constant on a grid. A bias the model computes (no stored integers to requantise) or one
    // without a grid leaves the convs and their filter as they are.
    std::vector<std::string> biases;
    bool bias_stays = false;
    for (const auto& reader : g.successors(filter_name)) {
      const Record& layer = g.node(reader);
      if (!model_graph::has_bias(layer)) continue;
      const std::string& bias = model_graph::bias_name(layer);
      const Record& brec = g.node(bias);
      const bool computed = constant_array(*this, bias) == nullptr;
      if (!bias_stays && (computed || !brec.contains("quant_scale"))) {
        bias_stays = true;
        // Said only of a filter the pass would change (one of more than one scale or zero point).
        const bool one_grid = filter.contains("quant_scale") && filter.contains("zero_point") &&
                              quant::param_array(filter, "quant_scale").size() == 1 &&
                              quant::param_array(filter, "zero_point").size() == 1;
        if (!stopped && !one_grid) {
          stopped = fmt::format(
              "the int8 filter '{}' keeps its grid, because the bias '{}' of the convolution '{}' is {}, which "
              "cannot be requantised with the filter",
              filter_name, bias, reader,
              computed ? quant::operand_kind(brec) : quant::operand_kind(brec) + " without a quantisation grid");
        }
      }
      if (std::find(biases.begin(), biases.end(), bias) == biases.end()) biases.push_back(bias);
    }
    if (bias_stays) continue;

    const NdArray& scale_arr = quant::param_array(filter, "quant_scale");
    const NdArray& zero_arr = quant::param_array(filter, "zero_point");
    const std::vector<double> scales = scale_arr.to_doubles();
    const std::vector<std::int64_t> zeros = astype(zero_arr, dtypes::int64).to_ints();
    if (scales.empty() || zeros.empty()) continue;

    std::vector<std::size_t> correct, irregular;
    for (std::size_t c = 0; c < zeros.size(); ++c) (zeros[c] == 0 ? correct : irregular).push_back(c);
    if (irregular.size() > 1) {
      if (force_quant_tensor) {
        std::vector<std::size_t> shown(irregular.begin(), irregular.end());
        throw ValueError(fmt::format(
            "Cannot convert filter {} to per-tensor quantisation: channels {} have zero points "
            "other than 0, and pruning them would zero weights the model uses (convert without "
            "--force-quant-tensor to requantise each channel about its own zero point)",
            filter_name, fmt::join(shown, ", ")));
      }
      print_warning("irregular per-channel weights observed, might due to insufficient "
                    "training for QAT");
      print_warning("Trying to convert (pruning) ill-conditioned weights " + filter_name);
    }
    if (std::any_of(scales.begin(), scales.end(), [](double s) { return !std::isfinite(s); })) {
      throw ValueError("Model contains NaN/Inf scale values");
    }
    if (std::any_of(scales.begin(), scales.end(), [](double s) { return s <= 0.0; })) {
      throw ValueError("Model contains Negative/Zero scale values");
    }
    // One scale and one zero point: already per-tensor. A value without axes counts as one
    // value as well.
    if (zero_arr.size() == 1 && scale_arr.size() == 1 && zero_arr.ndim() <= 1 &&
        scale_arr.ndim() <= 1) {
      continue;
    }

    // The largest scale (among the regular channels when pruning is forced); its first
    // channel gives the bias scale.
    if (force_quant_tensor && correct.empty()) {
      throw ValueError(fmt::format(
          "Cannot convert filter {} to per-tensor quantisation: no channel has zero point 0",
          filter_name));
    }
    std::size_t max_channel = force_quant_tensor ? correct.front() : 0;
    auto consider = [&](std::size_t c) {
      if (checked_at(scales, static_cast<std::int64_t>(c), "quant_scale") > scales[max_channel]) {
        max_channel = c;
      }
    };
    if (force_quant_tensor) {
      for (std::size_t c : correct) consider(c);
    } else {
      for (std::size_t c = 0; c < scales.size(); ++c) consider(c);
    }
    const double scale_max = scales[max_channel];

    // Each channel is requantised about its own zero point, so the new zero point 0 stands
    // for the same real values: scale_max * q' = s_c * (q - z_c).
    const DType scale_type = scale_arr.dtype();
    const NdArray factors =
        divide(reshape(scale_arr, {-1}), NdArray::scalar(scale_type, scale_max));
    const NdArray zeros_f = astype(NdArray::from_ints(dtypes::int64, zeros), dtypes::float32);

    const NdArray& weights = tensor_dict.at(filter_name);
    const Shape& wshape = weights.shape();
    const bool depthwise = checked_at(wshape, 3, "filter shape") == 1;
    NdArray centred = astype(weights, dtypes::float32);
    if (depthwise) centred = squeeze(centred, std::vector<std::int64_t>{3});
    centred = subtract(centred, zeros_f);
    NdArray requantised = scale_last_axis(centred, factors, dtypes::int8, filter_name);
    if (depthwise) requantised = expand_dims(requantised, 3);
    tensor_dict.set(filter_name, requantised);
    ++changed;
    filter.set("quant_scale", NdArray::from_doubles(scale_type, {scale_max}));
    filter.set("zero_point", NdArray::from_ints(dtypes::uint8, {0}));

    for (const auto& read_bias : biases) {
      const std::size_t bias_scale_count = quant::param_array(g.node(read_bias), "quant_scale").size();
      if (bias_scale_count != 1 && bias_scale_count != scales.size()) {
        throw ValueError(fmt::format("Bias {} has {} scales for a filter with {} channels",
                                     read_bias, bias_scale_count, scales.size()));
      }
      // The convs of this filter read a bias of their own, which is requantised with it: the
      // other readers of a shared one keep the model's values.
      const std::string bias_name = quant::bias_of_filter(*this, filter_name, read_bias);
      Record& bias = g.node(bias_name);
      const NdArray& bias_scale_arr = quant::param_array(bias, "quant_scale");
      const std::vector<double> bias_scales = bias_scale_arr.to_doubles();
      const double scale_max_bias = bias_scales[bias_scales.size() == 1 ? 0 : max_channel];
      const DType bias_scale_type = bias_scale_arr.dtype();
      const NdArray bias_factors =
          divide(reshape(bias_scale_arr, {-1}), NdArray::scalar(bias_scale_type, scale_max_bias));
      const NdArray bias_values = astype(tensor_dict.at(bias_name), dtypes::float32);
      tensor_dict.set(bias_name, scale_last_axis(bias_values, bias_factors, dtypes::int32));
      bias.set("quant_scale", NdArray::from_doubles(bias_scale_type, {scale_max_bias}));
      const NdArray& bias_zero = quant::param_array(bias, "zero_point");
      bias.set("zero_point", slice(reshape(bias_zero, {-1}), {SliceSpec{0, 1, 1}}).copy());
    }
  }
  if (changed == 0) {
    print_warning("quant_tensor (--quant-tensor) changes nothing: " +
                  stopped.value_or("the model has no int8 convolution filter it applies to"));
  }
}

}  // namespace kestrova_qnf
