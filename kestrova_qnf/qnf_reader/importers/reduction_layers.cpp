// Reductions, batch normalisation, and the layer types that make no node.
//
// A reduction takes keep_dims from element 0 of its first parameter's int16 data and its
// axes from the second parameter's Shape, as stored (not sorted, negative axes kept). A
// batch normalisation reads its six operands: input, mean, variance, offset, scale and
// epsilon (the name of the constant that holds it). GRU, image-standardisation, SVM and
// final layers are skipped: the walk records their names, and a later layer that reads one
// is refused.
#include "kestrova_qnf/qnf_reader/importer_table.hpp"

namespace kestrova_qnf::qnf_reader {

namespace {

void import_reduction(QNFImporter& reader, const LayerView& layer, const char* op) {
  const Record keys{{"op", op},
                    {"input", reader.operand(layer, 0)},
                    {"axes", layer.Params(1).Shape()},
                    {"keep_dims", layer.Params(0).DataI16(0)},
                    {"output_shape", layer.Shape()}};
  reader.add_layer_node(layer, keys, {keys.at("input").as_text()});
}

#define KQ_REDUCTION_HANDLER(op) \
  void import_##op(QNFImporter& reader, const LayerView& layer) { import_reduction(reader, layer, #op); }
KQ_REDUCTION_HANDLER(sum_reduce)
KQ_REDUCTION_HANDLER(min_reduce)
KQ_REDUCTION_HANDLER(max_reduce)
KQ_REDUCTION_HANDLER(mean_reduce)
KQ_REDUCTION_HANDLER(prod_reduce)
#undef KQ_REDUCTION_HANDLER

void import_batch_normalization(QNFImporter& reader, const LayerView& layer) {
  static constexpr const char* kRoles[] = {"input", "mean", "variance", "offset", "scale", "epsilon"};
  Record keys{{"op", "batch_normalization"}};
  std::vector<std::string> operands;
  for (std::size_t j = 0; j < std::size(kRoles); ++j) {
    operands.push_back(reader.operand(layer, j));
    keys.set(kRoles[j], operands.back());
  }
  keys.set("output_shape", layer.Shape());
  reader.add_layer_node(layer, keys, operands);
}

// A skipped layer reads nothing and adds nothing.
void import_skipped(QNFImporter&, const LayerView&) {}

}  // namespace

ImporterTable reduction_importers() {
  return {{"sum_reduce", &import_sum_reduce},
          {"min_reduce", &import_min_reduce},
          {"max_reduce", &import_max_reduce},
          {"mean_reduce", &import_mean_reduce},
          {"prod_reduce", &import_prod_reduce},
          {"batch_normalization", &import_batch_normalization}};
}

ImporterTable skipped_importers() {
  ImporterTable table;
  for (const std::string_view op : {"cudnn_gru", "image_standardize", "svm", "svm_update_kernel",
                                    "svm_decision_stats", "svm_soft_probability", "final"}) {
    table.push_back({op, &import_skipped, false});
  }
  return table;
}

}  // namespace kestrova_qnf::qnf_reader
