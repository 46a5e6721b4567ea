// The constant layer of an extra constant (the writer's ext_constants option).

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"

namespace kestrova_qnf {

// Not written yet: the weight and window encoders bring it.
LayerOffset KestrovaExporter::export_external_constant(BetterBuilder& /*builder*/,
                                                       const std::string& /*name*/,
                                                       const NdArray& /*np_array*/) {
  throw AttributeError("KestrovaExporter has no export_external_constant yet");
}

}  // namespace kestrova_qnf
