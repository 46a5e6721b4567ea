// Whole models through the reader: a classifier tail of shape and layout operators, and what
// every shape importer does with an operand that no node stands for.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/tflite_reader/importers/shape_test_support.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

using ::testing::ElementsAre;

TEST(ShapeModelsTest, AClassifierTailImportsEndToEnd) {
  TFLiteModelBuilder b;
  const auto f32 = TensorType::FLOAT32;
  const int x = b.input("x", f32, {1, 7, 7, 8});
  const int pooled = b.tensor("pooled", f32, {1, 1, 1, 8});
  const int feat = b.tensor("feat", f32, {1, 8});
  const int left = b.tensor("left", f32, {1, 4});
  const int right = b.tensor("right", f32, {1, 4});
  const int swapped = b.tensor("swapped", f32, {1, 8});
  const int logits = b.tensor("logits", f32, {1, 6});
  const int grid = b.tensor("grid", f32, {2, 3});
  const int turned = b.tensor("turned", f32, {3, 2});
  const int wt = b.tensor("wt", f32, {3, 2});
  const int out = b.tensor("out", f32, {3, 4});

  ts::ReducerOptionsT mean;
  mean.keep_dims = true;
  b.op(BuiltinOperator::MEAN, {x, int_constant(b, "axes", {1, 2})}, {pooled}, mean);
  ts::SqueezeOptionsT squeeze;
  squeeze.squeeze_dims = {1, 2};
  b.op(BuiltinOperator::SQUEEZE, {pooled}, {feat}, squeeze);
  b.op(BuiltinOperator::SPLIT, {int_constant(b, "split_axis", {1}), feat}, {left, right},
       ts::SplitOptionsT{});
  ts::ConcatenationOptionsT join;
  join.axis = 1;
  b.op(BuiltinOperator::CONCATENATION, {right, left}, {swapped}, join);
  b.op(BuiltinOperator::STRIDED_SLICE,
       {swapped, int_constant(b, "begin", {0, 0}), int_constant(b, "end", {1, 6}),
        int_constant(b, "strides", {1, 1})},
       {logits}, ts::StridedSliceOptionsT{});
  b.op(BuiltinOperator::RESHAPE, {logits, int_constant(b, "new_shape", {2, 3})}, {grid});
  const int perm = int_constant(b, "perm", {1, 0});
  b.op(BuiltinOperator::TRANSPOSE, {grid, perm}, {turned});
  // A constant branch, folded at import.
  b.op(BuiltinOperator::TRANSPOSE, {counting_constant(b, "w", {2, 3}), perm}, {wt});
  b.op(BuiltinOperator::CONCATENATION, {turned, wt}, {out}, join);
  b.output(out);

  Imported run(b.finish());
  EXPECT_THAT(messages(run.printed), ElementsAre());
  EXPECT_THAT(run.result.inputs, ElementsAre("x"));
  EXPECT_THAT(run.result.outputs, ElementsAre("out"));
  Graph& g = run.graph();
  // The value operands (axes, begin, perm, ...) and the folded branch's source are gone.
  EXPECT_THAT(g.nodes(), ElementsAre("x", "pooled_mean_reduction_ks", "pooled", "feat", "left",
                                     "right", "swapped", "logits", "grid", "turned", "wt", "out"));
  const std::vector<std::pair<std::string, std::string>> chain = {
      {"pooled_mean_reduction_ks", "mean_reduce"}, {"pooled", "reshape"}, {"feat", "reshape"},
      {"left", "slice"}, {"right", "slice"}, {"swapped", "concat"}, {"logits", "slice"},
      {"grid", "reshape"}, {"turned", "transpose"}, {"wt", "constant"}, {"out", "concat"}};
  for (const auto& [name, op] : chain) EXPECT_EQ(run.node(name).at("op"), Value(op)) << name;
  EXPECT_EQ(run.node("pooled").at("output_shape"), Value(IntList{1, 1, 1, 8}));
  EXPECT_EQ(run.node("right").at("begin"), Value(IntList{0, 4}));
  EXPECT_EQ(run.node("logits").at("output_shape"), Value(IntList{1, 6}));
  EXPECT_EQ(run.node("turned").at("output_shape"), Value(IntList{3, 2}));
  EXPECT_EQ(run.node("out").at("output_shape"), Value(IntList{3, 4}));
  EXPECT_EQ(run.node("out").at("values"), Value(TextList{"turned", "wt"}));
  EXPECT_EQ(run.node("wt").at("np_tensor").as_array().to_ints(),
            (std::vector<std::int64_t>{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(g.in_degree("wt"), 0u);
  EXPECT_THAT(g.predecessors("swapped"), ElementsAre("right", "left"));
  EXPECT_THAT(g.predecessors("out"), ElementsAre("turned", "wt"));
  EXPECT_THAT(g.successors("feat"), ElementsAre("left", "right"));
  EXPECT_EQ(g.topological_sort().back(), "out");
}

TEST(ShapeModelsTest, AnOperandWithoutANodeStopsTheImportBeforeAnythingIsAdded) {
  // "u" comes from no operator and is neither input nor constant: no node stands for it.
  const auto with_options = [](BuiltinOperator code, TFLiteModelBuilder& b,
                               std::vector<std::int32_t> inputs, std::vector<std::int32_t> outs) {
    switch (code) {
      case BuiltinOperator::CONCATENATION: b.op(code, inputs, outs, ts::ConcatenationOptionsT{}); break;
      case BuiltinOperator::SQUEEZE: b.op(code, inputs, outs, ts::SqueezeOptionsT{}); break;
      case BuiltinOperator::STRIDED_SLICE: b.op(code, inputs, outs, ts::StridedSliceOptionsT{}); break;
      case BuiltinOperator::MEAN: b.op(code, inputs, outs, ts::ReducerOptionsT{}); break;
      case BuiltinOperator::PACK: b.op(code, inputs, outs, ts::PackOptionsT{}); break;
      case BuiltinOperator::UNPACK: b.op(code, inputs, outs, ts::UnpackOptionsT{}); break;
      default: b.op(code, inputs, outs); break;
    }
  };
  struct Case {
    BuiltinOperator code;
    int data_position;  // where "u" stands among the operands
    int operands;
  };
  for (const Case& c : std::vector<Case>{
           {BuiltinOperator::RESHAPE, 0, 2}, {BuiltinOperator::RESHAPE, 1, 2},
           {BuiltinOperator::SQUEEZE, 0, 1}, {BuiltinOperator::EXPAND_DIMS, 1, 2},
           {BuiltinOperator::TRANSPOSE, 1, 2}, {BuiltinOperator::CONCATENATION, 1, 2},
           {BuiltinOperator::PACK, 1, 2}, {BuiltinOperator::MEAN, 0, 2},
           {BuiltinOperator::SLICE, 2, 3}, {BuiltinOperator::STRIDED_SLICE, 3, 4},
           {BuiltinOperator::SPLIT, 1, 2}, {BuiltinOperator::SPLIT_V, 2, 3},
           {BuiltinOperator::UNPACK, 0, 1}, {BuiltinOperator::SHAPE, 0, 1},
           {BuiltinOperator::FILL, 1, 2},
       }) {
    TFLiteModelBuilder b;
    b.input("x", TensorType::FLOAT32, {1});
    const int u = b.tensor("u", TensorType::INT32, {1});  // produced by no operator
    std::vector<std::int32_t> operands;
    for (int k = 0; k < c.operands; ++k) {
      operands.push_back(k == c.data_position ? u : int_constant(b, fmt::format("c{}", k), {0}));
    }
    const int y = b.tensor("y", TensorType::FLOAT32, {1});
    with_options(c.code, b, operands, {y});
    b.output(y);
    Walk w(b);
    SCOPED_TRACE(ts::EnumNameBuiltinOperator(c.code));
    expect_missing_operand([&] { w.walk(); }, u);
    EXPECT_TRUE(w.unchanged());
    EXPECT_THAT(w.printed, ElementsAre());
  }
}

// An empty list operand (shape [0], which holds no data and has no node) is the empty list
// where the format gives the empty list a meaning: the shape, permutation or slice bounds of
// a scalar, no axes to reduce, no dimensions to fill, no axes listed for STRIDED_SLICE (every
// axis whole). Where the list must hold an entry per axis of a tensor that has axes, or one
// value (an axis, split sizes), it is refused as before.
TEST(ShapeModelsTest, AnEmptyListOperandIsTheEmptyListWhereTheOperatorTakesOne) {
  struct Case {
    BuiltinOperator code;
    std::vector<std::int32_t> x;
    std::vector<int> operands;  // -1: x, k >= 0: a constant list of k entries (0: empty)
    IntList result;             // the shape of "y"
    std::string error;          // or the start of the error, after "<operator> (operator 0, output 'y')"
  };
  const std::string cannot_take = ": input 1 is 'c1', an empty tensor (shape [0]), which the operator cannot take here";
  for (const Case& c : std::vector<Case>{
           {BuiltinOperator::RESHAPE, {1, 1}, {-1, 0}, {}, ""},
           {BuiltinOperator::RESHAPE, {}, {-1, 0}, {}, ""},
           {BuiltinOperator::TRANSPOSE, {}, {-1, 0}, {}, ""},
           {BuiltinOperator::SLICE, {}, {-1, 0, 0}, {}, ""},
           {BuiltinOperator::STRIDED_SLICE, {}, {-1, 0, 0, 0}, {}, ""},
           {BuiltinOperator::STRIDED_SLICE, {2, 3}, {-1, 0, 0, 0}, {2, 3}, ""},
           {BuiltinOperator::MEAN, {2, 3}, {-1, 0}, {2, 3}, ""},
           {BuiltinOperator::RESHAPE, {2}, {-1, 0}, {}, ": Improper Reshape of the input [2] to []: the element counts do not agree"},
           {BuiltinOperator::TRANSPOSE, {2, 3}, {-1, 0}, {},
            ": its permutation [] does not name each of the 2 axes of its input [2, 3] once"},
           {BuiltinOperator::EXPAND_DIMS, {2}, {-1, 0}, {}, cannot_take},
           {BuiltinOperator::SPLIT_V, {2}, {-1, 0, 1}, {}, cannot_take},
       }) {
    SCOPED_TRACE(std::string(ts::EnumNameBuiltinOperator(c.code)) + " " + ::testing::PrintToString(c.x));
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::FLOAT32, c.x);
    std::vector<std::int32_t> operands;
    for (std::size_t k = 0; k < c.operands.size(); ++k) {
      const std::string name = fmt::format("c{}", k);
      operands.push_back(c.operands[k] < 0    ? x
                         : c.operands[k] == 0 ? b.constant_bytes(name, TensorType::INT32, {0}, {})
                                              : int_constant(b, name, std::vector<std::int32_t>(
                                                                          static_cast<std::size_t>(c.operands[k]), 0)));
    }
    const int y = b.tensor("y", TensorType::FLOAT32, int32s(c.result));
    if (c.code == BuiltinOperator::STRIDED_SLICE) {
      b.op(c.code, operands, {y}, ts::StridedSliceOptionsT{});
    } else if (c.code == BuiltinOperator::MEAN) {
      b.op(c.code, operands, {y}, ts::ReducerOptionsT{});
    } else {
      b.op(c.code, operands, {y});
    }
    b.output(y);
    Walk w(b);
    const auto [kind, message] = w.error();
    if (c.error.empty()) {
      EXPECT_EQ(message, "");
      EXPECT_EQ(w.shape("y"), c.result);
    } else {
      EXPECT_EQ(message, std::string(ts::EnumNameBuiltinOperator(c.code)) + " (operator 0, output 'y')" + c.error);
      EXPECT_TRUE(w.unchanged());
    }
  }
  // FILL of empty dimensions: a scalar constant.
  TFLiteModelBuilder b;
  const int dims = b.constant_bytes("dims", TensorType::INT32, {0}, {});
  const int y = b.tensor("y", TensorType::FLOAT32, {});
  b.op(BuiltinOperator::FILL, {dims, b.constant<float>("v", {}, {2.5f})}, {y});
  b.output(y);
  Walk w(b);
  w.walk();
  EXPECT_EQ(w.shape("y"), IntList{});
  EXPECT_EQ(w.array("y").shape(), Shape{});
  EXPECT_EQ(w.array("y").to_doubles(), std::vector<double>{2.5});
}

}  // namespace
}  // namespace kestrova_qnf::tflite_reader_test
