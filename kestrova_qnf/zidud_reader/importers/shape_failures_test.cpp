// How the tensor-shape importers fail: one row per check. A failed shape check leaves a
// bare node with its input edges in the error's graph (and prints a line only where the
// operator does); assertions and refused operands add nothing for the IR node.
#include <gtest/gtest.h>

#include <functional>

#include "kestrova_qnf/core/allocation_budget.hpp"
#include "kestrova_qnf/zidud_reader/importers/shape_test_support.hpp"

namespace kestrova_qnf::zidud_test {
namespace {

using Names = std::vector<std::string>;
using Build = std::function<void(ZIdudModelBuilder&)>;

// Builds small models that the tensor-shape importers must refuse and compares the error, the
// output and the graph left behind. The helpers return a Build, a recipe that a test runs later on
// a fresh builder, so a table row stays one line. failure_of() then runs the import and hands back
// what the checks read. The first test covers failed shape checks, the second other errors,
// matched by a part of their message, and the third counts too large for the allocation budget.
constexpr const char* kRank = "The rank of values[i] must all be the same";
constexpr const char* kShapes = "The shapes of values[i] for all dimensions other than axis must be the same";
// The reason for Slice and StridedSlice alike. Causes are compared whole, so these three texts
// must match the importers' to the letter.
constexpr const char* kAxes = "All items in axes must be less than the rank of input";

// Captures by value, as the helpers below do too, because the Build runs after this call has
// returned. For rank 2 the result has three dimensions, so the valid axes are -3 to 2, and the
// rows try the nearest values outside, 3 and -4.
Build expand_dims(IntList in, std::int32_t axis) {
  return [=](ZIdudModelBuilder& b) {
    tensor(b, "x", in);
    ints(b, "axis", {axis});
    b.node("e", "ExpandDims", {"x", "axis"});
  };
}

// Dimensions are compared in order, so the first trouble met decides the cause. For [1, 2, 4, 8]
// and [1, 3, 4] on axis 0, dimension 1 differs (2 against 3) before the missing dimension 3 is
// reached, which gives kShapes and not kRank.
Build concat(std::vector<IntList> shapes, std::int64_t axis) {
  return [=](ZIdudModelBuilder& b) {
    TextList refs;
    for (std::size_t k = 0; k < shapes.size(); ++k) {
      // Inputs are named "a", "b" and so on by position, and the rows list their edges under these
      // names.
      const std::string name(1, static_cast<char>('a' + k));
      tensor(b, name, shapes[k]);
      // The first reference is written "a:0" to show that it leads to the node "a": the edge must
      // come from "a", and no node "a:0" may appear.
      refs.push_back(k == 0 ? name + ":0" : name);
    }
    set_attr_int(b.node("cat", "Concat", refs), "axis", axis);
  };
}

// Two inputs of rank 2 pack into rank 3, so the axis must lie in -3 to 2; the rows try 3 and -4.
// The axis is set as given, with no check here.
Build pack(std::vector<IntList> shapes, std::int64_t axis) {
  return [=](ZIdudModelBuilder& b) {
    TextList refs;
    for (std::size_t k = 0; k < shapes.size(); ++k) {
      refs.emplace_back(1, static_cast<char>('a' + k));
      tensor(b, refs.back(), shapes[k]);
    }
    auto& p = b.node("p", "Pack", refs);
    set_attr_int(p, "axis", axis);
    // Agrees with the number of inputs, so that these rows fail for their ranks or axis. A
    // disagreeing N has a row of its own in the second test.
    set_attr_int(p, "N", static_cast<std::int64_t>(shapes.size()));
  };
}

// The count goes in unchecked. Splitting 7 into 2 leaves a remainder, and 0 parts cannot divide
// anything; both must end in the same cause, so a zero count has to be caught rather than divided
// by.
Build split(IntList in, std::int32_t axis, std::int64_t count) {
  return [=](ZIdudModelBuilder& b) {
    tensor(b, "v", in);
    ints(b, "axis", {axis});
    // Split takes its axis as the first operand and the value as the second, the reverse of
    // ExpandDims.
    set_attr_int(b.node("s", "Split", {"axis", "v"}), "num_split", count);
  };
}

// Bit i of a mask speaks for entry i, so a shrink_axis_mask of 2 picks axis 1. There an index of 5
// is one past the last element of an extent of 5. Without a mask, begin 3 and end 3 on the same
// axis take nothing, which is refused as well.
Build strided(IntList in, std::vector<std::int32_t> begin, std::vector<std::int32_t> end,
              std::vector<std::int32_t> strides, std::vector<std::pair<const char*, std::int64_t>> masks = {}) {
  return [=](ZIdudModelBuilder& b) {
    tensor(b, "x", in);
    ints(b, "b", begin);
    ints(b, "e", end);
    ints(b, "st", strides);
    auto& node = b.node("ss", "StridedSlice", {"x", "b", "e", "st"});
    // Masks that a row does not name stay off the node.
    for (const auto& [mask, bits] : masks) set_attr_int(node, mask, bits);
  };
}

// The third operand is a size, not an end position as in strided().
Build slice(IntList in, std::vector<std::int32_t> begin, std::vector<std::int32_t> size) {
  return [=](ZIdudModelBuilder& b) {
    tensor(b, "x", in);
    ints(b, "begin", begin);
    ints(b, "size", size);
    b.node("sl", "Slice", {"x", "begin", "size"});
  };
}

// Entries may count from the end: in {0, 3, 1, -1} of a rank 4 input, -1 is dimension 3 again, so
// the list names it twice although no two entries look alike.
Build transpose(IntList in, std::vector<std::int32_t> perm) {
  return [=](ZIdudModelBuilder& b) {
    tensor(b, "x", in);
    ints(b, "perm", perm);
    b.node("t", "Transpose", {"x", "perm"});
  };
}

// The values and their shape are given apart, so that a row can hold the right eight numbers in
// the wrong form, {8} instead of {4, 2}.
Build pad(IntList in, std::vector<std::int32_t> rows, IntList rows_shape) {
  return [=](ZIdudModelBuilder& b) {
    tensor(b, "x", in);
    ints(b, "pads", rows, rows_shape);
    b.node("pd", "Pad", {"x", "pads"});
  };
}

// One model that fails a shape check, with what the error and its graph must show.
struct ShapeFailureCase {
  const char* name;
  Build build;
  // Empty in the rows below: these checks explain themselves in the cause.
  const char* printed;  // "" when nothing is printed
  std::optional<std::string> cause;
  std::string node;
  Names edges;    // into the bare node, in order
  Names present;  // other nodes in the error's graph
  // Names that must not be there: constants already folded in, further outputs such as "s:1",
  // helper nodes such as "ss_slice", and the unresolved reference "a:0".
  Names absent;
};

// The Reshape rows go through the sources of a shape: the recorded one first, then the shape
// operand where the record leaves too much open. The cause must tell which of them failed and why.
TEST(ZIdudShapeFailures, BareNodeEdgesPrintedLineAndCause) {
  const std::vector<ShapeFailureCase> cases = {
      {"Reshape, two dimensions open, by a shape the model computes",
       [](ZIdudModelBuilder& b) {
         // 40 elements over the recorded 4 leave 10 for two open dimensions, which the count alone
         // cannot share out. "target" is a model input, so its values cannot be read to settle
         // them either.
         tensor(b, "x", {2, 20});
         tensor(b, "target", {3});
         b.op("r", "Reshape", {"x", "target"}, {-1, -1, 4});
       },
       "", "Reshape r: the input of shape [2, 20] (40 elements) cannot take the recorded shape [-1, -1, 4]: more than "
       "one dimension is open, and the element count settles none; its shape operand 'target' holds no value the "
       "converter can read: No value tracer get_value_external: a node of op 'external' holds no constant value this "
       "reader can read",
       "r", {"x"}, {"target"}, {}},
      {"Reshape, a record of unknown rank without a shape operand",
       [](ZIdudModelBuilder& b) {
         // A record of unknown rank does not even say how many dimensions to fill, and there is no
         // second operand to ask.
         tensor(b, "x", {2, 20});
         testsupport::set_output_shape_of_unknown_rank(b.node("r", "Reshape", {"x"}));
       },
       "", "Reshape r: the input of shape [2, 20] (40 elements) cannot take the recorded shape of unknown rank: the "
       "element count settles no dimension of a shape of unknown rank; it has no shape operand",
       "r", {"x"}, {}, {}},
      {"Reshape, a shape operand of two -1 entries",
       [](ZIdudModelBuilder& b) {
         // Here the operand is a constant and can be read, but it leaves the same two dimensions
         // open as the record.
         tensor(b, "x", {2, 20});
         ints(b, "target", {-1, -1, 4});
         b.op("r", "Reshape", {"x", "target"}, {-1, -1, 4});
       },
       "", "Reshape r: the input of shape [2, 20] (40 elements) cannot take the shape operand [-1, -1, 4]: a shape "
       "operand holds sizes of 0 or more, and at most one -1",
       "r", {"x"}, {"target"}, {}},
      {"Reshape, a shape operand of another element count",
       [](ZIdudModelBuilder& b) {
         // The operand gives a full shape, but 3 * 3 * 4 = 36 elements are not the input's 40.
         tensor(b, "x", {2, 20});
         ints(b, "target", {3, 3, 4});
         b.op("r", "Reshape", {"x", "target"}, {-1, -1, 4});
       },
       "", "Reshape r: the input of shape [2, 20] (40 elements) cannot take the shape operand [3, 3, 4]: the element "
       "counts do not match",
       "r", {"x"}, {"target"}, {}},
      {"Flatten of rank 0, recorded of unknown rank",
       [](ZIdudModelBuilder& b) {
         // Rank 0 is one element, the product of no dimensions. Flatten keeps the first dimension,
         // and here there is none.
         tensor(b, "x", {});
         testsupport::set_output_shape_of_unknown_rank(b.node("f", "Flatten", {"x"}));
       },
       "", "Flatten f: the input of shape [] (1 elements) cannot take the recorded shape of unknown rank: the element "
       "count settles no dimension of a shape of unknown rank; its input is of rank 0, which has no first dimension to "
       "keep",
       "f", {"x"}, {}, {}},
      {"Reshape, a count the record cannot hold",
       [](ZIdudModelBuilder& b) {
         // 40 is no multiple of 3, so the one open dimension has no whole size.
         tensor(b, "x", {2, 20});
         b.op("r", "Reshape", {"x"}, {-1, 3});
       },
       "", "Reshape r: the input of shape [2, 20] (40 elements) cannot take the recorded shape [-1, 3]: the element "
       "counts do not match",
       "r", {"x"}, {}, {}},
      {"Reshape, no dimension open and counts differ",
       [](ZIdudModelBuilder& b) {
         // Nothing is open to adjust: 4 * 20 = 80 against 40.
         tensor(b, "x", {2, 20});
         b.op("r", "Reshape", {"x"}, {4, 20});
       },
       "", "Reshape r: the input of shape [2, 20] (40 elements) cannot take the recorded shape [4, 20]: the element "
       "counts do not match",
       "r", {"x"}, {}, {}},
      {"ExpandDims, axis past the end", expand_dims({2, 3}, 3), "",
       "Invalid axis in Expand Dims: axis 3 of an input of rank 2 is not in [-rank - 1, rank]", "e", {"x"}, {"axis"},
       {}},
      {"ExpandDims, axis before the start", expand_dims({2, 3}, -4), "",
       "Invalid axis in Expand Dims: axis -4 of an input of rank 2 is not in [-rank - 1, rank]", "e", {"x"},
       {"axis"}, {}},
      {"ExpandDims of a scalar, axis 1", expand_dims({}, 1), "",
       "Invalid axis in Expand Dims: axis 1 of an input of rank 0 is not in [-rank - 1, rank]", "e", {"x"}, {"axis"},
       {}},
      {"Concat, a dimension differs outside the axis", concat({{1, 4, 4, 8}, {1, 4, 4, 16}}, 2), "", kShapes, "cat",
       {"a", "b"}, {}, {"a:0"}},
      {"Concat, fewer dimensions in a later input", concat({{1, 4, 4}, {1, 4, 4, 8}}, 0), "", kRank, "cat",
       {"a", "b"}, {}, {}},
      {"Concat, a later input lacks a dimension", concat({{1, 4, 4, 8}, {1, 4, 4}}, 0), "", kRank, "cat", {"a", "b"},
       {}, {}},
      {"Concat, a differing dimension before a missing one", concat({{1, 2, 4, 8}, {1, 3, 4}, {1, 2, 4, 8}}, 0), "",
       kShapes, "cat", {"a", "b", "c"}, {}, {}},
      {"Pack, ranks differ", pack({{2, 3}, {2, 3, 1}}, 0), "", kRank, "p", {"a", "b"}, {}, {"p_a_reshaped"}},
      {"Pack, ranks 2 and 3", pack({{2, 3}, {1, 2, 3}}, 0), "", kRank, "p", {"a", "b"}, {}, {}},
      {"Pack, axis past the result", pack({{2, 3}, {2, 3}}, 3), "",
       "Invalid axis for pack: axis 3 of inputs of shape [2, 3] is not in [-(rank + 1), rank]", "p", {"a", "b"}, {},
       {"p_a_reshaped"}},
      {"Pack, axis before the result", pack({{2, 3}, {2, 3}}, -4), "",
       "Invalid axis for pack: axis -4 of inputs of shape [2, 3] is not in [-(rank + 1), rank]", "p", {"a", "b"}, {},
       {}},
      {"Pack from rank 4, axis past the result", pack({{1, 2, 2, 3}, {1, 2, 2, 3}}, 5), "",
       "Invalid axis for pack: axis 5 of inputs of shape [1, 2, 2, 3] is not in [-(rank + 1), rank]", "p",
       {"a", "b"}, {}, {}},
      {"Split, axis past the rank", split({1, 6, 4}, 3, 3), "", "Split axis must be less than the rank of value",
       "s", {"v"}, {}, {"axis", "s:1"}},
      {"Split, count does not divide", split({1, 7, 4}, 1, 2), "", "num_split does not evenly divide value[axis]",
       "s", {"v"}, {}, {"axis", "s:1"}},
      {"Split, no parts", split({1, 6, 4}, 1, 0), "", "num_split does not evenly divide value[axis]", "s", {"v"},
       {}, {}},
      {"Slice, more axes than dimensions", slice({4, 5}, {0, 0, 0}, {1, 1, 1}), "", kAxes, "sl", {"x"},
       {"begin", "size"}, {}},
      {"StridedSlice, more axes than dimensions", strided({4, 5}, {0, 0, 0}, {0, 0, 0}, {1, 1, 1}), "", kAxes, "ss",
       {"x"}, {}, {"b", "e", "st", "ss_slice"}},
      {"Transpose, too few entries", transpose({1, 2, 3, 4}, {0, 1, 2}), "",
       "Transpose t: the permutation [0, 1, 2] names no dimension of the input of shape [1, 2, 3, 4] (one in [-4, 4)) "
       "for its output dimension 3",
       "t", {"x"}, {}, {"perm"}},
      {"Transpose, an entry past the end", transpose({1, 2, 3, 4}, {0, 1, 2, 4}), "",
       "Transpose t: the permutation [0, 1, 2, 4] names no dimension of the input of shape [1, 2, 3, 4] (one in "
       "[-4, 4)) for its output dimension 3",
       "t", {"x"}, {}, {"perm"}},
      {"Transpose, an entry before the start", transpose({1, 2, 3, 4}, {0, 1, 2, -5}), "",
       "Transpose t: the permutation [0, 1, 2, -5] names no dimension of the input of shape [1, 2, 3, 4] (one in "
       "[-4, 4)) for its output dimension 3",
       "t", {"x"}, {}, {"perm"}},
      {"Transpose, an entry twice", transpose({1, 2, 3, 4}, {0, 0, 1, 2}), "",
       "Transpose t: the permutation [0, 0, 1, 2] names dimension 0 of the input of shape [1, 2, 3, 4] twice", "t",
       {"x"}, {}, {"perm"}},
      {"Transpose, an entry twice counted from both ends", transpose({1, 2, 3, 4}, {0, 3, 1, -1}), "",
       "Transpose t: the permutation [0, 3, 1, -1] names dimension 3 of the input of shape [1, 2, 3, 4] twice", "t",
       {"x"}, {}, {"perm"}},
      {"Transpose, too many entries", transpose({1, 2, 3, 4}, {3, 2, 1, 0, 9}), "",
       "Transpose t: the permutation [3, 2, 1, 0, 9] holds 5 entries for the 4 dimensions of the input of shape "
       "[1, 2, 3, 4]",
       "t", {"x"}, {}, {"perm"}},
      {"Pad, rows do not match the dimensions", pad({1, 10, 8}, {0, 0, 1, 1, 1, 1, 0, 0}, {4, 2}), "",
       "Dimensions of padding and input do not match", "pd", {"x", "pads"}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZIdudModelBuilder b;
    c.build(b);
    const Failure f = failure_of(b);
    // ASSERT leaves the test on another kind of error, before error_graph is dereferenced below.
    ASSERT_EQ(f.error_kind, "ShapePropagationError") << f.message;
    EXPECT_EQ(f.printed, c.printed);
    EXPECT_EQ(f.cause, c.cause);
    EXPECT_EQ(f.node, c.node);
    const Graph& g = *f.error_graph;
    // The record and the edges are read by this name next, so the node has to exist first.
    ASSERT_TRUE(g.has_node(c.node));
    EXPECT_TRUE(g.node(c.node).empty());
    // Compared in order, so the edges must follow the operand order of the IR node.
    EXPECT_EQ(g.predecessors(c.node), c.edges);
    // The failed node feeds nothing: the import must not have gone on to build on it.
    EXPECT_EQ(g.out_degree(c.node), 0u);
    // Whether a constant operand outlives the failure depends on the operator. Slice still has
    // "begin" and "size" in the graph, while StridedSlice has already lost "b", "e" and "st".
    for (const auto& name : c.present) EXPECT_TRUE(g.has_node(name)) << name;
    for (const auto& name : c.absent) EXPECT_FALSE(g.has_node(name)) << name;
    EXPECT_EQ(content(g), content(f.graph));  // the error's graph is the reader's
  }
}

// One model that is refused for another reason than a failed shape check.
struct ErrorCase {
  const char* name;
  Build build;
  std::string kind;
  std::string message;  // a part of it
  std::string ir_node;  // has no node
  Names present;
  Names absent;
};

// No ShapePropagationError here, so no bare node either: the kind must match, a part of the
// message must be found, and nothing may be printed.
TEST(ZIdudShapeFailures, AssertionsAndRefusedOperandsAddNothing) {
  // Feeds one operator from two computed tensors, x and y, and one constant, k. A row places them
  // so that the operand it names is the first one that should be a constant and is not: in {"x",
  // "k", "y", "k"} the begin of a StridedSlice can be read and its end cannot.
  const auto not_constant = [](const char* op, TextList inputs) {
    return [=](ZIdudModelBuilder& b) {
      tensor(b, "x", {1, 2, 2, 3});
      tensor(b, "y", {4});
      ints(b, "k", {1, 1, 1, 1});
      b.node("n", op, inputs);
    };
  };
  const std::vector<ErrorCase> cases = {
      {"Squeeze of a dimension that is not 1",
       [](ZIdudModelBuilder& b) {
         // Axis 1 has 4 elements, which a squeeze would have to throw away.
         tensor(b, "x", {1, 4, 1, 3});
         testsupport::set_attr_ints(b.node("sq", "Squeeze", {"x"}), "squeeze_dims", {1});
       },
       "AssertionFailure",
       "Squeeze sq: Cannot select an axis to squeeze which has size not equal to one: its axes [1] name axis 1 of its "
       "input of shape [1, 4, 1, 3], of size 4",
       "sq", {"x"}, {}},
      {"Squeeze of a dimension that is not 1, counted from the end",
       [](ZIdudModelBuilder& b) {
         // Axis 2 is of size 1 and could go; -1 is axis 3, of size 3. The message shows the axes
         // as written and the failing one counted from the front. The attribute is "axis" here and
         // "squeeze_dims" above, and both must be read.
         tensor(b, "x", {1, 4, 1, 3});
         testsupport::set_attr_ints(b.node("sq", "Squeeze", {"x"}), "axis", {2, -1});
       },
       "AssertionFailure",
       "Squeeze sq: Cannot select an axis to squeeze which has size not equal to one: its axes [2, -1] name axis 3 "
       "of its input of shape [1, 4, 1, 3], of size 3",
       "sq", {"x"}, {}},
      {"StridedSlice, a stride of 2", strided({4, 5}, {0, 0}, {0, 0}, {1, 2}), "AssertionFailure",
       "StridedSlice ss: Slice operation uses a stride that is not one, currently unsupported. (strides [1, 2])",
       "ss", {"x"}, {"b", "e", "st"}},
      {"StridedSlice, ellipsis", strided({4, 5}, {0, 0}, {0, 0}, {1, 1}, {{"ellipsis_mask", 2}}), "ValueError",
       "StridedSlice ss: ellipsis_mask is not supported", "ss", {}, {"b"}},
      {"StridedSlice, new axis", strided({4, 5}, {0, 0}, {0, 0}, {1, 1}, {{"new_axis_mask", 1}}), "ValueError",
       "StridedSlice ss: new_axis_mask is not supported", "ss", {}, {}},
      {"StridedSlice, an empty axis", strided({4, 5}, {0, 3}, {0, 3}, {1, 1}), "ValueError",
       "StridedSlice ss: the slice takes nothing from axis 1", "ss", {}, {}},
      {"StridedSlice, shrinking outside the axis", strided({4, 5}, {0, 5}, {0, 6}, {1, 1}, {{"shrink_axis_mask", 2}}),
       "ValueError", "StridedSlice ss: index 5 is outside axis 1 of extent 5", "ss", {}, {"ss_slice"}},
      {"StridedSlice, end shorter than begin", strided({4, 5}, {0, 0}, {0}, {1, 1}), "ValueError",
       "StridedSlice ss: begin holds 2 entries and end 1", "ss", {}, {}},
      {"Slice, size shorter than begin", slice({4, 5}, {0, 0}, {1}), "ValueError",
       "Slice sl: begin holds 2 entries and size 1", "sl", {}, {}},
      {"Slice, a negative size", slice({4, 5}, {0, 0}, {-2, 1}), "ValueError", "size -2 on axis 0 takes no element", "sl", {}, {}},
      {"Unpack, axis past the rank",
       [](ZIdudModelBuilder& b) {
         // The input has axes 0 and 1. The num of 3 would suit axis 0, so the axis is what the
         // refusal must be about.
         tensor(b, "v", {3, 5});
         auto& u = b.node("u", "Unpack", {"v"});
         set_attr_int(u, "axis", 2);
         set_attr_int(u, "num", 3);
       },
       "ValueError", "Unpack u: axis 2 is not a dimension of its input of shape [3, 5]", "u", {}, {}},
      {"Unpack, more outputs than elements",
       [](ZIdudModelBuilder& b) {
         // With no "axis" given, axis 0 is taken, which holds 3 elements for the 4 outputs asked
         // for.
         tensor(b, "v", {3, 5});
         set_attr_int(b.node("u", "Unpack", {"v"}), "num", 4);
       },
       "ValueError", "Unpack u: 4 outputs from an axis of 3 elements", "u", {}, {}},
      {"Pad of fewer than four dimensions", pad({4, 5}, {0, 0, 1, 1}, {2, 2}), "ValueError",
       "Pad pd: 2 rows of paddings; this reader pads tensors of four or more dimensions", "pd", {}, {}},
      {"Pad, paddings that are not rows of two", pad({1, 2, 2, 3}, {0, 0, 1, 1, 1, 1, 0, 0}, {8}), "ValueError",
       "Pad pd: the paddings are not rows of (before, after): shape [8]", "pd", {}, {}},
      {"Pad to a negative size", pad({1, 2, 2, 3}, {0, 0, -2, -1, 0, 0, 0, 0}, {4, 2}), "ValueError",
       "negative dimensions", "pd", {}, {}},
      {"Pack growing past the integer range",
       [](ZIdudModelBuilder& b) {
         // Two inputs of 2^62 elements make 2^63, one more than the largest signed 64-bit integer.
         tensor(b, "a", {1, 1, 1, std::int64_t{1} << 62});
         auto& p = b.node("p", "Pack", {"a", "a"});
         set_attr_int(p, "axis", 3);
         set_attr_int(p, "N", 2);
       },
       "ValueError", "The output shape of a Pack overflows", "p", {}, {}},
      {"Pack whose N disagrees with its inputs",
       [](ZIdudModelBuilder& b) {
         // The same tensor given twice counts as two inputs, against an N of 3.
         tensor(b, "a", {2, 3});
         set_attr_int(b.node("p", "Pack", {"a", "a"}), "N", 3);
       },
       "ValueError", "Pack p: \"N\" is 3, but the node has 2 inputs", "p", {}, {}},
      {"Reshape, counts past the integer range",
       [](ZIdudModelBuilder& b) {
         // The input's count would be 2^80. Since no count can be formed, this is an overflow
         // error and not the mismatch that other Reshape rows report.
         tensor(b, "x", {std::int64_t{1} << 40, std::int64_t{1} << 40});
         b.op("r", "Reshape", {"x"}, {1});
       },
       "ValueError", "overflows", "r", {}, {}},
      {"Transpose by a computed permutation", not_constant("Transpose", {"x", "y"}), "ValueError",
       "Transpose n: its permutation operand is not a constant", "n", {}, {}},
      {"Pad by computed paddings", not_constant("Pad", {"x", "y"}), "ValueError",
       "Pad n: its paddings operand is not a constant", "n", {}, {}},
      {"Split on a computed axis", not_constant("Split", {"y", "x"}), "ValueError",
       "Split n: its axis operand is not a constant", "n", {}, {}},
      {"ExpandDims on a computed axis", not_constant("ExpandDims", {"x", "y"}), "ValueError",
       "ExpandDims n: its axis operand is not a constant", "n", {}, {}},
      {"Slice from a computed begin", not_constant("Slice", {"x", "y", "k"}), "ValueError",
       "Slice n: its begin operand is not a constant", "n", {}, {}},
      {"StridedSlice to a computed end", not_constant("StridedSlice", {"x", "k", "y", "k"}), "ValueError",
       "StridedSlice n: its end operand is not a constant", "n", {}, {}},
      {"Fill of a computed value", not_constant("Fill", {"k", "x"}), "ValueError",
       "Fill n: its value operand is not a constant", "n", {}, {}},
      {"Split on an empty axis constant",
       [](ZIdudModelBuilder& b) {
         // The constant is put together by hand so that its shape says no elements while one value
         // is stored. The shape decides: the array is empty, and first_int() refuses it.
         tensor(b, "v", {2, 4});
         auto& t = testsupport::attr_tensor(b.node("axis", "Const"), "value");
         t.set_dtype(zidud_ir::DT_INT32);
         testsupport::set_tensor_shape(*t.mutable_tensor_shape(), {0});
         t.add_int_val(1);
         set_attr_int(b.node("s", "Split", {"axis", "v"}), "num_split", 2);
       },
       "ValueError", "Split s: its axis operand holds no value", "s", {}, {}},
      {"Fill of dims that no tracer follows",
       [](ZIdudModelBuilder& b) {
         // The Relu's input is a known constant, but the tracers follow a fixed set of ops and
         // relu is not among them. The error names the tracer that was looked for.
         ints(b, "d", {2});
         b.op("dims", "Relu", {"d"}, {1});
         ints(b, "v", {1});
         b.node("f", "Fill", {"dims", "v"});
       },
       "AttributeError", "get_value_relu", "f", {}, {}},
      {"Fill past the size cap",
       [](ZIdudModelBuilder& b) {
         // 2^30 * 2^30 * 2^4 is 2^64 elements, more than a signed 64-bit count can hold.
         ints(b, "dims", {1 << 30, 1 << 30, 16});
         ints(b, "v", {1});
         b.node("f", "Fill", {"dims", "v"});
       },
       "ValueError", "too large", "f", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZIdudModelBuilder b;
    c.build(b);
    const Failure f = failure_of(b);
    EXPECT_EQ(f.error_kind, c.kind);
    // A substring search, so a row may give a short part such as "overflows" where the rest of the
    // message does not matter to it.
    EXPECT_NE(f.message.find(c.message), std::string::npos) << f.message;
    EXPECT_EQ(f.printed, "");
    // Null stands for no node. Rows with the IR node "f" are let off the check below, but the Fill
    // of a computed value is named "n" and is held to it: its value operand is refused before a
    // node is added.
    const Record* record = f.graph.has_node(c.ir_node) ? &f.graph.node(c.ir_node) : nullptr;
    // Nothing beyond what a failed Fill had added before tracing.
    if (c.ir_node != "f") {
      EXPECT_EQ(record, nullptr);
    }
    for (const auto& name : c.present) EXPECT_TRUE(f.graph.has_node(name)) << name;
    for (const auto& name : c.absent) EXPECT_FALSE(f.graph.has_node(name)) << name;
  }
}

// The outputs of one node are counted against the conversion's allocation budget before
// any is added.
TEST(ZIdudShapeFailures, OutputCountsAreChargedToTheBudget) {
  for (const char* op : {"Split", "Unpack"}) {
    SCOPED_TRACE(op);
    ZIdudModelBuilder b;
    // One axis of 2^40 elements cut into 2^40 parts divides evenly, so the shape checks have
    // nothing to refuse and the budget must do it.
    tensor(b, "v", {std::int64_t{1} << 40});
    ints(b, "axis", {0});
    // Unpack has no axis operand; the constant is read by the Split alone.
    auto& node = std::string(op) == "Split" ? b.node("s", "Split", {"axis", "v"}) : b.node("s", "Unpack", {"v"});
    // Split reads its count from "num_split" and Unpack from "num". Both are set, so one model
    // serves either operator.
    set_attr_int(node, "num_split", std::int64_t{1} << 40);
    set_attr_int(node, "num", std::int64_t{1} << 40);
    // Must be in place before failure_of() runs the import, which is charged against it.
    // charge_nodes() counts at least 512 bytes a node, so 2^40 nodes come to 2^49 bytes or more.
    const BudgetScope scope(std::make_shared<AllocationBudget>());
    const Failure f = failure_of(b);
    EXPECT_EQ(f.error_kind, "ValueError");
    // 1099511627776 is 2^40: the message carries the count as read from the model.
    EXPECT_NE(f.message.find(std::string("1099511627776 nodes for the outputs of ") + op + " s"), std::string::npos)
        << f.message;
    // "s" is the name output_name() gives to output 0, so its absence shows that not even the
    // first output was added.
    EXPECT_FALSE(f.graph.has_node("s"));
  }
}

}  // namespace
}  // namespace kestrova_qnf::zidud_test
