// PAD and PADV2 become one "pad" node each, RESIZE_BILINEAR and RESIZE_NEAREST_NEIGHBOR one
// "resize" node each. Their second (and third) inputs must be constants: they are used up
// at import time and get neither an edge nor a key of the node. A constant data input is
// padded or resized at once (fold_rules.hpp), as TFLite's kernels compute the operator.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kestrova_qnf/tflite_reader/importers/fold_rules.hpp"
#include "kestrova_qnf/tflite_reader/importers/spatial.hpp"

namespace kestrova_qnf::tflite_reader {

namespace ts = tflite_schema;
using namespace spatial_ops;

namespace {

// Entry 0 of a constant, as a number of the constant's own kind.
Value first_value(const TFLiteImporter& reader, const ts::Operator& op, const NdArray& a) {
  if (a.size() == 0) {
    throw IndexError(reader.describe(op) + ": its fill value (input 2) holds no value");
  }
  if (a.dtype().is_float()) return a.get_double(0);
  if (a.dtype().is_bool()) return a.get_int(0) != 0;
  return a.get_int(0);
}

// The stored value of a real 0 on a quantised output's grid: its zero point. PAD fills with
// real 0 (TFLite's kernels pad a quantised tensor with its zero point), and a pad layer's
// `value` is stored. A float output, or one without a zero point, pads with the integer 0.
Value zero_fill(const TFLiteImporter& reader, const ts::Operator& op, const OutputTensor& out,
                DType datatype) {
  const Value zero(0);
  if (!datatype.is_integer()) return zero;
  const ts::QuantizationParameters* q = out.tensor->quantization();
  if (q == nullptr || q->scale() == nullptr || q->zero_point() == nullptr ||
      q->zero_point()->size() == 0) {
    return zero;
  }
  const auto* zero_points = q->zero_point();
  const std::int64_t first = zero_points->Get(0);
  for (flatbuffers::uoffset_t i = 1; i < zero_points->size(); ++i) {
    if (zero_points->Get(i) != first) {
      throw ValueError(reader.builtin_name(op) + " '" + out.name +
                       "' pads a tensor whose zero points differ per channel; a pad layer "
                       "fills with one value");
    }
  }
  return Value(first);
}

// `a` with head[i] entries before it and tail[i] after it along each axis i (none negative), each
// `fill` (a number of a's own kind).
NdArray padded(const NdArray& a, const IntList& head, const IntList& tail, double fill) {
  Shape shape = a.shape();
  for (std::size_t i = 0; i < shape.size(); ++i) shape[i] = add(add(head[i], shape[i]), tail[i]);
  NdArray out = NdArray::full(a.dtype(), shape, fill);
  const std::size_t width = a.dtype().itemsize();
  const auto* src = static_cast<const std::byte*>(a.raw_data());
  auto* dst = static_cast<std::byte*>(out.raw_data());
  for (std::int64_t i = 0; i < a.size(); ++i) {
    // The entry's position along each axis, from the last, moved by the head.
    std::int64_t rest = i, at = 0, step = 1;
    for (std::size_t k = shape.size(); k-- > 0;) {
      at += (rest % a.shape()[k] + head[k]) * step;
      rest /= a.shape()[k];
      step *= shape[k];
    }
    std::memcpy(dst + static_cast<std::size_t>(at) * width, src + static_cast<std::size_t>(i) * width, width);
  }
  return out;
}

// PAD and PADV2 alike, as TFLite's one kernel for both reads them: the fill is input 2 where
// the operator has one (not absent, -1), taken as it is stored (a quantised fill is a stored
// integer on the output's grid); else real 0, the zero point of a quantised output.
void import_pad(TFLiteImporter& reader, const ts::Operator& op) {
  const OutputTensor out = reader.output_tensor(op);
  const Record& input_rec = reader.input_node(op, 0);
  // A scalar constant (held as [1]) is padded at the rank 0 the model gives it.
  const IntList in_shape = reader.held_scalar(op, 0) ? IntList{} : output_shape_of(input_rec);
  const DType datatype = TFLiteImporter::datatype_of(*out.tensor);
  // Paddings of shape [0, 2] (no rows) are those of a scalar.
  const NdArray paddings = reader.constant_list(op, 1);
  const bool with_value = reader.input_count(op) > 2 && reader.input_index(op, 2) != -1;
  const Value value = with_value ? first_value(reader, op, reader.constant_value(reader.input_name(op, 2)))
                                 : zero_fill(reader, op, out, datatype);

  // One row of [before, after] per dimension of the input, from the first on.
  if (paddings.ndim() != 2 || paddings.shape()[1] < 2 ||
      paddings.shape()[0] != static_cast<std::int64_t>(in_shape.size())) {
    throw IndexError(fmt::format("The paddings of {} '{}' must hold one [before, after] row per dimension of its "
                                 "input [{}]; they have the shape [{}]",
                                 reader.builtin_name(op), out.name, fmt::join(in_shape, ", "),
                                 fmt::join(paddings.shape(), ", ")));
  }
  const std::string input = reader.operand_at_model_rank(op, 0);
  const std::int64_t rows = paddings.shape()[0];
  const std::int64_t columns = paddings.shape()[1];
  IntList head;
  IntList tail;
  IntList out_shape;
  for (std::int64_t i = 0; i < rows; ++i) {
    head.push_back(paddings.get_int(i * columns));
    tail.push_back(paddings.get_int(i * columns + 1));
    out_shape.push_back(add(add(head.back(), dim(in_shape, i, "input shape")), tail.back()));
  }

  // The pad moves the stored entries and fills with the stored value it gives the layer.
  const bool widens = std::all_of(head.begin(), head.end(), [](std::int64_t d) { return d >= 0; }) &&
                      std::all_of(tail.begin(), tail.end(), [](std::int64_t d) { return d >= 0; });
  const Record& data = reader.nxgraph.node(input);
  std::optional<Folded> fold;
  if (widens && constant_of_shape(data, in_shape)) {
    fold = folded_value(reader, op, out, {&data}, {.quantised = Quantised::moved},
                        [&](const Values& v) { return padded(v[0], head, tail, value.to_double()); });
  } else {
    report_constant_data(reader, op, data);
  }
  shape_ops::add_folded_node(reader, out,
                             Record{{"op", "pad"},
                                    {"input", input},
                                    {"head", head},
                                    {"tail", tail},
                                    {"value", value},
                                    {"datatype", datatype},
                                    {"output_shape", out_shape}},
                             {input}, fold);
}

// The source entry of output entry `at` along an axis that a resize takes from `in` entries to
// `out`, and the scale between them, as TFLite's kernels work them out (in float).
float resize_scale(std::int64_t in, std::int64_t out, bool align_corners) {
  return align_corners && out > 1 ? static_cast<float>(in - 1) / static_cast<float>(out - 1)
                                  : static_cast<float>(in) / static_cast<float>(out);
}
std::int64_t nearest_source(std::int64_t at, std::int64_t in, std::int64_t out, bool align_corners,
                            bool half_pixel_centers) {
  const float scale = resize_scale(in, out, align_corners);
  const float offset = half_pixel_centers ? 0.5f : 0.0f;
  const float position = (static_cast<float>(at) + offset) * scale;
  auto source = static_cast<std::int64_t>(align_corners ? std::round(position) : std::floor(position));
  source = std::min(source, in - 1);
  return half_pixel_centers ? std::max<std::int64_t>(source, 0) : source;
}

// The two source entries around output entry `at` and the weight of the upper one.
struct Between {
  std::int64_t lower = 0, upper = 0;
  double weight = 0;
};
Between bilinear_sources(std::int64_t at, std::int64_t in, std::int64_t out, bool align_corners,
                         bool half_pixel_centers) {
  const float scale = resize_scale(in, out, align_corners);
  const float position = half_pixel_centers ? (static_cast<float>(at) + 0.5f) * scale - 0.5f
                                            : static_cast<float>(at) * scale;
  const auto lower = std::max<std::int64_t>(static_cast<std::int64_t>(std::floor(position)), 0);
  const auto upper = std::min<std::int64_t>(static_cast<std::int64_t>(std::ceil(position)), in - 1);
  return {lower, upper, static_cast<double>(position) - static_cast<double>(lower)};
}

// A constant [N, H, W, C] resized to [N, size_h, size_w, C]: nearest neighbour copies the
// source entries as stored; bilinear weighs the four around each output entry (float64). The
// result is allocated (within the conversion's budget) before anything is worked out for it.
NdArray resized(const NdArray& a, std::int64_t size_h, std::int64_t size_w, bool bilinear, bool align_corners,
                bool half_pixel_centers) {
  const Shape& s = a.shape();
  const std::int64_t n = s[0], h = s[1], w = s[2], c = s[3];
  const NdArray v = bilinear ? astype(a, dtypes::float64) : a;
  NdArray out = NdArray::empty(v.dtype(), {n, size_h, size_w, c});
  if (out.size() == 0) return out;
  const auto at = [&](std::int64_t b, std::int64_t y, std::int64_t x) { return ((b * h + y) * w + x) * c; };
  std::int64_t next = 0;  // the output entry written next
  for (std::int64_t b = 0; b < n; ++b) {
    for (std::int64_t y = 0; y < size_h; ++y) {
      for (std::int64_t x = 0; x < size_w; ++x, next += c) {
        if (!bilinear) {
          const std::size_t width = v.dtype().itemsize();
          const std::int64_t from = at(b, nearest_source(y, h, size_h, align_corners, half_pixel_centers),
                                       nearest_source(x, w, size_w, align_corners, half_pixel_centers));
          std::memcpy(static_cast<std::byte*>(out.raw_data()) + static_cast<std::size_t>(next) * width,
                      static_cast<const std::byte*>(v.raw_data()) + static_cast<std::size_t>(from) * width,
                      static_cast<std::size_t>(c) * width);
          continue;
        }
        const Between r = bilinear_sources(y, h, size_h, align_corners, half_pixel_centers);
        const Between q = bilinear_sources(x, w, size_w, align_corners, half_pixel_centers);
        const double* e = v.data<double>();
        double* d = out.data<double>() + next;
        for (std::int64_t k = 0; k < c; ++k) {
          d[k] = e[at(b, r.lower, q.lower) + k] * (1 - r.weight) * (1 - q.weight) +
                 e[at(b, r.upper, q.lower) + k] * r.weight * (1 - q.weight) +
                 e[at(b, r.lower, q.upper) + k] * (1 - r.weight) * q.weight +
                 e[at(b, r.upper, q.upper) + k] * r.weight * q.weight;
        }
      }
    }
  }
  return out;
}

// mode 1 bilinear, 0 nearest neighbour.
template <class Options>
void import_resize(TFLiteImporter& reader, const ts::Operator& op, std::int64_t mode) {
  const OutputTensor out = reader.output_tensor(op);
  const std::string& input = reader.input_name(op, 0);
  const Record& input_rec = reader.nxgraph.node(input);
  const IntList in_shape = output_shape_of(input_rec);
  const IntList size = reader.constant_value(reader.input_name(op, 1)).to_ints();
  const DType datatype = TFLiteImporter::datatype_of(*out.tensor);
  IntList out_shape{dim(in_shape, 0, "input shape")};
  out_shape.insert(out_shape.end(), size.begin(), size.end());
  out_shape.push_back(dim(in_shape, -1, "input shape"));
  const auto& o = reader.options<Options>(op);
  // TFLite's kernels reject the two flags together; the resize layer does not define them.
  if (o.align_corners() && o.half_pixel_centers()) {
    throw ValueError(reader.describe(op) +
                     ": align_corners and half_pixel_centers are both set; TFLite allows at "
                     "most one of them");
  }

  // Nearest neighbour moves stored entries; bilinear computes on real values.
  // (A resize of another form than [N, H, W, C] with H and W of at least 1, to two sizes of at
  // least 1, has no source entries to take: it is left to the layer.)
  std::optional<Folded> fold;
  if (in_shape.size() != 4 || in_shape[1] < 1 || in_shape[2] < 1 || size.size() != 2 || size[0] < 1 ||
      size[1] < 1 || (TFLiteImporter::is_constant(input_rec) && !constant_of_shape(input_rec, in_shape))) {
    report_constant_data(reader, op, input_rec);
  } else if (TFLiteImporter::is_constant(input_rec)) {
    reader.check_array_shape(op, out_shape, "its result");
    const bool bilinear = mode == 1;
    fold = folded_value(reader, op, out, {&input_rec},
                        {.quantised = bilinear ? Quantised::computed : Quantised::moved}, [&](const Values& v) {
                          return resized(v[0], size[0], size[1], bilinear, o.align_corners(), o.half_pixel_centers());
                        });
  }
  shape_ops::add_folded_node(reader, out,
                             Record{{"op", "resize"},
                                    {"input", input},
                                    {"mode", mode},
                                    {"align_corners", o.align_corners()},
                                    {"half_pixel_centers", o.half_pixel_centers()},
                                    {"datatype", datatype},
                                    {"output_shape", out_shape}},
                             {input}, fold);
}

}  // namespace

void import_PAD(TFLiteImporter& reader, const ts::Operator& op) { import_pad(reader, op); }

void import_PADV2(TFLiteImporter& reader, const ts::Operator& op) { import_pad(reader, op); }

void import_RESIZE_BILINEAR(TFLiteImporter& reader, const ts::Operator& op) {
  import_resize<ts::ResizeBilinearOptions>(reader, op, 1);
}

void import_RESIZE_NEAREST_NEIGHBOR(TFLiteImporter& reader, const ts::Operator& op) {
  import_resize<ts::ResizeNearestNeighborOptions>(reader, op, 0);
}

}  // namespace kestrova_qnf::tflite_reader
