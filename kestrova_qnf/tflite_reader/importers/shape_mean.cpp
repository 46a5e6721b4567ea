// MEAN becomes a "mean_reduce" node over its constant axes; with keep_dims a "reshape"
// restoring the reduced dimensions follows it and takes the output's name. A constant data
// input is averaged at once, the node named after the output holding the result
// (fold_rules.hpp: quantised values are averaged as the real values they stand for). A mean
// over no axes (an empty axes tensor, which holds no data; or the axes of a scalar, which has
// none) is its input itself, whatever keep_dims says: a "reshape" to the input's shape, on the
// output's grid where it has one.
#include <algorithm>

#include "kestrova_qnf/tflite_reader/importers/shape.hpp"

namespace kestrova_qnf::tflite_reader {

namespace ts = tflite_schema;
using namespace shape_ops;

void import_MEAN(TFLiteImporter& reader, const ts::Operator& op) {
  const OutputTensor out = reader.output_tensor(op);
  const DataInput in = data_input(reader, op);
  const std::string& input = in.name;
  const IntList& input_shape = in.shape;

  // Axes: negative ones count from the end; each axis is reduced once, in ascending order.
  IntList axes;
  for (const std::int64_t val : list_operand(reader, op, 1)) {
    axes.push_back(operator_axis(reader, op, "axis", val, input_shape));
  }
  std::sort(axes.begin(), axes.end());
  axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
  const bool keep_dims = reader.options<ts::ReducerOptions>(op).keep_dims();
  const DType datatype = TFLiteImporter::datatype_of(*out.tensor);
  const std::optional<Folded> fold = fold_data(reader, op, out, in, {}, [&](const NdArray& value) {
    if (axes.empty()) return value;
    return mean(value, axes, keep_dims);
  });
  if (axes.empty()) {
    add_folded_node(reader, out,
                    Record{{"op", "reshape"}, {"input", input}, {"datatype", datatype}, {"output_shape", input_shape}},
                    {input}, fold);
    return;
  }

  IntList reduced_shape = input_shape;
  IntList output_shape;
  for (std::size_t i = 0; i < input_shape.size(); ++i) {
    if (std::binary_search(axes.begin(), axes.end(), static_cast<std::int64_t>(i))) {
      reduced_shape[i] = 1;
    } else {
      output_shape.push_back(input_shape[i]);
    }
  }
  const Record reduce{{"op", "mean_reduce"},
                      {"input", input},
                      {"axes", axes},
                      {"datatype", datatype},
                      {"output_shape", output_shape}};
  if (keep_dims) {
    const std::string reduction = reader.unique_name(out.name + "_mean_reduction_ks");
    add_inner_node(reader, reduction, reduce, {input}, *out.tensor);
    add_folded_node(reader, out,
                    Record{{"op", "reshape"},
                           {"input", reduction},
                           {"datatype", datatype},
                           {"output_shape", reduced_shape}},
                    {reduction}, fold);
  } else {
    add_folded_node(reader, out, reduce, {input}, fold);
  }
}

}  // namespace kestrova_qnf::tflite_reader
