// AVERAGE_POOL_2D and MAX_POOL_2D become one "avg_pool" or "max_pool" node each, in NHWC
// form, by the SAME/VALID window rule with dilation 1. A constant input is pooled at once
// (fold_rules.hpp), as TFLite's kernels pool: a window takes the entries it covers inside the
// input, the padding none.
#include <algorithm>
#include <limits>
#include <string>

#include "kestrova_qnf/tflite_reader/importers/fold_rules.hpp"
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

// A constant [N, H, W, C] pooled over windows of size_h x size_w placed by `w`: each output
// entry is the largest of the input entries its window covers (of the input's type), or their
// mean (float64).
NdArray pooled(const NdArray& a, const Window& w, std::int64_t size_h, std::int64_t size_w, bool largest) {
  const NdArray v = astype(a, dtypes::float64);
  const Shape& s = v.shape();
  const std::int64_t n = s[0], h = s[1], wd = s[2], c = s[3];
  NdArray out = NdArray::empty(dtypes::float64, {n, w.out_h, w.out_w, c});
  const double* in = v.data<double>();
  double* o = out.data<double>();
  for (std::int64_t b = 0; b < n; ++b) {
    for (std::int64_t y = 0; y < w.out_h; ++y) {
      const std::int64_t top = y * w.stride[1] - w.head[1];
      const std::int64_t y0 = std::max<std::int64_t>(top, 0), y1 = std::min(top + size_h, h);
      for (std::int64_t x = 0; x < w.out_w; ++x) {
        const std::int64_t left = x * w.stride[2] - w.head[2];
        const std::int64_t x0 = std::max<std::int64_t>(left, 0), x1 = std::min(left + size_w, wd);
        for (std::int64_t k = 0; k < c; ++k) {
          double acc = largest ? -std::numeric_limits<double>::infinity() : 0.0;
          for (std::int64_t i = y0; i < y1; ++i) {
            for (std::int64_t j = x0; j < x1; ++j) {
              const double e = in[((b * h + i) * wd + j) * c + k];
              acc = largest ? std::max(acc, e) : acc + e;
            }
          }
          const auto count = static_cast<double>(std::max<std::int64_t>((y1 - y0) * (x1 - x0), 1));
          *o++ = largest ? acc : acc / count;
        }
      }
    }
  }
  return largest ? astype(out, a.dtype()) : out;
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

  // Max pooling moves stored entries; averaging computes on real values.
  const bool largest = std::string(pool_op) == "max_pool";
  std::optional<Folded> fold;
  if (constant_of_shape(input_rec, in_shape)) {
    fold = folded_value(reader, op, out, {&input_rec},
                        {.quantised = largest ? Quantised::moved : Quantised::computed, .activation = activation},
                        [&](const Values& v) { return pooled(v[0], w, size_h, size_w, largest); });
  } else {
    report_constant_data(reader, op, input_rec);
  }
  shape_ops::add_folded_node(reader, out,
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
                             {input}, fold);
}

}  // namespace

void import_AVERAGE_POOL_2D(TFLiteImporter& reader, const ts::Operator& op) {
  import_pool(reader, op, "avg_pool");
}

void import_MAX_POOL_2D(TFLiteImporter& reader, const ts::Operator& op) {
  import_pool(reader, op, "max_pool");
}

}  // namespace kestrova_qnf::tflite_reader
