// Importers of the TFLite element-wise operators.
#include "kestrova_qnf/tflite_reader/importer_template.hpp"

namespace kestrova_qnf::tflite_reader {

ImporterTable elementwise_importers() { return {}; }

}  // namespace kestrova_qnf::tflite_reader
