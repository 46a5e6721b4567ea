// What the end-to-end check expects of the options it draws (option_draws.hpp): the
// network a cut asks for, the names that follow a shrunk network, the filters that
// --quant-channel and --quant-tensor requantise, and what the type options ask of an output
// that is a model input, on small networks written out here.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "tools/e2e/form_support.hpp"
#include "tools/e2e/option_draws.hpp"

namespace kestrova_qnf::e2e {
namespace {

using Dims = std::vector<std::int64_t>;

Tensor tensor(const std::string& name, Dims shape, ElemType type = ElemType::float32) {
  Tensor t;
  t.name = name;
  t.shape = std::move(shape);
  t.type = type;
  return t;
}

Tensor constant(const std::string& name, Dims shape, std::vector<double> values, ElemType type = ElemType::float32) {
  Tensor t = tensor(name, std::move(shape), type);
  t.values = std::move(values);
  t.constant = true;
  return t;
}

void add(Network& net, const Tensor& t) { net.tensors[t.name] = t; }
void node(Network& net, const std::string& op, std::vector<std::string> inputs, const std::string& out) {
  net.nodes.push_back(Node{op, out, std::move(inputs), {out}, {}});
  if (!net.tensors.count(out)) add(net, tensor(out, {1, 2}));
}

// x0 -> a = Relu(x0) -> b = Add(a, x0) -> c = Exp(b); x1 -> d = Tanh(x1); outputs c, d.
Network two_branches() {
  Network net;
  net.inputs = {"x0", "x1"};
  add(net, tensor("x0", {1, 2}));
  add(net, tensor("x1", {1, 2}));
  node(net, "Relu", {"x0"}, "a");
  node(net, "Add", {"a", "x0"}, "b");
  node(net, "Exp", {"b"}, "c");
  node(net, "Tanh", {"x1"}, "d");
  net.outputs = {"c", "d"};
  return net;
}

TEST(E2eCuts, TheReferenceIsTheNetworksOwnCut) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::vector<std::string> inputs, outputs, ops;
    bool shape_of_x1 = false;  // d = Shape(x1) in place of Tanh(x1): x1's extents alone are read
  };
  const Case cases[] = {
      {"no cut", {}, {"x0", "x1"}, {"c", "d"}, {"Relu", "Add", "Exp", "Tanh"}},
      // The model input nothing the cut outputs need stays an input of the file.
      {"an output cut that leaves x1 unneeded", {"--subgraph-outputs", "b"}, {"x0", "x1"}, {"b"}, {"Relu", "Add"}},
      {"an output cut at a model output", {"--subgraph-outputs", "d,c"}, {"x0", "x1"}, {"d", "c"},
       {"Relu", "Add", "Exp", "Tanh"}},
      // The cut input first; x0, still read behind the cut (a skip connection), after it.
      {"an input cut across a skip connection", {"--subgraph-inputs", "a"}, {"a", "x0", "x1"}, {"c", "d"},
       {"Add", "Exp", "Tanh"}},
      // Cut inputs name the file's inputs anew: x0 and x1, which the cut outputs do not read, go.
      {"an input cut that leaves x0 unread", {"--subgraph-inputs", "b", "--subgraph-outputs", "c"}, {"b"}, {"c"},
       {"Exp"}},
      // A Shape reads its operand's extents alone, which the converter computes: past cut inputs
      // it is their constant, and a model input that only it reads goes (seed 2164495).
      {"an input cut where a Shape alone reads x1", {"--subgraph-inputs", "a"}, {"a", "x0"}, {"c", "d"},
       {"Add", "Exp"}, true},
      // Without a cut input every model input stays, and the Shape reads it.
      {"an output cut where a Shape alone reads x1", {"--subgraph-outputs", "d,c"}, {"x0", "x1"}, {"d", "c"},
       {"Relu", "Add", "Exp", "Shape"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Network net = two_branches();
    if (c.shape_of_x1) {
      net.nodes.back() = Node{"Shape", "d", {"x1"}, {"d"}, {}};
      net.tensors["d"] = tensor("d", {2}, ElemType::int64);
    }
    net.options = c.options;
    const Network cut = reference_network(net);
    EXPECT_EQ(cut.inputs, c.inputs);
    EXPECT_EQ(cut.outputs, c.outputs);
    std::vector<std::string> ops;
    for (const Node& n : cut.nodes) ops.push_back(n.op);
    EXPECT_EQ(ops, c.ops);
    for (const auto& i : cut.inputs) EXPECT_TRUE(cut.tensors.count(i)) << i;
    if (c.shape_of_x1 && c.ops.back() != "Shape") {
      EXPECT_EQ(cut.tensor("d").values, (std::vector<double>{1, 2}));
    }
  }
}

// A cut input whose shape the model does not record takes the default shape in the layout of
// the network as written: one that reaches a Conv only through nodes whose result a Shape alone
// reads takes it as N, C, H, W, though the cut computes that Shape and drops those nodes
// (x -> t = Relu(x), cut at t; u = Add(t, k) of k [1, 2, 4, 4]; m = ReduceMean(u) over the
// channels; c = Conv(m, w); s = Shape(c); outputs m and s).
TEST(E2eCuts, ACutInputTakesTheDefaultShapeInTheLayoutOfTheNetworkAsWritten) {
  Network net;
  net.inputs = {"x"};
  add(net, tensor("x", {1, 2, 4, 4}));
  node(net, "Relu", {"x"}, "t");
  net.tensors["t"] = tensor("t", {1, 2, 4, 4});
  add(net, constant("k", {1, 2, 4, 4}, std::vector<double>(32, 0.5)));
  node(net, "Add", {"t", "k"}, "u");
  net.tensors["u"] = tensor("u", {1, 2, 4, 4});
  net.nodes.push_back(Node{"ReduceMean", "m", {"u"}, {"m"}, {{"axes", Attribute::integers({1})}}});
  add(net, tensor("m", {1, 1, 4, 4}));
  add(net, constant("w", {1, 1, 1, 1}, {2.0}));
  net.nodes.push_back(Node{"Conv", "c", {"m", "w"}, {"c"}, {{"group", Attribute::integer(1)}}});
  add(net, tensor("c", {1, 1, 4, 4}));
  net.nodes.push_back(Node{"Shape", "s", {"c"}, {"s"}, {}});
  add(net, tensor("s", {4}, ElemType::int64));
  net.outputs = {"m", "s"};
  net.recorded_shapes["t"] = RecordedShape{false, {}};
  // N,H,W,C 1,4,4,2 laid out as N,C,H,W is t's shape; read as it is, it is not.
  for (const auto& [text, unfit] : std::vector<std::pair<std::string, bool>>{{"1,4,4,2", false}, {"1,2,4,4", true}}) {
    SCOPED_TRACE(text);
    net.options = {"--subgraph-inputs", "t", "--default-shape", text};
    EXPECT_EQ(unfit_default_shape_input(net), unfit ? std::optional<std::string>("t") : std::nullopt);
  }
}

TEST(E2eCuts, OptionsFollowTheShrunkNetwork) {
  Network before = two_branches();
  before.options = {"--subgraph-inputs", "a", "--output-names", "y0,y1", "--input-names", "in0,in1,in2"};
  // The output d goes: its name goes with it, and x1 (read by nothing past the cut) with its own.
  Network after = before;
  after.outputs = {"c"};
  after.nodes.pop_back();
  keep_options_meaningful(before, after);
  EXPECT_EQ(option_value(after.options, "--output-names"), "y0");
  EXPECT_EQ(option_value(after.options, "--input-names"), "in0,in1");
  // The tensor a cut names goes: the cut goes too, and names that no longer count.
  Network uncut = after;
  uncut.nodes.erase(uncut.nodes.begin());
  uncut.tensors.erase("a");
  uncut.nodes.front().inputs = {"x0", "x0"};
  keep_options_meaningful(after, uncut);
  EXPECT_FALSE(option_value(uncut.options, "--subgraph-inputs"));
  EXPECT_EQ(option_value(uncut.options, "--output-names"), "y0");
  // Without the cut the model inputs are x0 and x1 again (x1 read by nothing stays one).
  EXPECT_EQ(option_value(uncut.options, "--input-names"), "in0,in1");
  // Fewer options: each drawn one dropped on its own.
  EXPECT_EQ(with_fewer_options(before).size(), 3u);
}

// A copy follows the shrunk network: the pair goes where its source or its target does, and stays
// where both do (a node left out, the pair still naming it, was refused as a layer the model lacks).
TEST(E2eCuts, ACopyGoesWithTheNodeThatMakesItsSource) {
  Network before;
  before.inputs = {"x"};
  add(before, tensor("x", {1, 3}));
  add(before, constant("s", {1, 3}, {1, 2, 3}));
  add(before, tensor("y", {1, 3}));
  add(before, tensor("n", {1, 3}));
  before.nodes = {Node{"Add", "y", {"x", "s"}, {"y"}, {}}, Node{"Sigmoid", "n", {"y"}, {"n"}, {}}};
  before.outputs = {"y"};
  before.options = {"--panel-shuffle", "armv8", "--copy-layers", "n:s"};
  Network kept = before;
  keep_options_meaningful(before, kept);
  EXPECT_EQ(kept.options, before.options);
  Network without = before;
  without.nodes.pop_back();
  keep_options_meaningful(before, without);
  EXPECT_EQ(without.options, (std::vector<std::string>{"--panel-shuffle", "armv8"}));
  Network no_target = before;
  no_target.tensors.erase("s");
  keep_options_meaningful(before, no_target);
  EXPECT_FALSE(option_value(no_target.options, "--copy-layers"));
}

// x [1, 2, 3, 4] (the ONNX form records no shape) -> Relu -> r; Add(r, c) with c [1, 1, 3, 4]
// -> y; with `conv`, x also -> Conv (filter w [2, 2, 1, 1]) -> v, which lays x out as NCHW.
Network open_input_network(bool conv) {
  Network net;
  net.inputs = {"x"};
  add(net, tensor("x", {1, 2, 3, 4}));
  add(net, tensor("r", {1, 2, 3, 4}));
  net.nodes.push_back(Node{"Relu", "r", {"x"}, {"r"}, {}});
  add(net, constant("c", {1, 1, 3, 4}, std::vector<double>(12, 0.5)));
  add(net, tensor("y", {1, 2, 3, 4}));
  net.nodes.push_back(Node{"Add", "y", {"r", "c"}, {"y"}, {}});
  net.outputs = {"y"};
  if (conv) {
    add(net, constant("w", {2, 2, 1, 1}, {1, 2, 3, 4}));
    add(net, tensor("v", {1, 2, 3, 4}));
    net.nodes.push_back(Node{"Conv", "v", {"x", "w"}, {"v"}, {}});
    net.outputs.push_back("v");
  }
  net.recorded_shapes["x"] = RecordedShape{false, {}};
  return net;
}

// A --default-shape that a node reading the open input cannot take (through the Relu, beside
// c; as the Conv's channels) must be refused naming the input; one that fits, or that gives
// extents where a node broadcasts them, must convert; an input that records all but its batch
// takes no default shape.
TEST(E2eOpenShapes, ADefaultShapeANodeCannotTakeMustBeRefusedNamingTheInput) {
  struct Case {
    const char* what;
    bool conv;
    std::vector<std::string> options;
    std::optional<RecordedShape> recorded;  // x's, where not "no shape"
    std::optional<std::string> unfit;
  };
  const std::vector<Case> cases = {
      {"the shape x has", false, {"--default-shape", "1,2,3,4"}, {}, {}},
      {"a width c does not broadcast with", false, {"--default-shape", "1,2,3,5"}, {}, "x"},
      {"more channels, which c broadcasts over", false, {"--default-shape", "1,3,3,4"}, {}, {}},
      {"the built-in default", false, {}, {}, "x"},
      {"the batch alone open", false, {"--default-shape", "1,2,3,5"}, RecordedShape{true, {"N", "", "", ""}}, {}},
      {"NCHW: the shape x has, in NHWC order", true, {"--default-shape", "1,3,4,2"}, {}, {}},
      {"NCHW: other channels for the Conv", true, {"--default-shape", "1,3,4,3"}, {}, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Network net = open_input_network(c.conv);
    net.options = c.options;
    if (c.recorded) net.recorded_shapes["x"] = *c.recorded;
    EXPECT_EQ(unfit_default_shape_input(net), c.unfit);
  }
  // Shrunk, a default shape drawn not to fit stays as drawn; one that fits follows the input.
  for (const std::string given : {"1,2,3,5", "1,2,3,4"}) {
    SCOPED_TRACE(given);
    Network before = open_input_network(false);
    before.options = {"--default-shape", given};
    Network after = before;
    after.tensors["x"].shape = {1, 2, 3, 6};
    after.tensors["r"].shape = {1, 2, 3, 6};
    after.nodes.pop_back();
    after.outputs = {"r"};
    keep_options_meaningful(before, after);
    EXPECT_EQ(option_value(after.options, "--default-shape"), given == "1,2,3,5" ? given : "1,2,3,6");
  }
}

// The numbers of the pass's own test (to_channel_quant_test), in ONNX terms: five output
// channels whose (min, max) are (-64, -10), (-127, 0), (0, 0), (0, 64), (-50, 60), one scale
// 0.5, and an int32 bias 1..5 on the scale 1; the input on one scale (or, with `input_scales`,
// one per channel).
Network quantised_conv_network(int opset, std::vector<double> input_scales = {0.25}) {
  Network net;
  net.opset = opset;
  net.inputs = {"x"};
  const auto channels = static_cast<std::int64_t>(input_scales.size());
  const Dims grid = channels > 1 ? Dims{channels} : Dims{};
  std::map<std::string, Attribute> axis;
  if (channels > 1) axis["axis"] = Attribute::integer(1);
  add(net, tensor("x", {1, 2, 1, 1}));
  add(net, constant("s_in", grid, input_scales));
  add(net, constant("z_in", grid, std::vector<double>(input_scales.size(), 0.0), ElemType::int8));
  add(net, tensor("xq", {1, 2, 1, 1}, ElemType::int8));
  net.nodes.push_back(Node{"QuantizeLinear", "xq", {"x", "s_in", "z_in"}, {"xq"}, axis});
  add(net, tensor("xd", {1, 2, 1, 1}));
  net.nodes.push_back(Node{"DequantizeLinear", "xd", {"xq", "s_in", "z_in"}, {"xd"}, axis});
  add(net, constant("w", {5, 2, 1, 1}, {-64, -10, -127, 0, 0, 0, 0, 64, -50, 60}, ElemType::int8));
  add(net, constant("s_w", {}, {0.5}));
  add(net, constant("z_w", {}, {0}, ElemType::int8));
  add(net, tensor("wd", {5, 2, 1, 1}));
  net.nodes.push_back(Node{"DequantizeLinear", "wd", {"w", "s_w", "z_w"}, {"wd"}, {}});
  add(net, constant("b", {5}, {1, 2, 3, 4, 5}, ElemType::int32));
  add(net, constant("s_b", {}, {1.0}));
  add(net, tensor("bd", {5}));
  net.nodes.push_back(Node{"DequantizeLinear", "bd", {"b", "s_b"}, {"bd"}, {}});
  add(net, tensor("y", {1, 5, 1, 1}));
  net.nodes.push_back(Node{"Conv", "y", {"xd", "wd", "bd"}, {"y"}, {{"group", Attribute::integer(1)}}});
  add(net, constant("s_y", {}, {0.25}));
  add(net, constant("z_y", {}, {0}, ElemType::int8));
  add(net, tensor("yq", {1, 5, 1, 1}, ElemType::int8));
  net.nodes.push_back(Node{"QuantizeLinear", "yq", {"y", "s_y", "z_y"}, {"yq"}, {}});
  net.outputs = {"yq"};
  net.options = {"--quant-channel"};
  return net;
}

const double k = 127.0 / 60.0;
const double kf = static_cast<double>(static_cast<float>(k));
const std::vector<double> stretched_w{-127, -20, -127, 0, 0, 0, 0, 127, std::nearbyint(-50 * k), 127};
const std::vector<double> stretched_scales{0.5 / 1.984375, 0.5, 0.5, 0.5 / 1.984375, 0.5 / kf};
// The bias follows, with the same real values (the channel of zeros keeps its scale).
const std::vector<double> stretched_b{2, 2, 3, 8, std::nearbyint(5 * kf)};

TEST(E2eQuantOptions, QuantChannelStretchesTheFilterAsThePassDoes) {
  const Network net = quantised_conv_network(13);
  EXPECT_EQ(requantised_convs(net, "--quant-channel"), std::vector<std::string>{"y"});
  const Network ref = reference_network(net);
  EXPECT_EQ(ref.tensor("w").values, stretched_w);
  const Node& dq = ref.nodes[2];
  ASSERT_EQ(dq.inputs.size(), 3u);
  const std::vector<double> scales = ref.tensor(dq.inputs[1]).values;
  ASSERT_EQ(scales.size(), stretched_scales.size());
  for (std::size_t c = 0; c < scales.size(); ++c) EXPECT_FLOAT_EQ(scales[c], stretched_scales[c]) << c;
  EXPECT_EQ(dq.attribute("axis")->ints.at(0), 0);
  EXPECT_EQ(ref.tensor("b").values, stretched_b);
  // Without the option, or for a form whose model holds no such filter, the filter stays.
  EXPECT_EQ(reference_network(net, false).tensor("w").values, net.tensor("w").values);
  Network without = net;
  without.options.clear();
  EXPECT_EQ(reference_network(without).tensor("w").values, net.tensor("w").values);
  EXPECT_TRUE(requantised_convs(without, "--quant-channel").empty());
}

// A conv whose result the outputs see only through a Shape leaves the converted model with
// the Shape's constant: the option changes nothing there (seed 101281).
TEST(E2eQuantOptions, AConvThatOnlyAShapeReadsIsNotRequantised) {
  Network net = quantised_conv_network(13);
  add(net, tensor("n", {4}, ElemType::int64));
  net.nodes.push_back(Node{"Shape", "n", {"yq"}, {"n"}, {}});
  net.outputs = {"n"};
  EXPECT_TRUE(requantised_convs(net, "--quant-channel").empty());
  net.outputs = {"n", "yq"};
  EXPECT_EQ(requantised_convs(net, "--quant-channel"), std::vector<std::string>{"y"});
}

// Below operator set 13 a DequantizeLinear has no axis (ONNX Runtime refuses one): the
// stretched filter and bias are the float constants of their real values, and every other
// node keeps the network's set.
TEST(E2eQuantOptions, BelowSet13TheStretchedGridsAreRealValues) {
  const Network ref = reference_network(quantised_conv_network(12));
  EXPECT_EQ(ref.opset, 12);
  for (const Node& n : ref.nodes) {
    EXPECT_FALSE(n.op == "DequantizeLinear" && n.attribute("axis")) << n.name;
    EXPECT_NE(n.outputs[0], "wd");
    EXPECT_NE(n.outputs[0], "bd");
  }
  const Tensor& wd = ref.tensor("wd");
  const Tensor& bd = ref.tensor("bd");
  ASSERT_TRUE(wd.constant && bd.constant);
  EXPECT_EQ(wd.type, ElemType::float32);
  ASSERT_EQ(wd.values.size(), stretched_w.size());
  for (std::size_t i = 0; i < wd.values.size(); ++i) {
    // float32(stored) times the float32 scale, rounded once to float32.
    const auto scale = static_cast<float>(stretched_scales[i / 2]);
    EXPECT_EQ(wd.values[i], static_cast<double>(static_cast<float>(stretched_w[i]) * scale)) << i;
  }
  for (std::size_t c = 0; c < bd.values.size(); ++c) {
    const double bias_scale = c == 1 || c == 2 ? 1.0 : static_cast<float>(1.0 / (c == 4 ? kf : 1.984375));
    EXPECT_EQ(bd.values[c], static_cast<double>(static_cast<float>(stretched_b[c]) * static_cast<float>(bias_scale)))
        << c;
  }
}

// The convolutions the converter keeps float layers reading the dequantised filter, which
// --quant-channel does not requantise (the reference neither): one of an input quantised per
// channel (no grid for its int32 bias), one whose result a Relu reads in front of the
// QuantizeLinear, one whose result a second node reads.
TEST(E2eQuantOptions, QuantChannelLeavesTheFilterOfAConvTheConverterKeepsFloat) {
  Network per_channel_input = quantised_conv_network(13, {0.25, 0.125});
  Network activated = quantised_conv_network(13);
  add(activated, tensor("r", {1, 5, 1, 1}));
  activated.nodes.insert(activated.nodes.end() - 1, Node{"Relu", "r", {"y"}, {"r"}, {}});
  activated.nodes.back().inputs[0] = "r";
  Network read_twice = quantised_conv_network(13);
  add(read_twice, tensor("e", {1, 5, 1, 1}));
  read_twice.nodes.push_back(Node{"Exp", "e", {"y"}, {"e"}, {}});
  read_twice.outputs.push_back("e");
  for (const Network* net : {&per_channel_input, &activated, &read_twice}) {
    EXPECT_TRUE(requantised_convs(*net, "--quant-channel").empty());
    EXPECT_EQ(reference_network(*net).tensor("w").values, net->tensor("w").values);
  }
}

// A filter the model also delivers as an output: the conv reads a copy laid out for it, which
// the option requantises; the output keeps the model's grid and values.
TEST(E2eQuantOptions, AFilterThatIsAlsoAnOutputIsRequantisedForTheConvAlone) {
  Network net = quantised_conv_network(13);
  net.outputs.push_back("wd");
  EXPECT_EQ(requantised_convs(net, "--quant-channel"), std::vector<std::string>{"y"});
  const Network ref = reference_network(net);
  EXPECT_EQ(ref.tensor("w").values, net.tensor("w").values);
  const auto dq_of = [&](const std::string& out) {
    return *std::find_if(ref.nodes.begin(), ref.nodes.end(), [&](const Node& n) { return n.outputs[0] == out; });
  };
  EXPECT_EQ(dq_of("wd").inputs, (std::vector<std::string>{"w", "s_w", "z_w"}));
  const Node& conv = dq_of("y");
  ASSERT_NE(conv.inputs[1], "wd");
  const Node& copy = dq_of(conv.inputs[1]);
  EXPECT_EQ(ref.tensor(copy.inputs[0]).values, stretched_w);
  EXPECT_EQ(ref.tensor(copy.inputs[1]).values.size(), stretched_scales.size());
  EXPECT_EQ(ref.outputs, net.outputs);
  // A float conv that reads the filter too reads a copy of its own as well (the converter lays
  // one out for each filter node a conv reads): it leaves the requantisation to the other
  // conv, where it keeps the filter as it is while the filter is no output.
  for (const bool output : {true, false}) {
    SCOPED_TRACE(output ? "the filter an output" : "the filter no output");
    Network shared = quantised_conv_network(13);
    if (output) shared.outputs.push_back("wd");
    add(shared, tensor("f", {1, 5, 1, 1}));
    shared.nodes.push_back(Node{"Conv", "f", {"xd", "wd"}, {"f"}, {{"group", Attribute::integer(1)}}});
    shared.outputs.push_back("f");
    EXPECT_EQ(requantised_convs(shared, "--quant-channel"),
              output ? std::vector<std::string>{"y"} : std::vector<std::string>{});
  }
}

// An int32 bias that another node reads too (the model's outputs, an Identity, a second conv):
// the conv reads a copy laid out for it, whose integers and grid follow the stretched filter;
// every other reader keeps the model's integers on the model's grid.
TEST(E2eQuantOptions, ABiasReadElsewhereIsRequantisedForTheConvAlone) {
  const auto with_reader = [](const std::string& kind) {
    Network net = quantised_conv_network(13);
    if (kind == "output") net.outputs.push_back("bd");
    if (kind == "identity") {
      add(net, tensor("i", {5}));
      net.nodes.push_back(Node{"Identity", "i", {"bd"}, {"i"}, {}});
      net.outputs.push_back("i");
    }
    if (kind == "second conv") {
      add(net, tensor("f", {1, 2, 1, 1}));
      add(net, tensor("y2", {1, 5, 1, 1}));
      add(net, constant("w2", {5, 2, 1, 1}, std::vector<double>(10, 0.5)));
      net.nodes.push_back(Node{"Conv", "y2", {"xd", "w2", "bd"}, {"y2"}, {{"group", Attribute::integer(1)}}});
      net.outputs.push_back("y2");
    }
    return net;
  };
  for (const std::string kind : {"output", "identity", "second conv"}) {
    SCOPED_TRACE(kind);
    const Network net = with_reader(kind);
    EXPECT_EQ(requantised_convs(net, "--quant-channel"), std::vector<std::string>{"y"});
    const Network ref = reference_network(net);
    const auto made = [&](const std::string& out) -> const Node& {
      return *std::find_if(ref.nodes.begin(), ref.nodes.end(), [&](const Node& n) { return n.outputs[0] == out; });
    };
    // The model's bias: its integers on its one scale.
    EXPECT_EQ(made("bd").inputs, (std::vector<std::string>{"b", "s_b"}));
    EXPECT_EQ(ref.tensor("b").values, (std::vector<double>{1, 2, 3, 4, 5}));
    EXPECT_EQ(made("bd").attribute("axis"), nullptr);
    // The conv's copy, stretched with the filter.
    const Node& conv = made("y");
    ASSERT_NE(conv.inputs[2], "bd");
    const Node& copy = made(conv.inputs[2]);
    EXPECT_EQ(ref.tensor(copy.inputs[0]).values, stretched_b);
    EXPECT_EQ(ref.tensor(copy.inputs[1]).values.size(), 5u);
    if (kind == "second conv") {
      EXPECT_EQ(made("y2").inputs[2], "bd");
    }
  }
}

// An int64 output: a constant, or a Shape result, whose values int32 holds is delivered as
// int32; a model input of int64 by the input itself, or refused naming it; a value past int32
// must be refused naming it.
TEST(E2eInt64Outputs, KnownValuesInt32HoldsAreDeliveredAsInt32) {
  Network net = two_branches();
  add(net, constant("shape", {2}, {1, -1}, ElemType::int64));
  add(net, constant("far", {2}, {1, 3e9}, ElemType::int64));
  add(net, tensor("s", {2}, ElemType::int64));
  net.nodes.push_back(Node{"Shape", "s", {"c"}, {"s"}, {}});
  add(net, tensor("i", {3}, ElemType::int64));
  net.inputs.push_back("i");
  EXPECT_FALSE(int64_delivery(net, "c"));
  for (const std::string known : {"shape", "s"}) {
    EXPECT_EQ(int64_delivery(net, known)->type, "int32") << known;
    EXPECT_EQ(int64_delivery(net, known)->refusal, "") << known;
  }
  EXPECT_EQ(int64_delivery(net, "far")->type, "");
  EXPECT_NE(int64_delivery(net, "far")->refusal.find("'far'"), std::string::npos);
  EXPECT_EQ(int64_delivery(net, "i")->type, "int64");
  EXPECT_NE(int64_delivery(net, "i")->refusal.find("'i'"), std::string::npos);
}

// One int8 filter of one scale per output channel (0.5 and 0.25) that two convs read, each with
// a bias of its own on its input scale times the filter's: --quant-tensor requantises the
// filter onto 0.5 once for both, and each bias onto its own conv's new grid.
TEST(E2eQuantOptions, QuantTensorRequantisesAFilterTwoConvsReadForEach) {
  Network net;
  net.opset = 13;
  net.inputs = {"x"};
  add(net, tensor("x", {1, 1, 1, 1}));
  add(net, constant("s_in", {}, {0.25}));
  add(net, constant("z_in", {}, {0}, ElemType::int8));
  add(net, tensor("xq", {1, 1, 1, 1}, ElemType::int8));
  net.nodes.push_back(Node{"QuantizeLinear", "xq", {"x", "s_in", "z_in"}, {"xq"}, {}});
  add(net, tensor("xd", {1, 1, 1, 1}));
  net.nodes.push_back(Node{"DequantizeLinear", "xd", {"xq", "s_in", "z_in"}, {"xd"}, {}});
  add(net, constant("w", {2, 1, 1, 1}, {40, 100}, ElemType::int8));
  add(net, constant("s_w", {2}, {0.5, 0.25}));
  add(net, constant("z_w", {2}, {0, 0}, ElemType::int8));
  add(net, tensor("wd", {2, 1, 1, 1}));
  net.nodes.push_back(Node{"DequantizeLinear", "wd", {"w", "s_w", "z_w"}, {"wd"}, {{"axis", Attribute::integer(0)}}});
  for (const std::string conv : {"y1", "y2"}) {
    const std::string b = "b_" + conv, sb = "s_" + b, bd = b + "d";
    add(net, constant(b, {2}, conv == "y1" ? std::vector<double>{6, 10} : std::vector<double>{-2, 30}, ElemType::int32));
    add(net, constant(sb, {2}, {0.125, 0.0625}));
    add(net, tensor(bd, {2}));
    net.nodes.push_back(Node{"DequantizeLinear", bd, {b, sb}, {bd}, {{"axis", Attribute::integer(0)}}});
    add(net, tensor(conv, {1, 2, 1, 1}));
    net.nodes.push_back(Node{"Conv", conv, {"xd", "wd", bd}, {conv}, {{"group", Attribute::integer(1)}}});
    add(net, constant("s_" + conv, {}, {0.25}));
    add(net, tensor(conv + "q", {1, 2, 1, 1}, ElemType::int8));
    net.nodes.push_back(Node{"QuantizeLinear", conv + "q", {conv, "s_" + conv}, {conv + "q"}, {}});
    net.outputs.push_back(conv + "q");
  }
  net.options = {"--quant-tensor"};
  EXPECT_EQ(requantised_convs(net, "--quant-tensor"), (std::vector<std::string>{"y1", "y2"}));
  const Network ref = reference_network(net);
  for (const std::string conv : {"y1", "y2"}) {
    SCOPED_TRACE(conv);
    const Node& c = *std::find_if(ref.nodes.begin(), ref.nodes.end(), [&](const Node& n) { return n.name == conv; });
    const Node& filter = *std::find_if(ref.nodes.begin(), ref.nodes.end(), [&](const Node& n) { return n.outputs[0] == c.inputs[1]; });
    // 100 on 0.25 is 50 on 0.5; one scale, zero point 0.
    EXPECT_EQ(ref.tensor(filter.inputs[0]).values, (std::vector<double>{40, 50}));
    EXPECT_EQ(ref.tensor(filter.inputs[1]).values, std::vector<double>{0.5});
    const Node& bias = *std::find_if(ref.nodes.begin(), ref.nodes.end(), [&](const Node& n) { return n.outputs[0] == c.inputs[2]; });
    // The second channel's bias from 0.0625 onto 0.125: half the stored value.
    EXPECT_EQ(ref.tensor(bias.inputs[0]).values, conv == "y1" ? (std::vector<double>{6, 5}) : (std::vector<double>{-2, 15}));
    EXPECT_EQ(ref.tensor(bias.inputs[1]).values, std::vector<double>{0.125});
  }
  // A filter read by a conv and by another node too stays as it is.
  Network read_elsewhere = net;
  add(read_elsewhere, tensor("e", {2, 1, 1, 1}));
  read_elsewhere.nodes.push_back(Node{"Exp", "e", {"wd"}, {"e"}, {}});
  read_elsewhere.outputs.push_back("e");
  EXPECT_TRUE(requantised_convs(read_elsewhere, "--quant-tensor").empty());
}

// With --input-type int8 the input takes the grid of the QuantizeLinear that reads it, whatever
// the order of its readers (they read it dequantised); of several, that of the largest scale; of
// none, the fixed grid of 1/128: the values fed lie on that grid.
TEST(E2eBoundaryOptions, TheInputIsFedOnTheGridOfItsQuantizeWhateverTheOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> order;  // the readers of x, in the network's order
    std::vector<double> fed;
  };
  // On 0.5 about -6 the int8 range ends at -61; on 0.25 about 10 at -34.5; on 1/128 about 0, at -1.
  const Case cases[] = {
      {"QuantizeLinear first", {"q", "m"}, {-61.0, 0.5}},
      {"Softmax first", {"m", "q"}, {-61.0, 0.5}},
      {"two QuantizeLinears: the larger scale", {"p", "m", "q"}, {-61.0, 0.5}},
      {"two QuantizeLinears, the other order", {"q", "p"}, {-61.0, 0.5}},
      {"the finer one alone", {"m", "p"}, {-34.5, 0.25}},
      {"no QuantizeLinear", {"m"}, {-1.0, 0.296875}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Network net;
    net.inputs = {"x"};
    net.options = {"--input-type", "int8"};
    add(net, tensor("x", {1, 2}));
    add(net, constant("s", {}, {0.5}));
    add(net, constant("z", {}, {-6}, ElemType::int8));
    add(net, constant("s2", {}, {0.25}));
    add(net, constant("z2", {}, {10}, ElemType::int8));
    for (const auto& r : c.order) {
      if (r == "m") {
        node(net, "Softmax", {"x"}, "m");
        continue;
      }
      add(net, tensor(r, {1, 2}, ElemType::int8));
      net.nodes.push_back(r == "q" ? Node{"QuantizeLinear", "q", {"x", "s", "z"}, {"q"}, {}}
                                   : Node{"QuantizeLinear", "p", {"x", "s2", "z2"}, {"p"}, {}});
    }
    net.outputs = c.order;
    const NdArray fed = on_input_grid(net, "x", NdArray::from_doubles(dtypes::float32, {-90.0, 0.3}, Shape{1, 2}));
    EXPECT_EQ(fed.to_doubles(), c.fed);
  }
}

// An int8 input that DequantizeLinears of one grid read, directly or through moves, is on that
// grid: --input-type int8 feeds the file the same integers, uint8 those moved by 128, float32
// their real values (per entry of the axis of a grid of several scales, which a Transpose moves).
// Two grids, a node computing on the integers, or a Reshape of a grid of several scales leave
// plain integers: nothing to feed but the model's integers.
TEST(E2eBoundaryOptions, AnIntegerInputReadByDequantizeLinearsThroughMovesTakesTheirGrid) {
  struct Case {
    const char* what;
    std::vector<std::string> readers;  // Transpose-DQ "t", direct DQ "d", other-grid DQ "o", Relu "r", Reshape-DQ "h"
    bool per_axis;
    std::optional<std::vector<double>> uint8, real;  // fed under uint8, float32; nothing: plain integers
  };
  // x [2, 3] = [[-3, 0, 5], [127, -128, 1]]; grid 0.5 about 1 (per axis 1 of the Transpose's [3, 2]:
  // scales 0.5, 0.25 about 1, 2 along x's axis 0).
  const Case cases[] = {
      {"through a Transpose", {"t"}, false, std::vector<double>{125, 128, 133, 255, 0, 129},
       std::vector<double>{-2, -0.5, 2, 63, -64.5, 0}},
      {"directly and through a Transpose", {"d", "t"}, false, std::vector<double>{125, 128, 133, 255, 0, 129},
       std::vector<double>{-2, -0.5, 2, 63, -64.5, 0}},
      {"per axis through a Transpose", {"t"}, true, std::vector<double>{125, 128, 133, 255, 0, 129},
       std::vector<double>{-2, -0.5, 2, 31.25, -32.5, -0.25}},
      {"two grids", {"t", "o"}, false, std::nullopt, std::nullopt},
      {"a Relu computes on them", {"t", "r"}, false, std::nullopt, std::nullopt},
      {"per axis through a Reshape", {"h"}, true, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Network net;
    net.inputs = {"x"};
    add(net, tensor("x", {2, 3}, ElemType::int8));
    const Dims grid_dims = c.per_axis ? Dims{2} : Dims{};
    add(net, constant("s", grid_dims, c.per_axis ? std::vector<double>{0.5, 0.25} : std::vector<double>{0.5}));
    add(net, constant("z", grid_dims, c.per_axis ? std::vector<double>{1, 2} : std::vector<double>{1}, ElemType::int8));
    add(net, constant("s2", {}, {0.25}));
    add(net, constant("shape", {1}, {6}, ElemType::int64));
    std::map<std::string, Attribute> axis1;
    if (c.per_axis) axis1["axis"] = Attribute::integer(1);
    for (const auto& r : c.readers) {
      if (r == "t") {
        add(net, tensor("xt", {3, 2}, ElemType::int8));
        net.nodes.push_back(Node{"Transpose", "xt", {"x"}, {"xt"}, {{"perm", Attribute::integers({1, 0})}}});
        add(net, tensor("dt", {3, 2}));
        net.nodes.push_back(Node{"DequantizeLinear", "dt", {"xt", "s", "z"}, {"dt"}, axis1});
      } else if (r == "h") {
        add(net, tensor("xh", {6}, ElemType::int8));
        net.nodes.push_back(Node{"Reshape", "xh", {"x", "shape"}, {"xh"}, {}});
        add(net, tensor("dh", {6}));
        net.nodes.push_back(Node{"DequantizeLinear", "dh", {"xh", "s", "z"}, {"dh"}, {{"axis", Attribute::integer(0)}}});
      } else if (r == "d") {
        add(net, tensor("dd", {2, 3}));
        net.nodes.push_back(Node{"DequantizeLinear", "dd", {"x", "s", "z"}, {"dd"}, {}});
      } else if (r == "o") {
        add(net, tensor("do", {2, 3}));
        net.nodes.push_back(Node{"DequantizeLinear", "do", {"x", "s2", "z"}, {"do"}, {}});
      } else {
        add(net, tensor("r", {2, 3}, ElemType::int8));
        net.nodes.push_back(Node{"Relu", "r", {"x"}, {"r"}, {}});
      }
      net.outputs.push_back(net.nodes.back().outputs[0]);
    }
    const NdArray x = NdArray::from_doubles(dtypes::int8, {-3, 0, 5, 127, -128, 1}, Shape{2, 3});
    const auto g = stored_input_grid(net, "x");
    ASSERT_EQ(g.has_value(), c.uint8.has_value());
    EXPECT_EQ(file_input_values(net, "x", x, "").to_doubles(), x.to_doubles());
    EXPECT_EQ(file_input_values(net, "x", x, "int8").to_doubles(), x.to_doubles());
    const NdArray u = file_input_values(net, "x", x, "uint8"), f = file_input_values(net, "x", x, "float32");
    EXPECT_EQ(u.to_doubles(), c.uint8.value_or(x.to_doubles()));
    EXPECT_EQ(f.to_doubles(), c.real.value_or(x.to_doubles()));
    if (!g) continue;
    EXPECT_EQ(u.dtype(), dtypes::uint8);
    EXPECT_EQ(f.dtype(), dtypes::float32);
    EXPECT_EQ(g->axis, c.per_axis ? std::optional<std::int64_t>(0) : std::nullopt);
    // Under --input-type uint8 the file's input is on that grid, its zero points moved by 128.
    net.options = {"--input-type", "uint8"};
    const auto moved = input_grid(net, "x");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->type, "uint8");
    EXPECT_EQ(moved->zero, c.per_axis ? std::vector<double>({129, 130}) : std::vector<double>({129}));
  }
}

// A QuantizeLinear of one scale gives the input its grid where it reads the input through nodes
// that only move its values (Identity, Reshape, Flatten, Squeeze, Unsqueeze, Transpose), to any
// shape (seed 2906135: a Transpose that moves axes of more than one entry) and whatever else reads
// them (a chain node that is a model output, or that a Relu reads too); a node that computes on
// the way (a Relu) leaves the fixed grid. Of a QuantizeLinear beside the input and one behind a
// chain, the larger scale, whatever the order of the nodes, also where the input is an output
// (seed 2155195).
TEST(E2eBoundaryOptions, AQuantizeBehindNodesThatMoveTheInputsValuesGivesItsGrid) {
  struct Step {
    std::string op;
    Dims perm_or_shape;  // a Transpose's perm, or the result's shape
  };
  enum class Beside { nothing, chain_output, relu_reads_chain, finer_quantize_on_input };
  struct Case {
    const char* what;
    Dims in;
    std::vector<Step> chain;
    Beside beside;
    double scale;
  };
  const double fixed = 1.0 / 128;
  const Case cases[] = {
      {"a Transpose moving axes of 1", {3, 5, 1, 1}, {{"Transpose", {0, 3, 2, 1}}}, Beside::nothing, 0.5},
      {"a Transpose moving axes of more than one entry", {1, 3, 1, 4}, {{"Transpose", {2, 0, 3, 1}}}, Beside::nothing, 0.5},
      {"a Reshape to another shape", {2, 3}, {{"Reshape", {6}}}, Beside::nothing, 0.5},
      {"a Reshape and back", {2, 3}, {{"Reshape", {6}}, {"Reshape", {2, 3}}}, Beside::nothing, 0.5},
      {"an Unsqueeze, then a Squeeze", {2, 3}, {{"Unsqueeze", {1, 2, 3}}, {"Squeeze", {2, 3}}}, Beside::nothing, 0.5},
      {"Transposes that undo each other", {2, 3}, {{"Transpose", {1, 0}}, {"Transpose", {1, 0}}}, Beside::nothing, 0.5},
      {"a Flatten, then an Identity", {1, 2, 2, 3}, {{"Flatten", {1, 12}}, {"Identity", {1, 12}}}, Beside::nothing, 0.5},
      {"a chain whose result is a model output too", {2, 3}, {{"Reshape", {3, 2}}}, Beside::chain_output, 0.5},
      {"a chain whose first node a Relu reads too", {2, 3}, {{"Transpose", {1, 0}}, {"Reshape", {6}}}, Beside::relu_reads_chain, 0.5},
      {"a Relu on the way", {2, 3}, {{"Reshape", {6}}, {"Relu", {6}}}, Beside::nothing, fixed},
      {"an Identity, and a finer QuantizeLinear beside it", {1, 2, 1, 6}, {{"Identity", {1, 2, 1, 6}}},
       Beside::finer_quantize_on_input, 0.5},
  };
  for (const Case& c : cases) {
    for (const bool input_also_output : {false, true}) {
      for (const bool reversed : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + (input_also_output ? ", the input an output too" : "") +
                     (reversed ? ", the node beside the chain first" : ""));
        Network net;
        net.inputs = {"x"};
        net.options = {"--input-type", "int8"};
        add(net, tensor("x", c.in));
        add(net, constant("s", {}, {0.5}));
        add(net, constant("z", {}, {-6}, ElemType::int8));
        add(net, constant("s2", {}, {0.25}));
        add(net, constant("z2", {}, {10}, ElemType::int8));
        std::vector<Node> chain, beside;
        std::string at = "x";
        Dims shape = c.in;
        for (std::size_t k = 0; k < c.chain.size(); ++k) {
          const Step& step = c.chain[k];
          const std::string name = fmt::format("v{}", k);
          Node n{step.op, name, {at}, {name}, {}};
          shape = step.op == "Transpose" ? permuted(shape, step.perm_or_shape) : step.perm_or_shape;
          if (step.op == "Transpose") n.attributes["perm"] = Attribute::integers(step.perm_or_shape);
          add(net, tensor(name, shape));
          chain.push_back(n);
          at = name;
        }
        add(net, tensor("q", shape, ElemType::int8));
        chain.push_back(Node{"QuantizeLinear", "q", {at, "s", "z"}, {"q"}, {}});
        net.outputs = {"q"};
        if (c.beside == Beside::chain_output) net.outputs.push_back(at);
        if (c.beside == Beside::relu_reads_chain) {
          add(net, tensor("r", net.tensor("v0").shape));
          beside.push_back(Node{"Relu", "r", {"v0"}, {"r"}, {}});
          net.outputs.push_back("r");
        }
        if (c.beside == Beside::finer_quantize_on_input) {
          add(net, tensor("p", c.in, ElemType::int8));
          beside.push_back(Node{"QuantizeLinear", "p", {"x", "s2", "z2"}, {"p"}, {}});
          net.outputs.push_back("p");
        }
        if (input_also_output) net.outputs.push_back("x");
        // The node beside the chain right after what it reads, or last.
        net.nodes = chain;
        for (const Node& n : beside) {
          auto at_node = net.nodes.end();
          if (reversed) {
            at_node = std::find_if(net.nodes.begin(), net.nodes.end(), [&](const Node& m) { return m.outputs[0] == n.inputs[0]; });
            at_node = at_node == net.nodes.end() ? net.nodes.begin() : at_node + 1;
          }
          net.nodes.insert(at_node, n);
        }
        const auto g = input_grid(net, "x");
        ASSERT_TRUE(g.has_value());
        EXPECT_EQ(g->scale, std::vector<double>{c.scale});
      }
    }
  }
}

// x [1, 2] float, read by QuantizeLinear(0.02, zero -3, int8) -> DequantizeLinear -> Relu -> y;
// outputs y and x. An output that is a model input keeps the model's type and values under
// --input-type (a dequant of the input), takes the type --output-type asks on the input's
// grid, and where it so ends up of another type than the input it needs a name of its own.
Network input_also_output() {
  Network net;
  net.inputs = {"x"};
  add(net, tensor("x", {1, 2}));
  add(net, constant("s", {}, {0.02}));
  add(net, constant("z", {}, {-3}, ElemType::int8));
  add(net, tensor("q", {1, 2}, ElemType::int8));
  net.nodes.push_back(Node{"QuantizeLinear", "q", {"x", "s", "z"}, {"q"}, {}});
  add(net, tensor("d", {1, 2}));
  net.nodes.push_back(Node{"DequantizeLinear", "d", {"q", "s", "z"}, {"d"}, {}});
  node(net, "Relu", {"d"}, "y");
  net.outputs = {"y", "x"};
  return net;
}

TEST(E2eBoundaryOptions, AnInputThatIsAnOutputNeedsANameOfItsOwnWhereItsTypeParts) {
  struct Case {
    std::vector<std::string> options;
    bool refused;
  };
  const Case cases[] = {
      {{"--input-type", "int8"}, true},  // x int8, the output x float32
      {{"--input-type", "uint8", "--output-names", "y0,y1"}, false},
      {{"--input-type", "int8", "--output-names", "y0,x"}, true},  // the input's own name
      {{"--input-type", "int8", "--output-type", "float32"}, true},
      {{"--input-type", "int8", "--output-type", "uint8"}, true},
      {{"--input-type", "int8", "--output-type", "uint8", "--output-names", "a,b"}, false},
      // The input renamed: the output keeps the model's name.
      {{"--input-type", "int8", "--input-names", "i"}, false},
      {{"--input-type", "int8", "--input-names", "x"}, true},
      // One type, one grid: the output is the input itself.
      {{"--input-type", "int8", "--output-type", "int8"}, false},
      {{"--output-type", "float32"}, false},
      {{}, false},
  };
  const Network net = input_also_output();
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.options, " ")));
    const std::string why = own_name_refusal(net, c.options);
    EXPECT_EQ(!why.empty(), c.refused) << why;
    if (c.refused) {
      EXPECT_NE(why.find("'x'"), std::string::npos) << why;
    }
  }
}

// An int8 model input on the grid of the DequantizeLinear that reads it (through an Unsqueeze),
// listed as an output too (seed 2189267: --input-type float32 makes the input float32 and leaves
// the output int8, which the converter refuses by the README's row where no --output-names names
// the output, and the check expected a file): the same rule as for a float input, the input's own
// type standing where an option asks none.
TEST(E2eBoundaryOptions, AnInt8InputThatIsAnOutputNeedsANameOfItsOwnWhereItsTypeParts) {
  Network net;
  net.inputs = {"x"};
  add(net, tensor("x", {1, 2, 7, 2}, ElemType::int8));
  add(net, constant("axes", {1}, {0}, ElemType::int64));
  add(net, tensor("u", {1, 1, 2, 7, 2}, ElemType::int8));
  net.nodes.push_back(Node{"Unsqueeze", "u", {"x", "axes"}, {"u"}, {}});
  add(net, constant("s", {}, {0.05}));
  add(net, constant("z", {}, {3}, ElemType::int8));
  add(net, tensor("d", {1, 1, 2, 7, 2}));
  net.nodes.push_back(Node{"DequantizeLinear", "d", {"u", "s", "z"}, {"d"}, {}});
  net.outputs = {"x", "d"};
  struct Case {
    std::vector<std::string> options;
    bool refused;
  };
  const Case cases[] = {
      {{"--input-type", "float32"}, true},
      {{"--input-type", "uint8"}, true},
      {{"--output-type", "float32"}, true},
      // The real values of the input and of the output: two tensors.
      {{"--input-type", "float32", "--output-type", "float32"}, true},
      {{"--input-type", "float32", "--output-names", "y,d"}, false},
      {{"--input-type", "float32", "--output-names", "x,d"}, true},  // the input's own name
      {{"--input-type", "float32", "--input-names", "i"}, false},
      // One type: the output is the input itself.
      {{"--input-type", "int8"}, false},
      {{"--input-type", "uint8", "--output-type", "uint8"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.options, " ")));
    const std::string why = own_name_refusal(net, c.options);
    EXPECT_EQ(!why.empty(), c.refused) << why;
    if (c.refused) {
      EXPECT_NE(why.find("'x'"), std::string::npos) << why;
    }
  }
}

// The output x under --input-type int8 --output-type uint8: the input's grid (the
// QuantizeLinear's: 0.02 about -3, int8) moved to uint8 is the output's; so it is for the
// outputs an Identity and a Reshape to its own shape make of x (what exporters write), and
// without --input-type none of them has a grid (a float result: --output-type int8 is refused).
TEST(E2eBoundaryOptions, AnOutputThatIsAnInputLiesOnTheInputsGrid) {
  Network net = input_also_output();
  node(net, "Identity", {"x"}, "xi");
  add(net, constant("shape", {2}, {1, 2}, ElemType::int64));
  node(net, "Reshape", {"xi", "shape"}, "xr");
  net.outputs = {"y", "x", "xi", "xr"};
  for (const char* o : {"x", "xi", "xr"}) {
    SCOPED_TRACE(o);
    net.options = {};
    EXPECT_FALSE(output_grid(net, o));
    net.options = {"--output-type", "int8"};
    EXPECT_FALSE(output_grid(net, o));
    net.options = {"--input-type", "int8", "--output-type", "uint8"};
    const auto g = output_grid(net, o);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->scale, std::vector<double>{0.02});
    EXPECT_EQ(g->zero, std::vector<double>{-3});
    EXPECT_EQ(g->type, "int8");
    EXPECT_FALSE(g->axis);
  }
  // (A Relu computes: y's grid is none of the input's.)
  EXPECT_FALSE(output_grid(net, "y"));
}

// A float output that transposes and reshapes move from a DequantizeLinear lies on its grid:
// a grid of one scale through every move, one of a scale per channel through each move that
// keeps its axis whole, its axis carried along.
TEST(E2eBoundaryOptions, AnOutputMovedFromADequantizeLinearLiesOnItsGrid) {
  struct Case {
    const char* name;
    bool per_channel;
    std::vector<std::string> moves;  // after the DequantizeLinear, in order
    std::optional<std::int64_t> axis;  // the output's grid axis; none: no grid
  };
  const Case cases[] = {
      {"transpose and back", false, {"Transpose", "Transpose"}, std::nullopt},
      {"reshape", false, {"Reshape"}, std::nullopt},
      {"per channel, transposed", true, {"Transpose"}, 0},
      {"per channel, transposed and back", true, {"Transpose", "Transpose"}, 1},
      {"per channel, reshaped to its own shape", true, {"Reshape"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Network net;
    net.inputs = {"x"};
    add(net, tensor("x", {1, 2}));
    add(net, constant("s", c.per_channel ? Dims{2} : Dims{}, c.per_channel ? std::vector<double>{0.02, 0.03} : std::vector<double>{0.02}));
    add(net, constant("z", c.per_channel ? Dims{2} : Dims{}, c.per_channel ? std::vector<double>{0, 1} : std::vector<double>{-3}, ElemType::int8));
    add(net, tensor("q", {1, 2}, ElemType::int8));
    net.nodes.push_back(Node{"QuantizeLinear", "q", {"x", "s", "z"}, {"q"}, {}});
    add(net, tensor("d", {1, 2}));
    net.nodes.push_back(Node{"DequantizeLinear", "d", {"q", "s", "z"}, {"d"}, {}});
    std::string last = "d";
    for (std::size_t i = 0; i < c.moves.size(); ++i) {
      const std::string out = fmt::format("m{}", i);
      Node n{c.moves[i], out, {last}, {out}, {}};
      if (c.moves[i] == "Transpose") n.attributes["perm"] = Attribute::integers({1, 0});
      net.nodes.push_back(n);
      add(net, tensor(out, i % 2 == 0 && c.moves[i] == "Transpose" ? Dims{2, 1} : Dims{1, 2}));
      last = out;
    }
    net.outputs = {last};
    const auto g = output_grid(net, last);
    const bool grid = !c.per_channel || c.axis.has_value();
    ASSERT_EQ(g.has_value(), grid);
    if (!grid) continue;
    EXPECT_EQ(g->type, "int8");
    EXPECT_EQ(g->scale.size(), c.per_channel ? 2u : 1u);
    EXPECT_EQ(g->axis, c.per_channel ? c.axis : std::nullopt);
  }
}

// A reshape carries the axis of a grid of one scale per entry where it keeps the axis whole (the
// same extent behind as many entries); where it splits or merges it, the output has no grid.
TEST(E2eBoundaryOptions, AReshapeCarriesAPerAxisGridOnlyWhereItKeepsTheAxisWhole) {
  struct Case {
    Dims to;
    std::optional<std::int64_t> axis;  // none: no grid
  };
  const Case cases[] = {
      {{1, 2, 3}, 2}, {{2, 1, 3}, 2}, {{2, 3, 1}, 1}, {{6}, std::nullopt}, {{3, 2}, std::nullopt}, {{2, 3}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.to));
    Network net;
    net.inputs = {"x"};
    add(net, tensor("x", {2, 3}));
    add(net, constant("s", {3}, {0.02, 0.03, 0.05}));
    add(net, constant("z", {3}, {0, 1, -2}, ElemType::int8));
    add(net, tensor("q", {2, 3}, ElemType::int8));
    net.nodes.push_back(Node{"QuantizeLinear", "q", {"x", "s", "z"}, {"q"}, {}});
    add(net, tensor("d", {2, 3}));
    net.nodes.push_back(Node{"DequantizeLinear", "d", {"q", "s", "z"}, {"d"}, {}});
    add(net, tensor("r", c.to));
    net.nodes.push_back(Node{"Reshape", "r", {"d"}, {"r"}, {}});
    net.outputs = {"r"};
    const auto g = output_grid(net, "r");
    ASSERT_EQ(g.has_value(), c.axis.has_value());
    if (g) {
      EXPECT_EQ(g->axis, c.axis);
    }
  }
}

// An int8 constant the model delivers takes the grid of the DequantizeLinears that read it where
// they share one; where they read it on two grids it has none of its own (whatever their order),
// and the model delivers its integers.
TEST(E2eBoundaryOptions, AConstantOutputReadOnTwoGridsHasNoGridOfItsOwn) {
  struct Case {
    const char* what;
    std::vector<double> scales;  // of the DequantizeLinears reading w, in order
    bool grid;
  };
  const Case cases[] = {
      {"one DequantizeLinear", {0.01}, true},
      {"two on one grid", {0.01, 0.01}, true},
      {"two grids", {0.01, 0.05}, false},
      {"two grids, the other order", {0.05, 0.01}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Network net;
    add(net, constant("w", {3}, {10, -20, 30}, ElemType::int8));
    add(net, constant("z", {}, {0}, ElemType::int8));
    for (std::size_t k = 0; k < c.scales.size(); ++k) {
      const std::string s = fmt::format("s{}", k), d = fmt::format("d{}", k);
      add(net, constant(s, {}, {c.scales[k]}));
      add(net, tensor(d, {3}));
      net.nodes.push_back(Node{"DequantizeLinear", d, {"w", s, "z"}, {d}, {}});
      net.outputs.push_back(d);
    }
    net.outputs.push_back("w");
    const auto g = output_grid(net, "w");
    ASSERT_EQ(g.has_value(), c.grid);
    if (c.grid) {
      EXPECT_EQ(g->scale, std::vector<double>{0.01});
    }
  }
}

// The forms whose model holds the int8 filters are compared with the requantised reference;
// TFLite writes a DEQUANTIZE of each stored filter (read as float values), NNEF and ZIdud
// are float.
TEST(E2eQuantOptions, TheFormsWhoseModelHoldsTheFiltersTakeTheRequantisedReference) {
  const Network net = quantised_conv_network(13);
  for (const auto& form : model_forms()) {
    const bool holds = form->name() == "onnx" || form->name() == "qnf";
    EXPECT_EQ(form_request(net, *form).requantised, holds) << form->name();
  }
}

}  // namespace
}  // namespace kestrova_qnf::e2e
