#include <gtest/gtest.h>

#include <algorithm>

#include "kestrova_qnf/onnx_reader/cleanup/cleanup_test_support.hpp"

namespace kestrova_qnf::onnx_cleanup_test {
namespace {

const IntList kFourD{1, 2, 3, 4};

Record with_format(const char* op, const char* format, std::initializer_list<Record::Entry> more = {},
                   const IntList& shape = kFourD) {
  Record r{{"op", op}, {"format", format}, {"output_shape", shape}};
  for (const auto& [k, v] : more) r.set(k, v);
  return r;
}

TEST(BackPropagateFormat, ALayoutTravelsUpTheInputChain) {
  Steps s;
  s.add("ext", with_format("external", "none"));
  s.add("resh", with_format("reshape", "none", {{"input", "ext"}}), {"ext"});
  s.add("conv", with_format("conv", "nchw", {{"input", "resh"}}), {"resh"});
  s.reader.back_propagate_format();
  EXPECT_EQ(s.node("resh").at("format"), Value("nchw"));
  EXPECT_EQ(s.node("ext").at("format"), Value("nchw"));
}

TEST(BackPropagateFormat, ATransposeSendsItsLayoutBackThroughItsPermutation) {
  struct Case {
    IntList axes;
    const char* layout;
    const char* before;
  };
  for (const Case& c : {Case{{0, 2, 3, 1}, "nhwc", "nchw"}, Case{{0, 3, 1, 2}, "nchw", "nhwc"},
                        Case{{0, 1, 3, 2}, "nchw", "ncwh"}}) {
    Steps s;
    s.add("src", with_format("reshape", "none"));
    s.add("t", with_format("transpose", c.layout, {{"input", "src"}, {"axes", c.axes}}), {"src"});
    s.reader.back_propagate_format();
    EXPECT_EQ(s.node("src").at("format"), Value(c.before)) << c.layout;
  }
}

// Only four-dimensional tensors take a layout: a Gemm in front of a Reshape to 4-D, a 3-D
// Add, or a 5-D tensor held as four (base_shape) keep "none", and so does everything above
// them.
TEST(BackPropagateFormat, OnlyFourDimensionalProducersTakeALayout) {
  Steps s;
  s.add("z", with_format("external", "none", {}, {1, 16}));
  s.add("gemm", with_format("dense", "none", {{"A", "z"}}, {1, 64}), {"z"});
  s.add("stem", with_format("reshape", "none", {{"input", "gemm"}}), {"gemm"});
  s.add("conv", with_format("conv", "nchw", {{"input", "stem"}}), {"stem"});
  s.add("x3", with_format("external", "none", {}, {1, 4, 6}));
  s.add("sum3", with_format("add", "none", {{"x", "x3"}, {"y", "x3"}}, {1, 4, 6}), {"x3"});
  s.add("image", with_format("reshape", "none", {{"input", "sum3"}}), {"sum3"});
  s.add("pool", with_format("max_pool", "nchw", {{"input", "image"}}), {"image"});
  s.add("five", with_format("reshape", "none", {{"base_shape", IntList{1, 1, 2, 3, 4}}}));
  s.add("relu", with_format("relu", "nchw", {{"x", "five"}}), {"five"});
  s.reader.back_propagate_format();
  EXPECT_EQ(s.node("stem").at("format"), Value("nchw"));
  EXPECT_EQ(s.node("gemm").at("format"), Value("none"));
  EXPECT_EQ(s.node("image").at("format"), Value("nchw"));
  EXPECT_EQ(s.node("sum3").at("format"), Value("none"));
  EXPECT_EQ(s.node("five").at("format"), Value("none"));
}

// An element-wise node hands its layout to the operands of its own shape, under `x` and `y`;
// an operand that broadcasts ([C, 1, 1], say) keeps "none".
TEST(BackPropagateFormat, ElementWiseNodesHandTheirLayoutToOperandsOfTheirShape) {
  Steps s;
  s.add("image", with_format("external", "none"));
  s.add("mean", with_format("constant", "none", {}, {2, 1, 1}));
  s.add("centred", with_format("sub", "none", {{"x", "image"}, {"y", "mean"}}), {"image", "mean"});
  s.add("other", with_format("external", "none"));
  s.add("sum", with_format("add", "none", {{"x", "centred"}, {"y", "other"}}), {"centred", "other"});
  s.add("conv", with_format("conv", "nchw", {{"input", "sum"}}), {"sum"});
  s.reader.back_propagate_format();
  for (const char* name : {"sum", "centred", "other", "image"}) {
    EXPECT_EQ(s.node(name).at("format"), Value("nchw")) << name;
  }
  EXPECT_EQ(s.node("mean").at("format"), Value("none"));
}

TEST(BackPropagateFormat, KnownLayoutsAndOtherRolesAreLeftAlone) {
  Steps s;
  // An input producer with a layout of its own keeps it.
  s.add("nhwc_src", with_format("reshape", "nhwc"));
  s.add("reader", with_format("relu", "nchw", {{"input", "nhwc_src"}}), {"nhwc_src"});
  // An "nchw" convolution under the `x` of an "nhwc" add keeps its layout (its data is
  // NCHW), and the `y` producer of another shape keeps "none".
  s.add("conv", with_format("conv", "nchw"));
  s.add("bias", with_format("constant", "none", {}, {4}));
  s.add("sum", with_format("add", "nhwc", {{"x", "conv"}, {"y", "bias"}}), {"conv", "bias"});
  // Operands under other roles are not followed.
  s.add("weights", with_format("constant", "none"));
  s.add("layer", with_format("conv", "nchw", {{"input", "conv"}, {"filter", "weights"}}),
        {"conv", "weights"});
  s.add("a", with_format("reshape", "none"));
  s.add("product", with_format("matmul", "nchw", {{"A", "a"}}), {"a"});
  // A node without a layout hands nothing on.
  s.add("up", with_format("reshape", "none"));
  s.add("flat", with_format("reshape", "none", {{"input", "up"}}), {"up"});
  const Graph before = s.g;
  s.reader.back_propagate_format();
  for (const auto& name : before.nodes()) EXPECT_EQ(s.node(name), before.node(name)) << name;
}

// A producer decides once all its readers have offered their layouts, whatever the order of
// the nodes: "nchw" when any reader offers it, else the one layout every reader offers, else
// "none". A transpose of no layout ("none" is no layout, though of four letters) offers
// nothing. Each case is tried with its readers in both orders.
TEST(BackPropagateFormat, EveryReaderIsHeardWhateverTheNodeOrder) {
  struct Reader {
    const char* op;
    const char* format;
    IntList axes = {};  // a transpose's
  };
  struct Case {
    const char* what;
    std::vector<Reader> readers;
    const char* decided;  // src's layout, and ext's behind it
  };
  const Reader conv{"conv", "nchw"};
  const std::vector<Case> cases = {
      {"a transpose of no layout and a conv", {{"transpose", "none", {1, 0, 3, 2}}, conv}, "nchw"},
      {"a relu in NHWC and a conv", {{"relu", "nhwc"}, conv}, "nchw"},
      {"a transpose that sends NCHW back and a relu in NHWC", {{"transpose", "nhwc", {0, 2, 3, 1}}, {"relu", "nhwc"}},
       "nchw"},
      {"two transposes that agree", {{"transpose", "nhwc", {0, 2, 3, 1}}, {"transpose", "nchw", {0, 1, 2, 3}}}, "nchw"},
      {"two relus in NHWC", {{"relu", "nhwc"}, {"relu", "nhwc"}}, "nhwc"},
      {"relus in two other layouts", {{"relu", "nhwc"}, {"relu", "ncwh"}}, "none"},
  };
  for (const Case& c : cases) {
    for (const bool reversed : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (reversed ? ", reversed" : ""));
      Steps s;
      s.add("ext", with_format("external", "none"));
      s.add("src", with_format("relu", "none", {{"x", "ext"}}), {"ext"});
      std::vector<Reader> readers = c.readers;
      if (reversed) std::reverse(readers.begin(), readers.end());
      for (std::size_t i = 0; i < readers.size(); ++i) {
        Record r = with_format(readers[i].op, readers[i].format, {{"input", "src"}});
        if (!readers[i].axes.empty()) r.set("axes", readers[i].axes);
        s.add("r" + std::to_string(i), r, {"src"});
      }
      s.reader.back_propagate_format();
      EXPECT_EQ(s.node("src").at("format"), Value(c.decided));
      EXPECT_EQ(s.node("ext").at("format"), Value(c.decided));
    }
  }
}

}  // namespace
}  // namespace kestrova_qnf::onnx_cleanup_test
