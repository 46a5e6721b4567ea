#include <gtest/gtest.h>

#include "kestrova_qnf/onnx_reader/cleanup/cleanup_test_support.hpp"

namespace kestrova_qnf::onnx_cleanup_test {
namespace {

Record tensor_node(const char* op, const char* format, IntList shape,
                   std::initializer_list<Record::Entry> more = {}) {
  Record r{{"op", op}, {"datatype", dtypes::float32}, {"format", format}, {"output_shape", shape}};
  for (const auto& [k, v] : more) r.set(k, v);
  return r;
}

// Transposes go only where the layouts meet: in front of the chain, whose input stays
// NCHW, and behind its end; r1 reads c1 as it is.
TEST(NchwToNhwc, ConvertsAChainWithTransposesAtItsEnds) {
  Steps s;
  s.add("d", tensor_node("external", "nchw", {1, 3, 8, 8}));
  s.add("w", tensor_node("constant", "none", {4, 3, 1, 1}));
  s.add("c1", tensor_node("conv", "nchw", {1, 4, 8, 8}, {{"input", "d"}, {"filter", "w"}}), {"d", "w"});
  s.add("r1", tensor_node("relu", "nchw", {1, 4, 8, 8}, {{"x", "c1"}}), {"c1"});
  s.reader.clean_nchw_to_nhwc();

  EXPECT_EQ(s.g.nodes(), (Names{"d", "w", "c1", "r1", "c1_pre_nchw_transpose_ks_input",
                                "r1_post_nchw_transpose_ks"}));
  const Record& pre = s.node("c1_pre_nchw_transpose_ks_input");
  EXPECT_EQ(pre, (Record{{"op", "transpose"},
                         {"input", "d"},
                         {"axes", IntList{0, 2, 3, 1}},
                         {"datatype", dtypes::float32},
                         {"format", "nhwc"},
                         {"output_shape", IntList{1, 8, 8, 3}}}));
  EXPECT_EQ(s.node("c1").at("input"), Value("c1_pre_nchw_transpose_ks_input"));
  EXPECT_EQ(s.node("c1").at("filter"), Value("w"));
  EXPECT_EQ(s.node("c1").at("format"), Value("nhwc"));
  EXPECT_EQ(s.node("c1").at("output_shape"), Value(IntList{1, 8, 8, 4}));
  EXPECT_EQ(s.producers("c1"), (Names{"w", "c1_pre_nchw_transpose_ks_input"}));
  EXPECT_EQ(s.consumers("c1"), Names{"r1"});
  EXPECT_EQ(s.node("r1").at("x"), Value("c1"));
  EXPECT_EQ(s.node("r1").at("output_shape"), Value(IntList{1, 8, 8, 4}));
  const Record& post = s.node("r1_post_nchw_transpose_ks");
  EXPECT_EQ(post.at("input"), Value("r1"));
  EXPECT_EQ(post.at("axes"), Value(IntList{0, 3, 1, 2}));
  EXPECT_EQ(post.at("format"), Value("nchw"));
  EXPECT_EQ(post.at("output_shape"), Value(IntList{1, 4, 8, 8}));
  EXPECT_EQ(s.consumers("r1_post_nchw_transpose_ks"), Names{});
}

TEST(NchwToNhwc, OperandsAndTheirTransposes) {
  Steps s;
  s.add("a", tensor_node("relu", "nhwc", {1, 2, 4, 4}));
  s.add("b", tensor_node("relu", "nhwc", {1, 4, 4, 4}));
  // mid is laid out as NHWC already (the conversion's own record says so).
  s.add("mid", tensor_node("relu", "nhwc", {1, 4, 4, 1}));
  s.reader.relaid_nodes.insert("mid");
  s.add("five", tensor_node("reshape", "none", {1, 1, 2, 4, 4}));
  s.add("held", tensor_node("reshape", "none", {1, 2, 4, 4}, {{"base_shape", IntList{1, 1, 2, 4, 4}}}));
  s.g.node("a").set("format", "nchw");
  s.g.node("b").set("format", "nchw");
  s.add("cat", tensor_node("concat", "nchw", {1, 7, 4, 4}, {{"values", TextList{"a", "mid", "b"}}, {"axis", 1}}),
        {"a", "mid", "b"});
  s.add("user", tensor_node("relu", "none", {1, 7, 4, 4}, {{"values", TextList{"cat", "cat"}}}), {"cat"});
  s.add("odd", tensor_node("add", "nchw", {1, 2, 4, 4}, {{"x", "held"}, {"y", "five"}}), {"held", "five"});
  // Another letter order than "nchw" is no layout the conversion knows.
  s.add("other", tensor_node("relu", "ncwh", {1, 2, 4, 4}, {{"x", "a"}}), {"a"});
  // A node whose layout is "nchw" but that is a transpose or a model input is not converted.
  s.add("t", tensor_node("transpose", "nchw", {1, 2, 4, 4}, {{"input", "a"}, {"axes", IntList{0, 1, 2, 3}}}), {"a"});
  s.add("e", tensor_node("external", "nchw", {1, 2, 4, 4}));
  s.reader.clean_nchw_to_nhwc();

  // a and b are converted themselves first. A transpose reads a, so a's consumers all read
  // its post-transpose and cat transposes it back (the transpose clean-up cancels the pair);
  // cat reads b as it is. mid is NHWC and keeps its place; the numbering follows the
  // position in the list.
  const Record& cat = s.node("cat");
  EXPECT_EQ(cat.at("values"), Value(TextList{"cat_pre_nchw_transpose_ks_values0", "mid", "b"}));
  EXPECT_EQ(s.node("cat_pre_nchw_transpose_ks_values0").at("input"), Value("a_post_nchw_transpose_ks"));
  EXPECT_FALSE(s.g.has_node("b_post_nchw_transpose_ks"));
  EXPECT_EQ(cat.at("axis"), Value(3));
  EXPECT_EQ(cat.at("output_shape"), Value(IntList{1, 4, 4, 7}));
  EXPECT_EQ(s.node("cat_post_nchw_transpose_ks").at("format"), Value("nchw"));
  EXPECT_EQ(s.node("user").at("values"),
            Value(TextList{"cat_post_nchw_transpose_ks", "cat_post_nchw_transpose_ks"}));
  // Operands of five dimensions, also held as four, keep their wiring, and the node that
  // reads them keeps its layout: they are not laid out with it.
  EXPECT_EQ(s.node("odd").at("x"), Value("held"));
  EXPECT_EQ(s.node("odd").at("y"), Value("five"));
  EXPECT_EQ(s.producers("odd"), (Names{"held", "five"}));
  EXPECT_EQ(s.node("odd").at("format"), Value("nchw"));
  EXPECT_EQ(s.node("other").at("format"), Value("ncwh"));
  EXPECT_EQ(s.node("other").at("x"), Value("a_post_nchw_transpose_ks"));
  EXPECT_EQ(s.reader.relaid_nodes, (std::unordered_set<std::string>{"mid", "a", "b", "cat"}));
  EXPECT_EQ(s.node("t").at("format"), Value("nchw"));
  EXPECT_EQ(s.node("e").at("output_shape"), Value(IntList{1, 2, 4, 4}));
}

TEST(NchwToNhwc, OneProducerUnderTwoRolesGetsTwoTransposesAndLosesItsEdgeOnce) {
  Steps s;
  s.add("a", tensor_node("external", "none", {1, 2, 3, 4}));
  s.add("sq", tensor_node("mul", "nchw", {1, 2, 3, 4}, {{"x", "a"}, {"y", "a"}}), {"a"});
  s.reader.clean_nchw_to_nhwc();
  EXPECT_EQ(s.node("sq").at("x"), Value("sq_pre_nchw_transpose_ks_x"));
  EXPECT_EQ(s.node("sq").at("y"), Value("sq_pre_nchw_transpose_ks_y"));
  EXPECT_EQ(s.consumers("a"), (Names{"sq_pre_nchw_transpose_ks_x", "sq_pre_nchw_transpose_ks_y"}));
  EXPECT_EQ(s.producers("sq"), (Names{"sq_pre_nchw_transpose_ks_x", "sq_pre_nchw_transpose_ks_y"}));
}

TEST(NchwToNhwc, AxisValuedKeysAreRenumbered) {
  Steps s;
  s.add("in", tensor_node("external", "nhwc", {1, 6, 7, 5}));
  s.add("sl", tensor_node("slice", "nchw", {1, 4, 3, 3},
                          {{"input", "in"}, {"axes", IntList{0, 1, 2, 3}}, {"begin", IntList{0, 1, 2, 3}},
                           {"end", IntList{1, 5, 6, 7}}, {"strides", IntList{1, 1, 2, 2}}}),
        {"in"});
  s.add("short", tensor_node("slice", "nchw", {1, 4, 3, 3},
                             {{"input", "in"}, {"axes", IntList{1, 2, 3}}, {"begin", IntList{1, 2, 3}}}),
        {"in"});
  s.add("m", tensor_node("mean_reduce", "nchw", {1, 4, 1, 1}, {{"input", "in"}, {"axes", IntList{2, 3}}}), {"in"});
  s.add("m1", tensor_node("mean_reduce", "nchw", {1, 1, 5, 5}, {{"input", "in"}, {"axes", IntList{1}}}), {"in"});
  s.add("sm", tensor_node("softmax", "nchw", {1, 4, 5, 5}, {{"x", "in"}, {"axes", IntList{1}}}), {"in"});
  s.add("none", tensor_node("mean_reduce", "nchw", {1, 4, 5, 5}, {{"input", "in"}, {"axes", IntList{}}}), {"in"});
  s.add("p", tensor_node("pad", "nchw", {1, 4, 9, 12},
                         {{"input", "in"}, {"head", IntList{0, 0, 1, 2}}, {"tail", IntList{0, 0, 3, 4}}}),
        {"in"});
  s.reader.clean_nchw_to_nhwc();
  const Record& sl = s.node("sl");
  EXPECT_EQ(sl.at("axes"), Value(IntList{0, 1, 2, 3}));
  EXPECT_EQ(sl.at("begin"), Value(IntList{0, 2, 3, 1}));
  EXPECT_EQ(sl.at("end"), Value(IntList{1, 6, 7, 5}));
  EXPECT_EQ(sl.at("strides"), Value(IntList{1, 2, 2, 1}));
  EXPECT_EQ(s.node("short").at("axes"), Value(IntList{1, 2, 3}));
  EXPECT_EQ(s.node("short").at("begin"), Value(IntList{1, 2, 3}));
  EXPECT_EQ(s.node("m").at("axes"), Value(IntList{1, 2}));
  EXPECT_EQ(s.node("m1").at("axes"), Value(IntList{3}));
  EXPECT_EQ(s.node("sm").at("axes"), Value(IntList{3}));
  EXPECT_EQ(s.node("none").at("axes"), Value(IntList{}));
  // A pad's four-entry amounts follow the axes they pad.
  EXPECT_EQ(s.node("p").at("head"), Value(IntList{0, 1, 2, 0}));
  EXPECT_EQ(s.node("p").at("tail"), Value(IntList{0, 3, 4, 0}));
  EXPECT_EQ(s.node("p").at("output_shape"), Value(IntList{1, 9, 12, 4}));
}

TEST(NchwToNhwc, QuantisationAxesAreNumberedForEachTensor) {
  for (const auto& [nchw, nhwc] : std::vector<std::pair<int, int>>{{0, 0}, {1, 3}, {2, 1}, {3, 2}}) {
    Steps s;
    const Record params{{"quant_scale", NdArray::from_vector<float>({0.5f})},
                        {"zero_point", NdArray::from_vector<std::int8_t>({1})},
                        {"quant_axis", nchw}};
    Record producer = tensor_node("external", "none", {1, 2, 3, 4});
    producer.update(params);
    Record node = tensor_node("relu", "nchw", {1, 2, 3, 4}, {{"x", "src"}});
    node.update(params);
    s.add("src", producer);
    s.add("q", node, {"src"});
    s.reader.clean_nchw_to_nhwc();
    EXPECT_EQ(s.node("q").at("quant_axis"), Value(nhwc)) << nchw;
    EXPECT_EQ(s.node("q_post_nchw_transpose_ks").at("quant_axis"), Value(nchw)) << nchw;
    EXPECT_EQ(s.node("q_pre_nchw_transpose_ks_x").at("quant_axis"), Value(nhwc)) << nchw;
    EXPECT_EQ(s.node("src").at("quant_axis"), Value(nchw)) << nchw;
    EXPECT_TRUE(s.node("q_post_nchw_transpose_ks")
                    .at("quant_scale")
                    .as_array()
                    .shares_storage_with(s.node("q").at("quant_scale").as_array()));
  }
  // Only one of the two parameters: no quantisation on the transposes, the axis still moves.
  Steps half;
  half.add("src", tensor_node("external", "none", {1, 2, 3, 4}, {{"quant_scale", 0.5}}));
  half.add("q", tensor_node("relu", "nchw", {1, 2, 3, 4}, {{"x", "src"}, {"zero_point", 0}, {"quant_axis", 1}}),
           {"src"});
  half.reader.clean_nchw_to_nhwc();
  EXPECT_FALSE(half.node("q_pre_nchw_transpose_ks_x").contains("quant_scale"));
  EXPECT_FALSE(half.node("q_post_nchw_transpose_ks").contains("zero_point"));
  EXPECT_EQ(half.node("q").at("quant_axis"), Value(3));
}

TEST(NchwToNhwc, ArraysAreReorderedByValue) {
  Steps s;
  // A per-channel constant under `y`: its pre-transpose carries it in NHWC order.
  s.add("in", tensor_node("external", "nhwc", {1, 2, 2, 4}));
  s.reader.relaid_nodes.insert("in");
  s.add("k", tensor_node("constant", "none", {1, 4, 1, 1}, {{"np_tensor", counting({1, 4, 1, 1})}}));
  s.add("sum", tensor_node("add", "nchw", {1, 4, 2, 2}, {{"x", "in"}, {"y", "k"}}), {"in", "k"});
  // A value folded at import under an NCHW layout: the node holds it in NHWC order after the
  // conversion, the post-transpose in the NCHW order its consumers read.
  s.add("folded", tensor_node("add", "nchw", {1, 2, 2, 3}, {{"np_tensor", counting({1, 2, 2, 3})}}));
  s.add("reader", tensor_node("relu", "none", {1, 2, 2, 3}, {{"x", "folded"}}), {"folded"});
  s.reader.clean_nchw_to_nhwc();

  const NdArray& k = s.node("sum_pre_nchw_transpose_ks_y").at("np_tensor").as_array();
  EXPECT_EQ(shape_list(k), (IntList{1, 1, 1, 4}));
  EXPECT_EQ(k.to_doubles(), (std::vector<double>{0, 1, 2, 3}));
  EXPECT_EQ(s.node("k").at("np_tensor"), Value(counting({1, 4, 1, 1})));

  const NdArray& nhwc = s.node("folded").at("np_tensor").as_array();
  EXPECT_EQ(shape_list(nhwc), (IntList{1, 2, 3, 2}));
  // element (n, h, w, c) of the NHWC array is element (n, c, h, w) = c*6 + h*3 + w.
  for (std::int64_t h = 0; h < 2; ++h) {
    for (std::int64_t w = 0; w < 3; ++w) {
      for (std::int64_t c = 0; c < 2; ++c) {
        EXPECT_EQ(nhwc.get_double(h * 6 + w * 2 + c), static_cast<double>(c * 6 + h * 3 + w));
      }
    }
  }
  EXPECT_EQ(s.node("folded").at("output_shape"), Value(IntList{1, 2, 3, 2}));
  EXPECT_EQ(s.node("folded_post_nchw_transpose_ks").at("np_tensor"), Value(counting({1, 2, 2, 3})));
  EXPECT_EQ(s.node("reader").at("x"), Value("folded_post_nchw_transpose_ks"));
}

// Operands of lower rank broadcast against the NCHW result: each is re-laid as its 4-D
// broadcast in NHWC order, so that it meets the same entries. Constants carry their values
// re-laid; computed operands get a reshape, and a transpose where the reshape alone would
// move entries past each other.
TEST(NchwToNhwc, LowerRankOperandsBroadcastAlikeInNhwc) {
  Steps s;
  s.add("img", tensor_node("external", "none", {1, 3, 2, 2}));
  s.add("mean", tensor_node("constant", "none", {3, 1, 1}, {{"np_tensor", counting({3, 1, 1})}}));
  s.add("plane", tensor_node("constant", "none", {3, 2, 2}, {{"np_tensor", counting({3, 2, 2})}}));
  s.add("row", tensor_node("constant", "none", {2}, {{"np_tensor", counting({2})}}));
  s.add("one", tensor_node("constant", "none", {1}, {{"np_tensor", counting({1})}}));
  s.add("gain", tensor_node("external", "none", {3, 2, 2}));
  s.add("bias", tensor_node("external", "none", {3, 1, 1}));
  s.add("sub", tensor_node("sub", "nchw", {1, 3, 2, 2}, {{"x", "img"}, {"y", "mean"}}), {"img", "mean"});
  s.add("mul", tensor_node("mul", "nchw", {1, 3, 2, 2}, {{"x", "plane"}, {"y", "sub"}}), {"plane", "sub"});
  s.add("add", tensor_node("add", "nchw", {1, 3, 2, 2}, {{"x", "mul"}, {"y", "row"}}), {"mul", "row"});
  s.add("div", tensor_node("div", "nchw", {1, 3, 2, 2}, {{"x", "add"}, {"y", "one"}}), {"add", "one"});
  s.add("mul2", tensor_node("mul", "nchw", {1, 3, 2, 2}, {{"x", "div"}, {"y", "gain"}}), {"div", "gain"});
  s.add("add2", tensor_node("add", "nchw", {1, 3, 2, 2}, {{"x", "mul2"}, {"y", "bias"}}), {"mul2", "bias"});
  s.reader.clean_nchw_to_nhwc();

  const auto values = [&](const char* name) {
    return s.node(name).at("np_tensor").as_array();
  };
  // [3, 1, 1] -> [1, 1, 1, 3]; [3, 2, 2] -> [1, 2, 2, 3] (entry (h, w, c) = c*4 + h*2 + w);
  // [2] (a row along W) -> [1, 1, 2, 1]; one value stays as it is.
  EXPECT_EQ(shape_list(values("sub_pre_nchw_transpose_ks_y")), (IntList{1, 1, 1, 3}));
  EXPECT_EQ(values("sub_pre_nchw_transpose_ks_y").to_doubles(), (std::vector<double>{0, 1, 2}));
  const NdArray plane = values("mul_pre_nchw_transpose_ks_x");
  ASSERT_EQ(shape_list(plane), (IntList{1, 2, 2, 3}));
  for (std::int64_t h = 0; h < 2; ++h) {
    for (std::int64_t w = 0; w < 2; ++w) {
      for (std::int64_t c = 0; c < 3; ++c) {
        EXPECT_EQ(plane.get_double((h * 2 + w) * 3 + c), static_cast<double>(c * 4 + h * 2 + w));
      }
    }
  }
  EXPECT_EQ(shape_list(values("add_pre_nchw_transpose_ks_y")), (IntList{1, 1, 2, 1}));
  EXPECT_EQ(s.node("div").at("y"), Value("one"));
  // A computed [C, H, W] operand: a reshape to [1, C, H, W], then the transpose to NHWC.
  EXPECT_EQ(s.node("mul2_pre_nchw_reshape_ks_y"),
            (Record{{"op", "reshape"}, {"input", "gain"}, {"datatype", dtypes::float32},
                    {"format", "none"}, {"output_shape", IntList{1, 3, 2, 2}}}));
  EXPECT_EQ(s.node("mul2_pre_nchw_transpose_ks_y").at("input"), Value("mul2_pre_nchw_reshape_ks_y"));
  EXPECT_EQ(s.node("mul2_pre_nchw_transpose_ks_y").at("output_shape"), Value(IntList{1, 2, 2, 3}));
  // A computed [C, 1, 1] operand: a reshape to [1, 1, 1, C] is the whole change.
  EXPECT_EQ(s.node("add2_pre_nchw_transpose_ks_y").at("op"), Value("reshape"));
  EXPECT_EQ(s.node("add2_pre_nchw_transpose_ks_y").at("output_shape"), Value(IntList{1, 1, 1, 3}));
  EXPECT_EQ(s.producers("add2_pre_nchw_transpose_ks_y"), Names{"bias"});
  EXPECT_EQ(s.consumers("bias"), Names{"add2_pre_nchw_transpose_ks_y"});
}

// Nodes whose operation the conversion cannot lay out (a matrix product reads its operands
// under other roles) keep the order their producers give, even with an "nchw" layout; their
// consumers read them through transposes.
TEST(NchwToNhwc, OnlyOperationsThatCanBeLaidOutAreConverted) {
  Steps s;
  s.add("a", tensor_node("external", "none", {1, 2, 3, 4}));
  s.add("b", tensor_node("external", "none", {1, 2, 4, 3}));
  s.add("mm", tensor_node("matmul", "nchw", {1, 2, 3, 3}, {{"A", "a"}, {"B", "b"}}), {"a", "b"});
  s.add("r", tensor_node("relu", "nchw", {1, 2, 3, 3}, {{"x", "mm"}}), {"mm"});
  s.add("flat", tensor_node("relu", "nchw", {6, 3}, {{"x", "mm"}}), {"mm"});
  s.reader.clean_nchw_to_nhwc();
  EXPECT_EQ(s.node("mm").at("output_shape"), Value(IntList{1, 2, 3, 3}));
  EXPECT_EQ(s.node("r").at("x"), Value("r_pre_nchw_transpose_ks_x"));
  EXPECT_EQ(s.node("flat").at("format"), Value("nchw"));
  EXPECT_EQ(s.reader.relaid_nodes, (std::unordered_set<std::string>{"r"}));
}

// A node converts only with its operands: a mean over a tensor of five dimensions held as four
// (base_shape) keeps its layout and its axes, and the conv behind it reads it through a
// transpose. A mean over a four-dimensional tensor converts.
TEST(NchwToNhwc, ANodeWhoseOperandIsNotLaidOutWithItKeepsItsLayout) {
  struct Case {
    IntList in_shape;
    bool five_dims;
    bool converts;
  };
  for (const Case& c : {Case{{2, 2, 5, 7}, true, false}, Case{{1, 2, 5, 7}, false, true}}) {
    SCOPED_TRACE(c.five_dims);
    Steps s;
    Record in = tensor_node("external", "none", c.in_shape);
    if (c.five_dims) in.set("base_shape", IntList{1, 2, 2, 5, 7});
    s.add("in", in);
    s.add("m", tensor_node("mean_reduce", "nchw", {1, 2, 5, 7},
                           {{"input", "in"}, {"axes", IntList{0}}, {"keep_dims", !c.converts}}),
          {"in"});
    s.add("c", tensor_node("conv", "nchw", {1, 3, 5, 7}, {{"input", "m"}}), {"m"});
    s.reader.clean_nchw_to_nhwc();
    EXPECT_EQ(s.node("m").at("format"), Value(c.converts ? "nhwc" : "nchw"));
    EXPECT_EQ(s.node("m").at("axes"), Value(IntList{0}));
    EXPECT_EQ(s.node("m").at("input"), Value(c.converts ? "m_pre_nchw_transpose_ks_input" : "in"));
    EXPECT_EQ(s.node("c").at("input"), Value(c.converts ? "m" : "c_pre_nchw_transpose_ks_input"));
    EXPECT_EQ(s.reader.relaid_nodes.count("m"), c.converts ? 1u : 0u);
  }
}

TEST(NchwToNhwc, AReshapeIsConvertedOnlyWhenItKeepsTheChannels) {
  Steps s;
  s.add("v", tensor_node("external", "none", {1, 12}));
  s.add("to4d", tensor_node("reshape", "nchw", {1, 3, 2, 2}, {{"input", "v"}}), {"v"});
  s.add("img", tensor_node("external", "none", {1, 3, 4, 4}));
  s.add("merge", tensor_node("reshape", "nchw", {1, 3, 16, 1}, {{"input", "img"}}), {"img"});
  s.reader.clean_nchw_to_nhwc();
  EXPECT_EQ(s.node("to4d").at("format"), Value("nchw"));
  EXPECT_EQ(s.node("to4d").at("output_shape"), Value(IntList{1, 3, 2, 2}));
  EXPECT_FALSE(s.g.has_node("to4d_post_nchw_transpose_ks"));
  EXPECT_EQ(s.node("merge").at("format"), Value("nhwc"));
  EXPECT_EQ(s.node("merge").at("output_shape"), Value(IntList{1, 16, 1, 3}));
}

TEST(NchwToNhwc, AGraphWithoutCandidatesIsLeftAsItWas) {
  Steps s;
  s.add("in", tensor_node("external", "nchw", {1, 3, 4, 4}));
  s.add("t", tensor_node("transpose", "nhwc", {1, 4, 4, 3}, {{"input", "in"}, {"axes", IntList{0, 2, 3, 1}}}), {"in"});
  s.add("r", tensor_node("relu", "nhwc", {1, 4, 4, 3}, {{"x", "t"}}), {"t"});
  const Graph before = s.g;
  s.reader.clean_nchw_to_nhwc();
  EXPECT_EQ(s.g.nodes(), before.nodes());
  for (const auto& name : before.nodes()) EXPECT_EQ(s.node(name), before.node(name));
}


// The graph as the writer sees it: every node in order with its op, layout, shape and
// operand references, its producers and consumers in edge order.
std::string layout_of_graph(const Graph& g) {
  std::string out;
  for (const auto& name : g.nodes()) {
    const Record& node = g.node(name);
    out += name + ": " + node.at("op").as_text();
    if (const Value* f = node.get("format")) out += " " + f->as_text();
    if (const Value* shape = node.get("output_shape")) out += " " + shape->repr();
    for (const auto& [key, value] : node) {
      if (key == "values" || (value.is_text() && model_graph::names_a_node(key))) {
        out += " " + key + "=" + value.repr();
      }
    }
    out += " <-";
    for (const auto& p : g.predecessors(name)) out += " " + p;
    out += " ->";
    for (const auto& c : g.successors(name)) out += " " + c;
    out += "\n";
  }
  return out;
}

// A graph where converted nodes meet unconverted ones in every way the clean-up knows:
// an NCHW model input, a node read under two roles, a matrix product (not converted), a
// filter computed by a converted node, a model transpose, a consumer that comes before its
// producer in the node order, a reshape that keeps the channels, a concat of converted and
// unconverted operands, and a converted node that only delivers an output. After the
// conversion and the transpose clean-up, a transpose is left only where the two layouts
// meet, and the nodes, their order and their edges are as recorded here.
TEST(NchwToNhwc, TransposesAreLeftOnlyWhereTheLayoutsMeet) {
  struct Case {
    std::vector<std::string> outputs;
    std::string graph;
  };
  const std::vector<Case> cases = {
      {{"fin", "out1", "r3", "cv2", "first", "mm"},
       "in: external nchw [1, 2, 4, 4] <- -> mm c1_pre_nchw_transpose_ks_input\n"
       "w: constant none [2, 2, 1, 1] <- -> c1\n"
       "c1: conv nhwc [1, 4, 4, 2] input='c1_pre_nchw_transpose_ks_input' filter='w' <- w c1_pre_nchw_transpose_ks_input -> r1\n"
       "r1: relu nhwc [1, 4, 4, 2] x='c1' <- c1 -> r3 s1 cv2\n"
       "s1: add nhwc [1, 4, 4, 2] x='r1' y='r1' <- r1 -> s1_post_nchw_transpose_ks r2\n"
       "first: relu nhwc [1, 4, 4, 2] x='late' <- late -> first_post_nchw_transpose_ks\n"
       "mm: matmul nchw [1, 2, 4, 4] A='s1_post_nchw_transpose_ks' B='in' <- in s1_post_nchw_transpose_ks -> cat_pre_nchw_transpose_ks_values1\n"
       "r2: relu nhwc [1, 4, 4, 2] x='s1' <- s1 -> r2_post_nchw_transpose_ks late out1 rs\n"
       "cv2: conv nhwc [1, 4, 4, 2] input='r1' filter='r2_post_nchw_transpose_ks' <- r2_post_nchw_transpose_ks r1 -> cv2_post_nchw_transpose_ks\n"
       "r3: relu nhwc [1, 4, 4, 2] x='r1' <- r1 ->\n"
       "late: relu nhwc [1, 4, 4, 2] x='r2' <- r2 -> first\n"
       "out1: sigmoid nhwc [1, 4, 4, 2] x='r2' <- r2 -> out1_post_nchw_transpose_ks\n"
       "rs: reshape nhwc [1, 16, 1, 2] input='r2' <- r2 -> cat\n"
       "cat: concat nhwc [1, 16, 1, 6] values=['rs', 'cat_pre_nchw_transpose_ks_values1', 'rs'] <- cat_pre_nchw_transpose_ks_values1 rs -> fin\n"
       "fin: relu nhwc [1, 16, 1, 6] x='cat' <- cat -> fin_post_nchw_transpose_ks\n"
       "c1_pre_nchw_transpose_ks_input: transpose nhwc [1, 4, 4, 2] input='in' <- in -> c1\n"
       "s1_post_nchw_transpose_ks: transpose nchw [1, 2, 4, 4] input='s1' <- s1 -> mm\n"
       "first_post_nchw_transpose_ks: transpose nchw [1, 2, 4, 4] input='first' <- first ->\n"
       "r2_post_nchw_transpose_ks: transpose nchw [1, 2, 4, 4] input='r2' <- r2 -> cv2\n"
       "cv2_post_nchw_transpose_ks: transpose nchw [1, 2, 4, 4] input='cv2' <- cv2 ->\n"
       "out1_post_nchw_transpose_ks: transpose nchw [1, 2, 4, 4] input='out1' <- out1 ->\n"
       "cat_pre_nchw_transpose_ks_values1: transpose nhwc [1, 4, 4, 2] input='mm' <- mm -> cat\n"
       "fin_post_nchw_transpose_ks: transpose nchw [1, 6, 16, 1] input='fin' <- fin ->\n"},
      // The model transpose is an output itself.
      {{"fin", "out1", "t", "cv2", "first", "mm"},
       "in: external nchw [1, 2, 4, 4] <- -> mm c1_pre_nchw_transpose_ks_input\n"
       "w: constant none [2, 2, 1, 1] <- -> c1\n"
       "c1: conv nhwc [1, 4, 4, 2] input='c1_pre_nchw_transpose_ks_input' filter='w' <- w c1_pre_nchw_transpose_ks_input -> t\n"
       "s1: add nhwc [1, 4, 4, 2] x='t' y='t' <- t -> s1_post_nchw_transpose_ks r2\n"
       "first: relu nhwc [1, 4, 4, 2] x='late' <- late -> first_post_nchw_transpose_ks\n"
       "mm: matmul nchw [1, 2, 4, 4] A='s1_post_nchw_transpose_ks' B='in' <- in s1_post_nchw_transpose_ks -> cat_pre_nchw_transpose_ks_values1\n"
       "r2: relu nhwc [1, 4, 4, 2] x='s1' <- s1 -> r2_post_nchw_transpose_ks late out1 rs\n"
       "cv2: conv nhwc [1, 4, 4, 2] input='t' filter='r2_post_nchw_transpose_ks' <- r2_post_nchw_transpose_ks t -> cv2_post_nchw_transpose_ks\n"
       "r3: relu nhwc [1, 4, 4, 2] x='t' <- t ->\n"
       "late: relu nhwc [1, 4, 4, 2] x='r2' <- r2 -> first\n"
       "out1: sigmoid nhwc [1, 4, 4, 2] x='r2' <- r2 -> out1_post_nchw_transpose_ks\n"
       "rs: reshape nhwc [1, 16, 1, 2] input='r2' <- r2 -> cat\n"
       "cat: concat nhwc [1, 16, 1, 6] values=['rs', 'cat_pre_nchw_transpose_ks_values1', 'rs'] <- cat_pre_nchw_transpose_ks_values1 rs -> fin\n"
       "fin: relu nhwc [1, 16, 1, 6] x='cat' <- cat -> fin_post_nchw_transpose_ks\n"
       "c1_pre_nchw_transpose_ks_input: transpose nhwc [1, 4, 4, 2] input='in' <- in -> c1\n"
       "s1_post_nchw_transpose_ks: transpose nchw [1, 2, 4, 4] input='s1' <- s1 -> mm\n"
       "first_post_nchw_transpose_ks: transpose nchw [1, 2, 4, 4] input='first' <- first ->\n"
       "r2_post_nchw_transpose_ks: transpose nchw [1, 2, 4, 4] input='r2' <- r2 -> cv2\n"
       "cv2_post_nchw_transpose_ks: transpose nchw [1, 2, 4, 4] input='cv2' <- cv2 ->\n"
       "out1_post_nchw_transpose_ks: transpose nchw [1, 2, 4, 4] input='out1' <- out1 ->\n"
       "cat_pre_nchw_transpose_ks_values1: transpose nhwc [1, 4, 4, 2] input='mm' <- mm -> cat\n"
       "fin_post_nchw_transpose_ks: transpose nchw [1, 6, 16, 1] input='fin' <- fin ->\n"
       "t: relu nhwc [1, 4, 4, 2] x='c1' <- c1 -> r3 s1 cv2\n"},
  };
  for (const Case& c : cases) {
    Steps s;
    s.add("in", tensor_node("external", "nchw", {1, 2, 4, 4}));
    s.add("w", tensor_node("constant", "none", {2, 2, 1, 1}));
    s.add("c1", tensor_node("conv", "nchw", {1, 2, 4, 4}, {{"input", "in"}, {"filter", "w"}}), {"in", "w"});
    s.add("r1", tensor_node("relu", "nchw", {1, 2, 4, 4}, {{"x", "c1"}}), {"c1"});
    s.add("s1", tensor_node("add", "nchw", {1, 2, 4, 4}, {{"x", "r1"}, {"y", "r1"}}), {"r1"});
    // `first` reads `late`, which comes after it in the node order.
    s.add("first", tensor_node("relu", "nchw", {1, 2, 4, 4}, {{"x", "late"}}));
    s.add("mm", tensor_node("matmul", "nchw", {1, 2, 4, 4}, {{"A", "s1"}, {"B", "in"}}), {"s1", "in"});
    s.add("r2", tensor_node("relu", "nchw", {1, 2, 4, 4}, {{"x", "s1"}}), {"s1"});
    s.add("cv2", tensor_node("conv", "nchw", {1, 2, 4, 4}, {{"input", "r1"}, {"filter", "r2"}}), {"r1", "r2"});
    s.add("t", tensor_node("transpose", "nhwc", {1, 4, 4, 2}, {{"input", "r1"}, {"axes", IntList{0, 2, 3, 1}}}),
          {"r1"});
    s.add("r3", tensor_node("relu", "nhwc", {1, 4, 4, 2}, {{"x", "t"}}), {"t"});
    s.add("late", tensor_node("relu", "nchw", {1, 2, 4, 4}, {{"x", "r2"}}), {"r2"});
    s.g.add_edge("late", "first");
    s.add("out1", tensor_node("sigmoid", "nchw", {1, 2, 4, 4}, {{"x", "r2"}}), {"r2"});
    s.add("rs", tensor_node("reshape", "nchw", {1, 2, 16, 1}, {{"input", "r2"}}), {"r2"});
    s.add("cat", tensor_node("concat", "nchw", {1, 6, 16, 1}, {{"values", TextList{"rs", "mm", "rs"}}, {"axis", 1}}),
          {"rs", "mm"});
    s.add("fin", tensor_node("relu", "nchw", {1, 6, 16, 1}, {{"x", "cat"}}), {"cat"});
    s.reader.input_names = {"in"};
    s.reader.output_names = c.outputs;
    s.reader.clean_nchw_to_nhwc();
    s.reader.clean_transpose();
    EXPECT_EQ(layout_of_graph(s.g), c.graph) << c.outputs[2];
  }
}

}  // namespace
}  // namespace kestrova_qnf::onnx_cleanup_test
