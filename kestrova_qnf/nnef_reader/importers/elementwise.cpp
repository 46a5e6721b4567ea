// Element-wise operations (unary and binary arithmetic, activations, clamp, add_n,
// reductions, softmax). Their importers are listed here as they are written.
#include "kestrova_qnf/nnef_reader/importer_table.hpp"

namespace kestrova_qnf::nnef_reader {

ImporterTable elementwise_importers() { return {}; }

}  // namespace kestrova_qnf::nnef_reader
