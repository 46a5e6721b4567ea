// Reshape and its forwarders, ExpandDims and Squeeze.
#include <gtest/gtest.h>

#include <optional>

#include "kestrova_qnf/zidud_reader/importers/shape_test_support.hpp"

namespace kestrova_qnf::zidud_test {
namespace {

// Checks the "reshape" nodes that Reshape, Dropout, Flatten, ExpandDims and Squeeze leave in the
// graph. The tests build a model around one such node, import it and compare its record with the
// one made here, in which "shape" and "output_shape" must agree. For the Reshape family they
// follow the order in which the importer looks for a target: the recorded shape, then the element
// count for an open entry, then the operands, whose answer is held against the record. Most tests
// run the whole import, while the ExpandDims test imports its node alone.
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
  // An open entry takes what the others leave: x of {4, 5} has 20 elements and the record {-1, 20}
  // already accounts for 20, so the entry becomes 1. Rank 0 counts as one element, which is why {}
  // and {1} convert both ways.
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
    // These values contradict the recorded shape in each case. The importer returns as soon as the
    // record settles the target, so a result of {2, 50} or a count failure would mean the operand
    // was read too early.
    ints(b, "target", {2, 50});
    b.op("xi", "Identity", {"x"}, c.in);  // looked through to x
    b.op("r", c.op, {"xi", "target"}, c.declared);
    Imported m(b);
    EXPECT_EQ(m.node("r"), reshape_record("x", c.expected, false));
    EXPECT_EQ(m.graph().predecessors("r"), (std::vector<std::string>{"x"}));
    EXPECT_FALSE(m.graph().has_node("target"));  // unconnected, dropped after the walk
    // The whole text is compared, so one more line printed during the import fails the case.
    EXPECT_EQ(m.printed, "Model imported successfully\n");
  }
}

// Where the element count settles no open entry of the record -- several open entries, or a
// record of unknown rank -- the operands give the whole shape: the Reshape's shape operand (a
// constant, or computed from constants: a Pack of a Shape's entry and constants), the
// Dropout's input, the Flatten's input kept on its first dimension. The record is then held
// against it.
TEST(ZIdudReshape, OperandsGiveWhatTheRecordLeavesOpen) {
  struct Case {
    const char* name;
    const char* op;
    IntList in;
    std::optional<std::vector<std::int32_t>> target;  // nullopt: the Pack of x's first extent, -1 and 18
    std::optional<IntList> record;                    // nullopt: of unknown rank
    IntList expected;
  };
  // With {1, 4, 6, 3} there are 72 elements. The record {-1, -1, 18} leaves 72 / 18 = 4 for two
  // entries, which the count cannot divide between them, so the operands decide. An operand of {1,
  // -1, 18} is then settled by the same count, to 4. Flatten keeps the 2 of {2, 3, 4} and
  // multiplies the rest to 12; for {5} the rest is an empty product, 1.
  const std::vector<Case> cases = {
      {"two entries open", "Reshape", {1, 4, 6, 3}, std::vector<std::int32_t>{1, 4, 18}, IntList{-1, -1, 18},
       {1, 4, 18}},
      {"every entry open", "Reshape", {1, 4, 6, 3}, std::vector<std::int32_t>{2, 2, 18}, IntList{-1, -1, -1},
       {2, 2, 18}},
      {"one -1 of the operand", "Reshape", {1, 4, 6, 3}, std::vector<std::int32_t>{1, -1, 18}, IntList{-1, -1, 18},
       {1, 4, 18}},
      {"unknown rank", "Reshape", {1, 4, 6, 3}, std::vector<std::int32_t>{1, 4, 18}, std::nullopt, {1, 4, 18}},
      {"unknown rank, to rank 0", "Reshape", {1, 1}, std::vector<std::int32_t>{}, std::nullopt, {}},
      {"an operand packed from a Shape", "Reshape", {2, 4, 6, 3}, std::nullopt, IntList{-1, -1, 18}, {2, 4, 18}},
      {"Dropout", "Dropout", {1, 4, 18}, std::nullopt, IntList{-1, -1, 18}, {1, 4, 18}},
      {"Dropout of unknown rank", "Dropout", {1, 4, 18}, std::nullopt, std::nullopt, {1, 4, 18}},
      {"Flatten", "Flatten", {2, 3, 4}, std::nullopt, IntList{-1, -1}, {2, 12}},
      {"Flatten of unknown rank", "Flatten", {2, 3, 4}, std::nullopt, std::nullopt, {2, 12}},
      {"Flatten of a vector", "Flatten", {5}, std::nullopt, std::nullopt, {5, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZIdudModelBuilder b;
    tensor(b, "x", c.in);
    TextList inputs = {"x"};
    // Dropout and Flatten cases take neither branch and keep x as their sole input, because their
    // result comes from the input's shape.
    if (c.target) {
      ints(b, "target", *c.target);
      inputs.push_back("target");
    } else if (std::string(c.op) == "Reshape") {
      // The computed operand for x of {2, 4, 6, 3}: the Shape gives [2, 4, 6, 3], the slice takes
      // its entry 0, and the Pack makes [2, -1, 18]. Of 144 elements the known entries hold 36, so
      // the -1 becomes 4.
      b.op("dims", "Shape", {"x"}, {4});
      ints(b, "b", {0});
      ints(b, "e", {1});
      ints(b, "st", {1});
      // Bit 0 of the mask drops the only axis, so batch is a scalar like open and channels, and
      // the three pack into a vector.
      set_attr_int(b.op("batch", "StridedSlice", {"dims", "b", "e", "st"}, {}), "shrink_axis_mask", 1);
      b.const_int("open", {}, {-1});
      b.const_int("channels", {}, {18});
      set_attr_int(b.op("target", "Pack", {"batch", "open", "channels"}, {3}), "axis", 0);
      inputs.push_back("target");
    }
    auto& r = b.node("r", c.op, inputs);
    if (c.record) {
      testsupport::set_output_shapes(r, {*c.record});
    } else {
      testsupport::set_output_shape_of_unknown_rank(r);
    }
    Imported m(b);
    EXPECT_EQ(m.node("r"), reshape_record("x", c.expected, false));
    EXPECT_EQ(m.graph().predecessors("r"), (std::vector<std::string>{"x"}));
  }
}

// What the operands give must fit the record where it gives an entry, and its rank.
TEST(ZIdudReshape, ARecordThatContradictsTheOperandsIsRefused) {
  struct Case {
    const char* op;
    IntList record;
    const char* message;
  };
  // The records must get past the element count before they can contradict the operands. Their
  // known entries hold 9 or 18 of the 72 elements, so two open entries stay unsettled and the
  // operands are read. The mismatch is then an entry (9 against 18, or 3 and 6 in the other order)
  // or the rank.
  const std::vector<Case> cases = {
      {"Reshape", {-1, -1, 9}, "Reshape r: its operands give the output shape [1, 4, 18], but the model records [-1, "
                               "-1, 9]; the model file is inconsistent"},
      {"Reshape", {-1, -1, 9, 2}, "Reshape r: its operands give the output shape [1, 4, 18], but the model records "
                                  "[-1, -1, 9, 2]; the model file is inconsistent"},
      {"Dropout", {-1, -1, 3, 6}, "Dropout r: its operands give the output shape [1, 4, 6, 3], but the model records "
                                  "[-1, -1, 3, 6]; the model file is inconsistent"},
      {"Flatten", {-1, -1, 18}, "Flatten r: its operands give the output shape [1, 72], but the model records [-1, -1, "
                                "18]; the model file is inconsistent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.op << " " << Value(c.record).repr());
    ZIdudModelBuilder b;
    tensor(b, "x", {1, 4, 6, 3});
    ints(b, "target", {1, 4, 18});
    b.op("r", c.op, {"x", "target"}, c.record);
    const ValueError e = import_error<ValueError>(b);
    EXPECT_EQ(std::string(e.what()), c.message);
  }
}

TEST(ZIdudExpandDims, InsertsAUnitDimension) {
  struct Case {
    IntList in;
    std::int32_t axis;
    IntList expected;
  };
  // A negative axis gets rank + 1 added, not rank: for {2, 3}, -1 becomes 2 and -3 becomes 0. At
  // rank 0 both 0 and -1 name the one insertion point.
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
    // Importing just this node keeps the axis constant in the graph for the check below; a full
    // import drops nodes that end up unconnected.
    Direct d(b);
    d.import("e");
    // ExpandDims sets maintain_format, unlike the other importers tested here.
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
  // A repeated entry marks the same dimension twice and changes nothing. With rank 4, -2 becomes
  // 2, but 7 and -5 name no dimension; the list is still not empty, so the unit dimensions stay.
  // Without a list, {1, 1} loses both and ends at rank 0.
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
    // An empty list is expressed by leaving the attribute out, which makes the importer drop each
    // unit dimension.
    if (!c.dims.empty()) testsupport::set_attr_ints(s, "squeeze_dims", c.dims);
    Imported m(b);
    EXPECT_EQ(m.node("s"), reshape_record("x", c.expected, false));
    EXPECT_TRUE(m.graph().has_edge("x", "s"));
  }
}

}  // namespace
}  // namespace kestrova_qnf::zidud_test
