// Reshape and its forwarders, ExpandDims and Squeeze.
#include <gtest/gtest.h>

#include "kestrova_qnf/zidud_reader/importers/shape_test_support.hpp"

namespace kestrova_qnf::zidud_test {
namespace {

Record reshape_record(const std::string& input, const IntList& shape, bool maintain_format) {
  return Record{{"op", "reshape"}, {"input", input}, {"shape", shape}, {"output_shape", shape},
                {"maintain_format", maintain_format}};
}

TEST(ZIdudReshape, TheRecordedShapeIsTheTarget) {
  struct Case {
    const char* op;
    IntList in;
    IntList declared;
    IntList expected;
  };
  const std::vector<Case> cases = {
      {"Reshape", {1, 10, 10}, {1, 100}, {1, 100}},  // the target operand says [2, 50]
      {"Reshape", {4, 5}, {-1, 20}, {1, 20}},
      {"Reshape", {}, {1}, {1}},
      {"Reshape", {1}, {}, {}},
      {"Flatten", {1, 7, 7, 64}, {1, 3136}, {1, 3136}},
      {"Dropout", {1, 8}, {1, 8}, {1, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.op << " " << Value(c.in).repr());
    ZIdudModelBuilder b;
    tensor(b, "x", c.in);
    ints(b, "target", {2, 50});
    b.op("xi", "Identity", {"x"}, c.in);  // looked through to x
    b.op("r", c.op, {"xi", "target"}, c.declared);
    Imported m(b);
    EXPECT_EQ(m.node("r"), reshape_record("x", c.expected, false));
    EXPECT_EQ(m.graph().predecessors("r"), (std::vector<std::string>{"x"}));
    EXPECT_FALSE(m.graph().has_node("target"));  // unconnected, dropped after the walk
    EXPECT_EQ(m.printed, "Model imported successfully\n");
  }
}

TEST(ZIdudExpandDims, InsertsAUnitDimension) {
  struct Case {
    IntList in;
    std::int32_t axis;
    IntList expected;
  };
  const std::vector<Case> cases = {
      {{2, 3}, 0, {1, 2, 3}},  {{2, 3}, 1, {2, 1, 3}},  {{2, 3}, 2, {2, 3, 1}},
      // Negative axes count insertion points from the end.
      {{2, 3}, -1, {2, 3, 1}}, {{2, 3}, -2, {2, 1, 3}}, {{2, 3}, -3, {1, 2, 3}},
      {{}, 0, {1}},            {{}, -1, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << Value(c.in).repr() << " axis " << c.axis);
    ZIdudModelBuilder b;
    tensor(b, "x", c.in);
    ints(b, "axis", {c.axis});
    b.node("e", "ExpandDims", {"x", "axis"});
    Direct d(b);
    d.import("e");
    EXPECT_EQ(d.graph().node("e"), reshape_record("x", c.expected, true));
    EXPECT_EQ(d.graph().predecessors("e"), (std::vector<std::string>{"x"}));
    EXPECT_EQ(d.graph().out_degree("axis"), 0u);  // left unconnected
  }
}

TEST(ZIdudSqueeze, DropsListedOrAllUnitDimensions) {
  struct Case {
    IntList in;
    IntList dims;
    IntList expected;
  };
  const std::vector<Case> cases = {
      {{1, 4, 1, 3}, {0, 2}, {4, 3}}, {{1, 4, 1, 3}, {}, {4, 3}},    {{1, 4, 1, 3}, {2, 2, 0}, {4, 3}},
      {{1, 4, 1, 3}, {-2}, {1, 4, 3}}, {{1, 4, 1, 3}, {7, -5}, {1, 4, 1, 3}},  // no such dimension
      {{1, 1}, {}, {}},               {{4, 3}, {}, {4, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << Value(c.in).repr() << " " << Value(c.dims).repr());
    ZIdudModelBuilder b;
    tensor(b, "x", c.in);
    auto& s = b.node("s", "Squeeze", {"x"});
    if (!c.dims.empty()) testsupport::set_attr_ints(s, "squeeze_dims", c.dims);
    Imported m(b);
    EXPECT_EQ(m.node("s"), reshape_record("x", c.expected, false));
    EXPECT_TRUE(m.graph().has_edge("x", "s"));
  }
}

}  // namespace
}  // namespace kestrova_qnf::zidud_test
