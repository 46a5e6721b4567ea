/*
 * Checks how export_tensor maps a value to a Tensor's shape and data field, by writing one tensor
 * into a new builder, reading the finished buffer back and comparing plain copies of its content.
 * The write helper does the round trip and content does the unpacking, so the table of accepted
 * values only lists inputs and expected results. Refused values go through export_tensor directly,
 * because there the exception and its exact text are the result. The last test gives the builder a
 * limited size and shows that a tensor too large for it is refused.
 */
#include <gtest/gtest.h>

#include <limits>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"
#include "kestrova_qnf/model_writer/writer_test_support.hpp"

namespace kestrova_qnf {
namespace {

using namespace writer_test;

// What a read-back Tensor holds: its shape (absent = nullopt), the one data field present
// ("" for none) and that field's values as numbers or texts.
struct TensorContent {
  std::optional<std::vector<std::int32_t>> shape;
  std::string field;
  std::vector<double> numbers;
  std::vector<std::string> texts;
};

// Widens each element to double, which holds every 8-, 16- and 32-bit integer and every float
// exactly, so the comparisons in the tests stay exact. The vector must be present: content tests
// the pointer first.
template <class T>
std::vector<double> as_doubles(const flatbuffers::Vector<T>* v) {
  std::vector<double> out;
  for (auto x : *v) out.push_back(static_cast<double>(x));
  return out;
}

TensorContent content(const qnfx::Tensor* t) {
  TensorContent c;
  // An absent Shape stays nullopt while a stored empty one becomes an empty vector; the cases tell
  // the two apart.
  if (t->Shape()) c.shape = to_vector(t->Shape());
  int fields = 0;
  // The commas make the count, the field name and the values one statement under each if. A later
  // field would overwrite an earlier one's name, so the count is what reveals two fields in one
  // table.
  if (t->DataStr()) ++fields, c.field = "DataStr", c.texts = to_strings(t->DataStr());
  if (t->DataRaw()) ++fields, c.field = "DataRaw", c.numbers = as_doubles(t->DataRaw());
  if (t->DataI8()) ++fields, c.field = "DataI8", c.numbers = as_doubles(t->DataI8());
  if (t->DataI16()) ++fields, c.field = "DataI16", c.numbers = as_doubles(t->DataI16());
  if (t->DataI32()) ++fields, c.field = "DataI32", c.numbers = as_doubles(t->DataI32());
  if (t->DataF32()) ++fields, c.field = "DataF32", c.numbers = as_doubles(t->DataF32());
  EXPECT_LE(fields, 1);
  return c;
}

// The name is checked here for every accepted case. The result copies shape, numbers and texts out
// of the buffer, since read ends with this function.
TensorContent write(const std::optional<IntList>& shape, const Value& data) {
  BetterBuilder b(0);
  const auto read = finish(b, KestrovaExporter::export_tensor(b, "p", shape, data));
  EXPECT_EQ(read.root()->Name()->str(), "p");
  return content(read.root());
}

using Ints = std::vector<std::int32_t>;
using Doubles = std::vector<double>;
using Texts = std::vector<std::string>;

TEST(ExportTensor, ShapeAndDataFieldFollowTheKindOfData) {
  const NdArray f32x6 = NdArray::from_vector<float>({1, 2, 3, 4, 5, 6}, Shape{2, 3});
  // A column-major view of [[1, 2, 3], [4, 5, 6]]: transposing back gives row-major order.
  const NdArray i32t = transpose(NdArray::from_vector<std::int32_t>({1, 4, 2, 5, 3, 6}, Shape{3, 2}));
  struct Case {
    const char* what;
    std::optional<IntList> shape;
    Value data;
    std::optional<Ints> want_shape;
    std::string want_field;
    Doubles want_numbers;
    Texts want_texts;
  };
  // A single value gets shape {1} and a list its length, even over a given shape: {9} with two
  // entries becomes {2}. An array keeps a given shape, so {6} stands for the 2 by 3 floats. An
  // empty ValueList passes the all-texts test and an empty IntList is sent the same way, so both
  // land in DataStr with shape {0}. 3.4028235e38 lies above the largest float by less than half a
  // step, so it rounds down to that maximum.
  const std::vector<Case> cases = {
      {"name only", std::nullopt, Value(), std::nullopt, "", {}, {}},
      {"presence with empty shape", IntList{}, Value(), Ints{}, "", {}, {}},
      {"list carried in the shape", IntList{1, -1, 3}, Value(), Ints{1, -1, 3}, "", {}, {}},
      {"integer 0", std::nullopt, Value(0), Ints{1}, "DataI16", {0}, {}},
      {"false", std::nullopt, Value(false), Ints{1}, "DataI16", {0}, {}},
      {"true", std::nullopt, Value(true), Ints{1}, "DataI16", {1}, {}},
      {"int16 bounds", std::nullopt, Value(-32768), Ints{1}, "DataI16", {-32768}, {}},
      {"float 0.1", std::nullopt, Value(0.1), Ints{1}, "DataF32", {static_cast<float>(0.1)}, {}},
      {"a float above float32's largest that rounds to it", std::nullopt, Value(3.4028235e38), Ints{1}, "DataF32",
       {std::numeric_limits<float>::max()}, {}},
      {"infinity", std::nullopt, Value(-std::numeric_limits<double>::infinity()), Ints{1}, "DataF32",
       {-std::numeric_limits<double>::infinity()}, {}},
      {"text replaces a given shape", IntList{2, 3}, Value("linear"), Ints{1}, "DataStr", {}, {"linear"}},
      {"empty list", std::nullopt, Value(ValueList{}), Ints{0}, "DataStr", {}, {}},
      {"empty int list", std::nullopt, Value(IntList{}), Ints{0}, "DataStr", {}, {}},
      {"booleans and integers", IntList{9}, Value(ValueList{true, 2}), Ints{2}, "DataI16", {1, 2}, {}},
      {"int list", std::nullopt, Value(IntList{3, -2, 32767}), Ints{3}, "DataI16", {3, -2, 32767}, {}},
      {"float list", std::nullopt, Value(DoubleList{0.5, -1.25}), Ints{2}, "DataF32", {0.5, -1.25}, {}},
      {"mixed-kind list of floats", std::nullopt, Value(ValueList{0.5, 2.0}), Ints{2}, "DataF32", {0.5, 2.0}, {}},
      {"text list", std::nullopt, Value(TextList{"a", "b"}), Ints{2}, "DataStr", {}, {"a", "b"}},
      {"list of texts", std::nullopt, Value(ValueList{"a", "bc"}), Ints{2}, "DataStr", {}, {"a", "bc"}},
      {"float32 array", std::nullopt, Value(f32x6), Ints{2, 3}, "DataF32", {1, 2, 3, 4, 5, 6}, {}},
      {"float32 array, given shape", IntList{6}, Value(f32x6), Ints{6}, "DataF32", {1, 2, 3, 4, 5, 6}, {}},
      {"transposed int32 array", std::nullopt, Value(i32t), Ints{2, 3}, "DataI32", {1, 2, 3, 4, 5, 6}, {}},
      {"zero-dimensional float32", std::nullopt, Value(NdArray::scalar(dtypes::float32, 2.5)), Ints{}, "DataF32", {2.5}, {}},
      {"uint8 array", std::nullopt, Value(NdArray::from_vector<std::uint8_t>({0, 255})), Ints{2}, "DataRaw", {0, 255}, {}},
      {"int8 array", std::nullopt, Value(NdArray::from_vector<std::int8_t>({-128, 127})), Ints{2}, "DataI8", {-128, 127}, {}},
      {"int16 array", std::nullopt, Value(NdArray::from_vector<std::int16_t>({-300, 300})), Ints{2}, "DataI16", {-300, 300}, {}},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since all cases share the expectations below.
    SCOPED_TRACE(c.what);
    const TensorContent got = write(c.shape, c.data);
    EXPECT_EQ(got.shape, c.want_shape);
    EXPECT_EQ(got.field, c.want_field);
    EXPECT_EQ(got.numbers, c.want_numbers);
    EXPECT_EQ(got.texts, c.want_texts);
  }
}

TEST(ExportTensor, RefusedDataIsAValueErrorWithItsText) {
  const auto beyond_float32 = [](const std::string& value) {
    return "Tensor 'p' holds float64 values, and its value " + value +
           " lies beyond float32, the widest float type a QNF file stores data in (the converter stores such values "
           "as float32, each rounded to the nearest, where every finite value stays finite)";
  };
  struct Case {
    Value data;
    std::optional<IntList> shape;
    std::string message;
  };
  // Array types are refused at two points: bool and float16 are not in the writer's type table,
  // while float64, int64 and uint16 are in it but have no data field, hence the two texts. {1,
  // 2.5} is neither all integers nor all floating-point numbers, and 2^31 is one above the largest
  // int32 shape entry.
  const std::vector<Case> cases = {
      {Value(ValueList{1, 2.5}), std::nullopt, "Sequence has inconsistent or unsupported data: list"},
      {Value(ValueList{Value(IntList{1})}), std::nullopt, "Sequence has inconsistent or unsupported data: list"},
      {Value(NdArray::from_vector<double>({1.0})), std::nullopt, "Tensor data is unsupported: ndarray of float64"},
      {Value(NdArray::from_vector<std::int64_t>({1})), std::nullopt, "Tensor data is unsupported: ndarray of int64"},
      {Value(NdArray::from_vector<std::uint16_t>({1})), std::nullopt, "Tensor data is unsupported: ndarray of uint16"},
      {Value(NdArray::from_vector<bool>({true})), std::nullopt, "Numpy NDArray has unsupported type: bool"},
      {Value(NdArray::zeros(dtypes::float16, {2})), std::nullopt, "Numpy NDArray has unsupported type: float16"},
      {Value(dtypes::int8), std::nullopt, "Unsupported data type: dtype"},
      {Value(Bytes{1, 2}), std::nullopt, "Unsupported data type: bytes"},
      // Integers are stored as int16 and shapes as int32: out-of-range values are refused.
      {Value(32768), std::nullopt, "Integer 32768 of tensor p does not fit the 16-bit integer data"},
      {Value(IntList{1, -40000}), std::nullopt, "Integer -40000 of tensor p does not fit the 16-bit integer data"},
      {Value(), IntList{std::int64_t{1} << 31}, "tensor shape entry 2147483648 does not fit a 32-bit integer"},
      // Numbers are stored as float32: one it cannot hold is refused, alone or in a list.
      {Value(1e300), std::nullopt, beyond_float32("1e+300")},
      {Value(DoubleList{0.5, -4e38}), std::nullopt, beyond_float32("-4e+38")},
      {Value(ValueList{0.5, 1e39}), std::nullopt, beyond_float32("1e+39")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The name is written before the data is examined, so a refusal leaves a partly filled
    // builder; every case starts with its own.
    BetterBuilder b(0);
    try {
      KestrovaExporter::export_tensor(b, "p", c.shape, c.data);
      // Reached only if nothing was thrown. An exception of another type is not caught here and
      // fails the test too.
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(ExportTensor, ArrayThatWouldOverflowTheBufferIsAValueError) {
  // The 256 floats ask for 256 * 4 + 16 = 1040 bytes, which fits in the 4096 given on top of
  // kRoomSlack; the 2048 floats ask for 8208, which does not.
  BetterBuilder b(0, BetterBuilder::kRoomSlack + 4096);
  EXPECT_NO_THROW(KestrovaExporter::export_tensor(b, "small", std::nullopt,
                                                  Value(NdArray::zeros(dtypes::float32, {256}))));
  EXPECT_THROW(KestrovaExporter::export_tensor(b, "large", std::nullopt,
                                               Value(NdArray::zeros(dtypes::float32, {2048}))),
               ValueError);
}

}  // namespace
}  // namespace kestrova_qnf
