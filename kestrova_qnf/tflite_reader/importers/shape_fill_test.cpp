// SHAPE and FILL: "constant" nodes computed at import, without edges or quantisation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/tflite_reader/importers/shape_test_support.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// In all three cases the node must hold the input's dimensions whether or not the input is
// constant. A scalar gives an empty array of shape [0].
TEST(ShapeImportTest, TheInputShapeBecomesAConstant) {
  for (const auto& [shape, constant] : std::vector<std::pair<std::vector<std::int32_t>, bool>>{
           {{1, 224, 224, 3}, false},
           {{1, 224, 224, 3}, true},  // a constant input reads the same
           {{}, false},
       }) {
    TFLiteModelBuilder b;
    // The element count sizes the constant's zeroed buffer: 1 * 224 * 224 * 3 = 150528. With no
    // dimensions it stays 1, as a scalar still holds one element.
    std::int32_t n = 1;
    for (auto d : shape) n *= d;
    const int x = constant ? b.constant<std::int8_t>("x", shape, std::vector<std::int8_t>(
                                                                     static_cast<std::size_t>(n)))
                           : b.input("x", TensorType::FLOAT32, shape);
    // The recorded shape [4] suits the four-dimensional cases but not the scalar, whose result
    // must be [0], so the test fails if the shape is taken from this tensor. Its grid must not
    // reach the node either.
    const int s = b.tensor("s", TensorType::INT32, {4}, Quant::per_tensor(0.5f, 1));
    b.op(BuiltinOperator::SHAPE, {x}, {s});
    b.output(s);
    Walk w(b);
    w.walk();
    const Record& node = w.node("s");
    // Comparing vectors fixes the order of the keys as well as the set, so an added "input" or
    // quantisation key fails here.
    EXPECT_EQ(node.keys(),
              (std::vector<std::string>{"op", "datatype", "output_shape", "np_tensor"}));
    EXPECT_EQ(node.at("op"), Value("constant"));
    EXPECT_EQ(w.shape("s"), (IntList{static_cast<std::int64_t>(shape.size())}));
    EXPECT_EQ(w.array("s").dtype(), dtypes::int32);
    EXPECT_EQ(w.array("s").to_ints(), std::vector<std::int64_t>(shape.begin(), shape.end()));
    EXPECT_EQ(w.graph().in_degree("s"), 0u);
    EXPECT_EQ(w.graph().out_degree("x"), 0u);
    // Later operators find their inputs by tensor index, so the index must lead to the new node's
    // name.
    EXPECT_EQ(w.reader->tensor_map.at(s), "s");
  }
}

// FILL of `value` over `dims`; either operand may be a model input instead of a constant.
ModelBytes fill_model(std::optional<std::vector<std::int32_t>> dims,
                      std::optional<std::vector<std::int32_t>> value,
                      const std::vector<std::int32_t>& stored = {4, 5},
                      TensorType type = TensorType::INT32) {
  TFLiteModelBuilder b;
  // As a model input, the operand has shape [2] and so stands for two dimensions; `stored` must
  // then have two entries, as the default [4, 5] does, for the import to accept it.
  const int d = dims ? int_constant(b, "dims", *dims) : b.input("dims", TensorType::INT32, {2});
  const int v = value ? int_constant(b, "value", *value) : b.input("value", TensorType::INT32, {1});
  // The output has a grid but the int32 value has none. The result takes its grid from the value,
  // so none is expected on the node.
  const int y = b.tensor("y", type, stored, Quant::per_tensor(0.5f, 1));
  b.op(BuiltinOperator::FILL, {d, v}, {y});
  b.output(y);
  return b.finish();
}

TEST(FillImportTest, AnArrayOfOneValue) {
  // The dimensions [2, 3] differ from the recorded [4, 5] on purpose: constant dimensions decide
  // the shape, and no warning is printed.
  Walk w(fill_model(std::vector<std::int32_t>{2, 3}, std::vector<std::int32_t>{7, 8}));
  w.walk();
  EXPECT_THAT(w.printed, ElementsAre());
  EXPECT_EQ(w.node("y").keys(),
            (std::vector<std::string>{"op", "datatype", "output_shape", "np_tensor"}));
  EXPECT_EQ(w.shape("y"), (IntList{2, 3}));
  EXPECT_EQ(w.array("y").shape(), (Shape{2, 3}));
  EXPECT_EQ(w.array("y").dtype(), dtypes::int32);
  EXPECT_EQ(w.array("y").to_ints(), std::vector<std::int64_t>(6, 7));  // the first entry
  EXPECT_EQ(w.graph().in_degree("y"), 0u);

  // The value is converted to the output's type.
  Walk f(fill_model(std::vector<std::int32_t>{3}, std::vector<std::int32_t>{300}, {3},
                    TensorType::FLOAT16));
  f.walk();
  EXPECT_EQ(f.array("y").dtype(), dtypes::float16);
  // Exact comparison works because float16 represents 300 exactly; its steps between 256 and 512
  // are 0.25.
  EXPECT_EQ(f.array("y").to_doubles(), std::vector<double>(3, 300.0));
}

// The general part of the warning is read from the reader, while the shape is written out, so this
// fits only models that keep the default `stored`.
std::string stored_shape_warning(const Walk& w) {
  return "WARNING: FILL (operator 0, output 'y'): " + w.reader->calc_warning_message +
         " The shape taken is [4, 5]: its dimensions operand 'dims' is computed by the model; the "
         "recorded shape has its rank.";
}

TEST(FillImportTest, DimensionsThatAreNoConstantTakeTheStoredShape) {
  Walk w(fill_model(std::nullopt, std::vector<std::int32_t>{1}));
  w.walk();
  EXPECT_THAT(w.printed, ElementsAre(stored_shape_warning(w)));
  EXPECT_EQ(w.shape("y"), (IntList{4, 5}));
  EXPECT_EQ(w.array("y").to_ints(), std::vector<std::int64_t>(20, 1));
  // A recorded shape of another rank than the dimensions give, or with open entries, is
  // refused naming the operator.
  for (const auto& [stored, signature, message] :
       std::vector<std::tuple<std::vector<std::int32_t>, std::optional<std::vector<std::int32_t>>, std::string>>{
           {{4, 5, 6}, std::nullopt, "does not have the entries its dimensions operand 'dims' [2] gives"},
           {{4, 5}, std::vector<std::int32_t>{-1, 5}, "leaves entries open (-1)"},
       }) {
    // Built by hand because fill_model cannot set a shape signature. The second case has the right
    // rank, 2, so the rank check alone would not refuse it.
    TFLiteModelBuilder b;
    const int d = b.input("dims", TensorType::INT32, {2});
    const int v = int_constant(b, "value", {1});
    testsupport::TensorSpec spec;
    spec.name = "y";
    spec.type = TensorType::INT32;
    spec.shape = stored;
    spec.shape_signature = signature;
    const int y = b.tensor(spec);
    b.op(BuiltinOperator::FILL, {d, v}, {y});
    b.output(y);
    Walk r(b);
    const auto [kind, text] = r.error();
    EXPECT_EQ(kind, "ValueError");
    EXPECT_THAT(text, HasSubstr("FILL (operator 0, output 'y')"));
    EXPECT_THAT(text, HasSubstr(message));
    EXPECT_TRUE(r.unchanged());
  }
}

TEST(FillImportTest, ValuesAndSizesThatCannotBeFilledAreRefused) {
  {
    Walk w(fill_model(std::nullopt, std::nullopt));
    EXPECT_EQ(w.error(), std::make_pair(std::string("ValueError"),
                                        std::string("Unable to calculate fill value for node y.")));
    // The dimensions are settled before the value is looked up, so the warning has already been
    // printed when the value is refused.
    EXPECT_THAT(w.printed, ElementsAre(stored_shape_warning(w)));
    EXPECT_TRUE(w.unchanged());
  }
  // A size the model asks for is checked before anything is allocated.
  for (const auto& dims : std::vector<std::vector<std::int32_t>>{
           {1 << 30, 1 << 30},        // far beyond the array size bound
           {1 << 16, 1 << 16, 1 << 16},  // beyond 64 bits
           {2, -3},
       }) {
    // The first case asks for 2^60 int32 elements, or 2^62 bytes, which still fits in 64 bits, so
    // it is the size bound that must refuse it.
    Walk w(fill_model(dims, std::vector<std::int32_t>{1}));
    const auto [kind, message] = w.error();
    EXPECT_EQ(kind, "ValueError");
    // This prefix is added where filled() catches the size error, before it creates the array. It
    // runs while the arguments of add_constant_node are evaluated, so no node has been added yet.
    EXPECT_THAT(message, HasSubstr("Cannot fill node y with shape"));
    EXPECT_TRUE(w.unchanged());
  }
  // A string output holds no numbers.
  Walk s(fill_model(std::vector<std::int32_t>{2}, std::vector<std::int32_t>{1}, {2},
                    TensorType::STRING));
  // The shape [2] is acceptable, so only the element type can cause the refusal; filled() checks
  // it before the size.
  EXPECT_EQ(s.error().first, "TypeError");
  EXPECT_TRUE(s.unchanged());
}

}  // namespace
}  // namespace kestrova_qnf::tflite_reader_test
