// FULLY_CONNECTED becomes one "linear" node: A times B transposed (B holds one row per
// output feature) plus a bias. Without a bias input the node reads a constant of zeros made
// for it. Constant operands are multiplied out at once, under the fold rules of
// fold_rules.hpp.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestrova_qnf/conversion_rules/weight_shapes.hpp"
#include "kestrova_qnf/core/logger.hpp"
#include "kestrova_qnf/tflite_reader/importers/fold_rules.hpp"
#include "kestrova_qnf/tflite_reader/importers/spatial.hpp"

namespace kestrova_qnf::tflite_reader {

namespace ts = tflite_schema;
using namespace spatial_ops;

namespace {

// The operator's result shape: the input is read as rows of the weights' K features, so
// [rows, M]; with keep_num_dims the input's leading dimensions and then M. Where the input
// has unknown (negative) dimensions the row count is the input's first dimension.
IntList output_shape(const IntList& a, const IntList& b, std::int64_t m, bool keep_num_dims, const std::string& who) {
  const std::int64_t first = dim(a, 0, "input shape");
  if (keep_num_dims) {
    IntList shape(a.begin(), a.end() - 1);
    shape.push_back(m);
    return shape;
  }
  if (b.size() < 2 || b[1] <= 0) return {first, m};
  std::int64_t total = 1;
  for (const std::int64_t d : a) {
    if (d < 0) return {first, m};
    total = mul(total, d);
  }
  if (total % b[1] != 0) {
    throw ValueError(who + ": its input holds " + std::to_string(total) + " values, which are no whole number of rows of " +
                     std::to_string(b[1]));
  }
  return {total / b[1], m};
}

// The zero bias of a layer without one, of the layer's own element type; an integer layer
// reads it with scale 1 and zero point 0.
Record zero_bias(DType datatype, std::int64_t m) {
  Record rec{{"op", "constant"},
             {"datatype", datatype},
             {"output_shape", IntList{m}},
             {"np_tensor", NdArray::zeros(datatype, {m})}};
  if (datatype == dtypes::int8 || datatype == dtypes::int32 || datatype == dtypes::uint8) {
    rec.set("quant_scale", NdArray::from_vector(std::vector<float>{1.0f}));
    rec.set("zero_point", NdArray::from_ints(datatype, {0}));
    rec.set("quant_axis", 0);
  }
  return rec;
}

// A times B transposed plus the bias, in the node's output shape; A is taken as rows of B's
// features.
NdArray fold(const NdArray& a, const NdArray& b, const NdArray& bias, const IntList& shape) {
  const NdArray rows = b.ndim() == 2 && b.shape()[1] > 0 ? reshape(a, {-1, b.shape()[1]}) : a;
  const NdArray r = add(matmul(rows, transpose(b)), bias);
  for (const std::int64_t d : shape) {
    if (d < 0) return r;
  }
  return checked_numel(shape) == r.size() ? reshape(r, shape) : r;
}

}  // namespace

void import_FULLY_CONNECTED(TFLiteImporter& reader, const ts::Operator& op) {
  const OutputTensor out = reader.output_tensor(op);
  const std::string& a = reader.input_name(op, 0);
  const Record& a_rec = reader.nxgraph.node(a);
  const std::string& b = reader.input_name(op, 1);
  const Record& b_rec = reader.nxgraph.node(b);
  const DType datatype = TFLiteImporter::datatype_of(*out.tensor);
  const IntList a_shape = output_shape_of(a_rec);
  const IntList b_shape = output_shape_of(b_rec);
  // The weights hold one row of input features per output feature.
  if (b_shape.size() != 2) {
    throw ValueError(fmt::format("{}: its weights '{}' have the shape [{}]; a FULLY_CONNECTED takes weights of two "
                                 "dimensions, [output features, input features]",
                                 reader.describe(op), escape_log_text(b), fmt::join(b_shape, ", ")));
  }
  const std::int64_t m = dim(b_shape, 0, "weights shape");

  const auto& o = reader.options<ts::FullyConnectedOptions>(op);
  // Weights stored shuffled for a kernel of TFLite's own are no [output, input] matrix: read
  // as one, they would compute something else.
  if (o.weights_format() != ts::FullyConnectedOptionsWeightsFormat::DEFAULT) {
    reader.unconvertible(op,
                         fmt::format("stores its weights in the shuffled form {} (weights_format {}), which the "
                                     "TFLite reader does not read",
                                     ts::EnumNameFullyConnectedOptionsWeightsFormat(o.weights_format()),
                                     static_cast<int>(o.weights_format())),
                         "read as a matrix of output features by input features, they would compute something else");
  }
  const std::string activation =
      reader.fused_activation(op, static_cast<std::int64_t>(o.fused_activation_function()));
  const IntList out_shape = output_shape(a_shape, b_shape, m, o.keep_num_dims(), reader.describe(op));

  // Bias: input 2 when present (index 0 included), else a zero constant named after the
  // output.
  const std::optional<std::string> given_bias = optional_input(reader, op, 2);
  const std::string bias =
      given_bias ? *given_bias : reader.unique_name(out.name + "_ks_linear_zeros_bias");
  const Record made_bias = given_bias ? Record{} : zero_bias(datatype, m);
  const Record& bias_rec = given_bias ? reader.nxgraph.node(bias) : made_bias;

  // B is [output features, input features]; with keep_num_dims the input's last dimension
  // holds the input features.
  weight_shapes::check_layer_channels(
      {.op = "FULLY_CONNECTED",
       .node = out.name,
       .weights_out = m,
       .weights_in = weight_shapes::dim_or_unknown(b_shape, 1),
       .data_in = o.keep_num_dims() ? weight_shapes::dim_or_unknown(a_shape, -1) : -1,
       .bias = given_bias ? std::optional<Shape>(output_shape_of(bias_rec)) : std::nullopt});

  // The made zero bias is no quantised operand: its zeros stand for zeros.
  std::vector<const Record*> operands{&a_rec, &b_rec};
  if (given_bias) operands.push_back(&bias_rec);
  const std::optional<Folded> value =
      folded_value(reader, op, out, operands, {.activation = activation}, [&](const Values& v) {
        return fold(v[0], v[1], given_bias ? v[2] : made_bias.at("np_tensor").as_array(), out_shape);
      });

  if (!given_bias) reader.nxgraph.add_node(bias, made_bias);
  Record& node = reader.add_output_node(out,
                                        Record{{"op", "linear"},
                                               {"A", a},
                                               {"B", b},
                                               {"bias", bias},
                                               {"activation", activation},
                                               {"datatype", datatype},
                                               {"output_shape", out_shape}},
                                        {a, b, bias});
  if (value) value->store_on(node);
}

}  // namespace kestrova_qnf::tflite_reader
