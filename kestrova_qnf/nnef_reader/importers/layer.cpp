// Window and matrix operations: conv, box, pooling, pad, linear, matmul, sample, separable
// convolutions, batch normalisation. Their importers are listed here as they are written.
#include "kestrova_qnf/nnef_reader/importer_table.hpp"

namespace kestrova_qnf::nnef_reader {

ImporterTable layer_importers() { return {}; }

}  // namespace kestrova_qnf::nnef_reader
