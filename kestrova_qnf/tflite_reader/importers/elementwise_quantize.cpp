// QUANTIZE and DEQUANTIZE.
#include "kestrova_qnf/core/logger.hpp"
#include "kestrova_qnf/tflite_reader/importers/elementwise.hpp"

namespace kestrova_qnf::tflite_reader {

namespace ts = tflite_schema;
using namespace elementwise;

namespace {

// A "quant" node with the output tensor's type and grid; a constant operand is stored on that
// grid (a quantised one read as the real values it stands for).
void import_QUANTIZE(TFLiteImporter& reader, const ts::Operator& op) {
  const OneOperand in = read_one_operand(reader, op);
  Record& node = reader.add_output_node(
      in.out,
      node_keys("quant", in.x.name, {}, in.datatype, Record{{"format", "none"}},
                output_shape_of(*in.x.node)),
      {in.x.name});
  fold_constants(reader, op, in.out, node, {in.x.node}, {}, [](const Values& v) { return v[0]; });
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
  if (!plain_float && (!x.contains("quant_scale") || !x.contains("zero_point"))) {
    throw ValueError(reader.describe(op) + ": input '" + escape_log_text(in.x.name) +
                     "' carries no quantisation parameters (a scale and a zero point), so its "
                     "values have no real numbers to take");
  }
  Record& node = reader.add_output_node(
      in.out, node_keys("dequant", in.x.name, {}, in.datatype, {}, shape), {in.x.name});
  if (!TFLiteImporter::is_constant(x)) return;
  const NdArray& payload = x.at("np_tensor").as_array();
  const Record* grid = node.contains("quant_scale") ? &node : plain_float ? nullptr : &x;
  node.set("np_tensor", stored_as(grid ? real_values(payload, *grid, "the DEQUANTIZE '" + in.out.name + "'") : payload,
                                  in.datatype));
}

}  // namespace

ImporterTable quantization_importers() {
  return {{"QUANTIZE", &import_QUANTIZE}, {"DEQUANTIZE", &import_DEQUANTIZE}};
}

}  // namespace kestrova_qnf::tflite_reader
