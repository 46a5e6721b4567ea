// Pad, on models run through the reader.
#include <gtest/gtest.h>

#include <limits>

#include "kestrova_qnf/onnx_reader/importers/compute_test_support.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

// Pad input x [1, 3, 8, 8]; "pads" and "fill" are constants unless the case says otherwise.
struct PadCase {
  const char* what;
  std::vector<std::string> inputs;  // after "x"
  std::vector<onnx::AttributeProto> attrs;
  Ints pads_values = {};  // the "pads" initializer
  IntList head = {}, tail = {}, shape = {};
  Value value = 0;
  std::vector<std::string> printed = {};
  std::int64_t opset = 13;
};

ModelBytes pad_model(const PadCase& c) {
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 3, 8, 8});
  b.input("dynamic", TP::FLOAT, {1});
  if (!c.pads_values.empty()) {
    b.initializer(tensor<std::int64_t>("pads", {static_cast<std::int64_t>(c.pads_values.size())},
                                       c.pads_values));
  }
  b.initializer(tensor<float>("fill", {}, {0.5f}));
  b.initializer(tensor<std::int64_t>("axes", {2}, {-1, 2}));
  std::vector<std::string> inputs{"x"};
  inputs.insert(inputs.end(), c.inputs.begin(), c.inputs.end());
  b.node("Pad", inputs, {"y"}, c.attrs);
  b.output("y");
  b.model().mutable_opset_import(0)->set_version(c.opset);
  return b.finish();
}

TEST(ONNXPad, Forms) {
  const std::vector<PadCase> cases = {
      {"one input, no pads", {}, {}, {}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 3, 8, 8}},
      {"pads attribute",
       {},
       {attribute("pads", Ints{0, 0, 1, 1, 0, 0, 1, 1})},
       {},
       {0, 0, 1, 1},
       {0, 0, 1, 1},
       {1, 3, 10, 10}},
      {"pads input",
       {"pads"},
       {},
       {0, 0, 1, 2, 0, 0, 3, 4},
       {0, 0, 1, 2},
       {0, 0, 3, 4},
       {1, 3, 12, 14}},
      {"six entries fill the first tails",
       {"pads"},
       {},
       {0, 0, 1, 2, 3, 4},
       {0, 0, 1, 2},
       {3, 4, 0, 0},
       {4, 7, 9, 10}},
      {"negative amounts crop",
       {"pads"},
       {},
       {0, 0, -1, -1, 0, 0, -1, -1},
       {0, 0, -1, -1},
       {0, 0, -1, -1},
       {1, 3, 6, 6}},
      {"the attribute wins over the input",
       {"pads"},
       {attribute("mode", "constant"), attribute("pads", Ints{0, 0, 2, 2, 0, 0, 0, 0})},
       {0, 0, 1, 1, 0, 0, 1, 1},
       {0, 0, 2, 2},
       {0, 0, 0, 0},
       {1, 3, 10, 10}},
      {"fill value",
       {"pads", "fill"},
       {},
       {0, 0, 1, 1, 0, 0, 1, 1},
       {0, 0, 1, 1},
       {0, 0, 1, 1},
       {1, 3, 10, 10},
       0.5},
      // Before operator set 11 the pads and the fill value are attributes ("paddings" in
      // operator set 1).
      {"opset 10: pads and value attributes",
       {},
       {attribute("pads", Ints{0, 0, 1, 2, 0, 0, 3, 4}), attribute("value", 1.5f)},
       {},
       {0, 0, 1, 2},
       {0, 0, 3, 4},
       {1, 3, 12, 14},
       1.5,
       {},
       10},
      {"opset 1: paddings",
       {},
       {attribute("paddings", Ints{0, 0, 1, 0, 0, 0, 0, 2}), attribute("value", -2.0f)},
       {},
       {0, 0, 1, 0},
       {0, 0, 0, 2},
       {1, 3, 9, 10},
       -2.0,
       {},
       1},
      {"opset 10 without a value fills 0",
       {},
       {attribute("pads", Ints{0, 0, 1, 1, 0, 0, 1, 1})},
       {},
       {0, 0, 1, 1},
       {0, 0, 1, 1},
       {1, 3, 10, 10},
       0.0,
       {},
       10},
      {"omitted fill value",
       {"pads", ""},
       {},
       {0, 0, 1, 1, 0, 0, 1, 1},
       {0, 0, 1, 1},
       {0, 0, 1, 1},
       {1, 3, 10, 10}},
      {"axes input",
       {"pads", "", "axes"},
       {},
       {1, 2, 3, 4},
       {0, 0, 2, 1},
       {0, 0, 4, 3},
       {1, 3, 14, 12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AsImported m(pad_model(c), nchw());
    EXPECT_EQ(m.messages(), c.printed);
    EXPECT_EQ(m.node("y"), (Record{{"op", "pad"},
                                   {"input", "x"},
                                   {"head", c.head},
                                   {"tail", c.tail},
                                   {"value", c.value},
                                   {"datatype", dtypes::float32},
                                   {"format", "nchw"},
                                   {"output_shape", c.shape}}));
    EXPECT_EQ(m.graph().predecessors("y"), (std::vector<std::string>{"x"}));
  }
}

TEST(ONNXPad, Errors) {
  struct Case {
    PadCase model;
    std::string message;  // empty: an IndexError
    std::vector<std::string> printed = {};
  };
  const std::vector<Case> cases = {
      {{"reflect", {}, {attribute("mode", "reflect")}}, "Unable to support pad type reflect."},
      {{"edge, before the fill value", {"pads", "dynamic"}, {attribute("mode", "edge")}, {0, 0, 1, 1, 0, 0, 1, 1}},
       "Unable to support pad type edge."},
      {{"a fill value that is no constant", {"pads", "dynamic"}, {}, {0, 0, 1, 1, 0, 0, 1, 1}},
       "Pad node 'y_node' (output 'y'): its fill value 'dynamic' is computed by the model, not a constant"},
      {{"pads that are no constant", {"dynamic"}, {}}, "Cannot get pad shapes for node y."},
      {{"more than 2n pads", {"pads"}, {}, {0, 0, 1, 1, 0, 0, 1, 1, 0, 0}}, ""},
      {{"pads that do not fit the axes", {"pads", "", "axes"}, {}, {1, 2, 3}}, "do not fit axes"},
      {{"a dimension cut below 0", {"pads"}, {}, {0, 0, -5, 0, 0, 0, -5, 0}}, "below 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model.what);
    ConsoleCapture capture;
    ONNXImporter reader(pad_model(c.model), "nchw");
    try {
      reader.run();
      ADD_FAILURE() << "no error";
    } catch (const IndexError&) {
      EXPECT_TRUE(c.message.empty());
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_FALSE(c.message.empty());
    }
    EXPECT_EQ(lines_of(capture.text()), c.printed);
    EXPECT_FALSE(reader.nxgraph.has_node("y"));
  }
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
