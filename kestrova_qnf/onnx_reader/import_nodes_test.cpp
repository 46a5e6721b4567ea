// Dispatch of ONNX nodes to their importers, and the fallback for op types without one.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "kestrova_qnf/onnx_reader/importer_table.hpp"
#include "kestrova_qnf/onnx_reader/reader_test_support.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

TEST(ONNXDispatch, TheTableHoldsOnlyTheReadersOpTypes) {
  const auto& known = onnx_reader::onnx_op_types();
  EXPECT_EQ(known.size(), 55u);
  EXPECT_EQ(std::set<std::string_view>(known.begin(), known.end()).size(), 55u);
  const auto& table = onnx_reader::importer_table();
  for (const auto& [op_type, importer] : table) {
    EXPECT_NE(std::find(known.begin(), known.end(), op_type), known.end()) << op_type;
    EXPECT_NE(importer, nullptr);
  }
  for (const char* op : {"Add", "Sub", "Mul", "Div", "Pow", "Exp", "Log", "Relu", "Sigmoid",
                         "Tanh"}) {
    EXPECT_EQ(table.count(op), 1u) << op;
  }
}

TEST(ONNXDispatch, OpTypesMatchExactlyWhateverTheDomain) {
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 4});
  b.node("Relu", {"x"}, {"vendor"}, {}, "com.example.vendor");
  b.node("relu", {"vendor"}, {"lower"});
  for (const char* op : {"unary", "inputs", "nxgraph", "unknown"}) {
    b.node(op, {"vendor"}, {std::string(op) + "_out"});
  }
  b.node("Sigmoid", {"vendor"}, {"after"});
  b.output("after");
  Imported m(b.finish());
  EXPECT_EQ(m.node("vendor").at("op").as_text(), "relu");
  EXPECT_EQ(m.node("after").at("op").as_text(), "sigmoid");
  EXPECT_EQ(m.graph().nodes(), (std::vector<std::string>{"x", "vendor", "after"}));
  // Each operation without importer is one warning on the warning stream, none on the
  // progress lines.
  EXPECT_EQ(m.warned, (std::vector<std::string>{
                          "WARNING: relu 'lower_node' (node 1) has no importer: it is left out; a "
                          "model whose outputs depend on it does not convert",
                          "WARNING: unary 'unary_out_node' (node 2) has no importer: it is left "
                          "out; a model whose outputs depend on it does not convert",
                          "WARNING: inputs 'inputs_out_node' (node 3) has no importer: it is left "
                          "out; a model whose outputs depend on it does not convert",
                          "WARNING: nxgraph 'nxgraph_out_node' (node 4) has no importer: it is "
                          "left out; a model whose outputs depend on it does not convert",
                          "WARNING: unknown 'unknown_out_node' (node 5) has no importer: it is "
                          "left out; a model whose outputs depend on it does not convert"}));
  for (const auto& line : m.printed) EXPECT_EQ(line.find("no importer"), std::string::npos) << line;
  EXPECT_EQ(m.reader->unsupported.operations().size(), 5u);
}

// Once the walk is done, a model whose outputs depend on operations without importer is
// refused, naming each of them (and no consumer of theirs ends on a missing operand first).
TEST(ONNXDispatch, AModelWhoseOutputsNeedAnUnsupportedOperationIsRefusedNamingIt) {
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 4});
  b.node("Elu", {"x"}, {"e"});
  b.node("Relu", {"e"}, {"r"});
  b.node("Celu", {"x"}, {"c"});
  b.node("Add", {"r", "c"}, {"y"});
  b.node("Selu", {"x"}, {"unused"});
  b.node("Relu", {"unused"}, {"unused_relu"});
  b.output("y");
  EXPECT_EQ(import_error<ValueError>(b.finish()),
            "The model's outputs depend on operations that the converter cannot import: Elu "
            "(node 0, 'e_node'), Celu (node 2, 'c_node'). Nothing in front of them can be "
            "converted on its own: they read only model inputs, constants and each other's "
            "results");

  // The hint names the tensors it reads that the model computes, not its weights.
  ONNXModelBuilder weighted;
  weighted.input("x", TP::FLOAT, {1, 4});
  weighted.initializer(tensor<float>("slope", {4}, {1, 2, 3, 4}));
  weighted.node("Relu", {"x"}, {"r"});
  weighted.node("PRelu", {"r", "slope"}, {"y"});
  weighted.output("y");
  const std::string error = import_error<ValueError>(weighted.finish());
  EXPECT_NE(error.find("(for the first: --subgraph-outputs r)"), std::string::npos) << error;
}

// An operation without importer that the outputs do not need is left out with its
// consumers, and the model converts.
TEST(ONNXDispatch, AnUnsupportedOperationTheOutputsDoNotNeedIsLeftOut) {
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 4});
  b.node("Elu", {"x"}, {"e"});
  b.node("Relu", {"e"}, {"side"});
  b.node("Sigmoid", {"x"}, {"y"});
  b.output("y");
  b.output("side");
  const ModelBytes bytes = b.finish();
  EXPECT_NE(import_error<ValueError>(bytes).find("Elu (node 0, 'e_node')"), std::string::npos);

  ONNXModelBuilder kept;
  kept.input("x", TP::FLOAT, {1, 4});
  kept.node("Elu", {"x"}, {"e"});
  kept.node("Relu", {"e"}, {"side"});
  kept.node("Sigmoid", {"x"}, {"y"});
  kept.output("y");
  Imported m(kept.finish());
  EXPECT_EQ(m.graph().nodes(), (std::vector<std::string>{"x", "y"}));
  ASSERT_EQ(m.warned.size(), 1u);
  EXPECT_NE(m.warned[0].find("Elu 'e_node' (node 0) has no importer"), std::string::npos);
}

// A node that reads a computed tensor holding no element (a Slice that leaves nothing) is
// refused naming that tensor, whichever node reads it, also where its importer would refuse
// it for words of its own (a pool over extents it cannot know, a window that does not fit);
// a Shape, which reads only the extents, still imports. With a model input of the default
// shape behind the Slice, the refusal says so.
TEST(ONNXDispatch, ANodeReadingAComputedTensorWithoutElementsIsRefusedNamingTheTensor) {
  const auto build = [](const std::function<void(ONNXModelBuilder&)>& reader, std::vector<Dim> x) {
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, std::move(x));
    for (const auto& [name, value] : {std::pair{"starts", 5}, {"ends", 5}, {"axes", 3}}) {
      b.initializer(tensor<std::int64_t>(name, {1}, {value}));
    }
    b.node("Slice", {"x", "starts", "ends", "axes"}, {"s"});
    reader(b);
    b.output("y");
    return b.finish();
  };
  const auto one = [](const char* op) {
    return [op](ONNXModelBuilder& b) { b.node(op, {"s"}, {"y"}); };
  };
  const std::vector<std::pair<const char*, std::function<void(ONNXModelBuilder&)>>> readers = {
      {"Relu", one("Relu")},
      {"GlobalAveragePool", one("GlobalAveragePool")},
      {"GlobalMaxPool", one("GlobalMaxPool")},
      {"MaxPool",
       [](ONNXModelBuilder& b) {
         b.node("MaxPool", {"s"}, {"y"}, {attribute("kernel_shape", std::vector<std::int64_t>{2, 2})});
       }},
      {"Conv",
       [](ONNXModelBuilder& b) {
         b.initializer(tensor<float>("w", {2, 3, 1, 1}, std::vector<float>(6, 0.5f)));
         b.node("Conv", {"s", "w"}, {"y"});
       }},
      {"Resize",
       [](ONNXModelBuilder& b) {
         b.initializer(tensor<float>("scales", {4}, {1, 1, 2, 2}));
         b.node("Resize", {"s", "", "scales"}, {"y"});
       }},
      {"Reshape",
       [](ONNXModelBuilder& b) {
         b.initializer(tensor<std::int64_t>("to", {2}, {1, -1}));
         b.node("Reshape", {"s", "to"}, {"y"});
       }},
      {"Concat with a tensor of elements",
       [](ONNXModelBuilder& b) { b.node("Concat", {"s", "x"}, {"y"}, {attribute("axis", std::int64_t{3})}); }},
  };
  for (const auto& [what, reader] : readers) {
    SCOPED_TRACE(what);
    EXPECT_EQ(import_error<ValueError>(build(reader, {1, 3, 8, 8})),
              "Tensor 's' (slice node) of shape [1, 3, 8, 0] holds no element; a converted model computes tensors "
              "of at least one element along every axis");
  }
  Imported shape(build(one("Shape"), {1, 3, 8, 8}));
  EXPECT_EQ(shape.node("y").at("np_tensor").as_array().to_ints(), (std::vector<std::int64_t>{1, 3, 8, 0}));

  ReaderOptions o;
  o.default_shape = IntList{1, 4, 5, 3};
  EXPECT_EQ(import_error<ValueError>(build(one("GlobalAveragePool"), {1, 3, "H", "W"}), o),
            "Tensor 's' (slice node) of shape [1, 3, 4, 0] holds no element; a converted model computes tensors of "
            "at least one element along every axis. The model leaves the shape of input 'x' open: the converter "
            "took it from the default shape [1,4,5,3] (NHWC order); give the input's shape with --default-shape");
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
