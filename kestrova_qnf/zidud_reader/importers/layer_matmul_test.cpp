// MatMul.
#include <gtest/gtest.h>

#include "kestrova_qnf/zidud_reader/importers/layer_test_support.hpp"

namespace kestrova_qnf::zidud_test {
namespace {

std::vector<float> counting(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
  return v;
}

// An operand: a constant of that shape (values 0, 1, ...) or a model input.
void operand(ZIdudModelBuilder& b, const std::string& name, const IntList& shape, bool constant) {
  if (constant) {
    b.const_float(name, shape, counting(static_cast<std::size_t>(checked_numel(shape))));
  } else {
    set_output_shapes(b.data_input(name, shape), {shape});
  }
}

zidud_ir::NodeDef& matmul(ZIdudModelBuilder& b, const std::string& name, bool ta, bool tb) {
  auto& m = b.node(name, "MatMul", {"a", "b"});
  if (ta) set_attr_bool(m, "transpose_a", true);
  if (tb) set_attr_bool(m, "transpose_b", true);
  return m;
}

TEST(ZIdudMatMul, FlagsFoldAndOutputShape) {
  struct Case {
    const char* name;
    IntList a, b;
    bool a_const, b_const, ta, tb;
    bool folded;  // B replaced by a transposed constant of the node's own
    bool transpose_a, transpose_b;
    IntList out;
  };
  const std::vector<Case> cases = {
      {"constant B transposed", {1, 64}, {10, 64}, false, true, false, true, true, false, false, {1, 10}},
      {"computed B transposed", {1, 64}, {10, 64}, false, false, false, true, false, false, true, {1, 10}},
      {"constant A transposed", {64, 1}, {64, 10}, true, false, true, false, false, true, false, {1, 10}},
      {"both transposed", {64, 1}, {10, 64}, false, false, true, true, false, true, true, {1, 10}},
      {"no flags", {1, 64}, {64, 10}, false, true, false, false, false, false, false, {1, 10}},
      // numpy's rule: the last two axes are the matrices, the others broadcast.
      {"three dimensions", {2, 2, 8}, {2, 8, 16}, false, false, false, false, false, false, false, {2, 2, 16}},
      {"batched", {1, 4, 8}, {1, 8, 16}, false, false, false, false, false, false, false, {1, 4, 16}},
      {"batch axes broadcast", {3, 1, 4, 8}, {2, 8, 16}, false, false, false, false, false, false, false,
       {3, 2, 4, 16}},
      {"A of more dimensions than B", {2, 4, 2, 4}, {4, 5}, false, false, false, false, false, false, false,
       {2, 4, 2, 5}},
      {"A [4, 8, 8] times a constant [8, 16]", {4, 8, 8}, {8, 16}, false, true, false, false, false, false, false,
       {4, 8, 16}},
      {"three-dimensional A transposed", {2, 8, 4}, {8, 16}, false, false, true, false, false, true, false, {2, 4, 16}},
      {"three-dimensional constant B transposed", {2, 4, 8}, {2, 16, 8}, false, true, false, true, true, false, false,
       {2, 4, 16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZIdudModelBuilder b;
    operand(b, "a", c.a, c.a_const);
    operand(b, "b", c.b, c.b_const);
    matmul(b, "mm", c.ta, c.tb);
    Layers r(b);
    ASSERT_EQ(r.error_kind, "") << r.error_text;
    const std::string b_name = c.folded ? "mm_b_transposed" : "b";
    EXPECT_EQ(r.node("mm"), (Record{{"op", "matmul"},
                                    {"A", "a"},
                                    {"B", b_name},
                                    {"transposeA", c.transpose_a},
                                    {"transposeB", c.transpose_b},
                                    {"output_shape", c.out}}));
    EXPECT_EQ(r.in_from("mm"), (TextList{"a", b_name}));
    if (c.folded) {
      // The last two axes of B swapped.
      IntList swapped = c.b;
      std::swap(swapped[swapped.size() - 2], swapped[swapped.size() - 1]);
      const Record& t = r.node("mm_b_transposed");
      EXPECT_EQ(t.at("shape"), Value(swapped));
      EXPECT_EQ(t.at("output_shape"), Value(swapped));
      const NdArray& values = t.at("np_tensor").as_array();
      const std::int64_t cols = c.b.back();
      EXPECT_EQ(values.get_double(1), static_cast<double>(cols));  // [0][1] is B's [1][0]
      EXPECT_FALSE(r.has("b"));  // B itself had no other consumer
    }
  }
}

TEST(ZIdudMatMul, SharedConstantBAndASecondImport) {
  // Two matmuls read one constant B [3, 2] transposed; the first is imported on demand by
  // a consumer ahead of it, then again by the walk. B keeps its values and shape, and each
  // matmul gets the same transposed copy.
  ZIdudModelBuilder b;
  b.node("first", "Relu", {"mm1"});
  set_output_shapes(b.data_input("a", {1, 2}), {{1, 2}});
  b.const_float("b", {3, 2}, {0, 1, 2, 3, 4, 5});
  matmul(b, "mm1", false, true);
  matmul(b, "mm2", false, true);
  b.op("sum", "Add", {"b", "b"}, {3, 2});  // B's own consumer
  Layers r(b);
  ASSERT_EQ(r.error_kind, "") << r.error_text;
  EXPECT_EQ(r.node("b").at("np_tensor").as_array().to_doubles(), (std::vector<double>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(r.node("b").at("output_shape"), Value(IntList{3, 2}));
  for (const char* name : {"mm1", "mm2"}) {
    const std::string t = std::string(name) + "_b_transposed";
    EXPECT_EQ(r.node(name).at("B"), Value(t));
    EXPECT_EQ(r.node(name).at("output_shape"), Value(IntList{1, 3}));
    EXPECT_EQ(r.node(t).at("np_tensor").as_array().to_doubles(), (std::vector<double>{0, 2, 4, 1, 3, 5}));
  }
}

TEST(ZIdudMatMul, InnerDimensionsThatDisagree) {
  struct Case {
    IntList a, b;
    bool b_const, ta, tb;
    std::string cause;  // said once, on standard error; nothing goes to standard output
  };
  const char* kTail = " do not multiply (the inner dimensions differ, or the batch dimensions do not broadcast)";
  const std::vector<Case> cases = {
      {{1, 64}, {32, 10}, false, false, false, std::string("MatMul mm: A of shape [1, 64] and B of shape [32, 10]") + kTail},
      // A constant B marked as transposed is shown as transposed; B itself stays as it is.
      {{1, 64}, {10, 32}, true, false, true, std::string("MatMul mm: A of shape [1, 64] and B of shape [32, 10]") + kTail},
      {{64, 1}, {32, 10}, false, true, false,
       std::string("MatMul mm: A of shape [64, 1] (transposed) and B of shape [32, 10]") + kTail},
      {{64}, {64, 10}, false, false, false, std::string("MatMul mm: A of shape [64] and B of shape [64, 10]") + kTail},
      // Batch axes that do not broadcast.
      {{2, 4, 8}, {3, 8, 16}, false, false, false,
       std::string("MatMul mm: A of shape [2, 4, 8] and B of shape [3, 8, 16]") + kTail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    ZIdudModelBuilder b;
    operand(b, "a", c.a, false);
    operand(b, "b", c.b, c.b_const);
    matmul(b, "mm", c.ta, c.tb);
    Layers r(b);
    EXPECT_EQ(r.error_kind, "ShapePropagationError");
    EXPECT_EQ(r.printed, "");
    EXPECT_EQ(r.cause, c.cause);
    EXPECT_EQ(r.failed_node, "mm");
    EXPECT_TRUE(r.node("mm").empty());
    EXPECT_EQ(r.in_from("mm"), (TextList{"a", "b"}));
    EXPECT_FALSE(r.has("mm_b_transposed"));
    if (c.b_const) {
      EXPECT_EQ(r.node("b").at("output_shape"), Value(c.b));
    }
  }
  // A transposed constant B must have two axes to swap.
  ZIdudModelBuilder b;
  operand(b, "a", {1, 4}, false);
  operand(b, "b", {4}, true);
  matmul(b, "mm", false, true);
  Layers r(b);
  EXPECT_EQ(r.error_kind, "ValueError");
  EXPECT_EQ(r.error_text, "MatMul mm: a transposed constant B needs two or more dimensions, not the shape [4]");
  EXPECT_FALSE(r.has("mm"));
}

}  // namespace
}  // namespace kestrova_qnf::zidud_test
