// QLinearMatMul, QGemm, QLinearConv and the QLinear pooling operators, on models run through
// the reader.
#include <gtest/gtest.h>

#include "kestrova_qnf/onnx_reader/importers/layout_test_support.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

using namespace layout_test;

// An int8 constant of `shape` holding 1s.
onnx::TensorProto ones8(const std::string& name, const Ints& shape) {
  return tensor<std::int8_t>(name, shape, std::vector<std::int8_t>(count_of(shape), 1));
}

// Every node reads the same a, b and output parameters. The three zero points differ (1 for a, 0
// for b, 3 for y), so a test can tell from a record whose parameters landed on it.
ModelBytes qlinear_matmul(const Ints& a_shape, const Ints& b_shape, int consumers = 1) {
  ONNXModelBuilder b;
  b.input("a", TP::INT8, dims_of(a_shape));
  b.initializer(ones8("b", b_shape));
  quantization<std::int8_t>(b, "a", 0.5f, 1);
  quantization<std::int8_t>(b, "b", 0.25f, 0);
  quantization<std::int8_t>(b, "y", 0.125f, 3);
  for (int i = 0; i < consumers; ++i) {
    // The first output is plain "y", so tests with one node can look it up by a fixed name; the
    // next ones are "y1", "y2" and so on.
    const std::string y = i == 0 ? "y" : "y" + std::to_string(i);
    b.node("QLinearMatMul", {"a", "a_scale", "a_zp", "b", "b_scale", "b_zp", "y_scale", "y_zp"},
           {y});
    b.output(y);
  }
  return b.finish();
}

// Each import must give two nodes for the operator: a matmul named y_ks_batch_matmul and a reshape
// that carries the model's own name y.
TEST(ONNXQLinearMatMul, ProductAndReshapes) {
  struct Case {
    Ints a, b;
    // True where a has more than two dimensions and its leading ones are all 1: {1, 197, 768} is
    // read as {197, 768}. A leading 2 or 3 has to stay, and {5, 8} has nothing to drop.
    bool operand_reshape;
    // `product` is the shape of the matmul node and `out` that of y. They differ where a's leading
    // 1s were dropped for the product and must come back: {197, 3072} becomes {1, 197, 3072}.
    Ints product, out;
  };
  const std::vector<Case> cases = {
      {{1, 197, 768}, {768, 3072}, true, {197, 3072}, {1, 197, 3072}},
      {{2, 5, 8}, {8, 4}, false, {2, 5, 4}, {2, 5, 4}},
      {{1, 1, 5, 8}, {8, 4}, true, {5, 4}, {1, 1, 5, 4}},
      {{5, 8}, {8, 4}, false, {5, 4}, {5, 4}},
      // A b of more than two dimensions: the leading dimensions broadcast as in numpy's
      // matmul, and a one-dimensional a drops its row again.
      {{5, 8}, {2, 8, 4}, false, {2, 5, 4}, {2, 5, 4}},
      {{1, 5, 8}, {2, 8, 4}, true, {2, 5, 4}, {2, 5, 4}},
      {{3, 1, 5, 8}, {2, 8, 4}, false, {3, 2, 5, 4}, {3, 2, 5, 4}},
      {{8}, {2, 8, 4}, false, {2, 4}, {2, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.a));
    AsImported m(qlinear_matmul(c.a, c.b));
    const std::string a_operand = c.operand_reshape ? "a_ks_matmul_reshape" : "a";
    // The product's name is derived from the output's, so later nodes that ask for "y" reach the
    // reshape and not the bare product.
    const Record& p = m.node("y_ks_batch_matmul");
    EXPECT_EQ(p.at("op").as_text(), "matmul");
    EXPECT_EQ(p.at("A").as_text(), a_operand);
    EXPECT_EQ(p.at("B").as_text(), "b");
    EXPECT_FALSE(p.at("transposeA").as_bool());
    EXPECT_FALSE(p.at("transposeB").as_bool());
    EXPECT_EQ(p.at("output_shape").as_int_list(), c.product);
    EXPECT_EQ(p.at("zero_point").as_array().to_doubles(), (std::vector<double>{3}));
    const Record& y = m.node("y");
    // The reshape is expected in every case, even where it changes nothing, as for {5, 8} by {8,
    // 4}.
    EXPECT_EQ(y.at("op").as_text(), "reshape");
    EXPECT_EQ(y.at("input").as_text(), "y_ks_batch_matmul");
    EXPECT_EQ(y.at("output_shape").as_int_list(), c.out);
    // The output parameters are expected on both nodes, because the reshape passes on the same
    // quantised values that the product yields.
    EXPECT_EQ(y.at("zero_point").as_array().to_doubles(), (std::vector<double>{3}));
    EXPECT_EQ(y.at("datatype").as_dtype(), dtypes::int8);
    EXPECT_EQ(m.graph().predecessors("y_ks_batch_matmul"), (TextList{a_operand, "b"}));
    // The operand that the product reads carries a's parameters; a itself only when read.
    EXPECT_EQ(m.node(a_operand).at("zero_point").as_array().to_doubles(), (std::vector<double>{1}));
    // With a reshape in between, the parameters sit on the reshape and a has no "quant_scale";
    // without one, a carries them itself.
    EXPECT_EQ(m.node("a").contains("quant_scale"), !c.operand_reshape);
    if (c.operand_reshape) {
      // The reshape keeps the last two dimensions, so {1, 1, 5, 8} becomes {5, 8}.
      EXPECT_EQ(m.node(a_operand).at("output_shape").as_int_list(), Ints(c.a.end() - 2, c.a.end()));
      EXPECT_EQ(m.graph().predecessors(a_operand), (TextList{"a"}));
    }
    // b has a single scale here, for which the axis is 0. LengthsFitTheChannels covers one scale
    // per column, where the axis is 1.
    EXPECT_EQ(m.node("b").at("quant_axis").as_int(), 0);
  }
}

// Two products read the same a of shape {1, 4, 8}. The reshape is named after a and not after the
// product, and the second import must find and reuse it instead of adding another; the exact
// successor lists would show a duplicate.
TEST(ONNXQLinearMatMul, OneOperandReshapeForEveryReader) {
  AsImported m(qlinear_matmul({1, 4, 8}, {8, 2}, 2));
  EXPECT_EQ(m.node("y1_ks_batch_matmul").at("A").as_text(), "a_ks_matmul_reshape");
  EXPECT_EQ(m.graph().successors("a"), (TextList{"a_ks_matmul_reshape"}));
  EXPECT_EQ(m.graph().successors("a_ks_matmul_reshape"),
            (TextList{"y_ks_batch_matmul", "y1_ks_batch_matmul"}));
}

TEST(ONNXQLinearMatMul, Refusals) {
  import_error<ValueError>(qlinear_matmul({2, 8}, {6, 4}));  // 8 features against 6
  import_error<ValueError>(qlinear_matmul({2, 8}, {8}));     // b needs two dimensions
  // The inner extents agree (8 and 8), but the leading 3 and 2 do not broadcast. The message has
  // to name both the operator and the node, so that a user can find it in a large model.
  const std::string error = import_error<ValueError>(qlinear_matmul({3, 5, 8}, {2, 8, 4}));
  EXPECT_NE(error.find("QLinearMatMul node 'y'"), std::string::npos) << error;
}

// QGemm of A (an input) and B (a constant) with a bias C of 32 entries, given the first
// `inputs` inputs.
ModelBytes qgemm(const Ints& a_shape, const Ints& b_shape, std::vector<onnx::AttributeProto> attrs,
                 int inputs, bool bias = true) {
  ONNXModelBuilder b;
  b.input("A", TP::UINT8, dims_of(a_shape));
  b.initializer(
      tensor<std::uint8_t>("B", b_shape, std::vector<std::uint8_t>(count_of(b_shape), 1)));
  quantization<std::uint8_t>(b, "a", 0.5f, 1);
  quantization<std::uint8_t>(b, "b", 0.25f, 2);
  // y's zero point is int8 while A and B are uint8, so an int8 datatype on the imported node shows
  // that the type was taken from the output zero point and not from an operand.
  quantization<std::int8_t>(b, "y", 0.125f, 3);
  b.initializer(tensor<std::int32_t>("C", {32}, std::vector<std::int32_t>(32, 5)));
  // Leaving out the bias puts an empty name in position 6, ONNX's way to omit an input that others
  // follow. The tensor C is in the model either way; it just has no reader then.
  std::vector<std::string> names{"A",    "a_scale",       "a_zp",    "B",   "b_scale",
                                 "b_zp", bias ? "C" : "", "y_scale", "y_zp"};
  // Cutting the list drops trailing inputs: 9 keeps all, 8 drops y_zp, 7 drops y_scale as well,
  // and 6 also drops C.
  names.resize(static_cast<std::size_t>(inputs));
  b.node("QGemm", names, {"y"}, std::move(attrs));
  b.output("y");
  return b.finish();
}

TEST(ONNXQGemm, FlagsBiasAndOutputParameters) {
  {
    // With a bias: a linear layer (B transposed) over A transposed by a node of its own; the
    // int32 bias is on the scale a_scale x b_scale, zero point 0.
    AsImported m(qgemm({64, 10}, {32, 64}, {attribute("transA", 1), attribute("transB", 1)}, 9));
    const Record& y = m.node("y");
    EXPECT_EQ(y.at("op").as_text(), "linear");
    EXPECT_EQ(y.at("A").as_text(), "y_ks_transpose_a");
    EXPECT_FALSE(y.at("transposeA").as_bool());
    EXPECT_TRUE(y.at("transposeB").as_bool());
    // {64, 10} transposed is 10 x 64 and {32, 64} transposed is 64 x 32, so the product is 10 x
    // 32, which matches the 32 entries of C.
    EXPECT_EQ(y.at("output_shape").as_int_list(), (Ints{10, 32}));
    EXPECT_EQ(y.at("bias").as_text(), "C");
    // The edge order is the operand order A, B, bias, with the transpose node standing in for A.
    EXPECT_EQ(m.graph().predecessors("y"), (TextList{"y_ks_transpose_a", "B", "C"}));
    const Record& rows = m.node("y_ks_transpose_a");
    EXPECT_EQ(rows.at("op").as_text(), "transpose");
    EXPECT_EQ(rows.at("input").as_text(), "A");
    EXPECT_EQ(rows.at("output_shape").as_int_list(), (Ints{10, 64}));
    // A's zero point is expected on the transpose as well as on A, since the layer reads its
    // quantised values from the transpose.
    EXPECT_EQ(rows.at("zero_point").as_array().to_doubles(), (std::vector<double>{1}));
    // The output's parameters describe the layer, whose type is the output zero point's.
    EXPECT_EQ(y.at("zero_point").as_array().to_doubles(), (std::vector<double>{3}));
    EXPECT_EQ(y.at("quant_axis").as_int(), 0);
    EXPECT_EQ(y.at("datatype").as_dtype(), dtypes::int8);
    EXPECT_EQ(m.node("A").at("zero_point").as_array().to_doubles(), (std::vector<double>{1}));
    EXPECT_EQ(m.node("B").at("zero_point").as_array().to_doubles(), (std::vector<double>{2}));
    // The bias scale is 0.5 x 0.25 = 0.125, from the scales of A and B.
    EXPECT_EQ(m.node("C").at("quant_scale").as_array().to_doubles(), (std::vector<double>{0.125}));
    EXPECT_EQ(m.node("C").at("zero_point").as_array().to_doubles(), (std::vector<double>{0}));
  }
  {
    // Without a bias: a matmul that transposes A itself.
    AsImported m(qgemm({64, 10}, {32, 64}, {attribute("transA", 1), attribute("transB", 1)}, 9,
                       false));
    const Record& y = m.node("y");
    EXPECT_EQ(y.at("op").as_text(), "matmul");
    EXPECT_TRUE(y.at("transposeA").as_bool());
    EXPECT_EQ(m.graph().predecessors("y"), (TextList{"A", "B"}));
  }
  // Seven inputs end at C; eight add y_scale but still no y_zp.
  for (const int inputs : {7, 8}) {
    // A bias without output parameters: a float product.
    SCOPED_TRACE(inputs);
    AsImported m(qgemm({10, 64}, {64, 32}, {}, inputs));
    const Record& y = m.node("y");
    EXPECT_FALSE(y.at("transposeA").as_bool());
    EXPECT_EQ(y.at("output_shape").as_int_list(), (Ints{10, 32}));
    EXPECT_EQ(y.at("bias").as_text(), "C");
    // The scale alone decides whether the output is quantised. With 8 inputs there is no zero
    // point to take a type from, and uint8 is expected; with 7 the output stays float32.
    EXPECT_EQ(y.contains("quant_scale"), inputs == 8);
    EXPECT_EQ(y.at("datatype").as_dtype(), inputs == 8 ? dtypes::uint8 : dtypes::float32);
  }
  {
    // No bias: an omitted input 6 and no edge.
    AsImported m(qgemm({10, 64}, {64, 32}, {}, 9, false));
    EXPECT_FALSE(m.node("y").contains("bias"));
    // The empty name must be skipped as an input without shifting the ones behind it: y_scale and
    // y_zp still apply, hence the int8 type below.
    EXPECT_EQ(m.graph().in_degree("y"), 2u);
    EXPECT_EQ(m.node("y").at("datatype").as_dtype(), dtypes::int8);
  }
  {
    // An explicit alpha of 1 is the same as none and must be accepted. Six inputs leave out the
    // bias and the output parameters, so the result is float32.
    AsImported m(qgemm({10, 64}, {64, 32}, {attribute("alpha", 1.0f)}, 6));
    EXPECT_EQ(m.node("y").at("datatype").as_dtype(), dtypes::float32);
  }
}

TEST(ONNXQGemm, Refusals) {
  // These two compare the whole message, so rewording either one in the importer means changing it
  // here too.
  EXPECT_EQ(import_error<ValueError>(qgemm({10, 64}, {64, 32}, {attribute("alpha", 0.5f)}, 9)),
            "Support not implemented for scaled QGemm calls");
  EXPECT_EQ(import_error<ValueError>(qgemm({10, 64}, {64, 32}, {attribute("beta", 0.5f)}, 9)),
            "QGemm node 'y': \"beta\" is 0.5; only 1 is supported");
  import_error<ValueError>(qgemm({10, 64}, {32, 32}, {}, 6));     // 64 features against 32
  import_error<ValueError>(qgemm({10, 64}, {64, 16}, {}, 9));     // a bias of 32 for 16
  import_error<ValueError>(qgemm({1, 10, 64}, {64, 32}, {}, 6));  // three dimensions
}

// The settings of one qlinear_conv model. A test changes just the fields it is about; the defaults
// alone give a valid model with output {1, 8, 222, 222}.
struct ConvModel {
  // w is laid out as output channels, input channels per group, then the two kernel extents, so
  // w[1] times the group count must equal x[1].
  Ints x{1, 16, 224, 224}, w{8, 16, 3, 3};
  std::vector<onnx::AttributeProto> attrs;
  bool bias = true;
  // The number of QLinearConv nodes, which all read the same x, w and b; more than one makes the
  // bias shared.
  int convs = 1;
  bool earlier_reader = false;  // a Relu of the bias before the convs
  bool b1_taken = false;        // a model tensor named b_1
};

ModelBytes qlinear_conv(const ConvModel& c) {
  ONNXModelBuilder b;
  b.input("x", TP::UINT8, dims_of(c.x));
  b.initializer(tensor<std::int8_t>("w", c.w, std::vector<std::int8_t>(count_of(c.w), 1)));
  quantization<std::uint8_t>(b, "x", 0.5f, 128);
  // The filter has one scale and one zero point per output channel, w[0] of each, whereas x and y
  // have a single pair.
  b.initializer(tensor<float>("w_scale", {c.w[0]}, std::vector<float>(c.w[0], 0.25f)));
  b.initializer(tensor<std::int8_t>("w_zp", {c.w[0]}, std::vector<std::int8_t>(c.w[0], 0)));
  quantization<std::uint8_t>(b, "y", 0.125f, 3);
  b.initializer(tensor<std::int32_t>("b", {c.w[0]}, std::vector<std::int32_t>(c.w[0], 7)));
  // The Relu comes ahead of the convs in the node list, so b already has a reader when the first
  // conv is imported.
  if (c.earlier_reader) {
    b.node("Relu", {"b"}, {"rb"});
    b.output("rb");
  }
  if (c.b1_taken) {
    b.initializer(tensor<std::int32_t>("b_1", {1}, {0}));
    b.node("Relu", {"b_1"}, {"r1"});
    b.output("r1");
  }
  for (int i = 0; i < c.convs; ++i) {
    const std::string y = "y" + std::to_string(i);
    std::vector<std::string> inputs{"x",       "x_scale", "x_zp",    "w",
                                    "w_scale", "w_zp",    "y_scale", "y_zp"};
    // The bias is the ninth and last input, so a model without one simply ends the list at y_zp.
    if (c.bias) inputs.push_back("b");
    b.node("QLinearConv", inputs, {y}, c.attrs);
    b.output(y);
  }
  return b.finish();
}

TEST(ONNXQLinearConv, WindowsAndParameters) {
  struct Case {
    const char* what;
    std::vector<onnx::AttributeProto> attrs;
    Ints x{1, 16, 224, 224};
    // `head` holds the padding before the rows and columns and `tail` the padding after them. ONNX
    // "pads" lists both befores and then both afters, so {1, 2, 3, 4} splits into {1, 2} and {3,
    // 4}.
    Ints head, tail, stride, dilation, out;
  };
  // An extent is (in + head + tail - reach) / stride + 1, rounded down, where reach is 3, or 5 at
  // dilation 2. Pads give 224 + 1 + 3 - 3 + 1 = 226 rows; dilation gives 224 - 5 + 1 = 220;
  // "truncated" gives (8 - 3) / 2 + 1 = 3. The SAME modes aim for 224 / 2 = 112, which needs 111 x
  // 2 + 3 - 224 = 1 row of padding: UPPER puts it in the tail, LOWER in the head.
  const std::vector<Case> cases = {
      {"defaults", {}, {1, 16, 224, 224}, {0, 0}, {0, 0}, {1, 1}, {1, 1}, {1, 8, 222, 222}},
      {"pads",
       {attribute("pads", Ints{1, 2, 3, 4})},
       {1, 16, 224, 224},
       {1, 2},
       {3, 4},
       {1, 1},
       {1, 1},
       {1, 8, 226, 228}},
      {"SAME_UPPER",
       {attribute("strides", Ints{2, 2}), attribute("auto_pad", "SAME_UPPER")},
       {1, 16, 224, 224},
       {0, 0},
       {1, 1},
       {2, 2},
       {1, 1},
       {1, 8, 112, 112}},
      {"SAME_LOWER",
       {attribute("strides", Ints{2, 2}), attribute("auto_pad", "SAME_LOWER")},
       {1, 16, 224, 224},
       {1, 1},
       {0, 0},
       {2, 2},
       {1, 1},
       {1, 8, 112, 112}},
      {"dilated",
       {attribute("dilations", Ints{2, 2})},
       {1, 16, 224, 224},
       {0, 0},
       {0, 0},
       {1, 1},
       {2, 2},
       {1, 8, 220, 220}},
      {"truncated",
       {attribute("strides", Ints{2, 2})},
       {1, 16, 8, 8},
       {0, 0},
       {0, 0},
       {2, 2},
       {1, 1},
       {1, 8, 3, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConvModel cm;
    cm.x = c.x;
    cm.attrs = c.attrs;
    AsImported m(qlinear_conv(cm), nchw());
    const Record& y = m.node("y0");
    EXPECT_EQ(y.at("op").as_text(), "conv");
    EXPECT_EQ(y.at("input").as_text(), "x");
    EXPECT_EQ(y.at("filter").as_text(), "w");
    EXPECT_EQ(y.at("head").as_int_list(), c.head);
    EXPECT_EQ(y.at("tail").as_int_list(), c.tail);
    EXPECT_EQ(y.at("stride").as_int_list(), c.stride);
    EXPECT_EQ(y.at("dilation").as_int_list(), c.dilation);
    EXPECT_EQ(y.at("groups").as_int(), 1);
    EXPECT_EQ(y.at("format").as_text(), "nchw");
    EXPECT_EQ(y.at("datatype").as_dtype(), dtypes::uint8);
    EXPECT_EQ(y.at("output_shape").as_int_list(), c.out);
    EXPECT_EQ(y.at("zero_point").as_array().to_doubles(), (std::vector<double>{3}));
    EXPECT_EQ(y.at("quant_axis").as_int(), 0);
  }
}

// A bias carries the scale of the conv that reads it, so a conv may write parameters on b only if
// nothing else reads b. Otherwise it gets a constant node of its own under the next free name.
TEST(ONNXQLinearConv, BiasCopiesAndScales) {
  {
    ConvModel cm;
    cm.convs = 3;
    AsImported m(qlinear_conv(cm), nchw());
    // The first conv reads b; each further one a copy of its own.
    EXPECT_EQ(m.node("y0").at("bias").as_text(), "b");
    EXPECT_EQ(m.node("y1").at("bias").as_text(), "b_1");
    EXPECT_EQ(m.node("y2").at("bias").as_text(), "b_2");
    for (const char* bias : {"b", "b_1", "b_2"}) {
      SCOPED_TRACE(bias);
      const Record& r = m.node(bias);
      EXPECT_EQ(r.at("op").as_text(), "constant");
      // A copy is a new node over the same tensor data; sharing the storage keeps many convs from
      // multiplying the memory of one bias.
      EXPECT_TRUE(
          r.at("np_tensor").as_array().shares_storage_with(m.node("b").at("np_tensor").as_array()));
      // x_scale x w_scale, one per output channel; zeros of the bias' type.
      EXPECT_EQ(r.at("quant_scale").as_array().to_doubles(), std::vector<double>(8, 0.125));
      const NdArray& zp = r.at("zero_point").as_array();
      EXPECT_EQ(zp.dtype(), dtypes::int32);
      EXPECT_EQ(zp.to_doubles(), std::vector<double>(8, 0));
      EXPECT_EQ(r.at("quant_axis").as_int(), 0);
      EXPECT_EQ(m.graph().in_degree(bias), 0u);
      // One reader per bias node is the point of the copies: parameters written for one conv can't
      // reach another.
      EXPECT_EQ(m.graph().out_degree(bias), 1u);
    }
    EXPECT_EQ(m.graph().predecessors("y1"), (TextList{"x", "w", "b_1"}));
    EXPECT_EQ(m.node("x").at("zero_point").as_array().to_doubles(), (std::vector<double>{128}));
    EXPECT_EQ(m.node("w").at("quant_scale").as_array().size(), 8);
    EXPECT_EQ(m.node("w").at("quant_axis").as_int(), 0);
  }
  {
    // A bias that a node of another kind reads is copied too; a free name is found past a
    // tensor of the model named b_1.
    ConvModel cm;
    // The Relu already reads b, so even a single conv needs a copy, and b_1 is taken, so the
    // search goes on to b_2.
    cm.earlier_reader = true;
    cm.b1_taken = true;
    AsImported m(qlinear_conv(cm), nchw());
    EXPECT_EQ(m.node("y0").at("bias").as_text(), "b_2");
    // Neither tensor of the model may pick up the conv's parameters: b is still read by its Relu
    // as a plain tensor, and b_1 has nothing to do with the conv.
    EXPECT_FALSE(m.node("b").contains("quant_scale"));
    EXPECT_FALSE(m.node("b_1").contains("quant_scale"));
  }
  {
    ConvModel cm;
    cm.bias = false;
    AsImported m(qlinear_conv(cm), nchw());
    EXPECT_FALSE(m.node("y0").contains("bias"));
    EXPECT_EQ(m.graph().predecessors("y0"), (TextList{"x", "w"}));
  }
}

TEST(ONNXQLinearConv, ChannelsAreChecked) {
  // Each pair breaks the rule w[1] x group = 16, the channels of x: the products are 12, 32 and 8.
  for (const auto& [w, group] :
       std::vector<std::pair<Ints, std::int64_t>>{{{8, 12, 3, 3}, 1},    // 12 input channels for 16
                                                  {{8, 16, 3, 3}, 2},    // 16 per group for 8
                                                  {{8, 1, 3, 3}, 8}}) {  // depthwise over 8 of 16
    SCOPED_TRACE(::testing::PrintToString(w));
    ConvModel cm;
    cm.w = w;
    cm.bias = false;
    cm.attrs = {attribute("group", group)};
    import_error<ValueError>(qlinear_conv(cm), nchw());
  }
  {
    ConvModel cm;
    // The valid depthwise form: 1 x 16 groups matches the 16 channels of x, and w[0] = 16 gives
    // the output its channels.
    cm.w = {16, 1, 3, 3};
    cm.attrs = {attribute("group", 16)};
    cm.bias = false;
    AsImported m(qlinear_conv(cm), nchw());
    EXPECT_EQ(m.node("y0").at("groups").as_int(), 16);
    EXPECT_EQ(m.node("y0").at("output_shape").as_int_list(), (Ints{1, 16, 222, 222}));
  }
}

// Both pooling operators take the same five inputs, so one builder serves them. The zero points
// 128 for x and 100 for y differ, which lets the test check that each landed on its own node.
ModelBytes qlinear_pool(const std::string& op_type, const Ints& x,
                        std::vector<onnx::AttributeProto> attrs) {
  ONNXModelBuilder b;
  b.input("x", TP::UINT8, dims_of(x));
  quantization<std::uint8_t>(b, "x", 0.5f, 128);
  quantization<std::uint8_t>(b, "y", 0.25f, 100);
  b.node(op_type, {"x", "x_scale", "x_zp", "y_scale", "y_zp"}, {"y"}, std::move(attrs));
  b.output("y");
  return b.finish();
}

TEST(ONNXQLinearPooling, Windows) {
  struct Case {
    // More than a label: the test expects format "nhwc" if this text contains "channels last" and
    // "nchw" otherwise, so a new channels-last case needs those words.
    const char* what;
    const char* op_type;
    Ints x;
    std::vector<onnx::AttributeProto> attrs;
    Ints size, stride, head, tail, out;
  };
  // The first case gives (8 + 1 + 1 - 3) / 2 + 1 = 4, rounding 3.5 down. "pads split" gives 8 + 0
  // + 2 - 3 + 1 = 8 rows and 8 + 1 + 3 - 3 + 1 = 10 columns. SAME_UPPER on 7 aims for 4, which
  // needs 3 x 2 + 2 - 7 = 1 of padding, put in the tail. The global cases have no window
  // attributes; their size comes from the shape of x.
  const std::vector<Case> cases = {
      {"3x3 stride 2 pads 1",
       "QLinearAveragePool",
       {1, 32, 8, 8},
       {attribute("kernel_shape", Ints{3, 3}), attribute("strides", Ints{2, 2}),
        attribute("pads", Ints{1, 1, 1, 1})},
       {3, 3},
       {2, 2},
       {1, 1},
       {1, 1},
       {1, 32, 4, 4}},
      {"7x7 whole",
       "QLinearAveragePool",
       {1, 1024, 7, 7},
       {attribute("kernel_shape", Ints{7, 7})},
       {7, 7},
       {1, 1},
       {0, 0},
       {0, 0},
       {1, 1024, 1, 1}},
      {"pads split",
       "QLinearAveragePool",
       {1, 4, 8, 8},
       {attribute("kernel_shape", Ints{3, 3}), attribute("pads", Ints{0, 1, 2, 3})},
       {3, 3},
       {1, 1},
       {0, 1},
       {2, 3},
       {1, 4, 8, 10}},
      {"SAME_UPPER",
       "QLinearAveragePool",
       {1, 4, 7, 7},
       {attribute("kernel_shape", Ints{2, 2}), attribute("strides", Ints{2, 2}),
        attribute("auto_pad", "SAME_UPPER")},
       {2, 2},
       {2, 2},
       {0, 0},
       {1, 1},
       {1, 4, 4, 4}},
      {"global",
       "QLinearGlobalAveragePool",
       {1, 1280, 7, 7},
       {},
       {7, 7},
       {1, 1},
       {0, 0},
       {0, 0},
       {1, 1280, 1, 1}},
      {"global, channels last",
       "QLinearGlobalAveragePool",
       {1, 7, 7, 1280},
       {attribute("channels_last", 1)},
       {7, 7},
       {1, 1},
       {0, 0},
       {0, 0},
       {1, 1, 1, 1280}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AsImported m(qlinear_pool(c.op_type, c.x, c.attrs), nchw());
    EXPECT_TRUE(m.messages().empty());
    const Record& y = m.node("y");
    // The global operators become the same "avg_pool" node, with a window as large as the input.
    EXPECT_EQ(y.at("op").as_text(), "avg_pool");
    EXPECT_EQ(y.at("size").as_int_list(), c.size);
    EXPECT_EQ(y.at("stride").as_int_list(), c.stride);
    EXPECT_EQ(y.at("head").as_int_list(), c.head);
    EXPECT_EQ(y.at("tail").as_int_list(), c.tail);
    EXPECT_EQ(y.at("output_shape").as_int_list(), c.out);
    // An NCHW pool is a layout source; a channels-last one pools axes 1 and 2 as they stand.
    const bool channels_last = std::string(c.what).find("channels last") != std::string::npos;
    EXPECT_EQ(y.at("format").as_text(), channels_last ? "nhwc" : "nchw");
    EXPECT_EQ(y.at("zero_point").as_array().to_doubles(), (std::vector<double>{100}));
    EXPECT_EQ(m.node("x").at("zero_point").as_array().to_doubles(), (std::vector<double>{128}));
    EXPECT_EQ(m.node("x").at("quant_axis").as_int(), 0);
  }
}

// "ceil_mode" is refused here because it changes the result: (7 - 2) / 2 is 2.5, so the extent
// would be 4 rounded up against 3 rounded down.
TEST(ONNXQLinearPooling, Refusals) {
  // Rounding up to another extent, a count that includes padding, a channels-last window, a
  // stride of 0, and an input that is not 4-D.
  const std::vector<std::pair<Ints, std::vector<onnx::AttributeProto>>> cases = {
      {{1, 4, 7, 7},
       {attribute("kernel_shape", Ints{2, 2}), attribute("strides", Ints{2, 2}),
        attribute("ceil_mode", 1)}},
      {{1, 4, 7, 7},
       {attribute("kernel_shape", Ints{3, 3}), attribute("pads", Ints{1, 1, 1, 1}),
        attribute("count_include_pad", 1)}},
      {{1, 7, 7, 4}, {attribute("kernel_shape", Ints{3, 3}), attribute("channels_last", 1)}},
      {{1, 4, 7, 7}, {attribute("kernel_shape", Ints{3, 3}), attribute("strides", Ints{0, 1})}},
  };
  for (const auto& [x, attrs] : cases)
    import_error<ValueError>(qlinear_pool("QLinearAveragePool", x, attrs), nchw());
  import_error<ValueError>(
      qlinear_pool("QLinearAveragePool", {4, 7}, {attribute("kernel_shape", Ints{3, 3})}));
  import_error<ValueError>(qlinear_pool("QLinearGlobalAveragePool", {1, 4, 7}, {}));
}

// A model around one quantised operator whose parameters named `varied` ("w", "x", "b", "a"
// or "q") hold `scale` and `zero_point` shapes; all others hold one value. Operands: x
// [1, 8, 4, 4] and w [8, 8, 1, 1] for QLinearConv, a [5, 8] and b [8, 4] (or [4, 8] under
// transB) for QLinearMatMul and QGemm, x [1, 8, 4, 4] for QuantizeLinear and
// DequantizeLinear (whose parameters are "q").
struct LengthCase {
  const char* what;
  const char* op_type;
  // The prefix of the one parameter pair that takes the shapes below. It must match a prefix that
  // length_model uses for this operator, or the case would vary nothing.
  const char* varied;
  Ints scale, zero_point;  // zero_point empty: omitted where the operator allows
  std::vector<onnx::AttributeProto> attrs;
  // A part of the expected message, not the whole of it.
  const char* error;       // nullptr: imported
  // Parameters of an operand are looked up on the operand's node, such as "w" or "b"; those of
  // QuantizeLinear and DequantizeLinear on "y". It is nullptr, and `quant_axis` is unused, when an
  // error is expected.
  const char* carrier;     // the node whose quant_axis is checked when imported
  std::int64_t quant_axis;
};

ModelBytes length_model(const LengthCase& c) {
  ONNXModelBuilder b;
  const std::string op = c.op_type;
  // Adds the scale and zero point tensors for one prefix and returns their two names. An omitted
  // zero point still returns an empty name, which holds its place so that later inputs stay in
  // position.
  const auto params = [&](const std::string& prefix) {
    const bool varied = prefix == c.varied;
    const Ints scale = varied ? c.scale : Ints{1};
    const Ints zp = varied ? c.zero_point : Ints{1};
    b.initializer(tensor<float>(prefix + "_scale", scale, std::vector<float>(count_of(scale), 0.5f)));
    // An empty shape here means no tensor at all, not a scalar.
    if (!zp.empty()) {
      b.initializer(tensor<std::int8_t>(prefix + "_zp", zp, std::vector<std::int8_t>(count_of(zp), 0)));
    }
    return std::vector<std::string>{prefix + "_scale", zp.empty() ? "" : prefix + "_zp"};
  };
  const auto ints8 = [&](const std::string& name, const Ints& shape) {
    b.initializer(tensor<std::int8_t>(name, shape, std::vector<std::int8_t>(count_of(shape), 1)));
  };
  std::vector<std::string> inputs;
  // Appends an operand followed by its scale and zero point, the order in which these operators
  // list their inputs, so the calls below must follow the operator's own operand order.
  const auto operand_with = [&](const std::string& operand, const std::string& prefix) {
    inputs.push_back(operand);
    for (auto& n : params(prefix)) inputs.push_back(n);
  };
  if (op == "QLinearConv") {
    b.input("x", TP::INT8, {1, 8, 4, 4});
    ints8("w", {8, 8, 1, 1});
    operand_with("x", "x");
    operand_with("w", "w");
    for (auto& n : params("y")) inputs.push_back(n);
  } else if (op == "QLinearMatMul" || op == "QGemm") {
    // Any attribute on a QLinearMatMul or QGemm case is taken to mean transB, so a case with
    // another attribute would get the wrong shape for b.
    const bool trans_b = !c.attrs.empty();
    b.input("a", TP::INT8, {5, 8});
    // Both shapes give 8 features and 4 columns, so the product is {5, 4} either way and the
    // expected channel count stays 4.
    ints8("b", trans_b ? Ints{4, 8} : Ints{8, 4});
    operand_with("a", "a");
    operand_with("b", "b");
    // QGemm stops after its six required inputs: no bias and no output parameters.
    if (op == "QLinearMatMul") {
      for (auto& n : params("y")) inputs.push_back(n);
    }
  } else {
    b.input("x", op == "QuantizeLinear" ? TP::FLOAT : TP::INT8, {1, 8, 4, 4});
    // The loop after this drops trailing empty names, so an omitted zero point shortens the input
    // list instead of leaving an empty entry at its end.
    operand_with("x", "q");
    while (!inputs.empty() && inputs.back().empty()) inputs.pop_back();
  }
  b.node(op, inputs, {"y"}, c.attrs);
  b.output("y");
  return b.finish();
}

TEST(ONNXQuantisationParameters, LengthsFitTheChannels) {
  // The axis is the one that the scales run along in the stored tensor. For b of {8, 4} the 4
  // columns are axis 1; under transB b is {4, 8} and they are axis 0. For a of {5, 8} the rows are
  // axis 0, so 5 scales fit and 8 do not. A negative axis counts from the end: -3 + 4 = 1.
  // DequantizeLinear along axis 2 needs 4 scales, the extent of {1, 8, 4, 4} there.
  const std::vector<LengthCase> cases = {
      {"conv: one filter scale per output channel", "QLinearConv", "w", {8}, {8}, {}, nullptr,
       "w", 0},
      {"conv: per-channel filter scale, zero point omitted", "QLinearConv", "w", {8}, {}, {},
       nullptr, "w", 0},
      {"conv: 5 filter scales for 8 output channels", "QLinearConv", "w", {5}, {5}, {},
       "one per channel (8)", nullptr, 0},
      {"conv: zero points that do not match the scales", "QLinearConv", "w", {8}, {3}, {},
       "holds 3 values where its scale holds 8", nullptr, 0},
      {"conv: a two-dimensional filter scale", "QLinearConv", "w", {8, 1}, {8, 1}, {},
       "of shape [8, 1]", nullptr, 0},
      {"conv: the input takes one scale", "QLinearConv", "x", {8}, {8}, {}, "takes one value",
       nullptr, 0},
      {"matmul: one scale per column of b", "QLinearMatMul", "b", {4}, {4}, {}, nullptr, "b",
       1},
      {"matmul: one scale per row of b", "QLinearMatMul", "b", {8}, {8}, {},
       "one per channel (4)", nullptr, 0},
      {"matmul: one scale per row of a", "QLinearMatMul", "a", {5}, {5}, {}, nullptr, "a", 0},
      {"matmul: one scale per column of a", "QLinearMatMul", "a", {8}, {8}, {},
       "one per channel (5)", nullptr, 0},
      {"matmul: per-column output scales", "QLinearMatMul", "y", {4}, {4}, {},
       "takes one value", nullptr, 0},
      {"gemm: per-column scales of a transposed B", "QGemm", "b", {4}, {4},
       {attribute("transB", 1)}, nullptr, "b", 0},
      {"gemm: per-column scales of B", "QGemm", "b", {4}, {4}, {}, nullptr, "b", 1},
      {"gemm: 8 scales for 4 columns", "QGemm", "b", {8}, {8}, {attribute("transB", 1)},
       "one per channel (4)", nullptr, 0},
      {"quantize: one scale per channel of axis 1", "QuantizeLinear", "q", {8}, {8}, {}, nullptr,
       "y", 1},
      {"quantize: a negative axis", "QuantizeLinear", "q", {8}, {8}, {attribute("axis", -3)},
       nullptr, "y", 1},
      {"quantize: 4 scales for 8 channels", "QuantizeLinear", "q", {4}, {4}, {},
       "one per channel (8)", nullptr, 0},
      {"quantize: per-channel scales along an axis past the shape", "QuantizeLinear", "q", {8},
       {8}, {attribute("axis", 4)}, "axis 4 is outside the 4 dimensions", nullptr, 0},
      {"dequantize: per-channel scales without a zero point", "DequantizeLinear", "q", {4}, {},
       {attribute("axis", 2)}, nullptr, "y", 2},
      {"dequantize: per-channel zero points for one scale", "DequantizeLinear", "q", {1}, {8},
       {}, "holds 8 values where its scale holds 1", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ReaderOptions options = std::string(c.op_type) == "QLinearConv" ? nchw() : ReaderOptions{};
    // A refused model has no graph to look at, so the case ends after its message: it must name
    // the operator and node y as well as the specific complaint.
    if (c.error != nullptr) {
      const std::string error = import_error<ValueError>(length_model(c), options);
      EXPECT_NE(error.find(std::string(c.op_type) + " node 'y'"), std::string::npos) << error;
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      continue;
    }
    AsImported m(length_model(c), options);
    // The number of scales must survive the import unchanged, so 8 scales are neither merged into
    // one nor cut.
    EXPECT_EQ(m.node(c.carrier).at("quant_scale").as_array().size(), count_of(c.scale));
    EXPECT_EQ(m.node(c.carrier).at("quant_axis").as_int(), c.quant_axis);
  }
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
