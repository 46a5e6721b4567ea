// The layout change checked on numbers: a small NCHW model goes through the reader, and the
// cleaned graph, evaluated node by node, gives the model's own results (in NHWC where the
// model's result was NCHW).
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "kestrova_qnf/onnx_reader/cleanup/cleanup_test_support.hpp"
#include "kestrova_qnf/onnx_reader/reader_test_support.hpp"

namespace kestrova_qnf::onnx_cleanup_test {
namespace {

using namespace onnx_reader_test;

const IntList kToNhwc{0, 2, 3, 1};

NdArray softmax_over(const NdArray& a, std::int64_t axis) {
  const NdArray e = exp(subtract(a, amax(a, std::vector<std::int64_t>{axis}, true)));
  return divide(e, sum(e, std::vector<std::int64_t>{axis}, true));
}

// The value of every node of a cleaned graph, from the model inputs' values. Each value's
// shape must be the node's `output_shape`.
class Evaluator {
 public:
  explicit Evaluator(Graph& g) : g_(g) {}

  void feed(const std::string& name, NdArray value) { values_[name] = std::move(value); }

  void run() {
    for (const auto& name : g_.topological_sort()) {
      if (values_.count(name) > 0) continue;
      const Record& n = g_.node(name);
      NdArray v = compute(n);
      const IntList shape = n.at("output_shape").to_int_list();
      EXPECT_EQ(shape_list(v), shape) << name;
      values_[name] = v;
    }
  }
  const NdArray& at(const std::string& name) const { return values_.at(name); }

 private:
  const NdArray& in(const Record& n, const char* key) const {
    return values_.at(n.at(key).as_text());
  }
  NdArray compute(const Record& n) {
    if (const Value* array = n.get("np_tensor")) return array->as_array();
    const std::string& op = n.at("op").as_text();
    if (op == "transpose") return transpose(in(n, "input"), n.at("axes").to_int_list());
    if (op == "add") return add(in(n, "x"), in(n, "y"));
    if (op == "sub") return subtract(in(n, "x"), in(n, "y"));
    if (op == "relu") return maximum(in(n, "x"), NdArray::scalar(dtypes::float32, 0.0));
    if (op == "reshape") {
      const IntList s = n.at("output_shape").to_int_list();
      return reshape(in(n, "input"), Shape(s.begin(), s.end()));
    }
    if (op == "softmax") return softmax_over(in(n, "x"), n.at("axes").to_int_list().at(0));
    if (op == "mean_reduce") {
      const IntList s = n.at("output_shape").to_int_list();
      return reshape(mean(in(n, "input"), n.at("axes").to_int_list(), n.get_or("keep_dims", false).truthy()),
                     Shape(s.begin(), s.end()));
    }
    if (op == "concat") {
      std::vector<NdArray> parts;
      for (const auto& v : n.at("values").to_text_list()) parts.push_back(values_.at(v));
      return concatenate(parts, n.at("axis").to_int());
    }
    ADD_FAILURE() << "no evaluation for " << op;
    return NdArray();
  }

  Graph& g_;
  std::map<std::string, NdArray> values_;
};

void expect_close(const NdArray& got, const NdArray& want, const std::string& what) {
  ASSERT_EQ(shape_list(got), shape_list(want)) << what;
  const auto a = got.to_doubles();
  const auto b = want.to_doubles();
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-5) << what << " at " << i;
}

TEST(LayoutValues, TheCleanedGraphComputesTheModelsResults) {
  const Shape x_shape{1, 2, 3, 5};
  NdArray x = subtract(counting(x_shape), NdArray::scalar(dtypes::float32, 12.0));
  const NdArray bias = NdArray::from_vector<float>({-3.0f, 5.0f}, Shape{1, 2, 1, 1});

  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 2, 3, 5});
  b.initializer(tensor<float>("bias", {1, 2, 1, 1}, {-3.0f, 5.0f}));
  b.node("Add", {"x", "bias"}, {"a"});
  b.node("Relu", {"a"}, {"r"});
  b.node("Concat", {"r", "x"}, {"c"}, {attribute("axis", std::int64_t{1})});
  b.node("ReduceMean", {"c"}, {"m"}, {attribute("axes", std::vector<std::int64_t>{2, 3})});
  b.node("Sub", {"c", "m"}, {"s"});
  b.node("Transpose", {"s"}, {"t"}, {attribute("perm", std::vector<std::int64_t>{0, 2, 3, 1})});
  b.node("Softmax", {"s"}, {"sm"}, {attribute("axis", std::int64_t{1})});
  b.output("s");
  b.output("t");
  b.output("sm");
  ReaderOptions nchw;
  nchw.input_format = "nchw";
  Imported imported(b.finish(), nchw);

  // The model's own results, computed in NCHW.
  const NdArray r = maximum(add(x, bias), NdArray::scalar(dtypes::float32, 0.0));
  const NdArray c = concatenate({r, x}, 1);
  const NdArray s = subtract(c, mean(c, std::vector<std::int64_t>{2, 3}, true));
  const std::vector<NdArray> delivered = {transpose(s, kToNhwc), transpose(s, kToNhwc),
                                          transpose(softmax_over(s, 1), kToNhwc)};

  Graph& g = imported.graph();
  // No transpose is left between the nodes (one that carries its folded value is a constant
  // in the making).
  for (const auto& [name, node] : g.nodes_with_data()) {
    if (node->contains("np_tensor")) continue;
    EXPECT_NE(node->at("op"), Value("transpose")) << name << " is left in the graph";
  }
  ASSERT_EQ(imported.result.inputs, Names{"x"});
  const IntList in_shape = g.node("x").at("output_shape").to_int_list();
  ASSERT_EQ(in_shape, (IntList{1, 3, 5, 2}));  // the model input takes NHWC
  Evaluator eval(g);
  eval.feed("x", transpose(x, kToNhwc));
  eval.run();
  ASSERT_EQ(imported.result.outputs.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string& out = imported.result.outputs[i];
    expect_close(eval.at(out), delivered[i], "output " + std::to_string(i) + " (" + out + ")");
  }
}

}  // namespace
}  // namespace kestrova_qnf::onnx_cleanup_test
