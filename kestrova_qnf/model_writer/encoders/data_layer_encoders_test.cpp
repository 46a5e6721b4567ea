// Layers that carry an array: constants and variables from tensor_dict, and extra
// constants handed to the writer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/model_writer/encoders/weight_test_support.hpp"

namespace kestrova_qnf {
namespace {

using namespace writer_test;
using namespace weight_test;

// One row of the constant test: an array, the node keys merged over a plain constant node, and the
// texts that the written layer must describe itself with.
struct ArrayCase {
  std::string what;
  NdArray array;
  Record keys;         // besides op and output_shape
  std::string data;    // the "data" parameter, described
  std::string fields;  // the layer's optional fields
  DType stored;        // the element type tensor_dict holds afterwards
};

// Each array goes into tensor_dict under "k" and is encoded from there. Name, shape and element
// type are each offered from two sources in at least some cases, so the expectations show which
// source wins.
TEST(ConstantEncoder, WritesTheArrayUnderItsOwnElementType) {
  // 3.4028235e38 lies above float32's largest value, but rounds to it; infinity stays what it is.
  const NdArray f64 = NdArray::from_vector<double>({0.1, 3.4028235e38, -2.5, -std::numeric_limits<double>::infinity()}, Shape{4, 1});
  // The int8 row with both scales and zero points expects Scale, Zero and Axis, while the int16
  // row without a zero point expects Axis alone. In the second row the node claims int8 but the
  // int32 array decides, giving I32. Panel 8 is written as PanelSize=8, whereas 0 counts as no
  // panel at all.
  const std::vector<ArrayCase> cases = {
      {"float64 is narrowed, also in tensor_dict", f64, {}, "data [4,1] f32:0.1,3.4028235e+38,-2.5,-inf",
       "Datatype=F32", dtypes::float32},
      {"the array's type, not the node's", NdArray::from_vector<std::int32_t>({1, 2}),
       {{"datatype", dtypes::int8}}, "data [2] i32:1,2", "Datatype=I32", dtypes::int32},
      {"uint8 in DataRaw, panel 0 is no panel, a block is not written", NdArray::from_vector<std::uint8_t>({255}),
       {{"panel", 0}, {"block", 3}}, "data [1] raw:255", "Datatype=U8", dtypes::uint8},
      {"int16, scale without zero point: Axis only", NdArray::from_vector<std::int16_t>({-7}),
       {{"quant_scale", NdArray::from_vector<float>({0.5f})}, {"quant_axis", 1}}, "data [1] i16:-7",
       "Datatype=I16 Axis=1", dtypes::int16},
      {"per-channel scales and zero points", NdArray::from_vector<std::int8_t>({1, 2}),
       {{"quant_scale", NdArray::from_vector<float>({0.5f, 0.25f})},
        {"zero_point", NdArray::from_vector<std::int64_t>({0, -1})}, {"quant_axis", 0}, {"panel", 8}},
       "data [2] i8:1,2", "Datatype=I8 Scale=[0.5,0.25] Zero=[0,-1] Axis=0 PanelSize=8", dtypes::int8},
      {"zero-dimensional array", NdArray::scalar(dtypes::float32, 4.0), {}, "data [] f32:4", "Datatype=F32",
       dtypes::float32},
      // Integers that no data field holds: int32 holds every value here, the ends of its range included.
      {"int64 within int32, as int32, also in tensor_dict",
       NdArray::from_vector<std::int64_t>({-2147483648LL, 0, 2147483647LL}), {{"datatype", dtypes::int64}},
       "data [3] i32:-2147483648,0,2147483647", "Datatype=I32", dtypes::int32},
      {"uint64 within int32", NdArray::from_vector<std::uint64_t>({0, 2147483647ULL}), {},
       "data [2] i32:0,2147483647", "Datatype=I32", dtypes::int32},
      {"uint32 within int32", NdArray::from_vector<std::uint32_t>({7}), {}, "data [1] i32:7", "Datatype=I32",
       dtypes::int32},
      {"uint16, every value of which int32 holds", NdArray::from_vector<std::uint16_t>({65535}), {},
       "data [1] i32:65535", "Datatype=I32", dtypes::int32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDriver d;
    d.tensor_dict.set("k", c.array);
    // No array in the table is 9 by 9, so a Shape taken from the array instead of the node would
    // fail the check below.
    Record node{{"op", "constant"}, {"output_shape", IntList{9, 9}}};
    node.update(c.keys);
    // An empty layer map is enough because a constant has no operands to look up. The alternative
    // name is passed to prove that it is ignored in favour of "k".
    const auto read = encode(d, LayersMap{}, "k", node, "alternative");
    const qnfx::Layer* l = read.root();
    EXPECT_EQ(l->Type(), qnfx::Op::constant);
    EXPECT_EQ(l->Name()->str(), "k");
    EXPECT_EQ(to_vector(l->Shape()), (std::vector<std::int32_t>{9, 9}));  // output_shape, not the array's
    EXPECT_FALSE(has_field(l, qnfx::Layer::VT_INPUTS));
    EXPECT_EQ(describe_params(l), Names{c.data});
    EXPECT_EQ(describe_fields(l), c.fields);
    // The constant encoder assigns the converted array back to its tensor_dict entry, so a float64
    // array reads as float32 here after the call.
    EXPECT_EQ(d.tensor_dict.at("k").dtype(), c.stored);
  }
}

// The node's shape [1,4] and the array's [1,2,2] hold the same four elements but differ, which
// shows that Shape comes from the node and the data parameter keeps the array's own dimensions.
// Unlike a constant, a variable writes its block and leaves out the panel; with no datatype key in
// the node, no Datatype is expected although the array is float32.
TEST(VariableEncoder, WritesTheArrayAsItIsUnderTheNodesFields) {
  FakeDriver d;
  d.tensor_dict.set("v", NdArray::zeros(dtypes::float32, {1, 2, 2}));
  Record node{{"op", "variable"}, {"output_shape", IntList{1, 4}}, {"block", 5}, {"panel", 16}};
  const auto read = encode(d, LayersMap{}, "v", node, "alternative");
  const qnfx::Layer* l = read.root();
  EXPECT_EQ(l->Type(), qnfx::Op::variable);
  EXPECT_EQ(l->Name()->str(), "v");
  EXPECT_EQ(to_vector(l->Shape()), (std::vector<std::int32_t>{1, 4}));
  EXPECT_EQ(describe_params(l), Names{"data [1,2,2] f32:0,0,0,0"});
  EXPECT_EQ(describe_fields(l), "Block=5");
  EXPECT_FALSE(has_field(l, qnfx::Layer::VT_INPUTS));
}

// A variable stores float64 values and integers that no data field holds as a constant does.
TEST(VariableEncoder, StoresFloat64AsFloat32AndInt64WithinInt32AsInt32) {
  // The values survive conversion exactly, -0.25 being representable in float32, so the described
  // data can be compared as text.
  const std::vector<std::pair<NdArray, std::string>> cases = {
      {NdArray::from_vector<std::int64_t>({-3, 5}), "data [2] i32:-3,5"},
      {NdArray::from_vector<double>({0.0, -0.25}), "data [2] f32:0,-0.25"},
  };
  for (const auto& [array, data] : cases) {
    SCOPED_TRACE(data);
    FakeDriver d;
    d.tensor_dict.set("v", array);
    Record node{{"op", "variable"}, {"output_shape", IntList{2}}};
    const auto read = encode(d, LayersMap{}, "v", node);
    EXPECT_EQ(describe_params(read.root()), Names{data});
  }
}

// Element types without a data field are refused, and so are integers beyond int32 of the
// types stored as int32 and float64 values beyond float32, naming the tensor, its type and
// the value; tensor_dict keeps the array.
TEST(DataLayerEncoders, RefuseElementTypesWithoutADataField) {
  // The op selects the encoder under test, and the text is what the error has to say.
  struct Case {
    std::string op;
    NdArray array;
    std::string text;
  };
  // Builds the expected int32 refusal from the type name and the offending value as printed in
  // decimal.
  const auto beyond = [](const std::string& type, const std::string& value) {
    return "Tensor 'n' holds " + type + " values, and its value " + value +
           " lies beyond int32, the widest integer type a QNF file stores data in";
  };
  const auto beyond_float32 = [](const std::string& value) {
    return "Tensor 'n' holds float64 values, and its value " + value +
           " lies beyond float32, the widest float type a QNF file stores data in";
  };
  // The integer rows sit just outside the range where it matters: 2147483648 is one above int32's
  // maximum and -2147483649 one below its minimum. The first int64 row starts with a valid 1, so
  // checking the first element alone would not be enough. The largest uint64 must be compared as
  // unsigned, since read as a signed number it would be -1 and pass. The bool and float16 arrays
  // go through the conversions unchanged and are refused when the data parameter is built, before
  // dtype_flag could raise a KeyError instead.
  const std::vector<Case> cases = {
      {"variable", NdArray::from_vector<double>({0.0, 1e300}), beyond_float32("1e+300")},
      {"constant", NdArray::from_vector<double>({-3.5e38}), beyond_float32("-3.5e+38")},
      {"variable", NdArray::from_vector<bool>({true}), "Numpy NDArray has unsupported type: bool"},
      {"constant", NdArray::zeros(dtypes::float16, {1}), "Numpy NDArray has unsupported type: float16"},
      {"constant", NdArray::from_vector<std::int64_t>({1, 2147483648LL}), beyond("int64", "2147483648")},
      {"constant", NdArray::from_vector<std::int64_t>({-2147483649LL}), beyond("int64", "-2147483649")},
      {"variable", NdArray::from_vector<std::int64_t>({1LL << 40}), beyond("int64", "1099511627776")},
      {"constant", NdArray::from_vector<std::uint64_t>({18446744073709551615ULL}),
       beyond("uint64", "18446744073709551615")},
      {"constant", NdArray::from_vector<std::uint32_t>({2147483648U}), beyond("uint32", "2147483648")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.array.dtype().name());
    FakeDriver d;
    d.tensor_dict.set("n", c.array);
    Record node{{"op", c.op}, {"output_shape", IntList{1}}};
    expect_error([&] { encode(d, LayersMap{}, "n", node); }, "ValueError", c.text);
    // The conversion throws before the constant encoder assigns its result, so the entry still has
    // its original type.
    EXPECT_EQ(d.tensor_dict.at("n").dtype(), c.array.dtype());
  }
}

// Calls the writer directly, with the array as an argument instead of a tensor_dict entry. The
// empty field text means that even Datatype is absent, unlike for a constant of the graph.
TEST(ExternalConstantEncoder, WritesAFloat32CopyAndNothingElse) {
  // The shape is the one expected on the layer; with no node to supply an output_shape, it follows
  // the array, and a zero-dimensional array gives an empty list.
  struct Case {
    std::string what;
    NdArray array;
    std::vector<std::int32_t> shape;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"float64", NdArray::from_vector<double>({1.5, 2.5}, Shape{1, 2}), {1, 2}, "data [1,2] f32:1.5,2.5"},
      {"int32", NdArray::from_vector<std::int32_t>({1, 2, 3}), {3}, "data [3] f32:1,2,3"},
      {"zero-dimensional", NdArray::scalar(dtypes::int8, -3), {}, "data [] f32:-3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken before the export so that a conversion done in place on the caller's array would show
    // in the last comparison.
    const NdArray before = c.array.copy();
    FakeDriver d;
    KestrovaExporter writer(d, "m");
    BetterBuilder b(0);
    const auto read = finish(b, writer.export_external_constant(b, "extra", c.array));
    const qnfx::Layer* l = read.root();
    EXPECT_EQ(l->Type(), qnfx::Op::constant);
    EXPECT_EQ(l->Name()->str(), "extra");
    EXPECT_EQ(to_vector(l->Shape()), c.shape);
    EXPECT_EQ(describe_params(l), Names{c.data});
    EXPECT_EQ(describe_fields(l), "");
    EXPECT_FALSE(has_field(l, qnfx::Layer::VT_INPUTS));
    EXPECT_EQ(Value(c.array), Value(before));  // same type and values
  }
}

}  // namespace
}  // namespace kestrova_qnf
