// Conv output channels padded to a multiple of 4, with a slice back to the real count.

#include <functional>

#include "kestrova_qnf/passes/pass_values_test_support.hpp"
#include "kestrova_qnf/passes/simplification/simplify_test_support.hpp"

namespace kestrova_qnf::simplify_test {
namespace {

using K = GraphPasses;
constexpr auto pad = &K::conv_padding_slice_optimization;

class ConvPadding : public SimplifyTest {
 protected:
  // A conv c1 of `channels` output channels on a [1, 56, 56, 16] input, 3x3 filter, with a
  // bias; filter values count up from 1 so that the copy can be checked.
  void conv(std::int64_t channels, const Record& extra = {}) {
    external("in", {1, 56, 56, 16});
    std::vector<float> fv(static_cast<std::size_t>(3 * 3 * 16 * channels));
    for (std::size_t i = 0; i < fv.size(); ++i) fv[i] = static_cast<float>(i + 1);
    constant("f", f32(fv, Shape{3, 3, 16, channels}));
    std::vector<float> bv(static_cast<std::size_t>(channels), 0.5f);
    constant("b", f32(bv));
    Record r{{"op", "conv"}, {"input", "in"}, {"filter", "f"}, {"bias", "b"},
             {"stride", IntList{1, 1}}, {"dilation", IntList{1, 1}}, {"groups", 1},
             {"output_shape", IntList{1, 56, 56, channels}}};
    r.update(extra);
    node("c1", r);
  }
  void unary(const std::string& name, const std::string& op, const std::string& x,
             const IntList& shape) {
    node(name, {{"op", op}, {"x", x}, {"output_shape", shape}});
  }
  void pool(const std::string& name, const std::string& op, std::int64_t channels) {
    node(name, {{"op", op}, {"input", "c1"}, {"size", IntList{1, 2, 2, 1}},
                {"stride", IntList{1, 2, 2, 1}}, {"output_shape", IntList{1, 28, 28, channels}}});
  }
  void expect_unchanged(std::int64_t channels) {
    EXPECT_EQ(shape("c1")[3], channels);
    EXPECT_EQ(shape("f")[3], channels);
    if (driver_->tensor_dict.contains("f")) {
      EXPECT_EQ(tensor("f").shape()[3], channels);
    }
    EXPECT_FALSE(has("c1_slice"));
  }
  // `name` becomes a node the model computes: a dequantisation of stored integers, with no
  // array of its own.
  void computed(const std::string& name) {
    Record& rec = at(name);
    rec.set("op", "dequant");
    rec.set("x", name + "_q");
    driver_->tensor_dict.erase(name);
  }
};

TEST_F(ConvPadding, ChannelCounts) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {{3, 3}, {4, 4}, {8, 8}, {5, 8},
                                                         {6, 8}, {7, 8}, {9, 12}};
  for (const auto& [c, widened] : cases) {
    SCOPED_TRACE(c);
    reset();
    conv(c);
    unary("r", "relu", "c1", {1, 56, 56, c});
    run(pad);
    EXPECT_EQ(shape("c1")[3], widened);
    EXPECT_EQ(shape("f"), (IntList{3, 3, 16, widened}));
    EXPECT_EQ(tensor("f").shape(), (Shape{3, 3, 16, widened}));
    EXPECT_EQ(shape("b"), (IntList{widened}));
    EXPECT_EQ(has("c1_slice"), widened != c);
  }
}

TEST_F(ConvPadding, WidenedConvFeedsItsConsumersThroughASlice) {
  conv(6);
  unary("relu", "relu", "c1", {1, 56, 56, 6});
  node("add", {{"op", "add"}, {"x", "c1"}, {"y", "relu"}, {"output_shape", IntList{1, 56, 56, 6}}});
  run(pad);

  const NdArray& f = tensor("f");
  EXPECT_EQ(f.dtype(), dtypes::float32);
  for (std::int64_t row : {0, 100, 143}) {  // 3 * 3 * 16 rows of 8 channels
    for (std::int64_t ch = 0; ch < 8; ++ch) {
      EXPECT_EQ(f.get_double(row * 8 + ch), ch < 6 ? static_cast<double>(row * 6 + ch + 1) : 0.0);
    }
  }
  EXPECT_EQ(tensor("b").to_doubles(), (std::vector<double>{0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0, 0}));
  EXPECT_EQ(shape("c1"), (IntList{1, 56, 56, 8}));

  EXPECT_EQ(at("c1_slice"), (Record{{"op", "slice"},
                                    {"input", "c1"},
                                    {"axes", IntList{3}},
                                    {"begin", IntList{0}},
                                    {"end", IntList{6}},
                                    {"output_shape", IntList{1, 56, 56, 6}}}));
  EXPECT_EQ(g().out_edges("c1"), (Edges{{"c1", "c1_slice"}}));
  EXPECT_EQ(g().out_edges("c1_slice"), (Edges{{"c1_slice", "relu"}, {"c1_slice", "add"}}));
  EXPECT_EQ(at("relu").at("x").as_text(), "c1_slice");
  EXPECT_EQ(at("add").at("x").as_text(), "c1_slice");
  EXPECT_EQ(at("add").at("y").as_text(), "relu");
}

// On values (the slice as the layer contract reads it: the listed axis from begin to end,
// the others whole): the consumers read what the narrow conv computed.
TEST_F(ConvPadding, ConsumersReadTheSameValues) {
  conv(6);
  unary("out", "relu", "c1", {1, 56, 56, 6});
  std::vector<float> xv(56 * 56 * 16);
  for (std::size_t i = 0; i < xv.size(); ++i) xv[i] = static_cast<float>(i % 13) * 0.125f - 0.75f;
  const std::map<std::string, NdArray> inputs{{"in", f32(xv, Shape{1, 56, 56, 16})}};
  build();
  const NdArray before = pass_values::evaluate(*driver_, inputs, {"out"}).at("out");
  run(pad);
  ASSERT_TRUE(has("c1_slice"));
  testsupport::expect_close(pass_values::evaluate(*driver_, inputs, {"out"}).at("out"), before, "out");
}

TEST_F(ConvPadding, ConvWithoutConsumersStillGetsItsSlice) {
  conv(7);
  run(pad);
  EXPECT_EQ(shape("c1")[3], 8);
  EXPECT_EQ(g().out_edges("c1"), (Edges{{"c1", "c1_slice"}}));
  EXPECT_EQ(g().out_degree("c1_slice"), 0u);
}

TEST_F(ConvPadding, OnlyPoolingConsumerIsWidenedAndTheSliceGoesBehindIt) {
  for (const char* op : {"avg_pool", "max_pool"}) {
    SCOPED_TRACE(op);
    reset();
    conv(6);
    pool("p", op, 6);
    unary("after", "relu", "p", {1, 28, 28, 6});
    run(pad);
    EXPECT_EQ(shape("p"), (IntList{1, 28, 28, 8}));
    EXPECT_EQ(at("c1_slice").at("input").as_text(), "p");
    EXPECT_EQ(shape("c1_slice"), (IntList{1, 28, 28, 6}));
    EXPECT_EQ(g().out_edges("c1"), (Edges{{"c1", "p"}}));
    EXPECT_EQ(g().out_edges("p"), (Edges{{"p", "c1_slice"}}));
    EXPECT_EQ(at("after").at("x").as_text(), "c1_slice");
  }
}

TEST_F(ConvPadding, PoolAmongSeveralConsumersReadsTheSlice) {
  conv(6);
  pool("p", "max_pool", 6);
  unary("r", "relu", "c1", {1, 56, 56, 6});
  run(pad);
  EXPECT_EQ(shape("p"), (IntList{1, 28, 28, 6}));
  EXPECT_EQ(at("p").at("input").as_text(), "c1_slice");
  EXPECT_EQ(at("r").at("x").as_text(), "c1_slice");
}

TEST_F(ConvPadding, ConcatAndAddNOperandListsFollowTheSlice) {
  conv(6);
  external("o", {1, 56, 56, 2});
  node("cat", {{"op", "concat"}, {"values", TextList{"o", "c1", "c1"}}, {"axis", 3}, {"output_shape", IntList{1, 56, 56, 14}}});
  node("sum", {{"op", "add_n"}, {"values", TextList{"c1", "c1"}}, {"output_shape", IntList{1, 56, 56, 6}}});
  run(pad);
  EXPECT_EQ(at("cat").at("values").to_text_list(), (TextList{"o", "c1_slice", "c1_slice"}));
  EXPECT_EQ(at("sum").at("values").to_text_list(), (TextList{"c1_slice", "c1_slice"}));
  EXPECT_EQ(g().in_edges("cat"), (Edges{{"o", "cat"}, {"c1_slice", "cat"}}));
}

TEST_F(ConvPadding, ConvsThatCannotBeWidenedSafelyAreLeftAlone) {
  // Grouped filters hold output channels on another axis; quantised filters carry
  // per-channel parameters; a shared filter would widen the other conv too; a model output
  // would carry the extra channels; a filter or bias the model computes holds no array.
  struct Case {
    const char* what;
    Record extra;
    std::function<void()> after_build;
  };
  const Case cases[] = {
      {"grouped", {{"groups", 2}}, [] {}},
      {"quantised filter", {},
       [this] { driver_->tensor_dict.set("f", astype(tensor("f"), dtypes::int8)); }},
      {"shared filter", {},
       [this] {
         g().add_node("c2", at("c1"));
         g().add_edge("in", "c2");
         g().add_edge("f", "c2");
       }},
      {"model output", {}, [this] { driver_->orig_outputs = {"c1"}; }},
      {"computed filter", {}, [this] { computed("f"); }},
      {"computed bias", {}, [this] { computed("b"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    conv(6, c.extra);
    build();
    c.after_build();
    driver_->conv_padding_slice_optimization();
    expect_unchanged(6);
  }
}

// The pool may not carry the extra channels as a model output: the slice goes between the
// conv and the pool instead.
TEST_F(ConvPadding, PoolThatIsAModelOutputReadsTheSlice) {
  conv(6);
  pool("p", "avg_pool", 6);
  outputs_ = {"p"};
  run(pad);
  EXPECT_EQ(shape("p"), (IntList{1, 28, 28, 6}));
  EXPECT_EQ(at("p").at("input").as_text(), "c1_slice");
  EXPECT_EQ(shape("c1_slice"), (IntList{1, 56, 56, 6}));
}

}  // namespace
}  // namespace kestrova_qnf::simplify_test
