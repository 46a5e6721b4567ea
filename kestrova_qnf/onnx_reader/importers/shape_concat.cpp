// Concat: a "concat" node over its operands; constant operands are joined at once.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <vector>
#include <optional>

#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/onnx_reader/importers/importers.hpp"
#include "kestrova_qnf/onnx_reader/importers/shape_concat.hpp"
#include "kestrova_qnf/onnx_reader/importers/operand_steps.hpp"

namespace kestrova_qnf::onnx_reader {

namespace {

std::string joint_format(const std::vector<const Record*>& operands) {
  const auto all = [&](const char* format) {
    return std::all_of(operands.begin(), operands.end(),
                       [&](const Record* r) { return r->at("format").as_text() == format; });
  };
  if (all("nchw")) return "nchw";
  if (all("nhwc")) return "nhwc";
  return "none";
}

// The integers of the real values that `stored` stands for on the grid `from`, on the grid `to`
// (one scale each), in `type`: each dequantised and quantised again in float32, rounded half to
// even and saturated to the type's range.
NdArray requantised(const NdArray& stored, const QuantParams& from, const QuantParams& to, DType type) {
  const auto from_scale = static_cast<float>(from.scale.get_double(0));
  const auto from_zero = static_cast<float>(from.zero_point.get_double(0));
  const auto to_scale = static_cast<float>(to.scale.get_double(0));
  const auto to_zero = static_cast<float>(to.zero_point.get_double(0));
  const float lo = type == dtypes::uint8 ? 0.0f : -128.0f, hi = type == dtypes::uint8 ? 255.0f : 127.0f;
  std::vector<double> out = stored.to_doubles();
  for (double& v : out) {
    const float real = (static_cast<float>(v) - from_zero) * from_scale;
    v = std::clamp(std::nearbyint(real / to_scale) + to_zero, lo, hi);
  }
  return astype(NdArray::from_vector(out, stored.shape()), type);
}

}  // namespace

// The "concat" node of `names` (data operands, in order), with `output` as its quantisation
// parameters when given. Operand shapes are their full shapes; they must agree in rank and
// in every dimension but the join axis, where they add up (an open entry makes the sum open).
void add_concat(ONNXImporter& reader, const onnx::NodeProto& node, const TextList& names,
                const std::optional<QuantParams>& output, const std::vector<QuantParams>& operand_grids) {
  const std::string& name = output_name(node, 0);
  std::vector<const Record*> operands;
  for (const auto& n : names) operands.push_back(&reader.nxgraph.node(n));
  const Record& first = *operands.front();
  IntList shape = shape_of(first);
  const auto rank = static_cast<std::int64_t>(shape.size());
  const std::int64_t axis = normalized_axis(node, attribute_int(node, "axis", 0), rank);
  const auto ax = static_cast<std::size_t>(axis);
  for (std::size_t j = 1; j < operands.size(); ++j) {
    const IntList& other = shape_of(*operands[j]);
    const auto misfit = [&](const std::string& how) {
      refuse_operand_shapes(node, fmt::format("its operands '{}' of shape [{}] and '{}' of shape [{}] {}", names[0],
                                              fmt::join(shape_of(first), ", "), names[j], fmt::join(other, ", "),
                                              how));
    };
    if (other.size() != shape.size()) misfit("differ in rank");
    for (std::size_t d = 0; d < shape.size(); ++d) {
      if (d == ax) continue;
      if (shape[d] >= 0 && other[d] >= 0 && shape[d] != other[d]) {
        misfit(fmt::format("differ on axis {}, and it joins them along axis {}", d, axis));
      }
    }
    shape[ax] = shape[ax] < 0 || other[ax] < 0 ? -1 : checked_add(shape[ax], other[ax], "Concat");
  }
  const DType datatype = first.at("datatype").as_dtype();
  std::optional<NdArray> fold;
  if (std::all_of(operands.begin(), operands.end(),
                  [](const Record* r) { return r->contains("np_tensor"); })) {
    std::vector<NdArray> arrays;
    // Operands read on grids hold the real values of their integers, which the result stores on its own.
    for (std::size_t k = 0; k < operands.size(); ++k) {
      const NdArray payload = full_payload(*operands[k]);
      arrays.push_back(output && k < operand_grids.size() ? requantised(payload, operand_grids[k], *output, datatype)
                                                          : payload);
    }
    fold = astype(concatenate(arrays, axis), datatype);
  }

  // The layer joins its operands as they are held: along the held axis. The leading 1 of
  // operands held as four is joined only where one operand is the whole result (any axis of
  // it gives the same); more make a first extent the walk refuses.
  Record keys{{"op", "concat"},
              {"values", names},
              {"axis", held_axis(shape, axis).value_or(0)},
              {"datatype", datatype},
              {"format", joint_format(operands)},
              {"output_shape", shape}};
  if (held_as_fewer(shape)) keys.set("base_axis", axis);
  if (output) place_quant_params(keys, *output);
  Record& record = reader.nxgraph.add_node(name, keys);
  for (const auto& n : names) reader.nxgraph.add_edge(n, name);
  if (fold) store_payload(record, *fold);
}

void import_Concat(ONNXImporter& reader, const onnx::NodeProto& node) {
  input_name(node, 0);  // IndexError without data operands
  add_concat(reader, node, TextList(node.input().begin(), node.input().end()), std::nullopt);
}

}  // namespace kestrova_qnf::onnx_reader
