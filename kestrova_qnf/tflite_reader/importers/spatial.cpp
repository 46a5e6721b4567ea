// Importers of the TFLite spatial operators.
#include "kestrova_qnf/tflite_reader/importer_template.hpp"

namespace kestrova_qnf::tflite_reader {

ImporterTable spatial_importers() { return {}; }

}  // namespace kestrova_qnf::tflite_reader
