#include "kestrova_qnf/onnx_reader/onnx_importer.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <filesystem>
#include <climits>

#include "kestrova_qnf/core/allocation_budget.hpp"
#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/float32_range.hpp"
#include "kestrova_qnf/core/model_file.hpp"
#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/onnx_reader/importers/operand_steps.hpp"
#include "kestrova_qnf/onnx_reader/input_shapes.hpp"
#include "kestrova_qnf/onnx_reader/tensor_proto.hpp"

namespace kestrova_qnf {

// ---- module tables ----

const std::map<std::int64_t, DType>& onnx_type_map() {
  using TP = onnx::TensorProto;
  static const std::map<std::int64_t, DType> table = {
      {TP::FLOAT, dtypes::float32},       {TP::UINT8, dtypes::uint8},
      {TP::INT8, dtypes::int8},           {TP::UINT16, dtypes::uint16},
      {TP::INT16, dtypes::int16},         {TP::INT32, dtypes::int32},
      {TP::INT64, dtypes::int64},         {TP::BOOL, dtypes::bool_},
      {TP::FLOAT16, dtypes::float16},     {TP::DOUBLE, dtypes::float64},
      {TP::COMPLEX64, dtypes::complex64}, {TP::COMPLEX128, dtypes::complex128},
      {TP::UINT32, dtypes::uint32},       {TP::UINT64, dtypes::uint64},
      {TP::STRING, dtypes::object}};
  return table;
}

DType onnx_type(std::int64_t code) {
  const auto& table = onnx_type_map();
  auto it = table.find(code);
  if (it == table.end()) throw KeyError(std::to_string(code));
  return it->second;
}

// ---- construction ----

ONNXImporter::ONNXImporter(ONNXModelInput input_model, std::string input_format_value,
                           std::int64_t batch_value, std::optional<IntList> default_shape_value,
                           std::optional<SubgraphNames> subgraph_names,
                           DType model_input_type_value) {
  if (auto* path = std::get_if<std::string>(&input_model)) {
    // The size first, so that a model too large gets the same words as one in memory.
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(*path, error);
    if (!error && size > onnx_reader::kMaxModelBytes) {
      throw ValueError(onnx_reader::model_too_large(*path, size));
    }
    model_path_ = *path;
    const FileContents file = read_model_file(*path, "ONNX model", onnx_reader::kMaxModelBytes);
    // The file's buffer is the reader's own: its weights may be moved into alignment.
    parsed_ = onnx_reader::parse_model(file.data, file.bytes(), true);
  } else {
    const ModelBytes& given = std::get<ModelBytes>(input_model);
    if (!given) throw ValueError("No ONNX model bytes were given");
    note_model_input(given->size());
    parsed_ = onnx_reader::parse_model(given, *given, false);
  }
  model_ = parsed_.model;
  onnx_graph = &model_->graph();
  check_names();

  input_format = std::move(input_format_value);
  default_shape = default_shape_value ? std::move(*default_shape_value) : IntList{1, 224, 224, 3};
  batch = batch_value;
  if (subgraph_names) {
    trim_input_names = std::move(subgraph_names->first);
    trim_output_names = std::move(subgraph_names->second);
  }
  model_input_type = model_input_type_value;
}

ONNXImporter::~ONNXImporter() = default;

void ONNXImporter::check_names() const {
  const auto check = [](const std::string& text, std::string_view what) {
    if (!valid_utf8(text)) {
      throw ValueError(fmt::format("The ONNX model holds a {} that is not valid UTF-8", what));
    }
  };
  const onnx::GraphProto& g = *onnx_graph;
  for (const auto& v : g.input()) check(v.name(), "graph input name");
  for (const auto& v : g.output()) check(v.name(), "graph output name");
  for (const auto& t : g.initializer()) check(t.name(), "initializer name");
  for (const auto& n : g.node()) {
    check(n.op_type(), "node op type");
    check(n.name(), "node name");
    for (const auto& s : n.input()) check(s, "node input name");
    for (const auto& s : n.output()) check(s, "node output name");
  }
}

// Open batch dimensions, which the batch size closes, are said once for all inputs. A
// default shape other than the built-in one that no input takes (every model input and cut
// input records a shape of its own, open in the batch at most) changes nothing: said in the
// same line, so that no line says the batch the option gives was taken.
namespace {
void note_open_batches(const ONNXImporter& reader) {
  std::vector<std::string> quoted;
  for (const auto& name : reader.open_batch_inputs) quoted.push_back("'" + name + "'");
  const auto open_batch_said = [&](std::string_view the) {
    return fmt::format("{} model leaves the batch dimension of input{} {} open; the converted model takes a batch "
                       "of {}",
                       the, quoted.size() == 1 ? "" : "s", fmt::join(quoted, ", "), reader.batch);
  };
  const IntList& default_shape = reader.default_shape;
  const bool default_unused =
      default_shape != IntList{1, 224, 224, 3} && onnx_reader::inputs_taking_default_shape(reader).empty();
  if (!default_unused) {
    if (!quoted.empty()) print_warning(open_batch_said("The"));
  } else if (quoted.empty()) {
    print_warning(fmt::format("default_shape (--default-shape {}) changes nothing: every input of the model has a "
                              "shape of its own",
                              fmt::join(default_shape, ",")));
  } else {
    print_warning(fmt::format("default_shape (--default-shape {}) changes nothing: every input of the model has a "
                              "shape of its own but the batch, which the batch size closes ({})",
                              fmt::join(default_shape, ","), open_batch_said("the")));
  }
}
}  // namespace

// ---- the run ----

ReaderResult ONNXImporter::run(bool clean_up) {
  // Nothing to convert: no graph (an empty file parses as a model without one), or a graph
  // that lists no outputs where none are requested.
  if (!model_->has_graph()) refuse_nothing_to_convert("ONNX", model_path_, "no graph");
  if (onnx_graph->output_size() == 0 && trim_output_names.empty()) {
    refuse_nothing_to_convert("ONNX", model_path_, "no graph outputs");
  }
  for (const auto& out : onnx_graph->output()) output_names.push_back(out.name());
  generate_import_graph();
  import_inputs();
  import_constants();
  // (A shape error of a node that an input of the default shape reaches says so there.)
  import_nodes();
  onnx_nodes = static_cast<std::int64_t>(onnx_graph->node_size());
  print("ONNX model has {} nodes", onnx_nodes);
  orig_nodes = static_cast<std::int64_t>(nxgraph.number_of_nodes());
  print("Imported model has {} nodes", orig_nodes);
  try {
    if (clean_up) {
      clean_graph();
    } else {
      const LayersAskedKept asked(nxgraph, output_names, input_names);
      prune_graph(nxgraph, output_names, input_names);
    }
  } catch (const Error& e) {
    // A shape error (a ValueError, an index an extent does not hold) after an input took the
    // default shape is no fault of the model file.
    if (dynamic_cast<const ValueError*>(&e) == nullptr && dynamic_cast<const IndexError*>(&e) == nullptr) throw;
    onnx_reader::rethrow_with_default_shape_note(*this, e);
  }
  // A scalar the model delivers as an output keeps rank 0 there; its readers read it as [1].
  keep_scalar_outputs(nxgraph, output_names, [this](const std::string& name) {
    return onnx_reader::declared_constant_rank(*this, name) == std::size_t{0};
  });
  opt_nodes = static_cast<std::int64_t>(nxgraph.number_of_nodes());
  print("Cleaned model has {} nodes", opt_nodes);
  note_open_batches(*this);
  check_shapes_closed();
  ReaderResult result{std::move(nxgraph), std::move(input_names), std::move(output_names), {}, {}};
  // A model input or output holds the source's NCHW tensor in NHWC order when the
  // conversion laid its node out (or folded its transposes into the input), unless a
  // cancelled transpose pair handed an output the source's own tensor.
  outputs_as_in_source.resize(result.outputs.size(), false);
  for (const auto& name : result.inputs) {
    const bool relaid = relaid_inputs.count(name) != 0 || relaid_nodes.count(name) != 0;
    result.input_layouts.push_back(relaid ? kNhwcOfNchw : kSourceLayout);
  }
  for (std::size_t i = 0; i < result.outputs.size(); ++i) {
    const bool relaid = !outputs_as_in_source[i] && relaid_nodes.count(result.outputs[i]) != 0;
    result.output_layouts.push_back(relaid ? kNhwcOfNchw : kSourceLayout);
  }
  return result;
}

// The batch size closed each open batch where the input was read (input_record), and the
// default shape every other open dimension: no shape of the graph is open. One that is was
// computed by a step that lost the closed extent, a fault of the reader; it is refused naming
// the node, never closed here by taking one of its entries for the batch.
void ONNXImporter::check_shapes_closed() {
  for (const auto& [name, record] : nxgraph.nodes_with_data()) {
    const Value* shape = record->get("output_shape");
    if (shape == nullptr || !shape->is_int_list()) continue;
    const IntList& dims = shape->as_int_list();
    if (std::none_of(dims.begin(), dims.end(), [](std::int64_t d) { return d < 0; })) continue;
    const Value* op = record->get("op");
    throw AssertionFailure(fmt::format(
        "The ONNX reader gave node '{}' ({}) the shape [{}], with an open extent; every input's "
        "shape is closed when it is read, so every shape computed from it must be",
        name, op != nullptr && op->is_text() ? op->as_text() : std::string("?"), fmt::join(dims, ", ")));
  }
}

// ---- shared steps ----

IntList ONNXImporter::calc_binary_shape(const IntList& x, const IntList& y) {
  return kestrova_qnf::calc_binary_shape(x, y);
}

std::string ONNXImporter::fill(std::string_view message, std::string_view value) {
  const auto at = message.find("%s");
  if (at == std::string_view::npos) return std::string(message);
  std::string out(message.substr(0, at));
  out += value;
  out += message.substr(at + 2);
  return out;
}

IntList ONNXImporter::default_shape_for(const std::string& format) const {
  if (format == "nchw" && default_shape.size() == 4) {
    return {default_shape[0], default_shape[3], default_shape[1], default_shape[2]};
  }
  return default_shape;
}

bool ONNXImporter::needed_by_outputs(const std::string& name) {
  if (!needed_by_outputs_) needed_by_outputs_ = nodes_reaching(import_nxgraph, output_names);
  return needed_by_outputs_->count(name) != 0;
}

std::int64_t ONNXImporter::opset_version() const {
  for (const auto& set : model_->opset_import()) {
    if (set.domain().empty() || set.domain() == "ai.onnx") return set.version();
  }
  return 1;
}

NdArray ONNXImporter::tensor_array(const onnx::TensorProto& tensor, std::string_view name) const {
  const auto kept = parsed_.raw_data.find(&tensor);
  NdArray array = kept != parsed_.raw_data.end()
                      ? onnx_reader::decode_tensor(tensor, kept->second, name, parsed_.buffer)
                      : onnx_reader::decode_tensor(tensor, name, model_);
  const std::int64_t code = tensor.data_type();
  if (code == onnx::TensorProto::FLOAT16 || code == onnx::TensorProto::BFLOAT16) {
    // A QNF file holds no 16-bit floats: the values are widened to float32, exactly.
    print_warning(fmt::format("tensor '{}' holds {} values; the converter widens them to float32",
                              name, onnx_type_name(code)));
    if (array.dtype() == dtypes::float16) array = astype(array, dtypes::float32);
  }
  // A QNF file holds floats as float32: float64 values it cannot hold are refused here, by
  // the tensor's name, before anything computes with them.
  refuse_values_beyond_float32(array, name);
  return array;
}

}  // namespace kestrova_qnf
