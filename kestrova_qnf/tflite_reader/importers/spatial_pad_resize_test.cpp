// PAD, PADV2, RESIZE_BILINEAR and RESIZE_NEAREST_NEIGHBOR: nodes, the constant inputs read
// at import time, quantised models, messages and errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "kestrova_qnf/tflite_reader/importers/spatial_test_support.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds the record expected for an unquantised pad layer whose input is "x". It has no
// quantisation entries, so quantised cases can't use it and list their keys themselves.
Record pad_node(const IntList& head, const IntList& tail, const Value& value, DType datatype,
                const IntList& shape) {
  return Record{{"op", "pad"},    {"input", "x"},         {"head", head},         {"tail", tail},
                {"value", value}, {"datatype", datatype}, {"output_shape", shape}};
}

// The paddings hold [before, after] rows: the first column becomes head, the second tail, and an
// output dimension is input + head + tail. In the symmetric case the rows [1, 1] and [2, 2] turn 4
// x 4 into 4+1+1 = 6 by 4+2+2 = 8. A negative entry crops: 5-1+0 = 4 and 5+0-2 = 3.
TEST(TFLiteSpatialPad, PaddingsGiveHeadTailAndShape) {
  struct Case {
    std::string name;
    Shape32 input;
    Shape32 paddings_shape;
    std::vector<std::int64_t> paddings;
    IntList head, tail, output_shape;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"symmetric", {1, 4, 4, 3}, {4, 2}, {0, 0, 1, 1, 2, 2, 0, 0}, {0, 1, 2, 0}, {0, 1, 2, 0},
       {1, 6, 8, 3}},
      {"asymmetric", {1, 5, 5, 8}, {4, 2}, {0, 0, 0, 1, 0, 1, 0, 0}, {0, 0, 0, 0}, {0, 1, 1, 0},
       {1, 6, 6, 8}},
      {"negative entries shrink", {1, 5, 5, 8}, {4, 2}, {0, 0, -1, 0, 0, -2, 0, 0},
       {0, -1, 0, 0}, {0, 0, -2, 0}, {1, 4, 3, 8}},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The same numbers are stored once as int32 and once as int64, and both must lead to the same
    // node.
    for (const bool int64 : {false, true}) {
      SCOPED_TRACE(c.name + (int64 ? ", int64" : ", int32"));
      TFLiteModelBuilder b;
      const int x = b.input("x", TensorType::FLOAT32, c.input);
      const int p = int64 ? b.constant<std::int64_t>("p", c.paddings_shape, c.paddings)
                          : b.constant<std::int32_t>(
                                "p", c.paddings_shape,
                                std::vector<std::int32_t>(c.paddings.begin(), c.paddings.end()));
      // The declared shape [1] is deliberately not the padded one: the expected output_shape can
      // then come only from the input shape and the paddings.
      const int y = b.tensor("y", TensorType::FLOAT32, {1});
      b.op(BuiltinOperator::PAD, {x, p}, {y});
      b.output(y);
      Walk w(b);
      w.walk();
      EXPECT_EQ(w.node("y"), pad_node(c.head, c.tail, 0, dtypes::float32, c.output_shape));
      // The kind is checked apart from the value, because the fill of a float PAD without input 2
      // is the integer 0 and not 0.0.
      EXPECT_TRUE(w.node("y").at("value").is_int());
      EXPECT_THAT(w.graph().predecessors("y"), ElementsAre("x"));
      // The paddings are read while the operator is imported and end up in head and tail, so no
      // edge may lead from "p" to the layer.
      EXPECT_EQ(w.graph().out_degree("p"), 0u);
      // Tensors are numbered in the order they were added: x is 0, p is 1 and y is 2.
      EXPECT_EQ(w.reader->tensor_map.at(2), "y");
    }
  }
}

// PAD and PADV2 read their operands as TFLite's one kernel for both does: the value is input
// 2's first element where the operator has an input 2, of the constant's own kind (a stored
// integer of a quantised model as it is); without one (none, or absent: -1) it is real 0: the
// integer 0 for a float tensor, the zero point (stored) for a quantised one.
TEST(TFLiteSpatialPad, PadValues) {
  struct Case {
    std::string name;
    BuiltinOperator code;
    TensorType type;
    // Adds the pad value to the model and returns its tensor index. A null function means the
    // operator has just two inputs, while a function that returns -1 gives it a third input marked
    // as absent. Both must end in the default fill.
    std::function<int(TFLiteModelBuilder&)> value;
    Value expected;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"float", BuiltinOperator::PADV2, TensorType::FLOAT32,
       [](TFLiteModelBuilder& b) { return b.constant<float>("v", {1}, {-1.0f}); }, Value(-1.0)},
      {"float scalar", BuiltinOperator::PADV2, TensorType::FLOAT32,
       [](TFLiteModelBuilder& b) { return b.constant<float>("v", {}, {-1.0f}); }, Value(-1.0)},
      {"int8 stored value", BuiltinOperator::PADV2, TensorType::INT8,
       [](TFLiteModelBuilder& b) {
         // Two elements, of which just the first, -128, is used as the fill.
         return b.constant<std::int8_t>("v", {2}, {-128, 5}, Quant::per_tensor(0.5f, -128));
       },
       Value(-128)},
      {"int8 PAD", BuiltinOperator::PAD, TensorType::INT8, nullptr, Value(-128)},
      {"float PAD", BuiltinOperator::PAD, TensorType::FLOAT32, nullptr, Value(0)},
      {"float PAD with a value", BuiltinOperator::PAD, TensorType::FLOAT32,
       [](TFLiteModelBuilder& b) { return b.constant<float>("v", {}, {-5.0f}); }, Value(-5.0)},
      {"int8 PAD with a stored value", BuiltinOperator::PAD, TensorType::INT8,
       [](TFLiteModelBuilder& b) {
         // The stored 7 differs from the zero point -128, so this row shows that input 2 wins over
         // the default. It also shows that the integer is not dequantised, which would give (7 +
         // 128) * 0.5 = 67.5.
         return b.constant<std::int8_t>("v", {}, {7}, Quant::per_tensor(0.5f, -128));
       },
       Value(7)},
      {"int8 PADV2 without a value", BuiltinOperator::PADV2, TensorType::INT8, nullptr, Value(-128)},
      {"float PADV2 without a value", BuiltinOperator::PADV2, TensorType::FLOAT32, nullptr, Value(0)},
      {"int8 PADV2 of an absent value", BuiltinOperator::PADV2, TensorType::INT8,
       [](TFLiteModelBuilder&) { return -1; }, Value(-128)},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFLiteModelBuilder b;
    const Quant q = Quant::per_tensor(0.5f, -128);
    // Float tensors get no quantisation at all, which also decides below whether the three
    // quantisation keys are expected.
    const std::optional<Quant> quant =
        c.type == TensorType::INT8 ? std::optional<Quant>(q) : std::nullopt;
    const int x = b.input("x", c.type, {1, 2, 2, 1}, quant);
    const int p = b.constant<std::int32_t>("p", {4, 2}, {0, 0, 1, 1, 1, 1, 0, 0});
    std::vector<std::int32_t> inputs{x, p};
    // The test for null is needed since calling an empty std::function throws. The value is added
    // after x and p, so its index follows theirs in the input list.
    if (c.value) inputs.push_back(c.value(b));
    const int y = b.tensor("y", c.type, {1, 4, 4, 1}, quant);
    b.op(c.code, inputs, {y});
    b.output(y);
    Walk w(b);
    w.walk();
    const Record& node = w.node("y");
    EXPECT_EQ(node.at("value"), c.expected);
    // Equality alone might let an integer pass for a float, so the kind is compared too: Value(0)
    // is expected for a float PAD without a value, Value(-1.0) for a float constant.
    EXPECT_EQ(node.at("value").kind(), c.expected.kind());
    // Compared as a vector, so the order of the keys counts as well as their names.
    std::vector<std::string> keys{"op",    "input",    "head",        "tail",
                                  "value", "datatype", "output_shape"};
    // A quantised output has these three keys after the seven common ones, ten in all.
    if (quant) keys.insert(keys.end(), {"quant_scale", "zero_point", "quant_axis"});
    EXPECT_EQ(node.keys(), keys);
    EXPECT_THAT(w.graph().predecessors("y"), ElementsAre("x"));
  }
}

// A constant input is padded at once, with the fill the layer would use: input 2 where the
// operator has one (PAD too), else 0.
TEST(TFLiteSpatialPad, ConstantInputAndMalformedInputs) {
  // Both operators run with and without input 2, since the fill must depend on whether the input
  // is there and not on the operator code.
  for (const auto& [code, with_value] : std::vector<std::pair<BuiltinOperator, bool>>{
           {BuiltinOperator::PAD, false}, {BuiltinOperator::PAD, true},
           {BuiltinOperator::PADV2, false}, {BuiltinOperator::PADV2, true}}) {
    SCOPED_TRACE(::testing::Message() << (code == BuiltinOperator::PAD ? "PAD" : "PADV2") << ", value "
                                      << with_value);
    const double fill = with_value ? 0.5 : 0.0;
    TFLiteModelBuilder b;
    const int x = b.constant<float>("x", {1, 2, 2, 1}, {1, 2, 3, 4});
    const int p = b.constant<std::int32_t>("p", {4, 2}, {0, 0, 1, 1, 1, 1, 0, 0});
    std::vector<std::int32_t> inputs{x, p};
    // 0.5 has an exact float form, so the comparison of doubles below needs no tolerance.
    if (with_value) inputs.push_back(b.constant<float>("v", {1}, {0.5f}));
    const int y = b.tensor("y", TensorType::FLOAT32, {1, 4, 4, 1});
    b.op(code, inputs, {y});
    b.output(y);
    Walk w(b);
    w.walk();
    // Nothing may be printed: the reader computes the padded values itself and has no unsupported
    // case to report.
    EXPECT_THAT(w.printed, IsEmpty());
    EXPECT_EQ(w.node("y").at("op"), Value("pad"));
    const double f = fill;
    EXPECT_EQ(w.array("y").shape(), (Shape{1, 4, 4, 1}));
    // Row by row this is f f f f, then f 1 2 f, then f 3 4 f, then f f f f: the 2 x 2 input with a
    // border of one fill value on each side.
    EXPECT_EQ(w.array("y").to_doubles(), (std::vector<double>{f, f, f, f, f, 1, 2, f, f, 3, 4, f, f, f, f, f}));
  }

  struct Case {
    std::string name;
    BuiltinOperator code;
    // Called once x exists, so that a case can add its own tensors to the same model. It returns
    // the full input list of the operator.
    std::function<std::vector<std::int32_t>(TFLiteModelBuilder&, int x)> inputs;
    std::string kind;
    std::string message;
  };
  // Well-formed paddings for cases where something else is at fault. The lambdas that need it
  // capture it by reference, so it has to be declared before the table and outlive it.
  const auto paddings = [](TFLiteModelBuilder& b) {
    return b.constant<std::int32_t>("p", {4, 2}, {0, 0, 1, 1, 1, 1, 0, 0});
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"paddings not constant", BuiltinOperator::PAD,
       [](TFLiteModelBuilder& b, int x) {
         // As a model input "p" has a type and a shape but no stored values, so head and tail
         // can't be worked out.
         return std::vector<std::int32_t>{x, b.input("p", TensorType::INT32, {4, 2})};
       },
       "ValueError", "PAD (operator 0, output 'y'): 'p' is not a constant of the model (it is a model input or computed), but the operator needs its values when the model is converted"},
      {"value not constant", BuiltinOperator::PADV2,
       [&](TFLiteModelBuilder& b, int x) {
         // The paddings are valid here, which leaves the pad value as the one input that can be
         // refused.
         return std::vector<std::int32_t>{x, paddings(b),
                                          b.input("v", TensorType::FLOAT32, {1})};
       },
       "ValueError", "PADV2 (operator 0, output 'y'): 'v' is not a constant of the model (it is a model input or computed), but the operator needs its values when the model is converted"},
      {"more rows than dimensions", BuiltinOperator::PAD,
       [](TFLiteModelBuilder& b, int x) {
         return std::vector<std::int32_t>{
             x, b.constant<std::int32_t>("p", {5, 2}, std::vector<std::int32_t>(10))};
       },
       "IndexError", "The paddings of PAD 'y' must hold one [before, after] row per dimension of its input [1, 2, 2, 1]; "
       "they have the shape [5, 2]"},
      {"fewer rows than dimensions", BuiltinOperator::PAD,
       [](TFLiteModelBuilder& b, int x) {
         // Six zeros fill 3 x 2, one row short of the four dimensions of x. Too few rows are
         // refused, not completed with zeros.
         return std::vector<std::int32_t>{x, b.constant<std::int32_t>("p", {3, 2}, std::vector<std::int32_t>(6))};
       },
       "IndexError", "The paddings of PAD 'y' must hold one [before, after] row per dimension of its input [1, 2, 2, 1]; "
       "they have the shape [3, 2]"},
      {"empty paddings of a tensor that is no scalar", BuiltinOperator::PAD,
       [](TFLiteModelBuilder& b, int x) {
         // Zero rows would suit a tensor of no dimensions, but x has four. The constant is made
         // from raw bytes because it has no elements.
         return std::vector<std::int32_t>{x, b.constant_bytes("p", TensorType::INT32, {0, 2}, {})};
       },
       "IndexError", "The paddings of PAD 'y' must hold one [before, after] row per dimension of its input [1, 2, 2, 1]; "
       "they have the shape [0, 2]"},
      {"paddings of one dimension", BuiltinOperator::PAD,
       [](TFLiteModelBuilder& b, int x) {
         // Four values in one dimension form no [before, after] pairs, even though the length 4
         // equals the rank of x.
         return std::vector<std::int32_t>{x, b.constant<std::int32_t>("p", {4}, {0, 0, 1, 1})};
       },
       "IndexError", "The paddings of PAD 'y' must hold one [before, after] row per dimension of its input [1, 2, 2, 1]; "
       "they have the shape [4]"},
      {"pad value without data", BuiltinOperator::PADV2,
       [&](TFLiteModelBuilder& b, int x) {
         const int p = paddings(b);
         // An input 2 that is present but empty has no first element to read. It is an error and
         // does not fall back to the default fill, unlike an input of index -1.
         return std::vector<std::int32_t>{x, p,
                                          b.constant_bytes("v", TensorType::FLOAT32, {0}, {})};
       },
       "ValueError",
       "PADV2 (operator 0, output 'y'): input 2 is 'v', an empty tensor (shape [0]), which the "
       "operator cannot take here"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::FLOAT32, {1, 2, 2, 1});
    const auto inputs = c.inputs(b, x);
    const int y = b.tensor("y", TensorType::FLOAT32, {1, 4, 4, 1});
    b.op(c.code, inputs, {y});
    b.output(y);
    Walk w(b);
    // error() is called without a walk() before it, and gives the error kind and the whole message
    // as a pair, so a change of wording in the reader has to be made here too.
    EXPECT_EQ(w.error(), std::make_pair(c.kind, c.message));
    EXPECT_TRUE(w.unchanged());
  }

  // A PAD fills with one value: zero points that differ per channel have none.
  TFLiteModelBuilder b;
  // Both scales are equal and the axis 3 has two channels, so the parameters are well formed and
  // differ only in the zero points. With no input 2 the fill would have to be 3 in one channel and
  // 4 in the other.
  const Quant q = Quant::per_channel({0.5f, 0.5f}, {3, 4}, 3);
  const int x = b.input("x", TensorType::INT8, {1, 2, 2, 2}, q);
  const int y = b.tensor("y", TensorType::INT8, {1, 4, 4, 2}, q);
  b.op(BuiltinOperator::PAD, {x, paddings(b)}, {y});
  b.output(y);
  Walk w(b);
  EXPECT_EQ(w.error(), std::make_pair(std::string("ValueError"),
                                      std::string("PAD 'y' pads a tensor whose zero points differ "
                                                  "per channel; a pad layer fills with one value")));
  EXPECT_TRUE(w.unchanged());
}

// x [1, 10, 10, 3] resized to the constant size "size".
ModelBytes resize_model(BuiltinOperator code, const std::vector<std::int32_t>& size, bool flag,
                        bool constant_input = false, std::optional<Quant> quant = std::nullopt) {
  // flag sets align_corners for RESIZE_BILINEAR but half_pixel_centers for
  // RESIZE_NEAREST_NEIGHBOR; the other flag keeps its default, false.
  TFLiteModelBuilder b;
  const int x = constant_input ? zeros_constant(b, "x", {1, 10, 10, 3})
                               : b.input("x", TensorType::FLOAT32, {1, 10, 10, 3});
  // The constant's length follows the vector, so a caller can also pass a size that does not have
  // two values.
  const int s = b.constant<std::int32_t>("size", {static_cast<std::int32_t>(size.size())}, size);
  // Shape [1] is a placeholder that differs from the resized shape, so the tests see the shape
  // worked out from the input and "size". The quantisation goes on the output tensor, not on x.
  const int y = b.tensor("y", TensorType::FLOAT32, {1}, std::move(quant));
  if (code == BuiltinOperator::RESIZE_BILINEAR) {
    ts::ResizeBilinearOptionsT o;
    o.align_corners = flag;
    b.op(code, {x, s}, {y}, o);
  } else {
    // Each resize operator has an options type of its own, and the reader refuses the wrong one,
    // as the last case of this file shows. The branches therefore can't share one object.
    ts::ResizeNearestNeighborOptionsT o;
    o.half_pixel_centers = flag;
    b.op(code, {x, s}, {y}, o);
  }
  b.output(y);
  return b.finish();
}

// TFLite's kernels reject align_corners with half_pixel_centers; so does the reader.
TEST(TFLiteSpatialResize, BothCornerFlagsAreRefused) {
  for (const auto code : {BuiltinOperator::RESIZE_BILINEAR, BuiltinOperator::RESIZE_NEAREST_NEIGHBOR}) {
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::FLOAT32, {1, 10, 10, 3});
    const int s = b.constant<std::int32_t>("size", {2}, {20, 20});
    const int y = b.tensor("y", TensorType::FLOAT32, {1, 20, 20, 3});
    if (code == BuiltinOperator::RESIZE_BILINEAR) {
      ts::ResizeBilinearOptionsT o;
      // Either flag alone is accepted in the other tests; it is the pair that is refused.
      o.align_corners = o.half_pixel_centers = true;
      b.op(code, {x, s}, {y}, o);
    } else {
      ts::ResizeNearestNeighborOptionsT o;
      o.align_corners = o.half_pixel_centers = true;
      b.op(code, {x, s}, {y}, o);
    }
    b.output(y);
    Walk w(b.finish());
    EXPECT_EQ(w.error(),
              std::make_pair(std::string("ValueError"),
                             std::string(code == BuiltinOperator::RESIZE_BILINEAR
                                             ? "RESIZE_BILINEAR"
                                             : "RESIZE_NEAREST_NEIGHBOR") +
                                 " (operator 0, output 'y'): align_corners and half_pixel_centers "
                                 "are both set; TFLite allows at most one of them"));
    EXPECT_TRUE(w.unchanged());
  }
}

TEST(TFLiteSpatialResize, ResizeNodes) {
  for (const bool flag : {false, true}) {
    SCOPED_TRACE(flag);
    // Batch 1 and channels 3 are taken from x, and the two size values go between them: [1, 20,
    // 20, 3]. The mode is 1 for bilinear and 0 for nearest.
    Walk bilinear(resize_model(BuiltinOperator::RESIZE_BILINEAR, {20, 20}, flag));
    bilinear.walk();
    EXPECT_EQ(bilinear.node("y"), (Record{{"op", "resize"},
                                          {"input", "x"},
                                          {"mode", 1},
                                          {"align_corners", flag},
                                          {"half_pixel_centers", false},
                                          {"datatype", dtypes::float32},
                                          {"output_shape", IntList{1, 20, 20, 3}}}));
    EXPECT_THAT(bilinear.graph().predecessors("y"), ElementsAre("x"));
    EXPECT_EQ(bilinear.reader->tensor_map.at(2), "y");

    // 5 and 7 differ, so an exchange of height and width would show in output_shape.
    Walk nearest(resize_model(BuiltinOperator::RESIZE_NEAREST_NEIGHBOR, {5, 7}, flag));
    nearest.walk();
    EXPECT_EQ(nearest.node("y"), (Record{{"op", "resize"},
                                         {"input", "x"},
                                         {"mode", 0},
                                         {"align_corners", false},
                                         {"half_pixel_centers", flag},
                                         {"datatype", dtypes::float32},
                                         {"output_shape", IntList{1, 5, 7, 3}}}));
  }
  // Three size values: five entries, no error.
  Walk three(resize_model(BuiltinOperator::RESIZE_BILINEAR, {2, 3, 4}, false));
  three.walk();
  // The size values are placed between the first and last dimension of x whatever their number: 1,
  // then 2, 3, 4, then 3.
  EXPECT_EQ(three.node("y").at("output_shape"), Value(IntList{1, 2, 3, 4, 3}));
  // The quantisation parameters of the output tensor follow the keys.
  Walk quantised(resize_model(BuiltinOperator::RESIZE_BILINEAR, {20, 20}, false, false,
                              Quant::per_tensor(0.5f, 3)));
  quantised.walk();
  // Seven keys of a plain resize node plus quant_scale, zero_point and quant_axis.
  EXPECT_EQ(quantised.node("y").keys().size(), 10u);
  EXPECT_EQ(quantised.node("y").keys().back(), "quant_axis");
  // After the reader the size constant is gone.
  Imported m(resize_model(BuiltinOperator::RESIZE_BILINEAR, {20, 20}, false));
  EXPECT_THAT(m.graph().nodes(), ElementsAre("x", "y"));
}

// A constant input is resized at once, each output entry taken from the source entries TFLite's
// kernels take (their scales and positions in float): [[1, 2, 3], [4, 5, 6]] by every rule.
TEST(TFLiteSpatialResize, ConstantInputAndMalformedInputs) {
  struct Case {
    const char* what;
    BuiltinOperator code;
    bool align_corners, half_pixel_centers;
    // Height, then width. For nearest without flags the step is input / output: a width of 3
    // resized to 6 steps by 0.5, and the positions 0, 0.5, 1, 1.5, 2, 2.5 round down to columns 0,
    // 0, 1, 1, 2, 2. Aligned corners use (input - 1) / (output - 1): width 5 gives (3-1)/(5-1) =
    // 0.5, and rounding halves up gives columns 0, 1, 1, 2, 2.
    std::vector<std::int32_t> size;
    // Output entries row by row. Bilinear with half-pixel centres samples at (i + 0.5) * step -
    // 0.5: with step 0.5 the first columns lie at -0.25, 0.25 and 0.75. The first is held at the
    // edge, which gives 1, 1.25, 1.75. Without flags the last column lies at 2.5, past the final
    // entry, so 3 is repeated.
    std::vector<double> want;
  };
  using B = BuiltinOperator;
  for (const Case& c : std::vector<Case>{
           {"nearest", B::RESIZE_NEAREST_NEIGHBOR, false, false, {4, 6},
            {1, 1, 2, 2, 3, 3, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 4, 4, 5, 5, 6, 6}},
           {"nearest, half-pixel centres", B::RESIZE_NEAREST_NEIGHBOR, false, true, {3, 2}, {1, 3, 4, 6, 4, 6}},
           {"nearest, aligned corners (halves rounded up)", B::RESIZE_NEAREST_NEIGHBOR, true, false, {3, 5},
            {1, 2, 2, 3, 3, 4, 5, 5, 6, 6, 4, 5, 5, 6, 6}},
           {"bilinear", B::RESIZE_BILINEAR, false, false, {4, 6},
            {1, 1.5, 2, 2.5, 3, 3, 2.5, 3, 3.5, 4, 4.5, 4.5, 4, 4.5, 5, 5.5, 6, 6, 4, 4.5, 5, 5.5, 6, 6}},
           {"bilinear, aligned corners", B::RESIZE_BILINEAR, true, false, {3, 5},
            {1, 1.5, 2, 2.5, 3, 2.5, 3, 3.5, 4, 4.5, 4, 4.5, 5, 5.5, 6}},
           {"bilinear, half-pixel centres", B::RESIZE_BILINEAR, false, true, {4, 6},
            {1,    1.25, 1.75, 2.25, 2.75, 3,    1.75, 2, 2.5, 3,    3.5,  3.75,
             3.25, 3.5,  4,    4.5,  5,    5.25, 4,    4.25, 4.75, 5.25, 5.75, 6}},
       }) {
    SCOPED_TRACE(c.what);
    TFLiteModelBuilder b;
    const int x = b.constant<float>("x", {1, 2, 3, 1}, {1, 2, 3, 4, 5, 6});
    const int s = b.constant<std::int32_t>("size", {2}, c.size);
    // The declared shape is again not the real one; the array's shape must come from "size".
    const int y = b.tensor("y", TensorType::FLOAT32, {1});
    if (c.code == B::RESIZE_BILINEAR) {
      ts::ResizeBilinearOptionsT o;
      o.align_corners = c.align_corners;
      o.half_pixel_centers = c.half_pixel_centers;
      b.op(c.code, {x, s}, {y}, o);
    } else {
      ts::ResizeNearestNeighborOptionsT o;
      o.align_corners = c.align_corners;
      o.half_pixel_centers = c.half_pixel_centers;
      b.op(c.code, {x, s}, {y}, o);
    }
    b.output(y);
    Walk w(b);
    w.walk();
    EXPECT_THAT(w.printed, IsEmpty());
    EXPECT_EQ(w.array("y").shape(), (Shape{1, c.size[0], c.size[1], 1}));
    // The expected values are multiples of 0.25, which float holds exactly, so they are compared
    // without a tolerance.
    EXPECT_EQ(w.array("y").to_doubles(), c.want);
  }
  for (const auto code : {B::RESIZE_BILINEAR, B::RESIZE_NEAREST_NEIGHBOR}) {
    // A constant of no rows (a SLICE of none) has no source entry to take: the layer is left to
    // resize it.
    TFLiteModelBuilder b;
    // x is the output of the SLICE below, not a stored constant, since it is the reader that has
    // to arrive at the empty array.
    const int x = b.tensor("x", TensorType::FLOAT32, {1, 0, 3, 1});
    // The second entry of "sizes" is 0, so the slice keeps no rows of the 2 x 3 constant. SLICE is
    // operator 0, which makes the resize operator 1 in the expected message.
    b.op(B::SLICE,
         {b.constant<float>("c", {1, 2, 3, 1}, {1, 2, 3, 4, 5, 6}), b.constant<std::int32_t>("begin", {4}, {0, 0, 0, 0}),
          b.constant<std::int32_t>("sizes", {4}, {1, 0, 3, 1})},
         {x});
    const int y = b.tensor("y", TensorType::FLOAT32, {1});
    // The operator is added without any options here, and the walk must still get through it.
    b.op(code, {x, b.constant<std::int32_t>("size", {2}, {2, 2})}, {y});
    b.output(y);
    Walk w(b);
    w.walk();
    EXPECT_THAT(w.printed, ElementsAre(not_implemented(ts::EnumNameBuiltinOperator(code), 1, "y")));
    // No values were computed, so the node must be an ordinary layer without a stored array.
    EXPECT_FALSE(w.node("y").contains("np_tensor"));
  }
  {
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::FLOAT32, {1, 10, 10, 3});
    // The shape [2] is known but the two values are not, so no output shape can be worked out at
    // import time.
    const int s = b.input("size", TensorType::INT32, {2});
    const int y = b.tensor("y", TensorType::FLOAT32, {1});
    b.op(BuiltinOperator::RESIZE_BILINEAR, {x, s}, {y}, ts::ResizeBilinearOptionsT());
    b.output(y);
    Walk w(b);
    EXPECT_EQ(w.error(), std::make_pair(std::string("ValueError"),
                                        std::string("RESIZE_BILINEAR (operator 0, output 'y'): 'size'"
                                                    " is not a constant of the model (it is a model input or computed), but the operator needs its values when the model is converted")));
    EXPECT_TRUE(w.unchanged());
  }
  {
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::FLOAT32, {1, 10, 10, 3});
    const int s = b.constant<std::int32_t>("size", {2}, {20, 20});
    const int y = b.tensor("y", TensorType::FLOAT32, {1});
    // Input and size are valid; the options are of the other resize operator's type, and that
    // mismatch alone causes the error.
    b.op(BuiltinOperator::RESIZE_BILINEAR, {x, s}, {y}, ts::ResizeNearestNeighborOptionsT());
    b.output(y);
    Walk w(b);
    // Only the error kind is compared here, not the message.
    EXPECT_EQ(w.error().first, "AttributeError");
    EXPECT_TRUE(w.unchanged());
  }
}

}  // namespace
}  // namespace kestrova_qnf::tflite_reader_test
