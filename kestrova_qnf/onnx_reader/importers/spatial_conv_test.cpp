// Conv and ConvTranspose (and the windows they share with pooling), on models run through
// the reader.
#include <gtest/gtest.h>

#include "kestrova_qnf/onnx_reader/importers/compute_test_support.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

// One model: input x [1, 3, in, 8], and a Conv with filter [4, 3, kernel, 1] or a pooling
// node with that kernel.
ModelBytes window_model(const std::string& op, std::int64_t in, std::int64_t kernel,
                        std::vector<onnx::AttributeProto> attrs) {
  // The filter's shape gives a Conv its kernel, while a pooling node needs the kernel_shape
  // attribute. Both windows are kernel rows by one column, so one list of window attributes serves
  // either operator.
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 3, in, 8});
  if (op == "Conv") {
    b.initializer(counting("w", {4, 3, kernel, 1}));
    b.node(op, {"x", "w"}, {"y"}, attrs);
  } else {
    // attrs is a copy, so this entry does not reach the caller's list, which is used again for the
    // next operator.
    attrs.push_back(attribute("kernel_shape", Ints{kernel, 1}));
    b.node(op, {"x"}, {"y"}, attrs);
  }
  b.output("y");
  return b.finish();
}

// Height only; the width has extent 8, kernel 1 and stride 1 throughout.
TEST(ONNXConvAndPooling, OutputExtentsAndAutomaticPadding) {
  struct Case {
    const char* what;
    std::int64_t in, kernel, stride, dilation;
    Ints pads;             // [top, bottom] of "pads" (left and right 0); empty: none
    const char* auto_pad;  // nullptr: none
    bool pads_first;       // "pads" before "auto_pad" in the node
    std::int64_t head, tail, conv_out, pool_out;  // pool_out 0: refused
  };
  // Without automatic padding, "pads" gives 10 + 1 + 2 - 3 + 1 = 11 rows. Under SAME, 224 rows at
  // stride 2 aim for 112, which needs (112 - 1) * 2 + 3 - 224 = 1 row of padding, put at the tail
  // by SAME_UPPER and at the head by SAME_LOWER. With dilation 2 the kernel spans 5 rows, and the
  // total of 4 splits into 2 and 2. In "trunc against floor", (2 - 3) / 2 is 0 truncated and -1
  // floored; adding 1 gives the 1 expected of Conv and the 0 that marks a refused pool.
  const std::vector<Case> cases = {
      {"plain", 32, 3, 1, 1, {}, nullptr, true, 0, 0, 30, 30},
      {"pads", 10, 3, 1, 1, {1, 2}, nullptr, true, 1, 2, 11, 11},
      {"exact division", 7, 2, 2, 1, {}, nullptr, true, 0, 0, 3, 3},
      {"trunc against floor", 2, 3, 2, 1, {}, nullptr, true, 0, 0, 1, 0},
      {"SAME_UPPER, odd total", 224, 3, 2, 1, {}, "SAME_UPPER", true, 0, 1, 112, 112},
      {"SAME_LOWER, odd total", 224, 3, 2, 1, {}, "SAME_LOWER", true, 1, 0, 112, 112},
      {"dilated (pooling has no dilation)", 16, 3, 1, 2, {}, "SAME_UPPER", true, 2, 2, 16, 0},
      {"SAME_UPPER, unpadded 5", 7, 3, 1, 1, {}, "SAME_UPPER", true, 1, 1, 7, 7},
      {"positive total replaces pads before", 8, 3, 1, 1, {3, 3}, "SAME_UPPER", true, 1, 1, 8, 8},
      {"positive total replaces pads after", 8, 3, 1, 1, {3, 3}, "SAME_UPPER", false, 1, 1, 8, 8},
      {"total 0 keeps pads", 8, 1, 1, 1, {3, 3}, "SAME_UPPER", false, 3, 3, 14, 14},
      {"negative total keeps pads", 224, 1, 2, 1, {}, "SAME_LOWER", true, 0, 0, 112, 112},
      {"VALID keeps pads", 10, 3, 1, 1, {1, 1}, "VALID", true, 1, 1, 10, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<onnx::AttributeProto> attrs = {attribute("strides", Ints{c.stride, 1})};
    if (c.dilation != 1) attrs.push_back(attribute("dilations", Ints{c.dilation, 1}));
    // ONNX lists the pads of both axes before the data and then those after it: top, left, bottom,
    // right. The function reads two entries of c.pads, so it may be called only when that list is
    // not empty.
    const auto pads = [&] { attrs.push_back(attribute("pads", Ints{c.pads[0], 0, c.pads[1], 0})); };
    if (!c.pads.empty() && c.pads_first) pads();
    if (c.auto_pad) attrs.push_back(attribute("auto_pad", c.auto_pad));
    // Automatic padding replaces given pads when its total is positive and leaves them when it is
    // 0 or negative. Writing "pads" on either side of "auto_pad" checks that the result does not
    // hang on the order of the attributes.
    if (!c.pads.empty() && !c.pads_first) pads();

    AsImported conv(window_model("Conv", c.in, c.kernel, attrs), nchw());
    const Record& y = conv.node("y");
    EXPECT_EQ(y.at("head").as_int_list(), (IntList{c.head, 0}));
    EXPECT_EQ(y.at("tail").as_int_list(), (IntList{c.tail, 0}));
    EXPECT_EQ(y.at("output_shape").as_int_list(), (IntList{1, 4, c.conv_out, 8}));

    for (const char* op : {"MaxPool", "AveragePool"}) {
      SCOPED_TRACE(op);
      const ModelBytes pool = window_model(op, c.in, c.kernel, attrs);
      if (c.pool_out == 0) {
        // A pool_out of 0 marks a refusal, expected for the dilated window and for the kernel of 3
        // over 2 rows, both of which Conv accepts.
        import_error<ValueError>(pool, nchw());
        continue;
      }
      AsImported m(pool, nchw());
      const Record& p = m.node("y");
      // The pads are compared with the Conv record and not with the table, so the two importers
      // must agree on the same window. The channels differ: pooling keeps the input's 3, while the
      // Conv takes 4 from its filter.
      EXPECT_EQ(p.at("head"), y.at("head"));
      EXPECT_EQ(p.at("tail"), y.at("tail"));
      EXPECT_EQ(p.at("output_shape").as_int_list(), (IntList{1, 3, c.pool_out, 8}));
    }
  }
}

TEST(ONNXConv, NodeEdgesAndBias) {
  // The initializer "b" is in the model whatever the inputs are, with one value per output
  // channel. It becomes an operand only when the node lists it, so the cases without a bias also
  // show that its mere presence adds no key or edge.
  const auto model = [](std::vector<std::string> inputs, std::vector<onnx::AttributeProto> attrs,
                        IntList filter = {16, 3, 3, 3}) {
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 3, 32, 32});
    b.initializer(counting("w", filter));
    b.initializer(counting("b", {filter[0]}));
    b.node("Conv", inputs, {"y"}, attrs);
    b.output("y");
    return b.finish();
  };
  AsImported plain(model({"x", "w"}, {}));  // an input marked "none" still gives "nchw"
  // The whole record is compared, so an extra key fails the test as surely as a wrong value. This
  // also pins the defaults taken for absent attributes: stride and dilation 1, no pads, one group.
  // The extent is 32 - 3 + 1 = 30.
  EXPECT_EQ(plain.node("y"), (Record{{"op", "conv"},
                                     {"input", "x"},
                                     {"filter", "w"},
                                     {"dilation", IntList{1, 1}},
                                     {"stride", IntList{1, 1}},
                                     {"head", IntList{0, 0}},
                                     {"tail", IntList{0, 0}},
                                     {"groups", 1},
                                     {"datatype", dtypes::float32},
                                     {"format", "nchw"},
                                     {"output_shape", IntList{1, 16, 30, 30}}}));
  EXPECT_EQ(plain.graph().predecessors("y"), (std::vector<std::string>{"x", "w"}));
  // The filter keeps its ONNX order: output channels, input channels per group, height, width.
  EXPECT_EQ(plain.node("w").at("output_shape").as_int_list(), (IntList{16, 3, 3, 3}));

  AsImported biased(model({"x", "w", "b"}, {}));
  EXPECT_EQ(biased.node("y").at("bias").as_text(), "b");
  // The order matters in this comparison: input and filter are linked when the node is added, and
  // import_Conv adds the bias edge after them.
  EXPECT_EQ(biased.graph().predecessors("y"), (std::vector<std::string>{"x", "w", "b"}));

  // An omitted bias (empty name) is no operand: no key, no edge, no node named "".
  AsImported omitted(model({"x", "w", ""}, {}));
  EXPECT_FALSE(omitted.node("y").contains("bias"));
  EXPECT_EQ(omitted.graph().in_degree("y"), 2u);
  EXPECT_FALSE(omitted.graph().has_node(""));

  // Each of the 32 groups reads one input channel, so the filter's second extent is 1 and 1 * 32
  // matches the input's 32 channels. The extent is 112 - 3 + 1 = 110.
  ONNXModelBuilder depthwise;
  depthwise.input("x", TP::FLOAT, {1, 32, 112, 112});
  depthwise.initializer(counting("w", {32, 1, 3, 3}));
  depthwise.node("Conv", {"x", "w"}, {"y"}, {attribute("group", 32)});
  depthwise.output("y");
  AsImported dw(depthwise.finish());
  EXPECT_EQ(dw.node("y").at("groups").as_int(), 32);
  EXPECT_EQ(dw.node("y").at("output_shape").as_int_list(), (IntList{1, 32, 110, 110}));
}

TEST(ONNXConv, InconsistentOperandsAreRefused) {
  struct Case {
    const char* what;
    IntList filter;
    std::int64_t bias_size;  // 0: no bias
    std::int64_t group;
    const char* message;
  };
  // The input has 3 channels throughout, and each case breaks one agreement. In the third, 2
  // groups of 1 channel account for 2 of the 3. Group 0 is refused by groups_of, before the
  // channels are compared.
  const std::vector<Case> cases = {
      {"filter for 4 input channels", {16, 4, 3, 3}, 0, 1, "the input has 3 channels"},
      {"bias of 8 for 16 channels", {16, 3, 3, 3}, 8, 1, "the bias holds 8 values"},
      {"groups that do not match", {16, 1, 3, 3}, 0, 2, "2 groups of 1"},
      {"group 0", {16, 3, 3, 3}, 0, 0, "\"group\" is 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 3, 8, 8});
    b.initializer(counting("w", c.filter));
    std::vector<std::string> inputs{"x", "w"};
    if (c.bias_size > 0) {
      b.initializer(counting("b", {c.bias_size}));
      inputs.push_back("b");
    }
    b.node("Conv", inputs, {"y"}, {attribute("group", c.group)});
    b.output("y");
    const std::string error = import_error<ValueError>(b.finish());
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    // The message must also name the node's output, so that the user can find the layer in the
    // model.
    EXPECT_NE(error.find("'y'"), std::string::npos) << error;
  }
  ONNXModelBuilder missing;  // a filter that no node produced
  missing.input("x", TP::FLOAT, {1, 3, 8, 8});
  missing.node("Conv", {"x", "nowhere"}, {"y"});
  missing.output("y");
  EXPECT_EQ(import_error<ValueError>(missing.finish()),
            "node 0 (Conv 'y_node') reads 'nowhere', which no input, initializer or node defines");
}

TEST(ONNXConvTranspose, OutputShapes) {
  struct Case {
    const char* what;
    IntList input, filter;
    std::vector<onnx::AttributeProto> attrs;
    IntList head, tail, output_shape;
  };
  // Filters are in the order [in, out / groups, height, width]. "strides and pads" gives 2 * 55 +
  // 4 - 1 - 1 = 112. Under SAME, a kernel of 3 gives 2 * 55 + 3 = 113 rows for a target of 112, so
  // one is cut: from the tail for SAME_UPPER, from the head for SAME_LOWER. Output padding 1 turns
  // the tail from 1 into 0, and the extent is 2 * 4 + 3 - 1 - 1 + 1 = 10. For "output_shape" {10,
  // 9} the full extent is 11, so the height loses 1, at the head, and the width 1 at either end.
  const std::vector<Case> cases = {
      {"strides and pads",
       {1, 64, 56, 56},
       {64, 32, 4, 4},
       {attribute("strides", Ints{2, 2}), attribute("pads", Ints{1, 1, 1, 1})},
       {1, 1},
       {1, 1},
       {1, 32, 112, 112}},
      {"no attributes", {1, 8, 10, 10}, {8, 4, 3, 3}, {}, {0, 0}, {0, 0}, {1, 4, 12, 12}},
      {"SAME_UPPER gives in * stride",
       {1, 8, 56, 7},
       {8, 4, 3, 3},
       {attribute("strides", Ints{2, 2}), attribute("auto_pad", "SAME_UPPER")},
       {0, 0},
       {1, 1},
       {1, 4, 112, 14}},
      {"SAME_LOWER puts the odd unit first",
       {1, 8, 56, 56},
       {8, 4, 3, 3},
       {attribute("strides", Ints{2, 2}), attribute("auto_pad", "SAME_LOWER")},
       {1, 1},
       {0, 0},
       {1, 4, 112, 112}},
      {"SAME with nothing to pad",
       {1, 8, 56, 56},
       {8, 4, 2, 2},
       {attribute("strides", Ints{2, 2}), attribute("auto_pad", "SAME_UPPER")},
       {0, 0},
       {0, 0},
       {1, 4, 112, 112}},
      {"groups multiply the filter's channels",
       {1, 64, 5, 5},
       {64, 16, 3, 3},
       {attribute("group", 2)},
       {0, 0},
       {0, 0},
       {1, 32, 7, 7}},
      {"output padding is taken off the tail",
       {1, 8, 5, 5},
       {8, 4, 3, 3},
       {attribute("strides", Ints{2, 2}), attribute("pads", Ints{1, 1, 1, 1}),
        attribute("output_padding", Ints{1, 1})},
       {1, 1},
       {0, 0},
       {1, 4, 10, 10}},
      {"output_shape makes the pads, the odd unit first",
       {1, 8, 5, 5},
       {8, 4, 3, 3},
       {attribute("strides", Ints{2, 2}), attribute("output_shape", Ints{10, 9})},
       {1, 1},
       {0, 1},
       {1, 4, 10, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, dims_of(c.input));
    b.initializer(counting("w", c.filter));
    b.node("ConvTranspose", {"x", "w"}, {"y"}, c.attrs);
    b.output("y");
    AsImported m(b.finish());
    const Record& y = m.node("y");
    EXPECT_EQ(y.at("op").as_text(), "transpose_conv");
    EXPECT_EQ(y.at("format").as_text(), "nchw");
    EXPECT_EQ(y.at("head").as_int_list(), c.head);
    EXPECT_EQ(y.at("tail").as_int_list(), c.tail);
    EXPECT_EQ(y.at("output_shape").as_int_list(), c.output_shape);
  }
}

TEST(ONNXConvTranspose, ShapesItCannotExpressAreRefused) {
  struct Case {
    const char* what;
    std::vector<onnx::AttributeProto> attrs;
  };
  // The full result is 4 + 3 = 7 rows and columns. Output padding 1 would take the tail from 0 to
  // -1, and a requested 8 would need padding of -1. Three entries are neither height and width nor
  // a whole shape. In the last case 7 by 7 agrees, so the 5 channels against the filter's 4 are
  // the sole reason to refuse.
  const std::vector<Case> cases = {
      {"output padding beyond the tail", {attribute("output_padding", Ints{1, 0})}},
      {"output_shape larger than the full result", {attribute("output_shape", Ints{8, 8})}},
      {"output_shape of three entries", {attribute("output_shape", Ints{1, 7, 7})}},
      {"output_shape of other channels", {attribute("output_shape", Ints{1, 5, 7, 7})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 8, 5, 5});
    b.initializer(counting("w", {8, 4, 3, 3}));
    b.node("ConvTranspose", {"x", "w"}, {"y"}, c.attrs);
    b.output("y");
    import_error<ValueError>(b.finish());
  }
}

// The deconv2d layer has neither groups nor dilation: a grouped or dilated ConvTranspose
// reads an expanded copy of its filter, [in, out, (k - 1) * d + 1, ...], zero between the
// taps and outside each input channel's group, which computes the same; a filter that is
// not a float32 constant cannot be expanded and is refused by name.
TEST(ONNXConvTranspose, GroupsAndDilationsReadAnExpandedFilter) {
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 4, 3, 3});
  b.initializer(counting("w", {4, 1, 2, 2}));  // 2 groups of 2 input channels, 1 output each
  b.node("ConvTranspose", {"x", "w"}, {"y"},
         {attribute("group", 2), attribute("dilations", Ints{2, 1})});
  b.output("y");
  AsImported m(b.finish());
  const Record& y = m.node("y");
  EXPECT_EQ(y.at("filter").as_text(), "y_ks_expanded_filter");
  // Groups and dilation are now built into the filter, so the node must carry neither; keeping
  // them would apply them twice.
  EXPECT_EQ(y.at("groups").as_int(), 1);
  EXPECT_EQ(y.at("dilation").as_int_list(), (IntList{1, 1}));
  // The dilated kernel spans (2 - 1) * 2 + 1 = 3 rows, so the height is 2 + 3 = 5 and the width 2
  // + 2 = 4. One output channel for each of 2 groups makes 2.
  EXPECT_EQ(y.at("output_shape").as_int_list(), (IntList{1, 2, 5, 4}));
  const NdArray& e = m.node("y_ks_expanded_filter").at("np_tensor").as_array();
  // The test stops here on another shape, because the loops below turn their indices into flat
  // positions that hold for these extents alone.
  ASSERT_EQ(e.shape(), (Shape{4, 2, 3, 2}));
  for (std::int64_t ci = 0; ci < 4; ++ci) {
    for (std::int64_t co = 0; co < 2; ++co) {
      for (std::int64_t a = 0; a < 3; ++a) {
        for (std::int64_t bb = 0; bb < 2; ++bb) {
          // Input channels 0 and 1 feed output 0, and channels 2 and 3 feed output 1. Down the
          // height the taps stand in rows 0 and 2, with the zero row 1 between them.
          const bool tap = co == ci / 2 && a % 2 == 0;
          // The filter's values count from 1, four to an input channel. The last position, with ci
          // 3, co 1, a 2 and bb 1, holds 3 * 4 + 1 * 2 + 1 + 1 = 16, the last of the 16 values.
          const double want = tap ? static_cast<double>(ci * 4 + (a / 2) * 2 + bb + 1) : 0.0;
          EXPECT_EQ(e.get_double(((ci * 2 + co) * 3 + a) * 2 + bb), want)
              << ci << " " << co << " " << a << " " << bb;
        }
      }
    }
  }
  // The node is linked to the expanded copy in place of "w", which is no longer one of its
  // operands.
  EXPECT_EQ(m.graph().predecessors("y"), (TextList{"x", "y_ks_expanded_filter"}));

  ONNXModelBuilder computed;
  computed.input("x", TP::FLOAT, {1, 4, 3, 3});
  // Here the filter is a model input, so there are no values to lay out. The 4 groups fit the 4
  // input channels, which leaves the filter as the reason for the refusal.
  computed.input("w", TP::FLOAT, {4, 1, 2, 2});
  computed.node("ConvTranspose", {"x", "w"}, {"y"}, {attribute("group", 4)});
  computed.output("y");
  const std::string error = import_error<ValueError>(computed.finish());
  // Searching backwards from position 0 can match only at the start, so this checks the beginning
  // of the message.
  EXPECT_EQ(error.rfind("ConvTranspose node 'y_node' (output 'y'): with \"group\" 4", 0), 0u) << error;
  EXPECT_NE(error.find("its filter 'w' must be a float32 constant"), std::string::npos) << error;
}

// Windows run over the height and width of 4-D tensors: an input or filter of another rank
// (also a 5-D one held as four under the five-dimension rule) is refused by its rank, with
// or without window attributes.
TEST(ONNXConvAndPooling, InputsOfOtherRanksAreRefusedByRank) {
  struct Case {
    const char* what;
    const char* op;
    IntList input;
    IntList filter;  // empty: a pooling operator
    std::vector<onnx::AttributeProto> attrs;
  };
  // The 3-D cases start with an extent of 1, so the reader can hold them as four, and their record
  // then looks like a 4-D tensor. The held ConvTranspose would even have matching channels: the
  // input becomes [1, 4, 8, 8] and the filter [4, 3, 3, 3]. Its refusal therefore has to come from
  // the rank the model gave.
  const std::vector<Case> cases = {
      {"a 1-D Conv", "Conv", {1, 3, 16}, {4, 3, 3}, {}},
      {"a 3-D Conv held as 4-D", "Conv", {1, 3, 4, 8, 8}, {1, 3, 3, 3, 3}, {}},
      {"a 1-D ConvTranspose", "ConvTranspose", {1, 3, 16}, {3, 4, 3}, {}},
      {"a 3-D ConvTranspose held as 4-D", "ConvTranspose", {1, 1, 4, 8, 8}, {1, 4, 3, 3, 3}, {}},
      {"a 1-D MaxPool", "MaxPool", {1, 3, 16}, {}, {attribute("kernel_shape", Ints{2})}},
      {"a 3-D AveragePool", "AveragePool", {1, 3, 4, 8, 8}, {}, {attribute("kernel_shape", Ints{2, 2, 2})}},
      {"a 3-D GlobalAveragePool", "GlobalAveragePool", {1, 3, 4, 8, 8}, {}, {}},
      {"a 1-D GlobalMaxPool", "GlobalMaxPool", {1, 3, 16}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, dims_of(c.input));
    std::vector<std::string> inputs{"x"};
    if (!c.filter.empty()) {
      b.initializer(counting("w", c.filter));
      inputs.push_back("w");
    }
    b.node(c.op, inputs, {"y"}, c.attrs);
    b.output("y");
    const std::string error = import_error<ValueError>(b.finish());
    EXPECT_EQ(error.rfind(std::string(c.op) + " node 'y_node' (output 'y'): ", 0), 0u) << error;
    // The refusal may speak of a tensor's dimensions or of an attribute's entries, as either shows
    // that the count of axes is at fault.
    EXPECT_TRUE(error.find("dimensions") != std::string::npos ||
                error.find("entries") != std::string::npos)
        << error;
  }
}

TEST(ONNXConvTranspose, BiasAndWholeOutputShape) {
  // The bias input given, omitted by an empty name, or of the wrong length; a four-entry
  // "output_shape" whose channels agree.
  struct Case {
    const char* what;
    std::vector<std::string> inputs;
    Ints bias;  // the initializer "b"
    std::vector<onnx::AttributeProto> attrs;
    bool refused;
  };
  // The extents are 4 + 3 = 7, so the whole output_shape asks for no padding and its 4 channels
  // agree with the filter. The initializer "b" is present even where the node omits it, so a bias
  // taken by mistake would show.
  const std::vector<Case> cases = {
      {"bias", {"x", "w", "b"}, {4}, {}, false},
      {"omitted bias", {"x", "w", ""}, {4}, {}, false},
      {"bias of 5 for 4 channels", {"x", "w", "b"}, {5}, {}, true},
      {"whole output_shape", {"x", "w", "b"}, {4}, {attribute("output_shape", Ints{1, 4, 7, 7})},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 8, 5, 5});
    b.initializer(counting("w", {8, 4, 3, 3}));
    b.initializer(counting("b", c.bias));
    b.node("ConvTranspose", c.inputs, {"y"}, c.attrs);
    b.output("y");
    if (c.refused) {
      const std::string error = import_error<ValueError>(b.finish());
      EXPECT_NE(error.find("ConvTranspose"), std::string::npos) << error;
      continue;
    }
    AsImported m(b.finish());
    const Record& y = m.node("y");
    EXPECT_EQ(y.at("output_shape").as_int_list(), (IntList{1, 4, 7, 7}));
    // Each case lists three inputs, the third of them empty when the bias is omitted.
    const bool biased = c.inputs[2] == "b";
    EXPECT_EQ(y.contains("bias"), biased);
    // The bias comes last because its edge is added after those of the input and the filter.
    EXPECT_EQ(m.graph().predecessors("y"),
              (biased ? TextList{"x", "w", "b"} : TextList{"x", "w"}));
    EXPECT_FALSE(m.graph().has_node(""));
  }
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
