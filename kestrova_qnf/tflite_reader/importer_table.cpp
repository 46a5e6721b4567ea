// The one table from builtin operator name to importer.
#include <algorithm>
#include <string>

#include "kestrova_qnf/core/table_join.hpp"
#include "kestrova_qnf/tflite_reader/importer_table.hpp"

namespace kestrova_qnf::tflite_reader {

namespace ts = tflite_schema;

namespace {

// Operators the reader recognises but does not convert: each is reported exactly like an
// operator without an importer.
// clang-format off
constexpr std::string_view kNotSupported[] = {
    "DEPTH_TO_SPACE", "EMBEDDING_LOOKUP", "HASHTABLE_LOOKUP", "L2_POOL_2D",
    "LOCAL_RESPONSE_NORMALIZATION", "LSH_PROJECTION", "LSTM", "RELU_N1_TO_1", "RNN",
    "SPACE_TO_DEPTH", "SVDF", "CONCAT_EMBEDDINGS", "SKIP_GRAM", "CALL",
    "EMBEDDING_LOOKUP_SPARSE", "UNIDIRECTIONAL_SEQUENCE_RNN", "GATHER",
    "UNIDIRECTIONAL_SEQUENCE_LSTM", "BIDIRECTIONAL_SEQUENCE_RNN", "TOPK_V2", "LOG_SOFTMAX",
    "DELEGATE", "BIDIRECTIONAL_SEQUENCE_LSTM", "MAXIMUM", "ARG_MAX", "MINIMUM", "LESS",
    "GREATER", "GREATER_EQUAL", "LESS_EQUAL", "SELECT", "SPARSE_TO_DENSE", "TILE", "EQUAL",
    "NOT_EQUAL", "LOG", "SUM", "RSQRT", "POW", "ARG_MIN", "FAKE_QUANT", "REDUCE_PROD",
    "REDUCE_MAX", "LOGICAL_OR", "ONE_HOT", "LOGICAL_AND", "LOGICAL_NOT", "REDUCE_MIN",
    "FLOOR_DIV", "REDUCE_ANY", "SQUARE", "ZEROS_LIKE", "FLOOR_MOD", "RANGE",
    "SQUARED_DIFFERENCE", "MIRROR_PAD", "UNIQUE", "CEIL", "REVERSE_V2", "ADD_N", "GATHER_ND",
    "WHERE", "RANK", "REVERSE_SEQUENCE", "MATRIX_DIAG", "MATRIX_SET_DIAG", "ROUND", "IF",
    "WHILE", "NON_MAX_SUPPRESSION_V4", "NON_MAX_SUPPRESSION_V5", "SCATTER_ND", "SELECT_V2",
    "DENSIFY", "SEGMENT_SUM", "BATCH_MATMUL"};
// clang-format on

void import_not_supported(TFLiteImporter& reader, const ts::Operator& op) {
  // Adds no node: the member records the operator and marks its outputs as missing, so operators
  // that read them are passed over later in the walk.
  reader.import_unknown(op);
}

void import_CUSTOM(TFLiteImporter& reader, const ts::Operator& op) { reader.import_CUSTOM(op); }

// Importers exist for builtin codes 0 (ADD) to 126 (BATCH_MATMUL) only.
constexpr auto kLastImportedCode = ts::BuiltinOperator::BATCH_MATMUL;

// Serves as the name check for the join in importer_table(). A name must match a schema member
// exactly and lie within the code limit: "GATHER" passes, while "GELU" (code 150) is a schema
// member but fails.
bool importable_name(std::string_view name) {
  for (const auto v : ts::EnumValuesBuiltinOperator()) {
    if (v <= kLastImportedCode && name == ts::EnumNameBuiltinOperator(v)) return true;
  }
  return false;
}

}  // namespace

ImporterTable core_importers() {
  ImporterTable table{{"CUSTOM", &import_CUSTOM}};
  // All these names share one function, whose address has_importer() compares against. A separate
  // wrapper for one of them would make that operator count as importable. The keys are views of
  // string literals, so they stay valid for the life of the program.
  for (const auto name : kNotSupported) table.push_back({name, &import_not_supported});
  return table;
}

const std::unordered_map<std::string_view, Importer>& importer_table() {
  // Joined on the first call; later calls return the same map, so references to it stay valid.
  static const auto table = join_tables<Importer>(
      {core_importers(), elementwise_importers(), spatial_importers(), shape_importers()},
      importable_name, "TFLite importer", "no builtin operator from ADD to BATCH_MATMUL");
  return table;
}

bool has_importer(std::string_view builtin_name) {
  const auto& table = importer_table();
  const auto it = table.find(builtin_name);
  // The end test must come first, since the other two dereference the iterator. "GELU" fails it
  // for want of an entry; "GATHER" has one but fails on the shared function. On false,
  // import_operation() records an operator that reads a missing tensor instead of silently passing
  // over it.
  return it != table.end() && it->second != &import_not_supported && it->second != &import_CUSTOM;
}

}  // namespace kestrova_qnf::tflite_reader
