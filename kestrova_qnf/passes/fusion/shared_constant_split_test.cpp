#include <gtest/gtest.h>

#include "kestrova_qnf/passes/fusion/fusion_test_graph.hpp"

namespace kestrova_qnf::fusion_test {
namespace {

// Convs A, B, C (in this order) reading the constants named by their filter and bias.
GraphBuilder convs(const Names& layers, const std::string& filter, Value bias,
                   Record filter_extra = {{"datatype", dtypes::float32}}) {
  GraphBuilder g;
  g.input("in").constant("w", iota_f32({1, 1, 2, 4}), filter_extra);
  g.constant("b", f32({1, 2, 3, 4}));
  for (const auto& layer : layers) g.conv(layer, "in", filter, bias);
  return g;
}

TEST(SharedConstantSplit, FilterOfOneConvIsLeftAlone) {
  auto d = make_driver(convs({"A"}, "w", "b"));
  const Snapshot before(*d);
  d->shared_filter_split_optimization();
  d->shared_bias_split_optimization();
  EXPECT_TRUE(Snapshot(*d) == before);
}

// The conv whose name sorts first keeps the constant; each further one, by name, reads a copy
// (a name taken already passes to the next free one), whatever the order of the nodes.
TEST(SharedConstantSplit, EachFurtherConvGetsItsOwnCopy) {
  for (const Names& order : {Names{"A", "B", "C"}, Names{"C", "A", "B"}}) {
    SCOPED_TRACE(order.front());
    GraphBuilder g = convs(order, "w", "b");
    g.constant("w_copy1", f32({0}));  // a name already taken
    auto d = make_driver(std::move(g));
    d->shared_filter_split_optimization();
    EXPECT_EQ(rec(*d, "A").at("filter").as_text(), "w");
    EXPECT_EQ(rec(*d, "B").at("filter").as_text(), "w_copy1_1");
    EXPECT_EQ(rec(*d, "C").at("filter").as_text(), "w_copy2");
    EXPECT_EQ(out_nodes(*d, "w"), Names{"A"});
    EXPECT_EQ(out_nodes(*d, "w_copy1_1"), Names{"B"});
    EXPECT_EQ(in_nodes(*d, "B"), (Names{"in", "b", "w_copy1_1"}));
    EXPECT_EQ(rec(*d, "w_copy1_1"), (Record{{"op", "constant"},
                                            {"output_shape", IntList{1, 1, 2, 4}},
                                            {"datatype", dtypes::float32}}));
    EXPECT_EQ(values(*d, "w_copy2"), values(*d, "w"));
    // A copy shares no storage with the shared constant.
    d->tensor_dict.at("w_copy1_1").set_double(0, 42);
    EXPECT_EQ(values(*d, "w")[0], 0);

    d->shared_bias_split_optimization();
    EXPECT_EQ(rec(*d, "B").at("bias").as_text(), "b_copy1");
    EXPECT_EQ(rec(*d, "C").at("bias").as_text(), "b_copy2");
    EXPECT_EQ(out_nodes(*d, "b"), Names{"A"});
    EXPECT_FALSE(rec(*d, "b_copy1").contains("datatype"));
  }
}

// A constant that another kind of layer reads stays shared; the others are split, whichever
// of them the walk meets first.
TEST(SharedConstantSplit, ConstantReadByAnotherKindOfLayerStaysShared) {
  for (const bool shared_first : {true, false}) {
    SCOPED_TRACE(shared_first ? "the shared constant first" : "the shared constant last");
    GraphBuilder g;
    g.input("in").constant("w1", iota_f32({1, 1, 2, 4})).constant("w2", iota_f32({1, 1, 2, 4}));
    g.constant("w3", iota_f32({1, 1, 2, 4}));
    g.conv("A", "in", "w1", 0.0).conv("B", "in", "w1", 0.0);
    const auto shared = [&] {
      g.conv("C", "in", "w2", 0.0);
      g.node("T", Record{{"op", "transpose_conv"}, {"input", "in"}, {"filter", "w2"}});
    };
    if (shared_first) shared();
    g.conv("D", "in", "w3", 0.0).conv("E", "in", "w3", 0.0);
    if (!shared_first) shared();
    auto d = make_driver(std::move(g));
    d->shared_filter_split_optimization();
    EXPECT_EQ(rec(*d, "B").at("filter").as_text(), "w1_copy1");
    EXPECT_EQ(out_nodes(*d, "w2"), (Names{"C", "T"}));  // stays shared
    EXPECT_EQ(rec(*d, "E").at("filter").as_text(), "w3_copy1");
  }
}

// A copy takes none of the names asked for the file's inputs and outputs.
TEST(SharedConstantSplit, CopiesPassOverTheNamesAsked) {
  auto d = make_driver(convs({"A", "B"}, "w", "b"));
  d->names_asked = {"w_copy1", "b_copy1"};
  d->shared_filter_split_optimization();
  d->shared_bias_split_optimization();
  EXPECT_EQ(rec(*d, "B").at("filter").as_text(), "w_copy1_1");
  EXPECT_EQ(rec(*d, "B").at("bias").as_text(), "b_copy1_1");
  EXPECT_FALSE(d->kx_nx_graph.has_node("w_copy1"));
}

TEST(SharedConstantSplit, OnlyConvsStartASplit) {
  GraphBuilder g;
  g.input("in").constant("w", iota_f32({1, 1, 2, 4}));
  g.node("T1", Record{{"op", "transpose_conv"}, {"input", "in"}, {"filter", "w"}});
  g.node("T2", Record{{"op", "transpose_conv"}, {"input", "in"}, {"filter", "w"}});
  g.constant("b", f32({1, 2, 3, 4})).conv("A", "in", "w", 0.0).conv("B", "in", "w", 0.0);
  auto d = make_driver(std::move(g));
  const Snapshot before(*d);
  d->shared_filter_split_optimization();
  d->shared_bias_split_optimization();
  EXPECT_TRUE(Snapshot(*d) == before);
}

// A filter or bias that the model computes (a dequantisation of stored integers that two
// convs read, a model input) has no array to copy: it stays shared, checked before any array
// is read (it ended in a bare KeyError on its name), and the constants after it are split.
TEST(SharedConstantSplit, ComputedOperandsStayShared) {
  for (const bool filter : {true, false}) {
    SCOPED_TRACE(filter ? "filter" : "bias");
    GraphBuilder g;
    g.input("in").input("stored").unary("dq", "dequant", "stored");
    g.constant("w", iota_f32({1, 1, 2, 4})).constant("b", f32({1, 2, 3, 4}));
    g.conv("A", "in", filter ? "dq" : "w", filter ? Value("b") : Value("dq"));
    g.conv("B", "in", filter ? "dq" : "w", filter ? Value("b") : Value("dq"));
    auto d = make_driver(std::move(g));
    d->shared_filter_split_optimization();
    d->shared_bias_split_optimization();
    EXPECT_EQ(out_nodes(*d, "dq"), (Names{"A", "B"}));
    // The constant in the other role is split as before.
    EXPECT_EQ(rec(*d, "B").at(filter ? "bias" : "filter").as_text(), filter ? "b_copy1" : "w_copy1");
  }
}

TEST(SharedConstantSplit, QuantisedCopies) {
  GraphBuilder g;
  g.node("in", Record{{"op", "external"}, {"quant_scale", f32({0.5f})}});
  g.node("in2", Record{{"op", "external"}, {"quant_scale", f32({2})}});
  g.constant("w", iota_f32({1, 1, 1, 4}),
             {{"quant_scale", f32({1, 2, 3, 4})},
              {"zero_point", NdArray::zeros(dtypes::int64, {4})},
              {"quant_axis", 3},
              {"datatype", dtypes::int8}});
  g.constant("w2", iota_f32({1, 1, 1, 4}), {{"quant_scale", f32({1, 1, 1, 1})}});
  g.constant("b", f32({0, 0, 0, 0}),
             {{"quant_scale", f32({9})},
              {"zero_point", NdArray::zeros(dtypes::int32, {1})},
              {"quant_axis", 0}});
  g.conv("A", "in", "w", "b").conv("B", "in2", "w", "b");
  g.conv("C", "in", "w2", 0.0).conv("D", "in", "w2", 0.0);
  auto d = make_driver(std::move(g));
  d->shared_filter_split_optimization();
  const Record& filter_copy = rec(*d, "w_copy1");
  EXPECT_EQ(filter_copy.at("quant_scale").as_array().to_doubles(),
            (std::vector<double>{1, 2, 3, 4}));
  EXPECT_FALSE(filter_copy.at("quant_scale")
                   .as_array()
                   .shares_storage_with(rec(*d, "w").at("quant_scale").as_array()));
  EXPECT_EQ(filter_copy.at("quant_axis").to_int(), 3);
  EXPECT_EQ(filter_copy.at("datatype").as_dtype(), dtypes::int8);
  // A scale without a zero point gives copies without quantisation keys.
  EXPECT_FALSE(rec(*d, "w2_copy1").contains("quant_scale"));

  d->shared_bias_split_optimization();
  const Record& bias_copy = rec(*d, "b_copy1");
  // B's input scale 2 times its filter's per-channel scales.
  EXPECT_EQ(bias_copy.at("quant_scale").as_array().to_doubles(), (std::vector<double>{2, 4, 6, 8}));
  EXPECT_EQ(bias_copy.at("zero_point").as_array().to_doubles(), std::vector<double>{0});
  EXPECT_EQ(bias_copy.at("quant_axis").to_int(), 0);
  EXPECT_EQ(rec(*d, "b").at("quant_scale").as_array().to_doubles(), std::vector<double>{9});
}

}  // namespace
}  // namespace kestrova_qnf::fusion_test
