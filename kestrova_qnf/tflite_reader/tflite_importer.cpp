#include "kestrova_qnf/tflite_reader/tflite_importer.hpp"

#include <algorithm>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "kestrova_qnf/core/allocation_budget.hpp"
#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/logger.hpp"
#include "kestrova_qnf/core/model_file.hpp"
#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/conversion_rules/state_layout.hpp"
#include "kestrova_qnf/conversion_rules/subgraph_request.hpp"
#include "tflite_generated.h"

namespace kestrova_qnf {

namespace ts = tflite_schema;

namespace {

// FlatBuffers buffers are addressed with 32-bit offsets: nothing larger is a valid model.
constexpr std::uint64_t kMaxModelBytes = FLATBUFFERS_MAX_BUFFER_SIZE - 1;

// The root table of verified model bytes. The verifier checks every offset, vector, string
// and table (every options table included) against the buffer's bounds; the file
// identifier is not required.
const ts::Model* verified_model(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxModelBytes)
    throw ValueError("The buffer is too large to be a TFLite model");
  flatbuffers::Verifier::Options opts;
  opts.max_tables = std::max<flatbuffers::uoffset_t>(
      opts.max_tables, static_cast<flatbuffers::uoffset_t>(bytes.size() / 8));
  // TFLite writers put the identifier "TFL3" at bytes 4-7. An ONNX model (a protobuf
  // ModelProto) opens with its ir_version field (tag byte 0x08, a one-byte varint) and the
  // tag of a further field (producer name, graph, opset imports, ...); a FlatBuffer opens
  // with its root offset, whose third byte is 0 in any file under 16 MiB.
  const bool identified =
      bytes.size() >= 8 && std::string_view(reinterpret_cast<const char*>(bytes.data()) + 4, 4) == "TFL3";
  const bool looks_like_onnx = bytes.size() >= 3 && bytes[0] == 0x08 && bytes[1] >= 1 &&
                               bytes[1] < 0x80 && ((bytes[2] & 7) == 0 || (bytes[2] & 7) == 2) &&
                               (bytes[2] >> 3) >= 2;
  const std::string unidentified =
      "The model is not a valid TFLite model: the file lacks the TFLite identifier 'TFL3' at "
      "bytes 4-7";
  if (!identified && looks_like_onnx) {
    throw ValueError(unidentified +
                     ", and its bytes look like an ONNX model (a protobuf ModelProto): name the "
                     "file with the suffix '.onnx'");
  }
  flatbuffers::Verifier verifier(bytes.data(), bytes.size(), opts);
  if (!verifier.VerifyBuffer<ts::Model>(nullptr)) {
    if (!identified) {
      throw ValueError(unidentified + ", and its bytes are no FlatBuffers structure of a model");
    }
    throw ValueError(
        "The model is not a valid TFLite model: its FlatBuffers structure is malformed "
        "(truncated, or offsets pointing outside the " +
        std::to_string(bytes.size()) + " bytes)");
  }
  return ts::GetModel(bytes.data());
}


}  // namespace

// ---- module tables ----

const std::map<std::int64_t, DType>& tflite_type_map() {
  static const std::map<std::int64_t, DType> table = {
      {0, dtypes::float32},   {1, dtypes::float16}, {2, dtypes::int32},   {3, dtypes::uint8},
      {4, dtypes::int64},     {5, dtypes::object},  {6, dtypes::bool_},   {7, dtypes::int16},
      {8, dtypes::complex64}, {9, dtypes::int8},    {10, dtypes::float64}};
  return table;
}

const std::map<std::int64_t, std::string>& activation_map() {
  static const std::map<std::int64_t, std::string> table = {
      {0, "linear"}, {1, "relu"}, {3, "relu6"}, {4, "tanh"}};
  return table;
}

// ---- construction ----

TFLiteImporter::TFLiteImporter(TFLiteModelInput input_model, Value input_format_value,
                               Value batch_value, std::optional<SubgraphNames> subgraph_names) {
  if (auto* path = std::get_if<std::string>(&input_model)) {
    model_path_ = *path;
    FileContents file = read_model_file(*path, "TFLite model", kMaxModelBytes);
    bytes_ = file.bytes();
    bytes_owner_ = std::move(file.data);
  } else {
    ModelBytes given = std::get<ModelBytes>(std::move(input_model));
    if (!given) throw ValueError("No TFLite model bytes were given");
    bytes_ = {given->data(), given->size()};
    bytes_owner_ = std::move(given);
    note_model_input(bytes_.size());
  }
  tflite_model = verified_model(bytes_);

  const auto* subgraphs = tflite_model->subgraphs();
  if (subgraphs == nullptr || subgraphs->size() == 0) {
    refuse_nothing_to_convert("TFLite", model_path_, "no subgraph");
  }
  if (subgraphs->size() > 1) {
    print_warning(
        "WARNING: The TFLite model holds " + std::to_string(subgraphs->size()) +
        " subgraphs; the TFLite reader imports the first, the model's main graph (the others "
        "are bodies of control-flow operators, which the reader does not import)");
  }
  tflite_graph = subgraphs->Get(0);

  input_format = std::move(input_format_value);
  batch = std::move(batch_value);
  gen_opcode_dict();
  if (subgraph_names) {
    trim_input_names = std::move(subgraph_names->first);
    trim_output_names = std::move(subgraph_names->second);
  }
  calc_warning_message =
      "Calculations are unable to provide output shape, using tensor shape, which may be "
      "incorrect in specific cases.";
  calc_not_implemented_message = "Calculation not implemented for %s";
  op_not_supported_message = "Operation %s not supported";
}

void TFLiteImporter::gen_enum_dict(const std::vector<std::pair<std::string, std::int64_t>>& source,
                                   std::map<std::int64_t, std::string>& dest_dict) {
  std::vector<const std::pair<std::string, std::int64_t>*> members;
  for (const auto& m : source) members.push_back(&m);
  std::stable_sort(members.begin(), members.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* m : members) {
    if (!m->first.empty() && m->first.front() == '_') continue;
    dest_dict[m->second] = m->first;
  }
}

void TFLiteImporter::gen_opcode_dict() {
  static const std::map<std::int64_t, std::string> names = [] {
    std::vector<std::pair<std::string, std::int64_t>> members;
    for (const auto v : ts::EnumValuesBuiltinOperator()) {
      members.emplace_back(ts::EnumNameBuiltinOperator(v), static_cast<std::int64_t>(v));
    }
    std::map<std::int64_t, std::string> out;
    gen_enum_dict(members, out);
    return out;
  }();
  const auto* codes = tflite_model->operator_codes();
  if (codes == nullptr) return;
  for (flatbuffers::uoffset_t i = 0; i < codes->size(); ++i) {
    const ts::OperatorCode* code = codes->Get(i);
    // Files from before the 32-bit field hold the code in the 8-bit one only; newer writers
    // fill both (the 8-bit one capped at 127). The larger of the two is the operator.
    const std::int64_t builtin = std::max<std::int64_t>(
        static_cast<std::int64_t>(code->builtin_code()), code->deprecated_builtin_code());
    auto it = names.find(builtin);
    if (it == names.end()) {
      throw ValueError("Operator code " + std::to_string(i) + " holds the builtin operator code " +
                       std::to_string(builtin) + ", which the TFLite schema this reader knows does not define");
    }
    opcode_dict[i] = it->second;
  }
}

// ---- the run ----

ReaderResult TFLiteImporter::run() {
  // Nothing to convert: a main subgraph that lists no outputs, where none are requested.
  if ((tflite_graph->outputs() == nullptr || tflite_graph->outputs()->size() == 0) && trim_output_names.empty()) {
    refuse_nothing_to_convert("TFLite", model_path_, "no outputs in its main subgraph");
  }
  generate_import_graph();
  import_inputs();
  import_constants();
  import_operations();
  refuse_unsupported_outputs();
  // Every output has a node by now, unless no operator writes it and it holds no data.
  for (const auto& name : output_names) {
    if (nxgraph.has_node(name)) continue;
    const auto it = std::find(tensor_names_.begin(), tensor_names_.end(), name);
    const std::string index =
        it == tensor_names_.end() ? std::string() : " (tensor " + std::to_string(it - tensor_names_.begin()) + ")";
    throw ValueError("The model output '" + escape_log_text(name) + "'" + index +
                     " is written by no operator and holds no data: nothing computes it");
  }
  print("Imported model has {} nodes", nxgraph.number_of_nodes());
  clean_graph();
  // A scalar the model delivers as an output keeps rank 0 there; its readers read it as [1].
  keep_scalar_outputs(nxgraph, output_names,
                      [this](const std::string& name) { return scalar_constants_.count(name) != 0; });
  print("Cleaned model has {} nodes", nxgraph.number_of_nodes());
  // The operators the file holds as layers of type none, where their nodes remain.
  std::vector<std::string> none_layers;
  for (const auto& [node, description] : none_layers_) {
    if (nxgraph.has_node(node) && written_as_none(model_graph::op_of(nxgraph.node(node)))) {
      none_layers.push_back(description);
    }
  }
  warn_layers_of_type_none(none_layers);
  // The graph is handed over, not copied: nxgraph is empty afterwards.
  return ReaderResult{std::move(nxgraph), input_names, output_names, {}, {}};
}

void TFLiteImporter::clean_graph() {
  // The layers the host asks for are kept as the outputs are.
  const LayersAskedKept asked(nxgraph, output_names, input_names);
  modify_to_constants();
  clean_filters();
  fold_padding();
  expand_activations();
  // Cut to requested inputs, the model inputs the outputs still read past the cut stay, as
  // the finished graph says (a SHAPE computed at import reads none).
  input_names = inputs_past_cut(nxgraph, trim_input_names, input_names, output_names);
  prune_graph();
  // A copy into a filter state writes its source in the filter's layout (state_layout.hpp).
  lay_out_copy_sources(nxgraph, [](const std::string&) { return false; });
}

// A model input that nothing the outputs need reads stays an input of the file.
void TFLiteImporter::prune_graph() {
  kestrova_qnf::prune_graph(nxgraph, output_names, input_names);
  note_unread_inputs(nxgraph, input_names, output_names, true);
}

IntList TFLiteImporter::calc_binary_shape(const IntList& x, const IntList& y) {
  return kestrova_qnf::calc_binary_shape(x, y);
}

// ---- model access ----

std::size_t TFLiteImporter::tensor_count() const {
  const auto* tensors = tflite_graph->tensors();
  return tensors == nullptr ? 0 : tensors->size();
}

const ts::Tensor& TFLiteImporter::tensor(std::int64_t index) const {
  const std::size_t n = tensor_count();
  if (index < 0 || static_cast<std::uint64_t>(index) >= n) {
    throw IndexError("Tensor index " + std::to_string(index) +
                     " is out of range: the subgraph has " + std::to_string(n) + " tensors");
  }
  return *tflite_graph->tensors()->Get(static_cast<flatbuffers::uoffset_t>(index));
}

void TFLiteImporter::decode_tensor_names() {
  const std::size_t n = tensor_count();
  std::vector<std::string> names;
  names.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const flatbuffers::String* name =
        tflite_graph->tensors()->Get(static_cast<flatbuffers::uoffset_t>(i))->name();
    // Nodes are named after tensors: a tensor without a name cannot become a node, and
    // empty names would all join into one node.
    if (name == nullptr || name->size() == 0) {
      throw ValueError("Tensor " + std::to_string(i) +
                       " of the TFLite model has no name; the reader names every node "
                       "after its tensor");
    }
    if (!valid_utf8(name->string_view())) {
      throw ValueError("The name of tensor " + std::to_string(i) +
                       " of the TFLite model is not valid UTF-8");
    }
    names.emplace_back(name->c_str(), name->size());
  }
  // Tensors are identified by index, so two may share a name; every node is named after its
  // tensor, so each tensor gets a name of its own. The source name stays with the model's
  // inputs first, then its outputs, then the tensor of lowest index; a repeat becomes
  // name_1, name_2, ..., the first that no tensor of the model is named and that is not yet
  // given.
  std::unordered_map<std::string, std::size_t> first_holder;
  bool repeated = false;
  for (std::size_t i = 0; i < n; ++i) {
    repeated = !first_holder.emplace(names[i], i).second || repeated;
  }
  if (repeated) {
    std::vector<std::size_t> order;
    std::vector<bool> placed(n, false);
    const auto place = [&](std::int64_t index) {
      if (index >= 0 && static_cast<std::size_t>(index) < n && !placed[static_cast<std::size_t>(index)]) {
        placed[static_cast<std::size_t>(index)] = true;
        order.push_back(static_cast<std::size_t>(index));
      }
    };
    if (const auto* inputs = tflite_graph->inputs()) for (const auto index : *inputs) place(index);
    if (const auto* outputs = tflite_graph->outputs()) for (const auto index : *outputs) place(index);
    for (std::size_t i = 0; i < n; ++i) place(static_cast<std::int64_t>(i));
    std::unordered_set<std::string> given;
    std::vector<std::string> unique(n);
    const Graph no_nodes;
    for (const std::size_t i : order) {
      const std::string& base = names[i];
      // The first holder keeps the model's name, even one the host asks for a boundary (a name
      // of the model's own is never made up); the repeats are made names, which give way.
      std::string name = given.count(base) == 0
                             ? base
                             : model_graph::unique_node_name(no_nodes, base, [&](const std::string& candidate) {
                                 return given.count(candidate) != 0 || first_holder.count(candidate) != 0;
                               });
      given.insert(name);
      unique[i] = std::move(name);
    }
    names = std::move(unique);
  }
  tensor_names_ = std::move(names);
  names_decoded_ = true;
}

const std::string& TFLiteImporter::tensor_name(std::int64_t index) {
  tensor(index);  // range check
  if (!names_decoded_) decode_tensor_names();
  return tensor_names_[static_cast<std::size_t>(index)];
}

}  // namespace kestrova_qnf
