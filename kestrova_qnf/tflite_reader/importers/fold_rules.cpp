#include "kestrova_qnf/tflite_reader/importers/fold_rules.hpp"

#include <limits>

namespace kestrova_qnf::tflite_reader {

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

NdArray apply_activation(const NdArray& value, const std::string& activation) {
  if (activation == "relu") return clip(value, 0.0, std::numeric_limits<double>::infinity());
  if (activation == "relu6") return clip(value, 0.0, 6.0);
  if (activation == "tanh") return tanh(value);
  return value;
}

}  // namespace kestrova_qnf::tflite_reader
