// Importers of the TFLite element-wise operators: the family table and the shared steps.
#include "kestrova_qnf/tflite_reader/importers/elementwise.hpp"

namespace kestrova_qnf::tflite_reader {

namespace ts = tflite_schema;

ImporterTable elementwise_importers() {
  ImporterTable all;
  for (const auto& family : {unary_importers(), arithmetic_importers(), activation_importers(),
                             quantization_importers()}) {
    all.insert(all.end(), family.begin(), family.end());
  }
  return all;
}

namespace elementwise {

Operand operand(TFLiteImporter& reader, const ts::Operator& op, std::size_t k) {
  // A copy of the name: the tensor_map entry may be replaced when the node is added.
  std::string name = reader.input_name(op, k);
  Record* node = &reader.nxgraph.node(name);
  return Operand{std::move(name), node};
}

OneOperand read_one_operand(TFLiteImporter& reader, const ts::Operator& op) {
  OutputTensor out = reader.output_tensor(op);
  Operand x = operand(reader, op, 0);
  const DType datatype = TFLiteImporter::datatype_of(*out.tensor);
  return OneOperand{std::move(out), std::move(x), datatype};
}

Record node_keys(std::string_view op, const std::string& x, const Record& own, DType datatype,
                 const Record& after_datatype, Value output_shape) {
  Record keys{{"op", op}, {"x", x}};
  keys.update(own);
  keys.set("datatype", datatype);
  keys.update(after_datatype);
  keys.set("output_shape", std::move(output_shape));
  return keys;
}

const Value& shape_of(const Operand& operand) { return operand.node->at("output_shape"); }

bool holds_quantized_integers(const Record& node) {
  const Value* value = node.get("np_tensor");
  const Value* scale = node.get("quant_scale");
  if (value == nullptr || scale == nullptr || !node.contains("zero_point")) return false;
  return value->is_array() && value->as_array().dtype().is_integer() &&
         !scale->to_double_list().empty();
}

NdArray stored_as(const NdArray& value, DType datatype) {
  if (value.dtype() == datatype || !datatype.is_numeric()) return value;
  return astype(value, datatype);
}

void report_if_constant(const TFLiteImporter& reader, const ts::Operator& op,
                        const Record& operand) {
  if (TFLiteImporter::is_constant(operand)) reader.report_not_implemented(op);
}

}  // namespace elementwise
}  // namespace kestrova_qnf::tflite_reader
