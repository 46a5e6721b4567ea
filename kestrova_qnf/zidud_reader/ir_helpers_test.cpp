// The rule every importer's result passes (its shape against the one the model records) and
// the attribute spellings the importers read.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kestrova_qnf/zidud_reader/importers/shape_test_support.hpp"

namespace kestrova_qnf::zidud_test {
namespace {

using testsupport::set_attr_bool;
using testsupport::set_attr_float;
using testsupport::set_output_shapes;

using Build = std::function<void(ZIdudModelBuilder&)>;

// x [2, 1, 4] and a 4-D image [1, 2, 2, 3], each of its exact shape.
void inputs(ZIdudModelBuilder& b) {
  tensor(b, "x", {2, 1, 4});
  tensor(b, "image", {1, 2, 2, 3});
}

// Each operator's result against the shape the model records: the same converts (an entry
// recorded as -1 taking the computed one), another is refused naming the operator, the
// node and both shapes, whichever importer made the node.
TEST(ZIdudRecordedShapes, EveryOperatorsResultIsHeldToItsRecord) {
  const std::vector<std::pair<const char*, std::function<void(ZIdudModelBuilder&, const IntList&)>>> ops = {
      {"Softmax", [](auto& b, const IntList& r) { b.op("n", "Softmax", {"x"}, r); }},
      {"Log_softmax", [](auto& b, const IntList& r) { b.op("n", "Log_softmax", {"x"}, r); }},
      {"Relu", [](auto& b, const IntList& r) { b.op("n", "Relu", {"x"}, r); }},
      {"Exp", [](auto& b, const IntList& r) { b.op("n", "Exp", {"x"}, r); }},
      {"Leaky_relu", [](auto& b, const IntList& r) { b.op("n", "Leaky_relu", {"x"}, r); }},
      {"Squeeze", [](auto& b, const IntList& r) { set_attr_ints(b.op("n", "Squeeze", {"x"}, r), "squeeze_dims", {1}); }},
      {"ExpandDims",
       [](auto& b, const IntList& r) {
         ints(b, "axis", {0}, IntList{});
         b.op("n", "ExpandDims", {"x", "axis"}, r);
       }},
      {"Transpose",
       [](auto& b, const IntList& r) {
         ints(b, "perm", {2, 0, 1});
         b.op("n", "Transpose", {"x", "perm"}, r);
       }},
      {"MatMul",
       [](auto& b, const IntList& r) {
         b.const_float("w", {4, 5}, std::vector<float>(20, 0.5f));
         b.op("n", "MatMul", {"x", "w"}, r);
       }},
      {"Mean",
       [](auto& b, const IntList& r) {
         ints(b, "axes", {2});
         set_attr_bool(b.op("n", "Mean", {"x", "axes"}, r), "keep_dims", true);
       }},
      {"Sum over a dropped axis",
       [](auto& b, const IntList& r) {
         ints(b, "axes", {0});
         b.op("n", "Sum", {"x", "axes"}, r);
       }},
      {"BatchNorm", [](auto& b, const IntList& r) { b.op("n", "BatchNorm", {"image"}, r); }},
      {"Pack",
       [](auto& b, const IntList& r) {
         auto& p = b.op("n", "Pack", {"x", "x"}, r);
         set_attr_int(p, "axis", 1);
         set_attr_int(p, "N", 2);
       }},
      {"Identity", [](auto& b, const IntList& r) { b.op("n", "Identity", {"x"}, r); }},
      {"Const", [](auto& b, const IntList& r) { set_output_shapes(b.const_float("n", {2, 2}, {1, 2, 3, 4}), {r}); }},
      {"Slice",
       [](auto& b, const IntList& r) {
         ints(b, "begin", {0, 0, 1});
         ints(b, "size", {2, 1, 2});
         b.op("n", "Slice", {"x", "begin", "size"}, r);
       }},
  };
  const std::vector<IntList> computed = {{2, 1, 4}, {2, 1, 4}, {2, 1, 4}, {2, 1, 4}, {2, 1, 4}, {2, 4},
                                         {1, 2, 1, 4}, {4, 2, 1}, {2, 1, 5}, {2, 1, 1}, {1, 4},
                                         {1, 2, 2, 3}, {2, 2, 1, 4}, {2, 1, 4}, {2, 2}, {2, 1, 2}};
  ASSERT_EQ(ops.size(), computed.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const auto& [op, build] = ops[i];
    SCOPED_TRACE(op);
    const IntList& shape = computed[i];
    {
      // The computed shape with its first entry left open converts.
      ZIdudModelBuilder b;
      inputs(b);
      IntList open = shape;
      open[0] = -1;
      build(b, open);
      b.op("y", "Relu", {"n"}, open);  // takes the shape of "n"
      Imported m(b);
      EXPECT_EQ(m.node("y").at("output_shape"), Value(shape));
    }
    // One entry more than computed, and another rank: refused.
    for (IntList recorded : {shape, IntList{7}}) {
      if (recorded.size() == shape.size()) recorded.back() += 1;
      ZIdudModelBuilder b;
      inputs(b);
      build(b, recorded);
      const std::string op_name = std::string(op).substr(0, std::string(op).find(' '));
      const ValueError e = import_error<ValueError>(b);
      EXPECT_EQ(std::string(e.what()), op_name + " n: its operands give the output shape " + Value(shape).repr() +
                                           ", but the model records " + Value(recorded).repr() +
                                           "; the model file is inconsistent");
    }
  }
}

// Output k > 0 is held to entry k of the record: a Split's second part, an IdentityN's second
// input.
TEST(ZIdudRecordedShapes, FurtherOutputsAreHeldToTheirEntries) {
  for (const bool agrees : {true, false}) {
    SCOPED_TRACE(agrees ? "agrees" : "disagrees");
    ZIdudModelBuilder b;
    inputs(b);
    ints(b, "dim", {2}, IntList{});
    auto& split = b.op("s", "Split", {"dim", "x"}, {2, 1, 2});
    set_attr_int(split, "num_split", 2);
    set_output_shapes(split, {{2, 1, 2}, {2, 1, agrees ? 2 : 3}});
    b.op("y", "Relu", {"s:1"}, {2, 1, 2});
    if (agrees) {
      Imported m(b);
      EXPECT_EQ(m.node("s:1").at("output_shape"), Value(IntList{2, 1, 2}));
    } else {
      EXPECT_EQ(std::string(import_error<ValueError>(b).what()),
                "Split s: its operands give output 1 the shape [2, 1, 2], but the model records [2, 1, 3]; the model "
                "file is inconsistent");
    }
  }
}

// A FullyConnected recorded as [N, 1, 1, U], the form some exporters write for a dense layer,
// is [N, U]; any other record is held to [N, U] as it is.
TEST(ZIdudRecordedShapes, ADenseLayerRecordedInFourDimensions) {
  for (const IntList& recorded : std::vector<IntList>{{-1, 1, 1, 5}, {2, 1, 1, 5}, {2, 5}, {-1, 5}, {3, 5},
                                                       {2, 5, 1, 5}}) {
    SCOPED_TRACE(Value(recorded).repr());
    ZIdudModelBuilder b;
    tensor(b, "x", {2, 3});
    set_attr_int(b.op("fc", "FullyConnected", {"x"}, recorded), "units", 5);
    if (recorded != IntList{3, 5} && recorded != IntList{2, 5, 1, 5}) {
      Imported m(b);
      EXPECT_EQ(m.node("fc").at("output_shape"), Value(IntList{2, 5}));
    } else {
      EXPECT_EQ(std::string(import_error<ValueError>(b).what()),
                "FullyConnected fc: its operands give the output shape [2, 5], but the model records " +
                    Value(recorded).repr() + "; the model file is inconsistent");
    }
  }
}

// A flag is a bool or the integer 0 or 1, under either of its spellings (true where either
// says so); a list of axes a list or one integer, under either of its spellings. Other
// values, and two lists that disagree, are refused naming the node and the attribute.
TEST(ZIdudAttributeSpellings, FlagsAndAxisListsInTheFormsWritersUse) {
  struct Case {
    const char* name;
    Build build;  // the node "n", reading x [2, 1, 4]
    IntList shape;
    const char* refusal;  // empty: converts to `shape`
  };
  const auto mean = [](ZIdudModelBuilder& b, const IntList& recorded) -> zidud_ir::NodeDef& {
    ints(b, "axes", {1});
    return b.op("n", "Mean", {"x", "axes"}, recorded);
  };
  const std::vector<Case> cases = {
      {"keep_dims the integer 1", [&](auto& b) { set_attr_int(mean(b, {2, 1, 4}), "keep_dims", 1); }, {2, 1, 4}, ""},
      {"keep_dims the integer 0", [&](auto& b) { set_attr_int(mean(b, {2, 4}), "keep_dims", 0); }, {2, 4}, ""},
      {"keepdims true", [&](auto& b) { set_attr_bool(mean(b, {2, 1, 4}), "keepdims", true); }, {2, 1, 4}, ""},
      {"both spellings, agreeing",
       [&](auto& b) {
         auto& n = mean(b, {2, 1, 4});
         set_attr_bool(n, "keep_dims", true);
         set_attr_int(n, "keepdims", 1);
       },
       {2, 1, 4}, ""},
      {"keep_dims the integer 2", [&](auto& b) { set_attr_int(mean(b, {2, 1, 4}), "keep_dims", 2); }, {},
       "Mean n: its attribute \"keep_dims\" holds the integer 2; it takes true or false (or the integer 1 or 0)"},
      {"keep_dims a number", [&](auto& b) { set_attr_float(mean(b, {2, 1, 4}), "keep_dims", 1.0f); }, {},
       "Mean n: its attribute \"keep_dims\" holds the number 1; it takes true or false"},
      {"either spelling true",
       [&](auto& b) {
         auto& n = mean(b, {2, 1, 4});
         set_attr_int(n, "keep_dims", 0);
         set_attr_bool(n, "keepdims", true);
       },
       {2, 1, 4}, ""},
      {"Squeeze axis, a list",
       [](auto& b) { set_attr_ints(b.op("n", "Squeeze", {"x"}, {2, 4}), "axis", {1}); }, {2, 4}, ""},
      {"Squeeze axis, one integer",
       [](auto& b) { set_attr_int(b.op("n", "Squeeze", {"x"}, {2, 4}), "axis", -2); }, {2, 4}, ""},
      {"Squeeze squeeze_dims and axis disagreeing",
       [](auto& b) {
         auto& n = b.op("n", "Squeeze", {"x"}, {2, 4});
         set_attr_ints(n, "squeeze_dims", {1});
         set_attr_ints(n, "axis", {0});
       },
       {}, "Squeeze n: its attributes \"squeeze_dims\" and \"axis\" say different things ([1] and [0])"},
      {"Squeeze axis as text", [](auto& b) { set_attr_string(b.op("n", "Squeeze", {"x"}, {2, 4}), "axis", "1"); },
       {}, "Squeeze n: its attribute \"axis\" holds text; it takes a list of integers (or one integer)"},
      {"MatMul transpose_b the integer 1",
       [](auto& b) {
         b.const_float("w", {5, 4}, std::vector<float>(20, 0.5f));
         set_attr_int(b.op("n", "MatMul", {"x", "w"}, {2, 1, 5}), "transpose_b", 1);
       },
       {2, 1, 5}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZIdudModelBuilder b;
    tensor(b, "x", {2, 1, 4});
    c.build(b);
    if (std::string(c.refusal).empty()) {
      Imported m(b);
      EXPECT_EQ(m.node("n").at("output_shape"), Value(c.shape));
    } else {
      const std::string said = import_error<ValueError>(b).what();
      EXPECT_NE(said.find(c.refusal), std::string::npos) << said;
    }
  }
}

// A number is a float, an integer or a list of one (Leaky_relu's alpha); an integer an
// integer or a list of one (Conv's group, FullyConnected's units, Pack's N, Split's
// num_split); a text a text or a list of one (data_format). Each is read as the
// number it gives, whatever its kind, in every importer: a kind that gives no such value is
// refused naming the node and the attribute, never read as the default or as 0.
TEST(ZIdudAttributeSpellings, NumbersIntegersAndTextsInEveryKindWritersUse) {
  struct Case {
    const char* name;
    Build build;  // the node "n", reading x [2, 1, 4] or image [1, 2, 2, 3]
    const char* key;
    Value want;
    const char* refusal;  // empty: n's `key` is `want`
  };
  const auto leaky = [](ZIdudModelBuilder& b) -> zidud_ir::NodeDef& { return b.op("n", "Leaky_relu", {"x"}, {2, 1, 4}); };
  const auto conv = [](ZIdudModelBuilder& b) -> zidud_ir::NodeDef& {
    auto& c = b.op("n", "Conv", {"image"}, {1, 2, 2, 4});
    set_attr_ints(c, "strides", {1, 1, 1, 1});
    set_attr_ints(c, "kernel_shape", {1, 1, 3, 4});
    return c;
  };
  const auto floats = [](zidud_ir::NodeDef& n, const char* key, const std::vector<float>& values) {
    testsupport::set_attr_floats(n, key, values);
  };
  const std::vector<Case> cases = {
      {"alpha an integer", [&](auto& b) { set_attr_int(leaky(b), "alpha", 0); }, "alpha", Value(0.0), ""},
      {"alpha a list of one number", [&](auto& b) { floats(leaky(b), "alpha", {0.3f}); }, "alpha",
       Value(static_cast<double>(0.3f)), ""},
      {"alpha a list of one integer", [&](auto& b) { set_attr_ints(leaky(b), "alpha", {1}); }, "alpha", Value(1.0), ""},
      {"alpha a number", [&](auto& b) { set_attr_float(leaky(b), "alpha", 0.5f); }, "alpha", Value(0.5), ""},
      {"no alpha: the default", [&](auto& b) { leaky(b); }, "alpha", Value(0.2), ""},
      {"alpha a list of two", [&](auto& b) { floats(leaky(b), "alpha", {0.5f, 0.25f}); }, "", Value(),
       "Leaky_relu n: its attribute \"alpha\" holds the list [0.5, 0.25]; it takes one number (or a list of one)"},
      {"alpha text", [&](auto& b) { set_attr_string(leaky(b), "alpha", "0.3"); }, "", Value(),
       "Leaky_relu n: its attribute \"alpha\" holds text; it takes one number (or a list of one)"},
      {"alpha a flag", [&](auto& b) { set_attr_bool(leaky(b), "alpha", true); }, "", Value(),
       "Leaky_relu n: its attribute \"alpha\" holds true; it takes one number (or a list of one)"},
      {"data_format a list of one text",
       [](auto& b) {
         b.const_float("bias", {4}, {1, 2, 3, 4});
         auto& n = b.op("n", "BiasAdd", {"x", "bias"}, {2, 1, 4});
         n.mutable_attr()->operator[]("data_format").mutable_list()->add_s("NHWC");
       },
       "op", Value("add"), ""},
      {"data_format an integer",
       [](auto& b) {
         b.const_float("bias", {4}, {1, 2, 3, 4});
         set_attr_int(b.op("n", "BiasAdd", {"x", "bias"}, {2, 1, 4}), "data_format", 1);
       },
       "", Value(), "BiasAdd n: its attribute \"data_format\" holds the integer 1; it takes text"},
      // Read only as an integer, a group in a list went unseen: the grouped conv converted.
      {"Conv group a list of one", [&](auto& b) { set_attr_ints(conv(b), "group", {2}); }, "", Value(),
       "Conv n: a grouped convolution (group 2) does not convert"},
      {"Conv group a number", [&](auto& b) { set_attr_float(conv(b), "group", 1.0f); }, "", Value(),
       "Conv n: its attribute \"group\" holds the number 1; it takes one integer (or a list of one)"},
      // Without weights, nothing but "units" gives the dense layer's outputs.
      {"FullyConnected units a list of one",
       [](auto& b) { set_attr_ints(b.op("n", "FullyConnected", {"x"}, {2, -1}), "units", {3}); }, "output_shape",
       Value(IntList{2, 3}), ""},
      {"Pack N a list of one that disagrees", [](auto& b) { set_attr_ints(b.op("n", "Pack", {"x", "x"}, {2, 2, 1, 4}), "N", {3}); },
       "", Value(), "Pack n: \"N\" is 3, but the node has 2 inputs"},
      {"Split num_split a list of one",
       [](auto& b) {
         ints(b, "axis", {2}, IntList{});
         set_attr_ints(b.op("n", "Split", {"axis", "x"}, {2, 1, 2}), "num_split", {2});
       },
       "output_shape", Value(IntList{2, 1, 2}), ""},
      {"Split num_split text",
       [](auto& b) {
         ints(b, "axis", {2}, IntList{});
         set_attr_string(b.op("n", "Split", {"axis", "x"}, {2, 1, 2}), "num_split", "2");
       },
       "", Value(), "Split n: its attribute \"num_split\" holds text; it takes one integer (or a list of one)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZIdudModelBuilder b;
    inputs(b);
    c.build(b);
    if (std::string(c.refusal).empty()) {
      Imported m(b);
      EXPECT_EQ(m.node("n").at(c.key), c.want);
    } else {
      const std::string said = import_error<ValueError>(b).what();
      EXPECT_NE(said.find(c.refusal), std::string::npos) << said;
    }
  }
}

}  // namespace
}  // namespace kestrova_qnf::zidud_test
