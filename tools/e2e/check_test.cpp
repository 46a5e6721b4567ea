// The refusal rule of the end-to-end check against the README's own tables, the tolerance of a
// float output, and the other order of a network's nodes.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <limits>
#include <set>
#include <sstream>

#include "testsupport/temp_dir.hpp"
#include "testsupport/zidud_model_builder.hpp"
#include "tools/e2e/check.hpp"
#include "tools/e2e/form_support.hpp"
#include "tools/e2e/onnx_generator.hpp"

namespace kestrova_qnf::e2e {
namespace {

std::string readme() {
  std::ifstream in(KQ_SOURCE_DIR "/README.md", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Network network_with(const std::string& op, const std::string& name) {
  Network net;
  net.nodes.push_back(Node{op, name, {"x"}, {name}, {}});
  return net;
}

TEST(E2eRefusalRule, CountsOnlyTheFormsARowOfTheFormatNames) {
  struct Case {
    const char* heading;
    const char* error;
    bool listed;
  };
  const Case cases[] = {
      {"ONNX:", "ValueError: Pad node 'p' (output 'y'): Unable to support pad type reflect.", true},
      // The row's words elsewhere than at the opening: not the row's.
      {"ONNX:", "ValueError: Unable to support pad type reflect", false},
      {"ONNX:", "ValueError: Tensor 'w' keeps its data outside the model file (external data)", true},
      // Every format's rows hold for each format.
      {"ONNX:", "ValueError: Conversion needs more memory than the model can justify (conv)", true},
      // A row names the operator and the form refused: its quoted words open the message.
      {"ONNX:", "ValueError: MaxPool node 't7': \"ceil_mode\" gives output extents [3, 3] where pooling layers give [2, 2]",
       true},
      {"ONNX:",
       "ValueError: Resize node 't7': nearest sampling with coordinate_transformation_mode \"asymmetric\" and "
       "nearest_mode \"ceil\" and scales [2, 2] from [2, 2] to [4, 4] reads other source entries than any rule of the "
       "layer (whose scale is in / out); the resize layer cannot compute it",
       true},
      {"ONNX:", "ValueError: Then: Pad node 'p': Unable to support pad type reflect", false},
      // What no row names, however it names the operator and its node: failures (there is no
      // catch-all row).
      {"ONNX:", "ValueError: MaxPool node 't7': ceil_mode changes the output size", false},
      {"ONNX:", "ValueError: Conv node 't7': the layer has no such form", false},
      {"ONNX:", "ValueError: ConvTranspose node 't7': \"ceil_mode\" gives output extents [3, 3]", false},
      // A bare key, another kind, another format's row: failures.
      {"ONNX:", "KeyError: 't7'", false},
      {"ONNX:", "AssertionFailure: Kestrova does not support grouped convolutions that are not depthwise.", false},
      {"NNEF:", "AssertionFailure: conv 't7': Kestrova does not support grouped convolutions that are not depthwise.",
       true},
      {"ONNX:", "Error: axes don't match array", false},
      // A row the form never meets where the converter is sound: the ZIdud form records each
      // result's shape as the network computes it.
      {"ZIdud IR:",
       "ValueError: Pack t19: its operands give the output shape [3, 1], but the model records [3]; the model file is "
       "inconsistent",
       false},
  };
  const std::string text = readme();
  const Network net = network_with("MaxPool", "t7");
  for (const Case& c : cases) {
    EXPECT_EQ(listed_refusal(text, c.heading, c.error, net).has_value(), c.listed) << c.heading << " " << c.error;
  }
}

// A float output dequantised from a grid is compared within one step of it; one dequantised
// from a constant's stored integers (a filter the model also delivers) holds exact values,
// which a filter requantised in place would move by up to half a step.
// Adds the tensor `name` of `type` to `net`: a constant of `values`, or computed where there are none.
void add_tensor(Network& net, const std::string& name, ElemType type, std::vector<double> values = {}) {
  Tensor& t = net.tensors[name];
  t.name = name;
  t.type = type;
  t.values = std::move(values);
  t.constant = !t.values.empty();
}

TEST(E2eTolerance, AConstantDequantisedIsComparedExactly) {
  Network net;
  const auto add = [&](const std::string& name, ElemType type, std::vector<double> values = {}) {
    Tensor& t = net.tensors[name];
    t.name = name;
    t.type = type;
    t.shape = values.empty() ? std::vector<std::int64_t>{1, 2} : std::vector<std::int64_t>{};
    t.values = std::move(values);
    t.constant = !t.values.empty();
  };
  net.inputs = {"x"};
  add("x", ElemType::float32);
  add("s", ElemType::float32, {0.5});
  add("q", ElemType::int8);
  add("d", ElemType::float32);
  add("r", ElemType::float32);
  add("w", ElemType::int8, {3, -4});
  net.tensors["w"].shape = {1, 2};
  add("ws", ElemType::float32, {0.25});
  add("wd", ElemType::float32);
  net.nodes = {{"QuantizeLinear", "q", {"x", "s"}, {"q"}, {}},
               {"DequantizeLinear", "d", {"q", "s"}, {"d"}, {}},
               {"Relu", "r", {"d"}, {"r"}, {}},
               {"DequantizeLinear", "wd", {"w", "ws"}, {"wd"}, {}}};
  net.outputs = {"r", "wd"};
  EXPECT_EQ(float_output_step(net, "r"), 0.5);
  EXPECT_EQ(float_output_step(net, "wd"), 0.0);
}

// A float dequantised from a grid and then only moved is compared within one step of that grid, as
// where the DequantizeLinear is the output: behind a nearest Resize too (seed 2196398: 4 of 576
// values one step of 0.00288 apart behind a Sigmoid requantised and a nearest Resize were compared
// within a relative 1e-4). A Resize that interpolates computes values of its own.
TEST(E2eTolerance, AFloatDequantisedFromAGridAndMovedKeepsItsStep) {
  struct Case {
    const char* mode;  // the Resize's mode ("" for none given)
    double step;
  };
  const Case cases[] = {{"", 0.00288}, {"nearest", 0.00288}, {"cubic", 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Network net;
    const auto add = [&](const std::string& name, ElemType type, std::vector<double> values = {}) {
      add_tensor(net, name, type, std::move(values));
    };
    net.inputs = {"x"};
    add("x", ElemType::float32);
    add("s", ElemType::float32, {0.00288});
    add("z", ElemType::uint8, {0});
    for (const char* t : {"q", "r"}) add(t, ElemType::uint8);
    for (const char* t : {"d", "y"}) add(t, ElemType::float32);
    add("scales", ElemType::float32, {1, 1, 2, 2});
    Node resize{"Resize", "y", {"d", "", "scales"}, {"y"}, {}};
    if (*c.mode) resize.attributes["mode"] = Attribute::string(c.mode);
    net.nodes = {{"QuantizeLinear", "q", {"x", "s", "z"}, {"q"}, {}},
                 {"DequantizeLinear", "d", {"q", "s", "z"}, {"d"}, {}},
                 resize};
    net.outputs = {"y"};
    EXPECT_DOUBLE_EQ(float_output_step(net, "y"), c.step);
    EXPECT_DOUBLE_EQ(float_output_step(net, "d"), 0.00288);
  }
}

// A float output dequantised from a QLinearAdd, QLinearMul or QLinearMatMul result is compared
// within one step of its grid and the steps by which an operand a QuantizeLinear computes may round
// apart: one step of that operand for a sum, times the largest magnitude of the other operand (here
// the constant's stored 10 and -20 on the grid 0.1) for a product, times the largest sum of the
// magnitudes the product adds up (a column of the constant) for a product of matrices.
TEST(E2eTolerance, AQLinearResultDequantisedTakesItsOperandsSteps) {
  struct Case {
    const char* op;
    std::vector<double> b;
    std::vector<std::int64_t> b_shape;
    double step;
  };
  const Case cases[] = {
      {"QLinearAdd", {10, -20}, {2}, 0.25 + 0.5},
      {"QLinearMul", {10, -20}, {2}, 0.25 + 0.5 * 2.0},
      // A product by the vector b: the sum of its magnitudes, 3; by the matrix [[10, -20], [30, 5]]:
      // the larger sum of a column, 4.
      {"QLinearMatMul", {10, -20}, {2}, 0.25 + 0.5 * 3.0},
      {"QLinearMatMul", {10, -20, 30, 5}, {2, 2}, 0.25 + 0.5 * 4.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    Network net;
    const auto add = [&](const std::string& name, ElemType type, std::vector<double> values = {}) {
      add_tensor(net, name, type, std::move(values));
    };
    net.inputs = {"x"};
    add("x", ElemType::float32);
    add("s", ElemType::float32, {0.5});
    add("z", ElemType::int8, {0});
    add("q", ElemType::int8);
    add("b", ElemType::int8, c.b);
    net.tensors["b"].shape = c.b_shape;
    add("bs", ElemType::float32, {0.1});
    add("cs", ElemType::float32, {0.25});
    add("c", ElemType::int8);
    add("d", ElemType::float32);
    // (QLinearMatMul is ONNX's own; the others ONNX Runtime's.)
    const std::string domain = std::string(c.op) == "QLinearMatMul" ? "" : "com.microsoft";
    net.nodes = {{"QuantizeLinear", "q", {"x", "s", "z"}, {"q"}, {}},
                 {c.op, "c", {"q", "s", "z", "b", "bs", "z", "cs", "z"}, {"c"}, {}, domain},
                 {"DequantizeLinear", "d", {"c", "cs", "z"}, {"d"}, {}}};
    net.outputs = {"d"};
    EXPECT_DOUBLE_EQ(float_output_step(net, "d"), c.step);
  }
}

// A refusal that names a form drawn to convert fails whatever row its words match (the TFLite PAD
// of a scalar refused as the row for empty paddings), also under a name the writer made of it;
// one that names another node does not count for it.
TEST(E2eRefusalRule, ARefusalOfAFormDrawnToConvertFails) {
  Network net;
  net.must_convert["x7"] = "a model input of 5 dimensions whose first extent is 1";
  WrittenModel written;
  written.must_convert["t5"] = "a copy of a tensor of rank 0 as exporters write it";
  const std::string pad =
      "IndexError: The paddings of PAD 't5' must hold one [before, after] row per dimension of its input []; they have "
      "the shape [0, 2]";
  ASSERT_TRUE(listed_refusal(readme(), "TFLite:", pad, net).has_value());
  EXPECT_EQ(names_a_form_that_must_convert(pad, net, written),
            "'t5', a copy of a tensor of rank 0 as exporters write it, which must convert");
  EXPECT_NE(names_a_form_that_must_convert("ValueError: Layer 'x7/nchw' (add) ...", net, written), "");
  EXPECT_EQ(names_a_form_that_must_convert("ValueError: Pad node 't51': Unable to support pad type", net, written), "");
  // A copy drawn to convert is named by its pair: a pair of one type in the model refused as one of two
  // (a filter laid out, a state put on another grid by the converter) fails, though the README lists
  // the refusal of a pair of two types.
  net.must_convert["--copy-layers n:s"] = "a copy drawn to convert";
  const std::string two_types = "ValueError: copy_layers (--copy-layers n:s) cannot be applied: n holds float32 values "
                                "and s int8 values; a copy writes its source's stored elements into its target as they are";
  ASSERT_TRUE(listed_refusal(readme(), "ONNX:", two_types, net).has_value());
  EXPECT_EQ(names_a_form_that_must_convert(two_types, net, written),
            "'--copy-layers n:s', a copy drawn to convert, which must convert");
  EXPECT_EQ(names_a_form_that_must_convert("ValueError: copy_layers (--copy-layers n:s2) cannot be applied: x", net, written), "");
  // A layer the converter made of a node drawn to convert names that node (a batched MatMul of five
  // dimensions, drawn to convert, was counted the README's row for a layer of five dimensions).
  written.must_convert["t38"] = "a MatMul of 5 dimensions whose first extent is 1";
  const std::string made = "ValueError: Unable to handle, 5-dim layer t38_ks_batch_matmul, please trim the model before "
                           "this node.";
  ASSERT_TRUE(listed_refusal(readme(), "ONNX:", made, net).has_value());
  EXPECT_NE(names_a_form_that_must_convert(made, net, written), "");
  EXPECT_NE(names_a_form_that_must_convert("ValueError: Layer 't38_ks_batch_matmul' (matmul) ...", net, written), "");
  EXPECT_EQ(names_a_form_that_must_convert("ValueError: Layer 't381_ks_batch_matmul' (matmul) ...", net, written), "");
  EXPECT_EQ(names_a_form_that_must_convert("ValueError: Layer 't38x' (matmul) ...", net, written), "");
  // A shape propagation error names its node unquoted (a ZIdud Reshape whose record is left open).
  written.must_convert["t22"] = "a Reshape whose record is left open";
  EXPECT_NE(names_a_form_that_must_convert("ShapePropagationError: Shape propagation failed at node t22", net, written), "");
  EXPECT_NE(names_a_form_that_must_convert("ShapePropagationError: Shape propagation failed at node t22/nchw: x", net, written), "");
  EXPECT_EQ(names_a_form_that_must_convert("ShapePropagationError: Shape propagation failed at node t221", net, written), "");
  // So does the ONNX reader's refusal of a layer of five dimensions (a Transpose whose result
  // starts with 1 though it moves axis 0, drawn to convert, was counted a refusal the README lists).
  written.must_convert["t40"] = "a Transpose result of 5 dimensions whose first extent is 1";
  EXPECT_NE(names_a_form_that_must_convert(
                "ValueError: Unable to handle, 5-dim layer t40, please trim the model before this node.", net, written),
            "");
  EXPECT_EQ(names_a_form_that_must_convert(
                "ValueError: Unable to handle, 5-dim layer t401, please trim the model before this node.", net, written),
            "");
}

// Under --input-type, a refusal that calls an int8 model input plain integers fails where a
// DequantizeLinear reads it on a grid (here through a Reshape): the converter makes it a quantised
// input on that grid. Of an input no such reader puts on a grid (read by a Cast), or without
// --input-type, or another refusal, it counts.
TEST(E2eRefusalRule, ARefusalCallingAnInputOnAGridPlainIntegersFails) {
  Network net;
  const auto add = [&](const std::string& name, ElemType type, std::vector<std::int64_t> shape,
                       std::vector<double> values = {}) {
    net.tensors[name] = Tensor{name, type, std::move(shape), std::move(values), false, -1, 1};
    net.tensors[name].constant = !net.tensors[name].values.empty();
  };
  add("x", ElemType::int8, {1, 4});
  add("y", ElemType::int8, {1, 4});
  add("shape", ElemType::int64, {1}, {4});
  add("r", ElemType::int8, {4});
  add("s", ElemType::float32, {}, {0.5});
  add("z", ElemType::int8, {}, {3});
  add("d", ElemType::float32, {4});
  add("c", ElemType::float32, {1, 4});
  net.inputs = {"x", "y"};
  net.nodes = {{"Reshape", "r", {"x", "shape"}, {"r"}, {}},
               {"DequantizeLinear", "d", {"r", "s", "z"}, {"d"}, {}},
               {"Cast", "c", {"y"}, {"c"}, {{"to", Attribute::integer(1)}}}};
  net.outputs = {"d", "c"};
  const auto plain = [](const char* input) {
    return fmt::format("ValueError: input_type (--input-type float32) cannot be applied to the model input {}: it "
                       "holds plain int8 integers, with no quantisation grid to convert them to or from float32 values "
                       "on; leave --input-type out to keep the input int8",
                       input);
  };
  const std::vector<std::string> typed{"--input-type", "float32"};
  EXPECT_NE(stored_input_refused_as_plain(plain("x"), net, typed), "");
  EXPECT_EQ(stored_input_refused_as_plain(plain("y"), net, typed), "");
  EXPECT_EQ(stored_input_refused_as_plain(plain("x"), net, {"--output-type", "float32"}), "");
  EXPECT_EQ(stored_input_refused_as_plain("ValueError: Reshape node 'r': the shape [4] ...", net, typed), "");
}

// A model the draws give another cause of refusal may be refused naming a form drawn to convert:
// a form that must be refused, an ONNX input of another rank than 4 left open besides the batch
// (seed 2017), the QNF reader's own rows (seed 2687: a pow layer it does not read back); nothing
// else.
TEST(E2eRefusalRule, AnotherCauseOfRefusalLetsARefusalNameAFormDrawnToConvert) {
  Network net;
  net.tensors["x"].shape = {1, 4, 2, 4, 3};
  net.tensors["y"].shape = {1, 4, 2, 4};
  const std::optional<std::string> qnf_row = "QNF: A layer type the reader does not read back";
  const std::optional<std::string> onnx_row = "ONNX: anything";
  EXPECT_TRUE(another_cause_of_refusal(net, "onnx", "--default-shape 1,4,5,2 gives 'x31' extents", onnx_row));
  EXPECT_TRUE(another_cause_of_refusal(net, "qnf", "", qnf_row));
  EXPECT_FALSE(another_cause_of_refusal(net, "onnx", "", qnf_row));
  EXPECT_FALSE(another_cause_of_refusal(net, "qnf", "", onnx_row));
  net.recorded_shapes["y"] = RecordedShape{true, {"N", "?", "", ""}};  // 4-D: --default-shape closes it
  EXPECT_FALSE(another_cause_of_refusal(net, "onnx", "", onnx_row));
  net.recorded_shapes["x"] = RecordedShape{true, {"N", "", "", "", ""}};  // the batch alone
  EXPECT_FALSE(another_cause_of_refusal(net, "onnx", "", onnx_row));
  net.recorded_shapes["x"] = RecordedShape{true, {"", "", "", "", "?"}};
  EXPECT_TRUE(another_cause_of_refusal(net, "onnx", "", onnx_row));
  EXPECT_FALSE(another_cause_of_refusal(net, "tflite", "", onnx_row));
  net.recorded_shapes["x"] = RecordedShape{false, {}};
  EXPECT_TRUE(another_cause_of_refusal(net, "onnx", "", onnx_row));
}

// Values compared with ONNX Runtime's: equal values are equal (infinities of one sign too); the Log
// of a value below float32's normal range (seed 2129407: ONNX Runtime's Log of a subnormal
// Softmax result, -102.586, where the exact value is -102.632) within what the reference's float32
// operand can hold, and only there.
TEST(E2eTolerance, ALogOfASubnormalOperandIsComparedWithinWhatTheReferenceHolds) {
  const double inf = std::numeric_limits<double>::infinity();
  const auto values = [](std::vector<double> v) {
    return NdArray::from_doubles(dtypes::float64, v, Shape{static_cast<std::int64_t>(v.size())});
  };
  struct Case {
    const char* what;
    double file, reference;
    bool log, same;
  };
  const Case cases[] = {
      {"the exact log of a subnormal", -102.632, -102.586, true, true},
      {"the same, not a log", -102.632, -102.586, false, false},
      {"a log in float32's normal range", -50.1, -50.0, true, false},
      {"a log of a subnormal off by more than its operand's steps", -104.5, -102.586, true, false},
      {"-inf where the reference has -inf", -inf, -inf, false, true},
      {"-inf where the reference has +inf", -inf, inf, false, false},
      {"a finite value where the reference has -inf", -80.0, -inf, true, false},
      // Seed 2129407 in a release build: ONNX Runtime's Softmax gives 0 for results below float32's
      // normal range (-96.98 and -113.5 where it has -inf).
      {"the log of an operand below the normal range where the reference has -inf", -96.98, -inf, true, true},
      {"the same, not a log", -96.98, -inf, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_difference("y", values({1.0, c.file}), values({1.0, c.reference}), 0, c.log).empty(), c.same)
        << c.what;
  }
  // Which outputs are such a Log: one through operations that move values and compute none.
  Network net;
  for (const char* t : {"x", "s", "l", "r", "m"}) net.tensors[t].name = t;
  net.nodes = {{"Softmax", "s", {"x"}, {"s"}, {}},
               {"Log", "l", {"s"}, {"l"}, {}},
               {"Reshape", "r", {"l", "shape"}, {"r"}, {}},
               {"Mul", "m", {"l", "l"}, {"m"}, {}},
               {"LeakyRelu", "one", {"l"}, {"one"}, {{"alpha", Attribute::real(1.0f)}}},
               {"LeakyRelu", "half", {"l"}, {"half"}, {{"alpha", Attribute::real(0.5f)}}}};
  EXPECT_TRUE(log_result(net, "one"));
  EXPECT_FALSE(log_result(net, "half"));
  EXPECT_TRUE(log_result(net, "l"));
  EXPECT_TRUE(log_result(net, "r"));
  EXPECT_FALSE(log_result(net, "m"));
  EXPECT_FALSE(log_result(net, "s"));
}

// Another order of a network's nodes: each node still after the nodes whose results it reads, the
// readers of one tensor and the branches that do not meet in another order, the nodes and their
// operands as they were; none for a chain, which has no other.
TEST(E2eNodeOrder, AnotherOrderKeepsEveryNodeAfterWhatItReads) {
  Network net;
  net.seed = 7;
  net.inputs = {"x"};
  // x -> a -> {b, c}; b -> d; {c, d} -> e; x -> f (a branch of its own).
  net.nodes = {{"Relu", "a", {"x"}, {"a"}, {}},      {"Transpose", "b", {"a"}, {"b"}, {}},
               {"Conv", "c", {"a", "w"}, {"c"}, {}}, {"Relu", "d", {"b"}, {"d"}, {}},
               {"Add", "e", {"c", "d"}, {"e"}, {}},   {"Sigmoid", "f", {"x"}, {"f"}, {}}};
  std::set<std::vector<std::string>> orders;
  int branch_first = 0, conv_first = 0;
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    const auto other = in_another_order(net, seed);
    ASSERT_TRUE(other.has_value()) << seed;
    std::vector<std::string> order;
    std::set<std::string> made{"x", "w"};
    for (const Node& n : other->nodes) {
      for (const auto& i : n.inputs) EXPECT_TRUE(made.count(i)) << "seed " << seed << ": " << n.name << " before " << i;
      made.insert(n.outputs.begin(), n.outputs.end());
      order.push_back(n.name);
      const auto same =
          std::find_if(net.nodes.begin(), net.nodes.end(), [&](const Node& m) { return m.name == n.name; });
      EXPECT_EQ(n.inputs, same->inputs);
    }
    EXPECT_EQ(order.size(), net.nodes.size());
    orders.insert(order);
    branch_first += order.front() == "f";
    conv_first += std::find(order.begin(), order.end(), "c") < std::find(order.begin(), order.end(), "b");
  }
  // Most draws put the branch of its own first, and the Conv before the Transpose.
  EXPECT_GE(orders.size(), 2u);
  EXPECT_GE(branch_first, 14);
  EXPECT_GE(conv_first, 14);
  Network chain;
  chain.nodes = {{"Relu", "a", {"x"}, {"a"}, {}}, {"Exp", "b", {"a"}, {"b"}, {}}};
  EXPECT_FALSE(in_another_order(chain, 1).has_value());
}

// Every seed gives a network: a draw that finds no room (2100083: a pool reshaped onto a grid,
// of a result whose extents above 1 it could neither split nor merge) stopped the generator.
TEST(E2eGenerator, DrawsEverySeedOfAWindow) {
  for (std::uint64_t seed = 2100051; seed <= 2100150; ++seed) {
    EXPECT_NO_THROW(generate_onnx_network(seed)) << "seed " << seed;
  }
}

// docs/e2e-check.md, the check's own document.
std::string e2e_check_doc() {
  std::ifstream in(KQ_SOURCE_DIR "/docs/e2e-check.md", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The rows of the document's table of draws (between "<!-- draws -->" and "<!-- /draws -->"), each
// as its cells, the header and its rule left out.
std::vector<std::vector<std::string>> draw_table_rows() {
  const std::string text = e2e_check_doc();
  const auto open = text.find("<!-- draws -->");
  const auto close = text.find("<!-- /draws -->");
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text.substr(open, close - open));
  std::string line;
  std::getline(lines, line);  // the marker
  for (int skipped = 0; std::getline(lines, line);) {
    if (line.empty() || line.front() != '|') continue;
    if (skipped < 2) {  // the header and its rule
      ++skipped;
      continue;
    }
    std::vector<std::string> cells;
    std::string cell;
    for (std::size_t i = 1; i < line.size(); ++i) {
      if (line[i] != '|') {
        cell += line[i];
        continue;
      }
      const auto b = cell.find_first_not_of(' '), e = cell.find_last_not_of(' ');
      cells.push_back(b == std::string::npos ? "" : cell.substr(b, e - b + 1));
      cell.clear();
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

bool holds_node(const Network& net, const std::function<bool(const Node&)>& is) {
  return std::any_of(net.nodes.begin(), net.nodes.end(), is);
}

// A GRU of one direction whose initial state is a constant of values other than zeros, the reset
// after the recurrent product; and the ZIdud form of the network's part behind it (the rest may hold
// what that form cannot write) holds a CudnnRNN whose initial state is a Const.
bool holds_a_gru_of_a_constant_state(const Network& net) {
  const auto gru = std::find_if(net.nodes.begin(), net.nodes.end(), [&](const Node& n) {
    if (n.op != "GRU" || n.inputs.size() < 6 || n.inputs[5].empty()) return false;
    const Tensor& h0 = net.tensor(n.inputs[5]);
    const Attribute* reset = n.attribute("linear_before_reset");
    return h0.constant && std::none_of(h0.values.begin(), h0.values.end(), [](double v) { return v == 0; }) &&
           reset && reset->ints == std::vector<std::int64_t>{1};
  });
  if (gru == net.nodes.end()) return false;
  Network part = net;
  part.inputs = {gru->inputs[0]};
  std::set<std::string> behind(gru->outputs.begin(), gru->outputs.end());
  for (const Node& n : net.nodes) {
    if (std::any_of(n.inputs.begin(), n.inputs.end(), [&](const std::string& i) { return behind.count(i) > 0; })) {
      behind.insert(n.outputs.begin(), n.outputs.end());
    }
  }
  part.outputs.clear();
  for (const auto& o : net.outputs) {
    if (behind.count(o)) part.outputs.push_back(o);
  }
  if (part.outputs.empty()) return false;
  part = pruned(part);
  testsupport::TempDir dir;
  const WrittenModel written = make_zidud_form()->write(part, dir.path());
  std::ifstream in(written.path.string() + ".pb", std::ios::binary);
  zidud_ir::GraphDef graph;
  if (!graph.ParseFromString({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()})) return false;
  std::set<std::string> consts;
  for (const auto& node : graph.node()) {
    if (node.op() == "Const") consts.insert(node.name());
  }
  return std::any_of(graph.node().begin(), graph.node().end(), [&](const zidud_ir::NodeDef& node) {
    return node.op() == "CudnnRNN" && node.input_size() > 1 && consts.count(node.input(1)) > 0;
  });
}

// What a network that holds a draw holds, for the draws whose note could stand without it: the
// value, the rank or the node the draw is about (the note alone proves nothing).
// Whether a --copy-layers pair of the network's tensors holds `pair_holds(source, target)`.
bool copied(const Network& net, const std::function<bool(const std::string&, const std::string&)>& pair_holds) {
  const auto pairs = option_names(net.options, "--copy-layers");
  return std::any_of(pairs.begin(), pairs.end(), [&](const std::string& pair) {
    const auto colon = pair.find(':');
    if (colon == std::string::npos) return false;
    const std::string source = pair.substr(0, colon), target = pair.substr(colon + 1);
    return net.tensors.count(source) && net.tensors.count(target) && pair_holds(source, target);
  });
}

const std::map<std::string, std::function<bool(const Network&)>>& draw_proofs() {
  const auto rank = [](const Network& net, const std::string& t) { return net.tensor(t).shape.size(); };
  const auto pad_filling = [](double fill) {
    return [fill](const Network& net) {
      return holds_node(net, [&](const Node& n) {
        return n.op == "Pad" && n.inputs.size() > 2 && !n.inputs[2].empty() &&
               net.tensor(n.inputs[2]).values == std::vector<double>{fill};
      });
    };
  };
  static const std::map<std::string, std::function<bool(const Network&)>> proofs{
      {"a DOUBLE initializer holding a value beyond float32's range",
       [](const Network& net) {
         return holds_node(net, [&](const Node& n) {
           return std::any_of(n.inputs.begin(), n.inputs.end(), [&](const std::string& i) {
             if (i.empty()) return false;
             const Tensor& t = net.tensor(i);
             return t.constant && t.type == ElemType::float64 &&
                    std::any_of(t.values.begin(), t.values.end(), [](double v) {
                      return std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max());
                    });
           });
         });
       }},
      {"a QLinearMatMul of an operand of five or six dimensions",
       [rank](const Network& net) {
         return holds_node(net, [&](const Node& n) {
           const auto r = n.op == "QLinearMatMul" ? rank(net, n.inputs.at(0)) : 0;
           return (r == 5 || r == 6) && net.tensor(n.inputs.at(0)).shape.front() == 1;
         });
       }},
      {"a QLinearMatMul by a vector",
       [rank](const Network& net) {
         return holds_node(net, [&](const Node& n) { return n.op == "QLinearMatMul" && rank(net, n.inputs.at(3)) == 1; });
       }},
      {"a model input of five dimensions",
       [](const Network& net) {
         return std::any_of(net.inputs.begin(), net.inputs.end(), [&](const std::string& i) {
           const auto& s = net.tensor(i).shape;
           return s.size() >= 5 && s.front() == 1;
         });
       }},
      {"float64 data",
       [](const Network& net) {
         const auto float64 = [&](const std::string& t) { return net.tensor(t).type == ElemType::float64; };
         return std::any_of(net.inputs.begin(), net.inputs.end(), float64) &&
                std::any_of(net.outputs.begin(), net.outputs.end(), float64);
       }},
      {"a Pad of the reflect or edge mode",
       [](const Network& net) {
         return holds_node(net, [](const Node& n) {
           const Attribute* mode = n.op == "Pad" ? n.attribute("mode") : nullptr;
           return mode && (mode->text == "reflect" || mode->text == "edge");
         });
       }},
      {"an int8 model input read by a DequantizeLinear and by a Relu of its integers",
       [](const Network& net) {
         return std::any_of(net.inputs.begin(), net.inputs.end(), [&](const std::string& i) {
           if (net.tensor(i).type != ElemType::int8) return false;
           const auto dequantised_off_zero = [&](const Node& n, const std::string& t) {
             return n.op == "DequantizeLinear" && n.inputs.at(0) == t && n.inputs.size() > 2 &&
                    !net.tensor(n.inputs[2]).values.empty() &&
                    std::none_of(net.tensor(n.inputs[2]).values.begin(), net.tensor(n.inputs[2]).values.end(),
                                 [](double z) { return z == 0; });
           };
           return holds_node(net, [&](const Node& n) { return dequantised_off_zero(n, i); }) &&
                  holds_node(net, [&](const Node& relu) {
                    return relu.op == "Relu" && relu.inputs.at(0) == i &&
                           holds_node(net, [&](const Node& n) { return dequantised_off_zero(n, relu.outputs.at(0)); });
                  });
         });
       }},
      {"a QLinearConcat of computed operands",
       [](const Network& net) {
         return holds_node(net, [&](const Node& n) {
           if (n.op != "QLinearConcat" || n.inputs.size() < 8) return false;
           std::set<double> scales{net.tensor(n.inputs[0]).values.at(0)};
           for (std::size_t k = 2; k + 2 < n.inputs.size(); k += 3) {
             if (net.tensor(n.inputs[k]).constant || !scales.insert(net.tensor(n.inputs[k + 1]).values.at(0)).second) {
               return false;
             }
           }
           return holds_node(net, [&](const Node& d) { return d.op == "DequantizeLinear" && d.inputs.at(0) == n.outputs.at(0); });
         });
       }},
      {"`--copy-layers` whose state is a model output too under `--output-names`",
       [](const Network& net) {
         const auto pairs = option_names(net.options, "--copy-layers");
         const auto names = option_names(net.options, "--output-names");
         return std::any_of(pairs.begin(), pairs.end(), [&](const std::string& pair) {
           const std::string target = pair.substr(pair.find(':') + 1);
           const auto at = std::find(net.outputs.begin(), net.outputs.end(), target);
           const auto k = static_cast<std::size_t>(at - net.outputs.begin());
           return net.tensors.count(target) && net.tensor(target).constant && at != net.outputs.end() &&
                  names.size() == net.outputs.size() && names[k] != target;
         });
       }},
      {"a state held in NHWC that a Conv reads and a Flatten, a Reshape or a Transpose",
       [](const Network& net) {
         const auto pairs = option_names(net.options, "--copy-layers");
         return std::any_of(pairs.begin(), pairs.end(), [&](const std::string& pair) {
           const std::string source = pair.substr(0, pair.find(':')), target = pair.substr(pair.find(':') + 1);
           const auto reads = [&](const char* op, const std::string& t) {
             return holds_node(net, [&](const Node& n) { return n.op == op && n.inputs.at(0) == t; });
           };
           return net.tensors.count(target) && net.tensor(target).constant && net.tensor(target).shape.size() == 4 &&
                  holds_node(net, [&](const Node& n) { return n.op == "Conv" && n.outputs.at(0) == source; }) &&
                  reads("Conv", target) &&
                  (reads("Flatten", target) || reads("Reshape", target) || reads("Transpose", target));
         });
       }},
      {"a QLinearConcat of initializers",
       [](const Network& net) {
         return holds_node(net, [&](const Node& n) {
           if (n.op != "QLinearConcat") return false;
           bool initializer = false;
           for (std::size_t k = 2; k + 2 < n.inputs.size(); k += 3) {
             const Tensor& t = net.tensor(n.inputs[k]);
             initializer = initializer || (t.constant && (t.type == ElemType::int8 || t.type == ElemType::uint8));
           }
           return initializer &&
                  holds_node(net, [&](const Node& d) { return d.op == "DequantizeLinear" && d.inputs.at(0) == n.outputs.at(0); });
         });
       }},
      {"`--copy-layers` of a next state that only the copy reads",
       [](const Network& net) {
         return copied(net, [&](const std::string& source, const std::string& target) {
           return net.tensor(target).constant && !net.tensor(source).constant && net.readers(source).empty() &&
                  std::find(net.outputs.begin(), net.outputs.end(), source) == net.outputs.end() &&
                  holds_node(net, [&](const Node& n) { return !n.outputs.empty() && n.outputs[0] == source; });
         });
       }},
      {"`--copy-layers` into a conv's filter",
       [](const Network& net) {
         return copied(net, [&](const std::string& source, const std::string& target) {
           return net.tensor(target).constant && !net.tensor(source).constant && net.tensor(target).shape.size() == 4 &&
                  holds_node(net, [&](const Node& n) { return n.op == "Conv" && n.inputs.at(1) == target; });
         });
       }},
      {"`--copy-layers` of a [1, C] source",
       [](const Network& net) {
         return copied(net, [&](const std::string& source, const std::string& target) {
           const auto one_by_c = [&](const std::string& t) {
             return net.tensor(t).shape.size() == 2 && net.tensor(t).shape.front() == 1;
           };
           return net.tensor(target).constant && one_by_c(source) && one_by_c(target);
         });
       }},
      {"`--copy-layers` of a pair of two types",
       [](const Network& net) {
         return !net.must_refuse.empty() && copied(net, [&](const std::string& source, const std::string& target) {
           return net.tensor(target).constant && net.tensor(target).type == ElemType::int8 &&
                  net.tensor(source).type == ElemType::float32;
         });
       }},
      {"a GRU whose initial state is a constant", holds_a_gru_of_a_constant_state},
      {"±100000", [pad_filling](const Network& net) { return pad_filling(100000)(net) || pad_filling(-100000)(net); }},
      {"2^24 + 1", pad_filling(16777217)},
      {"int32's largest", pad_filling(2147483647)},
  };
  return proofs;
}

// Each draw the check makes (listed_draws) has one row in the table of docs/e2e-check.md, in the
// row's first cell in its words, and each row is one of them; each is drawn by the seeds of the
// CI budget (`e2e_check --models 300 --first 1`), in a network that keeps it or (a form the TFLite
// writer draws, WrittenModel::draws) in the model that writer writes of it; and a network that
// notes a draw of draw_proofs holds what the draw is about (a draw dropped from the generator or
// the writer, or noted where it was not made, is seen here). So is --input-type of each type
// drawn on int8 or uint8 model inputs. (Generating and writing are fast; converting is not.)
TEST(E2eGenerator, TheCiBudgetDrawsEveryFormTheDocumentLists) {
  const auto rows = draw_table_rows();
  ASSERT_FALSE(rows.empty()) << "docs/e2e-check.md has no table of draws";
  // (A row is the draw's whose words its first cell holds, but not as part of a longer draw's.)
  const auto row_of = [&](const std::string& cell, const std::string& key) {
    return cell.find(key) != std::string::npos &&
           std::none_of(listed_draws().begin(), listed_draws().end(), [&](const std::string& longer) {
             return longer != key && longer.find(key) != std::string::npos && cell.find(longer) != std::string::npos;
           });
  };
  for (const auto& cells : rows) {
    ASSERT_EQ(cells.size(), 4u) << fmt::format("{}", fmt::join(cells, " | "));
    EXPECT_TRUE(std::any_of(listed_draws().begin(), listed_draws().end(),
                            [&](const std::string& key) { return row_of(cells[0], key); }))
        << "a row of no draw: " << cells[0];
    EXPECT_FALSE(cells[3].empty()) << "a row that does not say what the conversion gives: " << cells[0];
  }
  for (const auto& key : listed_draws()) {
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [&](const auto& cells) { return row_of(cells[0], key); }), 1)
        << "a draw that has not one row of its own: " << key;
  }
  std::map<std::string, int> held;
  std::map<std::string, int> input_types;  // --input-type drawn on int8 or uint8 model inputs
  const ModelForm& tflite = *model_form("tflite");
  testsupport::TempDir temp;
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    const Network net = generate_onnx_network(seed);
    for (const auto& key : held_draws(net)) {
      ++held[key];
      const auto proof = draw_proofs().find(key);
      if (proof != draw_proofs().end()) {
        EXPECT_TRUE(proof->second(net)) << "seed " << seed << " notes but lacks: " << key;
      }
    }
    const auto input_type = option_value(net.options, "--input-type");
    if (input_type && std::any_of(net.inputs.begin(), net.inputs.end(), [&](const std::string& i) {
          return net.tensor(i).type == ElemType::int8 || net.tensor(i).type == ElemType::uint8;
        })) {
      ++input_types[*input_type];
    }
    const FormRequest request = form_request(net, tflite);
    if (!request.skip.empty() || !tflite.cannot_express(request.network).empty()) continue;
    const std::filesystem::path dir = temp / std::to_string(seed);
    std::filesystem::create_directories(dir);
    try {
      for (const auto& key : write_request(tflite, request, dir).draws) ++held[key];
    } catch (const NotExpressible&) {
    }
  }
  for (const auto& key : listed_draws()) EXPECT_GT(held[key], 0) << "never drawn within the CI budget: " << key;
  for (const auto& proof : draw_proofs()) EXPECT_GT(held[proof.first], 0) << proof.first;
  for (const char* type : {"int8", "uint8", "float32"}) {
    EXPECT_GT(input_types[type], 0) << "--input-type " << type << " on an int8 or uint8 model input";
  }
}

// A ZIdud Softmax or Log_softmax whose "axis" names another axis than the last must be
// refused by the README's row, naming the node and the axis; a refusal of another node, or
// one that does not say the axis, does not count for it.
TEST(E2eRefusalRule, ARefusalForANodeNamesTheNodeAndWhatItRefuses) {
  struct Case {
    const char* error;
    bool listed, names;
  };
  const Case cases[] = {
      {"ValueError: Softmax t11: its attribute \"axis\" names axis 0 of its input of shape [2, 3]; the converter "
       "normalises along the last axis only (1, or -1)",
       true, true},
      {"ValueError: Softmax t12: its attribute \"axis\" names axis 0 of its input of shape [2, 3]; the converter "
       "normalises along the last axis only (1, or -1)",
       true, false},
      {"ValueError: Log_softmax t11: its attribute \"axis\" names axis 0 of its input of shape [2, 3]; the converter "
       "normalises along the last axis only (1, or -1)",
       true, false},
      {"ValueError: Conv t11: a grouped convolution (group 2) does not convert", true, false},
  };
  const std::string text = readme();
  for (const Case& c : cases) {
    EXPECT_EQ(listed_refusal(text, "ZIdud IR:", c.error, Network{}).has_value(), c.listed) << c.error;
    EXPECT_EQ(names_the_refused_node(c.error, "Softmax t11", {"axis"}), c.names) << c.error;
  }
  EXPECT_TRUE(names_the_refused_node("ValueError: anything", "", {}));
  // A pad fill the file cannot hold: the refusal names the node and the value, whatever its opening.
  const std::vector<std::string> pad{"'t5'", "100000"};
  EXPECT_TRUE(names_the_refused_node("ValueError: Pad node 't5': the fill 100000 does not fit", "", pad));
  EXPECT_FALSE(names_the_refused_node("ValueError: Pad node 't6': the fill 100000 does not fit", "", pad));
  EXPECT_FALSE(names_the_refused_node("ValueError: Integer 100000 of tensor value does not fit", "", pad));
}

// A refusal that does not name the node drawn to be refused counts where the model is refused
// without that node too (seed 2160320: a float64 input times a DOUBLE initializer holding -1e39,
// beside an input the ONNX form leaves open besides the batch, which the reader refuses first).
TEST(E2eRefusalRule, ARefusalOfAnotherCauseCountsWhereTheModelIsRefusedWithoutTheNodeToo) {
  Network net;
  net.opset = 13;
  const auto add = [&](const std::string& name, ElemType type, std::vector<std::int64_t> shape,
                       std::vector<double> values = {}) {
    add_tensor(net, name, type, std::move(values));
    net.tensors[name].shape = std::move(shape);
  };
  add("d", ElemType::float64, {1, 2});
  add("c", ElemType::float64, {2}, {1e300, 0.5});
  add("m", ElemType::float64, {1, 2});
  add("x", ElemType::float32, {1, 3});
  add("r", ElemType::float32, {1, 3});
  net.inputs = {"d", "x"};
  net.nodes = {{"Mul", "m", {"d", "c"}, {"m"}, {}}, {"Relu", "r", {"x"}, {"r"}, {}}};
  net.outputs = {"m", "r"};
  net.must_refuse["m"] = "the DOUBLE initializer 'c' holding 1e+300";
  net.refusal_holds["m"] = {"'c'", "1e+300"};
  const ModelForm& onnx = *model_form("onnx");
  testsupport::TempDir temp;
  // The Relu alone converts: a refusal must name 'c'.
  EXPECT_FALSE(refused_without(onnx, net, "m", temp / "alone"));
  // x left open besides the batch: refused without the Mul too.
  net.recorded_shapes["x"] = RecordedShape{true, {"", "?"}};
  EXPECT_TRUE(refused_without(onnx, net, "m", temp / "open"));
  // Nothing left without the Mul: a refusal must name 'c'.
  net.outputs = {"m"};
  EXPECT_FALSE(refused_without(onnx, net, "m", temp / "nothing"));
}

// A pair of two types copied (drawn to be refused): without the node that makes the source, the pair
// goes with it and the rest converts, so the refusal must hold the pair's words (it counted before
// whatever its words, the pair then naming a layer the model lacks).
TEST(E2eRefusalRule, ACopyPairOfTwoTypesIsNotRefusedWithoutItsSource) {
  Network net;
  net.opset = 13;
  const auto add = [&](const std::string& name, ElemType type, std::vector<std::int64_t> shape,
                       std::vector<double> values = {}) {
    add_tensor(net, name, type, std::move(values));
    net.tensors[name].shape = std::move(shape);
  };
  add("x", ElemType::float32, {1, 2});
  add("k", ElemType::int8, {1, 2}, {10, -20});
  add("s", ElemType::float32, {}, {0.01});
  add("z", ElemType::int8, {}, {0});
  add("kd", ElemType::float32, {1, 2});
  add("y", ElemType::float32, {1, 2});
  add("r", ElemType::float32, {1, 2});
  net.inputs = {"x"};
  net.nodes = {{"DequantizeLinear", "kd", {"k", "s", "z"}, {"kd"}, {}},
               {"Add", "y", {"x", "kd"}, {"y"}, {}},
               {"Relu", "r", {"x"}, {"r"}, {}}};
  net.outputs = {"y", "r"};
  net.options = {"--copy-layers", "y:k"};
  const ModelForm& onnx = *model_form("onnx");
  testsupport::TempDir temp;
  EXPECT_FALSE(refused_without(onnx, net, "y", temp / "pair"));
}

TEST(E2eRefusalRule, AReadmeWithoutItsTablesIsAnError) {
  EXPECT_THROW(listed_refusal("no tables here", "ONNX:", "ValueError: x", Network{}), std::runtime_error);
}

// The network of the two-order tests: two convs of one filter padded otherwise than SAME (the
// TFLite form writes a PAD for each), a MaxPool, and a Reshape (read in NCHW order).
Network two_order_network() {
  Network net;
  net.seed = 11;
  net.opset = 13;
  const auto add = [&](const std::string& name, std::vector<std::int64_t> shape, std::vector<double> values = {}) {
    Tensor& t = net.tensors[name];
    t.name = name;
    t.shape = std::move(shape);
    t.values = std::move(values);
    t.constant = !t.values.empty();
  };
  add("x", {1, 2, 4, 4});
  add("w", {3, 2, 2, 2}, std::vector<double>(24, 0.25));
  for (const char* t : {"a", "b"}) add(t, {1, 3, 4, 4});
  add("m", {1, 2, 4, 4});
  add("r", {1, 32});
  add("shape", {2}, {1, 32});
  net.tensors["shape"].type = ElemType::int64;
  net.inputs = {"x"};
  const auto conv = [](const char* name, std::vector<std::int64_t> pads) {
    return Node{"Conv", name, {"x", "w"}, {name},
                {{"kernel_shape", Attribute::integers({2, 2})}, {"pads", Attribute::integers(std::move(pads))}}};
  };
  net.nodes = {conv("a", {1, 0, 0, 1}), conv("b", {0, 1, 1, 0}),
               {"MaxPool", "m", {"x"}, {"m"}, {{"kernel_shape", Attribute::integers({2, 2})},
                                               {"pads", Attribute::integers({0, 0, 1, 1})}}},
               {"Reshape", "r", {"m", "shape"}, {"r"}, {}}};
  net.outputs = {"a", "b", "r"};
  return net;
}

// A form that writes a network in any other order of its nodes than `own` with a slip that only
// a comparison of the two orders' own files sees: one weight off by a relative 1e-4 (the values
// differ a little), or the MaxPool's result under another name (the layers differ, the values not).
class SlippedOtherOrder final : public ModelForm {
 public:
  // (stored: the constant "c" of quantised_two_order_network one step of its grid up.)
  enum class Slip { weight, name, stored };
  SlippedOtherOrder(const ModelForm& form, const Network& own, Slip slip)
      : form_(form), own_(node_order(own)), slip_(slip) {}
  std::string name() const override { return form_.name(); }
  std::string refusal_heading() const override { return form_.refusal_heading(); }
  bool holds_five_dimensions_as_four() const override { return form_.holds_five_dimensions_as_four(); }
  std::string cannot_express(const Network& net) const override { return form_.cannot_express(net); }
  WrittenModel write(const Network& net, const std::filesystem::path& dir) const override {
    if (node_order(net) == own_) return form_.write(net, dir);
    Network slipped = net;
    if (slip_ == Slip::weight) {
      slipped.tensors.at("w").values[5] *= 1 + 1e-4;
    } else if (slip_ == Slip::stored) {
      slipped.tensors.at("c").values[0] += 0.25;
    } else {
      Tensor renamed = slipped.tensors.at("m");
      renamed.name = "m_renamed";
      slipped.tensors.erase("m");
      slipped.tensors.emplace(renamed.name, renamed);
      for (Node& n : slipped.nodes) {
        for (auto* names : {&n.inputs, &n.outputs}) std::replace(names->begin(), names->end(), std::string("m"), renamed.name);
        if (n.name == "m") n.name = renamed.name;
      }
    }
    return form_.write(slipped, dir);
  }

 private:
  const ModelForm& form_;
  std::vector<std::string> own_;
  Slip slip_;
};

// Two orders of one network give one file in every form: the writers name what they make after
// the node that makes it (a pad, a shared constant, a copy in NCHW order), whatever the order of the
// nodes, so that the two files hold the same layers, taken by name. And the comparison cannot go
// blind: it must see a file of the other order that differs from the first in one weight (its
// values) or in one name (its layers alone), in every form; where the file converted for the other
// order is the first order's file again, or the network's own order written again, it fails.
TEST(E2eNodeOrder, TwoOrdersAreComparedInEveryFormAndNeverBlindly) {
  const Network net = two_order_network();
  std::optional<Network> other;
  for (std::uint64_t seed = 1; !other || other->nodes.front().name == "a"; ++seed) other = in_another_order(net, seed);
  testsupport::ReferenceCase ref;
  std::vector<float> x(32);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 7) * 0.25f - 0.5f;
  ref.inputs.push_back({"x", NdArray::from_vector(x, Shape{1, 2, 4, 4})});
  for (const auto& o : net.outputs) ref.outputs.push_back({o, NdArray::from_vector(std::vector<float>(1), Shape{1})});
  testsupport::TempDir temp;
  // Every form docs/e2e-check.md names ("Each network is written in five forms").
  std::vector<std::string> names;
  for (const auto& form : model_forms()) names.push_back(form->name());
  EXPECT_EQ(names, (std::vector<std::string>{"onnx", "nnef", "tflite", "zidud", "qnf"}));
  EXPECT_NE(e2e_check_doc().find("Each network is written in five forms"), std::string::npos);
  for (const auto& each : model_forms()) {
    const ModelForm& form = *each;
    SCOPED_TRACE(form.name());
    const FormRequest request = form_request(net, form);
    const std::filesystem::path dir = temp / form.name();
    const auto written = [&](const Network& order, const std::string& folder) {
      std::filesystem::create_directories(dir / folder);
      FormRequest r = request;
      r.network = order;
      return convert_written(order, write_request(form, r, dir / folder), r.options);
    };
    const ConvertedOrder own = written(net, "own");
    ASSERT_TRUE(own.converted.converted) << own.converted.error;
    const OrderComparison compared = compare_orders(form, request, own, *other, ref, dir);
    EXPECT_EQ(compared.failure, "");
    EXPECT_TRUE(compared.written_apart);
    EXPECT_TRUE(compared.files_compared);
    // A file of the other order that computes values off by a relative 1e-5 or so: the two orders'
    // values are compared exactly.
    const SlippedOtherOrder weight(form, net, SlippedOtherOrder::Slip::weight);
    const OrderComparison off = compare_orders(weight, request, own, *other, ref, dir);
    EXPECT_NE(off.failure.find("in the other (flat index"), std::string::npos) << off.failure;
    // A file of the other order whose layers alone differ (a name).
    const SlippedOtherOrder name(form, net, SlippedOtherOrder::Slip::name);
    const OrderComparison renamed = compare_orders(name, request, own, *other, ref, dir);
    EXPECT_NE(renamed.failure.find("the layers differ"), std::string::npos) << renamed.failure;
    EXPECT_TRUE(renamed.files_compared);
    // The slips that would make the comparison blind: the first file converted again, or the
    // reordered network dropped (the network's own order written again).
    EXPECT_NE(blind_order_comparison(form, request, own, *other, own, dir / "proof"), "");
    EXPECT_NE(blind_order_comparison(form, request, own, *other, written(net, "again"), dir / "proof"), "");
    // Nor does one that is handed the network's own order as the other.
    EXPECT_NE(compare_orders(form, request, own, net, ref, dir).failure, "");
    // Where the two orders are written alike, nothing is blind.
    EXPECT_EQ(blind_order_comparison(form, request, own, net, written(net, "alike"), dir / "proof"), "");
  }
  // The two orders' values are compared exactly.
  EXPECT_EQ(kOrderValueTolerance, 0.0);
}

// A network of an int8 output: q = QuantizeLinear(x + c) on a grid of 0.25, beside Relu(x) (x on
// that grid, c a quarter of a step: no value halfway between two steps).
Network quantised_two_order_network() {
  Network net;
  net.seed = 11;
  net.opset = 13;
  const auto add = [&](const std::string& name, ElemType type, std::vector<std::int64_t> shape,
                       std::vector<double> values = {}) {
    net.tensors[name] = Tensor{name, type, std::move(shape), std::move(values), false, -1, 1};
    net.tensors[name].constant = !net.tensors[name].values.empty();
  };
  add("x", ElemType::float32, {1, 2, 4, 4});
  add("c", ElemType::float32, {1}, {0.0625});
  add("a", ElemType::float32, {1, 2, 4, 4});
  add("s", ElemType::float32, {}, {0.25});
  add("z", ElemType::int8, {}, {0});
  add("q", ElemType::int8, {1, 2, 4, 4});
  add("m", ElemType::float32, {1, 2, 4, 4});
  net.inputs = {"x"};
  net.nodes = {{"Add", "a", {"x", "c"}, {"a"}, {}},
               {"QuantizeLinear", "q", {"a", "s", "z"}, {"q"}, {}},
               {"Relu", "m", {"x"}, {"m"}, {}}};
  net.outputs = {"q", "m"};
  return net;
}

// The two orders' stored integers are compared exactly too: a file of the other order whose int8
// output lies one step of its grid apart fails (as the values of a float output do).
TEST(E2eNodeOrder, TheTwoOrdersStoredIntegersAreComparedExactly) {
  const Network net = quantised_two_order_network();
  std::optional<Network> other;
  for (std::uint64_t seed = 1; seed < 100 && (!other || other->nodes.front().name == "a"); ++seed) {
    other = in_another_order(net, seed);
  }
  ASSERT_TRUE(other && other->nodes.front().name != "a");
  testsupport::ReferenceCase ref;
  std::vector<float> x(32);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 7) * 0.25f - 0.5f;
  ref.inputs.push_back({"x", NdArray::from_vector(x, Shape{1, 2, 4, 4})});
  for (const auto& o : net.outputs) ref.outputs.push_back({o, NdArray::from_vector(std::vector<float>(1), Shape{1})});
  testsupport::TempDir temp;
  const ModelForm& form = *model_form("onnx");
  const FormRequest request = form_request(net, form);
  std::filesystem::create_directories(temp / "own");
  const ConvertedOrder own = convert_written(net, write_request(form, request, temp / "own"), request.options);
  ASSERT_TRUE(own.converted.converted) << own.converted.error;
  EXPECT_EQ(compare_orders(form, request, own, *other, ref, temp.path()).failure, "");
  const SlippedOtherOrder stored(form, net, SlippedOtherOrder::Slip::stored);
  const OrderComparison off = compare_orders(stored, request, own, *other, ref, temp.path());
  EXPECT_NE(off.failure.find("output 'q' (stored integers)"), std::string::npos) << off.failure;
}

// Every form draws another order of the nodes for about one conversion in three
// (kOtherOrderShare), and a run that compared none of a form's two orders fails.
TEST(E2eNodeOrder, EveryFormIsComparedInTwoOrders) {
  Network net = two_order_network();
  for (const auto& form : model_forms()) {
    int drawn = 0;
    for (std::uint64_t seed = 1; seed <= 60; ++seed) {
      net.seed = seed;
      drawn += other_order(net, *form).has_value();
    }
    EXPECT_GE(drawn, 10) << form->name();
    EXPECT_LE(drawn, 35) << form->name();
  }
  struct Case {
    OrderTotals totals;
    bool left_out;
  };
  const std::size_t n = kOrderCoverageModels;
  const Case cases[] = {
      {{n, 30, 28, 25}, false},
      {{n - 1, 0, 0, 0}, false},  // too few models to say
      {{n, 0, 0, 0}, true},       // never converted in another order
      {{n, 30, 0, 0}, true},      // never written in another order
      {{n, 30, 28, 0}, true},     // never were two files compared
  };
  for (const Case& c : cases) {
    const auto& t = c.totals;
    EXPECT_EQ(!order_comparison_left_out(t).empty(), c.left_out)
        << t.checked << " " << t.reordered << " " << t.written_apart << " " << t.files_compared;
  }
}

// A model input or output of five dimensions whose first extent is 1 is held as four (the README's
// rule), inputs and outputs alike (seed 2145664: a 5-D constant delivered as an output was
// compared with the model's 5-D shape).
TEST(E2eComparison, InputsAndOutputsOfFiveDimensionsAreHeldAsFour) {
  Network net;
  net.opset = 13;
  Tensor x{"x", ElemType::float32, {1, 2, 1, 3, 2}, {}, false, -1, 1};
  Tensor c{"c", ElemType::float32, {1, 1, 4, 1, 3}, {}, true, -1, 1};
  for (int i = 0; i < 12; ++i) c.values.push_back(0.5 * i - 2);
  net.tensors = {{"x", x}, {"c", c}, {"r", Tensor{"r", ElemType::float32, x.shape, {}, false, 0, 1}}};
  net.inputs = {"x"};
  net.nodes = {{"Relu", "r", {"x"}, {"r"}, {}}};
  net.outputs = {"r", "c"};
  std::vector<float> in(12), relu(12), constant(c.values.begin(), c.values.end());
  for (std::size_t i = 0; i < in.size(); ++i) {
    in[i] = static_cast<float>(i) * 0.25f - 1.5f;
    relu[i] = std::max(in[i], 0.0f);
  }
  testsupport::TempDir temp;
  const std::filesystem::path folder = temp.path();
  const auto write = [&](const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  };
  const std::string model = onnx_model_bytes(net);
  write(folder / "oracle" / "model.onnx", model);
  write(folder / "model" / "model.onnx", model);
  const auto proto = [](const std::string& name, const std::vector<float>& v, const Shape& shape) {
    return testsupport::tensor_proto_from_array(name, NdArray::from_vector(v, shape)).SerializeAsString();
  };
  write(folder / "oracle" / "test_data_set_0" / "input_0.pb", proto("x", in, Shape{1, 2, 1, 3, 2}));
  write(folder / "oracle" / "test_data_set_0" / "output_0.pb", proto("r", relu, Shape{1, 2, 1, 3, 2}));
  write(folder / "oracle" / "test_data_set_0" / "output_1.pb", proto("c", constant, Shape{1, 1, 4, 1, 3}));
  write(folder / "form.txt", "onnx\n");
  write(folder / "model_path.txt", "model/model.onnx\n");
  write(folder / "options.txt", "");
  CheckSettings settings;
  settings.readme = KQ_SOURCE_DIR "/README.md";
  EXPECT_EQ(replay(settings, folder), "");
}

// A finding folder of the ONNX form of `net` (replay's folder), converted with `options`, whose
// reference gives `outputs` on `inputs`.
void write_onnx_finding(const std::filesystem::path& folder, const Network& net,
                        const std::vector<testsupport::NamedArray>& inputs,
                        const std::vector<testsupport::NamedArray>& outputs, const std::vector<std::string>& options) {
  const auto write = [&](const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  };
  const std::string model = onnx_model_bytes(net);
  write(folder / "oracle" / "model.onnx", model);
  write(folder / "model" / "model.onnx", model);
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    write(folder / "oracle" / "test_data_set_0" / fmt::format("input_{}.pb", k),
          testsupport::tensor_proto_from_array(inputs[k].name, inputs[k].array).SerializeAsString());
  }
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    write(folder / "oracle" / "test_data_set_0" / fmt::format("output_{}.pb", k),
          testsupport::tensor_proto_from_array(outputs[k].name, outputs[k].array).SerializeAsString());
  }
  write(folder / "form.txt", "onnx\n");
  write(folder / "model_path.txt", "model/model.onnx\n");
  std::string lines;
  for (const auto& o : options) lines += o + "\n";
  write(folder / "options.txt", lines);
}

CheckSettings replay_settings() {
  CheckSettings settings;
  settings.readme = KQ_SOURCE_DIR "/README.md";
  return settings;
}

// The state delivered as an output too (under a name --output-names gives it) gives in each run of
// the reference the state that run's layers read: zeros in run 1, the source of the run before in
// each later one, under the output's name of that run.
TEST(E2eComparison, TheStateDeliveredAsAnOutputIsTheStateItsRunReads) {
  Network net;
  net.opset = 13;
  const std::vector<std::int64_t> shape{1, 3};
  net.tensors = {{"x", Tensor{"x", ElemType::float32, shape, {}, false, -2, 2}},
                 {"c", Tensor{"c", ElemType::float32, shape, {0.25, 0.25, 0.25}, true, -2, 2}},
                 {"s", Tensor{"s", ElemType::float32, shape, {}, false, 0, 2}},
                 {"o", Tensor{"o", ElemType::float32, shape, {}, false, -4, 4}}};
  net.inputs = {"x"};
  net.nodes = {{"Relu", "s", {"x"}, {"s"}, {}}, {"Add", "o", {"x", "c"}, {"o"}, {}}};
  net.outputs = {"o", "c"};
  net.options = {"--copy-layers", "s:c", "--output-names", "o,state"};
  const Network ref = reference_network(net, false);
  EXPECT_EQ(ref.outputs, (std::vector<std::string>{copy_run_name(1, "o"), copy_run_name(1, "c"), copy_run_name(2, "o"),
                                                   copy_run_name(2, "c"), "o", "c"}));
  const auto read_for = [&](const std::string& output) {
    const auto n = std::find_if(ref.nodes.begin(), ref.nodes.end(), [&](const Node& m) { return m.outputs.at(0) == output; });
    return n == ref.nodes.end() ? std::string{} : n->inputs.at(0);
  };
  const std::string zeros = read_for(copy_run_name(1, "c"));
  ASSERT_TRUE(ref.tensors.count(zeros)) << zeros;
  EXPECT_EQ(ref.tensor(zeros).values, (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(read_for(copy_run_name(2, "c")), copy_run_name(1, "s"));
  EXPECT_EQ(read_for("c"), copy_run_name(2, "s"));
  EXPECT_FALSE(ref.tensor("c").constant);
}

// A file that carries state is run three times, each run compared with the reference's run: a
// file whose state never changes, or whose second run the reference gives otherwise, fails (a
// comparison of one run alone sees neither). o = x + c, `--copy-layers s:c` with s = Relu(x): c
// holds zeros in run 1 and Relu(x) from run 2 on.
TEST(E2eComparison, AFileThatCarriesStateIsComparedInEachOfThreeRuns) {
  EXPECT_EQ(kCopyRuns, 3);
  Network net;
  net.opset = 13;
  const std::vector<std::int64_t> shape{1, 3};
  net.tensors = {{"x", Tensor{"x", ElemType::float32, shape, {}, false, -2, 2}},
                 {"c", Tensor{"c", ElemType::float32, shape, {0.25, 0.25, 0.25}, true, -2, 2}},
                 {"s", Tensor{"s", ElemType::float32, shape, {}, false, 0, 2}},
                 {"o", Tensor{"o", ElemType::float32, shape, {}, false, -4, 4}}};
  net.inputs = {"x"};
  net.nodes = {{"Relu", "s", {"x"}, {"s"}, {}}, {"Add", "o", {"x", "c"}, {"o"}, {}}};
  net.outputs = {"o", "s"};
  const auto array = [&](std::vector<float> v) { return NdArray::from_vector(v, Shape{1, 3}); };
  const testsupport::NamedArray x{"x", array({-1, 0.5, 2})};
  const NdArray first = array({-1, 0.5, 2}), later = array({-1, 1, 4}), relu = array({0, 0.5, 2});
  struct Case {
    const char* what;
    NdArray run1, run2, run3;
    const char* fails;  // what the failure says, "" where the file computes the reference
  };
  const Case cases[] = {
      {"the model's runs", first, later, later, ""},
      {"run 1 as the later ones", later, later, later, "in run 1 of 3"},
      {"the state never copied into", first, first, first, "in run 2 of 3"},
      {"run 3 of another state", first, later, first, "in run 3 of 3"},
  };
  testsupport::TempDir temp;
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path folder = temp / std::to_string(k++);
    write_onnx_finding(folder, net, {x},
                       {{copy_run_name(1, "o"), c.run1}, {copy_run_name(1, "s"), relu}, {copy_run_name(2, "o"), c.run2},
                        {copy_run_name(2, "s"), relu}, {"o", c.run3}, {"s", relu}},
                       {"--copy-layers", "s:c"});
    const std::string failure = replay(replay_settings(), folder);
    if (std::string(c.fails).empty()) {
      EXPECT_EQ(failure, "");
    } else {
      EXPECT_NE(failure.find(c.fails), std::string::npos) << failure;
    }
  }
}

}  // namespace
}  // namespace kestrova_qnf::e2e
