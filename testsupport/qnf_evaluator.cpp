// The reference evaluator of QNF files: each layer type as docs/qnf-layers.md defines it,
// in float64, layer by layer in stored order.
#include "testsupport/qnf_evaluator.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "kestrova_qnf/core/value.hpp"
#include "qnf_generated.h"

namespace kestrova_qnf::testsupport {

namespace qnfx = kestrova::qnfx;

namespace {

// ---------------------------------------------------------------------------------------
// The decoded file.

enum class DataKind { none, text, raw, i8, i16, i32, f32 };

// A parameter tensor copied out of the file. Depending on kind, either numbers or texts is filled;
// numbers are widened to double whatever type they were stored in.
struct Param {
  std::string name;
  // Absent and empty differ: list_param() refuses a parameter without a shape, but returns an
  // empty list for a shape of no entries.
  std::optional<IntList> shape;
  DataKind kind = DataKind::none;
  std::vector<double> numbers;
  std::vector<std::string> texts;
};

// A layer copied out of the flatbuffer, so the computations below work on plain vectors and
// optionals. The inputs are layer indices, which are positions in stored order.
struct Layer {
  std::uint32_t index = 0;
  qnfx::Op type = qnfx::Op::none;
  std::string name;
  IntList shape;
  std::vector<std::uint32_t> inputs;
  std::vector<Param> params;
  std::optional<qnfx::Datatype> datatype;
  // One entry covers the whole tensor; several entries are one per step of axis. Both vectors
  // empty means that the layer has no grid of its own.
  std::vector<double> scale;
  std::vector<std::int64_t> zero;
  std::optional<std::int64_t> axis;
  std::optional<std::int64_t> panel;
  std::optional<std::int64_t> block;
};

// Falls back to the number when the generated table has no name for the code, so an error message
// can still identify the layer type.
std::string op_name(qnfx::Op op) {
  const char* name = qnfx::EnumNameOp(op);
  if (name != nullptr && *name != '\0') return name;
  return fmt::format("code {}", static_cast<int>(op));
}

std::string describe_layer(const Layer& l) {
  return fmt::format("layer {} '{}' ({})", l.index, l.name, op_name(l.type));
}

// Being noreturn, it can end a function that has to return a value, as apply_activation() does
// after its last comparison.
[[noreturn]] void fail(const Layer& l, const std::string& what) {
  throw EvaluationError(describe_layer(l) + ": " + what);
}

// A missing vector and an empty one both give an empty result. Integers of up to 32 bits and
// floats are represented exactly in double.
template <class T>
std::vector<double> doubles_of(const flatbuffers::Vector<T>* v) {
  std::vector<double> out;
  if (v == nullptr) return out;
  out.reserve(v->size());
  for (const T x : *v) out.push_back(static_cast<double>(x));
  return out;
}

IntList ints_of(const flatbuffers::Vector<std::int32_t>* v) {
  IntList out;
  if (v == nullptr) return out;
  for (const std::int32_t x : *v) out.push_back(x);
  return out;
}

// Takes the first data field present, in the order tested here: text, raw, i8, i16, i32, f32. With
// none of them the kind stays none, which is what a parameter that only carries a list in its
// Shape looks like. Raw data becomes one number per byte.
Param decode_param(const qnfx::Tensor& t) {
  Param p;
  if (t.Name() != nullptr) p.name = t.Name()->str();
  if (t.Shape() != nullptr) p.shape = ints_of(t.Shape());
  if (t.DataStr() != nullptr) {
    p.kind = DataKind::text;
    // A null string becomes an empty one, so the other texts keep their positions.
    for (const auto* s : *t.DataStr()) p.texts.push_back(s == nullptr ? std::string() : s->str());
  } else if (t.DataRaw() != nullptr) {
    p.kind = DataKind::raw;
    p.numbers = doubles_of(t.DataRaw());
  } else if (t.DataI8() != nullptr) {
    p.kind = DataKind::i8;
    p.numbers = doubles_of(t.DataI8());
  } else if (t.DataI16() != nullptr) {
    p.kind = DataKind::i16;
    p.numbers = doubles_of(t.DataI16());
  } else if (t.DataI32() != nullptr) {
    p.kind = DataKind::i32;
    p.numbers = doubles_of(t.DataI32());
  } else if (t.DataF32() != nullptr) {
    p.kind = DataKind::f32;
    p.numbers = doubles_of(t.DataF32());
  }
  return p;
}

}  // namespace

// The decoded file as run() walks it: layers in stored order, plus the name index. The constructor
// refuses duplicate names, so by_name holds one entry per layer.
struct QnfEvaluator::Model {
  std::vector<Layer> layers;
  std::vector<std::uint32_t> inputs;
  std::vector<std::uint32_t> outputs;
  std::unordered_map<std::string, std::uint32_t> by_name;
};

namespace {

// ---------------------------------------------------------------------------------------
// Parameters.

const Param* find_param(const Layer& l, std::string_view name) {
  // A linear search in stored order; if a name occurs twice, the first parameter is the one used.
  for (const auto& p : l.params) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

const Param& need_param(const Layer& l, std::string_view name) {
  const Param* p = find_param(l, name);
  if (p == nullptr) fail(l, fmt::format("no parameter \"{}\"", name));
  return *p;
}

// A list parameter carried in the tensor's Shape.
IntList list_param(const Layer& l, std::string_view name) {
  const Param& p = need_param(l, name);
  if (!p.shape) fail(l, fmt::format("parameter \"{}\" holds no list", name));
  return *p.shape;
}

// Absence gives nullopt, but a parameter that is present without a Shape still fails in
// list_param().
std::optional<IntList> optional_list(const Layer& l, std::string_view name) {
  if (find_param(l, name) == nullptr) return std::nullopt;
  return list_param(l, name);
}

// Requires exactly one number, so a list given where a scalar is expected is refused rather than
// cut down to its first entry.
double number_param(const Layer& l, std::string_view name) {
  const Param& p = need_param(l, name);
  if (p.numbers.size() != 1) {
    fail(l, fmt::format("parameter \"{}\" holds {} numbers instead of one", name, p.numbers.size()));
  }
  return p.numbers[0];
}

std::string text_param(const Layer& l, std::string_view name) {
  const Param& p = need_param(l, name);
  if (p.texts.size() != 1) fail(l, fmt::format("parameter \"{}\" holds no text", name));
  return p.texts[0];
}

// ---------------------------------------------------------------------------------------
// Element types and grids.

struct TypeRange {
  const char* name;
  double lo;
  double hi;
  bool integer;
};

TypeRange range_of(qnfx::Datatype t) {
  switch (t) {
    case qnfx::Datatype::I8: return {"int8", -128, 127, true};
    case qnfx::Datatype::U8: return {"uint8", 0, 255, true};
    case qnfx::Datatype::I16: return {"int16", -32768, 32767, true};
    case qnfx::Datatype::U16: return {"uint16", 0, 65535, true};
    case qnfx::Datatype::I32: return {"int32", -2147483648.0, 2147483647.0, true};
    case qnfx::Datatype::U32: return {"uint32", 0, 4294967295.0, true};
    // In double the int64 maximum rounds up to 2^63, and the uint64 maximum below to 2^64. A value
    // clamped to such a bound is one past the type's largest integer, and saturated() maps it back
    // to the maximum when it is stored.
    case qnfx::Datatype::I64: return {"int64", -9.2233720368547758e18, 9.2233720368547758e18, true};
    case qnfx::Datatype::U64: return {"uint64", 0, 1.8446744073709552e19, true};
    case qnfx::Datatype::F32: return {"float32", 0, 0, false};
    case qnfx::Datatype::F64: return {"float64", 0, 0, false};
  }
  return {"unknown", 0, 0, false};
}

// Goes from the name kept in QuantGrid::type back to the bounds. Only the integer types are
// searched; another name gives the range 0 to 0 with integer false.
TypeRange range_of_name(const std::string& name) {
  for (auto t : {qnfx::Datatype::I8, qnfx::Datatype::U8, qnfx::Datatype::I16, qnfx::Datatype::U16,
                 qnfx::Datatype::I32, qnfx::Datatype::U32, qnfx::Datatype::I64,
                 qnfx::Datatype::U64}) {
    if (name == range_of(t).name) return range_of(t);
  }
  return {"unknown", 0, 0, false};
}

// The element type a layer stores its result in (float32 where it names none).
std::string element_type(const Layer& l) { return l.datatype ? range_of(*l.datatype).name : "float32"; }

// ", scale [...], zero point [...]" (and ", axis n"): the grid a value is held on, "" for none.
std::string held_form(const std::optional<QuantGrid>& g) {
  // The text serves error messages and is also compared by the copy layer to decide whether two
  // grids agree, so each property that must match has to appear in it.
  if (!g) return "";
  return fmt::format(", scale [{}], zero point [{}]{}", fmt::join(g->scale, ", "), fmt::join(g->zero, ", "),
                     g->axis ? fmt::format(", axis {}", *g->axis) : "");
}

// Counts a negative axis from the end and checks the result: with rank 4, axis -1 becomes 3, while
// -5 becomes -1 and is refused. The message quotes the axis as it was given.
std::int64_t normal_axis(const Layer& l, std::int64_t axis, std::size_t rank, std::string_view what) {
  const auto r = static_cast<std::int64_t>(rank);
  const std::int64_t a = axis < 0 ? axis + r : axis;
  if (a < 0 || a >= r) fail(l, fmt::format("{} {} is outside a tensor of rank {}", what, axis, rank));
  return a;
}

// The grid a layer stores its result on: Scale and Zero with an integer Datatype. A constant's
// or variable's scale may be 0 (a pruned channel: its values are 0); a layer that stores what
// it computes needs a positive one.
std::optional<QuantGrid> own_grid(const Layer& l, std::size_t rank) {
  const bool data_layer = l.type == qnfx::Op::constant || l.type == qnfx::Op::variable;
  if (l.scale.empty() && l.zero.empty()) return std::nullopt;
  if (l.scale.empty() || l.zero.empty()) fail(l, "Scale and Zero come together");
  if (!l.datatype) fail(l, "a quantised layer without Datatype");
  const TypeRange range = range_of(*l.datatype);
  if (!range.integer) return std::nullopt;  // float data: the values are real already
  QuantGrid g;
  g.type = range.name;
  g.scale = l.scale;
  g.zero = l.zero;
  // Either list may have a single entry that is shared by the other: 1 scale with 4 zero points is
  // accepted, 2 scales with 4 zero points are not.
  const std::size_t n = std::max(l.scale.size(), l.zero.size());
  if ((l.scale.size() != 1 && l.scale.size() != n) || (l.zero.size() != 1 && l.zero.size() != n)) {
    fail(l, fmt::format("{} scales and {} zero points", l.scale.size(), l.zero.size()));
  }
  for (const double s : l.scale) {
    // The comparison is written in the negated form so that a NaN, for which s > 0 is false, is
    // refused too. The finiteness test then catches infinity.
    if (!(s > 0 || (data_layer && s == 0)) || !std::isfinite(s)) {
      fail(l, fmt::format("scale {} is not a positive number", s));
    }
  }
  // The axis is set only when there are several entries. With one scale and one zero point it
  // stays unset even if the layer names an Axis, and GridWalk then treats the grid as uniform.
  if (n > 1) {
    if (!l.axis) fail(l, fmt::format("{} scales but no Axis", n));
    g.axis = normal_axis(l, *l.axis, rank, "Axis");
  }
  return g;
}

// Per element: the grid's scale and zero point.
struct GridWalk {
  const QuantGrid& g;
  const Shape& shape;
  std::int64_t inner = 1;  // elements per step of the axis
  std::int64_t extent = 1;

  // For shape [2, 3, 4] and axis 1, extent is 3 and inner is 4. Flat index 17, which is element
  // [1, 1, 1], then gives 17 / 4 = 4 and 4 % 3 = 1, channel 1.
  GridWalk(const QuantGrid& grid, const Shape& s) : g(grid), shape(s) {
    if (g.axis) {
      extent = s.at(static_cast<std::size_t>(*g.axis));
      for (std::size_t i = static_cast<std::size_t>(*g.axis) + 1; i < s.size(); ++i) inner *= s[i];
    }
  }
  std::size_t channel(std::int64_t flat) const {
    return g.axis ? static_cast<std::size_t>((flat / inner) % extent) : 0;
  }
  double scale(std::int64_t flat) const {
    // The size test lets a single scale be combined with zero points per channel, and the other
    // way round in zero().
    return g.scale.size() == 1 ? g.scale[0] : g.scale[channel(flat)];
  }
  double zero(std::int64_t flat) const {
    return static_cast<double>(g.zero.size() == 1 ? g.zero[0] : g.zero[channel(flat)]);
  }
};

// GridWalk indexes the scales by position along the axis without a bounds check, so the number of
// entries has to equal the extent before a grid is walked over a tensor.
void check_grid_fits(const Layer& l, const QuantGrid& g, const Shape& shape) {
  if (!g.axis) return;
  const std::int64_t extent = shape.at(static_cast<std::size_t>(*g.axis));
  const auto n = static_cast<std::int64_t>(std::max(g.scale.size(), g.zero.size()));
  if (n != extent) {
    fail(l, fmt::format("{} scales along axis {} of extent {}", n, *g.axis, extent));
  }
}

// Computes scale * (stored - zero): with scale 0.5 and zero point 10, a stored 14 becomes 2.0. The
// input may have another element type, since it is read through get_double().
NdArray dequantise(const NdArray& stored, const QuantGrid& g) {
  NdArray out = NdArray::empty(dtypes::float64, stored.shape());
  double* o = out.data<double>();
  const GridWalk walk(g, stored.shape());
  for (std::int64_t i = 0; i < stored.size(); ++i) {
    o[i] = walk.scale(i) * (stored.get_double(i) - walk.zero(i));
  }
  return out;
}

// Rounds real values to what the grid can hold and returns them as real values again. With int8,
// scale 0.5 and zero point 10, 1.3 gives 2.6, rounds to 3, is stored as 13 and comes back as 1.5.
// A value of 100 would be stored as 210, is clamped to 127 and comes back as 58.5.
NdArray snap_to_grid(const NdArray& real, const QuantGrid& g) {
  const TypeRange range = range_of_name(g.type);
  NdArray out = NdArray::empty(dtypes::float64, real.shape());
  const double* r = real.data<double>();
  double* o = out.data<double>();
  const GridWalk walk(g, real.shape());
  for (std::int64_t i = 0; i < real.size(); ++i) {
    const double s = walk.scale(i), z = walk.zero(i);
    double q = std::nearbyint(r[i] / s) + z;  // the default rounding mode: half to even
    // Sends a NaN to the zero point, which is real 0. It must come before the clamp, whose
    // comparisons are false for a NaN and would let it through.
    if (std::isnan(q)) q = z;
    q = std::clamp(q, range.lo, range.hi);
    o[i] = (q - z) * s;
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Shapes.

std::string shape_text(const Shape& s) { return fmt::format("[{}]", fmt::join(s, ", ")); }

// A negative entry in the stored shape matches any extent, but the ranks must be equal, so [1, 4]
// does not match [4].
bool matches_layer_shape(const Shape& computed, const IntList& stored) {
  if (computed.size() != stored.size()) return false;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (stored[i] >= 0 && stored[i] != computed[i]) return false;
  }
  return true;
}

void expect_shape(const Layer& l, const Shape& computed) {
  if (!matches_layer_shape(computed, l.shape)) {
    fail(l, fmt::format("computes a result of shape {} where the layer's Shape is {}",
                        shape_text(computed), shape_text(l.shape)));
  }
}

// The layer's Shape with unknown (-1) entries taken from `computed` when it has as many.
Shape resolved_shape(const Layer& l, std::int64_t count) {
  // With Shape [2, -1, 3] and 24 elements, known is 6 and the open dimension becomes 4. More than
  // one open dimension would have no unique answer and is refused.
  Shape s(l.shape.begin(), l.shape.end());
  std::int64_t known = 1;
  int unknown = -1;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] < 0) {
      if (unknown >= 0) fail(l, "a Shape with two unknown dimensions");
      unknown = static_cast<int>(i);
    } else {
      known *= s[i];
    }
  }
  if (unknown >= 0) {
    // A known product of 0 has to be caught first, because it would be the divisor of the
    // remainder and of the quotient below.
    if (known == 0 || count % known != 0) fail(l, "the Shape does not fit the element count");
    s[static_cast<std::size_t>(unknown)] = count / known;
  }
  return s;
}

// A result whose element count the layer's Shape must hold, laid out in that shape.
NdArray in_layer_shape(const Layer& l, const NdArray& a) {
  // When the Shape has no open entry, resolved_shape() returns it without looking at the count, so
  // the comparison below is what catches a wrong number of elements.
  const Shape s = resolved_shape(l, a.size());
  if (checked_numel(s) != a.size()) {
    fail(l, fmt::format("computes {} values ({}) where the layer's Shape {} holds {}", a.size(),
                        shape_text(a.shape()), shape_text(l.shape), checked_numel(s)));
  }
  return reshape(a, s);
}

// ---------------------------------------------------------------------------------------
// Small tensor helpers over float64 NdArrays.

NdArray f64(const NdArray& a) { return a.dtype() == dtypes::float64 ? a : astype(a, dtypes::float64); }

// Reads the input as double without converting it, so callers must pass a float64 array.
NdArray map_values(const NdArray& a, const std::function<double(double)>& f) {
  NdArray out = NdArray::empty(dtypes::float64, a.shape());
  const double* in = a.data<double>();
  double* o = out.data<double>();
  for (std::int64_t i = 0; i < a.size(); ++i) o[i] = f(in[i]);
  return out;
}

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Shared by the fused activation of the convolution and dense layers and by the relu and relu6
// layers. A NaN passes through relu and relu6, because max and clamp return their first argument
// when the comparisons are false.
NdArray apply_activation(const Layer& l, const NdArray& a, const std::string& activation) {
  if (activation == "linear" || activation.empty()) return a;
  if (activation == "relu") return map_values(a, [](double x) { return std::max(x, 0.0); });
  if (activation == "relu6") return map_values(a, [](double x) { return std::clamp(x, 0.0, 6.0); });
  if (activation == "tanh") return map_values(a, [](double x) { return std::tanh(x); });
  if (activation == "sigmoid") return map_values(a, sigmoid);
  fail(l, fmt::format("activation \"{}\" is not one of linear, relu, relu6, tanh, sigmoid", activation));
}

// A missing parameter means linear. One that is present must hold exactly one text, or
// text_param() fails.
std::string activation_of(const Layer& l) {
  return find_param(l, "activation") ? text_param(l, "activation") : "linear";
}

// The defaults describe a 1x1 window with stride and dilation 1 and no padding, so a caller sets
// only what its layer has: pool2d, for example, leaves the dilations alone.
struct Window2d {
  std::int64_t kh = 1, kw = 1, sh = 1, sw = 1, dh = 1, dw = 1;
  std::int64_t top = 0, left = 0, bottom = 0, right = 0;
};

// A window list (strides, dilations, ksize): 4 entries in NHWC order whose batch and
// channel entries are 1, or 2 entries [height, width].
std::pair<std::int64_t, std::int64_t> spatial_pair(const Layer& l, const IntList& v,
                                                   std::string_view what, std::int64_t outer) {
  IntList hw;
  if (v.size() == 4) {
    // outer is the value that the batch and channel entries must have; a window that strides over
    // batches or channels is not supported by the loops that use this.
    if (v[0] != outer || v[3] != outer) {
      fail(l, fmt::format("\"{}\" {} has batch or channel entries other than {}", what,
                          shape_text(v), outer));
    }
    hw = {v[1], v[2]};
  } else if (v.size() == 2) {
    hw = v;
  } else {
    fail(l, fmt::format("\"{}\" has {} entries instead of 4 (NHWC) or 2 (height, width)", what, v.size()));
  }
  if (hw[0] < 1 || hw[1] < 1) fail(l, fmt::format("\"{}\" {} is not positive", what, shape_text(v)));
  return {hw[0], hw[1]};
}

// "head" and "tail": 4 entries in NHWC order (batch and channel 0), or 2 [height, width];
// both absent: no padding.
void read_pads(const Layer& l, Window2d& w, bool allow_negative) {
  const auto head = optional_list(l, "head");
  const auto tail = optional_list(l, "tail");
  // Only the absence of both lists means no padding. One without the other is refused, because the
  // missing side would otherwise count as 0 unnoticed.
  if (!head && !tail) return;
  if (!head || !tail) fail(l, "\"head\" and \"tail\" come together");
  const IntList& h = *head;
  const IntList& t = *tail;
  if (h.size() == 4 && t.size() == 4) {
    if (h[0] != 0 || h[3] != 0 || t[0] != 0 || t[3] != 0) fail(l, "padding of the batch or channel axis");
    w.top = h[1];
    w.left = h[2];
    w.bottom = t[1];
    w.right = t[2];
  } else if (h.size() == 2 && t.size() == 2) {
    w.top = h[0];
    w.left = h[1];
    w.bottom = t[0];
    w.right = t[1];
  } else {
    fail(l, fmt::format("\"head\" {} and \"tail\" {} need 4 entries (NHWC) or 2 (height, width)",
                        shape_text(h), shape_text(t)));
  }
  // conv2d and pool2d refuse negative padding. deconv2d allows it, because there head and tail are
  // amounts cropped from the full result, and a negative amount extends it.
  if (!allow_negative && (w.top < 0 || w.left < 0 || w.bottom < 0 || w.right < 0)) {
    fail(l, "negative padding");
  }
}

std::int64_t window_extent(const Layer& l, std::int64_t in, std::int64_t pad_a, std::int64_t pad_b,
                           std::int64_t k, std::int64_t d, std::int64_t s) {
  // The dilated window covers d * (k - 1) + 1 cells. With input 7, padding 1 and 1, kernel 3,
  // dilation 1 and stride 2, span is 9 - 3 = 6 and the result has 6 / 2 + 1 = 4 positions.
  const std::int64_t span = in + pad_a + pad_b - (d * (k - 1) + 1);
  // Must be tested before the division: integer division truncates towards zero, so a span of -1
  // with stride 2 would give 0 + 1, an output of one position for a window that does not fit.
  if (span < 0) fail(l, "the window is larger than its padded input: no output");
  return span / s + 1;
}

const Shape& need_rank(const Layer& l, const NdArray& a, std::size_t rank, std::string_view what) {
  if (a.shape().size() != rank) {
    fail(l, fmt::format("the {} has shape {}, not {} dimensions", what, shape_text(a.shape()), rank));
  }
  return a.shape();
}

// ---------------------------------------------------------------------------------------
// Planned memory.

// How a layer's result is held in the activation memory: one element type, of the size the
// plan counts (1 byte for int8 and uint8, 4 for the other types of up to 4 bytes and for a
// layer without Datatype, 8 for the wider ones).
enum class Cell { i8, u8, i32, u32, i64, u64, f32, f64 };

// 16-bit types are held in 4-byte cells of the same signedness, so their whole range is kept. The
// cell type also fixes how bytes left there by another layer are interpreted.
Cell cell_of(const Layer& l) {
  if (!l.datatype) return Cell::f32;
  switch (*l.datatype) {
    case qnfx::Datatype::I8: return Cell::i8;
    case qnfx::Datatype::U8: return Cell::u8;
    case qnfx::Datatype::I16:
    case qnfx::Datatype::I32: return Cell::i32;
    case qnfx::Datatype::U16:
    case qnfx::Datatype::U32: return Cell::u32;
    case qnfx::Datatype::I64: return Cell::i64;
    case qnfx::Datatype::U64: return Cell::u64;
    case qnfx::Datatype::F64: return Cell::f64;
    case qnfx::Datatype::F32: break;
  }
  return Cell::f32;
}

std::int64_t cell_bytes(Cell c) {
  switch (c) {
    case Cell::i8:
    case Cell::u8: return 1;
    case Cell::i32:
    case Cell::u32:
    case Cell::f32: return 4;
    default: return 8;
  }
}

// A number converted as a runtime's saturating conversion does (a NaN as 0).
template <class T>
T saturated(double v) {
  // The tests come first because converting a NaN or an out-of-range double to an integer is
  // undefined behaviour in C++. What remains is in range and loses its fraction towards zero: 3.7
  // becomes 3, 200 as int8 becomes 127.
  if (std::isnan(v)) return T(0);
  if (v <= static_cast<double>(std::numeric_limits<T>::lowest())) return std::numeric_limits<T>::lowest();
  if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

template <class T>
void put_as(unsigned char* at, T x) {
  // memcpy makes the access valid at any alignment and keeps it within the aliasing rules, which a
  // cast pointer into a byte buffer would not.
  std::memcpy(at, &x, sizeof x);
}

template <class T>
double get_as(const unsigned char* at) {
  T x;
  std::memcpy(&x, at, sizeof x);
  return static_cast<double>(x);
}

void put_cell(unsigned char* at, Cell c, double v) {
  switch (c) {
    case Cell::i8: put_as(at, saturated<std::int8_t>(v)); break;
    case Cell::u8: put_as(at, saturated<std::uint8_t>(v)); break;
    case Cell::i32: put_as(at, saturated<std::int32_t>(v)); break;
    case Cell::u32: put_as(at, saturated<std::uint32_t>(v)); break;
    case Cell::i64: put_as(at, saturated<std::int64_t>(v)); break;
    case Cell::u64: put_as(at, saturated<std::uint64_t>(v)); break;
    case Cell::f32: {
      const double big = std::numeric_limits<float>::max();
      const double inf = std::numeric_limits<double>::infinity();
      // Values beyond the float range are turned into infinities explicitly, since a double
      // outside that range has no defined conversion to float. A NaN fails both comparisons and is
      // stored as a NaN.
      put_as(at, static_cast<float>(v > big ? inf : v < -big ? -inf : v));
      break;
    }
    case Cell::f64: put_as(at, v); break;
  }
}

double get_cell(const unsigned char* at, Cell c) {
  switch (c) {
    case Cell::i8: return get_as<std::int8_t>(at);
    case Cell::u8: return get_as<std::uint8_t>(at);
    case Cell::i32: return get_as<std::int32_t>(at);
    case Cell::u32: return get_as<std::uint32_t>(at);
    case Cell::i64: return get_as<std::int64_t>(at);
    case Cell::u64: return get_as<std::uint64_t>(at);
    case Cell::f32: return get_as<float>(at);
    case Cell::f64: return get_as<double>(at);
  }
  return 0;
}

// Layers that the plan gives no blocks: constants, copies (which write into their target's),
// reshapes (which use their operand's), and the layers of the SVM head, written after the plan.
bool holds_no_blocks(qnfx::Op t) {
  // lay_out_memory() uses this twice: to leave the slot of such a layer at offset -1, and to count
  // the layers with blocks for the smallest possible reserve. A type moved in or out of this list
  // changes both.
  switch (t) {
    case qnfx::Op::constant:
    case qnfx::Op::reshape:
    case qnfx::Op::copy:
    case qnfx::Op::image_standardize:
    case qnfx::Op::svm:
    case qnfx::Op::svm_update_kernel:
    case qnfx::Op::svm_decision_stats:
    case qnfx::Op::svm_soft_probability:
    case qnfx::Op::final:
      return true;
    default:
      return false;
  }
}

// The largest plan the evaluator lays out (with a 4-byte note per byte of who wrote it).
constexpr std::int64_t kMostPlannedBytes = std::int64_t{1} << 28;

}  // namespace

// The simulated activation memory. It belongs to the evaluator and not to a single run: bytes,
// writer notes and held values stay from one run to the next, which is how a variable keeps its
// contents.
struct QnfEvaluator::Planned {
  struct Slot {
    std::int64_t offset = -1;  // the first byte; -1: the layer holds no blocks
    std::int64_t elements = 0;
    Cell cell = Cell::f32;
    // One past the last byte. It is meaningful only for a slot with an offset of 0 or more.
    std::int64_t end() const { return offset + elements * cell_bytes(cell); }
  };
  std::vector<unsigned char> bytes;
  std::vector<std::uint32_t> writer;  // per byte: 1 + the layer whose blocks it was last written as; 0: none
  std::vector<Slot> slots;            // per layer
  std::vector<std::uint32_t> memory_of;  // per layer: the layer whose blocks hold its result
  // Keeps the full float64 value beside the bytes, so a result that was not overwritten is read
  // back exactly instead of after rounding to a 4-byte cell.
  std::vector<std::optional<EvalValue>> held;  // per layer: the value it last wrote into its blocks
  bool variables_loaded = false;

  // Compares half-open byte ranges, so [0, 8) and [8, 16) do not overlap. A layer is not
  // considered to overlap itself, and a slot without blocks overlaps nothing.
  bool overlap(std::uint32_t a, std::uint32_t b) const {
    const Slot& x = slots[a];
    const Slot& y = slots[b];
    return a != b && x.offset >= 0 && y.offset >= 0 && x.offset < y.end() && y.offset < x.end();
  }
};

namespace {

// The memory of a file's plan: the reserve at the start, then BlockCount blocks, and where each
// layer's blocks lie. The reserve counts the nodes of the converter's graph, which the file
// does not record: at least its layers that hold blocks, at most all its layers; a layer's
// blocks must lie beyond the least reserve and within the plan after the largest.
QnfEvaluator::Planned lay_out_memory(const std::vector<Layer>& layers, std::uint32_t block_size,
                                     std::uint32_t block_count) {
  // Checked before anything else because the block size is the divisor in the reserve and in the
  // size limit.
  if (block_size == 0) throw EvaluationError("the memory plan's BlockSize is 0");
  const auto bs = static_cast<std::int64_t>(block_size);
  const auto reserve_for = [bs](std::size_t nodes) {
    // Rounds (nodes + 1) * 128 bytes up to whole blocks: 3 nodes with blocks of 200 bytes give
    // (512 + 199) / 200 = 3 blocks.
    return (static_cast<std::int64_t>(nodes + 1) * 128 + bs - 1) / bs;
  };
  const auto with_blocks = static_cast<std::size_t>(
      std::count_if(layers.begin(), layers.end(), [](const Layer& l) { return !holds_no_blocks(l.type); }));
  const std::int64_t least_reserve = reserve_for(with_blocks);
  const std::int64_t reserve = reserve_for(layers.size());
  const std::int64_t blocks = reserve + static_cast<std::int64_t>(block_count);
  // Divides the limit instead of multiplying the two counts, whose product could overflow for
  // large values in the file.
  if (blocks > kMostPlannedBytes / bs) {
    throw EvaluationError(fmt::format("a memory plan of {} blocks of {} bytes, more than the evaluator lays out",
                                      blocks, bs));
  }
  QnfEvaluator::Planned p;
  p.bytes.assign(static_cast<std::size_t>(blocks * bs), 0);
  p.writer.assign(p.bytes.size(), 0);
  p.slots.resize(layers.size());
  p.memory_of.resize(layers.size());
  p.held.resize(layers.size());
  // Runs in stored order, which the reshape case relies on: it copies the entry of an operand that
  // has already been filled in.
  for (const Layer& l : layers) {
    p.memory_of[l.index] = l.index;
    if (l.type == qnfx::Op::reshape && !l.inputs.empty() && l.inputs[0] < l.index) {
      // Takes the operand's entry rather than its index, so a chain of reshapes leads back to the
      // layer that really owns the blocks.
      p.memory_of[l.index] = p.memory_of[l.inputs[0]];
    } else if (l.type == qnfx::Op::copy && !l.inputs.empty() && l.inputs[0] < layers.size()) {
      p.memory_of[l.index] = l.inputs[0];  // after the copy, its target holds its value
    }
    if (holds_no_blocks(l.type)) continue;
    if (!l.block) fail(l, "no Block, where the memory plan gives every layer but constants, copies and reshapes one");
    Shape shape;
    for (const std::int64_t d : l.shape) {
      if (d < 0) fail(l, "a Shape of unknown extent in a file with a memory plan");
      shape.push_back(d);
    }
    QnfEvaluator::Planned::Slot& slot = p.slots[l.index];
    slot.cell = cell_of(l);
    slot.elements = checked_numel(shape, static_cast<std::size_t>(cell_bytes(slot.cell)));
    const std::int64_t bytes = slot.elements * cell_bytes(slot.cell);
    const std::int64_t first = *l.block;
    // Rounds up to whole blocks: 100 elements of 4 bytes in blocks of 64 bytes need (400 + 63) /
    // 64 = 7 blocks.
    const std::int64_t count = (bytes + bs - 1) / bs;
    if (first < least_reserve) {
      fail(l, fmt::format("its blocks begin at block {}, in the reserve of at least {} blocks", first, least_reserve));
    }
    // Comparing with the difference avoids the sum first + count. If first already lies past the
    // end the difference is negative, and the layer is refused even when it needs no blocks.
    if (count > blocks - first) {
      fail(l, fmt::format("its {} blocks from block {} reach past the plan's {} blocks after a reserve of at most {}",
                          count, first, block_count, reserve));
    }
    slot.offset = first * bs;
  }
  return p;
}

// Writes a value into the blocks of layer m (a copy into its target's): its stored integers
// where it has a grid, else its values, in the layer's element type.
void write_planned(QnfEvaluator::Planned& p, const Layer& l, std::uint32_t m, const EvalValue& v) {
  const QnfEvaluator::Planned::Slot& slot = p.slots[m];
  if (slot.offset < 0) fail(l, fmt::format("writes into layer {}, which holds no blocks", m));
  const NdArray stored = f64(v.stored());
  // The loops below rely on this count: a larger value would write past the slot into other
  // layers' blocks, and a smaller one would read past the end of the value.
  if (stored.size() != slot.elements) {
    fail(l, fmt::format("writes {} values into the blocks of layer {}, which hold {}", stored.size(), m,
                        slot.elements));
  }
  const std::int64_t size = cell_bytes(slot.cell);
  const double* d = stored.data<double>();
  for (std::int64_t i = 0; i < slot.elements; ++i) {
    put_cell(&p.bytes[static_cast<std::size_t>(slot.offset + i * size)], slot.cell, d[i]);
  }
  // Claims each byte of the slot for m. A later writer replaces the notes where its own blocks
  // overlap, and read_planned() recognises from them which elements are no longer m's.
  std::fill(p.writer.begin() + slot.offset, p.writer.begin() + slot.end(), m + 1);
  p.held[m] = v;
}

}  // namespace

// Returns layer k's result as its blocks hold it at this moment. Elements whose bytes still belong
// to the owner come from the exact held value; the others are decoded from what was written over
// them, so a conflict in the plan shows as changed numbers. Layers without blocks, such as
// constants, fall back to the value of the current run.
EvalValue QnfEvaluator::read_planned(std::uint32_t k) const {
  const Planned& p = *planned_;
  const std::uint32_t m = p.memory_of.at(k);
  const Planned::Slot& slot = p.slots[m];
  if (slot.offset < 0) return value(k);
  // Reached when the owner of the blocks has not been written since the memory was laid out. The
  // zeros it starts with are not passed off as a result.
  if (!p.held[m]) throw EvaluationError(describe(k) + ": read before anything was written into its blocks");
  const EvalValue& held = *p.held[m];
  NdArray real = NdArray::empty(dtypes::float64, held.real.shape());
  double* out = real.data<double>();
  const double* exact = held.real.data<double>();
  std::optional<GridWalk> walk;
  if (held.grid) walk.emplace(*held.grid, held.real.shape());
  const std::int64_t size = cell_bytes(slot.cell);
  for (std::int64_t i = 0; i < slot.elements; ++i) {
    const std::int64_t at = slot.offset + i * size;
    const auto first = p.writer.begin() + at;
    // One byte from another writer is enough to make the element be decoded from memory, so in a
    // 4-byte cell a single overwritten byte changes the number that is read.
    if (std::all_of(first, first + size, [m](std::uint32_t w) { return w == m + 1; })) {
      out[i] = exact[i];
      continue;
    }
    // Another layer's bytes, read as this layer's.
    const double q = get_cell(&p.bytes[static_cast<std::size_t>(at)], slot.cell);
    // Foreign bytes are decoded with this slot's cell type and then with the grid of the value
    // last held here, as a reader unaware of the overwrite would do.
    out[i] = walk ? walk->scale(i) * (q - walk->zero(i)) : q;
  }
  // As the reader sees it: in k's shape, on k's grid (a reshape's own).
  if (k >= values_.size() || !values_[k]) return EvalValue{std::move(real), held.grid};
  return EvalValue{reshape(real, values_[k]->real.shape()), values_[k]->grid};
}

namespace {

}  // namespace

// ---------------------------------------------------------------------------------------
// QuantGrid

NdArray EvalValue::stored() const {
  // Inverts dequantise(): with scale 0.5 and zero point 10, real 1.5 gives 3 + 10 = 13. There is
  // no clamp to the type's range, since run() has already done that where it snapped the value.
  // Without a grid the real values are the stored ones.
  if (!grid) return real;
  NdArray out = NdArray::empty(dtypes::float64, real.shape());
  const double* r = real.data<double>();
  double* o = out.data<double>();
  const GridWalk walk(*grid, real.shape());
  for (std::int64_t i = 0; i < real.size(); ++i) o[i] = std::nearbyint(r[i] / walk.scale(i)) + walk.zero(i);
  return out;
}

double QuantGrid::step() const {
  // The coarsest scale of all channels, or 0 when the grid has no scales.
  double s = 0;
  for (const double v : scale) s = std::max(s, v);
  return s;
}

// ---------------------------------------------------------------------------------------
// Construction.

QnfEvaluator::QnfEvaluator(std::vector<std::uint8_t> file, Memory memory) : file_(std::move(file)) {
  flatbuffers::Verifier verifier(file_.data(), file_.size());
  // The accessors used from here on follow offsets in the buffer without checking them, so nothing
  // may be read before the verifier accepts the file.
  if (file_.size() < 8 || !qnfx::VerifyModelBuffer(verifier)) {
    throw EvaluationError("the file does not pass the QNF verifier");
  }
  const qnfx::Model* m = qnfx::GetModel(file_.data());
  model_ = std::make_unique<Model>();
  if (m->Layers() != nullptr) {
    std::uint32_t index = 0;
    for (const qnfx::Layer* fl : *m->Layers()) {
      Layer l;
      // The position in the file is the layer's identity: operands, model inputs and outputs,
      // values_ and the memory slots all refer to it.
      l.index = index++;
      l.type = fl->Type();
      if (fl->Name() != nullptr) l.name = fl->Name()->str();
      l.shape = ints_of(fl->Shape());
      if (fl->Inputs() != nullptr) l.inputs.assign(fl->Inputs()->begin(), fl->Inputs()->end());
      if (fl->Params() != nullptr) {
        for (const qnfx::Tensor* t : *fl->Params()) l.params.push_back(decode_param(*t));
      }
      if (fl->Datatype()) l.datatype = *fl->Datatype();
      l.scale = doubles_of(fl->Scale());
      if (fl->Zero() != nullptr) l.zero.assign(fl->Zero()->begin(), fl->Zero()->end());
      if (fl->Axis()) l.axis = *fl->Axis();
      if (fl->PanelSize()) l.panel = *fl->PanelSize();
      if (fl->Block()) l.block = *fl->Block();
      for (const std::uint32_t operand : l.inputs) {
        // Makes one pass in stored order enough to evaluate the file, because operands are
        // computed before their reader. A copy is exempt here; its operands are looked up with a
        // bounds check or through value() when it runs.
        if (operand >= l.index && l.type != qnfx::Op::copy) {
          fail(l, fmt::format("operand {} is not a layer stored before it", operand));
        }
      }
      // A name is how a runtime finds a layer's result: two layers of one name leave it
      // to chance which of them an input, an output or a copy means.
      if (const auto [at, fresh] = model_->by_name.emplace(l.name, l.index); !fresh) {
        fail(l, fmt::format("shares its name with layer {}", at->second));
      }
      model_->layers.push_back(std::move(l));
    }
  }
  const auto count = static_cast<std::uint32_t>(model_->layers.size());
  // Turns a list of layer indices into ports. The index is checked against the layer count before
  // it is used.
  auto ports = [&](const flatbuffers::Vector<std::uint32_t>* v, const char* what) {
    std::vector<Port> out;
    if (v == nullptr) return out;
    for (const std::uint32_t i : *v) {
      if (i >= count) throw EvaluationError(fmt::format("model {} names layer {} of {}", what, i, count));
      const Layer& l = model_->layers[i];
      Port p{l.name, i, l.shape, std::nullopt};
      if (std::string(what) == "input") {
        if (l.type != qnfx::Op::input) fail(l, "a model input that is not an input layer");
        // Only inputs get their grid here. It tells the caller how integer data given for that
        // input is interpreted; an output's grid is known from the value that run() returns.
        p.grid = own_grid(l, l.shape.size());
      }
      out.push_back(std::move(p));
    }
    return out;
  };
  inputs_ = ports(m->Inputs(), "input");
  outputs_ = ports(m->Outputs(), "output");
  values_.assign(model_->layers.size(), std::nullopt);
  const auto block_size = m->BlockSize(), block_count = m->BlockCount();
  has_memory_plan_ = block_size && block_count;
  // planned_ is created only in this mode, and the rest of the class takes a null planned_ to mean
  // evaluation without simulated memory. Asking for the mode on a file without a plan is an error,
  // not a silent fallback.
  if (memory == Memory::planned) {
    if (!has_memory_plan_) throw EvaluationError("the file has no memory plan (BlockSize, BlockCount)");
    planned_ = std::make_unique<Planned>(lay_out_memory(model_->layers, *block_size, *block_count));
  }
}

// The destructor and the moves are defined here, where Model and Planned are complete types,
// because a unique_ptr has to see the whole type to delete it.
QnfEvaluator::~QnfEvaluator() = default;
QnfEvaluator::QnfEvaluator(QnfEvaluator&&) noexcept = default;
QnfEvaluator& QnfEvaluator::operator=(QnfEvaluator&&) noexcept = default;

std::size_t QnfEvaluator::layer_count() const { return model_->layers.size(); }

// A copy is what writes a variable for the next run, so without one the same inputs give the same
// result in every run without planned memory, provided that the handlers for none layers do so
// too.
bool QnfEvaluator::carries_state() const {
  return std::any_of(model_->layers.begin(), model_->layers.end(),
                     [](const Layer& l) { return l.type == qnfx::Op::copy; });
}

bool QnfEvaluator::holds_variables() const {
  return std::any_of(model_->layers.begin(), model_->layers.end(),
                     [](const Layer& l) { return l.type == qnfx::Op::variable; });
}

// Accepts an index out of range and says so in the text, because value() calls it while reporting
// exactly that error.
std::string QnfEvaluator::describe(std::uint32_t layer) const {
  if (layer >= model_->layers.size()) return fmt::format("layer {} (none such)", layer);
  return describe_layer(model_->layers[layer]);
}

const EvalValue& QnfEvaluator::value(std::uint32_t layer) const {
  // The values are cleared when a run starts, so after a run that failed half way the layers it
  // did not reach end up here.
  if (layer >= values_.size() || !values_[layer]) {
    throw EvaluationError(fmt::format("{} has no value from the last run", describe(layer)));
  }
  return *values_[layer];
}

const EvalValue& QnfEvaluator::value(const std::string& layer) const {
  const auto it = model_->by_name.find(layer);
  if (it == model_->by_name.end()) throw EvaluationError("no layer named '" + layer + "'");
  return value(it->second);
}

// Scans in stored order, so with operands stored before their readers it points at the layer where
// a NaN or an infinity first appears and not at the layers it spreads to. Layers without a value
// are skipped.
std::optional<std::uint32_t> QnfEvaluator::first_non_finite() const {
  for (std::uint32_t i = 0; i < values_.size(); ++i) {
    if (!values_[i]) continue;
    const NdArray& a = values_[i]->real;
    const double* d = a.data<double>();
    for (std::int64_t k = 0; k < a.size(); ++k) {
      if (!std::isfinite(d[k])) return i;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// The layer computations.

namespace {

using Values = std::vector<const EvalValue*>;

// Checks the total number of operands, not just k. The layer functions call it first and then
// index the remaining operands directly.
const NdArray& operand(const Layer& l, const Values& in, std::size_t k, std::size_t count) {
  if (in.size() != count) fail(l, fmt::format("{} operands instead of {}", in.size(), count));
  return in[k]->real;
}

// The data of a constant or variable layer, in real terms.
NdArray data_layer_value(const Layer& l) {
  const Param& data = need_param(l, "data");
  if (data.kind == DataKind::none || data.kind == DataKind::text) fail(l, "\"data\" holds no numbers");
  // The data tensor's own shape wins where it has one, and it must then agree with the layer's
  // Shape. Otherwise the layer's Shape is used, which must have no open dimension.
  Shape shape = data.shape ? Shape(data.shape->begin(), data.shape->end()) : Shape(l.shape.begin(), l.shape.end());
  for (const auto d : shape) {
    if (d < 0) fail(l, "a constant of unknown extent");
  }
  expect_shape(l, shape);
  if (checked_numel(shape) != static_cast<std::int64_t>(data.numbers.size())) {
    fail(l, fmt::format("\"data\" holds {} values for the shape {}", data.numbers.size(), shape_text(shape)));
  }
  NdArray stored = NdArray::from_vector(data.numbers, shape);
  if (l.panel) {
    // Stored panel after panel: [out / p, h * w * in, p] of the [h, w, in, out] filter.
    const std::int64_t p = *l.panel;
    // The order of the tests matters: the rank is checked before shape[3] is read, and p before it
    // is used as a divisor.
    if (shape.size() != 4 || p <= 0 || shape[3] % p != 0) {
      fail(l, fmt::format("PanelSize {} does not divide the last axis of {}", p, shape_text(shape)));
    }
    const std::int64_t rows = shape[0] * shape[1] * shape[2];
    // For a [1, 1, 2, 4] filter with p = 2 and stored values 0 to 7, the panels are [[0, 1], [2,
    // 3]] and [[4, 5], [6, 7]]. Swapping the panel and row axes gives the rows 0, 1, 4, 5 and 2,
    // 3, 6, 7, the plain order of the filter.
    stored = reshape(transpose(reshape(stored, {shape[3] / p, rows, p}), {1, 0, 2}), shape);
  }
  // f32 data holds real values even if the layer names a grid, so only the other kinds are
  // dequantised. Without a grid, integer data is used as it stands.
  const bool integer_data = data.kind != DataKind::f32;
  if (integer_data) {
    if (auto g = own_grid(l, shape.size())) {
      check_grid_fits(l, *g, shape);
      return dequantise(stored, *g);
    }
  }
  return stored;
}

// A quantised conv's int32 bias holds stored values on the grid the layer contract gives
// it: the input scale times the filter scale (per output channel where the filter has a
// scale per channel), zero 0. A runtime reads it on that grid whatever grid it carries, so a
// bias value on another is refused (a 0 is 0 on every grid).
void check_bias_grid(const Layer& l, const Values& in, std::int64_t cout) {
  // The rule applies only when input, filter and bias all have a grid and the bias is int32;
  // anything else is left to the plain computation in real values.
  if (in.size() != 3 || !in[0]->grid || !in[1]->grid || !in[2]->grid || in[2]->grid->type != "int32") return;
  const QuantGrid& x = *in[0]->grid;
  const QuantGrid& f = *in[1]->grid;
  const QuantGrid& b = *in[2]->grid;
  if (x.scale.size() != 1) return;  // (an input of one scale per channel gives the bias no grid)
  const double* real = in[2]->real.data<double>();
  for (std::int64_t co = 0; co < cout; ++co) {
    // Picks the shared entry or the one for output channel co, so a bias on one scale can be
    // compared with a filter that has a scale per channel.
    const auto at = [&](const auto& v) { return v.size() == 1 ? v[0] : v.at(static_cast<std::size_t>(co)); };
    const double want = x.scale[0] * at(f.scale);
    // The scales are compared with a relative tolerance, since their product is rounded. With an
    // input scale of 0.5 and a filter scale of 0.25, want is 0.125 and the bias scale may differ
    // from it by up to 0.000000125.
    if (real[co] != 0 && (at(b.zero) != 0 || std::fabs(at(b.scale) - want) > 1e-6 * want)) {
      fail(l, fmt::format("its int32 bias holds output channel {} on scale {} and zero point {}, where the input "
                          "scale times the filter scale gives {} and zero point 0",
                          co, at(b.scale), at(b.zero), want));
    }
  }
}

// A direct convolution over an NHWC input: each output element starts from its bias and adds up
// the products under its window. The work is done on real values; run() puts the result on the
// layer's grid afterwards.
NdArray conv2d(const Layer& l, const Values& in) {
  if (in.size() != 2 && in.size() != 3) fail(l, fmt::format("{} operands instead of 2 or 3", in.size()));
  const NdArray& x = in[0]->real;
  const NdArray& f = in[1]->real;
  const Shape xs = need_rank(l, x, 4, "input");
  const Shape fs = need_rank(l, f, 4, "filter");
  Window2d w;
  std::tie(w.sh, w.sw) = spatial_pair(l, list_param(l, "strides"), "strides", 1);
  std::tie(w.dh, w.dw) = spatial_pair(l, list_param(l, "dilations"), "dilations", 1);
  read_pads(l, w, false);
  const auto groups = static_cast<std::int64_t>(number_param(l, "groups"));
  if (groups < 1) fail(l, fmt::format("groups {}", groups));
  const std::int64_t n = xs[0], h = xs[1], wd = xs[2], cin = xs[3];
  w.kh = fs[0];
  w.kw = fs[1];
  // groups 1: [kh, kw, in, out]; grouped: [kh, kw, out, in / groups].
  const std::int64_t cout = groups == 1 ? fs[3] : fs[2];
  // A depthwise filter for 8 channels thus has the shape [kh, kw, 8, 1] with groups 8, so cout is
  // 8 and cin_g is 1.
  const std::int64_t cin_g = groups == 1 ? fs[2] : fs[3];
  // These three conditions keep the channel offsets in the loops below inside the input and the
  // filter.
  if (cin % groups != 0 || cout % groups != 0 || cin_g * groups != cin) {
    fail(l, fmt::format("a filter {} with groups {} does not fit {} input channels", shape_text(fs),
                        groups, cin));
  }
  const std::int64_t oh = window_extent(l, h, w.top, w.bottom, w.kh, w.dh, w.sh);
  const std::int64_t ow = window_extent(l, wd, w.left, w.right, w.kw, w.dw, w.sw);
  expect_shape(l, {n, oh, ow, cout});
  std::vector<double> bias(static_cast<std::size_t>(cout), 0.0);
  if (in.size() == 3) {
    const NdArray& b = in[2]->real;
    if (b.size() != cout) fail(l, fmt::format("a bias of {} values for {} channels", b.size(), cout));
    check_bias_grid(l, in, cout);
    for (std::int64_t c = 0; c < cout; ++c) bias[static_cast<std::size_t>(c)] = b.data<double>()[c];
  }
  NdArray out = NdArray::empty(dtypes::float64, {n, oh, ow, cout});
  const double* xd = x.data<double>();
  const double* fd = f.data<double>();
  double* od = out.data<double>();
  const std::int64_t cout_g = cout / groups;
  for (std::int64_t b = 0; b < n; ++b)
    for (std::int64_t y = 0; y < oh; ++y)
      for (std::int64_t xx = 0; xx < ow; ++xx)
        for (std::int64_t co = 0; co < cout; ++co) {
          // With 8 output channels in 2 groups cout_g is 4, so output channel 5 belongs to group 1
          // and reads input channels from cin_g onwards.
          const std::int64_t g = co / cout_g;
          double acc = bias[static_cast<std::size_t>(co)];
          for (std::int64_t a = 0; a < w.kh; ++a) {
            // Position in the unpadded input: with top 1, output row 0 and kernel row 0 give -1,
            // which is padding. Skipping it is the same as adding a real 0, so the zero point of a
            // quantised input plays no part.
            const std::int64_t iy = y * w.sh + a * w.dh - w.top;
            if (iy < 0 || iy >= h) continue;
            for (std::int64_t c = 0; c < w.kw; ++c) {
              const std::int64_t ix = xx * w.sw + c * w.dw - w.left;
              if (ix < 0 || ix >= wd) continue;
              const double* xp = xd + ((b * h + iy) * wd + ix) * cin + g * cin_g;
              for (std::int64_t ci = 0; ci < cin_g; ++ci) {
                // The last two filter axes change places between the two layouts, so the channel
                // that varies fastest is the output channel without groups and the input channel
                // with groups.
                const double fv = groups == 1 ? fd[((a * w.kw + c) * cin_g + ci) * cout + co]
                                              : fd[((a * w.kw + c) * cout + co) * cin_g + ci];
                acc += xp[ci] * fv;
              }
            }
          }
          od[((b * oh + y) * ow + xx) * cout + co] = acc;
        }
  return apply_activation(l, out, activation_of(l));
}

// Works the opposite way round to conv2d(): each input element adds its scaled kernel to the
// output cells it covers, and cells outside the cropped output are dropped.
NdArray deconv2d(const Layer& l, const Values& in) {
  if (in.size() != 2 && in.size() != 3) fail(l, fmt::format("{} operands instead of 2 or 3", in.size()));
  const NdArray& x = in[0]->real;
  const NdArray& f = in[1]->real;
  const Shape xs = need_rank(l, x, 4, "input");
  const Shape fs = need_rank(l, f, 4, "filter");
  Window2d w;
  std::tie(w.sh, w.sw) = spatial_pair(l, list_param(l, "strides"), "strides", 1);
  read_pads(l, w, true);
  const std::int64_t n = xs[0], h = xs[1], wd = xs[2], cin = xs[3];
  const std::int64_t kh = fs[0], kw = fs[1];
  if (fs[2] != cin) {
    fail(l, fmt::format("a filter {} ([kh, kw, in, out]) for {} input channels", shape_text(fs), cin));
  }
  const std::int64_t cout = fs[3];
  // The output size comes from the layer's Shape, not from the operands, so its height and width
  // must be known. The crop amounts are then checked against it.
  if (l.shape.size() != 4 || l.shape[1] < 0 || l.shape[2] < 0) fail(l, "the Shape gives no output extent");
  const std::int64_t oh = l.shape[1], ow = l.shape[2];
  expect_shape(l, {n, oh, ow, cout});
  // head + tail crop the full result (stride * (in - 1) + kernel) down to the output.
  if (w.top + w.bottom != w.sh * (h - 1) + kh - oh || w.left + w.right != w.sw * (wd - 1) + kw - ow) {
    fail(l, fmt::format("head {},{} and tail {},{} do not crop the full result to {}x{}", w.top,
                        w.left, w.bottom, w.right, oh, ow));
  }
  std::vector<double> bias(static_cast<std::size_t>(cout), 0.0);
  if (in.size() == 3) {
    const NdArray& b = in[2]->real;
    if (b.size() != cout) fail(l, fmt::format("a bias of {} values for {} channels", b.size(), cout));
    for (std::int64_t c = 0; c < cout; ++c) bias[static_cast<std::size_t>(c)] = b.data<double>()[c];
  }
  NdArray out = NdArray::empty(dtypes::float64, {n, oh, ow, cout});
  double* od = out.data<double>();
  // The bias has to be in place before the loops, which only add to the output. Channels are the
  // last axis, so i % cout is the channel.
  for (std::int64_t i = 0; i < out.size(); ++i) od[i] = bias[static_cast<std::size_t>(i % cout)];
  const double* xd = x.data<double>();
  const double* fd = f.data<double>();
  for (std::int64_t b = 0; b < n; ++b)
    for (std::int64_t iy = 0; iy < h; ++iy)
      for (std::int64_t ix = 0; ix < wd; ++ix)
        for (std::int64_t a = 0; a < kh; ++a) {
          // top moves the full result up, so row 0 of the output is row top of the full result.
          const std::int64_t y = iy * w.sh + a - w.top;
          if (y < 0 || y >= oh) continue;
          for (std::int64_t c = 0; c < kw; ++c) {
            const std::int64_t xx = ix * w.sw + c - w.left;
            if (xx < 0 || xx >= ow) continue;
            // The kernel is stored turned by 180 degrees in its two spatial axes.
            const double* fp = fd + (((kh - 1 - a) * kw + (kw - 1 - c)) * cin) * cout;
            const double* xp = xd + ((b * h + iy) * wd + ix) * cin;
            double* op = od + ((b * oh + y) * ow + xx) * cout;
            for (std::int64_t ci = 0; ci < cin; ++ci)
              for (std::int64_t co = 0; co < cout; ++co) op[co] += xp[ci] * fp[ci * cout + co];
          }
        }
  return apply_activation(l, out, activation_of(l));
}

NdArray pool2d(const Layer& l, const Values& in) {
  const NdArray& x = operand(l, in, 0, 1);
  const Shape xs = need_rank(l, x, 4, "input");
  const std::string kind = text_param(l, "pooling");
  // Checked here because the loop tells the two kinds apart by a single flag and would treat any
  // other text as a maximum.
  if (kind != "AVERAGE" && kind != "MAXIMUM") fail(l, "pooling \"" + kind + "\"");
  Window2d w;
  std::tie(w.kh, w.kw) = spatial_pair(l, list_param(l, "ksize"), "ksize", 1);
  std::tie(w.sh, w.sw) = spatial_pair(l, list_param(l, "strides"), "strides", 1);
  read_pads(l, w, false);
  const std::int64_t n = xs[0], h = xs[1], wd = xs[2], ch = xs[3];
  const std::int64_t oh = window_extent(l, h, w.top, w.bottom, w.kh, 1, w.sh);
  const std::int64_t ow = window_extent(l, wd, w.left, w.right, w.kw, 1, w.sw);
  expect_shape(l, {n, oh, ow, ch});
  NdArray out = NdArray::empty(dtypes::float64, {n, oh, ow, ch});
  const double* xd = x.data<double>();
  double* od = out.data<double>();
  const bool average = kind == "AVERAGE";
  for (std::int64_t b = 0; b < n; ++b)
    for (std::int64_t y = 0; y < oh; ++y)
      for (std::int64_t xx = 0; xx < ow; ++xx)
        for (std::int64_t c = 0; c < ch; ++c) {
          // Starting a maximum at minus infinity rather than 0 keeps the result right for a window
          // of negative values.
          double acc = average ? 0.0 : -std::numeric_limits<double>::infinity();
          std::int64_t count = 0;
          for (std::int64_t a = 0; a < w.kh; ++a) {
            const std::int64_t iy = y * w.sh + a - w.top;
            if (iy < 0 || iy >= h) continue;
            for (std::int64_t e = 0; e < w.kw; ++e) {
              const std::int64_t ix = xx * w.sw + e - w.left;
              if (ix < 0 || ix >= wd) continue;
              const double v = xd[((b * h + iy) * wd + ix) * ch + c];
              acc = average ? acc + v : std::max(acc, v);
              // Counts only cells inside the input. An average over a 2x2 window with two cells in
              // the padding is therefore divided by 2, not by 4.
              ++count;
            }
          }
          // An average would divide by 0 here, and a maximum would return the minus infinity it
          // started from.
          if (count == 0) fail(l, "a window that covers only padding");
          od[((b * oh + y) * ow + xx) * ch + c] = average ? acc / static_cast<double>(count) : acc;
        }
  return out;
}

// dense: A's rows of K features times B [K, M]; linear: times B [M, K] transposed.
NdArray dense(const Layer& l, const Values& in, bool transposed) {
  const NdArray& a = operand(l, in, 0, 3);
  const NdArray& b = in[1]->real;
  const NdArray& bias = in[2]->real;
  const Shape bs = need_rank(l, b, 2, "weight");
  const std::int64_t k = transposed ? bs[1] : bs[0];
  const std::int64_t m = transposed ? bs[0] : bs[1];
  if (k == 0 || a.size() % k != 0) {
    fail(l, fmt::format("an operand {} is no whole number of rows of {} features", shape_text(a.shape()), k));
  }
  if (bias.size() != m) fail(l, fmt::format("a bias of {} values for {} outputs", bias.size(), m));
  const NdArray rows = reshape(a, {a.size() / k, k});
  NdArray r = matmul(rows, transposed ? transpose(b, {1, 0}) : b);
  r = add(r, reshape(bias, {m}));
  // The product has the shape [rows, m]. Only its element count has to suit the layer's Shape,
  // which restores the leading dimensions that were flattened above.
  return in_layer_shape(l, apply_activation(l, r, activation_of(l)));
}

NdArray matmul_layer(const Layer& l, const Values& in) {
  NdArray a = operand(l, in, 0, 2);
  NdArray b = in[1]->real;
  auto swap_last = [&](const NdArray& t, const char* what) {
    if (t.ndim() < 2) fail(l, fmt::format("transposes a {} of fewer than two dimensions", what));
    std::vector<std::int64_t> perm(static_cast<std::size_t>(t.ndim()));
    // Starts from the identity and swaps the last two entries, so for rank 4 the permutation is 0,
    // 1, 3, 2 and the batch dimensions stay in place.
    std::iota(perm.begin(), perm.end(), 0);
    std::swap(perm[perm.size() - 1], perm[perm.size() - 2]);
    return transpose(t, perm);
  };
  // The presence of the parameter switches the transpose on; its value is not read.
  if (find_param(l, "transpose_a")) a = swap_last(a, "first operand");
  if (find_param(l, "transpose_b")) b = swap_last(b, "second operand");
  NdArray r;
  // The library's exception does not know the layer. It is caught to report the layer and both
  // shapes, after any transposition, as an EvaluationError.
  try {
    r = matmul(a, b);
  } catch (const std::exception& e) {
    fail(l, fmt::format("{} times {}: {}", shape_text(a.shape()), shape_text(b.shape()), e.what()));
  }
  expect_shape(l, r.shape());
  return r;
}

// Common path of the two-operand layers: op does the broadcasting, and the broadcast shape must
// match the layer's Shape.
NdArray broadcast_binary(const Layer& l, const Values& in,
                         NdArray (*op)(const NdArray&, const NdArray&)) {
  const NdArray& x = operand(l, in, 0, 2);
  const NdArray& y = in[1]->real;
  NdArray r;
  try {
    r = op(x, y);
  } catch (const std::exception& e) {
    fail(l, fmt::format("operands {} and {} do not broadcast: {}", shape_text(x.shape()),
                        shape_text(y.shape()), e.what()));
  }
  expect_shape(l, r.shape());
  return f64(r);
}

NdArray softmax(const Layer& l, const Values& in) {
  const NdArray& x = operand(l, in, 0, 1);
  std::vector<std::int64_t> axes;
  for (const auto a : list_param(l, "axes")) axes.push_back(normal_axis(l, a, x.shape().size(), "softmax axis"));
  if (axes.empty()) fail(l, "softmax over no axis");
  // Subtracting the maximum does not change the quotient but keeps the exponentials at 1 or below.
  // For 1000 and 1001, whose own exponentials overflow, it takes those of -1 and 0 and gives about
  // 0.269 and 0.731.
  const NdArray shifted = subtract(x, amax(x, axes, true));
  const NdArray e = exp(shifted);
  const NdArray r = divide(e, sum(e, axes, true));
  expect_shape(l, r.shape());
  return r;
}

NdArray concat(const Layer& l, const Values& in) {
  if (in.empty()) fail(l, "no operands");
  const std::size_t rank = in[0]->real.shape().size();
  // Normalised once against the first operand's rank, which is why the loop below insists that the
  // other operands have the same rank.
  const std::int64_t axis = normal_axis(l, static_cast<std::int64_t>(number_param(l, "axis")), rank, "axis");
  std::vector<NdArray> parts;
  for (const auto* v : in) {
    if (v->real.shape().size() != rank) fail(l, "operands of different ranks");
    for (std::size_t d = 0; d < rank; ++d) {
      // Only the concatenation axis may differ: [2, 3] and [2, 5] join along axis 1 but not along
      // axis 0.
      if (static_cast<std::int64_t>(d) != axis && v->real.shape()[d] != in[0]->real.shape()[d]) {
        fail(l, fmt::format("operands {} and {} differ off the axis {}", shape_text(in[0]->real.shape()),
                            shape_text(v->real.shape()), axis));
      }
    }
    parts.push_back(v->real);
  }
  NdArray r = concatenate(parts, axis);
  expect_shape(l, r.shape());
  return r;
}

// Bounds are positions in the axis: with a positive step b, b + s, ... below e, with
// 0 <= b <= e <= extent; with a negative step b, b + s, ... above e, with
// -1 <= e <= b < extent. Unlisted axes are taken whole.
NdArray slice_layer(const Layer& l, const Values& in) {
  const NdArray& x = operand(l, in, 0, 1);
  const Shape& xs = x.shape();
  const IntList axes = list_param(l, "axes");
  const IntList begin = list_param(l, "head");
  const IntList end = list_param(l, "tail");
  const IntList steps = find_param(l, "strides") ? list_param(l, "strides") : IntList(axes.size(), 1);
  if (begin.size() != axes.size() || end.size() != axes.size() || steps.size() != axes.size()) {
    fail(l, "axes, head, tail and strides differ in length");
  }
  // Starts with one default entry per axis and overwrites the listed ones. If an axis is listed
  // twice, the later entry stands.
  std::vector<SliceSpec> specs(xs.size());
  for (std::size_t i = 0; i < axes.size(); ++i) {
    const auto a = static_cast<std::size_t>(normal_axis(l, axes[i], xs.size(), "slice axis"));
    const std::int64_t dim = xs[a], b = begin[i], e = end[i], s = steps[i];
    if (s == 0) fail(l, fmt::format("step 0 on axis {}", a));
    if (s > 0 && !(0 <= b && b <= dim && 0 <= e && e <= dim)) {
      fail(l, fmt::format("bounds {}:{} are not positions of axis {} of extent {}", b, e, a, dim));
    }
    // With a negative step the start has to be an existing element, so b = dim is refused here
    // although it is allowed for a positive step. An end of -1 stands for the place before element
    // 0.
    if (s < 0 && !(0 <= b && b < dim && -1 <= e && e < dim)) {
      fail(l, fmt::format("bounds {}:{} (step {}) are not positions of axis {} of extent {}", b, e, s, a, dim));
    }
    // Bounds that run against the step are made equal, which selects nothing. An end of -1 is
    // passed as an open end so that element 0 is included: 3, -1 with step -1 takes 3, 2, 1, 0.
    specs[a] = s > 0 ? SliceSpec{b, std::max(b, e), s}
                     : SliceSpec{b, e < 0 ? std::nullopt : std::optional<std::int64_t>(std::min(b, e)), s};
  }
  NdArray r = slice(x, specs);
  expect_shape(l, r.shape());
  return r;
}

NdArray shuffle(const Layer& l, const Values& in) {
  const NdArray& x = operand(l, in, 0, 1);
  const IntList perm = list_param(l, "axes");
  if (perm.size() != x.shape().size()) fail(l, "a permutation of another rank than its operand");
  // Together with the length check this proves a permutation: as many entries as axes, each in
  // range and none repeated. Negative axes are not accepted here, unlike in the other layers.
  std::vector<bool> seen(perm.size(), false);
  for (const auto p : perm) {
    if (p < 0 || p >= static_cast<std::int64_t>(perm.size()) || seen[static_cast<std::size_t>(p)]) {
      fail(l, "axes " + shape_text(perm) + " are no permutation");
    }
    seen[static_cast<std::size_t>(p)] = true;
  }
  NdArray r = transpose(x, perm);
  expect_shape(l, r.shape());
  return r;
}

// Negative head or tail entries crop, positive ones add cells with the fill value. The grid comes
// from run(): the layer's own, or else that of the operand.
NdArray pad(const Layer& l, const Values& in, const std::optional<QuantGrid>& grid) {
  const NdArray& x = operand(l, in, 0, 1);
  const Shape& xs = x.shape();
  const IntList head = list_param(l, "head");
  const IntList tail = list_param(l, "tail");
  if (head.size() != xs.size() || tail.size() != xs.size()) {
    fail(l, fmt::format("head {} and tail {} for a tensor of rank {}", shape_text(head), shape_text(tail), xs.size()));
  }
  double value = number_param(l, "value");
  if (grid) {
    if (grid->scale.size() != 1) fail(l, "a fill value on a grid of one scale per channel");
    // The parameter is a stored number when a grid applies. With scale 0.5 and zero point 10, a
    // value of 10 fills with real 0.
    value = grid->scale[0] * (value - static_cast<double>(grid->zero[0]));  // stored terms
  }
  Shape os(xs.size());
  for (std::size_t d = 0; d < xs.size(); ++d) {
    // An extent of 5 with head -1 and tail 2 becomes 6: one cell is cropped in front and two are
    // added behind.
    os[d] = xs[d] + head[d] + tail[d];
    if (os[d] < 0) fail(l, "crops more than its operand holds");
  }
  expect_shape(l, os);
  NdArray out = NdArray::full(dtypes::float64, os, value);
  double* od = out.data<double>();
  const double* xd = x.data<double>();
  const std::size_t rank = xs.size();
  std::vector<std::int64_t> idx(rank, 0);
  for (std::int64_t i = 0; i < x.size(); ++i) {
    // Computes where the input element lands in the output. The offset is meaningless when a
    // coordinate falls outside, and is then not used.
    std::int64_t flat = 0;
    bool inside = true;
    for (std::size_t d = 0; d < rank; ++d) {
      const std::int64_t p = idx[d] + head[d];
      if (p < 0 || p >= os[d]) inside = false;
      flat = flat * os[d] + p;
    }
    if (inside) od[flat] = xd[i];
    // Advances the index like an odometer: the last axis counts up, and on reaching its extent it
    // returns to 0 and carries into the axis before it.
    for (std::size_t d = rank; d-- > 0;) {
      if (++idx[d] < xs[d]) break;
      idx[d] = 0;
    }
  }
  return out;
}

NdArray reduce(const Layer& l, const Values& in) {
  const NdArray& x = operand(l, in, 0, 1);
  std::vector<std::int64_t> axes;
  for (const auto a : list_param(l, "axes")) axes.push_back(normal_axis(l, a, x.shape().size(), "reduction axis"));
  // The axes are sorted so that duplicates become neighbours. As they were normalised first, -1
  // and 3 on a rank 4 tensor are recognised as the same axis.
  std::sort(axes.begin(), axes.end());
  if (std::adjacent_find(axes.begin(), axes.end()) != axes.end()) fail(l, "an axis listed twice");
  NdArray r;
  switch (l.type) {
    case qnfx::Op::reduce_sum: r = sum(x, axes); break;
    case qnfx::Op::reduce_min: r = amin(x, axes); break;
    case qnfx::Op::reduce_max: r = amax(x, axes); break;
    case qnfx::Op::reduce_mean: r = mean(x, axes); break;
    // Stands for reduce_product, the remaining one of the five types that run() sends here.
    default: r = prod(x, axes); break;
  }
  // Only the element count has to agree, so the layer's Shape decides whether reduced axes remain
  // as dimensions of extent 1 or disappear.
  return in_layer_shape(l, f64(r));
}

// Computes (x - operand 1) / sqrt(operand 2 + epsilon) * operand 4 + operand 3, where operand 5 is
// the epsilon. Operands 1 to 4 hold one value per channel of the last axis.
NdArray batchnorm(const Layer& l, const Values& in) {
  const NdArray& x = operand(l, in, 0, 6);
  const NdArray& eps = in[5]->real;
  if (eps.size() != 1) fail(l, "an epsilon of more than one value");
  const std::int64_t c = x.shape().empty() ? 0 : x.shape().back();
  for (std::size_t k = 1; k <= 4; ++k) {
    if (in[k]->real.size() != c) {
      fail(l, fmt::format("operand {} holds {} values for {} channels (the last axis)", k, in[k]->real.size(), c));
    }
  }
  // Flattening to [c] makes the value broadcast along the last axis of x, however many dimensions
  // of extent 1 the operand was stored with.
  auto per_channel = [&](std::size_t k) { return reshape(in[k]->real, {c}); };
  const NdArray denom = sqrt(add(per_channel(2), NdArray::scalar(dtypes::float64, eps.data<double>()[0])));
  const NdArray r = add(multiply(divide(subtract(x, per_channel(1)), denom), per_channel(4)), per_channel(3));
  expect_shape(l, r.shape());
  return r;
}

// Source coordinates are worked out in float32, as runtimes do.
NdArray resize(const Layer& l, const Values& in) {
  const NdArray& x = operand(l, in, 0, 1);
  const Shape xs = need_rank(l, x, 4, "input");
  const auto mode = static_cast<std::int64_t>(number_param(l, "mode"));
  const bool align = number_param(l, "align_corners") != 0;
  const bool half = number_param(l, "half_pixel_centers") != 0;
  if (mode != 0 && mode != 1) fail(l, fmt::format("mode {} (0 nearest, 1 bilinear)", mode));
  if (align && half) fail(l, "align_corners with half_pixel_centers");
  if (l.shape.size() != 4 || l.shape[1] < 1 || l.shape[2] < 1) fail(l, "the Shape gives no output size");
  const std::int64_t n = xs[0], h = xs[1], w = xs[2], c = xs[3], oh = l.shape[1], ow = l.shape[2];
  expect_shape(l, {n, oh, ow, c});
  // With aligned corners the first and last samples coincide, so the ratio is that of the gaps: 4
  // to 7 gives 3 / 6 = 0.5. An output of one sample has no gap to divide by and uses the plain
  // ratio of the sizes.
  auto scale_of = [&](std::int64_t in_size, std::int64_t out_size) {
    return (align && out_size > 1) ? static_cast<float>(in_size - 1) / static_cast<float>(out_size - 1)
                                   : static_cast<float>(in_size) / static_cast<float>(out_size);
  };
  const float sy = scale_of(h, oh), sx = scale_of(w, ow);
  // With half-pixel centres, enlarging 2 to 4 gives s = 0.5, and output 3 maps to 3.5 * 0.5 =
  // 1.75, source cell 1. Aligned corners round to the closest cell instead of rounding down.
  auto nearest = [&](std::int64_t o, float s, std::int64_t size) {
    const float offset = half ? 0.5f : 0.0f;
    const float v = (static_cast<float>(o) + offset) * s;
    std::int64_t i = align ? static_cast<std::int64_t>(std::round(v)) : static_cast<std::int64_t>(std::floor(v));
    i = std::min(i, size - 1);
    return std::max<std::int64_t>(i, 0);
  };
  struct Lerp {
    std::int64_t lo, hi;
    double frac;
  };
  // Near the border lo and hi are clamped to the same cell. Enlarging 2 to 4 with half-pixel
  // centres puts output 0 at -0.25: both indices are 0 and frac is -0.25, but the two weights
  // still add up to 1, so the result is just cell 0.
  auto linear = [&](std::int64_t o, float s, std::int64_t size) {
    const float v = half ? (static_cast<float>(o) + 0.5f) * s - 0.5f : static_cast<float>(o) * s;
    const float fl = std::floor(v);
    const std::int64_t lo = std::max<std::int64_t>(static_cast<std::int64_t>(fl), 0);
    const std::int64_t hi = std::min<std::int64_t>(static_cast<std::int64_t>(std::ceil(v)), size - 1);
    return Lerp{std::min(lo, size - 1), hi, static_cast<double>(v) - static_cast<double>(lo)};
  };
  NdArray out = NdArray::empty(dtypes::float64, {n, oh, ow, c});
  const double* xd = x.data<double>();
  double* od = out.data<double>();
  auto at = [&](std::int64_t b, std::int64_t y, std::int64_t xx, std::int64_t ch) {
    return xd[((b * h + y) * w + xx) * c + ch];
  };
  for (std::int64_t b = 0; b < n; ++b)
    for (std::int64_t y = 0; y < oh; ++y)
      for (std::int64_t xx = 0; xx < ow; ++xx)
        for (std::int64_t ch = 0; ch < c; ++ch) {
          double v;
          if (mode == 0) {
            v = at(b, nearest(y, sy, h), nearest(xx, sx, w), ch);
          } else {
            // The four neighbours are weighted by the products of the row and column fractions.
            // Where a coordinate is a whole number, lo equals hi and frac is 0.
            const Lerp ly = linear(y, sy, h), lx = linear(xx, sx, w);
            v = at(b, ly.lo, lx.lo, ch) * (1 - ly.frac) * (1 - lx.frac) +
                at(b, ly.hi, lx.lo, ch) * ly.frac * (1 - lx.frac) +
                at(b, ly.lo, lx.hi, ch) * (1 - ly.frac) * lx.frac +
                at(b, ly.hi, lx.hi, ch) * ly.frac * lx.frac;
          }
          od[((b * oh + y) * ow + xx) * c + ch] = v;
        }
  return out;
}

// Sequence [T, B, in] through a GRU of u units from state h (B * u values): [T, B, u].
NdArray gru(const Layer& l, const Values& in) {
  const NdArray& x = operand(l, in, 0, 8);
  const Shape xs = need_rank(l, x, 3, "input");
  const NdArray& w_ir = in[2]->real;
  const Shape ws = need_rank(l, w_ir, 2, "w_ir");
  const std::int64_t t_steps = xs[0], batch = xs[1], features = xs[2];
  // w_ir produces both gates side by side, so its width is twice the number of units. An odd width
  // loses its remainder in this division and is refused by the comparison that follows.
  const std::int64_t u = ws[1] / 2;
  if (ws[1] != 2 * u || ws[0] != features + u) {
    fail(l, fmt::format("w_ir {} does not fit {} input features", shape_text(ws), features));
  }
  auto expect = [&](std::size_t k, const Shape& s, const char* what) {
    if (in[k]->real.shape() != s) {
      fail(l, fmt::format("{} has shape {} instead of {}", what, shape_text(in[k]->real.shape()), shape_text(s)));
    }
  };
  expect(3, {2 * u}, "b_ir");
  expect(4, {features, u}, "w_h");
  expect(5, {u}, "b_wh");
  expect(6, {u, u}, "r_h");
  expect(7, {u}, "b_rh");
  if (in[1]->real.size() != batch * u) fail(l, "a state that does not hold batch x units values");
  expect_shape(l, {t_steps, batch, u});
  NdArray h = reshape(in[1]->real, {batch, u});
  std::vector<NdArray> steps;
  for (std::int64_t t = 0; t < t_steps; ++t) {
    const NdArray xt = reshape(slice(x, {SliceSpec{t, t + 1, 1}}), {batch, features});
    // The input and the previous state are joined along the feature axis, which is why w_ir has
    // features + u rows.
    const NdArray gates = map_values(add(matmul(concatenate({xt, h}, 1), w_ir), in[3]->real), sigmoid);
    const NdArray r = slice(gates, {SliceSpec{}, SliceSpec{0, u, 1}});
    const NdArray z = slice(gates, {SliceSpec{}, SliceSpec{u, 2 * u, 1}});
    // The recurrent product and its bias are computed first, and the gate r multiplies the result.
    // Applying r to the state before the product would give other numbers.
    const NdArray hidden = add(matmul(h, in[6]->real), in[7]->real);
    const NdArray cand = tanh(add(add(matmul(xt, in[4]->real), in[5]->real), multiply(r, hidden)));
    // z is the share of the old state that is kept: at 1 the state does not change, at 0 it
    // becomes the candidate.
    h = add(multiply(z, h), multiply(subtract(NdArray::scalar(dtypes::float64, 1.0), z), cand));
    steps.push_back(reshape(h, {1, batch, u}));
  }
  return concatenate(steps, 0);
}

// Such layers leave the elements' values as they are, so run() lets a result without a grid of its
// own take over the first operand's grid.
bool moves_data_only(qnfx::Op op) {
  switch (op) {
    case qnfx::Op::pad:
    case qnfx::Op::concat:
    case qnfx::Op::slice:
    case qnfx::Op::shuffle:
    case qnfx::Op::reshape:
    case qnfx::Op::copy:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Running.

void QnfEvaluator::handle_none(const std::string& layer, NoneHandling compute) {
  // Replaces a handler registered earlier for the same name. The name is not checked against the
  // file; run() looks it up when it reaches a none layer.
  none_handling_[layer] = std::move(compute);
}

// Evaluates the layers once in stored order: read the operands, compute in float64, put the result
// on its grid, keep it in values_ and, with a plan, write it into the blocks. Values are cleared
// for each run, while variables_ and the planned memory carry over.
std::map<std::string, EvalValue> QnfEvaluator::run(const std::map<std::string, NdArray>& given) {
  values_.assign(model_->layers.size(), std::nullopt);
  for (const auto& entry : given) {
    // A named variable rather than a structured binding: clang 14 (the fuzz build's
    // compiler) does not let a lambda capture a binding.
    const std::string& name = entry.first;
    // A misspelt input name is reported here. The opposite case, an input for which nothing was
    // given, fails when its input layer is evaluated.
    if (std::none_of(inputs_.begin(), inputs_.end(), [&](const Port& p) { return p.name == name; })) {
      throw EvaluationError("the model has no input named '" + name + "'");
    }
  }
  // The layer whose memory each layer's result is: its own, or for a reshape its operand's.
  std::vector<std::uint32_t> memory_of(model_->layers.size());
  for (const Layer& l : model_->layers) {
    // Follows chains of reshapes because the operand's entry is already final. The copy case uses
    // this table to find the results that share a variable's memory.
    memory_of[l.index] = l.type == qnfx::Op::reshape && !l.inputs.empty() && l.inputs[0] < l.index
                             ? memory_of[l.inputs[0]]
                             : l.index;
  }
  Planned* const plan = planned_.get();
  // The flag belongs to the plan, not to the run, so later runs find in the blocks what earlier
  // ones left there.
  if (plan && !plan->variables_loaded) {
    // A variable's data is loaded into its blocks once, before the first run.
    for (const Layer& l : model_->layers) {
      if (l.type != qnfx::Op::variable) continue;
      write_planned(*plan, l, l.index, EvalValue{data_layer_value(l), own_grid(l, l.shape.size())});
    }
    plan->variables_loaded = true;
  }
  for (const Layer& l : model_->layers) {
    // On planned memory a layer reads its operands from their blocks; one whose blocks overlap
    // an operand's reads that operand again once its result is written there, and computes
    // again from what it reads.
    const bool reads_own_blocks =
        plan != nullptr && l.type != qnfx::Op::variable &&
        std::any_of(l.inputs.begin(), l.inputs.end(),
                    [&](std::uint32_t k) { return k < l.index && plan->overlap(l.index, plan->memory_of[k]); });
    // Makes one pass, or two when the layer's blocks overlap an operand's. The second pass reads
    // operands partly overwritten by the first result, and its result is the one that stays, so
    // the overlap becomes visible in the numbers.
    for (bool again = false;; again = true) {
      std::vector<EvalValue> read;
      // Must reserve the full size first: in keeps pointers to the elements of read, and a
      // reallocation while the vector grows would leave them dangling.
      read.reserve(l.inputs.size());
      Values in;
      for (const std::uint32_t k : l.inputs) {
        // A copy reads its source itself in its case below, and its first operand is a place to
        // write to, not a value to read.
        if (l.type == qnfx::Op::copy) break;
        if (plan) {
          read.push_back(read_planned(k));
          in.push_back(&read.back());
        } else {
          in.push_back(&value(k));
        }
      }
      // Panels are the layout of a conv2d's filter (docs/qnf-layers.md): another reader would
      // take the stored order for another tensor.
      for (std::size_t j = 0; j < in.size(); ++j) {
        const Layer& source = model_->layers[l.inputs[j]];
        if (source.panel && !(l.type == qnfx::Op::conv2d && j == 1)) {
          fail(l, fmt::format("operand {} is {}, stored in panels (PanelSize {}), which only a conv2d reads, as its "
                              "filter",
                              j, describe_layer(source), *source.panel));
        }
      }
      // Only the first operand's grid can be inherited. It is used further down when the layer has
      // none of its own, and by pad for its fill value.
      const std::optional<QuantGrid> first_grid = in.empty() ? std::nullopt : in[0]->grid;
      std::optional<QuantGrid> grid = own_grid(l, l.shape.size());
      NdArray r;
      switch (l.type) {
        case qnfx::Op::input: {
          const auto it = given.find(l.name);
          if (it == given.end()) fail(l, "no value given for this model input");
          const NdArray& a = it->second;
          if (!matches_layer_shape(a.shape(), l.shape)) {
            fail(l, fmt::format("given shape {} for the input's Shape {}", shape_text(a.shape()), shape_text(l.shape)));
          }
          if (grid) check_grid_fits(l, *grid, a.shape());
          // Integer arrays are taken as stored numbers on the input's grid, float arrays as real
          // values. The latter are snapped to the grid after the switch.
          r = grid && a.dtype().is_integer() ? dequantise(a, *grid) : f64(a);
          break;
        }
        case qnfx::Op::constant:
          r = data_layer_value(l);
          break;
        case qnfx::Op::variable: {
          if (plan) {
            // The blocks already hold the variable, either from loading or from a copy, and
            // whatever another layer wrote over them is read along with it.
            EvalValue held = read_planned(l.index);
            r = std::move(held.real);
            grid = std::move(held.grid);
            break;
          }
          const auto it = variables_.find(l.index);
          // The file's data is only the initial value; once a copy has run, its value takes
          // precedence, including in later runs.
          r = it != variables_.end() ? it->second.real : data_layer_value(l);
          if (it != variables_.end()) grid = it->second.grid;
          break;
        }
        case qnfx::Op::copy: {
          if (l.inputs.size() != 2) fail(l, "a copy needs its target and its source");
          const Layer& target = model_->layers.at(l.inputs[0]);
          if (target.type != qnfx::Op::variable) fail(l, "copies into " + describe_layer(target) + ", not a variable");
          // Taken by value, because the assignments below replace entries of values_ and of the
          // planned memory that the source may live in.
          const EvalValue source = plan ? read_planned(l.inputs[1]) : value(l.inputs[1]);
          const Shape ts(target.shape.begin(), target.shape.end());
          if (checked_numel(ts) != source.real.size()) fail(l, "source and target differ in size");
          // The copy writes the source's stored elements, which the target reads in its own type
          // and grid: the two must agree for it to carry the source's values.
          const Layer& from = model_->layers.at(l.inputs[1]);
          const std::optional<QuantGrid> target_grid = own_grid(target, target.shape.size());
          if (element_type(from) != element_type(target) || held_form(source.grid) != held_form(target_grid)) {
            fail(l, fmt::format("copies {} ({}{}) into {} ({}{})", describe_layer(from), element_type(from),
                                held_form(source.grid), describe_layer(target), element_type(target),
                                held_form(target_grid)));
          }
          const EvalValue copied{reshape(source.real, ts), source.grid};
          r = source.real;
          grid = source.grid;
          // The next run starts from the copied value, and the layers stored after the copy
          // read it already: the target's memory holds it, and so does every reshape of the
          // target stored before the copy, which uses that memory (as do the model's outputs,
          // read when the run ends).
          variables_[target.index] = copied;
          for (std::uint32_t k = 0; k < l.index; ++k) {
            if (memory_of[k] != target.index || !values_[k]) continue;
            // Each reshape keeps its own shape and grid and receives only the new elements.
            values_[k] = EvalValue{reshape(copied.real, values_[k]->real.shape()), values_[k]->grid};
          }
          values_[target.index] = copied;
          if (plan) write_planned(*plan, l, target.index, copied);
          break;
        }
        case qnfx::Op::add: r = broadcast_binary(l, in, add); break;
        case qnfx::Op::subtract: r = broadcast_binary(l, in, subtract); break;
        case qnfx::Op::multiply: r = broadcast_binary(l, in, multiply); break;
        case qnfx::Op::divide: r = broadcast_binary(l, in, divide); break;
        case qnfx::Op::pow: r = broadcast_binary(l, in, power); break;
        case qnfx::Op::prelu: {
          const NdArray& x = operand(l, in, 0, 2);
          // Splits x by sign, so only the negative part is scaled: x = -2 with slope 0.25 gives 0
          // + (-0.5). The slope operand broadcasts like the other two-operand layers.
          const NdArray neg = multiply(minimum(x, NdArray::scalar(dtypes::float64, 0)), in[1]->real);
          r = f64(add(maximum(x, NdArray::scalar(dtypes::float64, 0)), neg));
          expect_shape(l, r.shape());
          break;
        }
        case qnfx::Op::abs: r = map_values(operand(l, in, 0, 1), [](double v) { return std::fabs(v); }); break;
        case qnfx::Op::sqrt: r = map_values(operand(l, in, 0, 1), [](double v) { return std::sqrt(v); }); break;
        case qnfx::Op::rsqrt: {
          const double eps = find_param(l, "epsilon") ? number_param(l, "epsilon") : 0.0;
          // The epsilon is a lower limit for the operand, not something added to it: with 0.01, an
          // operand of 0 gives 1 / sqrt(0.01) = 10, and an operand of 4 still gives 0.5.
          r = map_values(operand(l, in, 0, 1), [eps](double v) { return 1.0 / std::sqrt(std::max(v, eps)); });
          break;
        }
        case qnfx::Op::exp: r = map_values(operand(l, in, 0, 1), [](double v) { return std::exp(v); }); break;
        case qnfx::Op::log: r = map_values(operand(l, in, 0, 1), [](double v) { return std::log(v); }); break;
        case qnfx::Op::sigmoid: r = map_values(operand(l, in, 0, 1), sigmoid); break;
        case qnfx::Op::tanh: r = map_values(operand(l, in, 0, 1), [](double v) { return std::tanh(v); }); break;
        case qnfx::Op::relu: r = apply_activation(l, operand(l, in, 0, 1), "relu"); break;
        case qnfx::Op::relu6: r = apply_activation(l, operand(l, in, 0, 1), "relu6"); break;
        case qnfx::Op::leaky_relu: {
          const double alpha = number_param(l, "alpha");
          r = map_values(operand(l, in, 0, 1), [alpha](double v) { return v < 0 ? alpha * v : v; });
          break;
        }
        case qnfx::Op::swish: {
          const double beta = number_param(l, "beta");
          const bool hard = number_param(l, "hard") != 0;
          r = map_values(operand(l, in, 0, 1), [beta, hard](double v) {
            // The hard form replaces the sigmoid by a clamped line: v = 1 gives 1 * 4 / 6, about
            // 0.667, v of 3 or more is returned unchanged and v of -3 or less gives 0. beta is not
            // used there.
            return hard ? v * std::clamp(v + 3.0, 0.0, 6.0) / 6.0 : v * sigmoid(beta * v);
          });
          break;
        }
        case qnfx::Op::softmax: r = softmax(l, in); break;
        case qnfx::Op::matmul: r = matmul_layer(l, in); break;
        case qnfx::Op::dense: r = dense(l, in, false); break;
        case qnfx::Op::linear: r = dense(l, in, true); break;
        case qnfx::Op::conv2d: r = conv2d(l, in); break;
        case qnfx::Op::deconv2d: r = deconv2d(l, in); break;
        case qnfx::Op::pool2d: r = pool2d(l, in); break;
        case qnfx::Op::reduce_sum:
        case qnfx::Op::reduce_min:
        case qnfx::Op::reduce_max:
        case qnfx::Op::reduce_mean:
        case qnfx::Op::reduce_product: r = reduce(l, in); break;
        case qnfx::Op::concat: r = concat(l, in); break;
        case qnfx::Op::slice: r = slice_layer(l, in); break;
        case qnfx::Op::shuffle: r = shuffle(l, in); break;
        case qnfx::Op::reshape: {
          const NdArray& x = operand(l, in, 0, 1);
          // The parameter may be missing, but if it holds a list it must equal the Shape entry for
          // entry, open dimensions included.
          if (const Param* p = find_param(l, "shape"); p && p->shape && *p->shape != l.shape) {
            fail(l, fmt::format("parameter \"shape\" {} differs from the Shape {}", shape_text(*p->shape), shape_text(l.shape)));
          }
          r = in_layer_shape(l, x);
          break;
        }
        case qnfx::Op::pad: r = pad(l, in, grid ? grid : first_grid); break;
        case qnfx::Op::batchnorm: r = batchnorm(l, in); break;
        case qnfx::Op::resize: r = resize(l, in); break;
        case qnfx::Op::gru: r = gru(l, in); break;
        case qnfx::Op::quant:
          r = operand(l, in, 0, 1);
          // The operand is passed on as it is, and the rounding happens after the switch, where
          // results with a grid are snapped. Without a grid the layer would do nothing.
          if (!grid) fail(l, "a quant layer without an integer Datatype, Scale and Zero");
          break;
        case qnfx::Op::dequant:
          r = operand(l, in, 0, 1);
          // Clearing the grid keeps the result from being snapped again. The result also does not
          // inherit the operand's grid, since dequant is excluded from that branch below.
          grid.reset();
          break;
        case qnfx::Op::none: {
          const auto handling = none_handling_.find(l.name);
          if (handling == none_handling_.end()) fail(l, "the layer type none names no computation");
          std::vector<NdArray> operands;
          for (const EvalValue* v : in) operands.push_back(v->real);
          // The handler's result is treated like any other from here on: its shape is checked, and
          // it is snapped if the layer has a grid.
          r = f64(handling->second(operands));
          break;
        }
        case qnfx::Op::image_standardize:
        case qnfx::Op::svm:
        case qnfx::Op::svm_update_kernel:
        case qnfx::Op::svm_decision_stats:
        case qnfx::Op::svm_soft_probability:
        case qnfx::Op::final:
          fail(l, "the SVM head and the image-standardisation and final layers are not evaluated");
        default:
          fail(l, "a layer type the evaluator does not know");
      }
      // Inputs, constants and variables are matched against their Shape where their data is read.
      // A copy is left out because its result has the source's shape, and quant has its own
      // message below.
      if (l.type != qnfx::Op::input && l.type != qnfx::Op::constant && l.type != qnfx::Op::variable &&
          l.type != qnfx::Op::copy && l.type != qnfx::Op::quant && !matches_layer_shape(r.shape(), l.shape)) {
        fail(l, fmt::format("computes a result of shape {} where the layer's Shape is {}",
                            shape_text(r.shape()), shape_text(l.shape)));
      }
      if (l.type == qnfx::Op::quant && !matches_layer_shape(r.shape(), l.shape)) {
        fail(l, "quantises a tensor of shape " + shape_text(r.shape()) + " into the Shape " + shape_text(l.shape));
      }
      // The result's grid: its own, or, for a layer that only moves data, its operand's.
      if (grid && l.type != qnfx::Op::input && l.type != qnfx::Op::constant && l.type != qnfx::Op::variable &&
          l.type != qnfx::Op::copy) {
        // The check has to come first, as snap_to_grid() picks scales by position along the axis.
        check_grid_fits(l, *grid, r.shape());
        r = snap_to_grid(r, *grid);
      } else if (grid && l.type == qnfx::Op::input && !given.at(l.name).dtype().is_integer()) {
        r = snap_to_grid(r, *grid);
      } else if (!grid && l.type != qnfx::Op::dequant && first_grid &&
                 (moves_data_only(l.type) || (l.type == qnfx::Op::pool2d && text_param(l, "pooling") == "MAXIMUM"))) {
        grid = first_grid;
        // A grid per channel is tied to an axis and its extent. Once the shape has changed, that
        // axis may mean something else, so the grid is dropped; a grid of one scale stays valid.
        if (grid->axis && r.shape() != in[0]->real.shape()) grid.reset();
      }
      if (!grid && l.datatype && range_of(*l.datatype).integer && l.type != qnfx::Op::constant &&
          l.type != qnfx::Op::variable && l.type != qnfx::Op::input) {
        // Integer arithmetic without a grid: results are whole numbers.
        r = map_values(r, [](double v) { return std::trunc(v); });
      }
      values_[l.index] = EvalValue{f64(r), grid};
      // A variable's blocks are written by the initial loading and by copies, so writing back what
      // was just read is left out; it would also mark overwritten bytes as the variable's own. A
      // copy has no slot of its own and has already written to its target.
      if (plan && l.type != qnfx::Op::variable && plan->slots[l.index].offset >= 0) {
        write_planned(*plan, l, l.index, *values_[l.index]);
      }
      if (!reads_own_blocks || again) break;
    }
  }
  // The outputs are read when the run ends.
  std::map<std::string, EvalValue> out;
  // With a plan the outputs are read from their blocks only now, so an output whose memory a later
  // layer reused shows that layer's bytes.
  for (const Port& p : outputs_) out.emplace(p.name, plan ? read_planned(p.layer) : value(p.layer));
  return out;
}

}  // namespace kestrova_qnf::testsupport
