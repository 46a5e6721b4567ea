// MEAN: a "mean_reduce" node over constant axes, with a restoring "reshape" under keep_dims.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/tflite_reader/importers/shape_test_support.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A model with one MEAN operator, x and axes in, y out. The constructor finishes the graph, so a
// test only has to walk `b`; the tensor indices stay at hand for lookups such as `tensor_map`.
struct MeanModel {
  TFLiteModelBuilder b;
  int x = -1, axes = -1, y = -1;
  MeanModel(const std::vector<std::int32_t>& shape, const std::vector<std::int32_t>& axis_values,
            bool keep_dims, bool constant_data = false, bool scalar_axes = false) {
    if (constant_data) {
      // Counts up from 1 in row order, so {2, 3} holds 1 to 6 and the expected means can be worked
      // out by hand.
      x = counting_constant(b, "x", shape);
    } else {
      x = b.input("x", TensorType::FLOAT32, shape);
    }
    // The scalar form has shape {} and so holds exactly one value; callers must pass a single axis
    // with it.
    axes = scalar_axes ? b.constant<std::int32_t>("axes", {}, axis_values)
                       : int_constant(b, "axes", axis_values);
    // The recorded shape {1} matches none of the expected results, so a shape check passes only if
    // the importer derives the shape from the input and the axes. The int8 grid makes the
    // quantisation keys appear on the nodes.
    y = b.tensor("y", TensorType::INT8, {1}, Quant::per_tensor(0.5f, 3));
    ts::ReducerOptionsT o;
    o.keep_dims = keep_dims;
    b.op(BuiltinOperator::MEAN, {x, axes}, {y}, o);
    b.output(y);
  }
};

TEST(MeanImportTest, AxesAndShapes) {
  struct Case {
    std::vector<std::int32_t> shape, axes;
    // `stored_axes` is what the node must hold: counted from the front, ascending and without
    // repeats. For rank 4, {2, -3} becomes {2, 1} and is stored as {1, 2}. `reduced` drops those
    // axes from the shape, while `kept` leaves a 1 in their place.
    IntList stored_axes, reduced, kept;
    bool scalar = false;
  };
  for (const Case& c : std::vector<Case>{
           {{1, 7, 7, 64}, {1, 2}, {1, 2}, {1, 64}, {1, 1, 1, 64}},
           {{2, 3, 4}, {-1}, {2}, {2, 3}, {2, 3, 1}},
           {{1, 7, 7, 64}, {2, -3}, {1, 2}, {1, 64}, {1, 1, 1, 64}},
           {{1, 7, 7, 64}, {3, 0}, {0, 3}, {7, 7}, {1, 7, 7, 1}},
           {{2, 3}, {0, 1}, {0, 1}, {}, {1, 1}},
           {{4, 5, 6}, {1}, {1}, {4, 6}, {4, 1, 6}, true},
           {{2, 3, 4}, {1, -2, 1}, {1}, {2, 4}, {2, 1, 4}},  // each axis is reduced once
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.axes));
    for (const bool keep : {false, true}) {
      MeanModel m(c.shape, c.axes, keep, false, c.scalar);
      Walk w(m.b);
      w.walk();
      // Under keep_dims the reduction gives up the name "y" to the reshape after it, so whatever
      // reads the output tensor still finds the final shape under the tensor's own name.
      const std::string reduce = keep ? "y_mean_reduction_ks" : "y";
      const Record& r = w.node(reduce);
      // The vector comparison fixes the order of the keys as well as their presence.
      EXPECT_EQ(r.keys(), (std::vector<std::string>{"op", "input", "axes", "datatype",
                                                    "output_shape", "quant_scale", "zero_point",
                                                    "quant_axis"}));
      EXPECT_EQ(r.at("op"), Value("mean_reduce"));
      EXPECT_EQ(r.at("input"), Value("x"));
      EXPECT_EQ(r.at("axes"), Value(c.stored_axes));
      EXPECT_EQ(r.at("datatype"), Value(dtypes::int8));
      // Without the reduced axes even under keep_dims; only the reshape brings the 1s back.
      EXPECT_EQ(r.at("output_shape"), Value(c.reduced));
      EXPECT_THAT(w.graph().predecessors(reduce), ElementsAre("x"));
      EXPECT_EQ(w.reader->tensor_map.at(m.y), "y");
      if (keep) {
        const Record& y = w.node("y");
        EXPECT_EQ(y.keys(),
                  (std::vector<std::string>{"op", "input", "datatype", "output_shape",
                                            "quant_scale", "zero_point", "quant_axis"}));
        EXPECT_EQ(y.at("op"), Value("reshape"));
        EXPECT_EQ(y.at("input"), Value(reduce));
        EXPECT_EQ(y.at("output_shape"), Value(c.kept));
        // The reshape moves no values, so both nodes must describe the same quantisation grid.
        EXPECT_EQ(y.at("quant_scale"), r.at("quant_scale"));
        EXPECT_THAT(w.graph().predecessors("y"), ElementsAre(reduce));
      }
      EXPECT_EQ(w.shape("x"), IntList(c.shape.begin(), c.shape.end()));
      // The axes are stored in the node as values, so the constant must not feed it as an operand.
      EXPECT_FALSE(w.graph().has_edge("axes", reduce));
    }
  }
}

// A constant input is averaged at once, onto the output's grid (0.5 about 3): the means 2 and
// 5 of [[1, 2, 3], [4, 5, 6]], kept or not as keep_dims says.
TEST(MeanImportTest, AConstantInputIsAveraged) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keep_dims" : "no keep_dims");
    MeanModel m({2, 3}, {1}, keep, true);
    Walk w(m.b);
    w.walk();
    EXPECT_THAT(w.printed, IsEmpty());
    EXPECT_EQ(w.array("y").dtype(), dtypes::int8);
    // Stored integers are mean / 0.5 + 3: 2 / 0.5 + 3 = 7 and 5 / 0.5 + 3 = 13.
    EXPECT_EQ(w.array("y").to_ints(), (std::vector<std::int64_t>{7, 13}));
    // The folded array and the node's recorded shape are checked separately, since they must
    // agree.
    EXPECT_EQ(w.array("y").shape(), keep ? (Shape{2, 1}) : (Shape{2}));
    EXPECT_EQ(w.shape("y"), keep ? (IntList{2, 1}) : (IntList{2}));
  }
}

TEST(MeanImportTest, BadAxesEndInErrorsAndAddNothing) {
  // Rank 3 allows axes -3 to 2; these are the nearest values outside on either side.
  for (const auto& [axes, kind] : std::vector<std::pair<std::vector<std::int32_t>, std::string>>{
           {{3}, "ValueError"},
           {{-4}, "ValueError"},
       }) {
    MeanModel m({2, 3, 4}, axes, true);
    Walk w(m.b);
    // `error()` runs the import and catches what it throws, so `unchanged()` has to come after it.
    EXPECT_EQ(w.error().first, kind);
    EXPECT_TRUE(w.unchanged());
  }
  // Axes that are no constant.
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {2, 3});
  // As a model input this has a node but no values at import time.
  const int axes = b.input("axes", TensorType::INT32, {1});
  const int y = b.tensor("y", TensorType::FLOAT32, {2});
  b.op(BuiltinOperator::MEAN, {x, axes}, {y}, ts::ReducerOptionsT{});
  b.output(y);
  Walk w(b);
  EXPECT_EQ(w.error(),
            std::make_pair(std::string("ValueError"),
                           std::string("MEAN (operator 0, output 'y'): 'axes' is not a constant of the "
                                       "model (it is a model input or computed), but the operator "
                                       "needs its values when the model is converted")));
  EXPECT_TRUE(w.unchanged());
}

// A mean over no axes (an empty axes tensor, which holds no data; a scalar, which has no axis)
// is its input itself, whatever keep_dims says: a reshape to the input's shape on the output's
// grid, a constant's values passed on.
TEST(MeanImportTest, AMeanOverNoAxesIsItsInput) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keep_dims" : "no keep_dims");
    TFLiteModelBuilder e;
    const int x = e.input("x", TensorType::FLOAT32, {2, 3});
    const int axes = e.constant_bytes("axes", TensorType::INT32, {0}, {});
    const int y = e.tensor("y", TensorType::FLOAT32, {2, 3});
    ts::ReducerOptionsT o;
    o.keep_dims = keep;
    e.op(BuiltinOperator::MEAN, {x, axes}, {y}, o);
    // Sharing the empty axes tensor, this second operator covers the constant case in the same
    // walk as the computed one.
    const int s = e.constant<float>("s", {}, {2.5f});
    const int t = e.tensor("t", TensorType::FLOAT32, {});
    e.op(BuiltinOperator::MEAN, {s, axes}, {t}, o);
    e.output(y);
    e.output(t);
    Walk w(e);
    w.walk();
    // Comparing the whole record also shows that no quantisation keys appear, as y has none, and
    // that "y" reads x directly with no reduction node between, even under keep_dims.
    EXPECT_EQ(w.node("y"), (Record{{"op", "reshape"},
                                   {"input", "x"},
                                   {"datatype", dtypes::float32},
                                   {"output_shape", IntList{2, 3}}}));
    EXPECT_THAT(w.graph().predecessors("y"), ElementsAre("x"));
    EXPECT_EQ(w.shape("t"), IntList{});
    // Rank 0 must survive the fold: Shape{} is not the one-element shape {1}.
    EXPECT_EQ(w.node("t").at("np_tensor").as_array().shape(), Shape{});
    EXPECT_EQ(w.node("t").at("np_tensor").as_array().to_doubles(), std::vector<double>{2.5});
    EXPECT_TRUE(w.printed.empty());
  }
}

}  // namespace
}  // namespace kestrova_qnf::tflite_reader_test
