// Elementwise and shape layer encoders: one-, two- and n-input element-wise operations,
// concat, leaky_relu, pad, reshape, resize, rsqrt, slice, softmax, swish and transpose.
// Each encoder is a KestrovaExporter member declared in kestrova_exporter.hpp and listed
// in the table below (see encoder_table.hpp for how to add one).

#include "kestrova_qnf/model_writer/encoders/encoder_steps.hpp"
#include "kestrova_qnf/model_writer/encoders/encoder_table.hpp"

namespace kestrova_qnf {

EncoderEntries elementwise_encoders() {
  return {};
}

}  // namespace kestrova_qnf
