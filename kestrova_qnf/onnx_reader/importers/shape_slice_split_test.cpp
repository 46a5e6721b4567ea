// Slice and Split, on models run through the reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

#include <limits>
#include <tuple>

#include "kestrova_qnf/onnx_reader/importers/layout_test_support.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

using namespace layout_test;

// Builds small ONNX models in memory, imports them and compares the slice nodes that result, or
// the error text when the import must fail. slice_model and split_model write the models;
// AsImported holds a finished import whose nodes can be read, while import_error runs a model that
// must be refused. A graph input as operand shows only the bounds and shapes. A constant operand
// also shows which positions were read, because each of its values equals its flat position. kMax
// and its negative act as bounds far outside a dimension, which have to be clamped without
// overflow.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Slice of x (a graph input, or a constant holding 0, 1, 2, ...) with constant bounds given
// as inputs; axes and steps only when given.
ModelBytes slice_model(const Ints& shape, const Ints& starts, const Ints& ends,
                       std::optional<Ints> axes, std::optional<Ints> steps, bool constant = false) {
  ONNXModelBuilder b;
  if (constant) {
    b.initializer(counting("x", shape));
  } else {
    b.input("x", TP::FLOAT, dims_of(shape));
  }
  // Giving starts and ends as inputs leaves the node with at least two, which is what makes
  // slice_bounds read constant inputs instead of attributes.
  b.initializer(int64s("starts", starts));
  b.initializer(int64s("ends", ends));
  std::vector<std::string> inputs{"x", "starts", "ends"};
  if (axes || steps) {
    if (axes) b.initializer(int64s("axes", *axes));
    // A slot for axes is pushed even when only steps is given, because import_Slice finds steps by
    // position, as input 4. Without it steps would land at index 3 and be read as axes.
    inputs.push_back(axes ? "axes" : "");
  }
  if (steps) {
    b.initializer(int64s("steps", *steps));
    inputs.push_back("steps");
  }
  b.node("Slice", inputs, {"y"});
  b.output("y");
  return b.finish();
}

TEST(ONNXSlice, BoundsClampedAsONNXDefinesThem) {
  // The bounds in starts, ends, axes and steps are as the model gives them, one entry per cut. The
  // expected begin, end, strides and out have one entry per dimension of in, since the node also
  // lists the dimensions that are not cut.
  struct Case {
    const char* what;
    Ints in, starts, ends;
    std::optional<Ints> axes, steps;
    Ints begin, end, strides, out;
  };
  // Sizes follow 1 + (span - 1) / stride. Step 3 from 1 to 10 has a span of 9, so 1 + 8 / 3 = 3
  // positions: 1, 4 and 7. A start of -3 on a dimension of 10 becomes 7, while -30 becomes -20 and
  // is clamped to 0. With an end before the start, 4 and 2 are kept as they are and only the size
  // drops to 0. The open dimension passes because its start is 0, its step 1 and its end at least
  // kToTheEnd; its end and size are expected as 1, the closed batch size.
  const std::vector<Case> cases = {
      {"one axis",
       {1, 8, 16, 16},
       {2},
       {5},
       Ints{1},
       std::nullopt,
       {0, 2, 0, 0},
       {1, 5, 16, 16},
       {1, 1, 1, 1},
       {1, 3, 16, 16}},
      {"every axis, no axes input",
       {1, 3, 8, 8},
       {0, 0, 2, 2},
       {1, 3, 6, 6},
       std::nullopt,
       std::nullopt,
       {0, 0, 2, 2},
       {1, 3, 6, 6},
       {1, 1, 1, 1},
       {1, 3, 4, 4}},
      {"leading axes without axes",
       {4, 6},
       {1},
       {3},
       std::nullopt,
       std::nullopt,
       {1, 0},
       {3, 6},
       {1, 1},
       {2, 6}},
      {"end past the dimension",
       {1, 3, 10, 10},
       {4},
       {kMax},
       Ints{2},
       std::nullopt,
       {0, 0, 4, 0},
       {1, 3, 10, 10},
       {1, 1, 1, 1},
       {1, 3, 6, 10}},
      {"negative start",
       {1, 3, 10, 10},
       {-3},
       {kMax},
       Ints{2},
       std::nullopt,
       {0, 0, 7, 0},
       {1, 3, 10, 10},
       {1, 1, 1, 1},
       {1, 3, 3, 10}},
      {"start before the dimension",
       {1, 3, 10, 10},
       {-30},
       {4},
       Ints{2},
       std::nullopt,
       {0, 0, 0, 0},
       {1, 3, 4, 10},
       {1, 1, 1, 1},
       {1, 3, 4, 10}},
      {"negative end",
       {1, 3, 10, 10},
       {0},
       {-1},
       Ints{3},
       std::nullopt,
       {0, 0, 0, 0},
       {1, 3, 10, 9},
       {1, 1, 1, 1},
       {1, 3, 10, 9}},
      {"negative axis",
       {1, 3, 10, 10},
       {0},
       {-1},
       Ints{-1},
       std::nullopt,
       {0, 0, 0, 0},
       {1, 3, 10, 9},
       {1, 1, 1, 1},
       {1, 3, 10, 9}},
      {"axes out of order",
       {2, 6, 8},
       {1, 2},
       {4, 5},
       Ints{2, 1},
       std::nullopt,
       {0, 2, 1},
       {2, 5, 4},
       {1, 1, 1},
       {2, 3, 3}},
      {"step 2",
       {1, 3, 10, 10},
       {0},
       {5},
       Ints{3},
       Ints{2},
       {0, 0, 0, 0},
       {1, 3, 10, 5},
       {1, 1, 1, 2},
       {1, 3, 10, 3}},
      {"step 3",
       {1, 3, 10, 10},
       {1},
       {10},
       Ints{3},
       Ints{3},
       {0, 0, 0, 1},
       {1, 3, 10, 10},
       {1, 1, 1, 3},
       {1, 3, 10, 3}},
      {"a huge step", {6}, {1}, {6}, std::nullopt, Ints{kMax}, {1}, {6}, {kMax}, {1}},
      {"start at the end", {6}, {6}, {kMax}, std::nullopt, std::nullopt, {6}, {6}, {1}, {0}},
      {"end before start", {6}, {4}, {2}, std::nullopt, std::nullopt, {4}, {2}, {1}, {0}},
      {"an open dimension, whole",
       {-1, 6},
       {0, 1},
       {kMax, 3},
       std::nullopt,
       std::nullopt,
       {0, 1},
       {1, 3},
       {1, 1},
       {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The operand is a graph input here, so the table can hold forward steps only; import_Slice
    // refuses backward ones unless the operand is constant.
    AsImported m(slice_model(c.in, c.starts, c.ends, c.axes, c.steps));
    const Record& y = m.node("y");
    EXPECT_EQ(y.at("op").as_text(), "slice");
    EXPECT_EQ(y.at("axes").as_int_list(), all_axes_of(c.in.size()));
    EXPECT_EQ(y.at("begin").as_int_list(), c.begin);
    EXPECT_EQ(y.at("end").as_int_list(), c.end);
    // Slice asks add_slice for strides, so the key is expected even where every step is 1.
    EXPECT_EQ(y.at("strides").as_int_list(), c.strides);
    EXPECT_EQ(y.at("output_shape").as_int_list(), c.out);
    // Only x is passed on as an operand of the node. The bounds are consumed during the import and
    // must not appear as predecessors.
    EXPECT_EQ(m.graph().predecessors("y"), (std::vector<std::string>{"x"}));
    EXPECT_TRUE(m.messages().empty());
  }
}

TEST(ONNXSlice, AttributeFormAndFormat) {
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 8, 16, 16});
  // With x as its single input the node takes the attribute branch of slice_bounds. That branch
  // reads no steps, so each step falls back to 1.
  b.node("Slice", {"x"}, {"y"},
         {attribute("axes", Ints{1}), attribute("starts", Ints{2}), attribute("ends", Ints{5})});
  b.output("y");
  AsImported m(b.finish(), nchw());
  const Record& y = m.node("y");
  EXPECT_EQ(y.at("begin").as_int_list(), (Ints{0, 2, 0, 0}));
  EXPECT_EQ(y.at("end").as_int_list(), (Ints{1, 5, 16, 16}));
  EXPECT_EQ(y.at("output_shape").as_int_list(), (Ints{1, 3, 16, 16}));
  // import_Slice passes no format to add_slice, so the node copies the one its operand has.
  EXPECT_EQ(y.at("format").as_text(), "nchw");
}

// Cutting constant values, forward and backward, never reads outside the array.
TEST(ONNXSlice, Folds) {
  // Each case cuts axis 1 of a [1, 6] constant holding 0 to 5, so values lists both the positions
  // taken and their order.
  struct Case {
    const char* what;
    Ints starts, ends, steps;
    std::vector<double> values;
  };
  // For the full backward cut, kMax is clamped to 5 and -kMax to -1, a span of 6. The end of -1
  // means before position 0, so cut_payload clears the stop; otherwise position 0 could not be
  // reached. A start of -10 becomes -4 and then -1, equal to the end, so nothing is taken. The
  // smallest int64 step has no positive counterpart in int64, so its stride is formed unsigned: 1
  // + 5 / 2^63 = 1 position, and cut_payload shortens the step to -6 before slicing.
  const std::vector<Case> cases = {
      {"every other", {1}, {6}, {2}, {1, 3, 5}},
      {"backward", {kMax}, {-kMax}, {-1}, {5, 4, 3, 2, 1, 0}},
      {"backward in steps of 2", {4}, {0}, {-2}, {4, 2}},
      {"backward from before the start", {-10}, {-kMax}, {-1}, {}},
      {"backward to position 0", {2}, {-7}, {-1}, {2, 1, 0}},
      {"far beyond", {100}, {200}, {1}, {}},
      {"a huge backward step", {5}, {-kMax}, {std::numeric_limits<std::int64_t>::min()}, {5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AsImported m(slice_model({1, 6}, c.starts, c.ends, Ints{1}, c.steps, true));
    const Record& y = m.node("y");
    // Axis 0 is untouched and stays 1. A cut that takes nothing still gives a node, of shape [1,
    // 0] with an empty payload.
    EXPECT_EQ(y.at("output_shape").as_int_list(),
              (Ints{1, static_cast<std::int64_t>(c.values.size())}));
    EXPECT_EQ(values_of(y), c.values);
    EXPECT_EQ(y.at("np_tensor").as_array().dtype(), dtypes::float32);
  }
  // A backward step over computed values is refused.
  import_error<ValueError>(slice_model({1, 6}, {4}, {0}, Ints{1}, Ints{-1}));
}

TEST(ONNXSlice, WarningsAndRefusals) {
  // The values 1, 3, 2 and 1 make a valid slice of axis 2 when all four bounds are constant, so a
  // refusal can only come from the one flag that is false.
  const auto model = [](bool starts_constant, bool ends_constant, bool axes_constant,
                        bool steps_constant) {
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 3, 10, 10});
    for (const auto& [name, constant, values] :
         std::vector<std::tuple<std::string, bool, Ints>>{{"starts", starts_constant, {1}},
                                                          {"ends", ends_constant, {3}},
                                                          {"axes", axes_constant, {2}},
                                                          {"steps", steps_constant, {1}}}) {
      if (constant) {
        b.initializer(int64s(name, values));
      } else {
        // As a graph input the bound has a type and a shape but no value at import time.
        b.input(name, TP::INT64, {1});
      }
    }
    b.node("Slice", {"x", "starts", "ends", "axes", "steps"}, {"y"});
    b.output("y");
    return b.finish();
  };
  // A bound the model computes is refused by name: cutting other positions than the model's
  // would give other numbers.
  for (const auto& [flags, role] : std::vector<std::pair<std::array<bool, 4>, std::string>>{
           {{false, true, true, true}, "starts (input 1, 'starts')"},
           {{true, false, true, true}, "ends (input 2, 'ends')"},
           {{true, true, false, true}, "axes (input 3, 'axes')"},
           {{true, true, true, false}, "steps (input 4, 'steps')"}}) {
    SCOPED_TRACE(role);
    // The whole text is compared, so the message must name the node, its output, the role of the
    // bound and its input index.
    EXPECT_EQ(import_error<ValueError>(model(flags[0], flags[1], flags[2], flags[3])),
              "Slice node 'y_node' (output 'y'): its " + role + " is not a constant");
  }
  // Bounds that do not pair up, an axis cut twice, a step of 0, a cut of an open dimension.
  import_error<ValueError>(slice_model({4, 6}, {0, 1}, {2}, std::nullopt, std::nullopt));
  // On two dimensions the axes 1 and -1 are the same one. The repeat shows only after
  // normalized_axis, which is why import_Slice marks the normalized index.
  import_error<ValueError>(slice_model({4, 6}, {0, 1}, {2, 3}, Ints{1, -1}, std::nullopt));
  import_error<ValueError>(slice_model({4, 6}, {0}, {2}, Ints{1}, Ints{0}));
  // The end of kMax would be accepted on an open dimension; the start of 1 is what gets this
  // refused.
  import_error<ValueError>(slice_model({-1, 6}, {1}, {kMax}, Ints{0}, std::nullopt));
  // Axis 2 does not exist in a shape of two dimensions. import_Slice has no range check of its own
  // and indexes with what normalized_axis returns, so the refusal has to come from there.
  import_error<ValueError>(slice_model({4, 6}, {0}, {2}, Ints{2}, std::nullopt));
}

ModelBytes split_model(const Ints& shape, int outputs, std::vector<onnx::AttributeProto> attrs,
                       std::optional<Ints> sizes_input = std::nullopt, bool constant = false,
                       std::int64_t opset = 13) {
  ONNXModelBuilder b;
  if (constant) {
    b.initializer(counting("x", shape));
  } else {
    b.input("x", TP::FLOAT, dims_of(shape));
  }
  std::vector<std::string> inputs{"x"};
  if (sizes_input) {
    b.initializer(int64s("sizes", *sizes_input));
    // The sizes become input 1, which import_Split reads only when the split attribute gives none.
    inputs.push_back("sizes");
  }
  std::vector<std::string> names;
  for (int i = 0; i < outputs; ++i) names.push_back(std::string(1, static_cast<char>('A' + i)));
  b.node("Split", inputs, names, std::move(attrs));
  for (const auto& n : names) b.output(n);
  // The version decides whether import_Split looks at num_outputs at all: it does so from 18 on,
  // and the default of 13 leaves the attribute ignored.
  b.model().mutable_opset_import(0)->set_version(opset);
  return b.finish();
}

TEST(ONNXSplit, Parts) {
  // begins and ends hold one list per output, in output order, and each list covers every
  // dimension of in.
  struct Case {
    const char* what;
    Ints in;
    int outputs;
    std::vector<onnx::AttributeProto> attrs;
    std::optional<Ints> sizes_input;
    std::vector<Ints> begins, ends;
  };
  // Each part begins where the one before it ended. Sizes 1 and 5 on an axis of 6 give [0, 1) and
  // [1, 6), and 6 entries over 3 outputs give parts of 2 starting at 0, 2 and 4.
  const std::vector<Case> cases = {
      {"equal parts",
       {1, 6, 8, 8},
       2,
       {attribute("axis", 1)},
       std::nullopt,
       {{0, 0, 0, 0}, {0, 3, 0, 0}},
       {{1, 3, 8, 8}, {1, 6, 8, 8}}},
      {"negative axis",
       {1, 6, 8, 8},
       2,
       {attribute("axis", -3)},
       std::nullopt,
       {{0, 0, 0, 0}, {0, 3, 0, 0}},
       {{1, 3, 8, 8}, {1, 6, 8, 8}}},
      {"split attribute",
       {1, 6, 8, 8},
       2,
       {attribute("axis", 1), attribute("split", Ints{2, 4})},
       std::nullopt,
       {{0, 0, 0, 0}, {0, 2, 0, 0}},
       {{1, 2, 8, 8}, {1, 6, 8, 8}}},
      {"sizes input",
       {1, 6, 8, 8},
       2,
       {attribute("axis", 1)},
       Ints{1, 5},
       {{0, 0, 0, 0}, {0, 1, 0, 0}},
       {{1, 1, 8, 8}, {1, 6, 8, 8}}},
      {"default axis 0",
       {6, 2},
       3,
       {},
       std::nullopt,
       {{0, 0}, {2, 0}, {4, 0}},
       {{2, 2}, {4, 2}, {6, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AsImported m(split_model(c.in, c.outputs, c.attrs, c.sizes_input), nchw());
    for (int i = 0; i < c.outputs; ++i) {
      const std::string name(1, static_cast<char>('A' + i));
      const Record& r = m.node(name);
      EXPECT_EQ(r.at("op").as_text(), "slice");
      EXPECT_EQ(r.at("axes").as_int_list(), all_axes_of(c.in.size()));
      EXPECT_EQ(r.at("begin").as_int_list(), c.begins[static_cast<std::size_t>(i)]);
      EXPECT_EQ(r.at("end").as_int_list(), c.ends[static_cast<std::size_t>(i)]);
      // import_Split calls add_slice with with_strides false, since its steps are all 1. This is
      // how its nodes differ from those of Slice.
      EXPECT_FALSE(r.contains("strides"));
      Ints shape = c.in;
      for (std::size_t d = 0; d < shape.size(); ++d) {
        // End minus begin is the size only because the step is 1 and the bounds lie inside the
        // dimension.
        shape[d] =
            c.ends[static_cast<std::size_t>(i)][d] - c.begins[static_cast<std::size_t>(i)][d];
      }
      EXPECT_EQ(r.at("output_shape").as_int_list(), shape);
      EXPECT_EQ(r.at("format").as_text(), c.in.size() == 4 ? "nchw" : "none");
      EXPECT_EQ(m.graph().predecessors(name), (std::vector<std::string>{"x"}));
    }
  }
}

TEST(ONNXSplit, SizesMustCoverTheAxis) {
  // 7 into 3 equal parts, sizes short of or beyond the axis, a size per output missing.
  import_error<ValueError>(split_model({7}, 3, {}));
  // 2 + 3 covers only 5 of the 6 entries; the next case, 4 + 4, goes beyond them.
  import_error<ValueError>(
      split_model({1, 6}, 2, {attribute("axis", 1), attribute("split", Ints{2, 3})}));
  import_error<ValueError>(split_model({1, 6}, 2, {attribute("axis", 1)}, Ints{4, 4}));
  // The single size of 6 does cover the axis, so it is the count of sizes against the two outputs
  // that refuses it.
  import_error<ValueError>(split_model({1, 6}, 2, {attribute("axis", 1)}, Ints{6}));
  // 7 and -1 add up to 6 and match the number of outputs, so only the check for a negative size
  // can catch them.
  import_error<ValueError>(split_model({1, 6}, 2, {attribute("axis", 1)}, Ints{7, -1}));
}

// From operator set 18 "num_outputs" gives as many parts as the node has outputs, each of the
// extent divided by their number and rounded up, the last one the rest: [1, 3, 4, 5] into 2
// gives [1, 2, 4, 5] and [1, 1, 4, 5]. A rest of no entry (6 or 5 into 4: parts of 2), more
// parts than entries, both sizes and "num_outputs", or a count other than the outputs' are
// refused naming the node. Below operator set 18 the attribute is no part of the operator.
TEST(ONNXSplit, NumOutputsFromOperatorSet18) {
  const auto parts = [](std::int64_t n) { return attribute("num_outputs", n); };
  {
    AsImported m(split_model({1, 3, 4, 5}, 2, {attribute("axis", 1), parts(2)}, std::nullopt, false, 18), nchw());
    // 3 entries over 2 outputs round up to a part of 2, and the last output gets 3 - 2 * 1 = 1.
    EXPECT_EQ(m.node("A").at("end").as_int_list(), (Ints{1, 2, 4, 5}));
    EXPECT_EQ(m.node("B").at("begin").as_int_list(), (Ints{0, 2, 0, 0}));
    EXPECT_EQ(m.node("B").at("output_shape").as_int_list(), (Ints{1, 1, 4, 5}));
  }
  {
    // Folded: the values of each part.
    AsImported m(split_model({7}, 3, {parts(3)}, std::nullopt, true, 18));
    // 7 over 3 rounds up to 3, which leaves 7 - 3 * 2 = 1 entry for C. Without num_outputs the
    // same split is refused as unequal.
    EXPECT_EQ(values_of(m.node("A")), (std::vector<double>{0, 1, 2}));
    EXPECT_EQ(values_of(m.node("B")), (std::vector<double>{3, 4, 5}));
    EXPECT_EQ(values_of(m.node("C")), (std::vector<double>{6}));
  }
  struct Refused {
    const char* what;
    ModelBytes model;
    std::string said;
  };
  // The rest is d - part * (outputs - 1) and must be at least 1: 6 into 4 gives 6 - 2 * 3 = 0, and
  // 5 into 4 gives 5 - 2 * 3 = -1. The check for both sizes and num_outputs comes first, then the
  // count of outputs, then this arithmetic. At operator set 13 the model goes on to the
  // equal-parts branch, so its message is that branch's.
  const std::vector<Refused> refused = {
      {"6 into 4", split_model({1, 6}, 4, {attribute("axis", 1), parts(4)}, std::nullopt, false, 18),
       "Split node 'A_node' (output 'A'): its input 'x' of shape [1, 6] has 6 entries on axis 1, which \"num_outputs\" 4 "
       "cannot cut: parts of 2 entries leave 0 for the last; the model file is inconsistent"},
      {"5 into 4", split_model({5}, 4, {parts(4)}, std::nullopt, false, 18), "parts of 2 entries leave -1 for the last"},
      {"2 into 3", split_model({2, 2}, 3, {parts(3)}, std::nullopt, false, 18), "parts of 1 entries leave 0 for the last"},
      {"sizes and num_outputs", split_model({1, 6}, 2, {attribute("axis", 1), parts(2)}, Ints{2, 4}, false, 18),
       "Split node 'A_node' (output 'A') gives both the sizes of its parts and \"num_outputs\"; it takes one of them"},
      {"num_outputs of another count", split_model({6}, 3, {parts(2)}, std::nullopt, false, 18),
       "Split node 'A_node' (output 'A'): \"num_outputs\" is 2, but the node has 3 outputs"},
      {"operator set 13", split_model({7}, 3, {parts(3)}, std::nullopt, false, 13), "which do not split into 3 equal parts"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    EXPECT_THAT(import_error<ValueError>(r.model), ::testing::HasSubstr(r.said));
  }
}

TEST(ONNXSplit, FoldsAndFiveDimensions) {
  {
    AsImported m(split_model({1, 4}, 2, {attribute("axis", 1)}, std::nullopt, true));
    EXPECT_EQ(values_of(m.node("A")), (std::vector<double>{0, 1}));
    EXPECT_EQ(values_of(m.node("B")), (std::vector<double>{2, 3}));
  }
  {
    // The leading 1 lets the five dimensions be held as four. The base_ keys keep the model's own
    // lists and the plain keys those of the held shape, so the cut axis is 2 in the first and 1 in
    // the second.
    AsImported m(split_model({1, 2, 6, 4, 4}, 2, {attribute("axis", 2)}, std::nullopt, true));
    const Record& a = m.node("A");
    EXPECT_EQ(a.at("base_shape").as_int_list(), (Ints{1, 2, 3, 4, 4}));
    EXPECT_EQ(a.at("output_shape").as_int_list(), (Ints{2, 3, 4, 4}));
    EXPECT_EQ(a.at("base_axes").as_int_list(), (Ints{0, 1, 2, 3, 4}));
    EXPECT_EQ(a.at("axes").as_int_list(), (Ints{0, 1, 2, 3}));
    EXPECT_EQ(a.at("base_begin").as_int_list(), (Ints{0, 0, 0, 0, 0}));
    EXPECT_EQ(a.at("begin").as_int_list(), (Ints{0, 0, 0, 0}));
    EXPECT_EQ(a.at("base_end").as_int_list(), (Ints{1, 2, 3, 4, 4}));
    EXPECT_EQ(a.at("end").as_int_list(), (Ints{2, 3, 4, 4}));
    const Record& b = m.node("B");
    EXPECT_EQ(b.at("base_begin").as_int_list(), (Ints{0, 0, 3, 0, 0}));
    EXPECT_EQ(b.at("begin").as_int_list(), (Ints{0, 3, 0, 0}));
    EXPECT_EQ(b.at("base_end").as_int_list(), (Ints{1, 2, 6, 4, 4}));
    EXPECT_EQ(b.at("end").as_int_list(), (Ints{2, 6, 4, 4}));
    // The values of the second half of axis 2, in the node's shape.
    const NdArray& folded = b.at("np_tensor").as_array();
    EXPECT_EQ(folded.shape(), (Shape{2, 3, 4, 4}));
    // One step along axis 2 of x spans 4 * 4 = 16 values, so position 3 starts at 48.
    EXPECT_EQ(folded.get_double(0), 48);    // x[0][0][3][0][0]
    // Flat index 48 of the part is 3 * 16, the first entry of its second block. In x one step
    // along axis 1 spans 6 * 16 = 96 values, hence 96 + 48 = 144.
    EXPECT_EQ(folded.get_double(48), 144);  // x[0][1][3][0][0]
  }
  // Here the leading dimension is 2, so it cannot be left out to hold the shape as four; the 1 in
  // second place does not help.
  EXPECT_EQ(import_error<ValueError>(split_model({2, 1, 6, 4, 4}, 2, {attribute("axis", 2)})),
            "Unable to handle, 5-dim layer A, please trim the model before this node.");
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
