#include "kestrova_qnf/tflite_reader/tflite_importer.hpp"

#include <algorithm>
#include <memory>
#include <span>

#include "kestrova_qnf/core/allocation_budget.hpp"
#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/model_file.hpp"
#include "kestrova_qnf/conversion_rules/reader_common.hpp"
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
  flatbuffers::Verifier verifier(bytes.data(), bytes.size(), opts);
  if (!verifier.VerifyBuffer<ts::Model>(nullptr)) {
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
    throw ValueError("The TFLite model has no subgraph to import");
  }
  if (subgraphs->size() > 1) {
    print_warning(
        "WARNING: The TFLite Importer does not support                 multiple subgraphs, "
        "the first subgraph will be imported");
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
      "WARNING: Calculations are unable to provide                 output shape, using tensor "
      "shape, which may                 be incorrect in specific cases.";
  fuse_act_warning_message =
      "WARNING: Fused Activation Code %d not supported                 defaulting to no "
      "activation.";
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
    if (it == names.end()) throw KeyError(std::to_string(builtin));
    opcode_dict[i] = it->second;
  }
}

// ---- the run ----

ReaderResult TFLiteImporter::run() {
  generate_import_graph();
  import_inputs();
  import_constants();
  import_operations();
  refuse_unsupported_outputs();
  print("Imported model has {} nodes", nxgraph.number_of_nodes());
  clean_graph();
  print("Cleaned model has {} nodes", nxgraph.number_of_nodes());
  // The graph is handed over, not copied: nxgraph is empty afterwards.
  return ReaderResult{std::move(nxgraph), input_names, output_names, {}, {}};
}

void TFLiteImporter::clean_graph() {
  modify_to_constants();
  clean_filters();
  fold_padding();
  expand_activations();
  prune_graph();
}

void TFLiteImporter::prune_graph() { kestrova_qnf::prune_graph(nxgraph, output_names); }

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
  tensor_names_ = std::move(names);
  names_decoded_ = true;
}

const std::string& TFLiteImporter::tensor_name(std::int64_t index) {
  tensor(index);  // range check
  if (!names_decoded_) decode_tensor_names();
  return tensor_names_[static_cast<std::size_t>(index)];
}

}  // namespace kestrova_qnf
