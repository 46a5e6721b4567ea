// The layer-type table and the one table from op name to importer.
#include <string>
#include <utility>
#include <vector>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/table_join.hpp"
#include "kestrova_qnf/qnf_reader/importer_table.hpp"

namespace kestrova_qnf::qnf_reader {

// Maps the stored layer code to its op name. The map is built on the first call and lives until
// the program ends, so the reference stays valid. A type added here also needs an entry in one of
// the importer lists, otherwise importer_table() throws.
const std::map<std::int64_t, std::string>& layer_types() {
  static const std::map<std::int64_t, std::string> table = {
      {1, "external"},          {2, "constant"},
      {3, "variable"},          {10, "pad"},
      {11, "concat"},           {12, "slice"},
      {13, "transpose"},        {20, "add"},
      {21, "sub"},              {22, "mul"},
      {23, "div"},              {30, "abs"},
      {31, "sqrt"},             {32, "rsqrt"},
      {40, "sigmoid"},          {41, "tanh"},
      {42, "relu"},             {43, "relu6"},
      {44, "softmax"},          {50, "matmul"},
      {60, "conv"},             {61, "pool"},
      {70, "sum_reduce"},       {71, "min_reduce"},
      {72, "max_reduce"},       {73, "mean_reduce"},
      {74, "prod_reduce"},      {100, "cudnn_gru"},
      {101, "reshape"},         {102, "batch_normalization"},
      {110, "image_standardize"}, {120, "svm"},
      {121, "svm_update_kernel"}, {122, "svm_decision_stats"},
      {123, "svm_soft_probability"}, {124, "final"}};
  return table;
}

// Built once, on the first call. If a check throws, the static stays uninitialised and the next
// call builds and checks again.
const std::unordered_map<std::string_view, ImporterEntry>& importer_table() {
  static const std::unordered_map<std::string_view, ImporterEntry> table = [] {
    // `entries` points into these lists, so they must stay unchanged until the entries have been
    // copied into `out`.
    const std::vector<ImporterTable> lists = {source_importers(),      layout_importers(),
                                              elementwise_importers(), window_importers(),
                                              reduction_importers(),   skipped_importers()};
    // The shared join refuses an op name twice, an empty importer and an op name of no
    // layer type; it runs over (op, entry) pairs, an entry without importer standing empty.
    std::vector<std::pair<std::string_view, const ImporterEntry*>> entries;
    for (const ImporterTable& list : lists) {
      for (const ImporterEntry& entry : list) {
        entries.emplace_back(entry.op, entry.importer == nullptr ? nullptr : &entry);
      }
    }
    const auto is_layer_op = [](std::string_view op) {
      for (const auto& [code, name] : layer_types()) {
        if (name == op) return true;
      }
      return false;
    };
    // All lists go in as one, so an op that appears in two of them is refused here; the emplace
    // below would silently keep the first.
    const auto joined = join_tables<const ImporterEntry*>(
        {entries}, is_layer_op, "QNF layer importer", "the op name of no QNF layer type");
    std::unordered_map<std::string_view, ImporterEntry> out;
    for (const auto& [op, entry] : joined) out.emplace(op, *entry);
    // This is the opposite check to the join's: every layer type must have an importer. Without
    // one for code 124 the message would begin "QNF layer type 124 ('final')".
    for (const auto& [code, op] : layer_types()) {
      if (!out.count(op)) {
        throw AssertionFailure("QNF layer type " + std::to_string(code) + " ('" + op +
                               "') has no importer");
      }
    }
    return out;
  }();
  return table;
}

}  // namespace kestrova_qnf::qnf_reader
