#pragma once
// The value of every node of a reader's graph, computed node by node from the model inputs'
// values: for tests that check a clean-up on numbers before anything is written. It knows
// the few operations the layout tests use; each value's shape must be its node's
// `output_shape`. Only tests include it.

#include <gtest/gtest.h>

#include <map>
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
