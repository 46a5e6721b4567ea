// Trimming the model to requested inputs and outputs, and the inputs that a cut makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "kestrova_qnf/onnx_reader/reader_test_support.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

// X -> A -> Y -> B -> Z, with the initializer W feeding B.
ModelBytes chain() {
  ONNXModelBuilder b;
  b.input("X", TP::FLOAT, {1, 2, 3, 4});
  b.initializer(tensor<float>("W", {1}, {1}));
  b.node("Relu", {"X"}, {"A"});
  b.node("Relu", {"A"}, {"Y"});
  b.node("Add", {"Y", "W"}, {"B"});
  b.node("Relu", {"B"}, {"Z"});
  b.output("Z");
  return b.finish();
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

ReaderOptions trim(TextList inputs, TextList outputs) {
  ReaderOptions o;
  o.subgraph_names = SubgraphNames{std::move(inputs), std::move(outputs)};
  return o;
}

TEST(ONNXSubgraph, TrimsToTheRequestedNames) {
  struct Case {
    const char* what;
    TextList inputs, outputs;
    std::vector<std::string> import_graph;  // what the import graph keeps, sorted
    std::vector<std::string> model_inputs, model_outputs;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"whole model", {}, {}, {"A", "B", "W", "X", "Y", "Z"}, {"X"}, {"Z"}, {}},
      {"outputs [Y]", {}, {"Y"}, {"A", "X", "Y"}, {"X"}, {"Y"}, {}},
      {"inputs [A]", {"A"}, {}, {"A", "B", "W", "Y", "Z"}, {"A"}, {"Z"}, {}},
      {"inputs [A], outputs [Y]", {"A"}, {"Y"}, {"A", "Y"}, {"A"}, {"Y"}, {}},
      {"an output that is a model input", {}, {"X"}, {"X"}, {"X"}, {"X"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Imported m(chain(), trim(c.inputs, c.outputs));
    EXPECT_EQ(sorted(m.reader->import_nxgraph.nodes()), c.import_graph);
    EXPECT_EQ(m.result.inputs, c.model_inputs);
    EXPECT_EQ(m.result.outputs, c.model_outputs);
    EXPECT_EQ(m.messages(), c.messages);
  }
}

// A request the reader cannot honour ends the import, naming what was asked; nothing is
// written in place of it.
TEST(ONNXSubgraph, RequestsThatCannotBeHonouredAreRefused) {
  const struct {
    TextList inputs, outputs;
    const char* error;
  } cases[] = {
      {{}, {"Y_node"}, "The requested subgraph names a tensor that the model does not have: output 'Y_node'"},
      {{}, {"Z", "Zz", "q"},
       "The requested subgraph names tensors that the model does not have: output 'Zz' (closest: 'Z', 'X', 'W'), "
       "output 'q' (closest: 'X', 'W', 'A')"},
      {{"B"}, {"Y"},
       "Requested subgraph input 'B' lies in front of none of the outputs ('Y'): none of them depends on it"},
      {{}, {"W"},
       "Requested subgraph output 'W' is a constant and depends on no model input; a converted model "
       "computes its outputs from its inputs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(import_error<ValueError>(chain(), trim(c.inputs, c.outputs)), c.error);
  }
}

TEST(ONNXSubgraph, ARequestedInputIsAnExternalNodeOfTheDefaultShape) {
  struct Case {
    std::string format;
    DType model_input_type;
    DType datatype;
    IntList shape;
  };
  // The default shape is given in NHWC order; an "nchw" input takes it as [N, C, H, W].
  const std::vector<Case> cases = {
      {"none", dtypes::float32, dtypes::float32, {1, 224, 224, 3}},
      {"nhwc", dtypes::uint8, dtypes::uint8, {1, 224, 224, 3}},
      {"nchw", dtypes::int8, dtypes::int8, {1, 3, 224, 224}},
      {"none", dtypes::int16, dtypes::float32, {1, 224, 224, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format + " " + c.model_input_type.name());
    ReaderOptions o = trim({"A"}, {});
    o.input_format = c.format;
    o.model_input_type = c.model_input_type;
    AsImported m(chain(), o);
    const Record& a = m.node("A");
    EXPECT_EQ(a, (Record{{"op", "external"},
                         {"datatype", c.datatype},
                         {"format", c.format},
                         {"output_shape", c.shape}}));
    EXPECT_EQ(m.graph().in_degree("A"), 0u);
    EXPECT_FALSE(m.graph().has_node("X"));
    EXPECT_EQ(m.node("Y").at("x").as_text(), "A");
  }
}

// A cut tensor the model records no shape for takes the default shape as an open model input
// does: NHWC order, laid out as [N, C, H, W] where it reaches a convolution (here through a
// Softmax over the channels), said on standard error; a shape error further on blames the
// default. A constant is no subgraph input.
TEST(ONNXSubgraph, ACutInputWithoutShapeTakesTheDefaultShapeAsAModelInputDoes) {
  const auto model = [](std::int64_t flat) {
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 3, 8, 8});
    b.initializer(tensor<float>("w", {2, 3, 1, 1}, std::vector<float>(6, 0.5f)));
    b.node("Sigmoid", {"x"}, {"a"});
    b.node("Softmax", {"a"}, {"s"}, {attribute("axis", std::int64_t{1})});
    b.node("Conv", {"s", "w"}, {"c"});
    if (flat == 0) {
      b.output("c");
      return b.finish();
    }
    b.node("Flatten", {"c"}, {"f"});
    b.initializer(tensor<float>("g", {flat, 4}, std::vector<float>(static_cast<std::size_t>(flat * 4), 0.25f)));
    b.node("Gemm", {"f", "g"}, {"y"});
    b.output("y");
    return b.finish();
  };
  ReaderOptions o = trim({"a"}, {});
  o.default_shape = IntList{1, 6, 5, 3};
  Imported m(model(0), o);
  EXPECT_EQ(m.result.inputs, (std::vector<std::string>{"a"}));
  EXPECT_EQ(m.node("a").at("output_shape").as_int_list(), (IntList{1, 6, 5, 3}));  // NHWC of [1, 3, 6, 5]
  EXPECT_EQ(m.result.input_layouts, (std::vector<std::string>{kNhwcOfNchw}));
  EXPECT_EQ(m.warned, (std::vector<std::string>{
                          "WARNING: The ONNX model records no shape for subgraph input 'a'; it takes the "
                          "default shape provided of [1,6,5,3] as [1, 3, 6, 5], the default's NHWC order "
                          "laid out as NCHW; give another with --default-shape"}));
  // Reaching no convolution, the cut tensor takes the default as it is given.
  ReaderOptions plain = trim({"a"}, {"s"});
  plain.default_shape = IntList{1, 6, 5, 3};
  Imported kept(model(0), plain);
  EXPECT_EQ(kept.node("a").at("output_shape").as_int_list(), (IntList{1, 6, 5, 3}));
  EXPECT_EQ(kept.result.input_layouts, (std::vector<std::string>{kSourceLayout}));

  // A head made for 8 x 8 images, under the default 224 x 224.
  const std::string error = import_error<ValueError>(model(2 * 8 * 8), trim({"a"}, {}));
  EXPECT_NE(error.find("The model leaves the shape of input 'a' open: the converter took it from "
                       "the default shape [1,224,224,3] (NHWC order); give the input's shape with "
                       "--default-shape"),
            std::string::npos)
      << error;
  EXPECT_EQ(error.find("inconsistent"), std::string::npos) << error;

  EXPECT_EQ(import_error<ValueError>(model(0), trim({"w"}, {})),
            "Requested subgraph input 'w' is an initializer of the model (a constant); a subgraph "
            "input must be a tensor the model computes");
  ONNXModelBuilder k;
  k.input("x", TP::FLOAT, {1, 4});
  k.node("Constant", {}, {"k"}, {attribute("value", tensor<float>("v", {4}, {1, 2, 3, 4}))}).set_name("four");
  k.node("Add", {"x", "k"}, {"y"});
  k.output("y");
  EXPECT_EQ(import_error<ValueError>(k.finish(), trim({"k"}, {})),
            "Requested subgraph input 'k' is the value of Constant node 'four'; a subgraph input must "
            "be a tensor the model computes");
}

// A requested input that the model describes (value_info, or a graph output of that name)
// takes the shape and element type the model gives it, not the default shape; an open
// batch is closed by the batch size as usual.
TEST(ONNXSubgraph, ARequestedInputTakesTheShapeTheModelRecords) {
  ONNXModelBuilder b;
  b.input("X", TP::FLOAT, {"N", 3, 8, 8});
  b.node("Relu", {"X"}, {"A"});
  b.node("Relu", {"A"}, {"Y"});
  b.output("Y");
  auto* info = b.graph().add_value_info();
  info->set_name("A");
  auto* type = info->mutable_type()->mutable_tensor_type();
  type->set_elem_type(TP::FLOAT);
  for (const Dim& d : {Dim("N"), Dim(3), Dim(8), Dim(8)}) {
    auto* dim = type->mutable_shape()->add_dim();
    if (d.value) dim->set_dim_value(*d.value);
    if (!d.param.empty()) dim->set_dim_param(d.param);
  }
  for (const char* format : {"none", "nchw"}) {
    SCOPED_TRACE(format);
    ReaderOptions o = trim({"A"}, {});
    o.input_format = format;
    Imported m(b.finish(), o);
    EXPECT_EQ(m.result.inputs, (std::vector<std::string>{"A"}));
    EXPECT_EQ(m.node("A").at("op").as_text(), "external");
    EXPECT_EQ(m.node("A").at("datatype").as_dtype(), dtypes::float32);
    // Declared NCHW, the cut input takes the NHWC form of its tensor, and says so.
    const bool nchw = std::string(format) == "nchw";
    const IntList expected = nchw ? IntList{1, 8, 8, 3} : IntList{1, 3, 8, 8};
    EXPECT_EQ(m.node("A").at("output_shape").as_int_list(), expected);
    EXPECT_EQ(m.result.input_layouts,
              (std::vector<std::string>{nchw ? kNhwcOfNchw : kSourceLayout}));
  }
  // A requested model output of the model's own: its declared shape.
  ONNXModelBuilder two;
  two.input("X", TP::FLOAT, {1, 6});
  two.node("Relu", {"X"}, {"A"});
  two.node("Sigmoid", {"A"}, {"Y"});
  two.output("Y");
  two.output("A", TP::FLOAT, {1, 6});
  Imported m(two.finish(), trim({"A"}, {"Y"}));
  EXPECT_EQ(m.node("A").at("output_shape").as_int_list(), (IntList{1, 6}));
}

// A tensor above the cut that a layer below it also reads (a skip connection) stays, with
// what it needs: without it the layer below could not be imported. The model input it needs
// stays on the input list, behind the requested input.
TEST(ONNXSubgraph, ASkipConnectionAcrossTheCutStays) {
  ONNXModelBuilder b;
  b.input("X", TP::FLOAT, {1, 4});
  b.node("Relu", {"X"}, {"S"});
  b.node("Sigmoid", {"S"}, {"A"});
  b.node("Tanh", {"A"}, {"Y"});
  b.node("Add", {"Y", "S"}, {"Z"});
  b.output("Z");
  ReaderOptions o = trim({"A"}, {});
  o.default_shape = IntList{1, 4};
  Imported m(b.finish(), o);
  EXPECT_EQ(m.result.inputs, (std::vector<std::string>{"A", "X"}));
  EXPECT_EQ(m.node("A").at("op").as_text(), "external");
  EXPECT_EQ(m.node("S").at("op").as_text(), "relu");
  EXPECT_EQ(m.node("Z").at("y").as_text(), "S");
  EXPECT_TRUE(m.graph().has_edge("X", "S"));
}

// A node with outputs [P, Q] of which only Q is requested stays in the import graph.
TEST(ONNXSubgraph, AMultiOutputNodeStaysForAnyOfItsOutputs) {
  ONNXModelBuilder b;
  b.input("X", TP::FLOAT, {4});
  b.node("Pair", {"X"}, {"P", "Q"});
  b.output("P");
  b.output("Q");
  ConsoleCapture quiet;
  ONNXImporter reader(b.finish(), "none", 1, std::nullopt, SubgraphNames{{}, {"Q"}});
  for (const auto& out : reader.onnx_graph->output()) reader.output_names.push_back(out.name());
  reader.generate_import_graph();
  EXPECT_EQ(sorted(reader.import_nxgraph.nodes()), (std::vector<std::string>{"Q", "X"}));
  // Pair has no importer, and the requested output needs it: refused by name.
  EXPECT_NE(import_error<ValueError>(b.finish(), trim({}, {"Q"})).find("Pair (node 0, 'P_node')"),
            std::string::npos);
}

TEST(ONNXSubgraph, RequestedInputsAndTheNodesThatProduceThem) {
  ONNXModelBuilder b;
  b.input("X", TP::FLOAT, {1, 4});
  b.node("Pair", {"X"}, {"P", "Q"});
  b.node("Relu", {"Q"}, {"Y"});
  b.node("Relu", {"P"}, {"Z"});
  b.output("Y");
  b.output("Z");

  // Any output becomes the input; the node's other outputs get no node.
  for (const auto& [cut, output, other] : {std::tuple{"P", "Z", "Q"}, std::tuple{"Q", "Y", "P"}}) {
    SCOPED_TRACE(cut);
    Imported m(b.finish(), trim({cut}, {output}));
    EXPECT_EQ(m.node(cut).at("op").as_text(), "external");
    EXPECT_EQ(m.result.inputs, (std::vector<std::string>{cut}));
    EXPECT_FALSE(m.graph().has_node(other));
  }
  // Where the outputs need the other one too, the node is needed for it: Pair has no
  // importer, and the refusal names it.
  const std::string text = import_error<ValueError>(b.finish(), trim({"Q"}, {}));
  EXPECT_NE(text.find("Pair (node 0"), std::string::npos) << text;

  // A requested input that is a model input keeps the model's own node, and is one input.
  ReaderOptions own = trim({"X"}, {});
  own.input_format = "nchw";
  ONNXModelBuilder plain;
  plain.input("X", TP::FLOAT, {1, 4});
  plain.node("Relu", {"X"}, {"Y"});
  plain.output("Y");
  Imported declared(plain.finish(), own);
  EXPECT_EQ(declared.node("X").at("output_shape").as_int_list(), (IntList{1, 4}));
  EXPECT_EQ(declared.node("X").at("format").as_text(), "none");
  EXPECT_EQ(declared.result.inputs, (std::vector<std::string>{"X"}));
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
