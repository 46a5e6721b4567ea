#pragma once
// The value of every node of a reader's graph, computed node by node from the model inputs'
// values: for tests that check a clean-up on numbers before anything is written. It knows
// the few operations the layout tests use; each value's shape must be its node's
// `output_shape`. Only tests include it.

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrova_qnf/core/graph.hpp"
#include "kestrova_qnf/core/ndarray.hpp"

namespace kestrova_qnf::testsupport {

// softmax of `a` over `axis`.
inline NdArray softmax_over(const NdArray& a, std::int64_t axis) {
  const NdArray e = exp(subtract(a, amax(a, std::vector<std::int64_t>{axis}, true)));
  return divide(e, sum(e, std::vector<std::int64_t>{axis}, true));
}

class GraphValues {
 public:
  explicit GraphValues(const Graph& g) : g_(g) {}

  void feed(const std::string& name, NdArray value) { values_[name] = std::move(value); }

  void run() {
    for (const auto& name : g_.topological_sort()) {
      if (values_.count(name) > 0) continue;
      const Record& n = g_.node(name);
      NdArray v = compute(n);
      const IntList shape = n.at("output_shape").to_int_list();
      EXPECT_EQ(IntList(v.shape().begin(), v.shape().end()), shape) << name;
      values_[name] = v;
    }
  }
  const NdArray& at(const std::string& name) const { return values_.at(name); }

 private:
  const NdArray& in(const Record& n, const char* key) const { return values_.at(n.at(key).as_text()); }
  static Shape output_shape(const Record& n) {
    const IntList s = n.at("output_shape").to_int_list();
    return Shape(s.begin(), s.end());
  }
  NdArray compute(const Record& n) {
    if (const Value* array = n.get("np_tensor")) return array->as_array();
    if (auto v = compute_layer(n)) return activate(n, *v);
    const std::string& op = n.at("op").as_text();
    if (op == "transpose") return transpose(in(n, "input"), n.at("axes").to_int_list());
    if (op == "add") return add(in(n, "x"), in(n, "y"));
    if (op == "sub") return subtract(in(n, "x"), in(n, "y"));
    if (op == "mul") return multiply(in(n, "x"), in(n, "y"));
    if (op == "relu") return maximum(in(n, "x"), NdArray::scalar(dtypes::float32, 0.0));
    if (op == "reshape") return reshape(in(n, "input"), output_shape(n));
    if (op == "softmax") return softmax_over(in(n, "x"), n.at("axes").to_int_list().at(0));
    if (op == "mean_reduce") {
      return reshape(mean(in(n, "input"), n.at("axes").to_int_list(), n.get_or("keep_dims", false).truthy()),
                     output_shape(n));
    }
    if (op == "concat") {
      std::vector<NdArray> parts;
      for (const auto& v : n.at("values").to_text_list()) parts.push_back(values_.at(v));
      return concatenate(parts, n.at("axis").to_int());
    }
    if (op == "slice") {
      // begin, end (and strides) hold an entry per axis of `axes`.
      const NdArray& x = in(n, "input");
      std::vector<SliceSpec> specs(x.shape().size());
      const IntList axes = n.at("axes").to_int_list();
      const IntList begin = n.at("begin").to_int_list();
      const IntList end = n.at("end").to_int_list();
      const IntList strides = n.get_or("strides", IntList(axes.size(), 1)).to_int_list();
      for (std::size_t i = 0; i < axes.size(); ++i) {
        specs.at(static_cast<std::size_t>(axes[i])) = SliceSpec{begin.at(i), end.at(i), strides.at(i)};
      }
      return slice(x, specs);
    }
    ADD_FAILURE() << "no evaluation for " << op;
    return NdArray();
  }

  // The layers of the pass pipeline: matmul, dense, linear, conv (NHWC, groups, strides,
  // dilations, zero padding by head and tail), pad (negative amounts crop), prelu, relu6,
  // rsqrt (1 / sqrt(max(x, epsilon))), batch normalisation over the last axis. A layer's
  // `activation` is applied to its result.
  std::optional<NdArray> compute_layer(const Record& n) {
    const std::string& op = n.at("op").as_text();
    const auto f64 = [](const NdArray& a) { return astype(a, dtypes::float64); };
    if (op == "matmul" || op == "dense" || op == "linear") {
      NdArray a = f64(in(n, "A"));
      NdArray b = f64(in(n, "B"));
      if (op == "linear" || (op == "matmul" && n.get_or("transposeB", false).truthy())) {
        b = transpose(b, {1, 0});
      }
      if (op != "matmul") a = reshape(a, {-1, b.shape().at(0)});
      NdArray y = matmul(a, b);
      if (const Value* bias = n.get("bias"); bias && bias->is_text()) {
        const NdArray& bv = values_.at(bias->as_text());
        y = add(y, op == "matmul" ? f64(bv) : reshape(f64(bv), {-1}));
      }
      return reshape(y, output_shape(n));
    }
    if (op == "relu6") return clip(f64(in(n, "x")), 0.0, 6.0);
    if (op == "prelu") {
      const NdArray x = f64(in(n, "x"));
      const NdArray zero = NdArray::scalar(dtypes::float64, 0.0);
      return where(less(x, zero), multiply(x, f64(in(n, "scales"))), x);
    }
    if (op == "rsqrt") {
      const Value* eps = n.get("epsilon");
      const double e = eps && !eps->is_none() ? eps->to_double() : 0.0;
      return divide(NdArray::scalar(dtypes::float64, 1.0),
                    sqrt(maximum(f64(in(n, "x")), NdArray::scalar(dtypes::float64, e))));
    }
    if (op == "batch_normalization") {
      const NdArray x = f64(in(n, "input"));
      const NdArray sd = sqrt(add(f64(in(n, "variance")), f64(in(n, "epsilon"))));
      return add(multiply(divide(subtract(x, f64(in(n, "mean"))), sd), f64(in(n, "scale"))),
                 f64(in(n, "offset")));
    }
    if (op == "pad") {
      NdArray x = f64(in(n, "input"));
      const IntList head = n.at("head").to_int_list();
      const IntList tail = n.at("tail").to_int_list();
      const Value* fill = n.get("value");
      const double value = fill && !fill->is_none() ? fill->to_double() : 0.0;
      const Shape s = x.shape();
      Shape out_shape;
      for (std::size_t i = 0; i < s.size(); ++i) out_shape.push_back(s[i] + head.at(i) + tail.at(i));
      NdArray out = NdArray::full(dtypes::float64, out_shape, value);
      const auto src = x.to_doubles();
      std::vector<double> dst = out.to_doubles();
      const std::int64_t total = static_cast<std::int64_t>(src.size());
      for (std::int64_t flat = 0; flat < total; ++flat) {
        std::int64_t rest = flat, target = 0, stride = 1;
        bool inside = true;
        for (std::size_t k = s.size(); k-- > 0;) {
          const std::int64_t pos = rest % s[k] + head[k];
          rest /= s[k];
          if (pos < 0 || pos >= out_shape[k]) inside = false;
          target += pos * stride;
          stride *= out_shape[k];
        }
        if (inside) dst[static_cast<std::size_t>(target)] = src[static_cast<std::size_t>(flat)];
      }
      return NdArray::from_vector(dst, out_shape);
    }
    if (op == "conv") return conv(n);
    return std::nullopt;
  }

  NdArray conv(const Record& n) {
    const NdArray x = astype(in(n, "input"), dtypes::float64);
    const NdArray w = astype(in(n, "filter"), dtypes::float64);
    const Shape out = output_shape(n);
    const auto window = [&](const char* key, std::int64_t fallback) {
      const Value* v = n.get(key);
      IntList l = v && !v->is_none() ? v->to_int_list() : IntList{fallback, fallback};
      if (l.size() == 4) l = {l[1], l[2]};
      return l;
    };
    const IntList stride = window("stride", 1), dilation = window("dilation", 1);
    const IntList head = n.contains("head") ? window("head", 0) : IntList{0, 0};
    const std::int64_t groups = n.get_or("groups", std::int64_t{1}).to_int();
    const std::int64_t H = x.shape()[1], W = x.shape()[2], cin = x.shape()[3];
    const std::int64_t kh = w.shape()[0], kw = w.shape()[1], cout = out[3];
    const std::int64_t per_group_in = cin / groups, per_group_out = cout / groups;
    const auto xv = x.to_doubles(), wv = w.to_doubles();
    std::vector<double> bias(static_cast<std::size_t>(cout), 0.0);
    if (const Value* b = n.get("bias"); b && b->is_text()) {
      bias = reshape(astype(values_.at(b->as_text()), dtypes::float64), {-1}).to_doubles();
      if (bias.size() == 1) bias.assign(static_cast<std::size_t>(cout), bias[0]);
    }
    std::vector<double> y;
    for (std::int64_t b = 0; b < out[0]; ++b)
      for (std::int64_t oy = 0; oy < out[1]; ++oy)
        for (std::int64_t ox = 0; ox < out[2]; ++ox)
          for (std::int64_t co = 0; co < cout; ++co) {
            double acc = bias[static_cast<std::size_t>(co)];
            const std::int64_t g = co / per_group_out;
            for (std::int64_t a = 0; a < kh; ++a)
              for (std::int64_t c = 0; c < kw; ++c) {
                const std::int64_t iy = oy * stride[0] + a * dilation[0] - head[0];
                const std::int64_t ix = ox * stride[1] + c * dilation[1] - head[1];
                if (iy < 0 || ix < 0 || iy >= H || ix >= W) continue;
                for (std::int64_t k = 0; k < per_group_in; ++k) {
                  const std::int64_t ci = g * per_group_in + k;
                  const std::int64_t wi = groups == 1 ? ((a * kw + c) * cin + ci) * cout + co
                                                      : ((a * kw + c) * cout + co) * per_group_in + k;
                  acc += xv[static_cast<std::size_t>(((b * H + iy) * W + ix) * cin + ci)] *
                         wv[static_cast<std::size_t>(wi)];
                }
              }
            y.push_back(acc);
          }
    return NdArray::from_vector(y, out);
  }

  static NdArray activate(const Record& n, NdArray v) {
    const Value* act = n.get("activation");
    if (!act || act->is_none() || act->as_text() == "linear") return v;
    const std::string& a = act->as_text();
    if (a == "relu") return clip(v, 0.0, std::numeric_limits<double>::infinity());
    if (a == "relu6") return clip(v, 0.0, 6.0);
    if (a == "tanh") return tanh(v);
    if (a == "relu_n1_to_1") return clip(v, -1.0, 1.0);
    ADD_FAILURE() << "no evaluation for activation " << a;
    return v;
  }

  const Graph& g_;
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
