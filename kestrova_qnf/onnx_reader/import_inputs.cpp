// The model's declared inputs become "external" nodes.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <unordered_set>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/onnx_reader/importer_template.hpp"

namespace kestrova_qnf {

namespace {

// Element types a model input of the converted file can take: no 16-bit floats, strings or
// complex numbers (booleans are refused with every other tensor of theirs by clean_graph).
bool input_type_supported(DType t) {
  return t != dtypes::float16 && t != dtypes::object && !t.is_complex();
}

}  // namespace

std::string onnx_type_name(std::int64_t code) {
  using TP = onnx::TensorProto;
  if (code == TP::BFLOAT16) return "bfloat16";
  const auto& table = onnx_type_map();
  const auto it = table.find(code);
  if (it != table.end()) return it->second == dtypes::object ? "string" : it->second.name();
  return fmt::format("unknown (code {})", code);
}

Record ONNXImporter::input_record(const onnx::ValueInfoProto& info) {
  const std::string& name = info.name();
  if (!info.type().has_tensor_type()) {
    throw ValueError(fmt::format(
        "Model input '{}' is not a tensor (a sequence, map or optional value), which the "
        "converter cannot take",
        name));
  }
  const auto& tensor_type = info.type().tensor_type();
  const std::int64_t code = tensor_type.elem_type();
  const auto& types = onnx_type_map();
  const auto known = types.find(code);
  if (known == types.end() || !input_type_supported(known->second)) {
    throw ValueError(fmt::format(
        "Model input '{}' holds elements of type {}, which a converted model cannot take as "
        "input (it takes float32, float64 and integer tensors)",
        name, onnx_type_name(code)));
  }
  const DType datatype = known->second;
  IntList shape;
  for (const auto& dim : tensor_type.shape().dim()) {
    if (dim.value_case() != onnx::TensorShapeProto_Dimension::kDimValue) {
      shape.push_back(-1);  // named or left unset: open
    } else if (dim.dim_value() < 1) {
      throw ValueError(fmt::format(
          "Model input '{}' has a dimension of {} in its shape; a converted model takes "
          "tensors of at least one element along every axis",
          name, dim.dim_value()));
    } else {
      shape.push_back(dim.dim_value());
    }
  }
  const std::string format = shape.size() == 4 ? input_format : "none";
  if (shape.size() == default_shape.size() &&
      std::find(shape.begin() + (shape.empty() ? 0 : 1), shape.end(), -1) != shape.end()) {
    print_line(fmt::format(
        "The ONNX model does not have a definitive input shape for input {}, using default "
        "shape provided of [{}].",
        name, fmt::join(default_shape, ",")));
    shape = default_shape_for(format);
  }
  return Record{{"op", "external"},
                {"datatype", datatype},
                {"format", format},
                {"output_shape", shape}};
}

const onnx::ValueInfoProto* ONNXImporter::value_info(const std::string& name) const {
  for (const auto* list : {&onnx_graph->value_info(), &onnx_graph->output(), &onnx_graph->input()}) {
    for (const auto& v : *list) {
      if (v.name() == name) return &v;
    }
  }
  return nullptr;
}

void ONNXImporter::import_inputs() {
  // A graph input that is also an initializer is a weight with a default value (models of
  // IR version 3 and older list every weight as an input): import_constants makes it the
  // constant it is, so it is no input of the converted model.
  std::unordered_set<std::string_view> initializers;
  for (const auto& t : onnx_graph->initializer()) initializers.insert(t.name());
  std::unordered_set<std::string> listed(input_names.begin(), input_names.end());

  for (const auto& in : onnx_graph->input()) {
    const std::string& name = in.name();
    if (!import_nxgraph.has_node(name)) continue;
    if (initializers.count(name)) continue;
    // A name already listed (a requested subgraph input that is a model input, or an input
    // the model lists twice) is one input of the converted model.
    if (listed.insert(name).second) input_names.push_back(name);
    nxgraph.add_node(name, input_record(in));
  }
}

}  // namespace kestrova_qnf
