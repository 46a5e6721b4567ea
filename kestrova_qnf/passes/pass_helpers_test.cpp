#include "kestrova_qnf/passes/pass_helpers.hpp"

#include <gtest/gtest.h>


#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/passes/fusion/fusion_test_graph.hpp"
#include "testsupport/cpu_time.hpp"

namespace kestrova_qnf::fusion_test {
namespace {

// in -> a -> b -> {c, cat}; k (constant) -> b
GraphBuilder chain() {
  GraphBuilder g;
  g.input("in").unary("a", "relu", "in").constant("k", f32({1}));
  g.binary("b", "min", "a", "k").unary("c", "neg", "b");
  g.node("cat", Record{{"op", "concat"}, {"values", TextList{"b", "c", "b"}}, {"label", "b"}});
  return g;
}

TEST(PassHelpers, FoldHandsTheOutputNameToTheSurvivorAndRepointsItsConsumers) {
  auto d = make_driver(chain(), {"b"});
  FoldAway fold(*d);
  ASSERT_TRUE(fold.may_fold_into("a"));
  fold.remove_if_unused("k");
  fold.fold("b", "a");
  // A survivor takes at most one output name per run.
  EXPECT_FALSE(fold.may_fold_into("a"));
  fold.apply();
  EXPECT_FALSE(has(*d, "k"));
  EXPECT_EQ(rec(*d, "b").at("op").as_text(), "relu");
  EXPECT_EQ(d->relabeled_names.at("b"), "a");
  EXPECT_EQ(rec(*d, "c").at("x").as_text(), "b");
  EXPECT_EQ(rec(*d, "cat").at("values").to_text_list(), (TextList{"b", "c", "b"}));
  // Only operand references are re-pointed, not other texts that happen to match.
  EXPECT_EQ(rec(*d, "cat").at("label").as_text(), "b");
  EXPECT_EQ(out_nodes(*d, "b"), (Names{"c", "cat"}));
  EXPECT_EQ(d->orig_outputs, Names{"b"});
}

TEST(PassHelpers, SurvivorThatIsAModelOutputTakesNoFold) {
  auto d = make_driver(chain(), {"a"});
  EXPECT_FALSE(FoldAway(*d).may_fold_into("a"));
  EXPECT_TRUE(is_model_output(*d, "a"));
  EXPECT_FALSE(is_model_output(*d, "b"));
}

TEST(PassHelpers, UnusedCandidatesAreRemovedOnlyWhenNothingReadsThem) {
  GraphBuilder g = chain();
  g.unary("other", "neg", "k");
  g.constant("out_const", f32({2})).constant("free", f32({3}));
  auto d = make_driver(std::move(g), {"out_const"});
  FoldAway fold(*d);
  for (const char* name : {"k", "out_const", "free", "free", "gone"}) fold.remove_if_unused(name);
  fold.apply();
  EXPECT_TRUE(has(*d, "k"));          // still read by "other"
  EXPECT_TRUE(has(*d, "out_const"));  // a model output
  EXPECT_FALSE(has(*d, "free"));
  EXPECT_TRUE(d->tensor_dict.contains("free"));  // arrays of removed nodes stay
}

TEST(PassHelpers, OtherOperand) {
  auto d = make_driver(chain());
  EXPECT_EQ(other_operand(d->kx_nx_graph, "b", "a"), "k");
  EXPECT_EQ(other_operand(d->kx_nx_graph, "b", "k"), "a");
  EXPECT_EQ(find_other_operand(d->kx_nx_graph, "b", "in"), std::nullopt);
  try {
    other_operand(d->kx_nx_graph, "b", "in");
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Node in does not exist as an input to the min node b");
  }
}

TEST(PassHelpers, ElementTypesOfRecordsAndParameterArrays) {
  EXPECT_TRUE(is_float32_or_untyped(Record{}));
  EXPECT_TRUE(is_float32_or_untyped(Record{{"datatype", "float32"}}));
  EXPECT_FALSE(is_float32_or_untyped(Record{{"datatype", dtypes::float16}}));
  EXPECT_TRUE(is_int8_or_uint8(Record{{"datatype", "uint8"}}));
  EXPECT_FALSE(is_int8_or_uint8(Record{}));
  EXPECT_EQ(node_datatype(Record{{"datatype", "no such type"}}), std::nullopt);

  const NdArray scale = quant_param_array(Value(0.5), dtypes::float32);
  EXPECT_EQ(scale.dtype(), dtypes::float32);
  EXPECT_EQ(scale.shape(), Shape{1});
  const NdArray shared = f32({1, 2});
  EXPECT_TRUE(quant_param_array(Value(shared), dtypes::float32).shares_storage_with(shared));
}


// Tens of thousands of folds in one run, each with a constant of its own to drop: the
// bookkeeping stays linear (the unused constants and the survivors are looked up by hash,
// not by a walk over everything queued so far).
TEST(PassHelpers, ManyFoldsInOneRunStayFast) {
  constexpr int kFolds = 20000;
  GraphBuilder g;
  g.input("in");
  for (int i = 0; i < kFolds; ++i) {
    const std::string n = std::to_string(i);
    g.constant("k" + n, f32({1}));
    g.unary("a" + n, "relu", "in").binary("b" + n, "min", "a" + n, "k" + n);
    g.unary("c" + n, "neg", "b" + n);
  }
  auto d = make_driver(std::move(g), {"b0", "b1"});
  const double begin = testsupport::process_cpu_seconds();
  FoldAway fold(*d);
  for (int i = 0; i < kFolds; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(fold.may_fold_into("a" + n));
    fold.remove_if_unused("k" + n);
    fold.fold("b" + n, "a" + n);
  }
  fold.apply();
  const double seconds =
      testsupport::process_cpu_seconds() - begin;
  EXPECT_LT(seconds, 10.0);  // processor time: generous for sanitizer builds
  EXPECT_EQ(d->kx_nx_graph.number_of_nodes(), 1u + 2 * kFolds);
  EXPECT_EQ(rec(*d, "c7").at("x").as_text(), "a7");
  EXPECT_EQ(rec(*d, "c1").at("x").as_text(), "b1");  // the survivor took the output's name
}

}  // namespace
}  // namespace kestrova_qnf::fusion_test
