// The TFLite form (tflite_form.cpp) of a dilated convolution whose result a Slice cuts: where
// the slice folds into the BATCH_TO_SPACE_ND's crops, and where the model must keep the conv's
// own result and the slice; and of a NEG that no SIGN follows.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

#include "testsupport/temp_dir.hpp"
#include "testsupport/tflite_model_builder.hpp"
#include "tools/e2e/form_support.hpp"

namespace kestrova_qnf::e2e {
namespace {

namespace ts = tflite_schema;

Tensor tensor(const std::string& name, Dims shape, std::vector<double> values = {},
              ElemType type = ElemType::float32) {
  Tensor t;
  t.name = name;
  t.shape = std::move(shape);
  t.type = type;
  t.constant = !values.empty();
  t.values = std::move(values);
  return t;
}

// x [1, 2, 5, 5] -> y = Conv (2 x 2, dilation 2, pads top 1, left 1, bottom 0, right 1) [1, 3, 4, 5]
// -> s = Slice of y: rows 2..4 (past the top pad of 1), columns 0..3 (2 cut at the right, past
// its pad of 1) [1, 3, 2, 3]. The width's padded 7 grows by 1 to a multiple of the block.
Network sliced_dilated_conv(std::uint64_t seed) {
  Network net;
  net.seed = seed;
  net.inputs = {"x"};
  net.outputs = {"s"};
  const auto add = [&](Tensor t) { net.tensors[t.name] = std::move(t); };
  add(tensor("x", {1, 2, 5, 5}));
  add(tensor("w", {3, 2, 2, 2}, std::vector<double>(24, 0.25)));
  add(tensor("y", {1, 3, 4, 5}));
  add(tensor("starts", {2}, {2, 0}, ElemType::int64));
  add(tensor("ends", {2}, {4, 3}, ElemType::int64));
  add(tensor("axes", {2}, {2, 3}, ElemType::int64));
  add(tensor("s", {1, 3, 2, 3}));
  net.nodes.push_back(Node{"Conv",
                           "y",
                           {"x", "w"},
                           {"y"},
                           {{"kernel_shape", Attribute::integers({2, 2})},
                            {"dilations", Attribute::integers({2, 2})},
                            {"strides", Attribute::integers({1, 1})},
                            {"pads", Attribute::integers({1, 1, 0, 1})}}});
  net.nodes.push_back(Node{"Slice", "s", {"y", "starts", "ends", "axes"}, {"s"}, {}});
  return net;
}

struct Written {
  std::vector<ts::BuiltinOperator> ops;
  std::optional<Dims> crops;  // the first BATCH_TO_SPACE_ND's
  std::string batch_to_space_output;
};

Written written(const Network& net) {
  testsupport::TempDir dir;
  const WrittenModel m = make_tflite_form()->write(net, dir.path());
  std::ifstream in(m.path, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const ts::Model* model = ts::GetModel(bytes.data());
  const ts::SubGraph* g = model->subgraphs()->Get(0);
  Written w;
  for (const ts::Operator* op : *g->operators()) {
    const auto code = model->operator_codes()->Get(op->opcode_index())->builtin_code();
    w.ops.push_back(code);
    if (code != ts::BuiltinOperator::BATCH_TO_SPACE_ND || w.crops) continue;
    const ts::Tensor* crops = g->tensors()->Get(op->inputs()->Get(2));
    const auto* data = model->buffers()->Get(crops->buffer())->data();
    const auto* values = reinterpret_cast<const std::int32_t*>(data->data());
    w.crops = Dims(values, values + data->size() / sizeof(std::int32_t));
    w.batch_to_space_output = g->tensors()->Get(op->outputs()->Get(0))->name()->str();
  }
  return w;
}

bool holds_a_slice(const Written& w) {
  return std::any_of(w.ops.begin(), w.ops.end(), [](ts::BuiltinOperator op) {
    return op == ts::BuiltinOperator::SLICE || op == ts::BuiltinOperator::STRIDED_SLICE;
  });
}

TEST(E2eTfliteForm, ASliceOfADilatedConvFoldsIntoTheCropsOnlyWhereNothingElseNeedsTheConvsResult) {
  struct Case {
    const char* what;
    std::function<void(Network&)> change;
    bool folds;
  };
  const Case cases[] = {
      {"the slice alone reads the result", [](Network&) {}, true},
      {"the result is a model output too", [](Network& n) { n.outputs.push_back("y"); }, false},
      {"a cut names the result", [](Network& n) { n.options = {"--subgraph-outputs", "s,y"}; }, false},
      {"a step of 2",
       [](Network& n) {
         n.tensors["steps"] = tensor("steps", {2}, {1, 2}, ElemType::int64);
         n.nodes[1].inputs.push_back("steps");
         n.tensors["s"].shape = {1, 3, 2, 2};
       },
       false},
      {"the slice cuts the channels too",
       [](Network& n) {
         n.tensors["starts"].values = {2, 0, 1};
         n.tensors["ends"].values = {4, 3, 3};
         n.tensors["axes"].values = {2, 3, 1};
         for (const char* t : {"starts", "ends", "axes"}) n.tensors[t].shape = {3};
         n.tensors["s"].shape = {1, 2, 2, 3};
       },
       false},
  };
  for (const Case& c : cases) {
    int batched = 0;
    // The writer draws the batched form per seed (most often where the slice folds).
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
      Network net = sliced_dilated_conv(seed);
      c.change(net);
      const Written w = written(net);
      if (!w.crops) continue;
      ++batched;
      // Height: the 2 rows the slice cuts at the top; width: the 1 grown, and 2 cut at the right.
      EXPECT_EQ(*w.crops, c.folds ? (Dims{2, 0, 0, 3}) : (Dims{0, 0, 0, 1})) << c.what << ", seed " << seed;
      EXPECT_EQ(w.batch_to_space_output, c.folds ? "s" : "y") << c.what << ", seed " << seed;
      EXPECT_EQ(holds_a_slice(w), !c.folds) << c.what << ", seed " << seed;
    }
    EXPECT_GE(batched, c.folds ? 15 : 10) << c.what;
  }
}

// The sign bit written as operators of their own (no fused activation in front): a NEG the
// request keeps without the SIGN behind it is not written (the converter writes a negation as a
// layer of type none, which no file computes by itself); with the SIGN, the model is written
// (and refused for the SIGN, as the README says).
TEST(E2eTfliteForm, ANegWithoutItsSignIsNotWritten) {
  struct Case {
    const char* what;
    std::vector<std::string> outputs, options;
    bool written;
  };
  const Case cases[] = {
      {"the sign bit", {"r"}, {}, true},
      {"the negation a model output beside it", {"r", "n"}, {}, true},
      {"a cut at the negation", {"r"}, {"--subgraph-outputs", "n"}, false},
      {"the negation alone", {"n"}, {}, false},
  };
  for (const Case& c : cases) {
    Network net;
    net.seed = 1;
    net.inputs = {"x"};
    for (const char* t : {"x", "n", "g", "r"}) net.tensors[t] = tensor(t, {1, 4});
    net.nodes = {{"Neg", "n", {"x"}, {"n"}, {}}, {"Sign", "g", {"n"}, {"g"}, {}}, {"Relu", "r", {"g"}, {"r"}, {}}};
    if (c.outputs == std::vector<std::string>{"n"}) net.nodes.resize(1);
    net.outputs = c.outputs;
    net.options = c.options;
    testsupport::TempDir dir;
    if (c.written) {
      EXPECT_NO_THROW(make_tflite_form()->write(net, dir.path())) << c.what;
    } else {
      EXPECT_THROW(make_tflite_form()->write(net, dir.path()), NotExpressible) << c.what;
    }
  }
}

}  // namespace
}  // namespace kestrova_qnf::e2e
