/*
 * Checks what the elementwise and shape encoders write, by encoding nodes and reading the
 * resulting layers back. A table with one row per op supplies both a starting node and the layer
 * expected from it; several tests take a row's node through node_of, change or remove a few keys
 * and compare the outcome. In these single-layer checks operand names stand for fixed layer
 * indices, so expected inputs are plain numbers. Error cases also pin the order in which keys are
 * read, because two bad keys at once must report the first. The final test runs a small graph
 * through the writer and takes the indices from the written model.
 */
#include <gtest/gtest.h>

#include <map>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/model_writer/encoders/layer_family_test_support.hpp"

namespace kestrova_qnf {
namespace {

using namespace writer_test;
using U32s = std::vector<std::uint32_t>;
using I32s = std::vector<std::int32_t>;
using Params = std::optional<std::vector<std::string>>;

// Shared output_shape of the rows, which each layer's Shape must repeat. It also shows where
// reshape gets its parameter: that row's node has shape [2,16], yet the expected parameter is
// [1,2,2,8], the output_shape.
const IntList kShape{1, 2, 2, 8};

// One row per op of the family: the node (besides op and output_shape) with keys that
// the encoder must ignore mixed in, and the layer it must give. Operands: a=3, b=5, c=7,
// s=9.
struct Row {
  std::string op;
  Record keys;
  qnfx::Op type;
  U32s inputs;
  // Descriptions in stored order, which can differ from reading order: swish reads hard first but
  // stores beta before it.
  Params params;  // nullopt: no Params field
};

// The table is built once, on the first call, and handed out as const, so tests change only the
// copy that node_of makes. An op added to the encoder table needs a row here as well, or
// TheTableCoversTheFamily fails.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"abs", {{"x", "a"}}, qnfx::Op::abs, {3}, std::nullopt},
      {"cos", {{"x", "a"}}, qnfx::Op::none, {3}, std::nullopt},
      {"dequant", {{"x", "a"}}, qnfx::Op::dequant, {3}, std::nullopt},
      {"elu", {{"x", "a"}}, qnfx::Op::none, {3}, std::nullopt},
      {"exp", {{"x", "a"}}, qnfx::Op::exp, {3}, std::nullopt},
      {"log", {{"x", "a"}}, qnfx::Op::log, {3}, std::nullopt},
      {"neg", {{"x", "a"}}, qnfx::Op::none, {3}, std::nullopt},
      {"quant", {{"x", "a"}}, qnfx::Op::quant, {3}, std::nullopt},
      {"relu", {{"x", "a"}, {"activation", "linear"}}, qnfx::Op::relu, {3}, std::nullopt},
      {"relu6", {{"x", "a"}}, qnfx::Op::relu6, {3}, std::nullopt},
      {"sigmoid", {{"x", "a"}}, qnfx::Op::sigmoid, {3}, std::nullopt},
      {"sin", {{"x", "a"}}, qnfx::Op::none, {3}, std::nullopt},
      {"sqrt", {{"x", "a"}}, qnfx::Op::sqrt, {3}, std::nullopt},
      {"tanh", {{"x", "a"}}, qnfx::Op::tanh, {3}, std::nullopt},
      // x * x; a `y` is not read.
      {"sqr", {{"x", "c"}, {"y", "a"}}, qnfx::Op::multiply, {7, 7}, std::nullopt},
      {"add", {{"x", "a"}, {"y", "b"}, {"activation", "relu"}}, qnfx::Op::add, {3, 5}, std::nullopt},
      {"sub", {{"x", "a"}, {"y", "b"}}, qnfx::Op::subtract, {3, 5}, std::nullopt},
      {"mul", {{"x", "a"}, {"y", "a"}}, qnfx::Op::multiply, {3, 3}, std::nullopt},
      // The order follows the keys, not the indices.
      {"div", {{"x", "b"}, {"y", "a"}}, qnfx::Op::divide, {5, 3}, std::nullopt},
      {"pow", {{"x", "b"}, {"y", "a"}}, qnfx::Op::pow, {5, 3}, std::nullopt},
      {"prelu", {{"x", "a"}, {"scales", "s"}, {"y", "b"}}, qnfx::Op::prelu, {3, 9}, std::nullopt},
      {"add_n", {{"values", TextList{"a", "b", "a"}}, {"axis", 1}}, qnfx::Op::none, {3, 5, 3}, std::nullopt},
      {"concat", {{"values", TextList{"b", "a"}}, {"axis", -1}, {"activation", "linear"}},
       qnfx::Op::concat, {5, 3}, Params{{"axis shape=[1] i16=[-1]"}}},
      {"leaky_relu", {{"x", "a"}, {"alpha", 0.2}}, qnfx::Op::leaky_relu, {3},
       Params{{"alpha shape=[1] f32=[0.2]"}}},
      {"rsqrt", {{"x", "a"}}, qnfx::Op::rsqrt, {3}, Params{{"epsilon shape=[1] f32=[0]"}}},
      {"softmax", {{"x", "a"}, {"axes", IntList{-1}}, {"beta", 1.0}}, qnfx::Op::softmax, {3},
       Params{{"axes shape=[-1]"}}},
      {"swish", {{"x", "a"}, {"beta", 1}, {"hard", 1}}, qnfx::Op::swish, {3},
       Params{{"beta shape=[1] i16=[1]", "hard shape=[1] i16=[1]"}}},
      {"pad",
       {{"input", "a"}, {"head", IntList{0, 1, 1, 0}}, {"tail", IntList{0, 2, 2, 0}}, {"value", 0},
        {"padding", IntList{0, 0, 1, 2}}},
       qnfx::Op::pad, {3},
       Params{{"head shape=[0,1,1,0]", "tail shape=[0,2,2,0]", "value shape=[1] i16=[0]"}}},
      {"resize",
       {{"input", "a"}, {"mode", 1}, {"align_corners", false}, {"half_pixel_centers", true},
        {"cubic_coeff_a", -0.75}, {"nearest_mode", "floor"}},
       qnfx::Op::resize, {3},
       Params{{"mode shape=[1] i16=[1]", "align_corners shape=[1] i16=[0]",
               "half_pixel_centers shape=[1] i16=[1]"}}},
      {"reshape", {{"input", "a"}, {"shape", IntList{2, 16}}, {"maintain_format", true}},
       qnfx::Op::reshape, {3}, Params{{"shape shape=[1,2,2,8]"}}},
      {"slice",
       {{"input", "a"}, {"axes", IntList{3}}, {"begin", IntList{0}}, {"end", IntList{2}},
        {"strides", IntList{2}}},
       qnfx::Op::slice, {3},
       Params{{"axes shape=[3]", "head shape=[0]", "tail shape=[2]", "strides shape=[2]"}}},
      {"transpose", {{"input", "a"}, {"axes", IntList{0, 3, 1, 2}}}, qnfx::Op::shuffle, {3},
       Params{{"axes shape=[0,3,1,2]"}}},
  };
  return table;
}

// The row's node: op, output_shape, then its keys.
Record node_of(const Row& row) {
  Record node{{"op", row.op}, {"output_shape", kShape}};
  // The row's keys go in last, so a row that names output_shape itself would replace the shared
  // shape.
  node.update(row.keys);
  return node;
}

Record node_of(const std::string& op) {
  for (const auto& row : rows()) {
    if (row.op == op) return node_of(row);
  }
  throw AssertionFailure("no row for " + op);
}

// Compares the names as sorted lists, not as sets, so an op missing on either side fails, and so
// does one listed twice on one side only. The order of either table does not matter.
TEST(ElementwiseEncoders, TheTableCoversTheFamily) {
  std::vector<std::string> ops;
  for (const auto& entry : elementwise_encoders()) ops.emplace_back(entry.op);
  std::vector<std::string> tested;
  for (const auto& row : rows()) tested.push_back(row.op);
  std::sort(ops.begin(), ops.end());
  std::sort(tested.begin(), tested.end());
  EXPECT_EQ(ops, tested);
}

// Every op through its encoder: type, inputs in operand order, parameters (names, stored
// order, data kinds), Shape, and the node fields recorded exactly when the node has them.
TEST(ElementwiseEncoders, EveryOpWritesItsLayer) {
  struct Variant {
    const char* what;
    Record quant_keys;
    AltName alt_name;
    std::string name;
    // Names of the optional fields expected on the layer, in the order node_fields_of gives them;
    // empty means none may be present.
    std::string fields;
  };
  // The third variant covers two fallbacks together: an empty alternative name gives way to the
  // node name, and a scale without a zero point writes neither of them, because quant_vectors
  // needs both.
  const std::vector<Variant> variants = {
      {"bare node", {}, std::nullopt, "n", ""},
      {"quantised node with an alternative name",
       {{"block", 12},
        {"datatype", dtypes::int8},
        {"quant_scale", NdArray::from_vector<float>({0.5f})},
        {"zero_point", NdArray::from_vector<std::int32_t>({-3})},
        {"quant_axis", 0}},
       "alias", "alias", "Block Datatype Scale Zero Axis"},
      {"empty alternative name, scale without zero point",
       {{"quant_scale", NdArray::from_vector<float>({0.5f})}}, "", "n", ""},
  };
  for (const auto& row : rows()) {
    for (const auto& v : variants) {
      SCOPED_TRACE(row.op + ": " + v.what);
      Record node = node_of(row);
      node.update(v.quant_keys);
      // A copy taken before encoding and compared at the end, to prove that the encoder leaves the
      // node unchanged.
      const Record before = node;
      const auto read = encode(row.op, node, v.alt_name);
      const qnfx::Layer* l = read.root();
      EXPECT_EQ(l->Type(), row.type);
      EXPECT_EQ(l->Name()->str(), v.name);
      EXPECT_EQ(to_vector(l->Shape()), (I32s{1, 2, 2, 8}));
      EXPECT_EQ(to_vector(l->Inputs()), row.inputs);
      EXPECT_EQ(params_of(l), row.params);
      EXPECT_EQ(node_fields_of(l), v.fields);
      // Only the quantised variant expects fields, so the values below are its constants: block
      // 12, int8, scale 0.5, zero point -3, axis 0. Another variant with fields would have to use
      // the same values or carry its own.
      if (!v.fields.empty()) {
        EXPECT_EQ(l->Block(), std::optional<std::uint32_t>(12));
        EXPECT_EQ(l->Datatype(), qnfx::Datatype::I8);
        EXPECT_EQ(to_vector(l->Scale()), (std::vector<float>{0.5f}));
        EXPECT_EQ(to_vector(l->Zero()), (I32s{-3}));
        EXPECT_EQ(l->Axis(), std::optional<std::int32_t>(0));
      }
      EXPECT_EQ(node, before);
    }
  }
}

// cos, elu, neg, sin and add_n have no layer type of their own: equal nodes give equal
// bytes, all of type none.
TEST(ElementwiseEncoders, OpsWithoutALayerTypeAreIndistinguishable) {
  // Both nodes resolve to the single input index 3 and have the same shape and datatype. The op
  // and the operand key are the only differences left, and neither may reach the bytes.
  Record unary{{"x", "a"}, {"output_shape", kShape}, {"datatype", dtypes::float32}};
  Record list{{"values", TextList{"a"}}, {"output_shape", kShape}, {"datatype", dtypes::float32}};
  const auto reference = encode("cos", unary);
  EXPECT_EQ(reference.root()->Type(), qnfx::Op::none);
  for (const char* op : {"elu", "neg", "sin"}) EXPECT_EQ(encode(op, unary).bytes, reference.bytes) << op;
  EXPECT_EQ(encode("add_n", list).bytes, reference.bytes);
}

// Keys that readers and passes leave on nodes leave no trace in the layer.
TEST(ElementwiseEncoders, IgnoredKeysLeaveNoTrace) {
  const std::vector<std::pair<std::string, Record>> cases = {
      {"add", {{"activation", "relu"}, {"format", "nhwc"}}},
      {"sqr", {{"y", "b"}}},
      {"add_n", {{"axis", 2}}},
      {"softmax", {{"beta", 2.5}}},
      {"resize",
       {{"cubic_coeff_a", -0.5}, {"exclude_outside", 1}, {"extrap_value", 0.0}, {"nearest_mode", "ceil"}}},
      {"reshape", {{"shape", IntList{4, 8}}, {"maintain_format", false}}},
      {"pad", {{"padding", IntList{1, 1}}}},
  };
  for (const auto& [op, extra] : cases) {
    SCOPED_TRACE(op);
    Record plain = node_of(op);
    // The rows already carry some of these keys, so they are erased to get a true baseline. The
    // add row has activation relu itself; without the erase both nodes would hold it and the
    // comparison would prove nothing.
    for (const auto& [key, value] : extra) plain.erase(key);
    Record with_extra = plain;
    with_extra.update(extra);
    EXPECT_EQ(encode(op, with_extra).bytes, encode(op, plain).bytes);
  }
}

// Scalar parameters go in the data field that the value's kind selects; the numbers that
// the layer converts (concat axis, resize mode and flags) are always int16.
TEST(ElementwiseEncoders, ScalarParametersFollowTheValueKind) {
  struct Case {
    std::string op;
    std::string key;
    Value value;
    std::string param;  // the parameter's name and its expected description
    std::string expected;
  };
  // The kind decides, not the size: alpha 0.01 goes to f32, while 1 and true go to i16 as 1, and
  // beta 1.0 stays f32. The converted parameters behave otherwise: concat axis -2.7 is cut toward
  // zero to -2, the text " +2 " is read as 2, and align_corners 2 becomes the flag 1.
  const std::vector<Case> cases = {
      {"leaky_relu", "alpha", 0.01, "alpha", "alpha shape=[1] f32=[0.01]"},
      {"leaky_relu", "alpha", 1, "alpha", "alpha shape=[1] i16=[1]"},
      {"leaky_relu", "alpha", true, "alpha", "alpha shape=[1] i16=[1]"},
      {"rsqrt", "epsilon", 1e-12, "epsilon", "epsilon shape=[1] f32=[1e-12]"},
      {"rsqrt", "epsilon", 0.0, "epsilon", "epsilon shape=[1] f32=[0]"},
      {"rsqrt", "epsilon", 0, "epsilon", "epsilon shape=[1] i16=[0]"},
      // A single array element (an array of no dimensions) is written as the number.
      {"rsqrt", "epsilon", NdArray::scalar(dtypes::float64, 1e-5), "epsilon", "epsilon shape=[1] f32=[1e-05]"},
      {"rsqrt", "epsilon", NdArray::scalar(dtypes::float32, 0.001), "epsilon", "epsilon shape=[1] f32=[0.001]"},
      {"rsqrt", "epsilon", NdArray::scalar(dtypes::int64, 2), "epsilon", "epsilon shape=[1] i16=[2]"},
      {"swish", "beta", 1.5, "beta", "beta shape=[1] f32=[1.5]"},
      {"swish", "beta", 1.0, "beta", "beta shape=[1] f32=[1]"},
      {"swish", "hard", true, "hard", "hard shape=[1] i16=[1]"},
      {"swish", "hard", false, "hard", "hard shape=[1] i16=[0]"},
      {"concat", "axis", 3.0, "axis", "axis shape=[1] i16=[3]"},
      {"concat", "axis", -2.7, "axis", "axis shape=[1] i16=[-2]"},
      {"concat", "axis", true, "axis", "axis shape=[1] i16=[1]"},
      {"concat", "axis", " +2 ", "axis", "axis shape=[1] i16=[2]"},
      {"concat", "axis", NdArray::from_vector<std::int64_t>({1}), "axis", "axis shape=[1] i16=[1]"},
      {"pad", "value", 0.5, "value", "value shape=[1] f32=[0.5]"},
      {"pad", "value", true, "value", "value shape=[1] i16=[1]"},
      {"pad", "value", -1.0, "value", "value shape=[1] f32=[-1]"},
      {"resize", "mode", 1.0, "mode", "mode shape=[1] i16=[1]"},
      {"resize", "mode", true, "mode", "mode shape=[1] i16=[1]"},
      {"resize", "mode", 0, "mode", "mode shape=[1] i16=[0]"},
      {"resize", "align_corners", 0, "align_corners", "align_corners shape=[1] i16=[0]"},
      {"resize", "align_corners", 2, "align_corners", "align_corners shape=[1] i16=[1]"},
      {"resize", "half_pixel_centers", 0.0, "half_pixel_centers", "half_pixel_centers shape=[1] i16=[0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.key + " " + c.value.repr());
    Record node = node_of(c.op);
    // Only this key changes and the row's other parameters stay, which is why the check below
    // picks one parameter by name.
    node.set(c.key, c.value);
    const auto read = encode(c.op, node);
    EXPECT_EQ(param_named(read.root(), c.param), c.expected);
  }
}

// Covers empty, long and descending operand lists; nothing may be sorted, merged or dropped.
TEST(ElementwiseEncoders, OperandListsKeepTheirOrderAndLength) {
  struct Case {
    std::string op;
    TextList values;
    U32s inputs;
  };
  TextList many;
  U32s many_inputs;
  // Entries alternate c, a, c, a, so the 40 expected indices run 7, 3, 7, 3; removing duplicates
  // would leave just two.
  for (int i = 0; i < 40; ++i) {
    many.push_back(i % 2 ? "a" : "c");
    many_inputs.push_back(i % 2 ? 3u : 7u);
  }
  const std::vector<Case> cases = {
      {"add_n", {}, {}}, {"concat", {}, {}}, {"concat", many, many_inputs}, {"add_n", {"c", "b", "a"}, {7, 5, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " of " + std::to_string(c.values.size()));
    Record node = node_of(c.op);
    node.set("values", c.values);
    const auto read = encode(c.op, node);
    const qnfx::Layer* l = read.root();
    ASSERT_NE(l->Inputs(), nullptr);  // present also when empty
    EXPECT_EQ(to_vector(l->Inputs()), c.inputs);
    // A concat keeps its axis whatever its operands; an add_n has no parameters.
    const Params params = c.op == "concat" ? Params{{"axis shape=[1] i16=[-1]"}} : std::nullopt;
    EXPECT_EQ(params_of(l), params);
  }
}

// The encoders write output_shape as it stands: empty, or holding -1.
TEST(ElementwiseEncoders, OutputShapeIsWrittenAsItStands) {
  // The empty shape must still give a vector, not an absent field, and -1 must pass the int32
  // check unchanged.
  for (const IntList& shape : {IntList{}, IntList{1, -1}}) {
    for (const char* op : {"relu", "sub", "concat", "reshape"}) {
      SCOPED_TRACE(std::string(op) + " " + Value(shape).repr());
      Record node = node_of(op);
      node.set("output_shape", shape);
      const auto read = encode(op, node);
      ASSERT_NE(read.root()->Shape(), nullptr);
      // The node holds 64-bit integers and the layer 32-bit ones, so the expected values are
      // converted before comparing.
      EXPECT_EQ(to_vector(read.root()->Shape()), I32s(shape.begin(), shape.end()));
    }
  }
}

// A missing key is a KeyError naming the first one in the encoder's reading order; a
// value that cannot be written is a clear error of its kind. Nothing is written then.
TEST(ElementwiseEncoders, UnwritableNodesFailWithClearErrors) {
  enum Kind { key, value, type };
  struct Case {
    std::string what;
    std::string op;
    // Keys erased from the row's node. Dropping two at once tests the reading order, since the
    // error can name only the first one missed.
    std::vector<std::string> drop;
    Record set;
    Kind kind;
    std::string text;  // the KeyError's key, or a part of the message
  };
  // Reading order differs between encoders: concat and leaky_relu build their parameters first, so
  // axis and alpha are reported ahead of values and x. In relu, output_shape is reported ahead of
  // x, because the shape is written before operands are looked up. The last case uses 1LL << 31,
  // which is 2147483648, one more than int32 holds.
  const std::vector<Case> cases = {
      {"no output_shape", "relu", {"output_shape", "x"}, {}, key, "output_shape"},
      {"operand without a layer", "relu", {}, {{"x", "ghost"}}, key, "ghost"},
      {"sub without y", "sub", {"y"}, {}, key, "y"},
      {"x looked up before y", "div", {}, {{"x", "ghost"}, {"y", "gone"}}, key, "ghost"},
      {"prelu reads scales, not y", "prelu", {"scales"}, {}, key, "scales"},
      {"sqr without x", "sqr", {"x"}, {}, key, "x"},
      {"add_n without values", "add_n", {"values"}, {}, key, "values"},
      {"first missing list entry", "concat", {}, {{"values", TextList{"a", "ghost", "gone"}}}, key, "ghost"},
      {"concat axis before values", "concat", {"axis", "values"}, {}, key, "axis"},
      {"concat axis none", "concat", {}, {{"axis", Value()}}, type, "concat axis"},
      {"concat axis not a number", "concat", {}, {{"axis", "last"}}, value, "concat axis 'last'"},
      {"concat axis beyond int16", "concat", {}, {{"axis", 40000}}, value, "40000"},
      {"leaky_relu alpha before x", "leaky_relu", {"alpha", "x"}, {}, key, "alpha"},
      {"leaky_relu alpha of no data kind", "leaky_relu", {}, {{"alpha", dtypes::float32}}, value,
       "Unsupported data type:"},
      {"rsqrt without x", "rsqrt", {"x"}, {}, key, "x"},
      {"softmax without axes", "softmax", {"axes"}, {}, key, "axes"},
      {"swish reads hard first", "swish", {"beta", "hard"}, {}, key, "hard"},
      {"swish without beta", "swish", {"beta"}, {}, key, "beta"},
      {"datatype outside the table", "abs", {}, {{"datatype", dtypes::bool_}}, key, "bool"},
      {"output_shape entry beyond int32", "tanh", {}, {{"output_shape", IntList{1, 1LL << 31}}}, value,
       "2147483648"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Record node = node_of(c.op);
    for (const auto& k : c.drop) node.erase(k);
    node.update(c.set);
    try {
      encode(c.op, node);
      // Reached only when encode returned normally. ADD_FAILURE records this and lets the
      // remaining cases run.
      ADD_FAILURE() << "no error";
    } catch (const KeyError& e) {
      // An error of the wrong class is caught here too and fails on its kind, with its message
      // shown. The key must match exactly, whereas the two clauses below look for the text inside
      // the message.
      EXPECT_EQ(c.kind, key) << e.what();
      EXPECT_EQ(e.key(), c.text);
    } catch (const ValueError& e) {
      EXPECT_EQ(c.kind, value) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    } catch (const TypeError& e) {
      EXPECT_EQ(c.kind, type) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

// Through a whole writer run: the writer finds these encoders by op, and each operand
// reference is the layer index of the operand's node.
TEST(ElementwiseEncoders, AWriterRunUsesTheseEncoders) {
  // In this graph in feeds t and q, t feeds r, c joins r, q and r again, and o follows c. The
  // sizes agree: 1x4x4x2 has 32 elements, and three operands of 32 give c its 96.
  FakeDriver d;
  d.node("in", {{"op", "external"}, {"output_shape", IntList{1, 4, 4, 2}}});
  d.node("t", {{"op", "transpose"}, {"input", "in"}, {"axes", IntList{0, 3, 1, 2}},
               {"output_shape", IntList{1, 2, 4, 4}}});
  // Neither reshape node holds a shape key; output_shape is enough for the encoder.
  d.node("r", {{"op", "reshape"}, {"input", "t"}, {"output_shape", IntList{1, 32}}});
  d.node("q", {{"op", "reshape"}, {"input", "in"}, {"output_shape", IntList{1, 32}}});
  d.node("c", {{"op", "concat"}, {"values", TextList{"r", "q", "r"}}, {"axis", 1},
               {"output_shape", IntList{1, 96}}});
  d.node("o", {{"op", "rsqrt"}, {"x", "c"}, {"epsilon", 1e-6}, {"output_shape", IntList{1, 96}}});
  // r reaches c through one edge although values lists it twice; the repetition lives in the
  // operand list, not in the edges.
  for (auto [u, v] : {std::pair{"in", "t"}, {"t", "r"}, {"in", "q"}, {"r", "c"}, {"q", "c"}, {"c", "o"}}) {
    d.edge(u, v);
  }
  d.orig_inputs = {"in"};
  d.orig_outputs = {"o"};
  ExporterOptions o;
  // external is not in the elementwise table, so the run gets an extra encoder for it that writes
  // an input layer.
  o.user_ops.push_back(test_encoders({{"external", qnfx::Op::input}}));
  KestrovaExporter writer(d, "m", o);
  ConsoleCapture printed;  // the planner's report
  const auto bytes = writer.run();
  // The model is read in place from bytes, so bytes must outlive m and the Layer pointers kept in
  // the map.
  const qnfx::Model* m = read_model(bytes);
  // Layers are looked up by name and their positions recorded, so the checks hold whatever order
  // the writer puts them in.
  std::map<std::string, const qnfx::Layer*> by_name;
  std::map<std::string, std::uint32_t> index;
  for (std::uint32_t i = 0; i < m->Layers()->size(); ++i) {
    const auto* l = m->Layers()->Get(i);
    by_name[l->Name()->str()] = l;
    index[l->Name()->str()] = i;
  }
  EXPECT_EQ(by_name.at("t")->Type(), qnfx::Op::shuffle);
  EXPECT_EQ(to_vector(by_name.at("c")->Inputs()), (U32s{index.at("r"), index.at("q"), index.at("r")}));
  EXPECT_EQ(to_vector(by_name.at("o")->Inputs()), (U32s{index.at("c")}));
  EXPECT_EQ(param_named(by_name.at("o"), "epsilon"), "epsilon shape=[1] f32=[1e-06]");
  // The memory planner places every layer but the reshapes, which therefore carry no Block.
  for (const char* name : {"t", "c", "o"}) EXPECT_TRUE(by_name.at(name)->Block().has_value()) << name;
  // A missing Block must read as nullopt, not as 0, which would be a real value.
  for (const char* name : {"r", "q"}) EXPECT_FALSE(by_name.at(name)->Block().has_value()) << name;
}

}  // namespace
}  // namespace kestrova_qnf
