// Slice and StridedSlice. Besides the stored bounds, every case cuts a tensor by the node
// as a slice layer reads it and compares with the elements the operator takes.
#include <gtest/gtest.h>

#include <numeric>

#include "kestrova_qnf/zidud_reader/importers/shape_test_support.hpp"

namespace kestrova_qnf::zidud_test {
namespace {

using Names = std::vector<std::string>;
using Range = std::pair<std::int64_t, std::int64_t>;

// Checks the bounds that Slice and StridedSlice store, both as numbers and by the elements they
// select. The arrays made here hold 0, 1, 2 and so on, so each element is distinct and two cuts
// are equal only if they took the same positions. One cut follows the imported node, the other
// follows ranges written out by hand in the case, so a wrong bound cannot confirm itself. Further
// tests cover refused bounds, the extra reshape for shrunk axes, and what happens to shared
// constants and taken names.
NdArray counting(const IntList& shape) {
  std::vector<std::int64_t> v(static_cast<std::size_t>(checked_numel(shape)));
  std::iota(v.begin(), v.end(), 0);
  return NdArray::from_ints(dtypes::int32, v, shape);
}

// A slice node applied to `data` as the QNF slice layer reads it: on each listed axis the
// positions [begin, end), 0 <= begin <= end <= extent (never counted from the end); other
// axes whole.
NdArray cut_by_node(const Record& node, const NdArray& data) {
  const IntList axes = node.at("axes").to_int_list();
  const IntList begin = node.at("begin").to_int_list();
  const IntList end = node.at("end").to_int_list();
  // Starts with one default spec per dimension, which takes the axis whole; the loop replaces
  // those the node lists.
  std::vector<SliceSpec> specs(static_cast<std::size_t>(data.ndim()));
  for (std::size_t k = 0; k < axes.size(); ++k) {
    const std::int64_t extent = data.shape()[static_cast<std::size_t>(axes[k])];
    // This expectation does not stop the test, so the cut below still runs with the bounds as
    // stored.
    EXPECT_TRUE(0 <= begin[k] && begin[k] <= end[k] && end[k] <= extent)
        << "axis " << axes[k] << ": [" << begin[k] << ", " << end[k] << ") of " << extent;
    specs[static_cast<std::size_t>(axes[k])] = {begin[k], end[k]};
  }
  return slice(data, specs);
}

// The elements the operator takes: [start, stop) on each axis, trailing axes whole.
NdArray expected_cut(const NdArray& data, const std::vector<Range>& ranges) {
  std::vector<SliceSpec> specs;
  for (const auto& [start, stop] : ranges) specs.push_back({start, stop});
  return slice(data, specs);
}

TEST(ZIdudSlice, BeginAndSizeBecomeBounds) {
  struct Case {
    IntList in;
    std::vector<std::int32_t> begin, size;
    IntList stored_begin, end, output_shape;
    std::vector<Range> takes;
  };
  // Stored bounds are resolved positions. For an extent of 5, begin -2 becomes 3 and size -1 sets
  // the end to 5, giving 2 elements; begin -3 with size 2 becomes [2, 4). For {4, 6} with one
  // listed axis, the node lists axis 0 alone while output_shape still ends with the 6.
  const std::vector<Case> cases = {
      {{1, 4, 4, 3}, {0, 1, 1, 0}, {1, 2, 2, 3}, {0, 1, 1, 0}, {1, 3, 3, 3}, {1, 2, 2, 3},
       {{0, 1}, {1, 3}, {1, 3}, {0, 3}}},
      {{5, 3}, {2, 0}, {-1, 3}, {2, 0}, {5, 3}, {3, 3}, {{2, 5}, {0, 3}}},  // a size of -1: to the end
      {{5}, {1}, {2}, {1}, {3}, {2}, {{1, 3}}},
      {{5}, {-2}, {-1}, {3}, {5}, {2}, {{3, 5}}},  // the rest of the axis from a negative begin
      {{5}, {-3}, {2}, {2}, {4}, {2}, {{2, 4}}},
      {{4, 6}, {1}, {2}, {1}, {3}, {2, 6}, {{1, 3}}},  // the axis past begin is taken whole
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << Value(c.in).repr() << " " << Value(IntList(c.begin.begin(), c.begin.end())).repr());
    ZIdudModelBuilder b;
    tensor(b, "x", c.in);
    ints(b, "begin", c.begin);
    ints(b, "size", c.size);
    b.op("sl", "Slice", {"x", "begin", "size"}, {7, 7, 7});  // the recorded shape is not read
    Direct d(b);
    d.import("sl");
    IntList axes(c.begin.size());
    std::iota(axes.begin(), axes.end(), 0);
    const Record& node = d.graph().node("sl");
    EXPECT_EQ(node, (Record{{"op", "slice"}, {"input", "x"}, {"axes", axes},
                            {"begin", c.stored_begin}, {"end", c.end},
                            {"output_shape", c.output_shape}}));
    EXPECT_EQ(d.graph().predecessors("sl"), Names{"x"});
    // Slice leaves its constants in the graph without an edge, whereas StridedSlice removes those
    // that nobody consumes.
    for (const char* constant : {"begin", "size"}) EXPECT_EQ(d.graph().out_degree(constant), 0u);
    const NdArray data = counting(c.in);
    const NdArray cut = cut_by_node(node, data);
    EXPECT_EQ(cut.shape(), c.output_shape);
    EXPECT_TRUE(array_equal(cut, expected_cut(data, c.takes)));
  }
}

// Bounds that a slice node cannot hold, or that take elements the input does not have, are
// refused before the node is added.
TEST(ZIdudSlice, BoundsOutsideTheAxisAreRefused) {
  struct Case {
    std::vector<std::int32_t> begin, size;
    const char* message;
  };
  // On each axis the begin is checked before the size, so begin 4 on an extent of 4 is refused
  // even with size -1. Begin -1 becomes 3, which leaves one element, too few for size 2. The
  // messages quote begin as the operand gives it, not as resolved.
  const std::vector<Case> cases = {
      {{0, 2}, {1, 10}, "Slice sl: begin 2 and size 10 run past the end of axis 1 of extent 4"},
      {{0, -1}, {1, 2}, "Slice sl: begin -1 and size 2 run past the end of axis 1 of extent 4"},
      {{0, 1}, {1, 0}, "Slice sl: size 0 on axis 1 takes no element (a size is positive, or -1 for the rest of the axis)"},
      {{0, 4}, {1, -1}, "Slice sl: begin 4 is outside axis 1 of extent 4"},
      {{0, -5}, {1, 1}, "Slice sl: begin -5 is outside axis 1 of extent 4"},
      {{3, 0}, {1, 1}, "Slice sl: begin 3 is outside axis 0 of extent 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ZIdudModelBuilder b;
    tensor(b, "x", {3, 4});
    ints(b, "begin", c.begin);
    ints(b, "size", c.size);
    b.op("sl", "Slice", {"x", "begin", "size"}, {1, 1});
    const Failure f = failure_of(b);
    // Bad positions throw OperandShapeError and a size of 0 throws ValueError, yet both are
    // expected to be reported under this one kind.
    EXPECT_EQ(f.error_kind, "ValueError");
    EXPECT_EQ(f.message, c.message);
    // The importer adds the node as its last step, after the loop over the axes, so a refused
    // bound leaves no partial node.
    EXPECT_FALSE(f.graph.has_node("sl"));
  }
}

// One StridedSlice and what it should become. Bit k of a mask belongs to entry k of begin and end.
// The stored bounds and output_shape describe the slice node, in which a shrunk axis still has
// extent 1; takes lists the same cut independently.
struct StridedCase {
  const char* name;
  IntList in;
  std::vector<std::int32_t> begin, end;
  std::int64_t begin_mask, end_mask, shrink_mask;
  IntList stored_begin, stored_end, output_shape;
  std::optional<IntList> squeezed;  // the reshape's shape, when there is one
  std::vector<Range> takes;
};

TEST(ZIdudStridedSlice, MasksClampsAndShrunkAxes) {
  // An end of 0 means the end of the axis. Shrink mask 2 is bit 1: on the extent of 5, begin -1
  // becomes 4, the slice takes [4, 5) whatever the end says, and the reshape drops that axis.
  // Begin -10 on an extent of 4 becomes -6 and is clamped to 0. Shrink mask 4 names no listed
  // axis, but because the mask is not 0 a reshape is still added, to the unchanged {4, 5}.
  const std::vector<StridedCase> cases = {
      {"plain", {1, 4, 4, 3}, {0, 1, 1, 0}, {0, 3, 3, 0}, 0, 0, 0, {0, 1, 1, 0}, {1, 3, 3, 3}, {1, 2, 2, 3}, {},
       {{0, 1}, {1, 3}, {1, 3}, {0, 3}}},
      {"negative end", {2, 6}, {0, 2}, {0, -1}, 0, 0, 0, {0, 2}, {2, 5}, {2, 3}, {}, {{0, 2}, {2, 5}}},
      {"shrink the last axis", {4, 5}, {0, -1}, {0, 0}, 0, 0, 2, {0, 4}, {4, 5}, {4, 1}, IntList{4},
       {{0, 4}, {4, 5}}},
      {"shrink both axes", {4, 5}, {1, 2}, {3, 4}, 0, 0, 3, {1, 2}, {2, 3}, {1, 1}, IntList{}, {{1, 2}, {2, 3}}},
      {"begin and end masks", {4, 5}, {2, 3}, {3, 1}, 1, 2, 0, {0, 3}, {3, 5}, {3, 2}, {}, {{0, 3}, {3, 5}}},
      {"masks over bounds that need none", {4, 5}, {0, 1}, {2, 0}, 1, 2, 0, {0, 1}, {2, 5}, {2, 4}, {},
       {{0, 2}, {1, 5}}},
      {"a sentinel end is clamped", {4, 5}, {1, 0}, {2147483647, 0}, 0, 0, 0, {1, 0}, {4, 5}, {3, 5}, {},
       {{1, 4}, {0, 5}}},
      {"a begin before the axis is clamped", {4, 5}, {-10, 0}, {0, 0}, 0, 0, 0, {0, 0}, {4, 5}, {4, 5}, {},
       {{0, 4}, {0, 5}}},
      {"trailing axes are taken whole", {2, 6, 3}, {1}, {2}, 0, 0, 0, {1}, {2}, {1, 6, 3}, {}, {{1, 2}}},
      {"shrink bits past the listed axes", {4, 5}, {0, 0}, {0, 0}, 0, 0, 4, {0, 0}, {4, 5}, {4, 5},
       IntList{4, 5}, {{0, 4}, {0, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZIdudModelBuilder b;
    tensor(b, "x", c.in);
    ints(b, "b", c.begin);
    ints(b, "e", c.end);
    ints(b, "st", std::vector<std::int32_t>(c.begin.size(), 1));
    auto& node = b.op("ss", "StridedSlice", {"x", "b", "e", "st"}, {7, 7});
    // The masks are set even when 0, which the importer reads the same as a missing attribute.
    set_attr_int(node, "begin_mask", c.begin_mask);
    set_attr_int(node, "end_mask", c.end_mask);
    set_attr_int(node, "shrink_axis_mask", c.shrink_mask);
    Direct d(b);
    d.import("ss");
    // With a reshape, the IR node's name goes to it, as the last node of the pair, and the slice
    // takes the derived name.
    const std::string slice_name = c.squeezed ? "ss_slice" : "ss";
    IntList axes(c.begin.size());
    std::iota(axes.begin(), axes.end(), 0);
    const Record& slice_node = d.graph().node(slice_name);
    EXPECT_EQ(slice_node, (Record{{"op", "slice"}, {"input", "x"}, {"axes", axes}, {"begin", c.stored_begin},
                                  {"end", c.stored_end}, {"output_shape", c.output_shape}}));
    EXPECT_EQ(d.graph().predecessors(slice_name), Names{"x"});
    if (c.squeezed) {
      EXPECT_EQ(d.graph().node("ss"), (Record{{"op", "reshape"}, {"input", "ss_slice"}, {"shape", *c.squeezed},
                                              {"output_shape", *c.squeezed}, {"maintain_format", false}}));
      EXPECT_EQ(d.graph().predecessors("ss"), Names{"ss_slice"});
    }
    for (const char* constant : {"b", "e", "st"}) EXPECT_FALSE(d.graph().has_node(constant));
    const NdArray data = counting(c.in);
    // The cut is taken before any reshape, so shrunk axes are still present with extent 1.
    const NdArray cut = cut_by_node(slice_node, data);
    EXPECT_EQ(cut.shape(), c.output_shape);
    EXPECT_TRUE(array_equal(cut, expected_cut(data, c.takes)));
  }
}

// Constants that another node consumes stay; a node already bearing the "_slice" name
// keeps it.
TEST(ZIdudStridedSlice, SharedConstantsAndTakenNames) {
  ZIdudModelBuilder b;
  tensor(b, "x", {4, 5});
  ints(b, "b", {0, 1});
  ints(b, "e", {0, 2});
  ints(b, "st", {1, 1});
  tensor(b, "ss_slice", {3});
  b.op("use_b", "Squeeze", {"b"}, {2});
  b.op("use_taken", "Squeeze", {"ss_slice"}, {3});
  set_attr_int(b.node("ss", "StridedSlice", {"x", "b", "e", "st"}), "shrink_axis_mask", 2);
  Imported m(b);
  // The importer reads b's values without adding an edge from it, so use_b remains the sole
  // successor.
  EXPECT_EQ(m.graph().successors("b"), Names{"use_b"});
  EXPECT_FALSE(m.graph().has_node("e"));
  EXPECT_EQ(m.node("ss_slice").at("op").as_text(), "external");
  // The derived name moves on to a numbered one, because the external tensor holds the first
  // choice.
  EXPECT_EQ(m.node("ss_slice_1").at("op").as_text(), "slice");
  EXPECT_EQ(m.node("ss").at("input").as_text(), "ss_slice_1");
  // The slice [0, 4) by [1, 2) has shape {4, 1}; bit 1 of the mask drops the second axis.
  EXPECT_EQ(m.node("ss").at("shape"), Value(IntList{4}));
}

}  // namespace
}  // namespace kestrova_qnf::zidud_test
