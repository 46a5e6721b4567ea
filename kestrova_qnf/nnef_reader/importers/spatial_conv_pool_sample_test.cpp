// The sliding-window importers (conv, box, pools, sample, separable convolutions), on graph
// text walked without the layout post-pass (so shapes stay in the NNEF order), and their
// failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/conversion_rules/shape_check.hpp"
#include "kestrova_qnf/nnef_reader/importers/layer_steps.hpp"
#include "kestrova_qnf/nnef_reader/importers/layer_test_support.hpp"

namespace kestrova_qnf::nnef_test {
namespace {

using ::testing::HasSubstr;
using nnef_reader::get_sliding_window_attribs;


// The importers lean on these defaults: full_window indexes stride and dilation without testing
// for emptiness, and pair_at reads an empty padding list as automatic.
TEST(NNEFWindowAttribs, DefaultsFillWhatIsAbsentOrEmpty) {
  // Built by hand rather than parsed from text, so attributes can really be absent.
  nnef::Operation op;
  op.outputs.set("output", "y");
  auto w = get_sliding_window_attribs(op, 2);
  EXPECT_EQ(w.bias, Value(0.0));
  EXPECT_FALSE(w.has_bias());
  EXPECT_EQ(w.border, "constant");
  EXPECT_EQ(w.stride, (IntList{1, 1}));
  EXPECT_EQ(w.dilation, (IntList{1, 1}));
  EXPECT_EQ(w.groups, 1);
  EXPECT_FALSE(w.normalize);
  EXPECT_TRUE(w.padding.empty());
  // The second argument sets the length of the default lists, so zero axes give an empty list.
  EXPECT_TRUE(get_sliding_window_attribs(op, 0).stride.empty());

  // An empty list that is present must give the same ones as a missing attribute, whereas a filled
  // list is taken over as it is.
  op.attribs.set("stride", IntList{});
  op.attribs.set("dilation", IntList{2, 3});
  op.attribs.set("padding", ValueList{Value(IntList{1, 2}), Value(IntList{0, 1})});
  op.attribs.set("border", "ignore");
  op.attribs.set("groups", 0);
  w = get_sliding_window_attribs(op, 2);
  EXPECT_EQ(w.stride, (IntList{1, 1}));
  EXPECT_EQ(w.dilation, (IntList{2, 3}));
  EXPECT_EQ(w.padding, (nnef_reader::PadPairs{{1, 2}, {0, 1}}));
  EXPECT_EQ(w.border, "ignore");
  // 0 must survive and not fall back to the default of 1, because checked_groups reads it as one
  // group per channel.
  EXPECT_EQ(w.groups, 0);

  // A zero literal (integer or not) is no bias; a tensor or another number is.
  const std::vector<std::pair<Value, bool>> biases = {{Value(0), false}, {Value(0.0), false},
                                                      {Value(0.5), true}, {Value("b"), true}};
  // The same operation is reused and its bias replaced on each turn. Where there is no bias, the
  // stored value is expected to be 0.0 even if the file said integer 0.
  for (const auto& [bias, has] : biases) {
    op.inputs.set("bias", bias);
    w = get_sliding_window_attribs(op, 2);
    EXPECT_EQ(w.has_bias(), has) << bias.repr();
    EXPECT_EQ(w.bias, has ? bias : Value(0.0));
  }
}

// The output shape is passed first and the input shape second. Batch, channels and rank must agree
// between them.
TEST(NNEFWindowAttribs, SampleCheck) {
  NNEFImporter reader = bare_reader();
  // Passes although height and width differ (64 against 32), so the spatial extents are free.
  nnef_reader::sample_error_check(reader, {1, 3, 64, 64}, {1, 3, 32, 32}, "s", "x");
  const std::vector<std::pair<IntList, std::string>> bad = {
      {{1, 4, 64, 64},
       "batch and/or channel dimensions of input and output do not match: an output of shape [1, 4, 64, 64] for an "
       "input of shape [1, 3, 32, 32]"},
      {{1, 3, 64},
       "rank of output does not match rank of input: an output of shape [1, 3, 64] for an input of shape "
       "[1, 3, 32, 32]"}};
  for (const auto& [out, cause] : bad) {
    try {
      nnef_reader::sample_error_check(reader, out, {1, 3, 32, 32}, "s", "x");
      FAIL();
    } catch (const ShapePropagationError& e) {
      EXPECT_EQ(shape_error_cause(e), cause);
      // The error carries the graph, in which the node exists but has no attributes yet.
      EXPECT_TRUE(e.graph()->node("s").empty());
    }
  }
}

// ---- conv and box ----

struct ConvCase {
  // `attribs` is pasted directly after "conv(x, f", so each non-empty value begins with a comma.
  const char* what;
  std::string input, filter, attribs;
  IntList output_shape, head, tail;
};

TEST(NNEFConvImport, OutputSizeAndPadding) {
  // Automatic rows: 3x3 with stride 2 on 7 gives 4 outputs spanning 9 elements, so 1 is padded on
  // each side; 1x1 with stride 2 on 8 spans only 7, so nothing is padded; dilation 2 widens a
  // window of 3 to 5, which takes 2 on each side. Explicit rows: (8 - 3) / 2 + 1 rounds down to 3,
  // and the asymmetric pairs give 8 + 1 - 3 + 1 = 7 rows and 8 + 2 - 3 + 1 = 8 columns.
  const std::vector<ConvCase> cases = {
      {"automatic, odd total", "[1, 3, 224, 224]", "[64, 3, 7, 7]", ", stride = [2, 2]",
       {1, 64, 112, 112}, {0, 2, 2, 0}, {0, 3, 3, 0}},
      {"explicit", "[1, 8, 32, 32]", "[8, 8, 3, 3]", ", padding = [(1, 1), (1, 1)], stride = [1, 1]",
       {1, 8, 32, 32}, {0, 1, 1, 0}, {0, 1, 1, 0}},
      {"explicit zeros", "[1, 8, 8, 8]", "[4, 8, 3, 3]", ", padding = [(0, 0), (0, 0)], stride = [2, 2]",
       {1, 4, 3, 3}, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {"explicit asymmetric", "[1, 8, 8, 8]", "[4, 8, 3, 3]", ", padding = [(0, 1), (2, 0)]",
       {1, 4, 7, 8}, {0, 0, 2, 0}, {0, 1, 0, 0}},
      {"1x1 stride 2", "[1, 8, 8, 8]", "[4, 8, 1, 1]", ", stride = [2, 2]", {1, 4, 4, 4}, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {"3x3 stride 2 on 7", "[1, 8, 7, 7]", "[4, 8, 3, 3]", ", stride = [2, 2]", {1, 4, 4, 4}, {0, 1, 1, 0}, {0, 1, 1, 0}},
      {"dilated", "[1, 8, 32, 32]", "[4, 8, 3, 3]", ", dilation = [2, 2]", {1, 4, 32, 32}, {0, 2, 2, 0}, {0, 2, 2, 0}},
      {"depthwise", "[1, 8, 9, 9]", "[8, 1, 3, 3]", ", groups = 0", {1, 8, 9, 9}, {0, 1, 1, 0}, {0, 1, 1, 0}},
  };
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Graph g = walked("x", external("x", c.input) + variable("f", c.filter) +
                                    "  out = conv(x, f" + c.attribs + ");");
    const Record& conv = g.node("out");
    // The comparison covers the order of the keys too, so moving an entry in the importer's record
    // makes this fail.
    EXPECT_EQ(conv.keys(), (std::vector<std::string>{"op", "input", "filter", "bias", "border", "stride",
                                                     "dilation", "head", "tail", "groups", "output_shape"}));
    EXPECT_EQ(conv.at("output_shape"), Value(c.output_shape));
    EXPECT_EQ(conv.at("head"), Value(c.head));
    EXPECT_EQ(conv.at("tail"), Value(c.tail));
    EXPECT_EQ(conv.at("bias"), Value(0.0));
    // Only the input and the filter: a bias of 0.0 is a plain number and brings no edge.
    EXPECT_EQ(g.predecessors("out"), (std::vector<std::string>{"x", "f"}));
  }
}

// Covers the three forms of a bias between this test and the one above: absent, a tensor, and a
// literal that needs a constant of its own.
TEST(NNEFConvImport, BiasDilationAndTheFilterData) {
  const NdArray weights = iota({4, 2, 3, 3});
  const NdArray bias = NdArray::from_vector<float>({1, 2, 3, 4}, Shape{1, 4});
  const Graph g = walked("x",
                         external("x", "[1, 2, 8, 8]") + variable("f", "[4, 2, 3, 3]") +
                             variable("b", "[1, 4]") +
                             "  out = conv(x, f, b, dilation = [2, 2], stride = [1, 1]);\n"
                             "  lit = conv(x, f, 0.5);",
                         {{"f", weights}, {"b", bias}});
  // A tensor bias is stored by name and linked after the filter. Its shape [1, 4] matches the 4
  // filters.
  EXPECT_EQ(g.node("out").at("bias"), Value("b"));
  EXPECT_EQ(g.predecessors("out"), (std::vector<std::string>{"x", "f", "b"}));
  EXPECT_EQ(g.node("out").at("dilation"), Value(IntList{2, 2}));
  // The filter is stored as it is: the conv applies the dilation itself.
  EXPECT_EQ(g.node("f").at("np_tensor"), Value(weights));
  // Still 3x3. Spreading the filter for dilation 2 would have made it 5x5, and the layer would
  // then dilate it a second time.
  EXPECT_EQ(g.node("f").at("output_shape"), Value(IntList{4, 2, 3, 3}));
  // A literal bias becomes a constant of one value per output channel.
  EXPECT_EQ(g.node("lit").at("bias"), Value("lit_bias"));
  // The length 4 comes from the first entry of the filter shape, not from the input, which has 2
  // channels.
  EXPECT_EQ(g.node("lit_bias").at("np_tensor"), Value(NdArray::full(dtypes::float32, {1, 4}, 0.5)));
  EXPECT_EQ(g.predecessors("lit"), (std::vector<std::string>{"x", "f", "lit_bias"}));
}

TEST(NNEFConvImport, ChannelMismatchesAndBadWindowsAreValueErrors) {
  // Each row breaks one rule. With dilation 5 a window of 3 spans 11 rows, more than the 8
  // available without padding. Filter g takes 2 channels per group while the single group supplies
  // 3, and b holds 5 values for 8 filters.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  out = conv(x, f, stride = [0, 1]);", "stride 0"},
      {"  out = conv(x, f, padding = [(0, 0), (0, 0)], stride = [1, 1], dilation = [5, 1]);", "leaves no output"},
      {"  out = conv(x, g);", "the input has 3 channels, but the weights expect 2"},
      {"  out = conv(x, f, b);", "the bias holds 5 values, but the layer has 8 output channels"},
      {"  out = conv(x, f, groups = -1);", "groups -1"},
  };
  for (const auto& [line, message] : cases) {
    SCOPED_TRACE(line);
    NNEFImporter reader = load("x", external("x", "[1, 3, 8, 8]") + variable("f", "[8, 3, 3, 3]") +
                                        variable("g", "[8, 2, 3, 3]") + variable("b", "[1, 5]") + line);
    try {
      walk(reader);
      FAIL();
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr(message));
      // These failures come before the importer changes the graph, so not even an empty node is
      // left. That differs from the shape checks tested at the end, which leave a bare one.
      EXPECT_FALSE(reader.nxgraph.has_node("out")) << "nothing added";
    }
  }
  // The filter has the same rank as the input, so the shape check has no complaint and it is the
  // 4-D requirement that refuses it.
  NNEFImporter three_d = load("x", external("x", "[1, 3, 8]") + variable("f", "[8, 3, 3]") + "  out = conv(x, f);");
  EXPECT_THROW(walk(three_d), ValueError);
}

TEST(NNEFBoxImport, ADepthwiseFilterOfOnesOrOfTheMean) {
  // Three boxes: a sum with explicit padding, a mean with stride 2, and one over a single channel.
  // Their lists cover all four axes, so the importer has to drop the batch and channel entries.
  const Graph g = walked("x, y", external("x", "[1, 16, 20, 20]") +
                                  "  out = box(x, size = [1, 1, 3, 3], padding = [(0, 0), (0, 0), (1, 1), (1, 1)]);\n"
                                  "  avg = box(x, size = [1, 1, 2, 2], stride = [1, 1, 2, 2], normalize = true);\n" +
                                  external("y", "[1, 1, 6, 6]") + "  one = box(y, size = [1, 1, 3, 3]);");
  const Record& box = g.node("out");
  EXPECT_EQ(box.at("filter"), Value("out_filter"));
  EXPECT_EQ(box.at("output_shape"), Value(IntList{1, 16, 20, 20}));
  EXPECT_EQ(box.at("head"), Value(IntList{0, 1, 1, 0}));
  EXPECT_EQ(box.at("tail"), Value(IntList{0, 1, 1, 0}));
  // One group for each of the 16 channels, in step with the 16 filters of shape [1, 3, 3] below.
  EXPECT_EQ(box.at("groups"), Value(16));
  EXPECT_EQ(box.at("bias"), Value(0.0));
  // The generated filter is a real operand and must be linked like one read from the file.
  EXPECT_EQ(g.predecessors("out"), (std::vector<std::string>{"x", "out_filter"}));
  EXPECT_EQ(g.node("out_filter").at("np_tensor"), Value(NdArray::full(dtypes::float32, {16, 1, 3, 3}, 1.0)));
  EXPECT_EQ(g.node("out_filter").at("output_shape"), Value(IntList{16, 1, 3, 3}));

  EXPECT_EQ(g.node("avg").at("stride"), Value(IntList{2, 2})) << "the spatial entries";
  EXPECT_EQ(g.node("avg").at("output_shape"), Value(IntList{1, 16, 10, 10}));
  // 1 / (2 * 2) in each place, which turns the sum over the window into a mean.
  EXPECT_EQ(g.node("avg_filter").at("np_tensor"), Value(NdArray::full(dtypes::float32, {16, 1, 2, 2}, 0.25)));

  EXPECT_EQ(g.node("one").at("groups"), Value(1));
  // With a single channel, one filter and one group are left.
  EXPECT_EQ(g.node("one_filter").at("output_shape"), Value(IntList{1, 1, 3, 3}));

  // A size of 2 on the channel axis would sum across channels, which a filter per channel cannot
  // do.
  NNEFImporter over_channels = load("x", external("x", "[1, 4, 8, 8]") + "  out = box(x, size = [1, 2, 3, 3]);");
  EXPECT_THROW(walk(over_channels), ValueError);
}

// ---- pooling ----

struct PoolCase {
  // `attribs` follows "max_pool(x, " and therefore starts without a comma, unlike ConvCase. `head`
  // and `tail` are the padding the window needs, wherever it ends up being stored.
  const char* what;
  std::string input, attribs;
  IntList output_shape, head, tail;
};

TEST(NNEFPoolImport, OutputSizeAndPadding) {
  // An odd total puts the extra element at the end: 3x3 with stride 2 on 224 spans 111 * 2 + 3 =
  // 225, so the head is 0 and the tail 1. A 2x2 window on 7 gives 4 outputs spanning 8, again a
  // tail of 1. On 224 it fits exactly and needs nothing.
  const std::vector<PoolCase> cases = {
      {"automatic 3x3 s2", "[1, 3, 224, 224]", "size = [1, 1, 3, 3], stride = [1, 1, 2, 2]",
       {1, 3, 112, 112}, {0, 0, 0, 0}, {0, 1, 1, 0}},
      {"automatic 2x2 s2", "[1, 3, 224, 224]", "size = [1, 1, 2, 2], stride = [1, 1, 2, 2]",
       {1, 3, 112, 112}, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {"explicit", "[1, 3, 224, 224]",
       "size = [1, 1, 3, 3], stride = [1, 1, 2, 2], padding = [(0, 0), (0, 0), (1, 1), (1, 1)]",
       {1, 3, 112, 112}, {0, 1, 1, 0}, {0, 1, 1, 0}},
      {"automatic on 7", "[1, 8, 7, 7]", "size = [1, 1, 2, 2], stride = [1, 1, 2, 2]", {1, 8, 4, 4}, {0, 0, 0, 0},
       {0, 1, 1, 0}},
      {"stride absent", "[1, 8, 32, 32]", "size = [1, 1, 3, 3]", {1, 8, 32, 32}, {0, 1, 1, 0}, {0, 1, 1, 0}},
  };
  const IntList none{0, 0, 0, 0};
  for (const PoolCase& c : cases) {
    // Border 'ignore' is what the pooling layer computes: the padding is the pool's own.
    // Border 'constant' (the default) counts the padding as zeros: a pad of zeros in front.
    for (const char* border : {"ignore", "constant"}) {
      SCOPED_TRACE(std::string(c.what) + " " + border);
      const std::string attribs = c.attribs + ", border = '" + border + "'";
      const Graph g = walked("x", external("x", c.input) + "  out = max_pool(x, " + attribs + ");\n" +
                                      "  avg = avg_pool(x, " + attribs + ");");
      // The expected place of the padding is worked out from the table: a separate node appears
      // only if the border is 'constant' and there is something to pad.
      const bool pad_in_front = std::string(border) == "constant" && (c.head != none || c.tail != none);
      // Both kinds of pool sit in one graph, so the two pads must also get separate names,
      // "out_pad" and "avg_pad".
      for (const char* name : {"out", "avg"}) {
        const Record& pool = g.node(name);
        EXPECT_EQ(pool.at("op"), Value(std::string(name) == "out" ? "max_pool" : "avg_pool"));
        EXPECT_EQ(pool.keys(), (std::vector<std::string>{"op", "input", "size", "border", "stride", "dilation",
                                                         "head", "tail", "output_shape"}));
        // The same for both borders, because moving the padding into its own node must not change
        // the output size.
        EXPECT_EQ(pool.at("output_shape"), Value(c.output_shape));
        EXPECT_EQ(pool.at("head"), Value(pad_in_front ? none : c.head));
        EXPECT_EQ(pool.at("tail"), Value(pad_in_front ? none : c.tail));
        if (!pad_in_front) {
          // Here the pool reads the input directly, and there is no pad node to look at.
          EXPECT_EQ(g.predecessors(name), std::vector<std::string>{"x"});
          continue;
        }
        const std::string pad = std::string(name) + "_pad";
        EXPECT_EQ(g.predecessors(name), std::vector<std::string>{pad});
        IntList padded = graph_shape(c.input);
        // The indices differ because the shape has the height at 2 and the width at 3, while head
        // and tail have them at 1 and 2.
        padded[2] += c.head[1] + c.tail[1];
        padded[3] += c.head[2] + c.tail[2];
        // Compares the whole record, so an additional attribute on the pad would fail as well.
        EXPECT_EQ(g.node(pad), (Record{{"op", "pad"}, {"input", "x"}, {"head", c.head}, {"tail", c.tail},
                                       {"value", 0}, {"output_shape", padded}}));
        EXPECT_EQ(g.predecessors(pad), std::vector<std::string>{"x"});
      }
    }
  }
}

// The other borders fill the padding with values the layers cannot make: refused where the
// window reaches past the input, accepted where it does not.
TEST(NNEFWindowImport, BordersTheLayersCannotComputeAreRefused) {
  // The filter is declared for every row, although only the conv rows use it.
  const std::string input = external("x", "[1, 2, 6, 6]") + variable("f", "[3, 2, 3, 3]");
  // Rows come in contrasting groups. 'replicate' with no padding given is refused, since automatic
  // padding for a 3x3 window is 1 on each side, and is accepted with explicit zeros. For a box,
  // 'ignore' passes as a sum and fails as a mean. The last pad only crops, so its border has
  // nothing to fill.
  const struct {
    std::string operation;
    const char* refusal;  // empty: imported
  } cases[] = {
      {"max_pool(x, size = [1, 1, 3, 3], border = 'reflect', padding = [(0, 0), (0, 0), (1, 1), (1, 1)])",
       "max_pool 'out': the border 'reflect' is not supported where the window reaches past the input"},
      {"avg_pool(x, size = [1, 1, 3, 3], border = 'replicate')",
       "avg_pool 'out': the border 'replicate' is not supported"},
      {"avg_pool(x, size = [1, 1, 3, 3], border = 'replicate', padding = [(0, 0), (0, 0), (0, 0), (0, 0)])", ""},
      {"conv(x, f, border = 'reflect', padding = [(1, 1), (1, 1)])",
       "conv 'out': the border 'reflect' is not supported"},
      {"conv(x, f, border = 'reflect-even')", "conv 'out': the border 'reflect-even' is not supported"},
      {"conv(x, f, border = 'reflect', padding = [(0, 0), (0, 0)])", ""},
      {"conv(x, f, border = 'ignore', padding = [(1, 1), (1, 1)])", ""},
      {"box(x, size = [1, 1, 3, 3], border = 'ignore', padding = [(0, 0), (0, 0), (1, 1), (1, 1)])", ""},
      {"box(x, size = [1, 1, 3, 3], border = 'ignore', normalize = true, padding = [(0, 0), (0, 0), (1, 1), (1, 1)])",
       "box 'out': the border 'ignore' is not supported where the window reaches past the input (a normalised box "
       "takes 'constant')"},
      {"box(x, size = [1, 1, 3, 3], border = 'constant', normalize = true, padding = [(0, 0), (0, 0), (1, 1), (1, 1)])",
       ""},
      {"pad(x, padding = [(0, 0), (0, 0), (1, 0), (0, 0)], border = 'replicate')",
       "pad 'out': the border 'replicate' is not supported"},
      {"pad(x, padding = [(0, 0), (0, 0), (0, 0), (-1, 0)], border = 'reflect')", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    NNEFImporter reader = load("x", input + "  out = " + c.operation + ";");
    // An empty text marks a row that must import; anything else is looked for within the error
    // message.
    if (*c.refusal == '\0') {
      walk(reader);
      EXPECT_TRUE(reader.nxgraph.has_node("out"));
      continue;
    }
    try {
      walk(reader);
      // ADD_FAILURE lets the loop go on, so one row that imports by mistake does not hide the
      // results of the others.
      ADD_FAILURE() << "imported";
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.refusal));
    }
    EXPECT_FALSE(reader.nxgraph.has_node("out"));
  }
}

TEST(NNEFPoolImport, WindowsWithoutOutputChannelPaddingAndDilationAreValueErrors) {
  // The rows stop at different points: window sizes and strides without a valid output, padding on
  // the channel axis, a size list of 3 for a 4-D input, the dilation test in import_pool, the 4-D
  // requirement, and windows or strides over batch or channel.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Explicit zero padding, a window of 5 on an extent of 2: -2 (stride 1) or -1 (stride 2).
      {"[1, 1, 2, 2]", "size = [1, 1, 5, 1], padding = [(0, 0), (0, 0), (0, 0), (0, 0)]"},
      {"[1, 1, 2, 2]", "size = [1, 1, 5, 1], stride = [1, 1, 2, 1], padding = [(0, 0), (0, 0), (0, 0), (0, 0)]"},
      {"[1, 16, 20, 20]", "size = [1, 1, 3, 3], padding = [(0, 0), (1, 1), (1, 1), (1, 1)]"},
      {"[1, 16, 20, 20]", "size = [1, 1, 3, 3], stride = [1, 1, 0, 1]"},
      {"[1, 16, 20, 20]", "size = [1, 1, 3]"},
      {"[1, 8, 32, 32]", "size = [1, 1, 3, 3], dilation = [1, 1, 2, 2]"},
      {"[1, 16, 20]", "size = [1, 1, 3]"},
      // A window over the channels or the batch: the pooling layer has none.
      {"[1, 8, 6, 6]", "size = [1, 2, 1, 1], stride = [1, 2, 1, 1]"},
      {"[2, 8, 6, 6]", "size = [1, 1, 2, 2], stride = [2, 1, 1, 1]"},
  };
  for (const auto& [input, attribs] : cases) {
    SCOPED_TRACE(attribs);
    NNEFImporter reader = load("x", external("x", input) + "  out = max_pool(x, " + attribs + ");");
    // Only the type is checked, so a row would still pass if another ValueError were raised first.
    EXPECT_THROW(walk(reader), ValueError);
    EXPECT_FALSE(reader.nxgraph.has_node("out"));
  }
}

// ---- pad ----

TEST(NNEFSampleImport, APadNodeWhereTheWindowNeedsPadding) {
  struct Case {
    std::string input, attribs;
    IntList output_shape;
    // nullopt means that no pad node may exist. `pad_shape` is left empty in those rows and is not
    // read.
    std::optional<std::pair<IntList, IntList>> pad;  // head, tail
    IntList pad_shape;
  };
  // A window of 4 with stride 1 on 7 needs 6 + 4 = 10 elements. The 3 missing ones are split as
  // head 1 and tail 2, which gives the padded extent of 10.
  const std::vector<Case> cases = {
      {"[1, 3, 8, 8]", "size = [1, 1, 3, 3], stride = [1, 1, 2, 2]", {1, 3, 4, 4},
       std::pair{IntList{0, 0, 0, 0}, IntList{0, 1, 1, 0}}, {1, 3, 9, 9}},
      {"[1, 3, 8, 8]", "size = [1, 1, 1, 1]", {1, 3, 8, 8}, std::nullopt, {}},
      {"[1, 3, 7, 7]", "size = [1, 1, 4, 4]", {1, 3, 7, 7}, std::pair{IntList{0, 1, 1, 0}, IntList{0, 2, 2, 0}},
       {1, 3, 10, 10}},
      {"[1, 3, 8, 8]", "size = [1, 1, 3, 3], padding = [(0, 0), (0, 0), (1, 1), (1, 1)]", {1, 3, 8, 8},
       std::pair{IntList{0, 1, 1, 0}, IntList{0, 1, 1, 0}}, {1, 3, 10, 10}},
      {"[1, 3, 8, 8]", "size = [1, 1, 1, 1], padding = [(0, 0), (0, 0), (0, 0), (0, 0)]", {1, 3, 8, 8},
       std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attribs);
    // The second argument `i` is an integer tensor, so it is declared and listed as a graph input
    // next to x.
    const Graph g = walked("x, i", external("x", c.input) + "  i = external<integer>(shape = [1]);\n" +
                                       "  out = sample(x, i, " + c.attribs + ");");
    const Record& sample = g.node("out");
    // There is no head or tail among the keys; a pool has them, but a sample relies on the pad
    // node.
    EXPECT_EQ(sample.keys(), (std::vector<std::string>{"op", "input", "size", "border", "stride", "dilation",
                                                       "output_shape"}));
    EXPECT_EQ(sample.at("output_shape"), Value(c.output_shape));
    EXPECT_EQ(g.has_node("out_pad"), c.pad.has_value());
    if (!c.pad) {
      EXPECT_EQ(sample.at("input"), Value("x"));
      // Only x is linked, although the operation also takes `i`.
      EXPECT_EQ(g.predecessors("out"), std::vector<std::string>{"x"});
      continue;
    }
    EXPECT_EQ(sample.at("input"), Value("out_pad"));
    // The value is 0 and the shape is the input's plus head and tail on height and width.
    EXPECT_EQ(g.node("out_pad"), (Record{{"op", "pad"}, {"input", "x"}, {"head", c.pad->first},
                                         {"tail", c.pad->second}, {"value", 0}, {"output_shape", c.pad_shape}}));
    EXPECT_EQ(g.predecessors("out"), std::vector<std::string>{"out_pad"});
    EXPECT_EQ(g.predecessors("out_pad"), std::vector<std::string>{"x"});
  }
}

TEST(NNEFSeparableImport, OutputShapes) {
  struct Case {
    std::string attribs;
    // The expected output shapes of separable_conv and separable_deconv for the same attributes.
    IntList conv, deconv;
  };
  // The plane filter is 3x3 and the point filter 1x1. With padding (1, 1) and stride 2 the conv
  // makes one step, (32 + 2 - 1) / 2 + 1 = 17. The deconv first gets (32 + 2 - 3) / 2 + 1 = 16
  // from the plane filter and then (16 + 2 - 1) / 2 + 1 = 9 from the point filter. Divisions round
  // down.
  const std::vector<Case> cases = {
      {"", {1, 16, 32, 32}, {1, 16, 32, 32}},
      {", stride = [2, 2]", {1, 16, 16, 16}, {1, 16, 8, 8}},
      {", padding = [(1, 1), (1, 1)], stride = [1, 1]", {1, 16, 34, 34}, {1, 16, 34, 34}},
      {", padding = [(1, 1), (1, 1)], stride = [2, 2]", {1, 16, 17, 17}, {1, 16, 9, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attribs);
    // The conv is written without a bias and the deconv with one, so a single graph covers both
    // forms.
    const Graph g = walked("x", external("x", "[1, 8, 32, 32]") + variable("plane", "[8, 1, 3, 3]") +
                                    variable("point", "[16, 8, 1, 1]") + variable("b", "[1, 16]") +
                                    "  sc = separable_conv(x, plane, point" + c.attribs + ");\n" +
                                    "  sd = separable_deconv(x, plane, point, b" + c.attribs + ");",
                           {}, "sd");
    EXPECT_EQ(g.node("sc").at("output_shape"), Value(c.conv));
    EXPECT_EQ(g.node("sd").at("output_shape"), Value(c.deconv));
    // The padding is kept as an attribute here, where a conv node has head and tail.
    EXPECT_EQ(g.node("sc").keys(),
              (std::vector<std::string>{"op", "input", "plane_filter", "point_filter", "bias", "border", "padding",
                                        "stride", "dilation", "groups", "output_shape"}));
    EXPECT_EQ(g.node("sc").at("bias"), Value(0.0));
    EXPECT_EQ(g.predecessors("sc"), (std::vector<std::string>{"x", "plane", "point"}));
    // The bias has to come last, after both filters.
    EXPECT_EQ(g.predecessors("sd"), (std::vector<std::string>{"x", "plane", "point", "b"}));
  }
}

// ---- batch normalisation ----

TEST(NNEFLayerImport, FailedShapeChecksLeaveTheBareNodeAndItsInputEdges) {
  // `body` is appended to the declarations of x and f. `edges` are the predecessors expected on
  // the node that failed.
  struct Case {
    std::string body;
    std::vector<std::string> edges;
    std::optional<std::string> cause;
  };
  const std::string x = external("x", "[1, 3, 32, 32]") + variable("f", "[16, 3, 3, 3]");
  // The expected list length depends on the operation: 2 for conv, box and separable_conv, 4 for
  // the pools and sample. The box row shows that a stride list of 3 is not trimmed, since only a
  // list as long as the rank loses its first two entries, and so it is measured against 2.
  const std::vector<Case> cases = {
      {variable("g", "[16, 3, 3]") + "  out = conv(x, g);", {"x"},
       "Conv filter rank does not match input rank: a filter of shape [16, 3, 3] for an input of shape [1, 3, 32, 32]"},
      {variable("g", "[16, 3, 0, 3]") + "  out = conv(x, g);", {"x"},
       "Dimensions of filter must be strictly positive: the filter has the shape [16, 3, 0, 3]"},
      {"  out = conv(x, f, padding = [(1, 1)]);", {"x"},
       "Length of padding does not equal rank of input and is not zero: padding [(1, 1)] is a list of 1, where an "
       "input of shape [1, 3, 32, 32] takes 2 (one per dimension after batch and channels)"},
      {"  out = conv(x, f, stride = [1, 1, 2, 2]);", {"x"},
       "Length of stride does not equal rank of input and is not zero: stride [1, 1, 2, 2] is a list of 4, where an "
       "input of shape [1, 3, 32, 32] takes 2 (one per dimension after batch and channels)"},
      {"  out = conv(x, f, dilation = [1]);", {"x"},
       "Length of dilation does not equal rank of input and is not zero: dilation [1] is a list of 1, where an input "
       "of shape [1, 3, 32, 32] takes 2 (one per dimension after batch and channels)"},
      {"  out = max_pool(x, size = [1, 1, 3, 3], padding = [(1, 1), (1, 1)]);", {"x"},
       "Length of padding does not equal rank of input and is not zero: padding [(1, 1), (1, 1)] is a list of 2, "
       "where an input of shape [1, 3, 32, 32] takes 4"},
      {"  out = avg_pool(x, size = [1, 1, 3, 3], stride = [1, 2, 2]);", {"x"},
       "Length of stride does not equal rank of input and is not zero: stride [1, 2, 2] is a list of 3, where an "
       "input of shape [1, 3, 32, 32] takes 4"},
      {"  i = external<integer>(shape = [1]);\n  out = sample(x, i, size = [1, 1, 3, 3], dilation = [1, 1]);",
       {"x"},
       "Length of dilation does not equal rank of input and is not zero: dilation [1, 1] is a list of 2, where an "
       "input of shape [1, 3, 32, 32] takes 4"},
      {"  out = box(x, size = [1, 1, 3, 3], stride = [1, 2, 2]);", {"x"},
       "Length of stride does not equal rank of input and is not zero: stride [1, 2, 2] is a list of 3, where an "
       "input of shape [1, 3, 32, 32] takes 2 (one per dimension after batch and channels)"},
      {"  out = separable_conv(x, f, f, stride = [1, 1, 2, 2]);", {"x"},
       "Length of stride does not equal rank of input and is not zero: stride [1, 1, 2, 2] is a list of 4, where an "
       "input of shape [1, 3, 32, 32] takes 2 (one per dimension after batch and channels)"},
      {"  out = pad(x, padding = [(0, 0), (1, 1), (1, 1)]);", {"x"},
       "Dimensions of padding and input do not match: padding [(0, 0), (1, 1), (1, 1)] is a list of 3 for an input "
       "of shape [1, 3, 32, 32]"},
      {external("a", "[2, 3]") + external("b", "[4, 5]") + "  out = matmul(a, b);", {"a", "b"},
       "matmul of A [2, 3] and B [4, 5] (transposeA false, transposeB false): the inner dimensions 3 and 4 "
       "differ"},
      {external("a", "[3]") + external("b", "[3, 4]") + "  out = matmul(a, b);", {"a", "b"},
       "matmul of A [3] and B [3, 4] (transposeA false, transposeB false): each operand needs two dimensions at "
       "least"},
      {external("a", "[2, 2, 3]") + external("b", "[3, 3, 4]") + "  out = matmul(a, b);", {"a", "b"},
       "matmul of A [2, 2, 3] and B [3, 3, 4] (transposeA false, transposeB false): the batch dimensions do not "
       "broadcast"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The graph inputs have to name the externals a body declares. The text of the body tells
    // which set is needed: a and b for matmul, i for sample, otherwise x alone.
    const bool ab = c.body.find("external(") != std::string::npos && c.body.find("a = external") != std::string::npos;
    NNEFImporter reader = load(ab ? "x, a, b" : c.body.find("i = external") != std::string::npos ? "x, i" : "x", x + c.body);
    try {
      walk(reader);
      FAIL() << "no error";
    } catch (const ShapePropagationError& e) {
      // The error names the operation that failed, not the operand with the wrong shape.
      EXPECT_EQ(e.node_name(), "out");
      EXPECT_EQ(shape_error_cause(e), c.cause);
      // The node is present without attributes, so the graph in the error shows where the import
      // stopped.
      EXPECT_TRUE(e.graph()->node("out").empty());
      EXPECT_EQ(e.graph()->predecessors("out"), c.edges);
      // A box makes its filter only after the checks, so a failed one must leave no constant
      // behind.
      EXPECT_FALSE(e.graph()->has_node("out_filter"));
    }
  }
}

}  // namespace
}  // namespace kestrova_qnf::nnef_test
