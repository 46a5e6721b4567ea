#include <gtest/gtest.h>

#include "kestrova_qnf/onnx_reader/cleanup/cleanup_test_support.hpp"

namespace kestrova_qnf::onnx_cleanup_test {
namespace {

Record with_format(const char* op, const char* format, std::initializer_list<Record::Entry> more = {}) {
  Record r{{"op", op}, {"format", format}};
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

TEST(BackPropagateFormat, KnownLayoutsAndOtherRolesAreLeftAlone) {
  Steps s;
  // An input producer with a layout of its own keeps it.
  s.add("nhwc_src", with_format("reshape", "nhwc"));
  s.add("reader", with_format("relu", "nchw", {{"input", "nhwc_src"}}), {"nhwc_src"});
  // An "nchw" convolution under the `x` of an "nhwc" add keeps its layout (its data is
  // NCHW), and the `y` producer keeps "none".
  s.add("conv", with_format("conv", "nchw"));
  s.add("bias", with_format("constant", "none"));
  s.add("sum", with_format("add", "nhwc", {{"x", "conv"}, {"y", "bias"}}), {"conv", "bias"});
  // A unary node does not hand its layout to its `x`.
  s.add("plain", with_format("reshape", "none"));
  s.add("act", with_format("relu", "nchw", {{"x", "plain"}}), {"plain"});
  // A node without a layout hands nothing on.
  s.add("up", with_format("reshape", "none"));
  s.add("flat", with_format("reshape", "none", {{"input", "up"}}), {"up"});
  const Graph before = s.g;
  s.reader.back_propagate_format();
  for (const auto& name : before.nodes()) EXPECT_EQ(s.node(name), before.node(name)) << name;
}

TEST(BackPropagateFormat, OfTwoInputConsumersTheLaterInTopologicalOrderDecides) {
  Steps s;
  s.add("src", with_format("reshape", "none"));
  s.add("a", with_format("relu", "nchw", {{"input", "src"}}), {"src"});
  s.add("b", with_format("relu", "nhwc", {{"input", "src"}}), {"src"});
  s.reader.back_propagate_format();
  EXPECT_EQ(s.node("src").at("format"), Value("nhwc"));
}

}  // namespace
}  // namespace kestrova_qnf::onnx_cleanup_test
