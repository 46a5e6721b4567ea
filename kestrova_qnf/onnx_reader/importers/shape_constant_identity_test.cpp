// Constant, ConstantOfShape, Shape and Identity, on models run through the reader.
#include <gtest/gtest.h>

#include "kestrova_qnf/onnx_reader/importer_table.hpp"
#include "kestrova_qnf/onnx_reader/importers/layout_test_support.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

using namespace layout_test;

ModelBytes constant_model(std::vector<onnx::AttributeProto> attrs) {
  ONNXModelBuilder b;
  b.node("Constant", {}, {"c"}, std::move(attrs));
  b.output("c");
  return b.finish();
}

TEST(ONNXConstant, ValueForms) {
  struct Case {
    const char* what;
    std::vector<onnx::AttributeProto> attrs;
    DType datatype;
    Ints shape;
    std::vector<double> values;
    Ints held = {};  // five or more dimensions whose first extent is 1, held as four
  };
  const std::vector<Case> cases = {
      {"raw float32",
       {attribute("value", tensor<float>("t", {2, 3}, {1, 2, 3, 4, 5, 6}))},
       dtypes::float32,
       {2, 3},
       {1, 2, 3, 4, 5, 6}},
      // A scalar keeps rank 0 as the model's output (nodes that read it read it as [1]).
      {"scalar int64 in int64_data",
       {attribute("value", tensor<std::int64_t>("t", {}, {7}, Storage::typed))},
       dtypes::int64,
       {},
       {7}},
      {"int8 in int32_data",
       {attribute("value", tensor<std::int8_t>("t", {3}, {-1, 0, 5}, Storage::typed))},
       dtypes::int8,
       {3},
       {-1, 0, 5}},
      {"uint8 in int32_data",
       {attribute("value", tensor<std::uint8_t>("t", {2}, {200, 1}, Storage::typed))},
       dtypes::uint8,
       {2},
       {200, 1}},
      {"int16 in int32_data",
       {attribute("value", tensor<std::int16_t>("t", {2}, {-300, 4}, Storage::typed))},
       dtypes::int16,
       {2},
       {-300, 4}},
      {"empty", {attribute("value", tensor<float>("t", {0}, {}))}, dtypes::float32, {0}, {}},
      {"five dimensions are held as four, as an initializer's are",
       {attribute("value", tensor<float>("t", {1, 1, 1, 1, 2}, {1, 2}))},
       dtypes::float32,
       {1, 1, 1, 1, 2},
       {1, 2},
       {1, 1, 1, 2}},
      {"other attributes are passed over",
       {attribute("note", 3), attribute("value", tensor<float>("t", {1}, {2}))},
       dtypes::float32,
       {1},
       {2}},
      {"value_float", {attribute("value_float", 0.5f)}, dtypes::float32, {}, {0.5}},
      {"value_ints", {attribute("value_ints", Ints{4, -1})}, dtypes::int64, {2}, {4, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AsImported m(constant_model(c.attrs));
    const Record& r = m.node("c");
    EXPECT_EQ(r.at("op").as_text(), "constant");
    EXPECT_EQ(r.at("datatype").as_dtype(), c.datatype);
    EXPECT_EQ(r.at("format").as_text(), "none");
    const Ints& held = c.held.empty() ? c.shape : c.held;
    EXPECT_EQ(r.at("output_shape").as_int_list(), held);
    EXPECT_EQ(r.contains("base_shape"), !c.held.empty());
    EXPECT_EQ(onnx_reader::shape_of(r), c.shape);
    const NdArray& a = r.at("np_tensor").as_array();
    EXPECT_EQ(a.dtype(), c.datatype);
    EXPECT_EQ(a.shape(), held);
    EXPECT_EQ(a.to_doubles(), c.values);
  }
}

TEST(ONNXConstant, WithoutAReadableValue) {
  EXPECT_EQ(import_error<ValueError>(constant_model({})), "Constant node 'c' carries no value");
  EXPECT_NE(import_error<ValueError>(constant_model({attribute("value_string", "x")}))
                .find("'value_string'"),
            std::string::npos);
  // Dims that the data does not fill.
  import_error<ValueError>(
      constant_model({attribute("value", tensor<float>("t", {2, 2}, {1, 2, 3}))}));
}

ModelBytes constant_of_shape(const onnx::TensorProto& shape,
                             std::optional<onnx::TensorProto> value) {
  ONNXModelBuilder b;
  b.initializer(shape);
  std::vector<onnx::AttributeProto> attrs;
  if (value) attrs.push_back(attribute("value", *value));
  b.node("ConstantOfShape", {shape.name()}, {"c"}, attrs);
  b.output("c");
  return b.finish();
}

TEST(ONNXConstantOfShape, ShapesAndValues) {
  struct Case {
    const char* what;
    Ints shape;
    std::optional<onnx::TensorProto> value;
    std::int64_t batch;
    DType datatype;
    Ints out;
    double element;
  };
  const std::vector<Case> cases = {
      {"float 1.0", {1, 3, 4}, tensor<float>("v", {1}, {1.0f}), 1, dtypes::float32, {1, 3, 4}, 1},
      {"int64 7", {2, 2}, tensor<std::int64_t>("v", {1}, {7}), 1, dtypes::int64, {2, 2}, 7},
      {"value in a typed field",
       {3},
       tensor<std::int32_t>("v", {1}, {-4}, Storage::typed),
       1,
       dtypes::int32,
       {3},
       -4},
      {"no value: float32 0", {2, 3}, std::nullopt, 1, dtypes::float32, {2, 3}, 0},
      {"no elements", {0, 5}, tensor<float>("v", {1}, {2.0f}), 1, dtypes::float32, {0, 5}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReaderOptions o;
    o.batch = c.batch;
    AsImported m(constant_of_shape(int64s("s", c.shape), c.value), o);
    const Record& r = m.node("c");
    EXPECT_EQ(r.at("op").as_text(), "constant");
    EXPECT_EQ(r.at("datatype").as_dtype(), c.datatype);
    EXPECT_EQ(r.at("output_shape").as_int_list(), c.out);
    const NdArray& a = r.at("np_tensor").as_array();
    EXPECT_EQ(a.dtype(), c.datatype);
    EXPECT_EQ(a.shape(), c.out);
    EXPECT_EQ(a.to_doubles(), std::vector<double>(static_cast<std::size_t>(a.size()), c.element));
    EXPECT_EQ(m.graph().in_degree("c"), 0u);
  }
}

TEST(ONNXConstantOfShape, Refusals) {
  {
    ONNXModelBuilder b;
    b.input("s", TP::INT64, {2});
    b.node("ConstantOfShape", {"s"}, {"c"}, {attribute("value", tensor<float>("v", {1}, {1}))});
    b.output("c");
    EXPECT_EQ(import_error<ValueError>(b.finish()),
              "ConstantOfShape node 'c_node' (output 'c'): its shape input is computed, not a constant; "
              "the converter needs the shape of a constant it makes");
  }
  // An empty value, more than one value, a negative size, and a size no array can have: all
  // refused before anything is allocated.
  import_error<ValueError>(constant_of_shape(int64s("s", {2}), tensor<float>("v", {0}, {})));
  import_error<ValueError>(constant_of_shape(int64s("s", {2}), tensor<float>("v", {2}, {1, 2})));
  import_error<ValueError>(constant_of_shape(int64s("s", {2, -2}), std::nullopt));
  // A -1 is no open size here (a Shape gives an open batch closed): ONNX allows no negative size.
  EXPECT_EQ(import_error<ValueError>(constant_of_shape(int64s("s", {-1, 4}), std::nullopt)),
            "ConstantOfShape node 'c': shape entry -1 is negative");
  import_error<ValueError>(
      constant_of_shape(int64s("s", {std::int64_t{1} << 40, std::int64_t{1} << 40}), std::nullopt));
}

TEST(ONNXShape, TheTrueShapeOfItsInput) {
  struct Case {
    const char* what;
    std::string input;
    Ints shape;
    std::vector<onnx::AttributeProto> attrs;
    std::vector<double> out;
  };
  const std::vector<Case> cases = {
      {"four dimensions", "x", {1, 224, 224, 3}, {}, {1, 224, 224, 3}},
      // The batch size (1) closes an open batch, as ONNX Runtime runs the model.
      {"an open batch", "x", {-1, 10}, {}, {1, 10}},
      // The name "input" says nothing about the tensor's shape.
      {"an input named input", "input", {1, 3, 32, 32}, {}, {1, 3, 32, 32}},
      {"start and end", "x", {2, 3, 4, 5}, {attribute("start", 1), attribute("end", -1)}, {3, 4}},
      {"start only", "x", {2, 3, 4, 5}, {attribute("start", -1)}, {5}},
      {"clamped", "x", {2, 3}, {attribute("start", -9), attribute("end", 9)}, {2, 3}},
      {"empty", "x", {2, 3}, {attribute("start", 2), attribute("end", 1)}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ONNXModelBuilder b;
    b.input(c.input, TP::FLOAT, dims_of(c.shape));
    b.node("Shape", {c.input}, {"s"}, c.attrs);
    b.output("s");
    ReaderOptions o;
    o.default_shape = Ints{1, 32, 32, 3};
    AsImported m(b.finish(), o);
    const Record& r = m.node("s");
    EXPECT_EQ(r.at("datatype").as_dtype(), dtypes::int64);
    EXPECT_EQ(r.at("output_shape").as_int_list(), (Ints{static_cast<std::int64_t>(c.out.size())}));
    EXPECT_EQ(r.at("np_tensor").as_array().dtype(), dtypes::int64);
    EXPECT_EQ(values_of(r), c.out);
    EXPECT_EQ(m.graph().in_degree("s"), 0u);
  }
}

// A tensor held without its leading 1 (five dimensions) still has five entries in its shape.
TEST(ONNXShape, FiveDimensionsIncludeTheLeadingOne) {
  ONNXModelBuilder b;
  b.initializer(counting("t", {1, 2, 3, 4, 5}));
  b.node("Shape", {"t"}, {"s"});
  b.output("s");
  AsImported m(b.finish());
  EXPECT_EQ(values_of(m.node("s")), (std::vector<double>{1, 2, 3, 4, 5}));
}

TEST(ONNXIdentity, ConstantsAreSharedAndOtherTensorsForwarded) {
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 3, 4, 4});
  b.initializer(counting("w", {2, 2}));
  b.node("Identity", {"w"}, {"w2"});
  b.node("Identity", {"x"}, {"x2"});
  b.node("Relu", {"x2"}, {"r"});
  b.node("Identity", {"r"}, {"r2"});
  b.output("w2");
  b.output("w");
  b.output("r");
  b.output("r2");
  AsImported m(b.finish(), nchw());

  const Record& w = m.node("w");
  const Record& w2 = m.node("w2");
  EXPECT_EQ(w2.at("op").as_text(), "constant");
  EXPECT_EQ(w2.at("output_shape"), w.at("output_shape"));
  EXPECT_TRUE(w2.at("np_tensor").as_array().shares_storage_with(w.at("np_tensor").as_array()));
  EXPECT_EQ(m.graph().in_degree("w2"), 0u);
  // Lists are the node's own.
  m.node("w2").at("output_shape").as_int_list()[0] = 9;
  EXPECT_EQ(m.node("w").at("output_shape").as_int_list(), (Ints{2, 2}));

  // A model input stays the one input; its forward is a reshape to its own shape.
  EXPECT_EQ(m.result.inputs, (std::vector<std::string>{"x"}));
  const Record& x2 = m.node("x2");
  EXPECT_EQ(x2.at("op").as_text(), "reshape");
  EXPECT_EQ(x2.at("input").as_text(), "x");
  EXPECT_EQ(x2.at("format").as_text(), "nchw");
  EXPECT_EQ(x2.at("output_shape").as_int_list(), (Ints{1, 3, 4, 4}));
  EXPECT_EQ(m.graph().predecessors("x2"), (std::vector<std::string>{"x"}));

  // A computed tensor is computed once: r2 reads r.
  EXPECT_EQ(m.node("r2").at("op").as_text(), "reshape");
  EXPECT_EQ(m.graph().predecessors("r2"), (std::vector<std::string>{"r"}));
  EXPECT_EQ(m.graph().predecessors("r"), (std::vector<std::string>{"x2"}));
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
