// QUANTIZE and DEQUANTIZE.
#include <algorithm>
#include <optional>
#include <vector>

#include "kestrova_qnf/core/index.hpp"
#include "kestrova_qnf/core/logger.hpp"
#include "kestrova_qnf/tflite_reader/importers/elementwise.hpp"

namespace kestrova_qnf::tflite_reader {

namespace ts = tflite_schema;
using namespace elementwise;

namespace {

// A "quant" node with the output tensor's type and parameters; a constant operand is
// reported, not quantised.
void import_QUANTIZE(TFLiteImporter& reader, const ts::Operator& op) {
  const OneOperand in = read_one_operand(reader, op);
  reader.add_output_node(
      in.out,
      node_keys("quant", in.x.name, {}, in.datatype, Record{{"format", "none"}},
                output_shape_of(*in.x.node)),
      {in.x.name});
  report_if_constant(reader, op, *in.x.node);
}

// Quantisation parameters as a node carries them.
struct QuantParams {
  std::vector<double> scale;
  std::vector<std::int64_t> zero_point;
  std::int64_t axis = 0;

  // The caller checks that the node carries both a scale and a zero point.
  static QuantParams of(const Record& node) {
    QuantParams p;
    p.scale = node.at("quant_scale").to_double_list();
    p.zero_point = node.at("zero_point").to_int_list();
    p.axis = node.get_or("quant_axis", Value(0)).to_int();
    return p;
  }
};

// (q - zero_point) * scale for every stored element q, converted to `datatype` once at the
// end. One-entry vectors apply to the whole tensor; longer ones per channel along the
// quantized dimension, each vector holding one entry or one per channel.
NdArray dequantize(const NdArray& payload, const QuantParams& p, DType datatype,
                   const std::string& node) {
  const auto fail = [&](const std::string& why) {
    return ValueError("The DEQUANTIZE '" + node + "' cannot apply its parameters: " + why);
  };
  if (p.scale.empty() || p.zero_point.empty()) throw fail("a scale or zero-point vector is empty");
  const std::size_t channels = std::max(p.scale.size(), p.zero_point.size());
  std::int64_t dim = 1;    // channels along the quantized dimension
  std::int64_t inner = 1;  // elements per step along it
  if (channels > 1) {
    const Shape& shape = payload.shape();
    const std::size_t axis = checked_index(p.axis, shape.size(), "quantized dimension");
    dim = shape[axis];
    for (std::size_t i = axis + 1; i < shape.size(); ++i) inner *= shape[i];
    for (const std::size_t n : {p.scale.size(), p.zero_point.size()}) {
      if (n != 1 && static_cast<std::int64_t>(n) != dim) {
        throw fail(std::to_string(n) + " values for the " + std::to_string(dim) +
                   " channels of axis " + std::to_string(p.axis));
      }
    }
  }
  const auto pick = [](const auto& v, std::int64_t c) { return v.size() == 1 ? v[0] : v[c]; };
  const bool integral = !payload.dtype().is_float() && !payload.dtype().is_complex();
  const std::vector<std::int64_t> ints = integral ? payload.to_ints() : std::vector<std::int64_t>{};
  const std::vector<double> reals = integral ? std::vector<double>{} : payload.to_doubles();
  std::vector<double> out(static_cast<std::size_t>(payload.size()));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::int64_t c = channels > 1 ? (static_cast<std::int64_t>(i) / inner) % dim : 0;
    const std::int64_t z = pick(p.zero_point, c);
    double diff = 0;
    std::int64_t d = 0;
    if (!integral) {
      diff = reals[i] - static_cast<double>(z);
    } else if (__builtin_sub_overflow(ints[i], z, &d)) {
      diff = static_cast<double>(ints[i]) - static_cast<double>(z);
    } else {
      diff = static_cast<double>(d);
    }
    out[i] = diff * pick(p.scale, c);
  }
  return NdArray::from_doubles(datatype, out, payload.shape());
}

// A "dequant" node; a constant operand is turned into real values at once, with the output
// tensor's parameters when it has its own, else the operand's. A float constant without
// parameters (the float16 weights of a float16-compressed model) is converted as it stands.
void import_DEQUANTIZE(TFLiteImporter& reader, const ts::Operator& op) {
  const OneOperand in = read_one_operand(reader, op);
  const Value shape = output_shape_of(*in.x.node);
  const Record& x = *in.x.node;
  const Value* x_value = x.get("np_tensor");
  const bool plain_float = !x.contains("quant_scale") && x_value != nullptr &&
                           x_value->is_array() && x_value->as_array().dtype().is_float();
  std::optional<QuantParams> params;
  if (!plain_float) {
    if (!x.contains("quant_scale") || !x.contains("zero_point")) {
      throw ValueError(reader.describe(op) + ": input '" + escape_log_text(in.x.name) +
                       "' carries no quantisation parameters (a scale and a zero point), so its "
                       "values have no real numbers to take");
    }
    params = QuantParams::of(x);
  }
  Record& node = reader.add_output_node(
      in.out, node_keys("dequant", in.x.name, {}, in.datatype, {}, shape), {in.x.name});
  if (node.contains("quant_scale")) params = QuantParams::of(node);
  if (!TFLiteImporter::is_constant(x)) return;
  const NdArray& payload = x.at("np_tensor").as_array();
  node.set("np_tensor", params ? dequantize(payload, *params, in.datatype, in.out.name)
                               : stored_as(payload, in.datatype));
}

}  // namespace

ImporterTable quantization_importers() {
  return {{"QUANTIZE", &import_QUANTIZE}, {"DEQUANTIZE", &import_DEQUANTIZE}};
}

}  // namespace kestrova_qnf::tflite_reader
