// Conv, FullyConnected and BatchNorm.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/zidud_reader/importers/layer_test_support.hpp"

namespace kestrova_qnf::zidud_test {
namespace {

// ---- Conv ----

// DataInput x [1, 8, 8, 3] -> (optional producer) -> Conv "c" with a 3x3 filter ([1, 6, 6, 4]
// without padding).
struct ConvModel {
  // Kept open after construction, so a test can add its own inputs and nodes before it hands the
  // builder to Layers, which takes the finished model.
  ZIdudModelBuilder b;
  // With weights false, no entry goes into the weights file and use_bias has no effect here; the
  // conv then gets a random filter. iota's second argument is the step, so the bias is {0, 0.5, 1,
  // 1.5}, which no filter of whole numbers can be mistaken for.
  explicit ConvModel(bool weights = true, bool use_bias = true) {
    b.data_input("x", {1, 8, 8, 3});
    if (weights) {
      b.weight("c", "weights", iota({3, 3, 3, 4}));
      if (use_bias) b.weight("c", "bias", iota({4}, 0.5));
    }
  }
  // Adds the node and returns it by reference, so a test can change or erase attributes before the
  // import. use_bias here sets the node's attribute and is separate from the constructor's flag
  // for the stored bias; the two have to agree for a plain model.
  zidud_ir::NodeDef& conv(const std::string& input = "x", bool use_bias = true) {
    auto& c = b.op("c", "Conv", {input}, {-1, -1, -1, 4});  // height and width left open
    set_attr_ints(c, "strides", {1, 1, 1, 1});
    set_attr_ints(c, "kernel_shape", {3, 3, 3, 4});
    set_attr_bool(c, "use_bias", use_bias);
    set_attr_int(c, "group", 1);
    return c;
  }
};

// A plug-in "Pad" importer: a pad node with the amounts of its "paddings" attribute (four
// leading, then four trailing), as the reader's own pad importer makes it.
std::shared_ptr<UserOp> pad_plugin() {
  // Handed to Layers in the absorption test, the plug-in takes the amounts from an attribute, so
  // no constant node for the paddings appears in that graph.
  return importer_plugin({{"Pad", [](ZIdudImporter& r, const zidud_ir::NodeDef& n) {
                             const auto& p = get_attr(n, "paddings").list().i();
                             // Splits the eight amounts by position: {0, 2, 1, 0, 0, 1, 2, 0}
                             // gives head {0, 2, 1, 0} and tail {0, 1, 2, 0}. The attribute must
                             // hold at least four entries, since the iterators are advanced
                             // without a check.
                             const IntList head(p.begin(), p.begin() + 4), tail(p.begin() + 4, p.end());
                             // The result is dropped: the call is made for what it does to the
                             // importer's graph, ahead of the lookup of the input's name on the
                             // next line.
                             r.get_node_from_graph(n, 0);
                             const std::string in = r.gen_name(n.input(0));
                             // The output shape is a constant and does not follow from the
                             // amounts; 8 + 1 + 1 = 10 is the height and width for one row and
                             // column on each side.
                             r.nxgraph.add_node(n.name(), Record{{"op", "pad"}, {"input", in}, {"head", head},
                                                                 {"tail", tail}, {"value", 0.0},
                                                                 {"output_shape", IntList{1, 10, 10, 3}}});
                             // The "input" field alone does not connect the nodes. The edge is
                             // stored separately, and the tests look at both.
                             r.nxgraph.add_edge(in, n.name());
                           }}});
}

// Compares the whole record, so an extra or missing field fails as well as a wrong value. The NHWC
// strides {1, 2, 2, 1} shrink to the two spatial entries {2, 2}, and the open batch of the
// recorded shape becomes the input's 1. The size agrees with the window: (8 - 3) / 2 rounded down,
// plus 1, is 3.
TEST(ZIdudConv, RecordFilterAndBias) {
  ConvModel m;
  auto& c = m.conv();
  set_attr_ints(c, "strides", {1, 2, 2, 1});
  set_output_shapes(c, {{-1, 3, 3, 4}});
  Layers r(m.b);
  ASSERT_EQ(r.error_kind, "") << r.error_text;
  EXPECT_EQ(r.node("c"), (Record{{"op", "conv"},
                                 {"input", "x"},
                                 {"filter", "c_filter"},
                                 {"stride", IntList{2, 2}},
                                 {"dilation", IntList{1, 1}},
                                 {"head", IntList{0, 0, 0, 0}},
                                 {"tail", IntList{0, 0, 0, 0}},
                                 {"groups", 1},
                                 {"bias", "c_bias"},
                                 {"output_shape", IntList{1, 3, 3, 4}}}));
  EXPECT_TRUE(array_equal(r.node("c_filter").at("np_tensor").as_array(), iota({3, 3, 3, 4})));
  EXPECT_EQ(r.node("c_filter").at("shape"), Value(IntList{3, 3, 3, 4}));
  EXPECT_TRUE(array_equal(r.node("c_bias").at("np_tensor").as_array(), iota({4}, 0.5)));
  // Edge order matters here: filter, bias, then the data input. The same order is expected
  // wherever this file looks at a conv's incoming edges, with the bias left out when there is
  // none.
  EXPECT_EQ(r.in_from("c"), (TextList{"c_filter", "c_bias", "x"}));
}

// Runs one graph per case, x -> pad -> (identity) -> conv, and checks the conv's amounts, its
// input name, its edges and what is left of the pad. These have to change together: a conv that
// took the amounts but still read the pad would pad twice.
TEST(ZIdudConv, PadAbsorption) {
  struct Case {
    const char* name;
    // Eight amounts in the order of the pad node's: four leading, then four trailing.
    IntList conv_pads;  // empty: no "pads" attribute
    IntList pad;        // the pad node's amounts, leading then trailing
    bool through_identity;
    // True in the cases where the conv has no padding of its own, by zeros or by a missing
    // attribute, and the pad leaves batch and channels at 0. One nonzero amount elsewhere is
    // enough to keep the pad, as in the case padded at the tail only.
    bool absorbed;
  };
  const std::vector<Case> cases = {
      {"conv pads all zero", {0, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 1, 0, 0, 1, 1, 0}, false, true},
      {"no pads attribute", {}, {0, 1, 1, 0, 0, 1, 1, 0}, false, true},
      {"through an identity", {0, 0, 0, 0, 0, 0, 0, 0}, {0, 2, 1, 0, 0, 1, 2, 0}, true, true},
      {"conv padded itself", {0, 1, 1, 0, 0, 1, 1, 0}, {0, 1, 1, 0, 0, 1, 1, 0}, false, false},
      {"conv padded at the tail only", {0, 0, 0, 0, 0, 1, 1, 0}, {0, 1, 1, 0, 0, 1, 1, 0}, false, false},
      {"pad on the channels", {}, {0, 1, 1, 1, 0, 1, 1, 0}, false, false},
      {"pad on the batch", {}, {0, 1, 1, 0, 1, 1, 1, 0}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConvModel m;
    auto& pad = m.b.op("p", "Pad", {"x"}, {1, 10, 10, 3});
    set_attr_ints(pad, "paddings", c.pad);
    // The identity is added between pad and conv, and the conv is then told to read "p_id", so the
    // importer has to look through it to find the pad.
    if (c.through_identity) m.b.op("p_id", "Identity", {"p"}, {1, 10, 10, 3});
    auto& conv = m.conv(c.through_identity ? "p_id" : "p");
    if (!c.conv_pads.empty()) set_attr_ints(conv, "pads", c.conv_pads);
    // The plug-in list makes "Pad" go to pad_plugin, which reads the "paddings" attribute set
    // above.
    Layers r(m.b, {pad_plugin()});
    ASSERT_EQ(r.error_kind, "") << r.error_text;
    const Record& conv_node = r.node("c");
    // What the conv would hold without absorption: its own "pads" cut in the middle, or zeros when
    // the attribute is missing. For {0, 0, 0, 0, 0, 1, 1, 0} that is head {0, 0, 0, 0} and tail
    // {0, 1, 1, 0}.
    const IntList own_head = c.conv_pads.empty() ? IntList{0, 0, 0, 0} : IntList(c.conv_pads.begin(), c.conv_pads.begin() + 4);
    const IntList own_tail = c.conv_pads.empty() ? IntList{0, 0, 0, 0} : IntList(c.conv_pads.begin() + 4, c.conv_pads.end());
    // An absorbed pad's amounts replace the conv's own ones. No sum is needed, because the conv's
    // are zero in those cases.
    EXPECT_EQ(conv_node.at("head"), Value(c.absorbed ? IntList(c.pad.begin(), c.pad.begin() + 4) : own_head));
    EXPECT_EQ(conv_node.at("tail"), Value(c.absorbed ? IntList(c.pad.begin() + 4, c.pad.end()) : own_tail));
    EXPECT_EQ(conv_node.at("input"), Value(c.absorbed ? "x" : "p"));
    EXPECT_EQ(r.in_from("c"), (TextList{"c_filter", "c_bias", c.absorbed ? "x" : "p"}));
    // An absorbed pad goes (an identity that the conv read it through goes too); one that
    // is not absorbed stays and feeds the conv.
    EXPECT_EQ(r.has("p"), !c.absorbed);
    EXPECT_FALSE(r.has("p_id"));
    // Checked apart from the record's "input" field, since a stale edge could remain after the
    // field was changed.
    EXPECT_EQ(r.graph().has_edge("p", "c"), !c.absorbed);
  }
}

// The reader's own Pad: a conv that takes it over leaves neither the pad nor its paddings
// constant behind, unless another node reads the pad, before the conv in the file or after.
TEST(ZIdudConv, AnAbsorbedPadGoesUnlessAnotherNodeReadsIt) {
  // The position of the second reader matters because import follows the file's order: "before"
  // has the Relu ask for the pad before the pad and the conv are reached, "after" has the conv
  // absorb the pad while its other reader has not been imported yet.
  for (const char* other_reader : {"", "before", "after"}) {
    SCOPED_TRACE(other_reader);
    ConvModel m;
    // Here the amounts are one row per dimension, (leading, trailing), so the constant reads (0,
    // 0), (1, 1), (1, 1), (0, 0). Column by column this becomes head {0, 1, 1, 0} and tail {0, 1,
    // 1, 0}, unlike the plug-in's attribute with its four leading amounts first.
    m.b.const_int("paddings", {4, 2}, {0, 0, 1, 1, 1, 1, 0, 0});
    if (std::string(other_reader) == "before") m.b.node("other", "Relu", {"p"});
    m.b.node("p", "Pad", {"x", "paddings"});
    m.conv("p");
    if (std::string(other_reader) == "after") m.b.node("other", "Relu", {"p"});
    Layers r(m.b);
    ASSERT_EQ(r.error_kind, "") << r.error_text;
    // The conv absorbs the pad in the three variants alike; another reader decides only whether
    // the pad node outlives that.
    EXPECT_EQ(r.node("c").at("input"), Value("x"));
    EXPECT_EQ(r.node("c").at("head"), Value(IntList{0, 1, 1, 0}));
    EXPECT_EQ(r.node("c").at("tail"), Value(IntList{0, 1, 1, 0}));
    const bool read = *other_reader != '\0';
    EXPECT_EQ(r.has("p"), read);
    // The paddings constant shares the pad's fate: a pad that stays still needs its amounts, and
    // one that goes would leave the constant with no reader.
    EXPECT_EQ(r.has("paddings"), read);
    if (read) {
      // The conv must no longer be among the pad's successors, so the other reader is the single
      // one left.
      EXPECT_EQ(r.graph().successors("p"), TextList{"other"});
      // The remaining pad keeps its full effect for the other reader: 8 + 1 + 1 = 10 in height and
      // width.
      EXPECT_EQ(r.node("p").at("output_shape"), Value(IntList{1, 10, 10, 3}));
    }
  }
}

// Takes the two middle entries of the NHWC attribute, so {1, 1, 2, 1} gives {1, 2}: height 1,
// width 2. A missing attribute counts as 1 in both directions. The conv node leaves height and
// width open in its recorded shape, so the smaller output of a dilated window does not clash with
// the model.
TEST(ZIdudConv, DilationKeepsTheFilterAsItIs) {
  struct Case {
    IntList dilations;  // empty: no attribute
    IntList dilation;
  };
  for (const auto& c : std::vector<Case>{{{1, 2, 2, 1}, {2, 2}}, {{1, 1, 2, 1}, {1, 2}}, {{}, {1, 1}}}) {
    ConvModel m;
    auto& conv = m.conv();
    if (!c.dilations.empty()) set_attr_ints(conv, "dilations", c.dilations);
    Layers r(m.b);
    ASSERT_EQ(r.error_kind, "") << r.error_text;
    EXPECT_EQ(r.node("c").at("dilation"), Value(c.dilation));
    // The conv layer applies the dilation: the filter is stored undilated, 3x3.
    const Record& filter = r.node("c_filter");
    // The iota values show both that no zeros were put between the filter's entries and that their
    // order is unchanged; a comparison of shapes alone would miss a reordering.
    EXPECT_TRUE(array_equal(filter.at("np_tensor").as_array(), iota({3, 3, 3, 4})));
    EXPECT_EQ(filter.at("shape"), Value(IntList{3, 3, 3, 4}));
    EXPECT_EQ(filter.at("output_shape"), Value(IntList{3, 3, 3, 4}));
  }
}

// With no weights file the filter is drawn from the global random state in the shape that
// "kernel_shape" gives. 64 output channels make 3 * 3 * 3 * 64 = 1728 filter values, a fair sample
// for the interval check.
TEST(ZIdudConv, WithoutWeightsTheFilterAndBiasAreRandom) {
  for (const bool use_bias : {true, false}) {
    SCOPED_TRACE(use_bias);
    // Must come before Layers is built, where the draws happen, so that each pass of the loop
    // starts from the same state.
    seed_global_random(7);
    ConvModel m(false);
    auto& conv = m.conv("x", use_bias);
    set_attr_ints(conv, "kernel_shape", {3, 3, 3, 64});
    set_output_shapes(conv, {{-1, 6, 6, 64}});
    // conv() sets "group" to 1, so it has to be erased again to reach the case of a missing
    // attribute. A group of 0 that is given is another matter and is refused.
    conv.mutable_attr()->erase("group");  // absent: an ungrouped conv
    Layers r(m.b);
    ASSERT_EQ(r.error_kind, "") << r.error_text;
    const NdArray& filter = r.node("c_filter").at("np_tensor").as_array();
    EXPECT_EQ(filter.shape(), (Shape{3, 3, 3, 64}));
    EXPECT_EQ(filter.dtype(), dtypes::float64);
    EXPECT_TRUE(in_unit_interval(filter));
    if (use_bias) {
      const NdArray& bias = r.node("c_bias").at("np_tensor").as_array();
      // A random bias is two-dimensional, {1, 64}, while a bias from the weights file keeps its
      // stored shape, {4} in the first test.
      EXPECT_EQ(bias.shape(), (Shape{1, 64}));
      EXPECT_TRUE(in_unit_interval(bias));
      EXPECT_EQ(r.in_from("c"), (TextList{"c_filter", "c_bias", "x"}));
    } else {
      EXPECT_FALSE(r.has("c_bias"));
      // Without a bias the field holds the number 0.0 in place of a node name, and no constant is
      // made. Code that reads "bias" has to expect both kinds of value.
      EXPECT_EQ(r.node("c").at("bias"), Value(0.0));
      EXPECT_EQ(r.in_from("c"), (TextList{"c_filter", "x"}));
    }
  }
}

TEST(ZIdudConv, DerivedNamesPassOverTheModelsOwnNames) {
  // The conv reads a model input called "c_filter": its filter becomes "c_filter_1", and
  // the input keeps its record.
  ConvModel m;
  // Added before the conv, so the name is already part of the model when the filter's name is
  // derived. Were the derived name used as it is, the filter's record would collide with the input
  // that the conv reads.
  m.b.data_input("c_filter", {1, 8, 8, 3});
  m.conv("c_filter");
  Layers r(m.b);
  ASSERT_EQ(r.error_kind, "") << r.error_text;
  // The conv's two references must stay apart: "filter" follows the renamed constant, "input" the
  // name from the model.
  EXPECT_EQ(r.node("c").at("filter"), Value("c_filter_1"));
  EXPECT_EQ(r.node("c").at("input"), Value("c_filter"));
  EXPECT_EQ(r.node("c_filter").at("op"), Value("external"));
  EXPECT_EQ(r.node("c_filter_1").at("op"), Value("constant"));
}

// ---- failures of the weighted layers: nothing of the layer is added ----

struct Failure {
  const char* name;
  // Receives a builder that already holds the input x of shape [1, 8, 8, 3]; the numbers in the
  // expected messages come from that shape.
  std::function<void(ZIdudModelBuilder&)> build;  // the model, ending in the failing node "L"
  const char* kind;
  std::string text;
  // Left at nullopt, the cause is not compared at all, which is different from expecting an empty
  // one.
  std::optional<std::string> cause = std::nullopt;  // of a failed shape check, where checked
};

// Layers stores an import failure in its error fields and does not throw it, so the graph can
// still be examined afterwards. nodes_of_l lists the names that must be missing from that graph;
// an empty list skips this check.
void check_failures(const std::vector<Failure>& cases, const TextList& nodes_of_l) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh builder for each case keeps a node "L" or a weights entry of one case from reaching
    // the next.
    ZIdudModelBuilder b;
    b.data_input("x", {1, 8, 8, 3});
    c.build(b);
    Layers r(b);
    EXPECT_EQ(r.error_kind, c.kind);
    EXPECT_EQ(r.error_text, c.text);
    if (c.cause) {
      EXPECT_EQ(r.cause, c.cause);
    }
    for (const auto& n : nodes_of_l) EXPECT_FALSE(r.has(n)) << n;
  }
}

// A conv with valid attributes and no weights entry, which the failure cases then damage in one
// place. Cases that add no weights at all run on the path of the random filter, so the attribute
// checks are shown to work without a weights file.
zidud_ir::NodeDef& conv_l(ZIdudModelBuilder& b) {
  auto& c = b.op("L", "Conv", {"x"}, {-1, 8, 8, 4});
  set_attr_ints(c, "strides", {1, 1, 1, 1});
  set_attr_ints(c, "kernel_shape", {3, 3, 3, 4});
  set_attr_bool(c, "use_bias", true);
  return c;
}

// Some numbers in the messages are derived. Dilation 4 spreads a window of 3 over 1 + 2 * 4 = 9
// positions, more than the input's 8. Erased strides fail at index 1 because that is the height
// entry in NHWC order, the first one read.
TEST(ZIdudConv, Failures) {
  // Builds the expected text for a group number, so that the cases for 3 and 0 differ in that
  // number alone.
  auto grouped = [](int g) {
    return fmt::format("Conv L: a grouped convolution (group {}) does not convert; the reader imports ungrouped "
                       "convolutions only (group 1), depthwise ones not included",
                       g);
  };
  check_failures(
      {
          {"group 3 (depthwise)", [](auto& b) { set_attr_int(conv_l(b), "group", 3); }, "ValueError", grouped(3)},
          {"group 0 given", [](auto& b) { set_attr_int(conv_l(b), "group", 0); }, "ValueError", grouped(0)},
          // A window that does not move has no output size.
          {"stride 0", [](auto& b) { set_attr_ints(conv_l(b), "strides", {1, 0, 1, 1}); }, "ValueError",
           "Conv L: \"strides\" [1, 0, 1, 1] holds a height or width entry below 1; strides and dilations are at "
           "least 1"},
          {"negative stride", [](auto& b) { set_attr_ints(conv_l(b), "strides", {1, 1, -2, 1}); }, "ValueError",
           "Conv L: \"strides\" [1, 1, -2, 1] holds a height or width entry below 1; strides and dilations are at "
           "least 1"},
          {"dilation 0", [](auto& b) { set_attr_ints(conv_l(b), "dilations", {1, 1, 0, 1}); }, "ValueError",
           "Conv L: \"dilations\" [1, 1, 0, 1] holds a height or width entry below 1; strides and dilations are at "
           "least 1"},
          {"filter not 4-D",
           [](auto& b) {
             conv_l(b);
             // 27 is 3 * 3 * 3: the array holds as many values as the right filter would, so the
             // rank and not the size is what gets it refused.
             b.weight("L", "weights", iota({27, 4}));
             b.weight("L", "bias", iota({4}));
           },
           "ValueError",
           "Conv L: the filter has the shape [27, 4]; a 4-D filter (height, width, input channels, output channels) "
           "is needed"},
          {"bias of another length",
           [](auto& b) {
             conv_l(b);
             b.weight("L", "weights", iota({3, 3, 3, 4}));
             b.weight("L", "bias", iota({5}));
           },
           "ValueError",
           "Conv 'L': the bias holds 5 values, but the layer has 4 output channels; the model file is inconsistent"},
          {"filter for other input channels",
           [](auto& b) {
             conv_l(b);
             // The filter is 4-D and its 4 output channels suit the bias; just the third entry, 2
             // against the input's 3 channels, is off.
             b.weight("L", "weights", iota({3, 3, 2, 4}));
             b.weight("L", "bias", iota({4}));
           },
           "ValueError", "Conv 'L': the input has 3 channels, but the weights expect 2; the model file is inconsistent"},
          {"output shape for other channels",
           [](auto& b) {
             // Replaces the recorded shape that conv_l gave. Filter and bias agree with each other
             // and with the input, which leaves the record's 6 channels as the mismatch.
             set_output_shapes(conv_l(b), {{-1, 8, 8, 6}});
             b.weight("L", "weights", iota({3, 3, 3, 4}));
             b.weight("L", "bias", iota({4}));
           },
           "ValueError",
           "Conv 'L': the output shape gives 6 channels, but the weights hold 4 output channels; the model file is "
           "inconsistent"},
          {"no entry in the weights file",
           [](auto& b) {
             conv_l(b);
             // The entry for another node is what makes a weights file exist. Without it the conv
             // would be in a model with no weights at all and would get a random filter instead of
             // this error.
             b.weight("other", "weights", iota({1}));
           },
           "ValueError",
           "The weights file holds no weights for Conv 'L'; a layer without its weights would compute something "
           "else"},
          {"padding over the channels", [](auto& b) { set_attr_ints(conv_l(b), "pads", {0, 1, 1, 1, 0, 1, 1, 0}); },
           "ValueError",
           "Conv L: \"pads\" [0, 1, 1, 1, 0, 1, 1, 0] pad the batch or the channels; a 2-D convolution pads height "
           "and width only"},
          {"a window larger than the padded input",
           [](auto& b) { set_attr_ints(conv_l(b), "dilations", {1, 4, 4, 1}); }, "ValueError",
           "Conv L: a window of 3 (dilation 4) does not fit an input extent of 8 padded by 0 and 0: the layer has no "
           "output"},
          {"entry without bias",
           [](auto& b) {
             conv_l(b);
             // conv_l sets "use_bias" to true, so the missing bias is an error and is not replaced
             // by zeros.
             b.weight("L", "weights", iota({3, 3, 3, 4}));
           },
           "ValueError", "Conv 'L': the weights file holds no 'bias' for this node (its entry holds 'weights')"},
          {"five pad amounts", [](auto& b) { set_attr_ints(conv_l(b), "pads", {0, 1, 1, 0, 0}); }, "ValueError",
           "Conv L: \"pads\" holds 5 amounts; a 2-D convolution needs 8 (four leading, four trailing)"},
          {"no strides", [](auto& b) { conv_l(b).mutable_attr()->erase("strides"); }, "IndexError",
           "strides of Conv L index 1 out of range (size 0)"},
          {"random filter of a 2-D kernel shape", [](auto& b) { set_attr_ints(conv_l(b), "kernel_shape", {3, 3}); },
           "ValueError", "Conv L: \"kernel_shape\" [3, 3] is no 4-D filter shape"},
          {"random filter of a negative size", [](auto& b) { set_attr_ints(conv_l(b), "kernel_shape", {3, -3, 3, 4}); },
           "ValueError", "negative dimensions are not allowed"},
      },
      {"L", "L_filter", "L_bias"});
}

// ---- FullyConnected ----

TEST(ZIdudFullyConnected, FlatteningKeepsTheBatch) {
  // A fully connected layer becomes a matmul and an add, with a reshape in front when the input
  // has more than two dimensions. The flattened size is the product of the dimensions after the
  // batch: 7 * 7 * 64 = 3136, 2 * 2 * 3 = 12, 5 * 8 = 40.
  struct Case {
    IntList input;
    IntList recorded;
    std::optional<IntList> flat;  // the reshape's shape, when there is one
    // Two-dimensional in each case, even where the model records {-1, 1, 1, 10}: the extra ones
    // are dropped, and the batch is taken from the input.
    IntList out;                  // the matmul's and the add's output_shape
  };
  const std::vector<Case> cases = {
      {{1, 7, 7, 64}, {-1, 10}, IntList{1, 3136}, {1, 10}},
      {{2, 7, 7, 64}, {2, 10}, IntList{2, 3136}, {2, 10}},
      {{1, 256}, {-1, 1, 1, 10}, std::nullopt, {1, 10}},
      // The result keeps the input's batch, whatever the recorded shape says of it.
      {{2, 2, 2, 3}, {-1, 1, 1, 10}, IntList{2, 12}, {2, 10}},
      {{2, 256}, {-1, 10}, std::nullopt, {2, 10}},
      {{3, 5, 8}, {-1, 10}, IntList{3, 40}, {3, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Value(c.input).repr());
    seed_global_random(3);
    ZIdudModelBuilder b;
    set_output_shapes(b.data_input("x", c.input), {c.input});
    auto& fc = b.op("fc", "FullyConnected", {"x"}, c.recorded);
    set_attr_int(fc, "units", 10);
    Layers r(b);  // no weights: random weights, zero bias
    ASSERT_EQ(r.error_kind, "") << r.error_text;
    // The name that the matmul must read: the reshape if one is made, otherwise the input
    // directly.
    const std::string a = c.flat ? "fc_reshape" : "x";
    if (c.flat) {
      EXPECT_EQ(r.node("fc_reshape"), (Record{{"op", "reshape"}, {"input", "x"}, {"shape", *c.flat},
                                              {"output_shape", *c.flat}, {"maintain_format", false}}));
    } else {
      EXPECT_FALSE(r.has("fc_reshape"));
    }
    EXPECT_EQ(r.node("fc_mul"), (Record{{"op", "matmul"}, {"A", a}, {"B", "fc_b"}, {"transposeA", false},
                                        {"transposeB", false}, {"output_shape", c.out}}));
    // The last node of the chain carries the layer's own name, so that later nodes that read "fc"
    // get the sum with the bias; the helper nodes take derived names.
    EXPECT_EQ(r.node("fc"), (Record{{"op", "add"}, {"x", "fc_mul"}, {"y", "fc_bias"}, {"output_shape", c.out}}));
    const NdArray& w = r.node("fc_b").at("np_tensor").as_array();
    // The weights have one row per input feature and one column per unit, for example {3136, 10}
    // after the reshape and {256, 10} for the input that is already flat.
    EXPECT_EQ(w.shape(), (Shape{c.flat ? (*c.flat)[1] : c.input[1], 10}));
    EXPECT_TRUE(in_unit_interval(w));
    // Ten zeros, one per unit. The bias is zero and not random here, unlike a conv's, and the add
    // is made all the same.
    EXPECT_EQ(r.node("fc_bias").at("np_tensor").as_array().to_doubles(), std::vector<double>(10, 0.0));
    EXPECT_EQ(r.in_from("fc_mul"), (TextList{"fc_b", a}));
    EXPECT_EQ(r.in_from("fc"), (TextList{"fc_bias", "fc_mul"}));
  }
}

// The bias of the weights file is the layer's: also where the node gives no "use_bias",
// which is warned about; without one in the file the bias is zeros. A node whose "use_bias"
// is false while the file holds a bias is refused (see the next test).
TEST(ZIdudFullyConnected, WeightsAndBiasFromTheWeightsFile) {
  struct Case {
    const char* name;
    // nullopt leaves the attribute off the node, which is a case apart from false.
    std::optional<bool> use_bias;
    bool stored_bias;
    std::vector<double> bias;
    const char* warning;
  };
  // The expected {0, -1, -2} is iota with a step of -1. The first entry is 0 either way, so it is
  // the other two that tell a stored bias from the zeros put in its place.
  const std::vector<Case> cases = {
      {"use_bias true", true, true, {0, -1, -2}, ""},
      {"use_bias false, no bias stored", false, false, {0, 0, 0}, ""},
      {"no use_bias, a bias stored", std::nullopt, true, {0, -1, -2},
       "WARNING: FullyConnected 'fc' says it has no bias (\"use_bias\" absent), but the weights file holds one for "
       "it: the bias is applied\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZIdudModelBuilder b;
    b.data_input("x", {1, 6});
    auto& fc = b.op("fc", "FullyConnected", {"x"}, {-1, 3});
    set_attr_int(fc, "units", 3);
    if (c.use_bias) set_attr_bool(fc, "use_bias", *c.use_bias);
    // Present in each case, so the random path is not taken and a missing bias is judged against
    // an entry that does exist.
    b.weight("fc", "weights", iota({6, 3}));
    if (c.stored_bias) b.weight("fc", "bias", iota({3}, -1));
    Layers r(b);
    ASSERT_EQ(r.error_kind, "") << r.error_text;
    EXPECT_TRUE(array_equal(r.node("fc_b").at("np_tensor").as_array(), iota({6, 3})));
    EXPECT_EQ(r.node("fc_bias").at("np_tensor").as_array().to_doubles(), c.bias);
    // Compares the complete warning text, so the cases with an empty string also prove that
    // nothing was reported.
    EXPECT_EQ(r.warnings, c.warning);
  }
}

// "units" may be left out: the weights give the layer's outputs, and a layer without a
// bias adds as many zeros; without weights the recorded output shape gives them.
TEST(ZIdudFullyConnected, WithoutUnitsTheWeightsOrTheRecordGiveTheOutputs) {
  // Both passes must end with 5 outputs, found in different places: the columns of the {12, 5}
  // weights, or the last entry of the recorded {2, 5}. The input {2, 3, 4} flattens to 3 * 4 = 12
  // features for each of its 2 batch entries, which gives the 12 rows of the random weights too.
  for (const bool weights : {true, false}) {
    SCOPED_TRACE(weights ? "weights" : "no weights");
    ZIdudModelBuilder b;
    set_output_shapes(b.data_input("x", {2, 3, 4}), {{2, 3, 4}});
    set_attr_bool(b.op("fc", "FullyConnected", {"x"}, {2, 5}), "use_bias", false);
    if (weights) b.weight("fc", "weights", iota({12, 5}));
    Layers r(b);
    ASSERT_EQ(r.error_kind, "") << r.error_text;
    EXPECT_EQ(r.node("fc").at("output_shape"), Value(IntList{2, 5}));
    EXPECT_EQ(r.node("fc_b").at("np_tensor").as_array().shape(), (Shape{12, 5}));
    EXPECT_EQ(r.node("fc_bias").at("np_tensor").as_array().to_doubles(), std::vector<double>(5, 0.0));
  }
}

TEST(ZIdudFullyConnected, AnIdentityImportedOnDemandResolvesToItsSource) {
  // The FC comes before the identity that feeds it: A names the identity's source.
  ZIdudModelBuilder b;
  // Names "x_id" before that node is in the model, so the importer has to fetch it while it works
  // on this layer.
  auto& fc = b.op("fc", "FullyConnected", {"x_id"}, {-1, 2});
  set_attr_int(fc, "units", 2);
  b.data_input("x", {1, 4});
  b.op("x_id", "Identity", {"x"}, {-1, 4});
  Layers r(b);
  ASSERT_EQ(r.error_kind, "") << r.error_text;
  // The name must be resolved after the identity has been imported. Resolved earlier, it would
  // still be "x_id", and the matmul would name a node that the graph does not keep for it.
  EXPECT_EQ(r.node("fc_mul").at("A"), Value("x"));
  EXPECT_TRUE(r.graph().has_edge("x", "fc_mul"));
}

// The x of check_failures has 8 * 8 * 3 = 192 values per batch entry, so the right weights here
// are {192, 4}. The out parameter lets a case record a wrong or an open shape.
zidud_ir::NodeDef& fc_l(ZIdudModelBuilder& b, const IntList& out = {-1, 4}) {
  auto& fc = b.op("L", "FullyConnected", {"x"}, out);
  set_attr_int(fc, "units", 4);
  set_attr_bool(fc, "use_bias", true);
  return fc;
}

TEST(ZIdudFullyConnected, Failures) {
  check_failures(
      {
          {"weights not 2-D",
           [](auto& b) {
             // Splits the 4 units into 2 * 2: the number of values is right, but the rank is not.
             fc_l(b);
             b.weight("L", "weights", iota({192, 2, 2}));
             b.weight("L", "bias", iota({4}));
           },
           "ValueError",
           "FullyConnected L: the weights have the shape [192, 2, 2]; a 2-D array (input features, units) is "
           "needed"},
          {"weights for other features",
           [](auto& b) {
             fc_l(b);
             b.weight("L", "weights", iota({100, 4}));
             b.weight("L", "bias", iota({4}));
           },
           "ValueError",
           "FullyConnected 'L': the input has 192 channels, but the weights expect 100; the model file is "
           "inconsistent"},
          {"bias of another length",
           [](auto& b) {
             fc_l(b);
             b.weight("L", "weights", iota({192, 4}));
             b.weight("L", "bias", iota({3}));
           },
           "ValueError",
           "FullyConnected 'L': the bias holds 3 values, but the layer has 4 output channels; the model file is "
           "inconsistent"},
          {"recorded output of other units",
           [](auto& b) {
             // Weights, bias and units agree on 4, so the recorded 7 is what is left to disagree.
             fc_l(b, {-1, 7});
             b.weight("L", "weights", iota({192, 4}));
             b.weight("L", "bias", iota({4}));
           },
           "ValueError",
           "FullyConnected 'L': the output shape gives 7 channels, but the weights hold 4 output channels; the "
           "model file is inconsistent"},
          {"no units, no weights and an open record",
           [](auto& b) { fc_l(b, {-1, -1}).mutable_attr()->erase("units"); }, "ValueError",
           "FullyConnected L: it gives no \"units\" and its recorded output shape leaves the last dimension open, "
           "so without a weights file nothing says how many outputs the layer has"},
          {"units the weights do not hold",
           [](auto& b) {
             // The open record and a bias of 5 values, which suits the 5 columns, keep the other
             // size checks quiet, so the clash between "units" and the weights is what gets
             // reported.
             fc_l(b, {-1, -1});
             b.weight("L", "weights", iota({192, 5}));
             b.weight("L", "bias", iota({5}));
           },
           "ValueError",
           "FullyConnected 'L': \"units\" is 4, but the weights hold 5 output columns; the model file is "
           "inconsistent"},
          {"units below 1", [](auto& b) { set_attr_int(fc_l(b), "units", 0); }, "ValueError",
           "FullyConnected L: \"units\" is 0; a dense layer has at least one output"},
          {"entry without weights",
           [](auto& b) {
             fc_l(b);
             b.weight("L", "bias", iota({4}));
           },
           "ValueError", "FullyConnected 'L': the weights file holds no 'weights' for this node (its entry holds 'bias')"},
      },
      {"L", "L_reshape", "L_b", "L_bias", "L_mul"});
}

// ---- BatchNorm ----

zidud_ir::NodeDef& batch_norm(ZIdudModelBuilder& b, const std::string& input = "x") {
  // Sets no attributes: scale, bias, epsilon and data format start out missing, and each test adds
  // those it is about.
  return b.op("bn", "BatchNorm", {input}, {-1, 8, 8, 3});
}

// The weights file holds the four arrays in each case, so the two attributes alone decide what is
// used. With "scale" or "bias" false the stored values are passed over for ones or zeros. This
// differs from FullyConnected, where a stored bias is applied even if the node does not mention
// it.
TEST(ZIdudBatchNorm, WithWeights) {
  struct Case {
    bool scale, bias;
  };
  for (const auto& c : std::vector<Case>{{true, true}, {false, false}, {true, false}}) {
    SCOPED_TRACE(std::to_string(c.scale) + std::to_string(c.bias));
    ZIdudModelBuilder b;
    b.data_input("x", {1, 8, 8, 3});
    auto& bn = batch_norm(b);
    set_attr_bool(bn, "scale", c.scale);
    set_attr_bool(bn, "bias", c.bias);
    set_attr_float(bn, "epsilon", 0.001f);
    set_attr_string(bn, "data_format", "NHWC");
    // Four different steps, 2, -1, 0.5 and 3, give arrays that cannot be swapped unnoticed: the
    // scale is {0, 2, 4} and the variance {0, 3, 6}.
    b.weight("bn", "scale", iota({3}, 2));
    b.weight("bn", "bias", iota({3}, -1));
    b.weight("bn", "mean", iota({3}, 0.5));
    b.weight("bn", "var", iota({3}, 3));
    Layers r(b);
    ASSERT_EQ(r.error_kind, "") << r.error_text;
    EXPECT_EQ(r.node("bn"), (Record{{"op", "batch_normalization"},
                                    {"input", "x"},
                                    {"mean", "bn_mean"},
                                    {"variance", "bn_var"},
                                    {"offset", "bn_offset"},
                                    {"scale", "bn_scale"},
                                    {"epsilon", "bn_eps"},
                                    {"output_shape", IntList{1, 8, 8, 3}},
                                    {"data_format", Bytes{'N', 'H', 'W', 'C'}}}));
    auto values = [&](const char* n) { return r.node(n).at("np_tensor").as_array().to_doubles(); };
    EXPECT_EQ(values("bn_scale"), (c.scale ? std::vector<double>{0, 2, 4} : std::vector<double>{1, 1, 1}));
    EXPECT_EQ(values("bn_offset"), (c.bias ? std::vector<double>{0, -1, -2} : std::vector<double>{0, 0, 0}));
    EXPECT_EQ(values("bn_mean"), (std::vector<double>{0, 0.5, 1}));
    EXPECT_EQ(values("bn_var"), (std::vector<double>{0, 3, 6}));
    // The attribute is a float, so the stored epsilon is the float nearest to 0.001 widened to
    // double. A comparison with the double literal 0.001 would fail.
    EXPECT_EQ(values("bn_eps"), (std::vector<double>{static_cast<double>(0.001f)}));
    // Scale and offset keep their edges even when they are the default ones and zeros, as they are
    // constants in the graph like the statistics.
    EXPECT_EQ(r.in_from("bn"), (TextList{"bn_scale", "bn_offset", "bn_mean", "bn_var", "bn_eps", "x"}));
  }
}

TEST(ZIdudBatchNorm, WithoutWeightsAndOnTwoDimensions) {
  {
    // No weights: ones, zeros, random statistics, whatever the attributes say.
    ZIdudModelBuilder b;
    b.data_input("x", {1, 8, 8, 3});
    // The attributes ask for a scale and a bias, but with no weights file there is nothing to
    // read, so ones and zeros are expected all the same.
    auto& bn = batch_norm(b);
    set_attr_bool(bn, "scale", true);
    set_attr_bool(bn, "bias", true);
    Layers r(b);
    ASSERT_EQ(r.error_kind, "") << r.error_text;
    auto array = [&](const char* n) { return r.node(n).at("np_tensor").as_array(); };
    EXPECT_EQ(array("bn_scale").to_doubles(), (std::vector<double>{1, 1, 1}));
    EXPECT_EQ(array("bn_offset").to_doubles(), (std::vector<double>{0, 0, 0}));
    for (const char* n : {"bn_mean", "bn_var"}) {
      // The length 3 comes from the last entry of the 4-D NHWC input, as there are no stored
      // statistics to take it from.
      EXPECT_EQ(array(n).shape(), (Shape{3}));
      EXPECT_EQ(array(n).dtype(), dtypes::float64);
      EXPECT_TRUE(in_unit_interval(array(n)));
    }
    EXPECT_EQ(array("bn_eps").to_doubles(), (std::vector<double>{0.0}));  // no epsilon
    // A missing data format is stored as empty bytes; the field itself is still there.
    EXPECT_EQ(r.node("bn").at("data_format"), Value(Bytes{}));
  }
  {
    // A 2-D BatchNorm with weights: the channels come from the statistics.
    ZIdudModelBuilder b;
    b.data_input("x", {1, 16});
    // The node has no "scale" attribute, so the scale is made up by the importer, and its 16
    // entries show that the length of the statistics was used.
    b.op("bn", "BatchNorm", {"x"}, {-1, 16});
    b.weight("bn", "mean", iota({16}));
    b.weight("bn", "var", iota({16}));
    Layers r(b);
    ASSERT_EQ(r.error_kind, "") << r.error_text;
    EXPECT_EQ(r.node("bn").at("output_shape"), Value(IntList{1, 16}));
    EXPECT_EQ(r.node("bn_scale").at("np_tensor").as_array().shape(), (Shape{16}));
  }
}

TEST(ZIdudBatchNorm, Failures) {
  // Adds the two arrays by length, since the failure cases are about lengths and not about values.
  auto stats = [](ZIdudModelBuilder& b, std::int64_t mean, std::int64_t var) {
    b.weight("L", "mean", iota({mean}));
    b.weight("L", "var", iota({var}));
  };
  check_failures(
      {
          {"statistics of other lengths",
           [&](auto& b) {
             b.op("L", "BatchNorm", {"x"}, {-1, 8, 8, 3});
             // The mean is the yardstick: the variance, and the scale in the next case, are
             // compared with its length.
             stats(b, 3, 4);
           },
           "ValueError",
           "BatchNorm 'L': \"var\" holds 4 values, but \"mean\" holds 3; the model file is inconsistent"},
          {"scale of another length",
           [&](auto& b) {
             // The attribute has to be true for the stored scale to be used; mean and variance
             // agree, so the scale's 2 values are the fault that is found.
             set_attr_bool(b.op("L", "BatchNorm", {"x"}, {-1, 8, 8, 3}), "scale", true);
             stats(b, 3, 3);
             b.weight("L", "scale", iota({2}));
           },
           "ValueError",
           "BatchNorm 'L': \"scale\" holds 2 values, but \"mean\" holds 3; the model file is inconsistent"},
          {"statistics for other channels",
           [&](auto& b) {
             b.op("L", "BatchNorm", {"x"}, {-1, 8, 8, 3});
             // The two arrays agree with each other, so the comparison with the input's 3 channels
             // is reached.
             stats(b, 5, 5);
           },
           "ValueError",
           "BatchNorm 'L': the input has 3 channels, but the statistics hold 5 values; the model file is "
           "inconsistent"},
          {"entry without var",
           [&](auto& b) {
             b.op("L", "BatchNorm", {"x"}, {-1, 8, 8, 3});
             b.weight("L", "mean", iota({3}));
           },
           "ValueError", "BatchNorm 'L': the weights file holds no 'var' for this node (its entry holds 'mean')"},
      },
      {"L", "L_scale", "L_offset", "L_mean", "L_var", "L_eps"});
  // Without weights a 2-D input has no channel entry to size the statistics from.
  ZIdudModelBuilder b;
  b.data_input("x", {1, 16});
  b.op("L", "BatchNorm", {"x"}, {-1, 16});
  Layers r(b);
  // Index 3 is the channel position of an NHWC shape, which [1, 16] does not have. The 2-D model
  // with weights in the test before this one succeeds, because there the length is taken from the
  // mean.
  EXPECT_EQ(r.error_kind, "IndexError");
  EXPECT_EQ(r.error_text, "BatchNorm input shape index 3 out of range (size 2)");
}

// A shape that the operands give a node, disagreeing with the model's record, behind an
// operator passed through unchanged (its result holds its input's shape, not its own): the
// error names that operator as what may be why, in place of blaming the model file. Not
// where no such operator is in front of the node, nor for a mismatch no operand can cause.
TEST(ZIdudWeightedLayers, AMismatchBehindAPassedThroughOperatorNamesIt) {
  // The weights are made for an input of the given channel count, with 4 outputs. Passing 6 makes
  // them fit the record of the Tile but not the 3 channels that really arrive; a bias other than 4
  // breaks the layer by itself.
  const auto conv_on = [](ZIdudModelBuilder& b, const std::string& input, std::int64_t in, std::int64_t bias) {
    auto& c = b.op("L", "Conv", {input}, {-1, 8, 8, 4});
    set_attr_ints(c, "strides", {1, 1, 1, 1});
    set_attr_ints(c, "kernel_shape", {3, 3, in, 4});
    set_attr_bool(c, "use_bias", true);
    b.weight("L", "weights", iota({3, 3, in, 4}));
    b.weight("L", "bias", iota({bias}));
  };
  // Starts with a space and without the operator's name, so that the same ending serves one
  // operator, a list of two, and the check on the Add at the end of the test.
  const std::string may_be_why = " passed through unchanged in front of it (its result takes the shape of its input "
                                 "0, not its own) may be why";
  const std::string channels = "Conv 'L': the input has 3 channels, but the weights expect 6";
  check_failures(
      {
          {"a Conv behind a Tile",
           [&](auto& b) {
             // The model records 6 channels for the Tile, but as it is passed through unchanged,
             // the conv sees the 3 channels of x.
             b.op("u", "Tile", {"x"}, {-1, 8, 8, 6});
             conv_on(b, "u", 6, 4);
           },
           "ValueError", channels + "; the operator 'u' (type Tile)" + may_be_why},
          {"a Conv behind two, one through a Relu",
           [&](auto& b) {
             b.op("u", "Tile", {"x"}, {-1, 8, 8, 6});
             // Recording 3 channels keeps the Relu itself in line with what it is given. With 6
             // the import would stop here and not reach the conv, and the search back through an
             // ordinary operator would go untested.
             b.op("r", "Relu", {"u"}, {-1, 8, 8, 3});  // as computed, behind the Tile
             b.op("v", "Frobnicate", {"r"}, {-1, 8, 8, 6});
             conv_on(b, "v", 6, 4);
           },
           "ValueError", channels + "; the operators 'u' (type Tile), 'v' (type Frobnicate)" + may_be_why},
          {"a Conv imported on demand, behind a Tile listed after it",
           [&](auto& b) {
             // Listed first and reading "L", the Relu makes the conv be imported out of turn, and
             // the conv in turn needs the Tile, which comes last. The message must find the
             // operator whatever the order in the file.
             b.op("r", "Relu", {"L"}, {-1, 8, 8, 4});
             conv_on(b, "u", 6, 4);
             b.op("u", "Tile", {"x"}, {-1, 8, 8, 6});
           },
           "ValueError", channels + "; the operator 'u' (type Tile)" + may_be_why},
          {"a BatchNorm behind a Tile",
           [&](auto& b) {
             b.op("u", "Tile", {"x"}, {-1, 8, 8, 6});
             b.op("L", "BatchNorm", {"u"}, {-1, 8, 8, 6});
             b.weight("L", "mean", iota({6}));
             b.weight("L", "var", iota({6}));
           },
           "ValueError",
           "BatchNorm 'L': the input has 3 channels, but the statistics hold 6 values; the operator 'u' (type Tile)" +
               may_be_why},
          {"a Tile beside the Conv, not in front",
           [&](auto& b) {
             b.data_input("y", {1, 8, 8, 3});
             // The Tile reads y while the conv reads x. An operator that merely exists in the
             // model, off the path to the failing node, must not be named.
             b.op("u", "Tile", {"y"}, {-1, 8, 8, 6});
             conv_on(b, "x", 6, 4);
           },
           "ValueError", channels + "; the model file is inconsistent"},
          {"a bias against its weights behind a Tile",
           [&](auto& b) {
             // The Tile records 3 channels and the weights take 3, so the input fits. What fails
             // is 5 bias values against 4 outputs, which no input shape could cause, and the
             // message keeps blaming the file.
             b.op("u", "Tile", {"x"}, {-1, 8, 8, 3});
             conv_on(b, "u", 3, 5);
           },
           "ValueError", "Conv 'L': the bias holds 5 values, but the layer has 4 output channels; the model file is "
                         "inconsistent"},
      },
      {"L"});
  // A record checked once the node is made (the rule every importer's result passes).
  ZIdudModelBuilder b;
  b.data_input("x", {1, 8, 8, 3});
  b.op("u", "Tile", {"x"}, {-1, 8, 8, 6});
  // Both operands resolve to x, so the sum has 3 channels against the recorded 6. Add reads no
  // weights, which shows that the hint also reaches the general check of results against the
  // record.
  b.op("L", "Add", {"u", "u"}, {1, 8, 8, 6});
  Layers r(b);
  EXPECT_EQ(r.error_text,
            "Add L: its operands give the output shape [1, 8, 8, 3], but the model records [1, 8, 8, 6]; the operator "
            "'u' (type Tile)" +
                may_be_why);
}

// The same for every shape failure behind such an operator: a failed shape check (the
// finding: a Transpose whose permutation meets the shape of the constant a Maximum was
// passed through as) and a shape an operand gives a node that it cannot take. A failure no
// operand shape causes keeps its words.
TEST(ZIdudWeightedLayers, EveryShapeFailureBehindAPassedThroughOperatorNamesIt) {
  // Puts the constant first, so the passed-through result has the constant's shape [5, 5, 6], of
  // rank 3, while the model records a 4-D one. The 150 values are 5 * 5 * 6. The nodes that follow
  // are written for the recorded shape and so fail on the real one.
  const auto maximum = [](ZIdudModelBuilder& b) {
    b.const_float("k", {5, 5, 6}, std::vector<float>(150, 0.5f));
    b.op("u", "Maximum", {"k", "x"}, {-1, 8, 8, 3});
  };
  const std::string may_be_why = "; the operator 'u' (type Maximum) passed through unchanged in front of it (its "
                                 "result takes the shape of its input 0, not its own) may be why";
  // A failed shape check leaves the bare node "L" in the graph; the others add nothing.
  check_failures(
      {
          {"a Transpose behind a Maximum of a constant",
           [&](auto& b) {
             maximum(b);
             // A valid permutation of four dimensions. On rank 3 the allowed entries end at 2, so
             // the 3, at position 2, is the first that names no dimension, which gives the "output
             // dimension 2" of the cause.
             b.const_int("perm", {4}, {2, 1, 3, 0});
             b.op("L", "Transpose", {"u", "perm"}, {-1, 3, 8, 8});
           },
           "ShapePropagationError", "Shape propagation failed at node L",
           "Transpose L: the permutation [2, 1, 3, 0] names no dimension of the input of shape [5, 5, 6] (one in "
           "[-3, 3)) for its output dimension 2" +
               may_be_why},
          {"a Conv of what the Maximum was passed through as",
           [&](auto& b) {
             maximum(b);
             auto& c = b.op("L", "Conv", {"u"}, {-1, 8, 8, 4});
             set_attr_ints(c, "strides", {1, 1, 1, 1});
             set_attr_ints(c, "kernel_shape", {3, 3, 3, 4});
             // The filter would suit the 3 channels that the model records, and no bias is asked
             // for, so the rank of the input is the thing that is wrong.
             b.weight("L", "weights", iota({3, 3, 3, 4}));
           },
           "ValueError",
           "Conv L: its input has the shape [5, 5, 6]; a 2-D convolution takes a 4-D (NHWC) input" + may_be_why},
          {"a Slice past an extent, behind the Maximum and a Relu",
           [&](auto& b) {
             maximum(b);
             // Recorded with the shape that really arrives, so the Relu passes and the failure
             // comes from the Slice behind it.
             b.op("r", "Relu", {"u"}, {5, 5, 6});  // as computed, behind the Maximum
             // On axis 2 the slice would reach 4 + 4 = 8, past the extent of 6. The other two axes
             // start at 0 with size -1, which takes the rest of the axis, so they cannot fail.
             b.const_int("begin", {3}, {0, 0, 4});
             b.const_int("size", {3}, {-1, -1, 4});
             b.op("L", "Slice", {"r", "begin", "size"}, {-1, 8, 8, 4});
           },
           "ValueError", "Slice L: begin 4 and size 4 run past the end of axis 2 of extent 6" + may_be_why},
          {"a grouped Conv behind the Maximum",
           [&](auto& b) {
             maximum(b);
             // The group is refused before the input's rank is looked at, and before the strides
             // and kernel shape that this node does not have. No operand shape plays a part, so
             // the Maximum is not mentioned.
             set_attr_int(b.op("L", "Conv", {"u"}, {-1, 8, 8, 4}), "group", 3);
           },
           "ValueError",
           "Conv L: a grouped convolution (group 3) does not convert; the reader imports ungrouped convolutions only "
           "(group 1), depthwise ones not included"},
      },
      {});
}

}  // namespace
}  // namespace kestrova_qnf::zidud_test
