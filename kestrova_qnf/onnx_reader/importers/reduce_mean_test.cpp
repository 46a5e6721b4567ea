// ReduceMean, on models run through the reader.
#include <gtest/gtest.h>

#include "kestrova_qnf/onnx_reader/importers/compute_test_support.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

// Each test builds a small ONNX model around one ReduceMean node, runs it through the reader and
// inspects the record stored under "y", along with some of its edges and operands. The tests are
// driven by tables of cases, with SCOPED_TRACE naming the failing row. They cover how axes are
// given and normalized, the means that reduce nothing, and a five-dimensional tensor held as four,
// where the axes in the node differ from those in the model.
TEST(ONNXReduceMean, AxesKeepDimsAndShapes) {
  struct Case {
    const char* what;
    std::vector<onnx::AttributeProto> attrs;
    Ints axes_input;  // a constant second input when not empty
    // Expected axes after normalization: non-negative and ascending. For rank 4, {-1, 1} becomes
    // {1, 3}.
    IntList axes;
    bool keep;
    IntList shape;
  };
  // Dropping axes {1, 3} from [1, 64, 7, 7] erases from the back: first 3, giving [1, 64, 7], then
  // 1, giving [1, 7]. Erasing 1 first would shift the later index. Any nonzero keepdims keeps the
  // axes, hence the row with 2.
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
      {"axes input", {}, {-2, -1}, {2, 3}, true, {1, 64, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 64, 7, 7});
    std::vector<std::string> inputs{"x"};
    if (!c.axes_input.empty()) {
      // The dimension {2} is fixed, so a row that fills axes_input must give exactly two axes.
      b.initializer(tensor<std::int64_t>("axes", {2}, c.axes_input));
      inputs.push_back("axes");
    }
    b.node("ReduceMean", inputs, {"y"}, c.attrs);
    b.output("y");
    AsImported m(b.finish(), nchw());
    // Whole records are compared, so an extra or missing field fails too. The input's format
    // survives only when the four dimensions are kept; otherwise it is "none".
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
  // For rank 4, -3 names axis 1 again, a duplicate, and 4 is past the last axis, 3. Both must be
  // refused.
  for (const Ints& axes : {Ints{1, -3}, Ints{4}}) {
    import_error<ValueError>(unary_model("ReduceMean", {1, 64, 7, 7}, {attribute("axes", axes)}));
  }
}

// A mean over no axes is its input itself, whatever keepdims says: noop_with_empty_axes with the
// axes left out or given as an empty list (operator set 18), and a scalar, which has no axis.
// An empty list without noop_with_empty_axes reduces every axis.
TEST(ONNXReduceMean, AMeanOverNoAxesIsItsInput) {
  struct Case {
    const char* what;
    bool empty_axes_input;
    std::int64_t noop;
    std::int64_t keep;
    bool scalar;  // the operand: a scalar initializer, else the input x [1, 64, 7, 7]
  };
  // The scalar rows leave noop at 0: reducing every axis of rank 0 still yields an empty list, so
  // the operand is forwarded. The last row is the contrast, where a real reduction must remain.
  for (const Case& c : std::vector<Case>{{"noop, no axes", false, 1, 1, false},
                                         {"noop, no axes, keepdims 0", false, 1, 0, false},
                                         {"noop, an empty axes list", true, 1, 0, false},
                                         {"a scalar, every axis", false, 0, 1, true},
                                         {"a scalar, an empty axes list, keepdims 0", true, 0, 0, true},
                                         {"an empty axes list without noop: every axis", true, 0, 0, false}}) {
    SCOPED_TRACE(c.what);
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 64, 7, 7});
    b.initializer(tensor<float>("s", {}, {2.5f}));
    std::vector<std::string> inputs{c.scalar ? "s" : "x"};
    if (c.empty_axes_input) {
      b.initializer(tensor<std::int64_t>("axes", {0}, {}));
      inputs.push_back("axes");
    }
    b.node("ReduceMean", inputs, {"y"},
           {attribute("noop_with_empty_axes", c.noop), attribute("keepdims", c.keep)});
    // In the scalar rows y reads s, which leaves this Relu as the only consumer of x.
    b.node("Relu", {"x"}, {"r"});
    b.output("y");
    b.output("r");
    b.model().mutable_opset_import(0)->set_version(18);
    AsImported m(b.finish());
    const Record& y = m.node("y");
    if (c.scalar) {
      EXPECT_EQ(y.at("op"), Value("constant"));
      EXPECT_EQ(y.at("output_shape"), Value(IntList{}));
      EXPECT_EQ(y.at("np_tensor").as_array().shape(), Shape{});
      EXPECT_EQ(y.at("np_tensor").as_array().to_doubles(), std::vector<double>{2.5});
    } else if (c.noop != 0) {
      // The forwarded input keeps its shape even with keepdims 0, and keeps the format of x,
      // unlike the reshape that drops a leading 1, whose format is "none".
      EXPECT_EQ(y, (Record{{"op", "reshape"},
                           {"input", "x"},
                           {"datatype", dtypes::float32},
                           {"format", m.node("x").at("format")},
                           {"output_shape", IntList{1, 64, 7, 7}}}));
      EXPECT_EQ(m.graph().predecessors("y"), (std::vector<std::string>{"x"}));
    } else {
      EXPECT_EQ(y.at("op"), Value("mean_reduce"));
      EXPECT_EQ(y.at("axes"), Value(IntList{0, 1, 2, 3}));
      EXPECT_EQ(y.at("output_shape"), Value(IntList{}));
    }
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
    // Held axes count within [2, 3, 4, 5], so each is one less than the model's axis in [1, 2, 3,
    // 4, 5].
    IntList held_axes, shape;
  };
  // Keeping the stack axis gives [1, 1, 3, 4, 5] in the model, expected here without its leading
  // 1; a three-dimensional result such as [1, 2, 3] keeps its own.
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
    // A reshape record has no "axes" field to read.
    if (c.op == "mean_reduce") {
      EXPECT_EQ(y.at("axes").as_int_list(), c.held_axes);
    }
    EXPECT_EQ(y.at("output_shape").as_int_list(), c.shape);
  }
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
