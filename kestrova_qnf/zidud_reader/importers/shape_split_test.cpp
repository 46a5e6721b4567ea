// Split and Unpack.
#include <gtest/gtest.h>

#include "kestrova_qnf/zidud_reader/importers/shape_test_support.hpp"

namespace kestrova_qnf::zidud_test {
namespace {

using Names = std::vector<std::string>;

Record slice_record(const std::string& input, const IntList& axes, const IntList& begin, const IntList& end,
                    const IntList& shape) {
  return Record{{"op", "slice"}, {"input", input}, {"axes", axes}, {"begin", begin}, {"end", end},
                {"output_shape", shape}};
}

// Each output is its own node, and a consumer of output i reads that node, also when it
// comes before the Split in the file.
TEST(ZIdudSplit, EqualPartsOneNodePerOutput) {
  for (const bool consumer_first : {false, true}) {
    SCOPED_TRACE(consumer_first ? "consumer first" : "split first");
    ZIdudModelBuilder b;
    if (consumer_first) b.op("use2", "Squeeze", {"s:2"}, {2, 4});
    tensor(b, "v", {1, 6, 4});
    ints(b, "axis", {1});
    set_attr_int(b.op("s", "Split", {"axis", "v"}, {1, 2, 4}), "num_split", 3);
    if (!consumer_first) b.op("use2", "Squeeze", {"s:2"}, {2, 4});
    b.op("use0", "Squeeze", {"s"}, {2, 4});
    Imported m(b);
    const IntList axes{0, 1, 2};
    EXPECT_EQ(m.node("s"), slice_record("v", axes, {0, 0, 0}, {1, 2, 4}, {1, 2, 4}));
    EXPECT_EQ(m.node("s:2"), slice_record("v", axes, {0, 4, 0}, {1, 6, 4}, {1, 2, 4}));
    // The part that nothing reads goes after the walk.
    EXPECT_FALSE(m.graph().has_node("s:1"));
    EXPECT_EQ(m.graph().successors("v"), (Names{"s", "s:2"}));
    EXPECT_EQ(m.result.outputs, (Names{"use2", "use0"}));
    EXPECT_EQ(m.graph().predecessors("use2"), Names{"s:2"});
    EXPECT_EQ(m.node("use2").at("input").as_text(), "s:2");
    EXPECT_EQ(m.node("use2").at("output_shape"), Value(IntList{2, 4}));
    EXPECT_EQ(m.graph().predecessors("use0"), Names{"s"});
    EXPECT_FALSE(m.graph().has_node("axis"));
  }
}

TEST(ZIdudSplit, OnePartNegativeAxesAndSharedAxisConstants) {
  {
    ZIdudModelBuilder b;
    tensor(b, "v", {1, 6, 4});
    ints(b, "axis", {-2});  // counts from the end: axis 1
    set_attr_int(b.node("s", "Split", {"axis", "v"}), "num_split", 1);
    Direct d(b);
    d.import("s");
    EXPECT_EQ(d.graph().node("s"), slice_record("v", {0, 1, 2}, {0, 0, 0}, {1, 6, 4}, {1, 6, 4}));
    EXPECT_FALSE(d.graph().has_node("s:1"));
    EXPECT_FALSE(d.graph().has_node("axis"));
  }
  // The axis constant stays for a node that consumes it too, before or after the Split.
  for (const bool user_first : {false, true}) {
    SCOPED_TRACE(user_first ? "user first" : "split first");
    ZIdudModelBuilder b;
    tensor(b, "v", {2, 6});
    ints(b, "axis", {1});
    if (user_first) b.op("use", "Squeeze", {"axis"}, {});
    set_attr_int(b.node("s", "Split", {"axis", "v"}), "num_split", 2);
    if (!user_first) b.op("use", "Squeeze", {"axis"}, {});
    b.op("use1", "Squeeze", {"s:1"}, {2, 3});
    Imported m(b);
    EXPECT_EQ(m.node("axis").at("op").as_text(), "constant");
    EXPECT_EQ(m.graph().successors("axis"), Names{"use"});
    EXPECT_EQ(m.node("s:1").at("begin"), Value(IntList{0, 3}));
  }
}

// Output i: a one-element slice keeping the axis, and a reshape without it under the
// output's name (a slice layer's result keeps every axis).
TEST(ZIdudUnpack, OneElementSlicesWithoutTheAxis) {
  struct Case {
    IntList in;
    std::int64_t axis;
    std::int64_t num;
    std::int64_t stored_axis;
    IntList output_shape;
    bool num_given = true;  // else no "num": one output per element of the axis
  };
  const std::vector<Case> cases = {
      {{3, 5}, 0, 3, 0, {5}},
      {{3, 5}, 1, 5, 1, {3}},
      {{3, 5}, -1, 5, 1, {3}},  // counts from the end
      {{3, 5}, 0, 2, 0, {5}},   // fewer outputs than elements
      {{3, 5}, 0, 0, 0, {}},    // no output
      {{3, 5}, 1, 5, 1, {3}, false},
      {{3, 5}, 0, 3, 0, {5}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "axis " << c.axis << " num " << c.num << (c.num_given ? "" : " (not given)"));
    ZIdudModelBuilder b;
    tensor(b, "v", c.in);
    b.op("vi", "Identity", {"v"}, c.in);  // fetched before the name is taken: v, not vi
    auto& u = b.node("u", "Unpack", {"vi"});
    set_attr_int(u, "axis", c.axis);
    if (c.num_given) set_attr_int(u, "num", c.num);
    Direct d(b);
    d.import("u");
    Names outputs{"vi"};
    for (std::int64_t i = 0; i < c.num; ++i) {
      const std::string name = i == 0 ? "u" : "u:" + std::to_string(i);
      const std::string slice = "u_slice" + std::to_string(i);
      outputs.push_back(slice);
      IntList kept = c.in;
      kept[static_cast<std::size_t>(c.stored_axis)] = 1;
      EXPECT_EQ(d.graph().node(slice), slice_record("v", {c.stored_axis}, {i}, {i + 1}, kept));
      EXPECT_EQ(d.graph().node(name), (Record{{"op", "reshape"}, {"input", slice}, {"shape", c.output_shape},
                                              {"output_shape", c.output_shape}, {"maintain_format", false}}));
      EXPECT_EQ(d.graph().predecessors(name), Names{slice});
    }
    EXPECT_EQ(d.graph().successors("v"), outputs);
    EXPECT_EQ(d.graph().has_node("u:" + std::to_string(c.num)), false);
  }
}

}  // namespace
}  // namespace kestrova_qnf::zidud_test
