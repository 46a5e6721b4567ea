// Weight and window layer encoders: model inputs, constants, variables, conv and
// transpose_conv, pooling, dense/linear/matmul, batch normalisation, GRU and reductions.
// Each encoder is a KestrovaExporter member declared in kestrova_exporter.hpp and listed
// in the table below (see encoder_table.hpp for how to add one).

#include "kestrova_qnf/model_writer/encoders/encoder_steps.hpp"
#include "kestrova_qnf/model_writer/encoders/encoder_table.hpp"

namespace kestrova_qnf {

EncoderEntries weight_encoders() {
  return {};
}

}  // namespace kestrova_qnf
