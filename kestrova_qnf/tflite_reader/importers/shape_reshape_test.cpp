// RESHAPE, SQUEEZE and EXPAND_DIMS ("reshape" nodes) and TRANSPOSE ("transpose" node).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/tflite_reader/importers/shape_test_support.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// x -> OP(x, k) -> y, with k an int32 constant (when given) and y an int8 tensor quantised
// per channel.
struct UnaryModel {
  TFLiteModelBuilder b;
  int x = -1, k = -1, y = -1;
  UnaryModel(const std::vector<std::int32_t>& x_shape, std::optional<std::vector<std::int32_t>> k_values,
             const std::vector<std::int32_t>& y_shape = {1}) {
    x = b.input("x", TensorType::FLOAT32, x_shape, Quant::per_tensor(9.f, 9));
    if (k_values) k = int_constant(b, "k", *k_values);
    y = b.tensor("y", TensorType::INT8, y_shape, Quant::per_channel({0.5f, 0.25f}, {1, 2}, 1));
    b.output(y);
  }
  void op(BuiltinOperator code, std::vector<std::int32_t> inputs) { b.op(code, inputs, {y}); }
  template <class Options>
  void op(BuiltinOperator code, std::vector<std::int32_t> inputs, Options options) {
    b.op(code, inputs, {y}, options);
  }
};

// The shape a single-operator model gives its output, or the error it raises.
struct ShapeCase {
  IntList in;
  std::vector<std::int32_t> operand;
  IntList out;               // expected output_shape when no error
  std::string error = "";    // expected error kind
};

template <class MakeOp>
void check_shapes(const std::vector<ShapeCase>& cases, MakeOp make_op) {
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in) + " with " + ::testing::PrintToString(c.operand));
    UnaryModel m(int32s(c.in), c.operand);
    make_op(m);
    Walk w(m.b);
    const auto [kind, message] = w.error();
    EXPECT_EQ(kind, c.error) << message;
    if (c.error.empty()) {
      EXPECT_EQ(w.shape("y"), c.out);
      EXPECT_EQ(w.shape("x"), c.in);  // the input's own shape is left alone
    } else {
      EXPECT_TRUE(w.unchanged());
    }
  }
}

TEST(ReshapeImportTest, RequestedShapesResolveAgainstTheInput) {
  check_shapes(
      {
          {{1, 4, 4, 8}, {1, -1}, {1, 128}},
          {{1, 4, 4, 8}, {-1, 128}, {1, 128}},
          {{1, 4, 4, 8}, {1, 4, 32}, {1, 4, 32}},
          {{-1, 4, 4, 8}, {-1, 128}, {1, 128}},  // an unknown batch stays out of the count
          {{2, 3, 4}, {0, 12}, {2, 12}},         // 0 copies the input's entry
          {{2, 3, 4}, {0, 0, 4}, {2, 3, 4}},
          {{-1, 4}, {0, 2, 2}, {-1, 2, 2}},
          {{2, 3, 4}, {0, -1}, {2, 12}},  // copied entries count, so the size is kept
          {{2, 3}, {6}, {6}},
          {{2, 0, 3}, {-1, 3}, {0, 3}},
          {{2, 3, 4}, {5, -1}, {}, "ValueError"},
          // The element count must be kept where the input shape is known.
          {{2, 3, 4}, {2, 3}, {}, "ValueError"},
          {{2, 3}, {-1, -1}, {}, "ValueError"},
          {{2, 3}, {-2, 3}, {}, "ValueError"},
          {{2, 3}, {0, 0, 0}, {}, "ValueError"},  // 0 copies an entry the input lacks
          {{2, 3}, {1 << 30, 1 << 30, 1 << 30, 8}, {}, "ValueError"},  // beyond 64 bits
      },
      [](UnaryModel& m) { m.op(BuiltinOperator::RESHAPE, {m.x, m.k}); });
}

TEST(ReshapeImportTest, NodeEdgeAndQuantisationOfTheOutputTensor) {
  UnaryModel m({1, 4, 4, 8}, std::vector<std::int32_t>{1, -1});
  m.op(BuiltinOperator::RESHAPE, {m.x, m.k});
  Walk w(m.b);
  w.walk();
  EXPECT_THAT(w.printed, ElementsAre());
  const Record& y = w.node("y");
  EXPECT_EQ(y.keys(), (std::vector<std::string>{"op", "input", "datatype", "format",
                                                "output_shape", "quant_scale", "zero_point",
                                                "quant_axis"}));
  EXPECT_EQ(y.at("op"), Value("reshape"));
  EXPECT_EQ(y.at("input"), Value("x"));
  EXPECT_EQ(y.at("datatype"), Value(dtypes::int8));
  EXPECT_EQ(y.at("format"), Value("none"));
  EXPECT_EQ(y.at("quant_scale").as_array().to_doubles(), (std::vector<double>{0.5, 0.25}));
  EXPECT_EQ(y.at("zero_point").as_array().to_ints(), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(y.at("quant_axis"), Value(1));
  EXPECT_THAT(w.graph().predecessors("y"), ElementsAre("x"));  // none from the shape
  EXPECT_EQ(w.reader->tensor_map.at(m.y), "y");
}

TEST(ReshapeImportTest, AShapeThatIsNoConstantFallsBackToTheStoredShape) {
  // A shape computed at run time, and a RESHAPE that holds its shape only in its options.
  for (const bool single_input : {false, true}) {
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::FLOAT32, {2, 3, 4});
    const int s = b.input("s", TensorType::INT32, {2});
    const int y = b.tensor("y", TensorType::FLOAT32, {6, 4});
    b.op(BuiltinOperator::RESHAPE, single_input ? std::vector<int>{x} : std::vector<int>{x, s},
         {y});
    b.output(y);
    Walk w(b);
    w.walk();
    EXPECT_THAT(w.printed,
                ElementsAre("WARNING: RESHAPE (operator 0, output 'y'): " +
                            w.reader->calc_warning_message + " The shape taken is [6, 4]: " +
                            (single_input ? std::string("it has no shape operand")
                                          : std::string("its shape operand 's' is computed by the model")) +
                            "; the element count agrees with the input [2, 3, 4]."))
        << single_input;
    EXPECT_EQ(w.shape("y"), (IntList{6, 4}));
  }
  // An entry the model leaves open (-1 in the shape signature) is computed from the
  // element count where the input is fully known, and refused where it is not.
  for (const auto& [input, signature, out, error] :
       std::vector<std::tuple<std::vector<std::int32_t>, std::vector<std::int32_t>, IntList, std::string>>{
           {{2, 3, 4}, {-1, 4}, {6, 4}, ""},
           {{2, 3, 4}, {-1, -1}, {}, "more than one entry is open"},
           {{-1, 3, 4}, {-1, 4}, {}, "is not fully known"},
       }) {
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::FLOAT32, input);
    const int s = b.input("s", TensorType::INT32, {2});
    testsupport::TensorSpec spec;
    spec.name = "y";
    spec.shape = std::vector<std::int32_t>{1, 4};
    spec.shape_signature = signature;
    const int y = b.tensor(spec);
    b.op(BuiltinOperator::RESHAPE, {x, s}, {y});
    b.output(y);
    Walk w(b);
    const auto [kind, message] = w.error();
    if (error.empty()) {
      EXPECT_EQ(kind, "") << message;
      EXPECT_EQ(w.shape("y"), out);
    } else {
      EXPECT_EQ(kind, "ValueError");
      EXPECT_THAT(message, HasSubstr("RESHAPE (operator 0, output 'y')"));
      EXPECT_THAT(message, HasSubstr(error));
      EXPECT_TRUE(w.unchanged());
    }
  }
  // The stored shape passes the same checks.
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {2, 3, 4});
  const int s = b.input("s", TensorType::INT32, {2});
  const int y = b.tensor("y", TensorType::FLOAT32, {5, 4});
  b.op(BuiltinOperator::RESHAPE, {x, s}, {y});
  b.output(y);
  Walk w(b);
  EXPECT_EQ(w.error(), std::make_pair(std::string("ValueError"),
                                      std::string("RESHAPE (operator 0, output 'y'): Improper "
                                                  "Reshape of the input [2, 3, 4] to [5, 4]: the "
                                                  "element counts do not agree")));
  EXPECT_TRUE(w.unchanged());
}

TEST(ReshapeImportTest, AConstantIsReshapedInPlaceOfItsStorage) {
  TFLiteModelBuilder b;
  const int c = b.constant<std::int16_t>("c", {2, 3}, {1, 2, 3, 4, 5, 6});
  // A shape constant stored as [1, 2] reads like the one-dimensional [3, 2].
  const int k = b.constant<std::int32_t>("k", {1, 2}, {3, 2});
  const int y = b.tensor("y", TensorType::FLOAT32, {3, 2});
  b.op(BuiltinOperator::RESHAPE, {c, k}, {y});
  b.output(y);
  Walk w(b);
  w.walk();
  const NdArray folded = w.array("y");
  EXPECT_EQ(folded.shape(), (Shape{3, 2}));
  EXPECT_EQ(folded.dtype(), dtypes::int16);  // no conversion to the node's datatype
  EXPECT_EQ(folded.to_ints(), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(folded.shares_storage_with(w.array("c")));
  EXPECT_EQ(w.shape("y"), (IntList{3, 2}));
}

TEST(SqueezeImportTest, ListedDimensionsGo) {
  const auto squeeze = [](std::vector<std::int32_t> dims) {
    return [dims](UnaryModel& m) {
      ts::SqueezeOptionsT o;
      o.squeeze_dims = dims;
      m.op(BuiltinOperator::SQUEEZE, {m.x}, o);
    };
  };
  // operand: the squeeze dimensions
  for (const auto& c : std::vector<ShapeCase>{
           {{1, 1, 1, 8}, {1, 2}, {1, 8}},
           {{1, 1, 1, 8}, {2, 1}, {1, 8}},
           {{1, 1, 1, 8}, {1, 1}, {1, 1, 8}},
           {{1, 8, 1}, {2}, {1, 8}},
           {{1, 8, 1}, {0, 2}, {8}},
           {{1, 8, 1}, {-1}, {1, 8}},  // negative entries count from the end
           {{1, 8, 1}, {-3}, {8, 1}},
           // TFLite refuses a listed dimension whose extent is not 1, or outside the shape.
           {{1, 5, 1}, {1}, {}, "ValueError"},
           {{1, 8}, {2}, {}, "ValueError"},
           {{1, 8, 1}, {-4}, {}, "ValueError"},
           {{1, 8, 1, 1}, {}, {8}},  // an empty list squeezes every dimension of size 1
           {{8, 3}, {}, {8, 3}},
       }) {
    check_shapes({{c.in, {}, c.out, c.error}}, squeeze(c.operand));
  }
  // An options table without a list squeezes every dimension of size 1 as well.
  check_shapes({{{1, 8, 1}, {}, {8}}}, [](UnaryModel& m) {
    m.op(BuiltinOperator::SQUEEZE, {m.x}, ts::SqueezeOptionsT{});
  });
  // No options table at all: the defaults, as TFLite reads it.
  check_shapes({{{1, 8, 1}, {}, {8}}},
               [](UnaryModel& m) { m.op(BuiltinOperator::SQUEEZE, {m.x}); });
}

TEST(SqueezeImportTest, NodeKeysAndConstant) {
  TFLiteModelBuilder b;
  const int c = b.constant<std::int8_t>("c", {1, 3, 1}, {4, 5, 6});
  const int y = b.tensor("y", TensorType::FLOAT32, {3});
  ts::SqueezeOptionsT o;
  o.squeeze_dims = {0, 2};
  b.op(BuiltinOperator::SQUEEZE, {c}, {y}, o);
  b.output(y);
  Walk w(b);
  w.walk();
  EXPECT_EQ(w.node("y").keys(),
            (std::vector<std::string>{"op", "input", "datatype", "output_shape", "np_tensor"}));
  EXPECT_EQ(w.array("y").shape(), (Shape{3}));
  EXPECT_EQ(w.array("y").dtype(), dtypes::int8);
  EXPECT_EQ(w.array("y").to_ints(), (std::vector<std::int64_t>{4, 5, 6}));
  EXPECT_THAT(w.graph().predecessors("y"), ElementsAre("c"));
}

TEST(ExpandDimsImportTest, TheNewDimensionIsInsertedAtTheAxis) {
  std::vector<ShapeCase> cases;
  for (const auto& [axis, out] : std::vector<std::pair<std::int32_t, IntList>>{
           {0, {1, 1, 8, 8, 3}},
           {2, {1, 8, 1, 8, 3}},
           {4, {1, 8, 8, 3, 1}},
           {-1, {1, 8, 8, 3, 1}},
           {-5, {1, 1, 8, 8, 3}},
       }) {
    cases.push_back({{1, 8, 8, 3}, {axis}, out});
  }
  // Outside [-(rank + 1), rank]: refused, as TFLite refuses it.
  for (const std::int32_t axis : {5, 6, -6, -10}) {
    cases.push_back({{1, 8, 8, 3}, {axis}, {}, "ValueError"});
  }
  cases.push_back({{1, 8, 8, 3}, {2, 0}, {1, 8, 1, 8, 3}});  // further entries are ignored
  check_shapes(cases, [](UnaryModel& m) { m.op(BuiltinOperator::EXPAND_DIMS, {m.x, m.k}); });
}

TEST(ExpandDimsImportTest, ScalarAxisConstantAndFold) {
  TFLiteModelBuilder b;
  const int c = counting_constant(b, "c", {2, 3});
  const int axis = b.constant<std::int64_t>("axis", {}, {1});  // a scalar
  const int y = b.tensor("y", TensorType::FLOAT32, {2, 1, 3});
  b.op(BuiltinOperator::EXPAND_DIMS, {c, axis}, {y});
  b.output(y);
  Walk w(b);
  w.walk();
  EXPECT_EQ(w.node("y").keys(), (std::vector<std::string>{"op", "input", "datatype", "format",
                                                          "output_shape", "np_tensor"}));
  EXPECT_EQ(w.shape("y"), (IntList{2, 1, 3}));
  EXPECT_EQ(w.array("y").shape(), (Shape{2, 1, 3}));
  EXPECT_EQ(w.array("y").to_ints(), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
}

TEST(TransposeImportTest, ThePermutationOrdersTheDimensions) {
  check_shapes(
      {
          {{1, 224, 224, 3}, {0, 3, 1, 2}, {1, 3, 224, 224}},
          {{1, 3, 224, 224}, {0, 2, 3, 1}, {1, 224, 224, 3}},
          {{4, 5, 6}, {1, -1, 0}, {5, 6, 4}},
          // A list that does not name each axis once is no permutation, constant data or not.
          {{4, 5, 6}, {1, -1}, {}, "ValueError"},
          {{4, 5}, {0, 0}, {}, "ValueError"},
          {{4, 5}, {1, 0, 1}, {}, "ValueError"},
          {{1, 2, 3, 4}, {0, 4}, {}, "ValueError"},
      },
      [](UnaryModel& m) { m.op(BuiltinOperator::TRANSPOSE, {m.x, m.k}); });
}

TEST(TransposeImportTest, NodeKeysAndConstant) {
  TFLiteModelBuilder b;
  const int c = counting_constant(b, "c", {2, 3});
  const int perm = b.constant<std::int32_t>("perm", {1, 2}, {1, 0});
  const int y = b.tensor("y", TensorType::FLOAT32, {3, 2}, Quant::per_tensor(0.5f, 3));
  b.op(BuiltinOperator::TRANSPOSE, {c, perm}, {y});
  b.output(y);
  Walk w(b);
  w.walk();
  EXPECT_EQ(w.node("y").keys(),
            (std::vector<std::string>{"op", "input", "axes", "datatype", "output_shape",
                                      "quant_scale", "zero_point", "quant_axis", "np_tensor"}));
  EXPECT_EQ(w.ints("y", "axes"), (IntList{1, 0}));
  EXPECT_EQ(w.array("y").shape(), (Shape{3, 2}));
  EXPECT_EQ(w.array("y").to_ints(), (std::vector<std::int64_t>{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(w.array("y").dtype(), dtypes::float32);
}

TEST(ReshapeFamilyImportTest, ValueOperandsThatAreNoConstantsAreRefused) {
  struct Case {
    BuiltinOperator code;
    std::string kind, message;
  };
  for (const Case& c : std::vector<Case>{
           {BuiltinOperator::EXPAND_DIMS, "ValueError", "Cannot determine dimension to expand: y"},
           {BuiltinOperator::TRANSPOSE, "ValueError",
            "Unable to retrieve perm values from node v."},
       }) {
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::FLOAT32, {2, 3});
    const int v = b.input("v", TensorType::INT32, {2});
    const int y = b.tensor("y", TensorType::FLOAT32, {3, 2});
    b.op(c.code, {x, v}, {y});
    b.output(y);
    Walk w(b);
    EXPECT_EQ(w.error(), std::make_pair(c.kind, c.message));
    EXPECT_TRUE(w.unchanged());
  }
}

}  // namespace
}  // namespace kestrova_qnf::tflite_reader_test
