// QuantizeLinear and DequantizeLinear, on models run through the reader.
#include <gtest/gtest.h>

#include "kestrova_qnf/onnx_reader/importers/layout_test_support.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

using namespace layout_test;

struct QuantCase {
  const char* what;
  const char* op_type;
  Ints shape;
  std::string zero_point;  // "int8", "uint8", "" (two inputs) or "empty" (an empty name)
  std::optional<std::int64_t> axis;
  DType datatype;
  DType zero_point_type;
  std::int64_t quant_axis;
};

ModelBytes quant_model(const QuantCase& c, bool constant_input = false) {
  ONNXModelBuilder b;
  if (constant_input) {
    b.initializer(counting("x", c.shape));
  } else {
    b.input("x", TP::FLOAT, dims_of(c.shape));
  }
  b.initializer(tensor<float>("s", {1}, {0.5f}));
  std::vector<std::string> inputs{"x", "s"};
  if (c.zero_point == "int8") b.initializer(tensor<std::int8_t>("z", {1}, {-3}));
  if (c.zero_point == "uint8") b.initializer(tensor<std::uint8_t>("z", {1}, {3}));
  if (c.zero_point == "int8" || c.zero_point == "uint8") inputs.push_back("z");
  if (c.zero_point == "empty") inputs.push_back("");
  std::vector<onnx::AttributeProto> attrs;
  if (c.axis) attrs.push_back(attribute("axis", *c.axis));
  b.node(c.op_type, inputs, {"y"}, attrs);
  b.output("y");
  // Kept, to compare arrays with.
  b.output("s");
  if (c.zero_point == "int8" || c.zero_point == "uint8") b.output("z");
  return b.finish();
}

TEST(ONNXQuantizeDequantize, Records) {
  const std::vector<QuantCase> cases = {
      {"quantize, two inputs",
       "QuantizeLinear",
       {1, 3, 4, 4},
       "",
       std::nullopt,
       dtypes::uint8,
       dtypes::uint8,
       1},
      {"quantize, omitted zero point",
       "QuantizeLinear",
       {1, 3, 4, 4},
       "empty",
       std::nullopt,
       dtypes::uint8,
       dtypes::uint8,
       1},
      {"quantize, int8 zero point",
       "QuantizeLinear",
       {1, 3, 4, 4},
       "int8",
       std::nullopt,
       dtypes::int8,
       dtypes::int8,
       1},
      {"dequantize, two inputs",
       "DequantizeLinear",
       {1, 3, 4, 4},
       "",
       std::nullopt,
       dtypes::float32,
       dtypes::int32,
       1},
      {"dequantize, int8 zero point",
       "DequantizeLinear",
       {1, 3, 4, 4},
       "int8",
       std::nullopt,
       dtypes::float32,
       dtypes::int8,
       1},
      {"axis 1 on one dimension",
       "QuantizeLinear",
       {8},
       "uint8",
       std::nullopt,
       dtypes::uint8,
       dtypes::uint8,
       1},
      {"axis -1", "DequantizeLinear", {1, 3, 4, 4}, "uint8", -1, dtypes::float32, dtypes::uint8, 3},
      {"axis -1, five dimensions",
       "QuantizeLinear",
       {1, 8, 4, 16, 16},
       "int8",
       -1,
       dtypes::int8,
       dtypes::int8,
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AsImported m(quant_model(c), nchw());
    const Record& y = m.node("y");
    EXPECT_EQ(y.at("op").as_text(),
              std::string(c.op_type) == "QuantizeLinear" ? "quant" : "dequant");
    EXPECT_EQ(y.at("x").as_text(), "x");
    EXPECT_TRUE(
        y.at("quant_scale").as_array().shares_storage_with(m.node("s").at("np_tensor").as_array()));
    EXPECT_EQ(y.at("zero_point").as_array().dtype(), c.zero_point_type);
    if (c.zero_point == "int8" || c.zero_point == "uint8") {
      EXPECT_TRUE(y.at("zero_point")
                      .as_array()
                      .shares_storage_with(m.node("z").at("np_tensor").as_array()));
    } else {
      EXPECT_EQ(y.at("zero_point").as_array().to_doubles(), (std::vector<double>{0}));
    }
    EXPECT_EQ(y.at("quant_axis").as_int(), c.quant_axis);
    EXPECT_EQ(y.at("datatype").as_dtype(), c.datatype);
    EXPECT_EQ(y.at("format").as_text(), c.shape.size() == 4 ? "nchw" : "none");
    if (c.shape.size() == 5) {
      EXPECT_EQ(y.at("base_shape").as_int_list(), c.shape);
      EXPECT_EQ(y.at("output_shape").as_int_list(), Ints(c.shape.begin() + 1, c.shape.end()));
    } else {
      EXPECT_EQ(y.at("output_shape").as_int_list(), c.shape);
    }
    EXPECT_EQ(m.graph().predecessors("y"), (std::vector<std::string>{"x"}));
    EXPECT_FALSE(m.node("x").contains("quant_scale"));
  }
  {
    // A constant input is not folded.
    AsImported m(quant_model(cases[2], true));
    EXPECT_FALSE(m.node("y").contains("np_tensor"));
    EXPECT_EQ(m.graph().predecessors("y"), (std::vector<std::string>{"x"}));
  }
}

TEST(ONNXQuantizeDequantize, Refusals) {
  const auto refused = [](const char* op_type, bool scale_constant, bool zp_constant, Ints shape) {
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, dims_of(shape));
    if (scale_constant) {
      b.initializer(tensor<float>("s", {1}, {0.5f}));
    } else {
      b.input("s", TP::FLOAT, {1});
    }
    if (zp_constant) {
      b.initializer(tensor<std::uint8_t>("z", {1}, {0}));
    } else {
      b.input("z", TP::UINT8, {1});
    }
    b.node(op_type, {"x", "s", "z"}, {"y"});
    b.output("y");
    return import_error<ValueError>(b.finish());
  };
  for (const char* op : {"QuantizeLinear", "DequantizeLinear"}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(refused(op, false, true, {1, 4}), "Cannot retrieve scale for node y.");
    // The zero point is tested first.
    EXPECT_EQ(refused(op, false, false, {1, 4}), "Cannot retrieve zero point for node y.");
    EXPECT_EQ(refused(op, true, true, {2, 8, 4, 16, 16}),
              "Unable to handle, 5-dim layer y, please trim the model before this node.");
  }
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
