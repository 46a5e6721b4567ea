#pragma once
// The value of the nodes of a model graph, computed from the model inputs' values: for tests
// that check an import, a clean-up or a pass on numbers. One entry of `rules()` per operation;
// a node of any other operation is refused by name. A node that carries `output_shape` must
// compute a value of that shape. Constants come from a node's `np_tensor` or, for a driver's
// graph, from its tensor dict. What the layer contract (docs/qnf-layers.md) does not allow is
// said, not computed: a conv bias of other than one entry per output channel, a dense or
// linear bias of other than one entry per output, a matmul bias, an integer concat without a
// grid of its own whose operands do not store on one grid. A quantised conv reads its int32
// bias on the grid the contract gives it (input scale times filter scale). Only tests
// include it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrova_qnf/core/graph.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/core/ndarray.hpp"

namespace kestrova_qnf::testsupport {

// softmax of `a` over `axis`.
inline NdArray softmax_over(const NdArray& a, std::int64_t axis) {
  const NdArray e = exp(subtract(a, amax(a, std::vector<std::int64_t>{axis}, true)));
  return divide(e, sum(e, std::vector<std::int64_t>{axis}, true));
}

class GraphValues {
 public:
  // `constants`: the arrays of "constant" nodes that carry no `np_tensor` (a driver's tensor dict).
  explicit GraphValues(const Graph& g, const TensorDict* constants = nullptr) : g_(g), constants_(constants) {}

  // How a reader's graph is read part-way through its clean-up (the differential checks of
  // the clean-up steps); each is off unless a test turns it on.
  struct Reading {
    // A conv or pool whose `format` is "nchw" reads and computes NCHW tensors.
    bool nchw_windows = false;
    // The order a conv's filter is in before the reader lays it out: ONNX's [out, in / groups,
    // kh, kw], TFLite's [out, kh, kw, in] ([1, kh, kw, channels] when depthwise).
    enum class Filters { laid_out, onnx, tflite } filters = Filters::laid_out;
    // A node of any operation applies the fused `activation` it carries to its result.
    bool fused_activations = false;
    // A constant of an integer type that carries a grid (`quant_scale`, `zero_point`, and
    // `quant_axis` when per axis) holds its integers, read on its grid (a reader's graph);
    // off, constants hold real values (a driver's graph, whose constants the tests feed as
    // real values). Either way a computed node on a grid holds its result rounded to the grid.
    bool quantised = false;

    // A reader's NNEF graph before its layout post-pass. nnef_windows: conv, max_pool,
    // avg_pool and pad of four dimensions read and give NCHW tensors (their `head` and `tail`
    // already [N, H, W, C], a pool's `size` and `stride` in NCHW order, a conv's groups 0 one
    // group per channel). nnef_broadcast: an operand of an element-wise operation of two
    // operands (prelu's scales among them) with fewer dimensions than the other is aligned from the left (trailing
    // dimensions of extent 1 added), as NNEF broadcasts.
    bool nnef_windows = false;
    bool nnef_broadcast = false;
  };
  void read_as(Reading reading) { reading_ = reading; }

  // The value of node `name`, in place of computing it (a model input, or any node).
  void feed(const std::string& name, NdArray value) { values_[name] = std::move(value); }
  void feed(const std::map<std::string, NdArray>& values) {
    for (const auto& [name, value] : values) feed(name, value);
  }

  // Computes every node.
  void run() {
    for (const auto& name : g_.topological_sort()) value(name);
  }
  // The value of a node computed (by run() or value()) or fed.
  const NdArray& at(const std::string& name) const { return values_.at(name); }

  // The value of node `name`, computing it and what it reads first.
  const NdArray& value(const std::string& name) {
    if (const auto it = values_.find(name); it != values_.end()) return it->second;
    const Record& n = g_.node(name);
    NdArray v = compute(name, n);
    if (reading_.fused_activations && !applies_own_activation(n)) v = activate(n, std::move(v));
    v = on_own_grid(n, std::move(v));
    if (const Value* shape = n.get("output_shape")) {
      const IntList want = shape->to_int_list();
      EXPECT_EQ(IntList(v.shape().begin(), v.shape().end()), want) << name;
    }
    return values_[name] = std::move(v);
  }

 private:
  using Rule = NdArray (*)(GraphValues&, const Record&);

  // The value of the node that `key` of `n` names.
  const NdArray& in(const Record& n, const char* key) { return value(n.at(key).as_text()); }
  static Shape output_shape(const Record& n) {
    const IntList s = n.at("output_shape").to_int_list();
    return Shape(s.begin(), s.end());
  }
  static bool flag(const Record& n, const char* key) { return n.contains(key) && n.at(key).truthy(); }

  // A quantisation parameter (a number, a list or an array) as doubles.
  static std::vector<double> grid_param(const Value& v) {
    if (v.is_array()) return v.as_array().to_doubles();
    if (v.is_number() || v.is_bool()) return {v.to_double()};
    return v.to_double_list();
  }

  // A computed node stored on a grid (an integer `datatype` with `quant_scale` and
  // `zero_point`) holds its real result rounded to the nearest step (ties to even) and
  // clamped to the type's range: the value it holds is that step's real value. Per axis
  // grids run along `quant_axis`. Any other node keeps its real result.
  // The integer type of a node stored on a grid, or nullopt.
  static std::optional<DType> grid_type(const Record& n) {
    const Value* scale = n.get("quant_scale");
    const Value* zero = n.get("zero_point");
    if (!scale || !zero || scale->is_none() || zero->is_none()) return std::nullopt;
    return integer_type(n);
  }
  // The node's `datatype` when it is an integer type, or nullopt.
  static std::optional<DType> integer_type(const Record& n) {
    const Value* type = n.get("datatype");
    if (!type) return std::nullopt;
    DType t;
    if (type->is_dtype()) {
      t = type->as_dtype();
    } else if (!type->is_text() || !DType::try_from_name(type->as_text(), t)) {
      return std::nullopt;
    }
    if (!t.is_integer()) return std::nullopt;
    return t;
  }
  // Whether two records store on one grid: element type, scales, zero points and (per axis)
  // the axis.
  static bool same_grid(const Record& a, const Record& b) {
    if (grid_type(a) != grid_type(b)) return false;
    const auto sa = grid_param(a.at("quant_scale")), sb = grid_param(b.at("quant_scale"));
    if (sa != sb || grid_param(a.at("zero_point")) != grid_param(b.at("zero_point"))) return false;
    return sa.size() <= 1 || a.get_or("quant_axis", std::int64_t{0}).to_int() == b.get_or("quant_axis", std::int64_t{0}).to_int();
  }
  // The layer contract: a concat of an integer type without a grid of its own keeps its
  // operands' grid, so they all store on one; anything else is said, not computed.
  void check_operands_share_a_grid(const Record& n, const TextList& operands) const {
    if (on_grid(n) || !integer_type(n)) return;
    const Record* first = nullptr;
    for (const auto& operand : operands) {
      const Record* grid = g_.has_node(operand) ? grid_of(g_.node(operand)) : nullptr;
      if (!grid || (first && !same_grid(*first, *grid))) {
        throw std::runtime_error("GraphValues: a concat of integers without a grid of its own joins operands that do "
                                 "not store on one grid (" + operand + ")");
      }
      if (!first) first = grid;
    }
  }
  static bool on_grid(const Record& n) { return grid_type(n).has_value(); }

  // The record whose grid `n` stores on: its own, or (for a layer without one that only moves
  // data) its operand's, followed back; nullptr for none.
  const Record* grid_of(const Record& n) const {
    const Record* at = &n;
    for (int hops = 0; hops < 64; ++hops) {
      if (on_grid(*at)) return at;
      const Value* op = at->get("op");
      if (!op || !op->is_text()) return nullptr;
      const std::string& o = op->as_text();
      // A concat of an integer type without a grid of its own stores on its operands' one grid (the concat rule
      // holds them to one): its first operand's.
      if (o == "concat" && integer_type(*at)) {
        const Value* values = at->get("values");
        if (!values || !values->is_text_list() || values->as_text_list().empty()) return nullptr;
        const std::string& first = values->as_text_list().front();
        if (!g_.has_node(first)) return nullptr;
        at = &g_.node(first);
        continue;
      }
      if (o != "pad" && o != "reshape" && o != "transpose" && o != "slice" && o != "max_pool") return nullptr;
      const Value* input = at->get("input");
      if (!input || !input->is_text() || !g_.has_node(input->as_text())) return nullptr;
      at = &g_.node(input->as_text());
    }
    return nullptr;
  }

  // The integers that real values `v` stand for on the grid of `n` (an integer type), rounded
  // to the nearest step (ties to even) and clipped to the type's range, a NaN taken as the
  // zero point; `as_real`: those integers' real values instead.
  static NdArray grid_integers(const Record& n, const NdArray& v, bool as_real) {
    const auto type = grid_type(n);
    if (!type) throw std::runtime_error("GraphValues: a grid without an integer type");
    const DType t = *type;
    const Value* scale = n.get("quant_scale");
    const Value* zero = n.get("zero_point");
    const std::vector<double> s = grid_param(*scale), z = grid_param(*zero);
    if (s.empty() || z.empty()) return v;
    const double bits = static_cast<double>(t.itemsize() * 8);
    const double lo = t.is_unsigned() ? 0.0 : -std::pow(2.0, bits - 1);
    const double hi = t.is_unsigned() ? std::pow(2.0, bits) - 1 : std::pow(2.0, bits - 1) - 1;
    const Shape shape = v.shape();
    std::int64_t axis = n.get_or("quant_axis", std::int64_t{0}).to_int();
    if (axis < 0) axis += static_cast<std::int64_t>(shape.size());
    std::int64_t inner = 1, extent = 1;
    if (s.size() > 1 || z.size() > 1) {
      if (axis < 0 || axis >= static_cast<std::int64_t>(shape.size())) {
        throw std::runtime_error("GraphValues: quant_axis outside the node's rank");
      }
      extent = shape[static_cast<std::size_t>(axis)];
      for (std::size_t i = static_cast<std::size_t>(axis) + 1; i < shape.size(); ++i) inner *= shape[i];
    }
    std::vector<double> r = v.to_doubles();
    for (std::size_t i = 0; i < r.size(); ++i) {
      const std::size_t k = static_cast<std::size_t>((static_cast<std::int64_t>(i) / inner) % extent);
      const double sk = s[s.size() > 1 ? k : 0], zk = z[z.size() > 1 ? k : 0];
      double q = std::nearbyint(r[i] / sk) + zk;  // the default rounding mode: half to even
      if (std::isnan(q)) q = zk;
      r[i] = as_real ? (std::clamp(q, lo, hi) - zk) * sk : std::clamp(q, lo, hi);
    }
    return NdArray::from_doubles(dtypes::float64, r, shape);
  }
  static NdArray integers_of(const Record& n, const NdArray& real) { return grid_integers(n, real, false); }

  // The value a node holds: a computed node stored on a grid holds its real result rounded
  // to its grid (grid_integers); with Reading::quantised a constant on a grid holds its
  // integers, read on that grid. A dequant's rule reads grids itself; a model input is fed.
  NdArray on_own_grid(const Record& n, NdArray v) const {
    if (!on_grid(n)) return v;
    const std::string& op = n.at("op").as_text();
    if (op == "dequant" || op == "external") return v;
    if (op == "constant" || n.contains("np_tensor")) return reading_.quantised ? real_of(n, v) : v;
    return grid_integers(n, v, true);
  }

  NdArray compute(const std::string& name, const Record& n) {
    if (const Value* array = n.get("np_tensor")) return array->as_array();
    const std::string& op = n.at("op").as_text();
    if (op == "constant" && constants_ != nullptr && constants_->contains(name)) return constants_->at(name);
    if (op == "external") throw std::runtime_error("GraphValues: no value fed for the model input " + name);
    if (auto v = nnef_source_value(n)) return std::move(*v);
    const auto& table = rules();
    const auto rule = table.find(op);
    if (rule == table.end()) {
      throw std::runtime_error("GraphValues: no evaluation for op '" + op + "' (node " + name + ")");
    }
    return rule->second(*this, n);
  }

  // x padded by `head` and `tail` (one entry per axis; a negative amount crops) with `fill`.
  static NdArray padded(const NdArray& x, const IntList& head, const IntList& tail, double fill) {
    const Shape& xs = x.shape();
    Shape out(xs.size());
    for (std::size_t i = 0; i < xs.size(); ++i) out[i] = xs[i] + head.at(i) + tail.at(i);
    std::vector<double> v(static_cast<std::size_t>(checked_numel(out)));
    std::vector<std::int64_t> index(out.size(), 0);
    for (auto& entry : v) {
      std::int64_t flat = 0;
      bool inside = true;
      for (std::size_t i = 0; i < out.size(); ++i) {
        const std::int64_t at = index[i] - head[i];
        inside = inside && at >= 0 && at < xs[i];
        flat = flat * xs[i] + at;
      }
      entry = inside ? x.get_double(flat) : fill;
      for (std::size_t i = out.size(); i-- > 0;) {
        if (++index[i] < out[i]) break;
        index[i] = 0;
      }
    }
    return NdArray::from_doubles(x.dtype(), v, out);
  }

  // A window list of four NHWC entries or two [height, width]: the height and width entries.
  static std::pair<std::int64_t, std::int64_t> hw(const Record& n, const char* key, std::int64_t absent) {
    if (!n.contains(key)) return {absent, absent};
    const IntList l = n.at(key).to_int_list();
    if (l.size() == 4) return {l[1], l[2]};
    if (l.size() == 2) return {l[0], l[1]};
    throw std::runtime_error(std::string("GraphValues: window list ") + key + " of " + std::to_string(l.size()) +
                             " entries");
  }

  // conv (filter [kh, kw, Cin, Cout], groups 1, optional bias), max_pool and avg_pool over NHWC
  // `input`: head and tail pad with zeros for a conv and are no candidates for a pool.
  static NdArray window(GraphValues& gv, const Record& n) {
    const std::string& op = n.at("op").as_text();
    const NdArray& x = gv.in(n, "input");
    const Shape& xs = x.shape();
    const bool conv = op == "conv";
    if (conv && n.contains("groups") && n.at("groups").to_int() != 1) {
      throw std::runtime_error("GraphValues: conv of groups other than 1");
    }
    if (n.contains("activation") && n.at("activation").as_text() != "linear") {
      throw std::runtime_error("GraphValues: " + op + " with the activation " + n.at("activation").as_text());
    }
    const NdArray* filter = conv ? &gv.in(n, "filter") : nullptr;
    const auto [top, left] = hw(n, "head", 0);
    const auto [bottom, right] = hw(n, "tail", 0);
    const auto [sh, sw] = hw(n, "stride", 1);
    const auto [dh, dw] = conv ? hw(n, "dilation", 1) : std::pair<std::int64_t, std::int64_t>{1, 1};
    const auto [kh, kw] = conv ? std::pair{filter->shape().at(0), filter->shape().at(1)} : hw(n, "size", 1);
    const std::int64_t cin = xs.at(3), channels = conv ? filter->shape().at(3) : cin;
    std::vector<double> bias(static_cast<std::size_t>(channels), 0.0);
    if (conv && n.contains("bias") && n.at("bias").is_text()) bias = gv.in(n, "bias").to_doubles();
    const Shape out{xs[0], (xs[1] + top + bottom - dh * (kh - 1) - 1) / sh + 1,
                    (xs[2] + left + right - dw * (kw - 1) - 1) / sw + 1, channels};
    const auto at = [&](std::int64_t b, std::int64_t h, std::int64_t w, std::int64_t c) {
      return x.get_double(((b * xs[1] + h) * xs[2] + w) * cin + c);
    };
    std::vector<double> v;
    for (std::int64_t b = 0; b < out[0]; ++b)
      for (std::int64_t oh = 0; oh < out[1]; ++oh)
        for (std::int64_t ow = 0; ow < out[2]; ++ow)
          for (std::int64_t c = 0; c < channels; ++c) {
            double sum = 0, best = -1e300;
            std::int64_t count = 0;
            for (std::int64_t i = 0; i < kh; ++i)
              for (std::int64_t j = 0; j < kw; ++j) {
                const std::int64_t h = oh * sh + i * dh - top, w = ow * sw + j * dw - left;
                if (h < 0 || w < 0 || h >= xs[1] || w >= xs[2]) continue;
                if (conv) {
                  for (std::int64_t k = 0; k < cin; ++k) {
                    sum += at(b, h, w, k) * filter->get_double(((i * kw + j) * cin + k) * channels + c);
                  }
                } else {
                  sum += at(b, h, w, c);
                  best = std::max(best, at(b, h, w, c));
                  ++count;
                }
              }
            v.push_back(conv ? sum + bias[static_cast<std::size_t>(c)] : op == "max_pool" ? best : sum / count);
          }
    return NdArray::from_doubles(x.dtype(), v, out);
  }

  // One entry per operation, under the name of its `op`.
  static const std::map<std::string, Rule>& rules() {
    static const std::map<std::string, Rule> table = {
        {"transpose",
         [](GraphValues& gv, const Record& n) { return transpose(gv.in(n, "input"), n.at("axes").to_int_list()); }},
        {"add", [](GraphValues& gv, const Record& n) { return add(gv.in(n, "x"), gv.in(n, "y")); }},
        {"sub", [](GraphValues& gv, const Record& n) { return subtract(gv.in(n, "x"), gv.in(n, "y")); }},
        {"mul", [](GraphValues& gv, const Record& n) { return multiply(gv.in(n, "x"), gv.in(n, "y")); }},
        {"div", [](GraphValues& gv, const Record& n) { return divide(gv.in(n, "x"), gv.in(n, "y")); }},
        {"exp", [](GraphValues& gv, const Record& n) { return exp(gv.in(n, "x")); }},
        {"tanh", [](GraphValues& gv, const Record& n) { return tanh(gv.in(n, "x")); }},
        {"sigmoid",
         [](GraphValues& gv, const Record& n) {
           const NdArray one = NdArray::ones(dtypes::float32, {1});
           return divide(one, add(one, exp(negative(gv.in(n, "x")))));
         }},
        {"relu",
         [](GraphValues& gv, const Record& n) {
           return maximum(gv.in(n, "x"), NdArray::scalar(dtypes::float32, 0.0));
         }},
        {"reshape", [](GraphValues& gv, const Record& n) { return reshape(gv.in(n, "input"), output_shape(n)); }},
        {"softmax",
         [](GraphValues& gv, const Record& n) {
           return softmax_over(gv.in(n, "x"), n.at("axes").to_int_list().at(0));
         }},
        {"mean_reduce",
         [](GraphValues& gv, const Record& n) {
           return reshape(mean(gv.in(n, "input"), n.at("axes").to_int_list(), flag(n, "keep_dims")), output_shape(n));
         }},
        {"concat",
         [](GraphValues& gv, const Record& n) {
           std::vector<NdArray> parts;
           const TextList operands = n.at("values").to_text_list();
           gv.check_operands_share_a_grid(n, operands);
           for (const auto& v : operands) parts.push_back(gv.value(v));
           return concatenate(parts, n.at("axis").to_int());
         }},
        {"slice",
         [](GraphValues& gv, const Record& n) {
           // begin, end (and strides) hold an entry per axis of `axes`.
           const NdArray& x = gv.in(n, "input");
           std::vector<SliceSpec> specs(x.shape().size());
           const IntList axes = n.at("axes").to_int_list();
           const IntList begin = n.at("begin").to_int_list();
           const IntList end = n.at("end").to_int_list();
           const IntList strides = n.get_or("strides", IntList(axes.size(), 1)).to_int_list();
           for (std::size_t i = 0; i < axes.size(); ++i) {
             specs.at(static_cast<std::size_t>(axes[i])) = SliceSpec{begin.at(i), end.at(i), strides.at(i)};
           }
           return slice(x, specs);
         }},
        // A . B (+ bias), as matrix() computes.
        {"dense", [](GraphValues& gv, const Record& n) { return activate(n, matrix(gv, n)); }},
        {"linear", [](GraphValues& gv, const Record& n) { return activate(n, matrix(gv, n)); }},
        // A quantised pad's `value` is stored: it stands for scale · (value − zero) on the
        // pad's grid, or on its operand's when the pad has none.
        {"pad",
         [](GraphValues& gv, const Record& n) {
           const Value* fill = n.get("value");
           double v = fill && !fill->is_none() ? fill->to_double() : 0.0;
           if (const Record* grid = gv.grid_of(n)) {
             const std::vector<double> s = grid_param(grid->at("quant_scale")), z = grid_param(grid->at("zero_point"));
             if (s.size() != 1 || z.size() != 1) throw std::runtime_error("GraphValues: pad on a grid per axis");
             v = s[0] * (v - z[0]);
           }
           return padded(gv.in(n, "input"), n.at("head").to_int_list(), n.at("tail").to_int_list(), v);
         }},
        {"conv", [](GraphValues& gv, const Record& n) { return activate(n, gv.conv_as_read(n)); }},
        {"matmul", [](GraphValues& gv, const Record& n) { return activate(n, matrix(gv, n)); }},
        {"relu6", [](GraphValues& gv, const Record& n) { return clip(f64(gv.in(n, "x")), 0.0, 6.0); }},
        {"prelu",
         [](GraphValues& gv, const Record& n) {
           const NdArray x = f64(gv.in(n, "x"));
           return where(less(x, NdArray::scalar(dtypes::float64, 0.0)), multiply(x, f64(gv.in(n, "scales"))), x);
         }},
        // 1 / sqrt(max(x, epsilon)), epsilon 0 when absent.
        {"rsqrt",
         [](GraphValues& gv, const Record& n) {
           const Value* eps = n.get("epsilon");
           const double e = eps && !eps->is_none() ? eps->to_double() : 0.0;
           return divide(NdArray::scalar(dtypes::float64, 1.0),
                         sqrt(maximum(f64(gv.in(n, "x")), NdArray::scalar(dtypes::float64, e))));
         }},
        // Normalisation over the last axis.
        {"batch_normalization",
         [](GraphValues& gv, const Record& n) {
           const NdArray x = f64(gv.in(n, "input"));
           const NdArray sd = sqrt(add(f64(gv.in(n, "variance")), f64(gv.in(n, "epsilon"))));
           return add(multiply(divide(subtract(x, f64(gv.in(n, "mean"))), sd), f64(gv.in(n, "scale"))),
                      f64(gv.in(n, "offset")));
         }},
        {"max_pool", &GraphValues::window_as_read},
        {"avg_pool", &GraphValues::window_as_read},

        // ---- quantised graphs (the differential checks of the passes and the clean-ups) ----
        // min(max(input, min), max), a bound left out when absent. A clip stored on a grid
        // clamps stored integers: its bounds are stored values, read on its grid.
        {"clip",
         [](GraphValues& gv, const Record& n) {
           NdArray y = f64(gv.in(n, "input"));
           const auto bound = [&](const std::string& name) {
             const NdArray v = f64(gv.value(name));
             if (!on_grid(n)) return v;
             return real_of(n, reshape(v, v.size() == 1 ? Shape(y.shape().size(), 1) : v.shape()));
           };
           if (const Value* lo = n.get("min"); lo && lo->is_text()) y = maximum(y, bound(lo->as_text()));
           if (const Value* hi = n.get("max"); hi && hi->is_text()) y = minimum(y, bound(hi->as_text()));
           return y;
         }},
        // quant stores x on its own grid: the rounding follows (on_own_grid).
        {"quant", [](GraphValues& gv, const Record& n) { return f64(gv.in(n, "x")); }},
        // dequant: without a grid of its own, the real values of x (what every node's value
        // is); with one, the integers x is stored as (on x's grid) read on the dequant's grid.
        // With Reading::quantised an x without a grid holds integers as they stand (a reader's
        // constant behind its dequantize); otherwise its value is taken as real.
        {"dequant",
         [](GraphValues& gv, const Record& n) {
           const std::string& x = n.at("x").as_text();
           const NdArray v = f64(gv.value(x));
           if (!has_key(n, "quant_scale") || !has_key(n, "zero_point")) return v;
           if (on_grid(gv.g_.node(x))) return real_of(n, integers_of(gv.g_.node(x), v));
           return gv.reading_.quantised ? real_of(n, v) : v;
         }},
        {"pow", [](GraphValues& gv, const Record& n) { return power(f64(gv.in(n, "x")), f64(gv.in(n, "y"))); }},
        {"min", [](GraphValues& gv, const Record& n) { return minimum(f64(gv.in(n, "x")), f64(gv.in(n, "y"))); }},
        {"max", [](GraphValues& gv, const Record& n) { return maximum(f64(gv.in(n, "x")), f64(gv.in(n, "y"))); }},
        {"relu_n1_to_1", [](GraphValues& gv, const Record& n) { return clip(f64(gv.in(n, "x")), -1.0, 1.0); }},
        {"resize", &GraphValues::resize_nearest},
    };
    return table;
  }
  static NdArray f64(const NdArray& a) { return astype(a, dtypes::float64); }

  // ---- an NNEF graph before its layout post-pass (Reading::nnef_windows, nnef_broadcast) ----
  // The value of `n` where the NNEF reading changes it from the rule of its operation, else
  // nullopt.
  std::optional<NdArray> nnef_source_value(const Record& n) {
    const std::string& op = n.at("op").as_text();
    static const std::set<std::string> windows = {"conv", "max_pool", "avg_pool", "pad"};
    static const std::set<std::string> binary = {"add", "sub", "mul", "div", "pow", "min", "max", "prelu"};
    if (reading_.nnef_windows && windows.count(op) != 0) {
      const std::string x = n.at("input").as_text();
      const NdArray& source = value(x);
      if (source.shape().size() != 4) return std::nullopt;
      Record r = n;
      r.erase("output_shape");
      if (op == "max_pool" || op == "avg_pool") {
        for (const char* key : {"size", "stride"}) {
          if (const Value* v = n.get(key); v && v->is_int_list() && v->as_int_list().size() == 4) {
            r.set(key, IntList{v->as_int_list()[2], v->as_int_list()[3]});
          }
        }
      }
      if (op == "conv" && n.get_or("groups", std::int64_t{1}).to_int() == 0) r.set("groups", source.shape()[1]);
      values_[x + "#nhwc"] = to_nhwc(source);
      r.set("input", x + "#nhwc");
      NdArray y = op == "conv" ? conv_as_read(r) : op == "pad" ? rules().at("pad")(*this, r) : window_as_read(*this, r);
      return to_nchw(y);
    }
    if (reading_.nnef_broadcast && binary.count(op) != 0) {
      const char* second = op == "prelu" ? "scales" : "y";
      const std::string x = n.at("x").as_text(), y = n.at(second).as_text();
      const NdArray &a = value(x), &b = value(y);
      if (a.shape().size() == b.shape().size()) return std::nullopt;
      const auto aligned = [](const NdArray& v, std::size_t rank) {
        Shape s = v.shape();
        s.resize(std::max(rank, s.size()), 1);
        return reshape(v, s);
      };
      const std::size_t rank = std::max(a.shape().size(), b.shape().size());
      Record r = n;
      values_[x + "#aligned"] = aligned(a, rank);
      values_[y + "#aligned"] = aligned(b, rank);
      r.set("x", x + "#aligned");
      r.set(second, y + "#aligned");
      return rules().at(op)(*this, r);
    }
    return std::nullopt;
  }

  // ---- reading a graph part-way through a reader's clean-up (Reading) ----
  static bool has_key(const Record& n, const char* key) {
    const Value* v = n.get(key);
    return v != nullptr && !v->is_none();
  }
  // A grid entry (`quant_scale` or `zero_point`) shaped to broadcast against a value of
  // `rank` axes: one entry per index of `quant_axis` when it holds more than one.
  static NdArray grid_part(const Record& n, const char* key, std::size_t rank) {
    const Value& v = n.at(key);
    NdArray a = v.is_array() ? f64(v.as_array()) : v.is_number() ? NdArray::scalar(dtypes::float64, v.to_double())
                                                                 : NdArray::from_vector(v.to_double_list());
    a = reshape(a, {-1});
    if (a.size() == 1) return reshape(a, Shape{});
    Shape shape(rank, 1);
    const Value* axis = n.get("quant_axis");
    std::int64_t at = axis && axis->is_number() ? axis->to_int() : 0;
    if (at < 0) at += static_cast<std::int64_t>(rank);
    shape.at(static_cast<std::size_t>(at)) = a.size();
    return reshape(a, shape);
  }
  // (integers - zero point) * scale on the grid of `n`.
  static NdArray real_of(const Record& n, const NdArray& ints) {
    const std::size_t rank = ints.shape().size();
    return multiply(subtract(f64(ints), grid_part(n, "zero_point", rank)), grid_part(n, "quant_scale", rank));
  }
  // An NCHW tensor as NHWC and back.
  static NdArray to_nhwc(const NdArray& a) { return transpose(a, IntList{0, 2, 3, 1}); }
  static NdArray to_nchw(const NdArray& a) { return transpose(a, IntList{0, 3, 1, 2}); }
  bool nchw(const Record& n) const {
    const Value* f = n.get("format");
    return reading_.nchw_windows && f != nullptr && f->is_text() && f->as_text() == "nchw";
  }
  // `n` with NCHW window lists of four entries cut to height and width, and with `input`
  // (and `filter`) naming the arrays fed under `<name>#nhwc` names: the NHWC rules read it.
  static Record as_nhwc_record(const Record& n) {
    Record r = n;
    for (const char* key : {"head", "tail", "stride", "size", "dilation"}) {
      if (const Value* v = n.get(key); v && v->is_int_list() && v->as_int_list().size() == 4) {
        const IntList& l = v->as_int_list();
        r.set(key, IntList{l[2], l[3]});
      }
    }
    r.erase("output_shape");
    return r;
  }
  // conv: NCHW input and output where the node's format says so, an ONNX-ordered filter
  // laid out [kh, kw, in, out] (or [kh, kw, out, in / groups] when grouped) first.
  NdArray conv_as_read(const Record& n) {
    const bool in_nchw = nchw(n);
    const bool source_filters = reading_.filters != Reading::Filters::laid_out;
    if (!in_nchw && !source_filters) return conv(n);
    Record r = in_nchw ? as_nhwc_record(n) : n;
    const std::string x = n.at("input").as_text(), w = n.at("filter").as_text();
    if (in_nchw) {
      values_[x + "#nhwc"] = to_nhwc(value(x));
      r.set("input", x + "#nhwc");
    }
    if (source_filters) {
      const bool grouped = n.get_or("groups", std::int64_t{1}).to_int() != 1;
      const IntList perm = reading_.filters == Reading::Filters::tflite ? IntList{1, 2, 3, 0}
                           : grouped                                   ? IntList{2, 3, 0, 1}
                                                                       : IntList{2, 3, 1, 0};
      values_[w + "#laid"] = transpose(value(w), perm);
      r.set("filter", w + "#laid");
    }
    const NdArray y = conv(r);
    return in_nchw ? to_nchw(y) : y;
  }
  // Whether the rule of the node's operation applies its fused activation itself (a pool's
  // refuses one unless Reading::fused_activations applies it after).
  static bool applies_own_activation(const Record& n) {
    static const std::set<std::string> ops = {"conv", "dense", "linear", "matmul"};
    return ops.count(n.at("op").as_text()) != 0;
  }
  // max_pool and avg_pool: NCHW input and output where the node's format says so.
  static NdArray window_as_read(GraphValues& gv, const Record& n) {
    if (gv.reading_.fused_activations && n.contains("activation")) {
      Record r = n;
      r.erase("activation");
      return window_as_read(gv, r);
    }
    if (!gv.nchw(n)) return window(gv, n);
    Record r = as_nhwc_record(n);
    const std::string x = n.at("input").as_text();
    gv.values_[x + "#nhwc"] = to_nhwc(gv.value(x));
    r.set("input", x + "#nhwc");
    return to_nchw(window(gv, r));
  }

  // matmul, dense and linear: A' . B' (+ bias), a matmul's A' and B' transposed where
  // transposeA and transposeB say; a linear layer's B is stored transposed. A dense or linear layer reads
  // its input as rows of B's height and adds a bias of one entry per output; a matmul has no
  // bias. The result takes the node's output_shape.
  static NdArray matrix(GraphValues& gv, const Record& n) {
    const std::string& op = n.at("op").as_text();
    NdArray a = f64(gv.in(n, "A"));
    NdArray b = f64(gv.in(n, "B"));
    // The transposes are a matmul's; a dense or linear layer has none (the file's layers
    // carry no such parameter).
    if (op == "matmul" && flag(n, "transposeA")) a = transpose(a);
    if (op == "linear" || (op == "matmul" && flag(n, "transposeB"))) b = transpose(b);
    if (op != "matmul") a = reshape(a, {-1, b.shape().at(0)});
    NdArray y = matmul(a, b);
    if (const Value* bias = n.get("bias"); bias && bias->is_text()) {
      // The layer contract: a matmul layer has no bias; a dense or linear layer's is [M].
      if (op == "matmul") throw std::runtime_error("GraphValues: a matmul layer with a bias (" + bias->as_text() + ")");
      const NdArray bv = f64(gv.value(bias->as_text()));
      if (bv.size() != b.shape().at(1)) {
        throw std::runtime_error("GraphValues: a " + op + " layer of " + std::to_string(b.shape().at(1)) +
                                 " outputs with a bias of " + std::to_string(bv.size()) + " entries");
      }
      y = add(y, reshape(bv, {-1}));
    }
    return n.contains("output_shape") ? reshape(y, output_shape(n)) : y;
  }

  // conv over NHWC `input`: filter [kh, kw, Cin, Cout] (groups 1) or [kh, kw, Cout, Cin/groups],
  // stride, dilation, zero padding by head (and tail), a bias of Cout entries.
  NdArray conv(const Record& n) {
    const NdArray x = f64(in(n, "input"));
    const NdArray w = f64(in(n, "filter"));
    const auto [sh, sw] = hw(n, "stride", 1);
    const auto [dh, dw] = hw(n, "dilation", 1);
    const auto [top, left] = hw(n, "head", 0);
    const auto [bottom, right] = hw(n, "tail", 0);
    const std::int64_t groups = n.get_or("groups", std::int64_t{1}).to_int();
    // A filter that does not fit the input is what a faulty rewrite leaves: said, not read.
    const auto unfit = [&](const std::string& why) {
      return std::runtime_error("GraphValues: conv with input " + Value(IntList(x.shape().begin(), x.shape().end())).repr() +
                                ", filter " + Value(IntList(w.shape().begin(), w.shape().end())).repr() +
                                " and groups " + std::to_string(groups) + ": " + why);
    };
    if (x.ndim() != 4 || w.ndim() != 4) throw unfit("input and filter need four axes");
    if (groups < 1) throw unfit("no groups");
    const std::int64_t H = x.shape()[1], W = x.shape()[2], cin = x.shape()[3];
    const std::int64_t kh = w.shape()[0], kw = w.shape()[1];
    const std::int64_t cout = groups == 1 ? w.shape()[3] : w.shape()[2];
    const std::int64_t filter_in = groups == 1 ? w.shape()[2] : w.shape()[3];
    if (cin % groups != 0 || cout % groups != 0 || cout == 0 || filter_in != cin / groups) {
      throw unfit("the filter's channels do not fit the input's");
    }
    const Shape out = n.contains("output_shape")
                          ? output_shape(n)
                          : Shape{x.shape()[0], (H + top + bottom - dh * (kh - 1) - 1) / sh + 1,
                                  (W + left + right - dw * (kw - 1) - 1) / sw + 1, cout};
    const std::int64_t per_group_in = cin / groups, per_group_out = cout / groups;
    const auto xv = x.to_doubles(), wv = w.to_doubles();
    std::vector<double> bias(static_cast<std::size_t>(cout), 0.0);
    if (const Value* b = n.get("bias"); b && b->is_text()) {
      // The layer contract's bias is [Cout]: one entry for several channels is no bias of it.
      bias = reshape(f64(value(b->as_text())), {-1}).to_doubles();
      if (bias.size() != static_cast<std::size_t>(cout)) throw unfit("a bias of " + std::to_string(bias.size()) + " entries");
      bias = on_contract_grid(n, b->as_text(), std::move(bias));
    }
    if (out.size() != 4 || out[3] != cout) throw unfit("an output_shape of other channels");
    std::vector<double> y;
    for (std::int64_t b = 0; b < out[0]; ++b)
      for (std::int64_t oy = 0; oy < out[1]; ++oy)
        for (std::int64_t ox = 0; ox < out[2]; ++ox)
          for (std::int64_t co = 0; co < cout; ++co) {
            double acc = bias[static_cast<std::size_t>(co)];
            const std::int64_t g = co / per_group_out;
            for (std::int64_t i = 0; i < kh; ++i)
              for (std::int64_t j = 0; j < kw; ++j) {
                const std::int64_t iy = oy * sh + i * dh - top;
                const std::int64_t ix = ox * sw + j * dw - left;
                if (iy < 0 || ix < 0 || iy >= H || ix >= W) continue;
                for (std::int64_t k = 0; k < per_group_in; ++k) {
                  const std::int64_t ci = g * per_group_in + k;
                  const std::int64_t wi = groups == 1 ? ((i * kw + j) * cin + ci) * cout + co
                                                      : ((i * kw + j) * cout + co) * per_group_in + k;
                  acc += xv[static_cast<std::size_t>(((b * H + iy) * W + ix) * cin + ci)] *
                         wv[static_cast<std::size_t>(wi)];
                }
              }
            y.push_back(acc);
          }
    return NdArray::from_vector(y, out);
  }

  // The graph node a value name stands for: a name this evaluator made ("<node>#<form>")
  // stands for <node>.
  const Record* graph_node(const std::string& name) const {
    const std::string node = name.substr(0, name.find('#'));
    return g_.has_node(node) ? &g_.node(node) : nullptr;
  }

  // The values a quantised conv (stored on an integer grid, its input and filter on grids)
  // adds from its int32 bias on a grid: the bias's stored integers on the grid the layer
  // contract gives them, input scale times filter scale (per output channel where the filter
  // has a scale per channel), zero point 0. `real` is the bias as read on its own grid; a
  // bias whose own grid is the contract's keeps it. Any other conv or bias: `real`.
  std::vector<double> on_contract_grid(const Record& conv, const std::string& bias_name, std::vector<double> real) const {
    const Record* bias = graph_node(bias_name);
    const Record* input = graph_node(conv.at("input").as_text());
    const Record* filter = graph_node(conv.at("filter").as_text());
    if (!bias || !input || !filter || !on_grid(conv)) return real;
    const auto type = grid_type(*bias);
    if (!type || *type != dtypes::int32) return real;
    const Record* input_grid = grid_of(*input);
    if (!input_grid || !has_key(*filter, "quant_scale")) return real;
    const std::vector<double> in = grid_param(input_grid->at("quant_scale"));
    const std::vector<double> w = grid_param(filter->at("quant_scale"));
    const std::vector<double> s = grid_param(bias->at("quant_scale")), z = grid_param(bias->at("zero_point"));
    const std::size_t n = real.size();
    const auto at = [&](const std::vector<double>& v, std::size_t c) {
      if (v.size() != 1 && v.size() != n) {
        throw std::runtime_error("GraphValues: a conv bias of " + std::to_string(n) + " entries on a grid of " +
                                 std::to_string(v.size()));
      }
      return v[v.size() == 1 ? 0 : c];
    };
    if (in.size() != 1 || s.empty() || z.empty() || w.empty()) return real;
    for (std::size_t c = 0; c < n; ++c) {
      if (at(z, c) != 0) throw std::runtime_error("GraphValues: an int32 conv bias of zero point other than 0");
      const double stored = at(s, c) == 0 ? 0.0 : std::nearbyint(real[c] / at(s, c));
      real[c] = stored * in[0] * at(w, c);
    }
    return real;
  }

  // Nearest-neighbour resize of NHWC x to the node's output_shape, without align_corners or
  // half-pixel centres: source index floor(o * in / out), computed in float32.
  static NdArray resize_nearest(GraphValues& gv, const Record& n) {
    if (flag(n, "align_corners") || flag(n, "half_pixel_centers") || n.get_or("mode", std::int64_t{0}).to_int() != 0) {
      throw std::runtime_error("GraphValues: resize other than nearest without flags");
    }
    const NdArray x = f64(gv.in(n, "input"));
    const Shape& xs = x.shape();
    const Shape out = output_shape(n);
    const auto source = [](std::int64_t o, std::int64_t in, std::int64_t size) {
      const float scale = static_cast<float>(in) / static_cast<float>(size);
      return std::min<std::int64_t>(static_cast<std::int64_t>(std::floor(static_cast<float>(o) * scale)), in - 1);
    };
    std::vector<double> v;
    for (std::int64_t b = 0; b < out[0]; ++b)
      for (std::int64_t h = 0; h < out[1]; ++h)
        for (std::int64_t w = 0; w < out[2]; ++w)
          for (std::int64_t c = 0; c < out[3]; ++c) {
            const std::int64_t sh = source(h, xs[1], out[1]), sw = source(w, xs[2], out[2]);
            v.push_back(x.get_double(((b * xs[1] + sh) * xs[2] + sw) * xs[3] + c));
          }
    return NdArray::from_doubles(dtypes::float64, v, out);
  }

  // A layer's fused `activation` applied to its result.
  static NdArray activate(const Record& n, NdArray v) {
    const Value* act = n.get("activation");
    if (!act || act->is_none() || act->as_text() == "linear") return v;
    const std::string& a = act->as_text();
    if (a == "relu") return clip(v, 0.0, std::numeric_limits<double>::infinity());
    if (a == "relu6") return clip(v, 0.0, 6.0);
    if (a == "tanh") return tanh(v);
    if (a == "relu_n1_to_1") return clip(v, -1.0, 1.0);
    if (a == "sigmoid") {
      const NdArray one = NdArray::ones(dtypes::float64, {1});
      return divide(one, add(one, exp(negative(astype(v, dtypes::float64)))));
    }
    throw std::runtime_error("GraphValues: no evaluation for the activation " + a);
  }

  const Graph& g_;
  const TensorDict* constants_;
  Reading reading_;
  std::map<std::string, NdArray> values_;
};

// Equal shapes and values equal within 1e-5.
inline void expect_close(const NdArray& got, const NdArray& want, const std::string& what) {
  ASSERT_EQ(IntList(got.shape().begin(), got.shape().end()), IntList(want.shape().begin(), want.shape().end()))
      << what;
  const auto a = got.to_doubles();
  const auto b = want.to_doubles();
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-5) << what << " at " << i;
}

}  // namespace kestrova_qnf::testsupport
