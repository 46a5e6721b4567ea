// Transpose and Pad.
#include <gtest/gtest.h>

#include "kestrova_qnf/zidud_reader/importers/shape_test_support.hpp"

namespace kestrova_qnf::zidud_test {
namespace {

using Names = std::vector<std::string>;

// The node holds the permutation counted from the front, as the shuffle layer reads it.
TEST(ZIdudTranspose, PermutesTheShapeAndHoldsThePermutationFromTheFront) {
  struct Case {
    IntList in;
    std::vector<std::int32_t> perm;
    // `perm` is what the constant holds, negative entries included; `axes` is what the node must
    // store, each entry counted from the front.
    IntList axes, output_shape;
  };
  // In the five-dimensional row, -1 becomes 4 and -2 becomes 3, so the output takes input
  // dimensions 0, 4, 1, 3, 2: {1, 5, 2, 4, 3}. The last row has rank 0: the importer's loop never
  // runs, and both lists stay empty.
  const std::vector<Case> cases = {
      {{1, 224, 224, 3}, {0, 3, 1, 2}, {0, 3, 1, 2}, {1, 3, 224, 224}},
      {{1, 224, 224, 3}, {0, -1, 1, 2}, {0, 3, 1, 2}, {1, 3, 224, 224}},
      {{1, 2, 3, 4, 5}, {0, -1, 1, -2, 2}, {0, 4, 1, 3, 2}, {1, 5, 2, 4, 3}},
      {{}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << Value(c.in).repr() << " " << Value(IntList(c.perm.begin(), c.perm.end())).repr());
    ZIdudModelBuilder b;
    tensor(b, "x", c.in);
    if (c.perm.empty()) {
      // An empty permutation: a constant without elements.
      auto& t = testsupport::attr_tensor(b.node("perm", "Const"), "value");
      t.set_dtype(zidud_ir::DT_INT32);
      testsupport::set_tensor_shape(*t.mutable_tensor_shape(), {0});
      t.add_int_val(0);
    } else {
      ints(b, "perm", c.perm);
    }
    b.node("t", "Transpose", {"x", "perm"});
    Direct d(b);
    d.import("t");
    EXPECT_EQ(d.graph().node("t"), (Record{{"op", "transpose"}, {"input", "x"}, {"axes", c.axes},
                                           {"output_shape", c.output_shape}}));
    // The permutation is folded into `axes`, so x is the one predecessor, and the constant goes
    // because no other node consumes it.
    EXPECT_EQ(d.graph().predecessors("t"), Names{"x"});
    EXPECT_FALSE(d.graph().has_node("perm"));
  }
}

// The permutation stays for a node that consumes it; two transposes of one permutation
// each import it again.
TEST(ZIdudTranspose, SharedPermutations) {
  // Each transpose moves the last dimension to the front: {1, 2, 3} becomes {3, 1, 2} at t1, {2,
  // 3, 1} at t2 and {1, 2, 3} again at t3.
  ZIdudModelBuilder b;
  tensor(b, "x", {1, 2, 3});
  ints(b, "perm", {2, 0, 1});
  b.node("t1", "Transpose", {"x", "perm"});
  b.node("t2", "Transpose", {"t1", "perm"});
  // Sits between t2 and t3, so that t3 meets a constant that already has a consumer and must leave
  // it in place.
  b.op("use", "Squeeze", {"perm"}, {3});
  b.node("t3", "Transpose", {"t2", "perm"});
  Imported m(b);
  EXPECT_EQ(m.node("t2").at("output_shape"), Value(IntList{2, 3, 1}));
  EXPECT_EQ(m.node("t3").at("output_shape"), Value(IntList{1, 2, 3}));
  EXPECT_EQ(m.graph().successors("perm"), Names{"use"});
}

TEST(ZIdudPad, FoldsThePaddingsAndKeepsTheirConstant) {
  struct Case {
    IntList in;
    std::vector<std::int32_t> rows;  // before, after per dimension
    IntList head, tail, output_shape;
  };
  // A padded dimension is its extent plus before plus after: 224 + 1 + 1 = 226, and 5 + 5 + 6 = 16
  // in the last row. Negative paddings crop: 10 - 1 - 1 = 8.
  const std::vector<Case> cases = {
      {{1, 224, 224, 3}, {0, 0, 1, 1, 1, 1, 0, 0}, {0, 1, 1, 0}, {0, 1, 1, 0}, {1, 226, 226, 3}},
      {{1, 224, 224, 3}, {0, 0, 0, 1, 0, 1, 0, 0}, {0, 0, 0, 0}, {0, 1, 1, 0}, {1, 225, 225, 3}},
      {{1, 10, 10, 8}, {0, 0, -1, -1, -1, -1, 0, 0}, {0, -1, -1, 0}, {0, -1, -1, 0}, {1, 8, 8, 8}},
      // One entry per dimension from five on too, as the pad layer reads them.
      {{1, 2, 3, 4, 5}, {1, 0, 0, 2, 3, 0, 0, 4, 5, 6}, {1, 0, 3, 0, 5}, {0, 2, 0, 4, 6}, {2, 4, 6, 8, 16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << Value(c.in).repr());
    ZIdudModelBuilder b;
    tensor(b, "x", c.in);
    const auto n = static_cast<std::int64_t>(c.in.size());
    // The flat list needs the shape {n, 2}, since import_Pad refuses paddings that are not rows of
    // two.
    ints(b, "pads", c.rows, IntList{n, 2});
    b.node("p", "Pad", {"x", "pads"});
    Direct d(b);
    d.import("p");
    ValueList padding;
    for (std::size_t i = 0; i < c.rows.size(); i += 2) padding.emplace_back(IntList{c.rows[i], c.rows[i + 1]});
    // With no "constant_values" and no third operand, pad_fill falls back to 0.
    EXPECT_EQ(d.graph().node("p"), (Record{{"op", "pad"}, {"input", "x"}, {"padding", padding}, {"head", c.head},
                                           {"tail", c.tail}, {"value", 0}, {"output_shape", c.output_shape}}));
    // Unlike a permutation, the paddings constant keeps its edge to the node, after the input.
    EXPECT_EQ(d.graph().predecessors("p"), (Names{"x", "pads"}));
    // Padding must change the importer's own copy of the shape, not the input's record.
    EXPECT_EQ(d.graph().node("x").at("output_shape"), Value(c.in));
  }
}

}  // namespace
}  // namespace kestrova_qnf::zidud_test
