// Importers of the tensor-shape operators.
#include "kestrova_qnf/zidud_reader/importer_template.hpp"

namespace kestrova_qnf::zidud_reader {

ImporterTable shape_importers() { return {}; }

}  // namespace kestrova_qnf::zidud_reader
