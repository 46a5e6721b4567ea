// Constants, model inputs, the IR helpers and the shared builders.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <optional>

#include "kestrova_qnf/zidud_reader/importer_table.hpp"
#include "kestrova_qnf/zidud_reader/zidud_reader_test_support.hpp"

namespace kestrova_qnf::zidud_test {
namespace {

using testsupport::attr_tensor;
using testsupport::set_output_shapes;
using testsupport::set_tensor_shape;

// A reader over a builder's graph, for calling importers and helpers one by one.
struct Reader {
  // The constructor does not call run(), so no node is imported until a test asks for it, and the
  // graph then shows what that one call left.
  explicit Reader(ZIdudModelBuilder& b) : reader(graph_of(b)) {}
  void import(const std::string& op, const zidud_ir::NodeDef& node) {
    // at() throws for a name that has no entry, so a misspelt operator fails the test here instead
    // of passing without an import.
    zidud_reader::importer_table().at(op)(reader, node);
  }
  ZIdudImporter reader;
};

// Copies the floats' bytes as they lie in memory. The explicit length matters, because a value
// such as 1.0f contains zero bytes that would end a C string early.
std::string raw(const std::vector<float>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

// One Const tensor and the record it must become. The array's shape is listed apart from the
// record's because scalars can differ: one value for shape [] is stored as an array of shape [1],
// since import_Const skips the reshape for an empty shape, while two values take the fill path and
// give an array of shape [].
struct ConstCase {
  const char* name;
  int code;
  IntList shape;
  std::string content;           // raw bytes, or empty for the value lists
  std::vector<std::int32_t> ints;
  std::vector<float> floats;
  DType type;                    // expected
  Shape array_shape;             // expected
  std::vector<double> values;    // expected
  // Last and defaulted, so that rows without int64 values can leave it out.
  std::vector<std::int64_t> int64s = {};
};

template <class T>
std::string raw_of(const std::vector<T>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

// Each row imports one Const through raw content or a value list. A count that differs from the
// shape's element count repeats the first value: 9, 1, 2 for shape [2, 2] is three values for four
// places and gives 9, 9, 9, 9.
TEST(ZIdudConst, ElementTypeCodesAndValueLists) {
  // Two int32 values, passed below as 8 raw bytes.
  const std::int32_t i5[] = {5, 6};
  const std::vector<ConstCase> cases = {
      {"raw float32 (code 1)", 1, {2, 3}, raw({0, 1, 2, 3, 4, 5}), {}, {}, dtypes::float32, {2, 3}, {0, 1, 2, 3, 4, 5}},
      {"raw float32 (code 10)", 10, {2}, raw({1.5f, -2}), {}, {}, dtypes::float32, {2}, {1.5, -2}},
      {"raw int32 (code 3)", 3, {2}, std::string(reinterpret_cast<const char*>(i5), 8), {}, {}, dtypes::int32, {2}, {5, 6}},
      {"int_val fills the shape", 3, {2, 3}, "", {5}, {}, dtypes::int32, {2, 3}, {5, 5, 5, 5, 5, 5}},
      {"float_val", 1, {4}, "", {}, {1, 2, 3, 4}, dtypes::float32, {4}, {1, 2, 3, 4}},
      {"float_val (code 10)", 10, {2, 1}, "", {}, {7, 8}, dtypes::float32, {2, 1}, {7, 8}},
      {"three values for four", 1, {2, 2}, "", {}, {9, 1, 2}, dtypes::float32, {2, 2}, {9, 9, 9, 9}},
      {"scalar with one value", 1, {}, "", {}, {3}, dtypes::float32, {1}, {3}},
      {"raw scalar", 1, {}, raw({2.5f}), {}, {}, dtypes::float32, {1}, {2.5}},
      {"scalar with two values", 3, {}, "", {4, 1}, {}, dtypes::int32, {}, {4}},
      // int64 shape operands become int32; float16 widens to float32; float64 stays.
      {"raw int64 (code 4)", 4, {3}, raw_of<std::int64_t>({1, -1, 2147483647}), {}, {}, dtypes::int32, {3},
       {1, -1, 2147483647}},
      {"int64_val", 4, {2}, "", {}, {}, dtypes::int32, {2}, {-2147483648.0, 7}, {-2147483648LL, 7}},
      {"int64_val fills the shape", 4, {3}, "", {}, {}, dtypes::int32, {3}, {4, 4, 4}, {4}},
      {"raw float16 (code 9)", 9, {2}, raw_of<std::uint16_t>({0x3E00, 0xC000}), {}, {}, dtypes::float32, {2},
       {1.5, -2}},
      {"float_val of float16", 9, {2}, "", {}, {0.25f, 3}, dtypes::float32, {2}, {0.25, 3}},
      {"raw float64 (code 11)", 11, {2}, raw_of<double>({0.1, -3}), {}, {}, dtypes::float64, {2}, {0.1, -3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZIdudModelBuilder b;
    // The name carries an output suffix on purpose: import_Const has to pass it through gen_name,
    // or the lookup of "k" below finds nothing.
    auto& node = b.node("k:0", "Const");
    auto& t = attr_tensor(node, "value");
    t.set_dtype(static_cast<zidud_ir::DataType>(c.code));
    set_tensor_shape(*t.mutable_tensor_shape(), c.shape);
    // Raw content takes precedence: import_Const turns to the value lists only when this field is
    // empty.
    t.set_tensor_content(c.content);
    for (const auto v : c.ints) t.add_int_val(v);
    for (const auto v : c.floats) t.add_float_val(v);
    for (const auto v : c.int64s) t.add_int64_val(v);
    Reader r(b);
    r.import("Const", b.graph().node(0));
    const Record& k = r.reader.nxgraph.node("k");  // named by the canonical name
    // The keys are compared as a vector, so their order is held as well as their names.
    EXPECT_EQ(k.keys(), (std::vector<std::string>{"op", "np_tensor", "shape", "dtype", "output_shape"}));
    EXPECT_EQ(k.at("op").as_text(), "constant");
    EXPECT_EQ(k.at("dtype").as_dtype(), c.type);
    // The record keeps the tensor's own shape, [] for a scalar, even where the array below has
    // shape [1].
    EXPECT_EQ(k.at("shape"), Value(c.shape));
    EXPECT_EQ(k.at("output_shape"), Value(c.shape));
    const NdArray& a = k.at("np_tensor").as_array();
    EXPECT_EQ(a.dtype(), c.type);
    EXPECT_EQ(a.shape(), c.array_shape);
    // Exact comparison works here because the float32 rows use values that float32 holds exactly.
    // The 0.1 stands in the float64 row alone, and would no longer match if the importer narrowed
    // it to float32.
    EXPECT_EQ(a.to_doubles(), c.values);
  }
}

// Tensors that import_Const must reject with a telling message, before it adds anything to the
// graph.
TEST(ZIdudConst, RefusedTensors) {
  struct Bad {
    const char* name;
    int code;
    IntList shape;
    std::string content;
    std::vector<float> floats;
    // A part of the error text that must occur in it, not necessarily the whole.
    const char* message;
    // Needed beside the shape because an unknown rank also has no dimensions. Without the flag,
    // the last row's three values would count as a scalar's and fill it with 1.
    bool unknown_rank = false;
  };
  // The fill rows have a single value, so they pass the empty-list branch and reach the element
  // count. The huge one asks for 2^30 * 2^30 * 64 = 2^66 elements, more than int64 can count, and
  // has to be refused before the fill allocates memory.
  const std::vector<Bad> cases = {
      {"raw complex64 (code 12)", 12, {2, 3}, std::string(48, '\0'), {}, "Const k: Type 12 is not currently supported"},
      {"raw int64 beyond int32", 4, {2}, raw_of<std::int64_t>({1, 4294967296LL}), {},
       "Tensor 'k' holds int64 values, and its value 4294967296 lies beyond int32"},
      {"raw float16 of the wrong length", 9, {2, 3}, std::string(48, '\0'), {},
       "Const k: its raw content holds 48 bytes, but 6 values of 2 bytes (the shape [2, 3]) take 12"},
      {"raw content too short", 1, {2, 3}, raw({1, 2}), {},
       "Const k: its raw content holds 8 bytes, but 6 values of 4 bytes (the shape [2, 3]) take 24"},
      {"raw content cut inside a value", 1, {1}, "abc", {}, "Const k: its raw content holds 3 bytes"},
      {"a raw scalar of two values", 1, {}, raw({1, 2}), {},
       "Const k: its raw content holds 8 bytes, but 1 values of 4 bytes (a scalar) take 4"},
      {"negative dimension", 1, {-1, 2}, "", {1}, "negative dimensions"},
      {"huge fill", 1, {1 << 30, 1 << 30, 64}, "", {1}, "too large"},
      // Code 1 is read as float32: three int8 bytes are no three float32 values.
      {"raw int8 bytes under code 1", 1, {3}, std::string("\x02\x00\x01", 3), {},
       "Const k: its raw content holds 3 bytes, but 3 values of 4 bytes (the shape [3]) take 12: its dtype code 1 is "
       "read as float32 (TensorFlow's code for float32, where the IR's schema has int8)"},
      {"a value list of unknown rank", 1, {}, "", {1, 2, 3},
       "Const k: its tensor's shape is of unknown rank, so its values have no shape to take (which is no shape of "
       "rank 0)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZIdudModelBuilder b;
    auto& t = attr_tensor(b.node("k", "Const"), "value");
    t.set_dtype(static_cast<zidud_ir::DataType>(c.code));
    set_tensor_shape(*t.mutable_tensor_shape(), c.shape);
    t.mutable_tensor_shape()->set_unknown_rank(c.unknown_rank);
    t.set_tensor_content(c.content);
    for (const auto v : c.floats) t.add_float_val(v);
    Reader r(b);
    try {
      r.import("Const", b.graph().node(0));
      // ADD_FAILURE records the failure without leaving the test, so the node count below is still
      // checked and the remaining rows still run.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // The catch takes the base Error, so a row fixes the wording and leaves the exception's
      // class open.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    // import_Const calls add_constant as its last step, so a refusal leaves no partial node
    // behind.
    EXPECT_EQ(r.reader.nxgraph.number_of_nodes(), 0u);
  }
}

// The tensor has no shape set, which reads as a scalar that needs one value. Only a shape with a 0
// among its dimensions may go without values and become an empty array; this one gets a warning
// and no node.
TEST(ZIdudConst, AnEmptyValueListAddsNoNode) {
  ZIdudModelBuilder b;
  attr_tensor(b.node("k", "Const"), "value").set_dtype(zidud_ir::DT_INT32);
  Reader r(b);
  // Has to exist before the import, which prints the warning.
  ConsoleCapture capture;
  r.import("Const", b.graph().node(0));
  EXPECT_EQ(capture.warnings_text(), "WARNING: empty const: k\n");
  EXPECT_EQ(r.reader.nxgraph.number_of_nodes(), 0u);
}

// A Const whose values are in another list than the one its type code is read from holds no
// values: a node that reads it is refused saying how the code was read and what the Const
// holds (code 1 is TensorFlow's float32, the IR schema's int8).
TEST(ZIdudConst, AConstOfNoValuesSaysHowItsCodeWasRead) {
  // The type code, the values put into a list, and the explanation expected in the error.
  struct Case {
    int code;
    std::vector<std::int32_t> ints;
    std::vector<float> floats;
    const char* cause;
  };
  const std::vector<Case> cases = {
      {1, {2, 0, 1}, {},
       "its dtype code 1 is read as float32 (TensorFlow's code for float32, where the IR's schema has int8), whose "
       "values come as raw content or in float_val, and it has neither (its int_val holds 3 values)"},
      {3, {}, {2, 0, 1},
       "its dtype code 3 is read as int32, whose values come as raw content or in int_val, and it has neither (its "
       "float_val holds 3 values)"},
      {3, {}, {}, "its dtype code 3 is read as int32, whose values come as raw content or in int_val, and it has "
                  "neither"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    ZIdudModelBuilder b;
    set_output_shapes(b.data_input("x", {2, 3, 4}), {{2, 3, 4}});
    auto& t = attr_tensor(b.node("k", "Const"), "value");
    t.set_dtype(static_cast<zidud_ir::DataType>(c.code));
    // The shape asks for three values, as many as the wrong list holds in the first two rows, so
    // the count cannot be what makes the Const unreadable.
    set_tensor_shape(*t.mutable_tensor_shape(), {3});
    for (const auto v : c.ints) t.add_int_val(v);
    for (const auto v : c.floats) t.add_float_val(v);
    // With 2, 0, 1 read as the permutation, [2, 3, 4] would become the recorded [4, 2, 3]. The
    // graph is otherwise consistent, and the import fails only because k has no values.
    b.op("t", "Transpose", {"x", "k"}, {4, 2, 3});
    // Importing k itself just warns and notes the cause through note_valueless_constant; the error
    // comes when t asks for k.
    const AssertionFailure e = import_error<AssertionFailure>(b);
    EXPECT_EQ(std::string(e.what()),
              std::string("Graph doesn't contain required node: k, a Const that holds no values for its shape [3]: ") +
                  c.cause + "; the nodes that read it cannot be imported");
  }
}

TEST(ZIdudDataInput, RecordedShapeWithUnknownDimensionsAsOne) {
  ZIdudModelBuilder b;
  // import_DataInput keeps the IR name as it is, suffix included, where import_Const would shorten
  // it. The lookups below therefore use "image:0".
  b.data_input("image:0", {1, 224, 224, 3});
  b.node("no_shape", "DataInput");
  Reader r(b);
  r.import("DataInput", b.graph().node(0));
  r.import("DataInput", b.graph().node(0));  // on demand, then by the walk: listed once
  EXPECT_EQ(r.reader.input_nodes, (TextList{"image:0"}));
  EXPECT_EQ(r.reader.nxgraph.node("image:0"),
            (Record{{"op", "external"}, {"shape", IntList{1, 224, 224, 3}}, {"output_shape", IntList{1, 224, 224, 3}}}));
  // Having no recorded output at all differs from having one of unknown rank: recorded_shape
  // throws for the missing entry before the "shape" attribute is looked at.
  EXPECT_THROW(r.import("DataInput", b.graph().node(1)), IndexError);
}

// A dimension other than the batch that the record leaves open takes the node's "shape"
// where that gives it, and is refused where nothing does.
TEST(ZIdudDataInput, OpenDimensionsBeyondTheBatch) {
  ZIdudModelBuilder b;
  auto& given = b.data_input("given", {1, 6, 8, 3});
  // Replaces the recorded shape and leaves the "shape" attribute from data_input, so the two
  // sources differ in what they leave open.
  set_output_shapes(given, {{-1, -1, -1, 3}});
  auto& open = b.data_input("open", {-1, -1, 8, 3});
  set_output_shapes(open, {{-1, -1, -1, 3}});
  Reader r(b);
  r.import("DataInput", b.graph().node(0));
  // The record gives only the 3; the attribute fills in 1, 6 and 8.
  EXPECT_EQ(r.reader.nxgraph.node("given").at("output_shape"), Value(IntList{1, 6, 8, 3}));
  try {
    // The batch is open in both sources and becomes 1. Dimension 1 is open in both too and is
    // refused, so the 8 that the attribute gives for dimension 2 is never reached.
    r.import("DataInput", b.graph().node(1));
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "DataInput open: dimension 1 of its recorded shape [-1, -1, -1, 3] is open, and its \"shape\" "
              "[-1, -1, 8, 3] does not give it; the converter needs the size of every dimension but the batch");
  }
  // The node is added only after every dimension has been settled.
  EXPECT_FALSE(r.reader.nxgraph.has_node("open"));
}

// A record of unknown rank leaves every dimension open: the "shape" attribute gives them (an
// open batch as 1), and a record that nothing gives, or that contradicts the attribute, is
// refused naming the input. One rule for the batch whatever the record knows of the rank: a
// record's open batch takes the attribute's where that gives one, as an unknown rank's does.
TEST(ZIdudDataInput, ARecordOfUnknownRankTakesTheShapeAttribute) {
  // The two sources of an input's shape, with either the shape they must settle on or the error.
  struct Case {
    const char* name;
    std::optional<IntList> record;    // nullopt: of unknown rank
    std::optional<IntList> declared;  // nullopt: no "shape"
    IntList expected;                 // or
    // Null marks a row that must import; otherwise it is the full error text, and the expected
    // shape is unused.
    const char* message = nullptr;
  };
  // The attribute counts beside a record only when both have the same rank: for [-1, 3] beside [2,
  // 3, 4] it is neither compared nor used, and the batch becomes 1. In the contradicting row the
  // open batch agrees with anything, and the clash is the 4 against 5 in dimension 2. An attribute
  // of rank 0 is a shape, unlike a missing one.
  const std::vector<Case> cases = {
      {"given", std::nullopt, IntList{1, 4, 4, 3}, {1, 4, 4, 3}},
      {"an open batch", std::nullopt, IntList{-1, 4, 4, 3}, {1, 4, 4, 3}},
      {"a batch of 2", std::nullopt, IntList{2, 5}, {2, 5}},
      {"an open batch that the shape gives", IntList{-1, 3, 4, 5}, IntList{2, 3, 4, 5}, {2, 3, 4, 5}},
      {"an open batch that the shape leaves open", IntList{-1, 3, 4, 5}, IntList{-1, 3, 4, 5}, {1, 3, 4, 5}},
      {"an open batch without a shape", IntList{-1, 3, 4, 5}, std::nullopt, {1, 3, 4, 5}},
      {"an open batch beside a shape of another rank", IntList{-1, 3}, IntList{2, 3, 4}, {1, 3}},
      {"rank 0", std::nullopt, IntList{}, {}},
      {"no shape", std::nullopt, std::nullopt, {},
       "DataInput in: its recorded shape is of unknown rank, and its \"shape\" attribute does not give it either; "
       "the converter needs the size of every dimension but the batch"},
      {"a shape open beyond the batch", std::nullopt, IntList{1, -1, 4, 3}, {},
       "DataInput in: dimension 1 of its \"shape\" [1, -1, 4, 3] is open, and its recorded shape, of unknown rank, "
       "does not give it; the converter needs the size of every dimension but the batch"},
      {"a record that contradicts the shape", IntList{-1, 4, 4, 3}, IntList{1, 4, 5, 3}, {},
       "DataInput in: its recorded shape [-1, 4, 4, 3] and its \"shape\" [1, 4, 5, 3] differ; the model file is "
       "inconsistent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZIdudModelBuilder b;
    auto& in = b.node("in", "DataInput");
    if (c.record) {
      set_output_shapes(in, {*c.record});
    } else {
      // The node still needs an output entry, marked as of unknown rank; with none, the importer
      // would throw IndexError instead.
      testsupport::set_output_shape_of_unknown_rank(in);
    }
    if (c.declared) testsupport::set_attr_shape(in, "shape", *c.declared);
    Reader r(b);
    if (c.message == nullptr) {
      r.import("DataInput", b.graph().node(0));
      EXPECT_EQ(r.reader.nxgraph.node("in").at("output_shape"), Value(c.expected));
      continue;
    }
    try {
      r.import("DataInput", b.graph().node(0));
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// Calls the helpers that importers share directly: first the static shape readers on nodes of the
// IR, then weights and pads on a reader's graph.
TEST(ZIdudHelpers, ShapesTensorsWeightsAndPads) {
  ZIdudModelBuilder b;
  auto& n = b.op("n", "Custom", {}, {-1, 7, 7, 64});
  // get_output_shape returns absolute values, so the open -1 becomes 1. The two checks that follow
  // show the readers that keep the -1, which import_DataInput relies on to tell an open dimension
  // from a size of 1.
  EXPECT_EQ(ZIdudImporter::get_output_shape(n, 0), (IntList{1, 7, 7, 64}));
  EXPECT_EQ(ZIdudImporter::tensor_shape_to_list(n.attr().at("_output_shapes").list().shape(0)),
            (IntList{-1, 7, 7, 64}));
  EXPECT_EQ(ZIdudImporter::recorded_shape(n, 0), (IntList{-1, 7, 7, 64}));
  // The node records one output, so index 1 is past the end for both readers.
  EXPECT_THROW(ZIdudImporter::get_output_shape(n, 1), IndexError);
  EXPECT_THROW(ZIdudImporter::recorded_shape(n, 1), IndexError);
  // A record of unknown rank is no shape of rank 0.
  auto& unknown = b.node("u", "Custom");
  testsupport::set_output_shape_of_unknown_rank(unknown);
  // nullopt keeps an unknown rank apart from an empty list, which is a scalar's shape.
  EXPECT_EQ(ZIdudImporter::recorded_shape(unknown, 0), std::nullopt);
  try {
    ZIdudImporter::get_output_shape(unknown, 0);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Custom u: its recorded output shape 0 is of unknown rank");
  }
  // A dimension whose absolute value int64 cannot hold, in the node's second record.
  auto& lowest = b.node("m", "Custom");
  // The lowest int64 is -2^63, and its absolute value is one more than the largest int64, so
  // negating it would overflow.
  set_output_shapes(lowest, {{2}, {2, std::numeric_limits<std::int64_t>::min(), 3}});
  // Only the record asked for is checked: the bad second one does not spoil the first.
  EXPECT_EQ(ZIdudImporter::get_output_shape(lowest, 0), (IntList{2}));
  try {
    ZIdudImporter::get_output_shape(lowest, 1);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Custom m: dimension 1 of its recorded output shape 1 [2, -9223372036854775808, 3] is out of range");
  }

  Reader r(b);
  Graph& g = r.reader.nxgraph;
  // The array is float64 on purpose, so that it differs from the float32 which add_weight writes
  // in the record.
  const NdArray w = NdArray::from_doubles(dtypes::float64, {1, 2}, Shape{1, 2});
  r.reader.add_weight("conv_w", w, "conv");
  EXPECT_EQ(g.node("conv_w").at("dtype").as_dtype(), dtypes::float32);  // whatever the array holds
  // Sharing storage shows that the values were neither copied nor converted, so the record's dtype
  // and the array's own can differ.
  EXPECT_TRUE(g.node("conv_w").at("np_tensor").as_array().shares_storage_with(w));
  EXPECT_EQ(g.node("conv_w").at("shape"), Value(IntList{1, 2}));
  // Adding the edge brings the consumer into the graph as a node with an empty record, so a weight
  // may be added before the node that uses it.
  EXPECT_TRUE(g.node("conv").empty());  // the consumer's record comes later
  EXPECT_TRUE(g.has_edge("conv_w", "conv"));

  // Set by hand, because get_pad_input takes the shape from the node that the pad record names as
  // its input.
  g.add_node("x", Record{{"output_shape", IntList{1, 224, 224, 3}}});
  const Record pad{{"op", "pad"}, {"input", "x"}, {"head", IntList{0, 1, 1, 0}}, {"tail", IntList{0, 2, 2, 0}}};
  auto [head, tail, shape, input] = r.reader.get_pad_input(pad);
  EXPECT_EQ(head, (IntList{0, 1, 1, 0}));
  EXPECT_EQ(tail, (IntList{0, 2, 2, 0}));
  EXPECT_EQ(input, "x");
  shape[0] = 5;  // a copy
  // Changing the returned shape must not reach the graph, where other nodes still read x's record.
  EXPECT_EQ(g.node("x").at("output_shape"), Value(IntList{1, 224, 224, 3}));
  // x exists, so what is missing here is the head and tail.
  EXPECT_THROW(r.reader.get_pad_input(Record{{"input", "x"}}), KeyError);
  // Here head and tail are present, and the failure comes from y, which is not in the graph.
  EXPECT_THROW(r.reader.get_pad_input(Record{{"input", "y"}, {"head", IntList{}}, {"tail", IntList{}}}), KeyError);
}

// Two stand-in operators on the shared builders.
std::shared_ptr<UserOp> builders_plugin() {
  // The strings given to import_unary and import_binary become the "op" of the new node, so an IR
  // node of type Un is stored as "relu" and one of type Bin as "add".
  return importer_plugin({{"Un", [](ZIdudImporter& r, const zidud_ir::NodeDef& n) { r.import_unary(n, "relu"); }},
                          {"Bin", [](ZIdudImporter& r, const zidud_ir::NodeDef& n) { r.import_binary(n, "add"); }}});
}

TEST(ZIdudBuilders, UnaryAndBinaryNodes) {
  ZIdudModelBuilder b;
  b.data_input("x", {1, 8, 8, 16});
  // An identity between x and u, there to show that operand names resolve to the source: u's
  // record must name x, not idx.
  b.op("idx", "Identity", {"x"}, {1, 8, 8, 16});
  b.op("u", "Un", {"idx:0"}, {9});  // through the identity; the recorded shape is not used
  // The 16 values line up with the last dimension of [1, 8, 8, 16], so the sum keeps the shape of
  // u.
  b.const_float("bias", {16}, std::vector<float>(16, 1));
  b.op("add", "Bin", {"u", "bias"}, {-1, 8, 8, 16});
  b.op("twice", "Bin", {"x", "x"}, {-1, -1, -1, 16});  // the operands' shape, the record's -1 entries too
  Imported m(b, {builders_plugin()});
  EXPECT_EQ(m.node("u"), (Record{{"op", "relu"}, {"x", "x"}, {"output_shape", IntList{1, 8, 8, 16}}}));
  EXPECT_EQ(m.node("add"), (Record{{"op", "add"}, {"x", "u"}, {"y", "bias"}, {"output_shape", IntList{1, 8, 8, 16}}}));
  // The edges come in operand order, x before y.
  EXPECT_EQ(m.graph().in_edges("add"), (std::vector<Graph::Edge>{{"u", "add"}, {"bias", "add"}}));
  EXPECT_EQ(m.node("twice").at("output_shape"), Value(IntList{1, 8, 8, 16}));
  // Both operands are the same node, and the graph holds one edge for the pair. The record's x and
  // y, not the edge count, tell how often an operand is used.
  EXPECT_EQ(m.graph().in_edges("twice"), (std::vector<Graph::Edge>{{"x", "twice"}}));

  // A missing operand fails before anything of the node is added.
  ZIdudModelBuilder one;
  one.data_input("x", {1});
  // Bin needs two operands and gets one, while its operand x is valid, so the failure can only
  // come from the second.
  one.op("bin", "Bin", {"x"}, {1});
  ConsoleCapture capture;
  ZIdudImporter reader(graph_of(one), std::nullopt, {builders_plugin()});
  EXPECT_THROW(reader.run(), AssertionFailure);
  EXPECT_FALSE(reader.nxgraph.has_node("bin"));
}

}  // namespace
}  // namespace kestrova_qnf::zidud_test
