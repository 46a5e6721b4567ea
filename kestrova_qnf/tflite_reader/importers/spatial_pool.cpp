// AVERAGE_POOL_2D and MAX_POOL_2D become one "avg_pool" or "max_pool" node each, in NHWC
// form, by the SAME/VALID window rule with dilation 1.
#include <string>

#include "kestrova_qnf/tflite_reader/importers/spatial.hpp"

namespace kestrova_qnf::tflite_reader {

namespace ts = tflite_schema;
using namespace spatial_ops;

namespace {

std::string text(const IntList& v) {
  std::string s;
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return "[" + s + "]";
}

void import_pool(TFLiteImporter& reader, const ts::Operator& op, const char* pool_op) {
  const OutputTensor out = reader.output_tensor(op);
  const std::string& input = reader.input_name(op, 0);
  const Record& input_rec = reader.nxgraph.node(input);
  const IntList in_shape = output_shape_of(input_rec);
  const DType datatype = TFLiteImporter::datatype_of(*out.tensor);
  if (in_shape.size() != 4) {
    throw ValueError(reader.describe(op) + ": its input must be a 4-D NHWC tensor, not one of shape " +
                     text(in_shape));
  }

  const auto& o = reader.options<ts::Pool2DOptions>(op);
  const std::string activation =
      reader.fused_activation(op, static_cast<std::int64_t>(o.fused_activation_function()));
  const std::int64_t size_h = o.filter_height();
  const std::int64_t size_w = o.filter_width();
  const bool same = static_cast<std::int64_t>(o.padding()) == 0;
  // A VALID window larger than the input has no position inside it.
  const auto larger = [](std::int64_t size, std::int64_t extent) {
    return extent >= 0 && size > extent;
  };
  if (!same && (larger(size_h, in_shape[1]) || larger(size_w, in_shape[2]))) {
    throw ValueError(reader.describe(op) + ": its " + std::to_string(size_h) + "x" + std::to_string(size_w) +
                     " VALID window is larger than its " + std::to_string(in_shape[1]) + "x" +
                     std::to_string(in_shape[2]) + " input");
  }
  const Window w = sliding_window(in_shape, size_h, size_w, o.stride_h(), o.stride_w(), 1, 1, same);
  check_window_amounts(reader, op, w.head, w.tail);
  IntList out_shape = in_shape;
  out_shape[1] = w.out_h;
  out_shape[2] = w.out_w;

  reader.add_output_node(out,
                         Record{{"op", pool_op},
                                {"input", input},
                                {"size", nhwc(size_h, size_w, 1)},
                                {"stride", w.stride},
                                {"head", w.head},
                                {"tail", w.tail},
                                {"activation", activation},
                                {"datatype", datatype},
                                {"format", "nhwc"},
                                {"output_shape", out_shape}},
                         {input});
  report_constant_data(reader, op, input_rec);
}

}  // namespace

void import_AVERAGE_POOL_2D(TFLiteImporter& reader, const ts::Operator& op) {
  import_pool(reader, op, "avg_pool");
}

void import_MAX_POOL_2D(TFLiteImporter& reader, const ts::Operator& op) {
  import_pool(reader, op, "max_pool");
}

}  // namespace kestrova_qnf::tflite_reader
