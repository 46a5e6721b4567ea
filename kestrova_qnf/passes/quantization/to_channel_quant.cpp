// to_channel_quant: int8 conv filters quantised per tensor get one scale per output
// channel; each channel's stored integers are stretched to use the int8 range on their
// own, and the channel's scale shrinks by the same factor, the scales along the output
// channels (axis 3 of [kh, kw, in, out]). The int32 bias of each conv that
// reads the filter follows it onto one scale per channel (input scale · filter scale): its
// stored values grow by the same factor, so that it keeps its real values. A bias that
// anything else reads as well (a model output, another node, a conv of another filter) stays
// as the model holds it for those readers: the convs of the filter read a requantised copy
// (quant::bias_of_filter), made once the filter changes.
// Precondition: the filter is an int8 constant with one scale or one zero point that convs
// alone read, each as its filter, and that is no model output (whose values would move onto
// the new grid), and the int32 bias on a grid of every conv that reads it is a constant with
// one entry per output channel (checked before its array is read; otherwise the filter keeps
// its grid).

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/index.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"
#include "kestrova_qnf/passes/quantization/quant_helpers.hpp"

namespace kestrova_qnf {

namespace {

bool has_shape_one(const NdArray& a) { return a.ndim() == 1 && a.size() == 1; }

// The stretch factor of a channel whose values, taken about the zero point z, run from lo to
// hi: the largest factor that keeps both ends within -127..127 of z (0 for a channel of
// zeros), and the stored values z + lo·k and z + hi·k within the int8 range.
double stretch_factor(double lo, double hi, double z) {
  const double below = std::min(127.0, 128.0 + z), above = std::min(127.0, 127.0 - z);
  double k = 0.0;
  if (lo < 0) k = below / -lo;
  if (hi > 0) k = k > 0 ? std::min(k, above / hi) : above / hi;
  return k;
}

}  // namespace

void GraphPasses::to_channel_quant() {
  Graph& g = kx_nx_graph;
  std::size_t changed = 0;
  // What kept the first filter the pass would take as it is, for the warning when nothing changes.
  std::optional<std::string> stopped;
  for (const std::string& name : quant::convs_by_name(g)) {
    Record* conv = &g.node(name);
    if (conv->at("groups").to_int() != 1) continue;
    Record* filter_rec = quant::int8_constant_filter(*this, g, *conv);
    if (!filter_rec) {
      if (!stopped) stopped = quant::float_conv_cause(*this, name, *conv, true);
      continue;
    }
    Record& filter = *filter_rec;
    const std::string filter_name = conv->at("filter").as_text();
    const NdArray& scale_arr = quant::param_array(filter, "quant_scale");
    const NdArray& zero_arr = quant::param_array(filter, "zero_point");
    if (!has_shape_one(scale_arr) && !has_shape_one(zero_arr)) continue;
    const NdArray& weights = tensor_dict.at(filter_name);
    const std::int64_t channels = checked_at(weights.shape(), 3, "filter shape");
    if (channels <= 1) continue;

    // One zero point for the filter is repeated per channel; one per channel is kept.
    const std::vector<std::int64_t> zeros = zero_arr.to_ints();
    const auto per_channel = [&](std::size_t n, std::string_view what) {
      if (n != 1 && n != static_cast<std::size_t>(channels)) {
        throw ValueError(fmt::format("Filter {} has {} {} values for {} output channels",
                                     filter_name, n, what, channels));
      }
      return n == 1;
    };
    const bool one_zero = per_channel(zeros.size(), "zero point");
    const std::vector<double> scales = scale_arr.to_doubles();
    const bool one_scale = per_channel(scales.size(), "scale");
    auto zero_of = [&](std::int64_t c) { return one_zero ? zeros[0] : zeros[static_cast<std::size_t>(c)]; };

    // Values are stretched about the channel's zero point, so that
    // new scale * (q' - z) = old scale * (q - z) up to rounding.
    const std::vector<double> q = weights.to_doubles();
    std::vector<double> lo(static_cast<std::size_t>(channels), 0.0), hi(lo);
    std::vector<bool> seen(lo.size(), false);
    for (std::size_t i = 0; i < q.size(); ++i) {
      const auto c = static_cast<std::int64_t>(i) % channels;
      const auto ci = static_cast<std::size_t>(c);
      const double d = q[i] - static_cast<double>(zero_of(c));
      lo[ci] = seen[ci] ? std::min(lo[ci], d) : d;
      hi[ci] = seen[ci] ? std::max(hi[ci], d) : d;
      seen[ci] = true;
    }
    std::vector<double> k(lo.size());
    for (std::size_t c = 0; c < k.size(); ++c) {
      k[c] = stretch_factor(lo[c], hi[c], static_cast<double>(zero_of(static_cast<std::int64_t>(c))));
    }
    // The int32 biases that follow the filter's grid. A channel of zeros gets scale 0, on
    // which a bias cannot hold a value other than 0: such a channel keeps its scale (factor 1)
    // where a bias adds something to it.
    // A float bias holds real values, which the filter's new grid leaves alone. An int32 bias on
    // a grid follows only as a constant of one value per channel: one the model computes (no
    // stored integers) or of another length leaves the filter as it is.
    std::vector<std::string> biases;
    bool bias_stays = false;
    for (const auto& reader : g.successors(filter_name)) {
      const Record& layer = g.node(reader);
      if (!op_is(layer, "conv") || layer.at("filter") != Value(filter_name) || !model_graph::has_bias(layer)) continue;
      const std::string& bias = model_graph::bias_name(layer);
      const Record& brec = g.node(bias);
      if (!quant::has_datatype(brec, dtypes::int32) || !brec.contains("quant_scale") ||
          std::find(biases.begin(), biases.end(), bias) != biases.end()) {
        continue;
      }
      const NdArray* stored = constant_array(*this, bias);
      if (stored == nullptr || stored->size() != channels) {
        bias_stays = true;
        if (!stopped) {
          stopped = fmt::format(
              "the int8 filter '{}' keeps its grid, because the int32 bias '{}' of the convolution '{}' {}, and so "
              "cannot follow the filter onto one scale per channel",
              filter_name, bias, reader,
              stored == nullptr ? "is " + quant::operand_kind(brec)
                                : fmt::format("holds {} value{} for {} output channels", stored->size(),
                                              stored->size() == 1 ? "" : "s", channels));
        }
        break;
      }
      const std::vector<double> b = stored->to_doubles();
      for (std::size_t c = 0; c < k.size(); ++c) {
        if (k[c] == 0.0 && b[c] != 0.0) k[c] = 1.0;
      }
      biases.push_back(bias);
    }
    if (bias_stays) continue;

    NdArray stretched = NdArray::zeros(dtypes::int8, weights.shape());
    auto* out = stretched.data<std::int8_t>();
    for (std::size_t i = 0; i < q.size(); ++i) {
      const auto c = static_cast<std::int64_t>(i) % channels;
      const double z = static_cast<double>(zero_of(c));
      const double v = z + std::nearbyint((q[i] - z) * k[static_cast<std::size_t>(c)]);
      // Saturating store; a non-finite value (only from a non-integer payload) becomes 0.
      out[i] = std::isfinite(v) ? static_cast<std::int8_t>(std::clamp(v, -128.0, 127.0)) : 0;
    }

    std::vector<double> new_scales(k.size());
    for (std::size_t c = 0; c < k.size(); ++c) {
      const float kf = static_cast<float>(k[c]);
      const double s = one_scale ? scales[0] : scales[c];
      new_scales[c] = kf == 0.0f ? 0.0 : s / static_cast<double>(kf);
    }
    std::vector<std::int64_t> new_zeros(k.size());
    for (std::size_t c = 0; c < k.size(); ++c) new_zeros[c] = zero_of(static_cast<std::int64_t>(c));

    tensor_dict.set(filter_name, stretched);
    ++changed;
    filter.set("zero_point", NdArray::from_ints(dtypes::int16, new_zeros));
    filter.set("quant_scale", NdArray::from_doubles(dtypes::float32, new_scales));
    // The scales lie along the output channels (the filter's last axis), whatever axis a
    // filter of one scale carried (a reader leaves its own there).
    filter.set("quant_axis", 3);
    for (const auto& read_bias : biases) {
      // The convs of this filter read a bias of their own, which follows it: the other readers
      // of a shared one keep the model's values.
      const std::string bias = quant::bias_of_filter(*this, filter_name, read_bias);
      Record& brec = g.node(bias);
      const std::vector<double> b = tensor_dict.at(bias).to_doubles();
      const std::vector<double> bs = quant::param_array(brec, "quant_scale").to_doubles();
      std::vector<double> scaled(b.size()), scales(b.size());
      for (std::size_t c = 0; c < b.size(); ++c) {
        const double kf = static_cast<double>(static_cast<float>(k[c]));
        const double s = bs.size() == 1 ? bs[0] : bs.at(c);
        // A channel of zeros without a bias: scale 0 like its filter channel, value 0.
        scales[c] = kf == 0.0 ? 0.0 : s / kf;
        scaled[c] = std::clamp(std::nearbyint(b[c] * kf), -2147483648.0, 2147483647.0);
      }
      tensor_dict.set(bias, astype(NdArray::from_doubles(dtypes::float64, scaled, tensor_dict.at(bias).shape()),
                                   dtypes::int32));
      brec.set("quant_scale", NdArray::from_doubles(dtypes::float32, scales));
      brec.set("zero_point", NdArray::zeros(dtypes::int32, {static_cast<std::int64_t>(b.size())}));
      brec.set("quant_axis", 0);
    }
  }
  if (changed == 0) {
    print_warning("quant_channel (--quant-channel) changes nothing: " +
                  stopped.value_or("the model has no int8 convolution filter with one scale for its channels"));
  }
}

}  // namespace kestrova_qnf
