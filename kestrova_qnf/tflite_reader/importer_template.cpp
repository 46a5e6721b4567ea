// The steps that every operator importer shares.
#include "kestrova_qnf/tflite_reader/importer_template.hpp"

#include "kestrova_qnf/core/console.hpp"

namespace kestrova_qnf {

namespace ts = tflite_schema;

namespace {

std::size_t vector_size(const flatbuffers::Vector<std::int32_t>* v) {
  return v == nullptr ? 0 : v->size();
}

std::int32_t checked_entry(const flatbuffers::Vector<std::int32_t>* v, std::size_t k,
                           const char* what) {
  const std::size_t n = vector_size(v);
  if (k >= n) {
    throw IndexError("The operator has " + std::to_string(n) + " " + what + "s; " + what + " " +
                     std::to_string(k) + " was asked for");
  }
  return v->Get(static_cast<flatbuffers::uoffset_t>(k));
}

}  // namespace

std::size_t TFLiteImporter::input_count(const ts::Operator& op) const {
  return vector_size(op.inputs());
}

std::size_t TFLiteImporter::output_count(const ts::Operator& op) const {
  return vector_size(op.outputs());
}

std::int32_t TFLiteImporter::input_index(const ts::Operator& op, std::size_t k) const {
  return checked_entry(op.inputs(), k, "input");
}

OutputTensor TFLiteImporter::output_tensor(const ts::Operator& op, std::size_t k) {
  const std::int64_t index = checked_entry(op.outputs(), k, "output");
  return OutputTensor{index, &tensor(index), tensor_name(index)};
}

const std::string& TFLiteImporter::input_name(const ts::Operator& op, std::size_t k) const {
  const std::int64_t index = input_index(op, k);
  auto it = tensor_map.find(index);
  if (it == tensor_map.end()) throw KeyError(std::to_string(index));
  return it->second;
}

Record& TFLiteImporter::input_node(const ts::Operator& op, std::size_t k) {
  return nxgraph.node(input_name(op, k));
}

DType TFLiteImporter::datatype_of(const ts::Tensor& t) {
  const auto code = static_cast<std::int64_t>(t.type());
  const auto& table = tflite_type_map();
  auto it = table.find(code);
  if (it == table.end()) throw KeyError(std::to_string(code));
  return it->second;
}

IntList TFLiteImporter::stored_shape(const ts::Tensor& t) {
  const auto* shape = t.shape();
  if (shape == nullptr) {
    throw TypeError("The TFLite tensor '" + (t.name() ? t.name()->str() : std::string()) +
                    "' has no shape");
  }
  return IntList(shape->begin(), shape->end());
}

void TFLiteImporter::missing_options(const ts::Operator& op, std::string_view table) const {
  throw AttributeError("The " + builtin_name(op) + " operator carries no " + std::string(table) +
                       " options table");
}

std::string TFLiteImporter::fused_activation(std::int64_t code) const {
  const auto& table = activation_map();
  auto it = table.find(code);
  if (it != table.end()) return it->second;
  print_warning(fill(fuse_act_warning_message, std::to_string(code)));
  return "linear";
}

Record& TFLiteImporter::add_output_node(const OutputTensor& out, const Record& keys,
                                        const std::vector<std::string>& operands) {
  // The copy grows like any record (room for the keys that passes and the writer add
  // later), not to the exact size of `keys`: the writer's block key would otherwise move
  // every layer's record once more at the end of the run.
  Record record;
  record.update(keys);
  Record& node =
      model_graph::add_node_with_operands(nxgraph, out.name, std::move(record), operands);
  map_tensor(out.index, out.name);
  copy_quantization(*out.tensor, out.name);
  return node;
}

void TFLiteImporter::map_tensor(std::int64_t tensor_index, const std::string& node) {
  tensor_map[tensor_index] = node;
}

void TFLiteImporter::copy_quantization(const ts::Tensor& t, const std::string& node) {
  const ts::QuantizationParameters* q = t.quantization();
  if (q == nullptr) return;
  // With details (custom, blockwise, multi-axis quantisation) the scale and zero-point
  // vectors do not apply; this reader knows none of those forms.
  if (q->details_type() != ts::QuantizationDetails::NONE) {
    std::string kind = ts::EnumNameQuantizationDetails(q->details_type());
    if (kind.empty()) {
      kind = "unknown (" + std::to_string(static_cast<int>(q->details_type())) + ")";
    }
    throw ValueError("Tensor '" + node + "' is quantised with " + kind +
                     " details, which the TFLite reader cannot read");
  }
  const auto* scale = q->scale();
  if (scale == nullptr) return;
  const auto* zero_point = q->zero_point();
  if (zero_point == nullptr) return;
  // Views of the model bytes; NdArray::view copies when the data is not aligned for its
  // type (the format aligns only a vector's length field).
  Record& rec = nxgraph.node(node);
  rec.set("quant_scale",
          NdArray::view(bytes_owner_, scale->data(), scale->size() * sizeof(float), dtypes::float32,
                        {static_cast<std::int64_t>(scale->size())}));
  rec.set("zero_point",
          NdArray::view(bytes_owner_, zero_point->data(), zero_point->size() * sizeof(std::int64_t),
                        dtypes::int64, {static_cast<std::int64_t>(zero_point->size())}));
  rec.set("quant_axis", static_cast<std::int64_t>(q->quantized_dimension()));
}

bool TFLiteImporter::is_constant(const Record& node) { return node.contains("np_tensor"); }

const NdArray& TFLiteImporter::constant_value(const std::string& node) const {
  return nxgraph.node(node).at("np_tensor").as_array();
}

const std::string& TFLiteImporter::builtin_name(const ts::Operator& op) const {
  const std::int64_t index = op.opcode_index();
  auto it = opcode_dict.find(index);
  if (it == opcode_dict.end()) throw KeyError(std::to_string(index));
  return it->second;
}

void TFLiteImporter::report_not_implemented(const ts::Operator& op) const {
  print_warning(fill(calc_not_implemented_message, builtin_name(op)));
}

void TFLiteImporter::warn_calc() const { print_warning(calc_warning_message); }

std::string TFLiteImporter::unique_name(
    std::string_view base, const std::function<bool(const std::string&)>& also_taken) const {
  return model_graph::unique_node_name(nxgraph, base, [&](const std::string& name) {
    return import_nxgraph.has_node(name) || (also_taken && also_taken(name));
  });
}

std::string TFLiteImporter::fill(std::string_view message, std::string_view value) {
  std::string out(message);
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] == '%' && (out[i + 1] == 's' || out[i + 1] == 'd')) {
      out.replace(i, 2, value);
      break;
    }
  }
  return out;
}

}  // namespace kestrova_qnf
