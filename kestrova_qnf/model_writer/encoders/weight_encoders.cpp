// Weight and window layer encoders: model inputs, constants, variables, conv and
// transpose_conv, pooling, dense/linear/matmul, batch normalisation, GRU and reductions.
// Each encoder is a KestrovaExporter member declared in kestrova_exporter.hpp and listed
// in the table below (see encoder_table.hpp for how to add one); the members are defined
// in the family files named beside them.

#include "kestrova_qnf/model_writer/encoders/encoder_table.hpp"

namespace kestrova_qnf {

EncoderEntries weight_encoders() {
  using K = KestrovaExporter;
  return {
      {"external", &K::export_external},                        // data_layer_encoders.cpp
      {"constant", &K::export_constant},
      {"variable", &K::export_variable},
      {"conv", &K::export_conv},                                // conv_encoders.cpp
      {"transpose_conv", &K::export_transpose_conv},
      {"avg_pool", &K::export_avg_pool},                        // pool_encoders.cpp
      {"max_pool", &K::export_max_pool},
      {"dense", &K::export_dense},                              // matmul_encoders.cpp
      {"linear", &K::export_linear},
      {"matmul", &K::export_matmul},
      {"batch_normalization", &K::export_batch_normalization},  // batchnorm_gru_encoders.cpp
      {"cudnn_gru", &K::export_cudnn_gru},
      {"max_reduce", &K::export_max_reduce},                    // reduction_encoders.cpp
      {"mean_reduce", &K::export_mean_reduce},
      {"min_reduce", &K::export_min_reduce},
      {"prod_reduce", &K::export_prod_reduce},
      {"sum_reduce", &K::export_sum_reduce},
  };
}

}  // namespace kestrova_qnf
