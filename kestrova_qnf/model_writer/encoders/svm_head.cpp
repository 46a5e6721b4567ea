// The SVM classifier head appended after the graph's layers (the writer's svm option).

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"

namespace kestrova_qnf {

// Not written yet: the weight and window encoders bring it.
void KestrovaExporter::export_svm(BetterBuilder& /*builder*/, DriverInterface& /*graph*/,
                                  LayersMap& /*layers_map*/, LayerCounter& /*layer_index*/,
                                  std::vector<LayerOffset>& /*layers*/,
                                  const std::string& /*svm*/) {
  throw AttributeError("KestrovaExporter has no export_svm yet");
}

}  // namespace kestrova_qnf
