// Tensor-shape operations (concat, stack, unstack, split, slice, reshape, squeeze,
// unsqueeze, transpose). Their importers are listed here as they are written.
#include "kestrova_qnf/nnef_reader/importer_table.hpp"

namespace kestrova_qnf::nnef_reader {

ImporterTable shape_importers() { return {}; }

}  // namespace kestrova_qnf::nnef_reader
