// Resize: one "resize" node over the height and width of an [N, C, H, W] tensor, whose
// output shape comes from constant scales or sizes.
//
// The resize layer knows three sampling rules for each of nearest and bilinear sampling
// (asymmetric, align_corners, half_pixel_centers), each with a scale of in / out. ONNX knows
// more: five coordinate rules, four roundings of the nearest source, and a scale given by
// the model that need not be out / in. So the importer works out, axis by axis, which
// source entries (and, for linear sampling, with which weights) ONNX reads for every output
// position, and looks for the layer's rule that reads the same; the node takes that rule.
// A Resize that no rule matches (a fractional scale whose extent rounds, a rounding the
// layer has not, cubic sampling, crop-and-resize, a resized batch or channel axis) is a
// ValueError naming the node: it is never written as something else.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "kestrova_qnf/onnx_reader/importers/importers.hpp"
#include "kestrova_qnf/onnx_reader/importers/operand_steps.hpp"

namespace kestrova_qnf::onnx_reader {

namespace {

// Extents far beyond any tensor: a scale that asks for more is refused before the product
// leaves the integer range.
constexpr double kLargestExtent = 4611686018427387904.0;  // 2^62

// Output extents up to which the sampling of every position is compared.
constexpr std::int64_t kLargestCompared = std::int64_t{1} << 24;

// How far (in source pixels) two linear samplings may place a position apart and still
// count as the same, and how far their weights may differ.
constexpr double kWeightTolerance = 1e-5;

// The weights with which an output position reads source entries: (index, weight) pairs,
// an index at most twice.
using Taps = std::vector<std::pair<std::int64_t, double>>;

struct Axis {
  std::int64_t in = 0;
  std::int64_t out = 0;
  float scale = 1.0f;   // ONNX's scale of this axis: given, or out / in
  float length = 0.0f;  // ONNX's resized length: in x scale where scales are given, else out
};

struct Rule {
  std::string transform;     // coordinate_transformation_mode
  std::string nearest_mode;  // round_prefer_floor, round_prefer_ceil, floor, ceil, or "simple"
  bool linear = false;
};

// ONNX's source coordinate of output position o, in float as ONNX Runtime computes it.
float onnx_coordinate(const Rule& rule, const Axis& a, std::int64_t o) {
  const auto x = static_cast<float>(o);
  const std::string& t = rule.transform;
  if (t == "half_pixel") return (x + 0.5f) / a.scale - 0.5f;
  if (t == "pytorch_half_pixel") return a.length > 1.0f ? (x + 0.5f) / a.scale - 0.5f : 0.0f;
  if (t == "tf_half_pixel_for_nn") return (x + 0.5f) / a.scale;
  if (t == "align_corners") {
    // The resized length is the unrounded in x scale where scales are given.
    return a.length == 1.0f ? 0.0f : x * static_cast<float>(a.in - 1) / (a.length - 1.0f);
  }
  return x / a.scale;  // asymmetric
}

std::int64_t clamp_index(std::int64_t i, std::int64_t size) {
  return i < 0 ? 0 : i >= size ? size - 1 : i;
}

std::int64_t onnx_nearest(const Rule& rule, const Axis& a, std::int64_t o) {
  const float x = onnx_coordinate(rule, a, o);
  const std::string& m = rule.nearest_mode;
  std::int64_t i = 0;
  if (m == "simple") {
    // Operator set 10: truncation when enlarging, rounding up when shrinking.
    i = a.scale < 1.0f ? static_cast<std::int64_t>(std::ceil(x)) : static_cast<std::int64_t>(x);
  } else if (m == "floor") {
    i = static_cast<std::int64_t>(std::floor(x));
  } else if (m == "ceil") {
    i = static_cast<std::int64_t>(std::ceil(x));
  } else if (m == "round_prefer_ceil") {
    i = static_cast<std::int64_t>(std::round(x));
  } else {  // round_prefer_floor
    i = x == static_cast<float>(static_cast<std::int64_t>(x)) + 0.5f
            ? static_cast<std::int64_t>(std::floor(x))
            : static_cast<std::int64_t>(std::round(x));
  }
  return clamp_index(i, a.in);
}

Taps onnx_linear(const Rule& rule, const Axis& a, std::int64_t o) {
  float x = onnx_coordinate(rule, a, o);
  x = std::max(0.0f, std::min(x, static_cast<float>(a.in - 1)));
  const std::int64_t lo = std::min(static_cast<std::int64_t>(x), a.in - 1);
  const std::int64_t hi = std::min(lo + 1, a.in - 1);
  if (lo == hi) return {{lo, 1.0}};
  const double d = static_cast<double>(x) - static_cast<double>(lo);
  return {{lo, 1.0 - d}, {hi, d}};
}

// The resize layer's sampling (docs/qnf-layers.md), in float32 as a runtime computes it.
struct LayerRule {
  bool align_corners = false;
  bool half_pixel_centers = false;
};

float layer_scale(const LayerRule& r, const Axis& a) {
  return r.align_corners && a.out > 1
             ? static_cast<float>(a.in - 1) / static_cast<float>(a.out - 1)
             : static_cast<float>(a.in) / static_cast<float>(a.out);
}

std::int64_t layer_nearest(const LayerRule& r, const Axis& a, std::int64_t o) {
  const float offset = r.half_pixel_centers ? 0.5f : 0.0f;
  const float v = (static_cast<float>(o) + offset) * layer_scale(r, a);
  const auto i = r.align_corners ? static_cast<std::int64_t>(std::round(v))
                                 : static_cast<std::int64_t>(std::floor(v));
  return clamp_index(i, a.in);
}

Taps layer_linear(const LayerRule& r, const Axis& a, std::int64_t o) {
  const float s = layer_scale(r, a);
  const float v = r.half_pixel_centers ? (static_cast<float>(o) + 0.5f) * s - 0.5f
                                       : static_cast<float>(o) * s;
  const std::int64_t lo =
      std::min(std::max<std::int64_t>(static_cast<std::int64_t>(std::floor(v)), 0), a.in - 1);
  const std::int64_t hi = std::min(static_cast<std::int64_t>(std::ceil(v)), a.in - 1);
  const double frac = static_cast<double>(v) - static_cast<double>(lo);
  if (lo == hi) return {{lo, 1.0}};
  return {{lo, 1.0 - frac}, {hi, frac}};
}

bool same_taps(const Taps& a, const Taps& b) {
  const auto weight = [](const Taps& t, std::int64_t index) {
    double w = 0.0;
    for (const auto& [i, v] : t) {
      if (i == index) w += v;
    }
    return w;
  };
  for (const Taps* t : {&a, &b}) {
    for (const auto& [i, v] : *t) {
      if (std::fabs(weight(a, i) - weight(b, i)) > kWeightTolerance) return false;
    }
  }
  return true;
}

bool samples_alike(const Rule& rule, const LayerRule& layer, const Axis& a) {
  for (std::int64_t o = 0; o < a.out; ++o) {
    if (rule.linear) {
      if (!same_taps(onnx_linear(rule, a, o), layer_linear(layer, a, o))) return false;
    } else if (onnx_nearest(rule, a, o) != layer_nearest(layer, a, o)) {
      return false;
    }
  }
  return true;
}

// The layer's rule that samples both axes as ONNX does, the one that the coordinate rule
// names tried first.
std::optional<LayerRule> matching_rule(const Rule& rule, const Axis& h, const Axis& w) {
  std::vector<LayerRule> order;
  const std::string& t = rule.transform;
  if (t == "align_corners") {
    order = {{true, false}, {false, false}, {false, true}};
  } else if (t == "asymmetric" || rule.nearest_mode == "simple") {
    order = {{false, false}, {false, true}, {true, false}};
  } else {
    order = {{false, true}, {false, false}, {true, false}};
  }
  for (const LayerRule& layer : order) {
    if (samples_alike(rule, layer, h) && samples_alike(rule, layer, w)) return layer;
  }
  return std::nullopt;
}

[[noreturn]] void refuse(const onnx::NodeProto& node, const std::string& why) {
  throw ValueError(fmt::format("{}: {}; the resize layer cannot compute it", node_label(node), why));
}

}  // namespace

// Operator set 10 reads (X, scales); later ones (X, roi, scales, sizes), where the sizes,
// when given, decide and the scales may be an empty tensor. Operator set 18 adds "axes",
// which name the dimensions the scales or sizes cover. The scales or sizes must be
// constants; the region of interest is read only by crop-and-resize, which is refused.
void import_Resize(ONNXImporter& reader, const onnx::NodeProto& node) {
  const std::string& name = output_name(node, 0);
  const std::string& x_name = input_name(node, 0);
  const Record& x = operand(reader, node, 0);
  const IntList& in_shape = shape_of(x);
  const auto rank = static_cast<std::int64_t>(in_shape.size());
  const std::int64_t opset = reader.opset_version();

  const std::string mode_text = attribute_text(node, "mode", "nearest");
  const std::string transform = opset < 11
      ? std::string("asymmetric")
      : attribute_text(node, "coordinate_transformation_mode", "half_pixel");
  const std::string nearest_mode =
      opset < 11 ? std::string("simple") : attribute_text(node, "nearest_mode", "round_prefer_floor");
  if (mode_text != "nearest" && mode_text != "linear") {
    refuse(node, fmt::format("mode \"{}\" samples otherwise than nearest or (bi)linear", mode_text));
  }
  static const char* const kTransforms[] = {"half_pixel", "pytorch_half_pixel", "align_corners",
                                            "asymmetric", "tf_half_pixel_for_nn"};
  if (std::find(std::begin(kTransforms), std::end(kTransforms), transform) == std::end(kTransforms)) {
    refuse(node, fmt::format("coordinate_transformation_mode \"{}\"", transform));
  }
  static const char* const kRoundings[] = {"round_prefer_floor", "round_prefer_ceil", "floor",
                                           "ceil", "simple"};
  if (mode_text == "nearest" &&
      std::find(std::begin(kRoundings), std::end(kRoundings), nearest_mode) == std::end(kRoundings)) {
    refuse(node, fmt::format("nearest_mode \"{}\"", nearest_mode));
  }
  const std::string policy = attribute_text(node, "keep_aspect_ratio_policy", "stretch");
  if (policy != "stretch") refuse(node, fmt::format("keep_aspect_ratio_policy \"{}\"", policy));
  if (rank != 4) {
    refuse(node, fmt::format("its input has {} dimensions ([{}]); the layer resizes the height and "
                       "width of a four-dimensional [N, C, H, W] tensor",
                       rank, fmt::join(in_shape, ", ")));
  }

  // The scales or the sizes.
  const int scales_at = opset < 11 ? 1 : 2;
  const bool sized = opset >= 11 && has_input(node, 3);
  const int given_at = sized ? 3 : scales_at;
  if (!has_input(node, given_at)) {
    throw ValueError(fmt::format("{} has neither scales nor sizes", node_label(node)));
  }
  const Record& given = operand(reader, node, given_at);
  const Value* payload = given.get("np_tensor");
  if (payload == nullptr) {
    refuse(node, fmt::format("its {} '{}' are computed by the model, not constants",
                       sized ? "sizes" : "scales", input_name(node, given_at)));
  }
  const NdArray& values = payload->as_array();
  IntList axes;
  const std::optional<IntList> listed = attribute_ints(node, "axes");
  if (listed) {
    for (const std::int64_t a : *listed) axes.push_back(normalized_axis(node, a, rank));
  } else {
    for (std::int64_t a = 0; a < rank; ++a) axes.push_back(a);
  }
  if (!listed && values.size() != rank) {
    refuse_operand_shapes(node, fmt::format("its {} '{}' give {} values, and its input '{}' has the shape [{}]",
                                            sized ? "sizes" : "scales", input_name(node, given_at), values.size(),
                                            x_name, fmt::join(in_shape, ", ")));
  }
  if (values.size() != static_cast<std::int64_t>(axes.size())) {
    throw ValueError(fmt::format("{}: {} {} for {} dimensions", node_label(node), values.size(),
                                 sized ? "sizes" : "scales", axes.size()));
  }
  IntList output_shape = in_shape;
  std::vector<float> scales(static_cast<std::size_t>(rank), 1.0f);
  for (std::size_t k = 0; k < axes.size(); ++k) {
    const auto i = static_cast<std::size_t>(axes[k]);
    const auto at = static_cast<std::int64_t>(k);
    if (sized) {
      output_shape[i] = values.get_int(at);
      if (in_shape[i] < 0 && output_shape[i] != in_shape[i]) {
        refuse(node, fmt::format("it resizes dimension {}, which the model leaves open", i));
      }
    } else {
      const double scale = values.get_double(at);
      if (!(scale > 0.0) || !std::isfinite(scale)) {
        throw ValueError(fmt::format("{}: scale {} of dimension {}", node_label(node), scale, i));
      }
      scales[i] = static_cast<float>(scale);
      if (in_shape[i] < 0) {  // open: stays open where it is not scaled
        if (scale != 1.0) refuse(node, fmt::format("it scales dimension {}, which the model leaves open", i));
        continue;
      }
      const double extent = std::floor(scale * static_cast<double>(in_shape[i]));
      if (extent >= kLargestExtent) {
        throw ValueError(fmt::format("{}: scale {} of dimension {} asks for an extent of {}",
                                     node_label(node), scale, i, extent));
      }
      output_shape[i] = static_cast<std::int64_t>(extent);
    }
    if (in_shape[i] >= 0 && output_shape[i] < 1) {
      throw ValueError(fmt::format("{}: output extent {} of dimension {}", node_label(node),
                                   output_shape[i], i));
    }
  }
  if (output_shape[0] != in_shape[0] || output_shape[1] != in_shape[1]) {
    refuse(node, fmt::format("it resizes the batch or channel axis of its input '{}' of shape [{}] to [{}]", x_name,
                             fmt::join(in_shape, ", "), fmt::join(output_shape, ", ")));
  }

  // The layer's rule that samples as ONNX does.
  Axis spatial[2];
  for (std::size_t a = 0; a < 2; ++a) {
    const std::int64_t in = in_shape[a + 2], out = output_shape[a + 2];
    if (in < 1) refuse(node, "its height and width must be known");
    if (out > kLargestCompared) refuse(node, fmt::format("an output extent of {} is too large", out));
    const float scale = sized ? static_cast<float>(out) / static_cast<float>(in) : scales[a + 2];
    spatial[a] = {in, out, scale,
                  sized ? static_cast<float>(out) : static_cast<float>(in) * scale};
  }
  const Rule rule{transform, nearest_mode, mode_text == "linear"};
  if (rule.linear && attribute_int(node, "antialias", 0) != 0 &&
      (spatial[0].out < spatial[0].in || spatial[1].out < spatial[1].in)) {
    refuse(node, "\"antialias\" filters when shrinking");
  }
  const std::optional<LayerRule> layer = matching_rule(rule, spatial[0], spatial[1]);
  if (!layer) {
    refuse(node, fmt::format(
        "{} sampling with coordinate_transformation_mode \"{}\"{}{} from the extents [{}, {}] to [{}, {}] "
        "reads other source entries than any rule of the layer (whose scale is in / out)",
        mode_text, transform,
        rule.linear ? std::string() : fmt::format(" and nearest_mode \"{}\"", nearest_mode),
        sized ? std::string() : fmt::format(" and scales [{}, {}]", scales[2], scales[3]),
        spatial[0].in, spatial[1].in, spatial[0].out, spatial[1].out));
  }

  model_graph::add_node_with_operands(reader.nxgraph, name,
                                      Record{{"op", "resize"},
                                             {"input", x_name},
                                             {"mode", rule.linear ? 1 : 0},
                                             {"align_corners", layer->align_corners},
                                             {"half_pixel_centers", layer->half_pixel_centers},
                                             {"datatype", x.at("datatype")},
                                             {"format", "nchw"},
                                             {"output_shape", std::move(output_shape)}},
                                      {x_name});
}

}  // namespace kestrova_qnf::onnx_reader
