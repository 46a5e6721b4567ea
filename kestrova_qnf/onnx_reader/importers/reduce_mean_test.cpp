// ReduceMean, on models run through the reader.
#include <gtest/gtest.h>

#include "kestrova_qnf/onnx_reader/importers/compute_test_support.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

TEST(ONNXReduceMean, AxesKeepDimsAndShapes) {
  struct Case {
    const char* what;
    std::vector<onnx::AttributeProto> attrs;
    Ints axes_input;  // a constant second input when not empty
    IntList axes;
    bool keep;
    IntList shape;
  };
  const std::vector<Case> cases = {
      {"axes 2, 3", {attribute("axes", Ints{2, 3})}, {}, {2, 3}, true, {1, 64, 1, 1}},
      {"negative, unsorted, dropped",
       {attribute("axes", Ints{-1, 1}), attribute("keepdims", 0)},
       {},
       {1, 3},
       false,
       {1, 7}},
      {"keepdims 2 keeps",
       {attribute("axes", Ints{1}), attribute("keepdims", 2)},
       {},
       {1},
       true,
       {1, 1, 7, 7}},
      {"no axes: all", {attribute("keepdims", 0)}, {}, {0, 1, 2, 3}, false, {}},
      {"no axes and noop", {attribute("noop_with_empty_axes", 1)}, {}, {}, true, {1, 64, 7, 7}},
      {"axes input", {}, {-2, -1}, {2, 3}, true, {1, 64, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 64, 7, 7});
    std::vector<std::string> inputs{"x"};
    if (!c.axes_input.empty()) {
      b.initializer(tensor<std::int64_t>("axes", {2}, c.axes_input));
      inputs.push_back("axes");
    }
    b.node("ReduceMean", inputs, {"y"}, c.attrs);
    b.output("y");
    AsImported m(b.finish(), nchw());
    EXPECT_EQ(m.node("y"), (Record{{"op", "mean_reduce"},
                                   {"input", "x"},
                                   {"axes", c.axes},
                                   {"keep_dims", c.keep},
                                   {"datatype", dtypes::float32},
                                   {"format", c.keep ? "nchw" : "none"},
                                   {"output_shape", c.shape}}));
    EXPECT_EQ(m.graph().predecessors("y"), (std::vector<std::string>{"x"}));
    EXPECT_EQ(m.node("x").at("output_shape").as_int_list(), (IntList{1, 64, 7, 7}));
  }
  for (const Ints& axes : {Ints{1, -3}, Ints{4}}) {
    import_error<ValueError>(unary_model("ReduceMean", {1, 64, 7, 7}, {attribute("axes", axes)}));
  }
}

// A mean over a tensor of five dimensions held as four (a stack along axis 1): the axes
// count every dimension; the node reduces the held ones and records the result's shape.
TEST(ONNXReduceMean, OverATensorHeldUnderTheFiveDimensionRule) {
  struct Case {
    const char* what;
    Ints axes;
    bool keep;
    std::string op;
    IntList held_axes, shape;
  };
  const std::vector<Case> cases = {
      {"the stack axis, dropped", {1}, false, "mean_reduce", {0}, {1, 3, 4, 5}},
      {"the stack axis, kept", {1}, true, "mean_reduce", {0}, {1, 3, 4, 5}},
      {"the last two axes, dropped", {3, 4}, false, "mean_reduce", {2, 3}, {1, 2, 3}},
      {"only the leading 1", {0}, false, "reshape", {}, {2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ONNXModelBuilder b;
    b.input("a", TP::FLOAT, {1, 3, 4, 5});
    b.input("b", TP::FLOAT, {1, 3, 4, 5});
    b.initializer(tensor<std::int64_t>("axes", {1}, {1}));
    b.node("Unsqueeze", {"a", "axes"}, {"a5"});
    b.node("Unsqueeze", {"b", "axes"}, {"b5"});
    b.node("Concat", {"a5", "b5"}, {"stacked"}, {attribute("axis", 1)});
    b.node("ReduceMean", {"stacked"}, {"y"},
           {attribute("axes", c.axes), attribute("keepdims", c.keep ? 1 : 0)});
    b.output("y");
    AsImported m(b.finish());
    EXPECT_EQ(m.node("stacked").at("output_shape").as_int_list(), (IntList{2, 3, 4, 5}));
    const Record& y = m.node("y");
    EXPECT_EQ(y.at("op").as_text(), c.op);
    if (c.op == "mean_reduce") {
      EXPECT_EQ(y.at("axes").as_int_list(), c.held_axes);
    }
    EXPECT_EQ(y.at("output_shape").as_int_list(), c.shape);
  }
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
