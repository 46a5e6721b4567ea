// Resize: one "resize" node whose output shape comes from constant scales or sizes.
#include <fmt/format.h>

#include <cmath>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/onnx_reader/importers/compute.hpp"

namespace kestrova_qnf::onnx_reader {

namespace {

const std::string kGap(17, ' ');
const std::string kCropAndResize =
    "WARNING: We do not currently support" + kGap + "crop and resize.";
const std::string kNoSizes = "WARNING: Unable to determine sizes tensor. Please contact support.";
const std::string kModeUnsupported =
    "WARNING: Mode %s is unsupported," + kGap + "defaulting to NEAREST";
const std::string kTransformUnsupported =
    "WARNING: Coordinate transformation mode %s is unsupported, defaulting to asymmetric";

// Extents far beyond any tensor: a scale that asks for more is refused before the product
// leaves the integer range.
constexpr double kLargestExtent = 4611686018427387904.0;  // 2^62

// (align_corners, half_pixel_centers) of a coordinate transformation mode. The resize layer
// knows these two rules and the plain asymmetric one. "pytorch_half_pixel" is the half-pixel
// rule (it differs only for an output extent of 1), and "tf_half_pixel_for_nn" is the
// half-pixel rule of nearest sampling as TensorFlow defines it.
std::pair<bool, bool> coordinate_rule(const std::string& mode) {
  if (mode == "half_pixel" || mode == "pytorch_half_pixel" || mode == "tf_half_pixel_for_nn") {
    return {false, true};
  }
  if (mode == "align_corners") return {true, false};
  if (mode != "asymmetric") print_line(ONNXImporter::fill(kTransformUnsupported, mode));
  return {false, false};
}

}  // namespace

// The scales or sizes are the last input given (inputs between the data and it, the region
// of interest among them, are not read); floating-point values are scales, integers sizes.
// Each needs one entry per dimension of the data.
void import_Resize(ONNXImporter& reader, const onnx::NodeProto& node) {
  const std::string& name = output_name(node, 0);
  const std::string& x_name = input_name(node, 0);
  const Record& x = reader.nxgraph.node(x_name);
  const IntList& in_shape = x.at("output_shape").as_int_list();
  const Value format = x.at("format");
  const Value datatype = x.at("datatype");

  const std::string transform =
      attribute_text(node, "coordinate_transformation_mode", "half_pixel");
  const double cubic_coeff_a = attribute_float(node, "cubic_coeff_a", -0.75);
  const std::int64_t exclude_outside = attribute_int(node, "exclude_outside", 0);
  const double extrap_value = attribute_float(node, "extrapolation_value", 0.0);
  const std::string mode_text = attribute_text(node, "mode", "nearest");
  const std::string nearest_mode = attribute_text(node, "nearest_mode", "round_prefer_floor");

  if (transform == "tf_crop_and_resize") {
    print_line(kCropAndResize);
    return;
  }

  int last = node.input_size() - 1;
  while (last >= 1 && !has_input(node, last)) --last;
  if (last < 1) {
    throw ValueError(fmt::format("{} has neither scales nor sizes", node_label(node)));
  }
  const Record& sizes = operand(reader, node, last);
  const bool scaled = sizes.at("datatype").as_dtype().is_float();
  const Value* payload = sizes.get("np_tensor");
  if (!scaled && !payload) {
    print_line(kNoSizes);
    return;
  }
  const NdArray& values = scaled ? sizes.at("np_tensor").as_array() : payload->as_array();
  if (values.size() != static_cast<std::int64_t>(in_shape.size())) {
    throw ValueError(fmt::format("{}: {} {} for {} dimensions", node_label(node), values.size(),
                                 scaled ? "scales" : "sizes", in_shape.size()));
  }
  IntList output_shape(in_shape.size());
  for (std::size_t i = 0; i < in_shape.size(); ++i) {
    const auto at = static_cast<std::int64_t>(i);
    if (!scaled) {
      output_shape[i] = values.get_int(at);
    } else {
      const double scale = values.get_double(at);
      if (!(scale > 0.0) || !std::isfinite(scale)) {
        throw ValueError(fmt::format("{}: scale {} of dimension {}", node_label(node), scale, i));
      }
      if (in_shape[i] < 0) {  // open: stays open where it is not scaled
        if (scale != 1.0) {
          throw ValueError(
              fmt::format("{}: scale {} of dimension {}, which the model leaves "
                          "open",
                          node_label(node), scale, i));
        }
        output_shape[i] = in_shape[i];
        continue;
      }
      const double extent = std::trunc(scale * static_cast<double>(in_shape[i]));
      if (extent >= kLargestExtent) {
        throw ValueError(fmt::format("{}: scale {} of dimension {} asks for an extent of {}",
                                     node_label(node), scale, i, extent));
      }
      output_shape[i] = static_cast<std::int64_t>(extent);
    }
    if (output_shape[i] < 1) {
      throw ValueError(fmt::format("{}: output extent {} of dimension {}", node_label(node),
                                   output_shape[i], i));
    }
  }

  std::int64_t mode = 0;
  if (mode_text == "linear") {
    mode = 1;
  } else if (mode_text != "nearest") {
    print_line(ONNXImporter::fill(kModeUnsupported, mode_text));
  }
  const auto [align_corners, half_pixel_centers] = coordinate_rule(transform);
  reader.nxgraph.add_node(name, Record{{"op", "resize"},
                                       {"input", x_name},
                                       {"mode", mode},
                                       {"align_corners", align_corners},
                                       {"half_pixel_centers", half_pixel_centers},
                                       {"cubic_coeff_a", cubic_coeff_a},
                                       {"exclude_outside", exclude_outside},
                                       {"extrap_value", extrap_value},
                                       {"nearest_mode", nearest_mode},
                                       {"datatype", datatype},
                                       {"format", format},
                                       {"output_shape", std::move(output_shape)}});
  reader.nxgraph.add_edge(x_name, name);
}

}  // namespace kestrova_qnf::onnx_reader
