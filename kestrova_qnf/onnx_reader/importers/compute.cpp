// Compute operators: convolutions, pooling, dense, normalisation, clip, pad, cast, GRU, ...
#include "kestrova_qnf/onnx_reader/importer_template.hpp"

namespace kestrova_qnf::onnx_reader {

ImporterTable compute_importers() { return {}; }

}  // namespace kestrova_qnf::onnx_reader
