// Importers of the layer, pooling, reduction and element-wise operators.
#include "kestrova_qnf/zidud_reader/importer_template.hpp"

namespace kestrova_qnf::zidud_reader {

ImporterTable layer_importers() { return {}; }

}  // namespace kestrova_qnf::zidud_reader
