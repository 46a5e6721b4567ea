// The model's declared inputs become "external" nodes.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kestrova_qnf/conversion_rules/graph_walk.hpp"
#include "kestrova_qnf/conversion_rules/nhwc_layout.hpp"
#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/onnx_reader/importer_table.hpp"
#include "kestrova_qnf/onnx_reader/input_shapes.hpp"

namespace kestrova_qnf {

namespace {

// Element types a model input of the converted file can take: no 16-bit floats, strings or
// complex numbers (booleans are refused with every other tensor of theirs by clean_graph).
bool input_type_supported(DType t) {
  return t != dtypes::float16 && t != dtypes::object && !t.is_complex();
}

// The operation of the graph node that the importer of an ONNX op type writes for the
// op's result, as the layout rule table (conversion_rules/nhwc_layout) names it; empty for
// op types the table holds no rule for.
std::string_view graph_op_of(std::string_view op_type) {
  static const std::unordered_map<std::string_view, std::string_view> ops = {
      {"Add", "add"}, {"Sub", "sub"}, {"Mul", "mul"}, {"Div", "div"}, {"Pow", "pow"},
      {"Exp", "exp"}, {"Log", "log"}, {"Relu", "relu"}, {"Sigmoid", "sigmoid"},
      {"Tanh", "tanh"}, {"LeakyRelu", "leaky_relu"}, {"Clip", "clip"},
      {"TFL_HARD_SWISH", "swish"}, {"Cast", "cast"}, {"QuantizeLinear", "quant"},
      {"DequantizeLinear", "dequant"}, {"Softmax", "softmax"}, {"ReduceMean", "mean_reduce"},
      {"Slice", "slice"}, {"Reshape", "reshape"}, {"Identity", "reshape"},
      {"Concat", "concat"}, {"QLinearConcat", "concat"}, {"QLinearAdd", "add"},
      {"QLinearMul", "mul"}, {"QLinearSigmoid", "sigmoid"}, {"QLinearLeakyRelu", "leaky_relu"},
      {"Conv", "conv"}, {"QLinearConv", "conv"}, {"ConvTranspose", "transpose_conv"},
      {"AveragePool", "avg_pool"}, {"QLinearAveragePool", "avg_pool"},
      {"GlobalAveragePool", "avg_pool"}, {"QLinearGlobalAveragePool", "avg_pool"},
      {"MaxPool", "max_pool"}, {"GlobalMaxPool", "max_pool"},
      {"BatchNormalization", "batch_normalization"}, {"Resize", "resize"}, {"Pad", "pad"}};
  const auto it = ops.find(op_type);
  return it == ops.end() ? std::string_view{} : it->second;
}

// Whether the tensor reaches a layout source (a node whose rule in the layout table reads
// its main operand as a window: Conv, the pools, BatchNormalization, Resize and their
// quantised forms) as that operand, directly or through nodes whose rule carries the layout
// of their operands to their result (element-wise operators, Softmax, reductions, slices,
// concatenations, Pad).
// Nodes that trimming to the requested subgraph left out do not count.
bool feeds_layout_source(const ONNXImporter& reader, const std::string& tensor) {
  using nhwc_layout::Operands;
  std::unordered_map<std::string_view, std::vector<const onnx::NodeProto*>> readers;
  for (const auto& node : reader.onnx_graph->node()) {
    const auto& outs = node.output();
    if (std::none_of(outs.begin(), outs.end(), [&](const std::string& o) {
          return !o.empty() && reader.import_nxgraph.has_node(o);
        })) {
      continue;
    }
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
      const nhwc_layout::OpRule* rule =
          nhwc_layout::rule_of(nhwc_layout::Reader::onnx, graph_op_of(node->op_type()));
      if (rule == nullptr) continue;
      // A pad takes its layout from its consumers: it carries the layout, it sets none.
      if (rule->operands == Operands::window && rule->op != "pad") {
        if (node->input_size() > 0 && node->input(0) == t) return true;
        continue;
      }
      // A reshape keeps the layout only where it keeps the batch and the channels, which
      // shapes not yet known decide; an Identity is a reshape that keeps every extent.
      if (rule->op == "reshape" && node->op_type() != "Identity") continue;
      for (const auto& out : node->output()) {
        if (!out.empty() && seen.insert(out).second) work.push_back(out);
      }
    }
  }
  return false;
}

std::string shown(const IntList& dims) {
  std::vector<std::string> out;
  for (const auto d : dims) out.push_back(d == -1 ? "?" : std::to_string(d));
  return fmt::format("[{}]", fmt::join(out, ", "));
}

}  // namespace

namespace onnx_reader {

// The shape of a model input that leaves more than its batch open, or that records no shape
// at all (`model_shape` absent: its rank unknown), and of a requested subgraph input of either
// kind: the default shape, which is given in NHWC order, laid out as the input takes it
// ([N, C, H, W] for an "nchw" input, and for a four-dimensional input of no declared layout
// that feeds a layout source such as Conv). The model's known dimensions must agree with it.
// Said on standard error; the input is remembered (default_shape_inputs) for the errors that
// follow.
IntList substituted_shape(ONNXImporter& reader, const std::string& name,
                          const std::optional<IntList>& model_shape, const std::string& format, bool cut) {
  const IntList& default_shape = reader.default_shape;
  const IntList known = model_shape.value_or(IntList(default_shape.size(), -1));
  const bool channels_first =
      format == "nchw" ||
      (format == "none" && known.size() == 4 && feeds_layout_source(reader, name));
  const IntList shape = reader.default_shape_for(channels_first ? "nchw" : format);
  const std::string what = cut ? "Subgraph input" : "Model input";
  for (std::size_t i = 0; i < shape.size() && i < known.size(); ++i) {
    if (known[i] != -1 && known[i] != shape[i]) {
      throw ValueError(fmt::format(
          "{} '{}' has the shape {} with open dimensions; the default shape [{}] "
          "(NHWC order) gives it {}{}, whose dimension {} is {} where the model gives {}. Give "
          "the input's shape with --default-shape (N,H,W,C for an image input)",
          what, name, shown(known), fmt::join(default_shape, ","), shown(shape),
          channels_first ? " (laid out as NCHW)" : "", i, shape[i], known[i]));
    }
  }
  const std::string layout = channels_first ? ", the default's NHWC order laid out as NCHW" : "";
  if (!model_shape) {
    print_warning(fmt::format(
        "The ONNX model records no shape for {}input '{}'; it takes the default shape "
        "provided of [{}] as {}{}; give another with --default-shape",
        cut ? "subgraph " : "", name, fmt::join(default_shape, ","), shown(shape), layout));
  } else {
    print_warning(fmt::format(
        "The ONNX model does not have a definitive input shape for {}input {}, using default shape "
        "provided of [{}]. The input (model shape {}) takes {}{}; give another with "
        "--default-shape",
        cut ? "subgraph " : "", name, fmt::join(default_shape, ","), shown(known), shown(shape), layout));
  }
  if (std::find(reader.default_shape_inputs.begin(), reader.default_shape_inputs.end(), name) ==
      reader.default_shape_inputs.end()) {
    reader.default_shape_inputs.push_back(name);
  }
  return shape;
}

}  // namespace onnx_reader

std::string onnx_type_name(std::int64_t code) {
  using TP = onnx::TensorProto;
  if (code == TP::BFLOAT16) return "bfloat16";
  const auto& table = onnx_type_map();
  const auto it = table.find(code);
  if (it != table.end()) return it->second == dtypes::object ? "string" : it->second.name();
  return fmt::format("unknown (code {})", code);
}

Record ONNXImporter::input_record(const onnx::ValueInfoProto& info, bool cut) {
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
  const std::string what = cut ? "Subgraph input" : "Model input";
  // An input of five or more dimensions whose first extent is 1 is held as four, as every
  // tensor computed from it is (the five-dimension rule); one whose first extent is not 1 is
  // refused where a node reads it.
  const auto external = [&](const std::string& format, const IntList& shape) {
    Record record{{"op", "external"}, {"datatype", datatype}, {"format", format}, {"output_shape", shape}};
    onnx_reader::hold_record(record, name);
    return record;
  };
  if (!tensor_type.has_shape()) {
    // The rank is unknown (a type without shape is no scalar, whose shape has no dimension):
    // the input takes the default shape.
    const std::string format = default_shape.size() == 4 ? input_format : "none";
    return external(format, onnx_reader::substituted_shape(*this, name, std::nullopt, format, cut));
  }
  IntList shape;
  for (const auto& dim : tensor_type.shape().dim()) {
    if (dim.value_case() != onnx::TensorShapeProto_Dimension::kDimValue) {
      shape.push_back(-1);  // named or left unset: open
    } else if (dim.dim_value() < 1) {
      throw ValueError(fmt::format(
          "{} '{}' has a dimension of {} in its shape; a converted model takes "
          "tensors of at least one element along every axis",
          what, name, dim.dim_value()));
    } else {
      shape.push_back(dim.dim_value());
    }
  }
  const std::string format = shape.size() == 4 ? input_format : "none";
  if (onnx_reader::takes_default_shape(shape, default_shape)) {
    shape = onnx_reader::substituted_shape(*this, name, shape, format, cut);
  } else if (shape.size() > 1 && std::find(shape.begin() + 1, shape.end(), -1) != shape.end()) {
    // The batch size closes the first dimension only, and the default shape closes an input
    // of as many dimensions as it gives sizes: nothing closes the others.
    const std::string sizes = default_shape.size() == 4 ? "four" : std::to_string(default_shape.size());
    throw ValueError(fmt::format(
        "{} '{}' has the shape {}, which leaves open dimensions besides the batch; --default-shape "
        "gives {} sizes ([{}]) and closes the open dimensions of an input of {} dimensions only, "
        "so nothing closes these: record the input's sizes in the model",
        what, name, shown(shape), sizes, fmt::join(default_shape, ","), sizes));
  } else if (!shape.empty() && shape.front() == -1) {
    // The batch size closes an open batch here, before any node reads the input: every shape
    // computed from it is the closed one, also where a Transpose moves the batch elsewhere,
    // a Concat or Gather runs along it or a window covers it. Said once for all inputs at
    // the end of the run (note_open_batches).
    shape.front() = batch;
    if (std::find(open_batch_inputs.begin(), open_batch_inputs.end(), name) == open_batch_inputs.end()) {
      open_batch_inputs.push_back(name);
    }
  }
  return external(format, shape);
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

  // A model input outside the tensors the outputs are computed from is read by nothing the
  // outputs need. It stays an input of the converted model (note_unread_inputs says so); one
  // of a type the file cannot hold is refused with the way out: a requested subgraph that
  // names the inputs, which leaves it out with the tensors computed from it (none of which
  // the outputs need, or the input would be needed too).
  const std::unordered_set<std::string> needed = nodes_reaching(import_nxgraph, output_names);
  std::vector<std::string> model_inputs;
  std::vector<std::string> unread;
  for (const auto& in : onnx_graph->input()) {
    const std::string& name = in.name();
    if (!import_nxgraph.has_node(name) || initializers.count(name)) continue;
    model_inputs.push_back(name);
    if (needed.count(name) == 0 && !listed.count(name)) unread.push_back(name);
  }
  if (!trim_input_names.empty() && !unread.empty()) {
    const std::unordered_set<std::string> behind = nodes_reached(import_nxgraph, unread, Toward::consumers);
    import_nxgraph.remove_nodes_from(std::vector<std::string>(behind.begin(), behind.end()));
    import_nxgraph.remove_nodes_from(unread);
  }
  std::vector<std::string> weights;
  for (const auto& in : onnx_graph->input()) {
    const std::string& name = in.name();
    if (!import_nxgraph.has_node(name)) continue;
    if (initializers.count(name)) {
      weights.push_back("'" + name + "'");
      continue;
    }
    if (needed.count(name) == 0) {
      const auto known = onnx_type_map().find(in.type().tensor_type().elem_type());
      if (!in.type().has_tensor_type() || known == onnx_type_map().end() || !qnf_holds_element_type(known->second)) {
        refuse_unread_input(
            name,
            in.type().has_tensor_type()
                ? fmt::format("holds elements of type {}, which a QNF file cannot hold",
                              onnx_type_name(in.type().tensor_type().elem_type()))
                : std::string("is not a tensor (a sequence, map or optional value)"),
            model_inputs, true);
      }
    }
    // A name already listed (a requested subgraph input that is a model input, or an input
    // the model lists twice) is one input of the converted model.
    if (listed.insert(name).second) input_names.push_back(name);
    nxgraph.add_node(name, input_record(in));
  }
  if (!weights.empty()) {
    // Models of IR version 3 and older list every weight so: the list is cut short.
    constexpr std::size_t kNamed = 8;
    const auto named_end = weights.begin() + static_cast<std::ptrdiff_t>(std::min(weights.size(), kNamed));
    if (weights.size() == 1) {
      print_warning(fmt::format("Model input {} also has an initializer: it becomes the constant the "
                                "initializer holds and is no input of the converted model",
                                weights[0]));
    } else {
      print_warning(fmt::format("Model inputs {}{} ({} in all) also have initializers: each becomes the "
                                "constant its initializer holds and is no input of the converted model",
                                fmt::join(weights.begin(), named_end, ", "),
                                weights.size() > kNamed ? ", ..." : "", weights.size()));
    }
  }
}

}  // namespace kestrova_qnf

namespace kestrova_qnf::onnx_reader {

bool takes_default_shape(const IntList& shape, const IntList& default_shape) {
  return shape.size() == default_shape.size() && !shape.empty() &&
         std::find(shape.begin() + 1, shape.end(), -1) != shape.end();
}

std::vector<std::string> inputs_taking_default_shape(const ONNXImporter& reader) {
  return reader.default_shape_inputs;
}

std::vector<std::string> default_shape_inputs_reaching(const ONNXImporter& reader,
                                                       const std::vector<std::string>& operands) {
  std::vector<std::string> defaulted = inputs_taking_default_shape(reader);
  if (defaulted.empty()) return defaulted;
  std::unordered_set<std::string> behind = nodes_reached(reader.nxgraph, operands, Toward::producers);
  // The model's own tensor graph too: a Shape of an input is computed at import into a
  // constant that no edge joins to the input, yet its values are the input's extents.
  behind.merge(nodes_reached(reader.import_nxgraph, operands, Toward::producers));
  std::erase_if(defaulted, [&](const std::string& input) {
    return behind.count(input) == 0 && std::find(operands.begin(), operands.end(), input) == operands.end();
  });
  return defaulted;
}

namespace {
// The words of a refusal about shapes: it names a shape, channels, extents or dimensions (a
// rank), or calls the model inconsistent (refuse_operand_shapes).
constexpr std::string_view kShapeWords[] = {"shape", "channels", "extent", "dimensions", "inconsistent"};
}  // namespace

void rethrow_with_default_shape_note(const ONNXImporter& reader, const Error& e,
                                     const std::vector<std::string>* operands) {
  const std::string text = e.what();
  const bool about_shapes = std::any_of(
      std::begin(kShapeWords), std::end(kShapeWords),
      [&text](std::string_view word) { return text.find(word) != std::string::npos; });
  const std::vector<std::string> defaulted =
      !about_shapes        ? std::vector<std::string>{}
      : operands != nullptr ? default_shape_inputs_reaching(reader, *operands)
                            : inputs_taking_default_shape(reader);
  if (defaulted.empty()) throw;
  std::vector<std::string> quoted;
  for (const auto& name : defaulted) quoted.push_back("'" + name + "'");
  constexpr std::string_view kInconsistent = "; the model file is inconsistent";
  std::string cause = text;
  if (const auto at = cause.find(kInconsistent); at != std::string::npos) {
    cause.erase(at, kInconsistent.size());
  }
  if (quoted.size() == 1) {
    throw ValueError(fmt::format(
        "{}. The model leaves the shape of input {} open: the converter took it from the "
        "default shape [{}] (NHWC order); give the input's shape with --default-shape",
        cause, quoted.front(), fmt::join(reader.default_shape, ",")));
  }
  throw ValueError(fmt::format(
      "{}. The model leaves the shape of inputs {} open: the converter took them from the "
      "default shape [{}] (NHWC order), one shape for all of them; give their shape with "
      "--default-shape, or record their shapes in the model",
      cause, fmt::join(quoted, ", "), fmt::join(reader.default_shape, ",")));
}

}  // namespace kestrova_qnf::onnx_reader
