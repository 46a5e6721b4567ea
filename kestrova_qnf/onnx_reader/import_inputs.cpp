// The model's declared inputs become "external" nodes.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/onnx_reader/importer_template.hpp"
#include "kestrova_qnf/onnx_reader/input_shapes.hpp"

namespace kestrova_qnf {

namespace {

// Element types a model input of the converted file can take: no 16-bit floats, strings or
// complex numbers (booleans are refused with every other tensor of theirs by clean_graph).
bool input_type_supported(DType t) {
  return t != dtypes::float16 && t != dtypes::object && !t.is_complex();
}

// Whether the tensor reaches a layout source (an operator that takes NCHW data: Conv, the
// pools, BatchNormalization, Resize and their quantised forms) as its data operand, directly
// or through element-wise operators that keep the layout.
bool feeds_layout_source(const onnx::GraphProto& graph, const std::string& tensor) {
  static const std::unordered_set<std::string_view> sources = {
      "Conv", "ConvTranspose", "AveragePool", "MaxPool", "GlobalAveragePool", "GlobalMaxPool",
      "BatchNormalization", "Resize", "QLinearConv", "QLinearAveragePool",
      "QLinearGlobalAveragePool"};
  static const std::unordered_set<std::string_view> keeping = {
      "Relu", "Sigmoid", "Tanh", "LeakyRelu", "Clip", "Exp", "Log", "Identity", "Cast",
      "QuantizeLinear", "DequantizeLinear", "Pad", "Add", "Sub", "Mul", "Div", "Pow",
      "TFL_HARD_SWISH"};
  std::unordered_map<std::string_view, std::vector<const onnx::NodeProto*>> readers;
  for (const auto& node : graph.node()) {
    for (const auto& in : node.input()) readers[in].push_back(&node);
  }
  std::unordered_set<std::string_view> seen{tensor};
  std::vector<std::string_view> work{tensor};
  while (!work.empty()) {
    const std::string_view t = work.back();
    work.pop_back();
    const auto it = readers.find(t);
    if (it == readers.end()) continue;
    for (const onnx::NodeProto* node : it->second) {
      if (sources.count(node->op_type()) && node->input(0) == t) return true;
      if (!keeping.count(node->op_type())) continue;
      for (const auto& out : node->output()) {
        if (!out.empty() && seen.insert(out).second) work.push_back(out);
      }
    }
  }
  return false;
}

// The shape of a model input that leaves more than its batch open: the default shape, which
// is given in NHWC order, laid out as the input takes it ([N, C, H, W] for an "nchw" input,
// and for a four-dimensional input of no declared layout that feeds a layout source such as
// Conv). The model's known dimensions must agree with it.
IntList substituted_shape(const ONNXImporter& reader, const std::string& name,
                          const IntList& model_shape, const std::string& format) {
  const IntList& default_shape = reader.default_shape;
  const bool channels_first =
      format == "nchw" ||
      (format == "none" && model_shape.size() == 4 && feeds_layout_source(*reader.onnx_graph, name));
  const IntList shape = reader.default_shape_for(channels_first ? "nchw" : format);
  const auto shown = [](const IntList& dims) {
    std::vector<std::string> out;
    for (const auto d : dims) out.push_back(d == -1 ? "?" : std::to_string(d));
    return fmt::format("[{}]", fmt::join(out, ", "));
  };
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (model_shape[i] != -1 && model_shape[i] != shape[i]) {
      throw ValueError(fmt::format(
          "Model input '{}' has the shape {} with open dimensions; the default shape [{}] "
          "(NHWC order) gives it {}{}, whose dimension {} is {} where the model gives {}. Give "
          "the input's shape with --default-shape (N,H,W,C for an image input)",
          name, shown(model_shape), fmt::join(default_shape, ","), shown(shape),
          channels_first ? " (laid out as NCHW)" : "", i, shape[i], model_shape[i]));
    }
  }
  print_warning(fmt::format(
      "The ONNX model does not have a definitive input shape for input {}, using default shape "
      "provided of [{}]. The input (model shape {}) takes {}{}; give another with "
      "--default-shape",
      name, fmt::join(default_shape, ","), shown(model_shape), shown(shape),
      channels_first ? ", the default's NHWC order laid out as NCHW" : ""));
  return shape;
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
  if (onnx_reader::takes_default_shape(shape, default_shape)) {
    shape = substituted_shape(*this, name, shape, format);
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
  // Open batch dimensions are closed by the batch size: said once for all inputs (those that
  // took the default shape were said with it, and hold no open dimension).
  std::vector<std::string> quoted;
  for (const auto& name : input_names) {
    if (!nxgraph.has_node(name)) continue;
    const Value* shape = nxgraph.node(name).get("output_shape");
    if (shape != nullptr && shape->is_int_list() && !shape->as_int_list().empty() &&
        shape->as_int_list().front() == -1) {
      quoted.push_back("'" + name + "'");
    }
  }
  if (!quoted.empty()) {
    print_warning(fmt::format("The model leaves the batch dimension of input{} {} open; the converted "
                              "model takes a batch of {}",
                              quoted.size() == 1 ? "" : "s", fmt::join(quoted, ", "), batch));
  }
}

}  // namespace kestrova_qnf

namespace kestrova_qnf::onnx_reader {

bool takes_default_shape(const IntList& shape, const IntList& default_shape) {
  return shape.size() == default_shape.size() && !shape.empty() &&
         std::find(shape.begin() + 1, shape.end(), -1) != shape.end();
}

std::vector<std::string> inputs_taking_default_shape(const ONNXImporter& reader) {
  std::vector<std::string> out;
  for (const auto& in : reader.onnx_graph->input()) {
    if (std::find(reader.input_names.begin(), reader.input_names.end(), in.name()) ==
            reader.input_names.end() ||
        !in.type().has_tensor_type()) {
      continue;
    }
    IntList shape;
    for (const auto& dim : in.type().tensor_type().shape().dim()) {
      shape.push_back(dim.value_case() == onnx::TensorShapeProto_Dimension::kDimValue ? dim.dim_value() : -1);
    }
    if (takes_default_shape(shape, reader.default_shape)) out.push_back(in.name());
  }
  return out;
}

void rethrow_with_default_shape_note(const ONNXImporter& reader, const ValueError& e) {
  const std::string text = e.what();
  const bool about_shapes = text.find("shape") != std::string::npos ||
                            text.find("channels") != std::string::npos ||
                            text.find("inconsistent") != std::string::npos;
  const std::vector<std::string> defaulted = about_shapes ? inputs_taking_default_shape(reader)
                                                          : std::vector<std::string>{};
  if (defaulted.empty()) throw;
  std::vector<std::string> quoted;
  for (const auto& name : defaulted) quoted.push_back("'" + name + "'");
  constexpr std::string_view kInconsistent = "; the model file is inconsistent";
  std::string cause = text;
  if (const auto at = cause.find(kInconsistent); at != std::string::npos) {
    cause.erase(at, kInconsistent.size());
  }
  throw ValueError(fmt::format(
      "{}. The model leaves the shape of input{} {} open: the converter took it from the "
      "default shape [{}] (NHWC order); give the input's shape with --default-shape",
      cause, quoted.size() == 1 ? "" : "s", fmt::join(quoted, ", "),
      fmt::join(reader.default_shape, ",")));
}

}  // namespace kestrova_qnf::onnx_reader
