#pragma once
// The value of the nodes of a model graph, computed from the model inputs' values: for tests
// that check an import, a clean-up or a pass on numbers. One entry of `rules()` per operation;
// a node of any other operation is refused by name. A node that carries `output_shape` must
// compute a value of that shape. Constants come from a node's `np_tensor` or, for a driver's
// graph, from its tensor dict. Only tests include it.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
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

  NdArray compute(const std::string& name, const Record& n) {
    if (const Value* array = n.get("np_tensor")) return array->as_array();
    const std::string& op = n.at("op").as_text();
    if (op == "constant" && constants_ != nullptr && constants_->contains(name)) return constants_->at(name);
    if (op == "external") throw std::runtime_error("GraphValues: no value fed for the model input " + name);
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
           for (const auto& v : n.at("values").to_text_list()) parts.push_back(gv.value(v));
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
        // A' . B' (+ bias), A' and B' transposed where transposeA and transposeB say.
        {"dense", &GraphValues::matrix},
        {"linear", &GraphValues::matrix},
        {"pad",
         [](GraphValues& gv, const Record& n) {
           return padded(gv.in(n, "input"), n.at("head").to_int_list(), n.at("tail").to_int_list(),
                         n.at("value").to_double());
         }},
        {"conv", &GraphValues::window},
        {"max_pool", &GraphValues::window},
        {"avg_pool", &GraphValues::window},
    };
    return table;
  }
  static NdArray matrix(GraphValues& gv, const Record& n) {
    const NdArray a = gv.in(n, "A"), b = gv.in(n, "B");
    NdArray v = matmul(flag(n, "transposeA") ? transpose(a) : a, flag(n, "transposeB") ? transpose(b) : b);
    if (n.contains("bias")) v = add(v, gv.in(n, "bias"));
    return v;
  }

  const Graph& g_;
  const TensorDict* constants_;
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
