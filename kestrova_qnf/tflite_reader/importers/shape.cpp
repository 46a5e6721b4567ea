// Importers of the TFLite shape and layout operators.
#include "kestrova_qnf/tflite_reader/importer_template.hpp"

namespace kestrova_qnf::tflite_reader {

ImporterTable shape_importers() { return {}; }

}  // namespace kestrova_qnf::tflite_reader
