// Cast and Mod, on models run through the reader.
#include <gtest/gtest.h>

#include <cmath>

#include "kestrova_qnf/onnx_reader/importers/compute_test_support.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

// Three kinds of model go through import_Cast: constants folded at import, a computed input that
// stays a plain node, and a target type that is refused.
TEST(ONNXCast, FoldsConstantsWithTruncationAndSaturation) {
  struct Case {
    const char* what;
    onnx::TensorProto value;
    std::vector<onnx::AttributeProto> attrs;
    DType datatype;
    // Held as doubles so that one table serves every target type; the element type itself is
    // checked apart, through datatype.
    std::vector<double> folded;
  };
  // Truncation is toward zero, so -1.7 gives -1 where flooring would give -2. Out of int8's range,
  // 300 becomes 127 and -300 becomes -128, and NaN becomes 0. Without "to" the importer keeps the
  // operand's type. With two, its loop overwrites the first before anything is converted: going
  // through int32 would have left 1.0, not 1.5.
  const std::vector<Case> cases = {
      {"int64 to float",
       tensor<std::int64_t>("c", {2}, {2, 3}),
       {attribute("to", 1)},
       dtypes::float32,
       {2.0, 3.0}},
      {"float to int32 truncates",
       tensor<float>("c", {2}, {1.7f, -1.7f}),
       {attribute("to", 6)},
       dtypes::int32,
       {1, -1}},
      {"float to int8 saturates",
       tensor<float>("c", {3}, {300.0f, -300.0f, NAN}),
       {attribute("to", 3)},
       dtypes::int8,
       {127, -128, 0}},
      {"no to keeps the type", tensor<float>("c", {1}, {1.5f}), {}, dtypes::float32, {1.5}},
      {"the last to wins",
       tensor<float>("c", {1}, {1.5f}),
       {attribute("to", 6), attribute("to", 11)},
       dtypes::float64,
       {1.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ONNXModelBuilder b;
    b.initializer(c.value);
    b.node("Cast", {"c"}, {"y"}, c.attrs);
    b.output("y");
    AsImported m(b.finish());
    // The folded node keeps its op; the constant clean-up turns it into a constant later.
    const Record& y = m.node("y");
    EXPECT_EQ(y.at("datatype").as_dtype(), c.datatype);
    const NdArray& folded = y.at("np_tensor").as_array();
    // import_Cast sets the node's datatype and converts the payload in separate steps, so the two
    // are checked separately.
    EXPECT_EQ(folded.dtype(), c.datatype);
    EXPECT_EQ(folded.to_doubles(), c.folded);
    // Folding must leave the operand as it was, since other nodes may read it. The expression
    // knows int64 and float32 inputs only; a case with another input type needs it extended.
    EXPECT_EQ(m.node("c").at("np_tensor").as_array().dtype(),
              c.value.data_type() == TP::INT64 ? dtypes::int64 : dtypes::float32);
  }

  ONNXModelBuilder computed;  // a computed input: a "cast" node without payload, format "none"
  computed.input("x", TP::FLOAT, {1, 3, 4, 4});
  computed.node("Cast", {"x"}, {"y"}, {attribute("to", 7)});
  computed.output("y");
  AsImported m(computed.finish(), nchw());
  // Comparing the whole record also proves that no "np_tensor" was set.
  EXPECT_EQ(m.node("y"), (Record{{"op", "cast"},
                                 {"x", "x"},
                                 {"datatype", dtypes::int64},
                                 {"format", "none"},
                                 {"output_shape", IntList{1, 3, 4, 4}}}));

  ONNXModelBuilder bfloat16;
  bfloat16.input("x", TP::FLOAT, {2});
  bfloat16.node("Cast", {"x"}, {"y"}, {attribute("to", 16)});
  bfloat16.output("y");
  EXPECT_EQ(import_error<ValueError>(bfloat16.finish()),
            "Cast node 'y_node' (output 'y'): it casts to type bfloat16, which the converter cannot hold");
}

// Covers the sign rules, broadcasting and both refusals of import_Mod.
TEST(ONNXMod, SignsAndTypes) {
  struct Case {
    const char* what;
    onnx::TensorProto a, b;
    std::int64_t fmod;
    DType datatype;
    std::vector<double> values;
  };
  // The shape is taken from the number of values, so a single value has shape [1] and its
  // remainder keeps rank 1.
  const auto i64 = [](const char* n, std::vector<std::int64_t> v) {
    return tensor<std::int64_t>(n, {static_cast<std::int64_t>(v.size())}, v);
  };
  const auto f32 = [](const char* n, std::vector<float> v) {
    return tensor<float>(n, {static_cast<std::int64_t>(v.size())}, v);
  };
  // The fmod rows start from the floored remainder and correct it by the divisor where the signs
  // differ: -7 and 3 give 2, then 2 - 3 = -1; 7 and -3 give -2, then -2 + 3 = 1; -5.5 and 2 give
  // 0.5, then -1.5. In the broadcast row, -8 mod 4 is 0.
  const std::vector<Case> cases = {
      {"7 mod 3", i64("a", {7}), i64("b", {3}), 0, dtypes::int64, {1}},
      {"-7 mod 3", i64("a", {-7}), i64("b", {3}), 0, dtypes::int64, {2}},
      {"7 mod -3", i64("a", {7}), i64("b", {-3}), 0, dtypes::int64, {-2}},
      {"-7 fmod 3", i64("a", {-7}), i64("b", {3}), 1, dtypes::int64, {-1}},
      {"7 fmod -3", i64("a", {7}), i64("b", {-3}), 1, dtypes::int64, {1}},
      {"element-wise", i64("a", {7, 8}), i64("b", {3, 5}), 0, dtypes::int64, {1, 3}},
      {"broadcast divisor", i64("a", {7, -8, 9}), i64("b", {4}), 0, dtypes::int64, {3, 0, 1}},
      {"5.5 mod 2", f32("a", {5.5f}), f32("b", {2.0f}), 0, dtypes::float32, {1.5}},
      {"-5.5 mod 2", f32("a", {-5.5f}), f32("b", {2.0f}), 0, dtypes::float32, {0.5}},
      {"-5.5 fmod 2", f32("a", {-5.5f}), f32("b", {2.0f}), 1, dtypes::float32, {-1.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ONNXModelBuilder b;
    b.initializer(c.a);
    b.initializer(c.b);
    b.node("Mod", {"a", "b"}, {"y"}, {attribute("fmod", c.fmod)});
    b.output("y");
    AsImported m(b.finish());
    const Record& y = m.node("y");
    // Unlike a folded Cast, which keeps its op, Mod adds its result as a constant straight away.
    EXPECT_EQ(y.at("op").as_text(), "constant");
    EXPECT_EQ(y.at("datatype").as_dtype(), c.datatype);
    EXPECT_EQ(y.at("output_shape").as_int_list(),
              IntList{static_cast<std::int64_t>(c.values.size())});
    EXPECT_EQ(y.at("np_tensor").as_array().to_doubles(), c.values);
    // The remainder is already computed, so no edge may tie the constant to its operands.
    EXPECT_EQ(m.graph().in_degree("y"), 0u);
  }

  // Only the second divisor is 0: a single zero element is enough to refuse the node, for floats
  // as well as integers. "fmod" is left out here, so its default of 0 applies.
  for (const bool integer : {true, false}) {
    SCOPED_TRACE(integer ? "integer zero divisor" : "float zero divisor");
    ONNXModelBuilder b;
    b.initializer(integer ? i64("a", {7, 8}) : f32("a", {7, 8}));
    b.initializer(integer ? i64("b", {3, 0}) : f32("b", {3, 0}));
    b.node("Mod", {"a", "b"}, {"y"});
    b.output("y");
    EXPECT_NE(import_error<ValueError>(b.finish()).find("the divisor holds 0"), std::string::npos);
  }
  // One constant operand is not enough; the message names the first operand without a payload,
  // here 'a'.
  ONNXModelBuilder computed;
  computed.input("a", TP::INT64, {1});
  computed.initializer(i64("b", {3}));
  computed.node("Mod", {"a", "b"}, {"y"});
  computed.output("y");
  EXPECT_EQ(import_error<ValueError>(computed.finish()),
            "Mod node 'y_node' (output 'y'): its operand 'a' is computed by the model; no layer computes a remainder, "
            "so Mod converts only where both operands are constants");
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
