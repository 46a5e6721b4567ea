// The layout change checked on numbers: a small NCHW model goes through the reader, and the
// cleaned graph, evaluated node by node, gives the model's own results (in NHWC where the
// reader says an output holds the model's NCHW tensor in NHWC order). One model per family
// of the layout rule table: element-wise operations of several operands (a per-channel
// variable broadcast as NNEF broadcasts it) and of one, reductions, softmax, concat, slice,
// and a transpose the model spells out.
#include <gtest/gtest.h>

#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/nnef_reader/nnef_test_support.hpp"
#include "testsupport/graph_values.hpp"

namespace kestrova_qnf::nnef_test {
namespace {

using testsupport::expect_close;
using testsupport::GraphValues;
using testsupport::softmax_over;

const IntList kToNhwc{0, 2, 3, 1};

TEST(NNEFLayoutValues, TheCleanedGraphComputesTheModelsResults) {
  const NdArray x = subtract(iota(Shape{1, 2, 3, 5}), NdArray::scalar(dtypes::float32, 12.0));
  const NdArray bias = NdArray::from_vector<float>({-3.0f, 5.0f}, Shape{1, 2});
  const Imported m = import_model(
      graph_text("x", "s, sl, sm, t, m",
                 "  x = external<scalar>(shape = [1, 2, 3, 5]);\n"
                 "  b = variable<scalar>(shape = [1, 2], label = 'b');\n"
                 "  a = add(x, b);\n"
                 "  r = relu(a);\n"
                 "  c = concat([r, x], axis = 1);\n"
                 "  m = mean_reduce(c, axes = [3, 2]);\n"
                 "  s = sub(c, m);\n"
                 "  sl = slice(s, axes = [3, 1], begin = [1, 1], end = [4, 3]);\n"
                 "  sm = softmax(s, axes = [1]);\n"
                 "  t = transpose(s, axes = [0, 2, 3, 1]);"),
      "nchw", {{"b", bias}});

  // The model's own results, computed in NCHW.
  const NdArray r = maximum(add(x, reshape(bias, Shape{1, 2, 1, 1})), NdArray::scalar(dtypes::float32, 0.0));
  const NdArray c = concatenate({r, x}, 1);
  const NdArray mean_c = mean(c, std::vector<std::int64_t>{2, 3}, true);
  const NdArray s = subtract(c, mean_c);
  const std::vector<NdArray> model = {
      s, slice(s, {SliceSpec{}, SliceSpec{1, 3, 1}, SliceSpec{}, SliceSpec{1, 4, 1}}), softmax_over(s, 1),
      transpose(s, kToNhwc), mean_c};

  const ReaderResult& result = m.result;
  ASSERT_EQ(result.inputs, TextList{"x"});
  ASSERT_EQ(result.outputs.size(), model.size());
  GraphValues eval(result.graph);
  eval.feed("x", transpose(x, kToNhwc));  // the input takes NHWC
  eval.run();
  for (std::size_t i = 0; i < model.size(); ++i) {
    const bool nhwc = !result.output_layouts.empty() && result.output_layouts[i] == kNhwcOfNchw;
    const std::string& out = result.outputs[i];
    expect_close(eval.at(out), nhwc ? transpose(model[i], kToNhwc) : model[i],
                 "output " + std::to_string(i) + " (" + out + ")");
  }
}

}  // namespace
}  // namespace kestrova_qnf::nnef_test
