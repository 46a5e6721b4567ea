// The four-entry NHWC window lists of the convolution and pooling importers.
#include "kestrova_qnf/tflite_reader/importer_table.hpp"

namespace kestrova_qnf::tflite_reader {

IntList nhwc(std::int64_t h, std::int64_t w, std::int64_t outer) { return {outer, h, w, outer}; }

}  // namespace kestrova_qnf::tflite_reader
