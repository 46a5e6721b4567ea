// Concat and Pack.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "kestrova_qnf/zidud_reader/importers/shape_test_support.hpp"

namespace kestrova_qnf::zidud_test {
namespace {

using Names = std::vector<std::string>;

// Runs each case through a whole import and compares the concat node field by field. The extent
// along the axis is the sum of the inputs' (8 + 16 = 24), and the axis is stored as the IR gives
// it, so -1 stays -1 in the node; a Pack stores its axis counted from the front instead.
TEST(ZIdudConcat, JoinsTheCanonicalInputsUnderTheRecordedShape) {
  struct Case {
    const char* name;
    std::vector<IntList> shapes;
    // References as the IR node writes them: "a:0" names an output of a, and the node must hold
    // the canonical "a".
    TextList refs;
    std::int64_t axis;
    // The shape the IR node declares, which may leave the first extent open as -1.
    IntList declared;
    TextList values;
  };
  const std::vector<Case> cases = {
      {"one input", {{1, 4, 4, 8}}, {"a"}, 3, {1, 4, 4, 8}, {"a"}},
      {"two inputs", {{1, 4, 4, 8}, {1, 4, 4, 16}}, {"a", "b"}, 3, {-1, 4, 4, 24}, {"a", "b"}},
      {"a negative axis counts from the end", {{1, 4, 4, 8}, {1, 4, 4, 16}}, {"a", "b"}, -1, {1, 4, 4, 24}, {"a", "b"}},
      {"one input twice", {{1, 2}}, {"a", "a"}, 1, {1, 4}, {"a", "a"}},
      {"an output index", {{1, 2}, {1, 3}}, {"a:0", "b"}, 1, {1, 5}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZIdudModelBuilder b;
    tensor(b, "a", c.shapes[0]);
    // A case with one shape makes no tensor b; its references then name a alone, once or twice.
    if (c.shapes.size() > 1) tensor(b, "b", c.shapes[1]);
    set_attr_int(b.op("c", "Concat", c.refs, c.declared), "axis", c.axis);
    Imported m(b);
    // The recorded shape comes from the inputs, whose first extent is 1 in each case here, so a
    // declared [-1, 4, 4, 24] is expected back as [1, 4, 4, 24].
    IntList declared = c.declared;
    declared[0] = 1;
    EXPECT_EQ(m.node("c"), (Record{{"op", "concat"}, {"axis", c.axis}, {"values", c.values},
                                   {"output_shape", declared}}));
    // "values" keeps a repeated input, but the graph holds one edge per producer: joining a with a
    // gives the values [a, a] and the single predecessor a.
    EXPECT_EQ(m.graph().predecessors("c"), Names(c.shapes.size() == 1 ? Names{"a"} : Names{"a", "b"}));
  }
}

// One Pack and the nodes it must turn into. The fields up to count describe the IR node, the rest
// the graph after the import.
struct PackCase {
  const char* name;
  IntList shape;
  TextList inputs;
  std::int64_t axis;
  // The "N" attribute; a negative value leaves the attribute off the node.
  std::int64_t count;
  TextList reshapes;  // the reshape nodes made, in order; empty from rank 4
  // The input's shape with a 1 inserted at node_axis: [2, 3] at position 2 becomes [2, 3, 1].
  IntList reshaped;   // their shape
  // The axis counted from the front of the stacked result. Inputs of rank 2 stack into three
  // dimensions, so -1 becomes 2 and -3 becomes 0.
  std::int64_t node_axis;
  // What the concat joins, in input order. A reshape may stand here twice: for a, a, a the second
  // input differs from the first by the counter, while the third no longer repeats the name just
  // before it and falls back on the first node. The counter runs on across tensors, so a, a, b, b
  // ends in "p_b_reshaped2".
  TextList values;
  IntList output_shape;
};

TEST(ZIdudPack, StacksThroughReshapesBelowRankFourAndWidensFromIt) {
  const std::vector<PackCase> cases = {
      {"axis 0", {2, 3}, {"a", "b"}, 0, 2, {"p_a_reshaped", "p_b_reshaped"}, {1, 2, 3}, 0,
       {"p_a_reshaped", "p_b_reshaped"}, {2, 2, 3}},
      {"axis 2", {2, 3}, {"a", "b"}, 2, 2, {"p_a_reshaped", "p_b_reshaped"}, {2, 3, 1}, 2,
       {"p_a_reshaped", "p_b_reshaped"}, {2, 3, 2}},
      {"axis -1 is the last position of the result", {2, 3}, {"a", "b"}, -1, 2,
       {"p_a_reshaped", "p_b_reshaped"}, {2, 3, 1}, 2, {"p_a_reshaped", "p_b_reshaped"}, {2, 3, 2}},
      {"axis -3 is the first", {2, 3}, {"a", "b"}, -3, 2, {"p_a_reshaped", "p_b_reshaped"}, {1, 2, 3}, 0,
       {"p_a_reshaped", "p_b_reshaped"}, {2, 2, 3}},
      // A node without "N" packs its inputs all the same.
      {"no N", {2, 3}, {"a", "b"}, 0, -1, {"p_a_reshaped", "p_b_reshaped"}, {1, 2, 3}, 0,
       {"p_a_reshaped", "p_b_reshaped"}, {2, 2, 3}},
      // Scalars stack into [N], each reshaped to [1].
      {"scalars", {}, {"a", "b", "c"}, 0, 3, {"p_a_reshaped", "p_b_reshaped", "p_c_reshaped"}, {1}, 0,
       {"p_a_reshaped", "p_b_reshaped", "p_c_reshaped"}, {3}},
      {"scalars, axis -1", {}, {"a", "b"}, -1, 2, {"p_a_reshaped", "p_b_reshaped"}, {1}, 0,
       {"p_a_reshaped", "p_b_reshaped"}, {2}},
      {"x, x", {2, 3}, {"a", "a"}, 0, 2, {"p_a_reshaped", "p_a_reshaped1"}, {1, 2, 3}, 0,
       {"p_a_reshaped", "p_a_reshaped1"}, {2, 2, 3}},
      {"x, x, x", {2, 3}, {"a", "a", "a"}, 0, 3, {"p_a_reshaped", "p_a_reshaped1"}, {1, 2, 3}, 0,
       {"p_a_reshaped", "p_a_reshaped1", "p_a_reshaped"}, {3, 2, 3}},
      {"x, y, x", {2, 3}, {"a", "b", "a"}, 0, 3, {"p_a_reshaped", "p_b_reshaped"}, {1, 2, 3}, 0,
       {"p_a_reshaped", "p_b_reshaped", "p_a_reshaped"}, {3, 2, 3}},
      {"x, x, y, y", {2, 3}, {"a", "a", "b", "b"}, 0, 4,
       {"p_a_reshaped", "p_a_reshaped1", "p_b_reshaped", "p_b_reshaped2"}, {1, 2, 3}, 0,
       {"p_a_reshaped", "p_a_reshaped1", "p_b_reshaped", "p_b_reshaped2"}, {4, 2, 3}},
      {"rank 4, axis 3", {1, 8, 8, 16}, {"a", "b"}, 3, 2, {}, {}, 3, {"a", "b"}, {1, 8, 8, 32}},
      {"rank 4, axis 0", {1, 8, 8, 16}, {"a", "b"}, 0, 2, {}, {}, 0, {"a", "b"}, {2, 8, 8, 16}},
      // A negative axis counts over the five dimensions of the stacked result.
      {"rank 4, axis -2 stands before the last dimension", {1, 8, 8, 16}, {"a", "b"}, -2, 2, {}, {}, 3, {"a", "b"},
       {1, 8, 8, 32}},
      {"rank 4, axis -5 is the first", {1, 8, 8, 16}, {"a", "b"}, -5, 2, {}, {}, 0, {"a", "b"}, {2, 8, 8, 16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZIdudModelBuilder b;
    // All three tensors are declared in each case, though a case may use fewer; those it does not
    // use must not appear in the node count below.
    for (const char* name : {"a", "b", "c"}) tensor(b, name, c.shape);
    // The Pack declares no output shape here, so the expected one has to follow from the inputs,
    // the axis and their number.
    auto& p = b.node("p", "Pack", c.inputs);
    set_attr_int(p, "axis", c.axis);
    if (c.count >= 0) set_attr_int(p, "N", c.count);
    Direct d(b);
    d.import("p");
    EXPECT_EQ(d.graph().node("p"), (Record{{"op", "concat"}, {"axis", c.node_axis}, {"values", c.values},
                                           {"output_shape", c.output_shape}}));
    Names preds;
    // Predecessors are the values without repeats, in order of first use: three values for a, b, a
    // give two edges.
    for (const auto& v : c.values) {
      if (std::find(preds.begin(), preds.end(), v) == preds.end()) preds.push_back(v);
    }
    EXPECT_EQ(d.graph().predecessors("p"), preds);
    for (const auto& r : c.reshapes) {
      SCOPED_TRACE(r);
      const Record& node = d.graph().node(r);
      // The input is read back from the node and then compared with its edge, so the field and the
      // graph must name the same tensor.
      const std::string input = node.at("input").as_text();
      EXPECT_EQ(node, (Record{{"op", "reshape"}, {"input", input}, {"shape", c.reshaped},
                              {"output_shape", c.reshaped}, {"maintain_format", false}}));
      EXPECT_EQ(d.graph().predecessors(r), Names{input});
    }
    // The graph must hold the distinct inputs, the Pack and its reshapes and nothing else: a, a, a
    // gives 1 + 1 + 2 = 4 nodes, and two inputs of rank 4 give 2 + 1 + 0 = 3.
    const std::set<std::string> tensors(c.inputs.begin(), c.inputs.end());
    EXPECT_EQ(d.graph().number_of_nodes(), tensors.size() + 1 + c.reshapes.size());
  }
}

// From rank 4 the Pack is held joined: the stacked elements in another shape. Reshapes (and
// Flatten, also through an identity) read it as the stacked tensor; any other reader, a model
// output, and a stack behind the last dimension (which interleaves the inputs) are refused
// naming the Pack and its axis.
TEST(ZIdudPack, FromRankFourOnlyReshapesReadTheJoinedForm) {
  struct Case {
    const char* name;
    // Counted over the five dimensions of the stacked result. Both 4 and -1 land behind the last
    // input dimension, which is refused while the Pack itself is imported, whatever reads it.
    std::int64_t axis;
    std::function<void(ZIdudModelBuilder&)> readers;
    // A part of the expected message, searched for within the whole text.
    const char* refusal;  // empty: converts
  };
  // Two inputs of 1 * 4 * 5 * 3 = 60 elements make 120, and 40 * 3 uses all of them, so the open
  // extent comes out as 1 from the stacked and from the joined shape alike.
  const auto reshape = [](ZIdudModelBuilder& b, const char* name, const char* input) {
    b.op(name, "Reshape", {input}, {-1, 40, 3});
  };
  const std::vector<Case> cases = {
      {"a Reshape", 1, [&](ZIdudModelBuilder& b) { reshape(b, "r", "p"); }, ""},
      {"a Flatten and a Reshape through an identity", 2,
       [&](ZIdudModelBuilder& b) {
         b.op("f", "Flatten", {"p"}, {1, 120});
         // The identity declares the stacked shape, while p is held as [1, 4, 10, 3]. References
         // to i resolve to p, so the Reshape behind it counts as a reader of the Pack.
         b.op("i", "Identity", {"p"}, {1, 4, 2, 5, 3});
         reshape(b, "r", "i");
       },
       ""},
      {"a Sum", 1,
       [](ZIdudModelBuilder& b) {
         ints(b, "k", {1});
         // Summing axis 1 of the stacked [1, 2, 4, 5, 3] gives the declared [1, 4, 5, 3]; over the
         // joined [1, 8, 5, 3] it would add eight slices and give [1, 5, 3].
         testsupport::set_attr_bool(b.op("s", "Sum", {"p", "k"}, {1, 4, 5, 3}), "keep_dims", false);
       },
       "Pack p (axis 1) stacks inputs of shape [1, 4, 5, 3] into [1, 2, 4, 5, 3], which the converter holds joined "
       "along their dimension 1 as [1, 8, 5, 3]; Sum s reads it and would see that shape"},
      {"a Mean over the new axis, whose result a Transpose cannot take in the joined shape", 1,
       [](ZIdudModelBuilder& b) {
         ints(b, "k", {1});
         testsupport::set_attr_bool(b.op("m", "Mean", {"p", "k"}, {1, 4, 5, 3}), "keep_dims", false);
         ints(b, "perm", {0, 3, 1, 2});
         // The joined form would leave the Mean three dimensions for a permutation of four. The
         // refusal must still name the Mean, which reads the Pack, and not the Transpose after it.
         b.op("t", "Transpose", {"m", "perm"}, {1, 3, 4, 5});
       },
       "; Mean m reads it and would see that shape"},
      {"a Shape, which reads no value", 1,
       [&](ZIdudModelBuilder& b) {
         // The stacked shape has five extents and the joined one four, so the result itself would
         // differ. The Reshape beside it does not help: one other reader is enough to refuse the
         // Pack.
         b.op("sh", "Shape", {"p"}, {5});
         reshape(b, "r", "p");
       },
       "; Shape sh reads it"},
      {"a Relu before a Reshape", 1,
       [&](ZIdudModelBuilder& b) {
         // A Relu works element by element, but its own result would carry the joined shape, so a
         // Reshape further on does not make it acceptable.
         b.op("u", "Relu", {"p"}, {1, 2, 4, 5, 3});
         reshape(b, "r", "u");
       },
       "; Relu u reads it"},
      {"a Reshape beside a model output", 3, [](ZIdudModelBuilder& b) { b.op("r", "Reshape", {"a"}, {-1, 20, 3}); },
       "Pack p (axis 3) stacks inputs of shape [1, 4, 5, 3] into [1, 4, 5, 2, 3], which the converter holds joined "
       "along their dimension 3 as [1, 4, 5, 6]; it is a model output, which would be delivered in that shape"},
      {"an identity that is a model output", 0,
       [&](ZIdudModelBuilder& b) {
         // Nothing reads i, so it is a model output and stands for p; p is refused although a
         // Reshape reads it too.
         b.op("i", "Identity", {"p"}, {2, 1, 4, 5, 3});
         reshape(b, "r", "p");
       },
       "; it is a model output"},
      {"a stack behind the last dimension", 4, [&](ZIdudModelBuilder& b) { reshape(b, "r", "p"); },
       "Pack p: stacking 2 inputs of shape [1, 4, 5, 3] along the new last axis 4 gives [1, 4, 5, 3, 2], whose last "
       "dimension takes one element of each input in turn"},
      {"the same counted from the end", -1, [&](ZIdudModelBuilder& b) { reshape(b, "r", "p"); },
       "along the new last axis -1 gives [1, 4, 5, 3, 2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZIdudModelBuilder b;
    tensor(b, "a", {1, 4, 5, 3});
    tensor(b, "b", {1, 4, 5, 3});
    auto& p = b.node("p", "Pack", {"a", "b"});
    set_attr_int(p, "axis", c.axis);
    set_attr_int(p, "N", 2);
    c.readers(b);
    if (std::string(c.refusal).empty()) {
      Imported m(b);
      EXPECT_EQ(m.node("r").at("output_shape"), Value(IntList{1, 40, 3}));
      // The edge comes from p in both converting cases, also where the Reshape names the identity
      // i.
      EXPECT_EQ(m.graph().predecessors("r"), Names{"p"});
    } else {
      const ValueError e = import_error<ValueError>(b);
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
  }
}

// A Pack stacks inputs of one shape (a scalar and a one-element list alike): inputs of one
// element count in another shape, or of another count, are refused naming the Pack.
TEST(ZIdudPack, InputsOfOneShape) {
  struct Case {
    IntList a, b;
    // The shape follows input 0, so the order matters: a scalar first gives [2], a one-element
    // list first gives [2, 1]. The pair [2, 3] and [3, 2] agrees in rank and in element count and
    // is refused all the same.
    std::optional<IntList> stacked;  // none: refused
  };
  for (const Case& c : std::vector<Case>{{{}, {1}, IntList{2}},
                                         {{1}, {}, IntList{2, 1}},
                                         {{2, 3}, {3, 2}, std::nullopt},
                                         {{2, 3}, {4, 3}, std::nullopt}}) {
    SCOPED_TRACE(Value(c.a).repr() + " " + Value(c.b).repr());
    ZIdudModelBuilder b;
    tensor(b, "a", c.a);
    tensor(b, "b", c.b);
    set_attr_int(b.node("p", "Pack", {"a", "b"}), "N", 2);
    if (c.stacked) {
      Imported m(b);
      EXPECT_EQ(m.node("p").at("output_shape"), Value(*c.stacked));
    } else {
      // The whole message is compared, with input 1 named as the one that differs from input 0.
      EXPECT_EQ(std::string(import_error<ValueError>(b).what()),
                "Pack p: its input 1 has the shape " + Value(c.b).repr() + ", its input 0 " + Value(c.a).repr() +
                    "; it stacks inputs of one shape");
    }
  }
}

// Two Packs of one tensor keep their reshape nodes apart, and a node that already bears a
// reshape's name keeps it.
TEST(ZIdudPack, ReshapesAreNamedAfterTheirPack) {
  ZIdudModelBuilder b;
  tensor(b, "x", {2, 3});
  tensor(b, "p_x_reshaped", {5});
  // Gives the tensor a reader ahead of the Packs, so its name is already in use when p names its
  // reshapes.
  b.op("keep", "Squeeze", {"p_x_reshaped"}, {5});
  auto& p = b.node("p", "Pack", {"x", "x"});
  set_attr_int(p, "N", 2);
  auto& q = b.node("q", "Pack", {"x"});
  // A Pack of one input still goes through a reshape and a concat; at axis 1, [2, 3] becomes [2,
  // 1, 3].
  set_attr_int(q, "axis", 1);
  set_attr_int(q, "N", 1);
  Imported m(b);
  // Two different suffixes: "_1" is added because "p_x_reshaped" is taken, while the bare "1" is
  // the counter for the repeated input x, whose name is free.
  EXPECT_EQ(m.node("p").at("values"), Value(TextList{"p_x_reshaped_1", "p_x_reshaped1"}));
  EXPECT_EQ(m.node("q").at("values"), Value(TextList{"q_x_reshaped"}));
  EXPECT_EQ(m.node("p_x_reshaped_1").at("shape"), Value(IntList{1, 2, 3}));
  EXPECT_EQ(m.node("q_x_reshaped").at("shape"), Value(IntList{2, 1, 3}));
  EXPECT_EQ(m.node("p_x_reshaped").at("op").as_text(), "external");
}

// Pack "a" of "b_x" and Pack "a_b" of "x" both name a reshape "a_b_x_reshaped": the second
// takes the next free name, also when each Pack is imported twice.
TEST(ZIdudPack, ReshapeNamesThatMeetStayApart) {
  ZIdudModelBuilder b;
  tensor(b, "b_x", {2, 3});
  tensor(b, "x", {4});
  b.op("use_a_b", "Squeeze", {"a_b"}, {2, 4});  // imports a_b on demand before the walk does
  set_attr_int(b.op("a", "Pack", {"b_x"}, {1, 2, 3}), "N", 1);
  set_attr_int(b.op("a_b", "Pack", {"x", "x"}, {2, 4}), "N", 2);
  Imported m(b);
  // a_b is imported first, on demand, and so gets the plain name although a stands before it in
  // the model. Meeting a_b again in the walk must leave these names as they are.
  EXPECT_EQ(m.node("a_b").at("values"), Value(TextList{"a_b_x_reshaped", "a_b_x_reshaped1"}));
  EXPECT_EQ(m.node("a").at("values"), Value(TextList{"a_b_x_reshaped_1"}));
  EXPECT_EQ(m.graph().predecessors("a_b_x_reshaped"), TextList{"x"});
  EXPECT_EQ(m.graph().predecessors("a_b_x_reshaped_1"), TextList{"b_x"});
  // The shape shows whose node this is: b_x is [2, 3] and gives [1, 2, 3], where a reshape of x
  // would be [1, 4].
  EXPECT_EQ(m.node("a_b_x_reshaped_1").at("shape"), Value(IntList{1, 2, 3}));
}

}  // namespace
}  // namespace kestrova_qnf::zidud_test
