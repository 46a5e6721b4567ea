// The clean-up steps that fold, rename and settle parameters, each on a graph built by hand
// the way the ONNX importers build it: pad folding, clip to relu6, the upsample chain, mean
// reductions, window parameters, constants, quantisation parameters and subgraph inputs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/onnx_reader/onnx_importer.hpp"

namespace kestrova_qnf {
namespace {

using ::testing::ElementsAre;

// A reader over an empty model whose graph a test fills by hand.
struct Steps {
  // The importer gets an empty byte buffer. The tests below fill nxgraph and the name lists
  // themselves and then call one step directly, so what a step sees is what the test wrote.
  Steps() : reader(std::make_shared<const std::vector<std::uint8_t>>()) {}
  ONNXImporter reader;

  Graph& g() { return reader.nxgraph; }
  Record& node(const std::string& name) { return reader.nxgraph.node(name); }
  // Adds a node and an edge from each producer, in order.
  void add(const std::string& name, Record rec, const std::vector<std::string>& producers = {}) {
    reader.nxgraph.add_node(name, rec);
    // Edges come from `producers` alone; the names inside the record create none. A test has to
    // state both, because the steps are checked on the fields and on the edges.
    for (const auto& p : producers) reader.nxgraph.add_edge(p, name);
  }
  void constant(const std::string& name, NdArray value) {
    // Type and shape are taken from the array itself, so the record cannot disagree with its
    // tensor. The shape is converted because the record holds an IntList, not a Shape.
    const Shape shape = value.shape();
    add(name, Record{{"op", "constant"}, {"datatype", value.dtype()}, {"format", "none"},
                     {"output_shape", IntList(shape.begin(), shape.end())}, {"np_tensor", value}});
  }
  void external(const std::string& name, IntList shape, std::string format = "nchw") {
    add(name, Record{{"op", "external"}, {"datatype", dtypes::float32}, {"format", format},
                     {"output_shape", std::move(shape)}});
  }
};

NdArray floats(std::vector<float> v, Shape s) { return NdArray::from_vector(v, s); }

// ---- pad folding ----

Record pad_record(const std::string& input, IntList head, IntList tail, Value value = 0.0) {
  // Head and tail here hold one amount per tensor dimension, in NCHW order: {0, 0, 1, 2} pads the
  // height by 1 and the width by 2 in front.
  return Record{{"op", "pad"},        {"input", input},   {"head", std::move(head)},
                {"tail", std::move(tail)}, {"value", std::move(value)}, {"datatype", dtypes::float32},
                {"format", "nchw"},   {"output_shape", IntList{1, 2, 9, 11}}};
}

// A conv's head and tail hold height and width only, unlike the four-entry lists of a pad, so
// folding has to take entries 2 and 3 of the pad and add them here. The filter is named "w" unless
// a test overwrites it.
Record conv_record(const std::string& input, IntList head, IntList tail, std::string op = "conv") {
  return Record{{"op", op},        {"input", input},       {"filter", "w"},
                {"dilation", IntList{1, 1}}, {"stride", IntList{1, 1}}, {"head", std::move(head)},
                {"tail", std::move(tail)},   {"groups", 1},        {"datatype", dtypes::float32},
                {"format", "nchw"}, {"output_shape", IntList{1, 1, 9, 11}}};
}

// out[o][y][x] of a stride-1 NCHW conv (batch 1) of `x` with zero padding head/tail
// ({height, width}), against an explicit zero pad in front of it.
std::vector<float> conv2d(const std::vector<float>& x, std::int64_t c, std::int64_t h,
                          std::int64_t w, const std::vector<float>& f, std::int64_t o,
                          std::int64_t k, IntList head, IntList tail) {
  // Padded extents first, then the number of window positions. In the folding test height 5 with
  // head 1 and tail 4 gives 10, and 10 - 3 + 1 is 8 rows; width 4 with 2 and 5 gives 11, so 9
  // columns.
  const std::int64_t ph = h + head[0] + tail[0], pw = w + head[1] + tail[1];
  const std::int64_t oh = ph - k + 1, ow = pw - k + 1;
  std::vector<float> out;
  for (std::int64_t oc = 0; oc < o; ++oc) {
    for (std::int64_t yy = 0; yy < oh; ++yy) {
      for (std::int64_t xx = 0; xx < ow; ++xx) {
        float acc = 0;
        for (std::int64_t ic = 0; ic < c; ++ic) {
          for (std::int64_t ky = 0; ky < k; ++ky) {
            for (std::int64_t kx = 0; kx < k; ++kx) {
              // Turns a window position into a coordinate of the unpadded input. With a head of 1,
              // the first row of the first window lands at -1, which is padding.
              const std::int64_t sy = yy + ky - head[0], sx = xx + kx - head[1];
              // Padding is zero, so leaving it out equals adding it. Without this test a column of
              // -1 would read the last value of the row before it.
              if (sy < 0 || sy >= h || sx < 0 || sx >= w) continue;
              // Both arrays are flat: the input is indexed as [ic][sy][sx], the filter as
              // [oc][ic][ky][kx].
              acc += x[(ic * h + sy) * w + sx] * f[((oc * c + ic) * k + ky) * k + kx];
            }
          }
        }
        out.push_back(acc);
      }
    }
  }
  return out;
}

// Zero padding of an NCHW tensor (batch 1) by four-entry head and tail.
std::vector<float> pad_nchw(const std::vector<float>& x, std::int64_t c, std::int64_t h,
                            std::int64_t w, const IntList& head, const IntList& tail) {
  // Entries 2 and 3 are height and width. The batch and channel entries are not looked at, so a
  // caller must pass zeros there.
  const std::int64_t ph = h + head[2] + tail[2], pw = w + head[3] + tail[3];
  std::vector<float> out(static_cast<std::size_t>(c * ph * pw), 0.f);
  for (std::int64_t ic = 0; ic < c; ++ic) {
    for (std::int64_t y = 0; y < h; ++y) {
      for (std::int64_t xx = 0; xx < w; ++xx) {
        // Only the offset by the head moves a value; the rest stays at the zeros the vector was
        // filled with. With head {0, 0, 1, 2} and a padded width of 10, the first value lands at
        // (0 + 1) * 10 + 2 = 12.
        out[static_cast<std::size_t>((ic * ph + y + head[2]) * pw + xx + head[3])] =
            x[static_cast<std::size_t>((ic * h + y) * w + xx)];
      }
    }
  }
  return out;
}

TEST(CleanPad, ASpatialZeroPadFoldsIntoTheConvAndKeepsItsNumbers) {
  Steps s;
  s.external("x", {1, 2, 5, 4});
  // The weights in the graph are zeros because the step is judged here by the amounts it writes;
  // the comparison of numbers further down brings its own filter values.
  s.constant("w", floats(std::vector<float>(1 * 2 * 3 * 3, 0.f), {1, 2, 3, 3}));
  s.add("p", pad_record("x", {0, 0, 1, 2}, {0, 0, 3, 4}), {"x"});
  s.add("c", conv_record("p", {0, 0}, {1, 1}), {"p", "w"});
  s.reader.output_names = {"c"};
  s.reader.clean_pad();

  EXPECT_FALSE(s.g().has_node("p"));
  const Record& c = s.node("c");
  // The amounts add up per axis: head 0 + 1 and 0 + 2, tail 1 + 3 and 1 + 4. The pad's two leading
  // zeros for batch and channel are dropped.
  EXPECT_EQ(c.at("head").as_int_list(), (IntList{1, 2}));
  EXPECT_EQ(c.at("tail").as_int_list(), (IntList{4, 5}));
  EXPECT_EQ(c.at("input").as_text(), "x");
  // The edge from "w" was there before and the one from "x" is added in place of the pad's, so "x"
  // comes last. Which tensor is the input is told by the record's field, not by this order.
  EXPECT_THAT(s.g().predecessors("c"), ElementsAre("w", "x"));

  // The folded conv computes what the pad and the unfolded conv computed: height and width
  // land on the right entries (the input is not square, the amounts all differ).
  std::vector<float> x(2 * 5 * 4), f(1 * 2 * 3 * 3);
  // Inputs are whole numbers from -3 to 3 and weights lie from -1.5 to 2.5 in steps of 1. Their
  // products and small sums are exact in float, which is what allows the exact comparison at the
  // end.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 7) - 3.f;
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<float>(i % 5) - 1.5f;
  const IntList pad_head{0, 0, 1, 2}, pad_tail{0, 0, 3, 4};
  const std::vector<float> padded = pad_nchw(x, 2, 5, 4, pad_head, pad_tail);
  // The padded input is 9 high and 10 wide, and the conv still applies its own tail of 1. That
  // gives 10 by 11 before the window slides, the same extents as the folded conv reaches in one
  // go.
  const std::vector<float> unfolded = conv2d(padded, 2, 5 + 1 + 3, 4 + 2 + 4, f, 1, 3, {0, 0}, {1, 1});
  const std::vector<float> folded =
      conv2d(x, 2, 5, 4, f, 1, 3, c.at("head").as_int_list(), c.at("tail").as_int_list());
  EXPECT_EQ(folded, unfolded);
}

TEST(CleanPad, PadsThatAConvCannotDoStay) {
  struct Case {
    const char* what;
    IntList head, tail;
    Value value;
    std::string consumer_op;
    // `as_filter` makes the conv read the pad under "filter" instead of "input", `second_consumer`
    // adds another conv reading the pad, and `is_output` lists the pad itself among the model
    // outputs.
    bool as_filter, second_consumer, is_output;
  };
  // Each row departs from a foldable pad in one respect, so a failure points at the condition that
  // let it through. The last three before the short lists matter because removing the pad would
  // take a tensor away from another reader, or because the amounts would apply to the wrong
  // operand.
  const std::vector<Case> cases = {
      {"fill value 1", {0, 0, 1, 1}, {0, 0, 1, 1}, 1.0, "conv", false, false, false},
      {"channel padding", {0, 1, 1, 1}, {0, 0, 1, 1}, 0.0, "conv", false, false, false},
      {"batch padding", {0, 0, 1, 1}, {1, 0, 1, 1}, 0.0, "conv", false, false, false},
      {"a crop (negative amount)", {0, 0, -1, 1}, {0, 0, 1, 1}, 0.0, "conv", false, false, false},
      {"transpose conv consumer", {0, 0, 1, 1}, {0, 0, 1, 1}, 0.0, "transpose_conv", false, false, false},
      {"pool consumer", {0, 0, 1, 1}, {0, 0, 1, 1}, 0.0, "max_pool", false, false, false},
      {"read as the conv's filter", {0, 0, 1, 1}, {0, 0, 1, 1}, 0.0, "conv", true, false, false},
      {"two consumers", {0, 0, 1, 1}, {0, 0, 1, 1}, 0.0, "conv", false, true, false},
      {"a model output", {0, 0, 1, 1}, {0, 0, 1, 1}, 0.0, "conv", false, false, true},
      {"three-entry lists", {0, 1, 1}, {0, 1, 1}, 0.0, "conv", false, false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Steps s;
    s.external("x", {1, 2, 5, 4});
    s.external("w", {1, 2, 3, 3}, "none");
    s.add("p", pad_record("x", k.head, k.tail, k.value), {"x"});
    Record c = conv_record(k.as_filter ? "x" : "p", {0, 0}, {0, 0}, k.consumer_op);
    if (k.as_filter) c.set("filter", "p");
    s.add("c", c, {"x", "p", "w"});
    if (k.second_consumer) s.add("c2", conv_record("p", {0, 0}, {0, 0}), {"p", "w"});
    s.reader.output_names = {"c"};
    if (k.is_output) s.reader.output_names.push_back("p");
    // A copy taken before the step runs; the conv's record and the full edge list are compared
    // with it, so a half-done fold that changed only one of them shows as well.
    const Graph before = s.g();
    s.reader.clean_pad();
    // A fatal check: when a pad was folded by mistake, the whole test ends here and the remaining
    // rows are not run.
    ASSERT_TRUE(s.g().has_node("p"));
    EXPECT_EQ(s.node("c"), before.node("c"));
    EXPECT_EQ(s.g().edges(), before.edges());
  }
}

TEST(CleanPad, InAChainOfPadsOnlyTheLastFoldsAndSeveralFoldInOneWalk) {
  Steps s;
  s.external("x", {1, 2, 5, 4});
  s.external("w", {1, 2, 3, 3}, "none");
  s.add("p1", pad_record("x", {0, 0, 1, 1}, {0, 0, 1, 1}), {"x"});
  // This pad's input is another pad. Only p2 is read by a conv, so p2 folds, while p1 is read by a
  // pad when the step meets it and stays.
  s.add("p2", pad_record("p1", {0, 0, 2, 2}, {0, 0, 0, 0}), {"p1"});
  s.add("c1", conv_record("p2", {0, 0}, {0, 0}), {"p2", "w"});
  s.add("p3", pad_record("c1", {0, 0, 0, 1}, {0, 0, 1, 0}), {"c1"});
  s.add("c2", conv_record("p3", {1, 1}, {1, 1}), {"p3", "w"});
  s.reader.output_names = {"c2"};
  s.reader.clean_pad();
  EXPECT_THAT(s.g().nodes(), ElementsAre("x", "w", "p1", "c1", "c2"));
  EXPECT_EQ(s.node("c1").at("input").as_text(), "p1");
  // Only p2's 2 and 2 are added to the conv's zeros. Had p1 been folded too, the head would be {3,
  // 3}.
  EXPECT_EQ(s.node("c1").at("head").as_int_list(), (IntList{2, 2}));
  // The edge has to follow the input field: c1 now reads p1, which p2 read before.
  EXPECT_TRUE(s.g().has_edge("p1", "c1"));
  // c2 already pads by 1 on every side, so p3 gives a head of {0 + 1, 1 + 1} and a tail of {1 + 1,
  // 0 + 1}. This second fold shows that removing p2 does not end the walk.
  EXPECT_EQ(s.node("c2").at("head").as_int_list(), (IntList{1, 2}));
  EXPECT_EQ(s.node("c2").at("tail").as_int_list(), (IntList{2, 1}));
}

// ---- clip to relu6 ----

// (Bounds of shape [], scalars the reader computed at import, a Cast of one, say, as well.)
TEST(CleanClipToRelu6, OnlyOneElementConstantBoundsZeroAndSixMakeARelu6) {
  struct Case {
    const char* what;
    NdArray lo, hi;
    bool lo_is_dequant;
    bool becomes_relu6;
  };
  // The bounds are compared by value, whatever their number type, and without tolerance: 5.9999 is
  // not 6. One element is not enough by itself, since shape [1, 1] is turned down while [] and [1]
  // pass, also mixed.
  const std::vector<Case> cases = {
      {"float32 [0], [6]", floats({0.f}, {1}), floats({6.f}, {1}), false, true},
      {"int32 [0], [6]", NdArray::from_vector<std::int32_t>({0}, Shape{1}),
       NdArray::from_vector<std::int32_t>({6}, Shape{1}), false, true},
      {"[0], [1]", floats({0.f}, {1}), floats({1.f}, {1}), false, false},
      {"[-1], [6]", floats({-1.f}, {1}), floats({6.f}, {1}), false, false},
      {"[0], [5.9999]", floats({0.f}, {1}), floats({5.9999f}, {1}), false, false},
      {"shape []", floats({0.f}, {}), floats({6.f}, {}), false, true},
      {"shape [] and [1]", floats({0.f}, {}), floats({6.f}, {1}), false, true},
      {"shape [1, 1]", floats({0.f}, {1, 1}), floats({6.f}, {1, 1}), false, false},
      {"a dequant bound", floats({0.f}, {1}), floats({6.f}, {1}), true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Steps s;
    s.external("x", {1, 3, 4, 4});
    s.constant("lo", k.lo);
    s.constant("hi", k.hi);
    // Only the op changes; the node still holds its tensor of 0. The clip has to stay because of
    // what kind of node the bound is, not because of a missing value.
    if (k.lo_is_dequant) s.node("lo").set("op", "dequant");
    // Kept apart from the graph so that a refused clip can be compared with it as a whole, field
    // by field.
    const Record clip{{"op", "clip"},  {"input", "x"},        {"min", "lo"},
                      {"max", "hi"},   {"datatype", dtypes::float32}, {"format", "nchw"},
                      {"output_shape", IntList{1, 3, 4, 4}}};
    s.add("c", clip, {"x", "lo", "hi"});
    s.reader.clean_clip_to_relu6();
    const Record& c = s.node("c");
    if (!k.becomes_relu6) {
      EXPECT_EQ(c, clip);
      EXPECT_THAT(s.g().predecessors("c"), ElementsAre("x", "lo", "hi"));
      continue;
    }
    // The full record is compared: "min" and "max" must be gone, and the tensor must have moved
    // from "input" to "x", the field this file's relu records use too.
    EXPECT_EQ(c, (Record{{"op", "relu6"},
                         {"datatype", dtypes::float32},
                         {"format", "nchw"},
                         {"output_shape", IntList{1, 3, 4, 4}},
                         {"x", "x"}}));
    EXPECT_THAT(s.g().predecessors("c"), ElementsAre("x"));
    // The step cuts the edges from the bounds but leaves the nodes. Dropping nodes that nothing
    // reads is the work of pruning, which runs separately.
    EXPECT_TRUE(s.g().has_node("lo"));
  }
}

TEST(CleanClipToRelu6, TwoClipsSharingTheirBoundsBothBecomeRelu6) {
  Steps s;
  s.external("x", {1, 3});
  s.constant("lo", floats({0.f}, {1}));
  s.constant("hi", floats({6.f}, {1}));
  // Rewriting c1 must cut only its own edges from the shared bounds. If it removed the constants,
  // c2 would find no bounds to test and would stay a clip.
  for (const char* name : {"c1", "c2"}) {
    s.add(name, Record{{"op", "clip"}, {"input", "x"}, {"min", "lo"}, {"max", "hi"}}, {"x", "lo", "hi"});
  }
  s.reader.clean_clip_to_relu6();
  EXPECT_EQ(s.node("c1").at("op").as_text(), "relu6");
  EXPECT_EQ(s.node("c2").at("op").as_text(), "relu6");
  // With both clips rewritten nothing reads either bound, so pruning can take them.
  EXPECT_EQ(s.g().out_degree("lo"), 0u);
  EXPECT_EQ(s.g().out_degree("hi"), 0u);
}

// ---- upsample chain to resize ----

struct Chain {
  // The defaults double height and width by broadcasting: [1, 64, 20, 1, 20, 1] times ones of [1,
  // 1, 1, 2, 1, 2] gives [1, 64, 20, 2, 20, 2], and the reshape to [1, 64, 40, 40] puts copy i of
  // row h at row 2 * h + i, and likewise for columns.
  IntList n1_shape{1, 64, 20, 1, 20, 1};
  IntList n4_shape{1, 64, 40, 40};
  // The name is part of the pattern: with "up_ks_ones" or "b_ks_ones" a chain is rewritten, with
  // "up_ones" it is left alone.
  std::string ones = "up_ks_ones";
  // The number of values must equal the product of `ones_shape`, here 1 * 1 * 1 * 2 * 1 * 2 = 4. A
  // test that changes one has to keep the other in step.
  std::vector<float> ones_values = std::vector<float>(4, 1.f);
  IntList ones_shape{1, 1, 1, 2, 1, 2};
  IntList mul_shape{1, 64, 20, 2, 20, 2};
  bool computed_ones = false;  // the mul's other operand a model input of that name
  bool quantised = true;
  float quant_scale = 0.5f;  // the quant's grid: the dequant's (0.5, 3) unless changed
  std::uint8_t quant_zero = 3;
};

// I -> N1 reshape -> N2 dequant -> N3 mul(ones) -> N4 reshape -> N5 quant -> conv, every
// name prefixed by `p`.
void add_chain(Steps& s, const std::string& p, const Chain& c) {
  // "x" and the name of the ones are used without the prefix. The caller must have added "x"
  // before, and two chains in one graph need different names for their ones.
  s.add(p + "I", Record{{"op", "relu"}, {"x", "x"}, {"datatype", dtypes::uint8}, {"format", "nchw"},
                        {"output_shape", IntList{1, 64, 20, 20}}}, {"x"});
  s.add(p + "N1", Record{{"op", "reshape"}, {"input", p + "I"}, {"datatype", dtypes::uint8},
                         {"format", "none"}, {"output_shape", c.n1_shape}}, {p + "I"});
  // `last` names the node that the next one reads, so leaving out the dequant and the quant still
  // gives a connected chain: I, N1, N3, N4, conv.
  std::string last = p + "N1";
  if (c.quantised) {
    // The scale has one entry, so the whole tensor shares one grid: a stored 7 stands for (7 - 3)
    // * 0.5 = 2.0.
    s.add(p + "N2", Record{{"op", "dequant"}, {"x", last}, {"quant_scale", floats({0.5f}, {1})},
                           {"zero_point", NdArray::from_vector<std::uint8_t>({3}, Shape{1})},
                           {"quant_axis", 1}, {"datatype", dtypes::float32}, {"format", "none"},
                           {"output_shape", c.n1_shape}}, {last});
    last = p + "N2";
  }
  if (c.computed_ones) {
    s.external(c.ones, c.ones_shape);
  } else {
    s.constant(c.ones, floats(c.ones_values, Shape(c.ones_shape.begin(), c.ones_shape.end())));
  }
  s.add(p + "N3", Record{{"op", "mul"}, {"x", last}, {"y", c.ones}, {"datatype", dtypes::float32},
                         {"format", "none"}, {"output_shape", c.mul_shape}},
        {last, c.ones});
  s.add(p + "N4", Record{{"op", "reshape"}, {"input", p + "N3"}, {"datatype", dtypes::float32},
                         {"format", "none"}, {"output_shape", c.n4_shape}}, {p + "N3"});
  last = p + "N4";
  if (c.quantised) {
    s.add(p + "N5", Record{{"op", "quant"}, {"x", last}, {"quant_scale", floats({c.quant_scale}, {1})},
                           {"zero_point", NdArray::from_vector<std::uint8_t>({c.quant_zero}, Shape{1})},
                           {"quant_axis", 1}, {"datatype", dtypes::uint8}, {"format", "none"},
                           {"output_shape", c.n4_shape}}, {last});
    last = p + "N5";
  }
  s.add(p + "conv", Record{{"op", "conv"}, {"input", last}}, {last});
}

TEST(CleanExpandMulToResizeQuant, TheQuantisedDoublingChainBecomesOneNearestResize) {
  Steps s;
  s.external("x", {1, 64, 20, 20});
  add_chain(s, "", Chain{});
  s.reader.output_names = {"conv"};
  s.reader.clean_expand_mul_to_resize_quant();
  // The four inner nodes go, while N5 is rewritten in place. As it keeps its name, the conv behind
  // it needs no change to its input field or its edge.
  for (const char* gone : {"N1", "N2", "N3", "N4"}) EXPECT_FALSE(s.g().has_node(gone)) << gone;
  const Record& r = s.node("N5");
  EXPECT_EQ(r.at("op").as_text(), "resize");
  EXPECT_EQ(r.at("input").as_text(), "I");
  // The quant named its tensor under "x", the resize names it under "input"; a leftover "x" would
  // point at the removed N4.
  EXPECT_FALSE(r.contains("x"));
  EXPECT_EQ(r.at("mode"), Value(0));
  EXPECT_EQ(r.at("align_corners"), Value(false));
  EXPECT_EQ(r.at("half_pixel_centers"), Value(false));
  // N5 carried the format "none" because it followed a reshape; the resize works on the tensor of
  // I, whose layout is "nchw".
  EXPECT_EQ(r.at("format").as_text(), "nchw");
  EXPECT_EQ(r.at("output_shape").as_int_list(), (IntList{1, 64, 40, 40}));
  // The quant's own parameters and type stay on the node. With equal grids on both sides a stored
  // 7 becomes 2.0 and then 2.0 / 0.5 + 3 = 7 again, so the chain only copies stored values, as the
  // resize does.
  EXPECT_EQ(r.at("quant_scale").as_array().to_doubles(), std::vector<double>{0.5});
  EXPECT_EQ(r.at("zero_point").as_array().to_ints(), std::vector<std::int64_t>{3});
  EXPECT_EQ(r.at("datatype"), Value(dtypes::uint8));
  EXPECT_THAT(s.g().predecessors("N5"), ElementsAre("I"));
  EXPECT_THAT(s.g().successors("N5"), ElementsAre("conv"));
}

TEST(CleanExpandMulToResizeQuant, ChainsThatAreNotExactlyTheDoublingStay) {
  struct Case {
    const char* what;
    Chain chain;
    // Another node reading N2, or N3 being a model output, means that an inner tensor is still
    // wanted, so the chain cannot be collapsed. Rows that leave these flags out get false.
    bool second_dequant_consumer = false;
    bool inner_output = false;
  };
  Chain height_only;
  // The shape recorded on N4 and N5 is the only change, so the final shape has to be checked
  // against twice the input on both axes.
  height_only.n4_shape = {1, 64, 40, 20};
  Chain five_entries;  // the six-entry shape held under base_shape
  // This shape broadcasts against the ones to the same [1, 64, 20, 2, 20, 2], so the numbers would
  // come out equal; the chain still stays because the first reshape must have six entries.
  five_entries.n1_shape = {64, 20, 1, 20, 1};
  Chain not_ones;
  not_ones.ones = "up_ones";
  // Named like the importer's ones, but no constant of ones: each is looked at as a constant
  // first, then by its values.
  Chain twos;
  twos.ones_values = std::vector<float>(4, 2.f);
  Chain computed_ones;
  computed_ones.computed_ones = true;
  // Four copies along the height: [N, C, H, 4, W, 1] holds as many values as the doubling,
  // but the reshape puts each row twice side by side, not each value twice.
  Chain four_rows;
  four_rows.ones_shape = {1, 1, 1, 4, 1, 1};
  // Both layouts hold 102400 values, so a count cannot tell them apart. A row a0 to a19 comes out
  // as a0 .. a19 a0 .. a19, where the doubling gives a0 a0 a1 a1 and so on.
  four_rows.mul_shape = {1, 64, 20, 4, 20, 1};
  Chain float_chain;
  float_chain.quantised = false;
  // The resize moves stored integers: a quant on another grid would relabel them.
  Chain other_scale;
  // A stored 7 means 2.0 after the dequant, and the quant then stores 2.0 / 0.25 + 3 = 11. A
  // resize would pass on the 7, which is 1.0 on the new grid.
  other_scale.quant_scale = 0.25f;
  Chain other_zero;
  // Here the scale agrees, yet 2.0 is stored as 2.0 / 0.5 + 7 = 11, so comparing scales alone
  // would not do.
  other_zero.quant_zero = 7;
  const std::vector<Case> cases = {{"only the height doubled", height_only},
                                   {"a five-entry first reshape", five_entries},
                                   {"the constant is not the importer's ones", not_ones},
                                   {"a constant of twos named like the importer's ones", twos},
                                   {"a model input named like the importer's ones", computed_ones},
                                   {"four copies along the height", four_rows},
                                   {"a float chain", float_chain},
                                   {"the quant on another scale than the dequant", other_scale},
                                   {"the quant on another zero point than the dequant", other_zero},
                                   {"the dequant feeds a second node", Chain{}, true},
                                   {"an inner node is a model output", Chain{}, false, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Steps s;
    s.external("x", {1, 64, 20, 20});
    add_chain(s, "", k.chain);
    // Reads the dequantised tensor next to the mul; without N2 this node would lose its input.
    if (k.second_dequant_consumer) s.add("other", Record{{"op", "relu"}, {"x", "N2"}}, {"N2"});
    s.reader.output_names = {"conv"};
    if (k.inner_output) s.reader.output_names.push_back("N3");
    const Graph before = s.g();
    s.reader.clean_expand_mul_to_resize_quant();
    EXPECT_EQ(s.g().nodes(), before.nodes());
    EXPECT_EQ(s.g().edges(), before.edges());
    // The last node of the chain is the one a rewrite turns into the resize: N5 with quantisation,
    // N4 without. Equal node and edge lists would not show a change made to its fields.
    EXPECT_EQ(s.node(k.chain.quantised ? "N5" : "N4"), before.node(k.chain.quantised ? "N5" : "N4"));
  }
}

TEST(CleanExpandMulToResizeQuant, TwoChainsAreBothRewritten) {
  Steps s;
  s.external("x", {1, 64, 20, 20});
  Chain a, b;
  // Needed because add_chain does not prefix this name; with the default, both chains would add
  // the same constant node.
  b.ones = "b_ks_ones";
  add_chain(s, "a_", a);
  add_chain(s, "b_", b);
  // One call has to handle both chains, although rewriting the first removes nodes from the graph
  // that is being searched.
  s.reader.clean_expand_mul_to_resize_quant();
  EXPECT_EQ(s.node("a_N5").at("op").as_text(), "resize");
  EXPECT_EQ(s.node("b_N5").at("op").as_text(), "resize");
  EXPECT_EQ(s.node("b_N5").at("input").as_text(), "b_I");
  EXPECT_FALSE(s.g().has_node("a_N1"));
  EXPECT_FALSE(s.g().has_node("b_N4"));
}

// ---- mean reductions ----

Record mean_record(IntList axes, bool keep_dims, IntList shape, std::string format = "nhwc") {
  // The input is "x" in every record made here, and the output shape is the caller's: with
  // `keep_dims` set it must already hold the 1s at the reduced axes, since the step derives the
  // reduced shape from it.
  return Record{{"op", "mean_reduce"}, {"input", "x"},          {"axes", std::move(axes)},
                {"keep_dims", keep_dims}, {"datatype", dtypes::float32}, {"format", std::move(format)},
                {"output_shape", std::move(shape)}};
}

TEST(CleanReduceOps, AKeptDimensionReductionBecomesAReductionAndAReshapeUnderItsName) {
  // The order of the axes must not matter. Erasing them from [1, 1, 1, 64] one by one as {1, 2}
  // would shift the entries: after the first, index 2 is the 64, and [1, 1] would remain instead
  // of [1, 64].
  for (const IntList& axes : {IntList{1, 2}, IntList{2, 1}}) {
    Steps s;
    s.external("x", {1, 7, 7, 64}, "nhwc");
    Record mean = mean_record(axes, true, {1, 1, 1, 64});
    // The reshape that takes over the name "m" must carry these three fields on, since the
    // consumers of "m" still read a quantised tensor.
    mean.set("quant_scale", floats({0.5f}, {1}));
    mean.set("zero_point", NdArray::from_vector<std::int8_t>({-3}, Shape{1}));
    mean.set("quant_axis", 0);
    s.add("m", mean, {"x"});
    s.add("use1", Record{{"op", "relu"}, {"x", "m"}}, {"m"});
    s.add("use2", Record{{"op", "relu"}, {"x", "m"}}, {"m"});
    s.reader.clean_reduce_ops();

    // "m" is taken out and added again behind its new reduction, so both stand at the end, after
    // their consumers. Node order is therefore no topological order once this step has run.
    EXPECT_THAT(s.g().nodes(), ElementsAre("x", "use1", "use2", "m_mean_reduction_ks", "m"));
    const Record& r = s.node("m_mean_reduction_ks");
    // The flag has no meaning left: the reduction now drops its axes, and the reshape behind it
    // puts the 1s back.
    EXPECT_FALSE(r.contains("keep_dims"));
    EXPECT_EQ(r.at("axes").as_int_list(), axes);
    EXPECT_EQ(r.at("output_shape").as_int_list(), (IntList{1, 64}));
    // With two entries left, the shape no longer fits "nhwc". The reshape gets the old format back
    // together with the old shape.
    EXPECT_EQ(r.at("format").as_text(), "none");
    const Record& n = s.node("m");
    // The key list is exact, so "axes" and "keep_dims" must not leak from the reduction into the
    // reshape.
    EXPECT_EQ(n.keys(), (std::vector<std::string>{"op", "input", "datatype", "format", "output_shape",
                                                  "quant_scale", "zero_point", "quant_axis"}));
    EXPECT_EQ(n.at("op").as_text(), "reshape");
    EXPECT_EQ(n.at("input").as_text(), "m_mean_reduction_ks");
    EXPECT_EQ(n.at("format").as_text(), "nhwc");
    EXPECT_EQ(n.at("output_shape").as_int_list(), (IntList{1, 1, 1, 64}));
    EXPECT_EQ(n.at("zero_point").as_array().to_ints(), std::vector<std::int64_t>{-3});
    EXPECT_THAT(s.g().predecessors("m_mean_reduction_ks"), ElementsAre("x"));
    EXPECT_THAT(s.g().successors("m_mean_reduction_ks"), ElementsAre("m"));
    // Both consumers hang on the new "m" in their former order, although the old node and its
    // edges were removed.
    EXPECT_THAT(s.g().successors("m"), ElementsAre("use1", "use2"));
  }
}

TEST(CleanReduceOps, FlagsEmptyAxesAndOrderOfSeveralReductions) {
  Steps s;
  s.external("x", {1, 7, 7, 64}, "nhwc");
  // With no axes listed there is no entry to drop, so the reduction keeps the full [1, 7, 7, 64]
  // and the reshape behind it changes nothing.
  s.add("a", mean_record({}, true, {1, 7, 7, 64}), {"x"});
  // Already reduced without kept dimensions: it needs no reshape, stays at its place in the node
  // list and only loses the flag.
  s.add("dropped", mean_record({1}, false, {1, 7, 64}, "none"), {"x"});
  s.add("b", mean_record({3}, true, {1, 7, 7, 1}), {"x"});
  // Holds the name that the reduction split off from "taken" would get. The step must pick a free
  // one, here with "_1" added, instead of overwriting this node.
  s.add("taken_mean_reduction_ks", Record{{"op", "relu"}}, {});
  s.add("taken", mean_record({1}, true, {1, 1, 7, 64}), {"x"});
  s.reader.clean_reduce_ops();
  // Nodes that are not split keep their places; each split pair is added at the end, in the order
  // in which the reductions stood.
  EXPECT_THAT(s.g().nodes(),
              ElementsAre("x", "dropped", "taken_mean_reduction_ks", "a_mean_reduction_ks", "a",
                          "b_mean_reduction_ks", "b", "taken_mean_reduction_ks_1", "taken"));
  EXPECT_EQ(s.node("a_mean_reduction_ks").at("output_shape").as_int_list(), (IntList{1, 7, 7, 64}));
  EXPECT_EQ(s.node("b_mean_reduction_ks").at("output_shape").as_int_list(), (IntList{1, 7, 7}));
  EXPECT_FALSE(s.node("dropped").contains("keep_dims"));
  EXPECT_EQ(s.node("dropped").at("output_shape").as_int_list(), (IntList{1, 7, 64}));
  // The reshape must read the name that was really given, not the one first tried.
  EXPECT_EQ(s.node("taken").at("input").as_text(), "taken_mean_reduction_ks_1");
}

TEST(CleanReduceOps, AxesOutsideTheShapeAreAClearError) {
  // The shape has four entries, so 4 is one past the end. A negative axis is not counted from the
  // back here, and a repeated one would drop the same entry twice.
  for (const IntList& axes : {IntList{4}, IntList{-1}, IntList{1, 1}}) {
    Steps s;
    s.external("x", {1, 7, 7, 64}, "nhwc");
    s.add("m", mean_record(axes, true, {1, 1, 7, 64}), {"x"});
    EXPECT_THROW(s.reader.clean_reduce_ops(), ValueError);
  }
}

// ---- window parameters ----

TEST(CleanParams, WindowListsWidenToTheNodesLayout) {
  struct Case {
    const char* what;
    Record node;
    Record expected;
  };
  // The short lists hold height and width. Widening puts them at positions 1 and 2 for "nhwc" and
  // at 2 and 3 for "nchw"; the outer entries become 1 for size and stride and 0 for head and tail,
  // the values that leave batch and channel untouched.
  const IntList two{2, 2}, three{3, 3}, zero{0, 0}, one{1, 1};
  // Pools widen all their lists, but only with a known layout, and a pool without a tail keeps its
  // head short as well. Convs widen head and tail only, leaving stride and dilation at two
  // entries, and without a layout the amounts go to positions 2 and 3 as for "nchw".
  const std::vector<Case> cases = {
      {"nhwc max_pool",
       {{"op", "max_pool"}, {"format", "nhwc"}, {"size", three}, {"stride", two}, {"head", zero}, {"tail", one}},
       {{"op", "max_pool"}, {"format", "nhwc"}, {"size", IntList{1, 3, 3, 1}}, {"stride", IntList{1, 2, 2, 1}},
        {"head", IntList{0, 0, 0, 0}}, {"tail", IntList{0, 1, 1, 0}}}},
      {"nchw max_pool",
       {{"op", "max_pool"}, {"format", "nchw"}, {"size", three}, {"stride", two}, {"head", zero}, {"tail", one}},
       {{"op", "max_pool"}, {"format", "nchw"}, {"size", IntList{1, 1, 3, 3}}, {"stride", IntList{1, 1, 2, 2}},
        {"head", IntList{0, 0, 0, 0}}, {"tail", IntList{0, 0, 1, 1}}}},
      {"avg_pool without a layout",
       {{"op", "avg_pool"}, {"format", "none"}, {"size", three}, {"stride", two}, {"head", zero}, {"tail", one}},
       {{"op", "avg_pool"}, {"format", "none"}, {"size", three}, {"stride", two}, {"head", zero}, {"tail", one}}},
      {"pool without tail",
       {{"op", "avg_pool"}, {"format", "nhwc"}, {"size", three}, {"stride", two}, {"head", zero}},
       {{"op", "avg_pool"}, {"format", "nhwc"}, {"size", IntList{1, 3, 3, 1}}, {"stride", IntList{1, 2, 2, 1}},
        {"head", zero}}},
      {"nhwc conv",
       {{"op", "conv"}, {"format", "nhwc"}, {"stride", two}, {"dilation", one}, {"head", IntList{1, 2}}, {"tail", IntList{3, 4}}},
       {{"op", "conv"}, {"format", "nhwc"}, {"stride", two}, {"dilation", one}, {"head", IntList{0, 1, 2, 0}},
        {"tail", IntList{0, 3, 4, 0}}}},
      {"transpose_conv without a layout",
       {{"op", "transpose_conv"}, {"format", "none"}, {"head", one}, {"tail", zero}},
       {{"op", "transpose_conv"}, {"format", "none"}, {"head", IntList{0, 0, 1, 1}}, {"tail", IntList{0, 0, 0, 0}}}},
      {"another op", {{"op", "relu"}, {"format", "nhwc"}, {"size", three}}, {{"op", "relu"}, {"format", "nhwc"}, {"size", three}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Steps s;
    s.add("n", k.node);
    s.reader.clean_params();
    EXPECT_EQ(s.node("n"), k.expected);
  }
}

TEST(CleanParams, AConvWithoutPaddingListsIsAClearError) {
  Steps s;
  // Only the tail is missing. A pool in the same state passes with its head unchanged, while a
  // conv is refused.
  s.add("n", Record{{"op", "conv"}, {"format", "nchw"}, {"head", IntList{0, 0}}});
  EXPECT_THROW(s.reader.clean_params(), ValueError);
}

// ---- constants ----

TEST(CleanConstants, FoldedNodesBecomePlainConstantsThatTheirConsumersStillRead) {
  Steps s;
  s.constant("a", floats({1, 2}, {2}));
  s.constant("b", floats({3, 4}, {2}));
  // What marks a node as folded is the "np_tensor" it holds next to another op: here the sum of a
  // and b, 1 + 3 and 2 + 4, computed earlier.
  s.add("sum", Record{{"op", "add"}, {"x", "a"}, {"y", "b"}, {"datatype", dtypes::float32}, {"format", "none"},
                      {"output_shape", IntList{2}}, {"np_tensor", floats({4, 6}, {2})}},
        {"a", "b"});
  // Has the input and shape fields of a reshape, which must go, and quantisation fields, which
  // must stay because they say how the stored tensor is to be read.
  s.add("r", Record{{"op", "reshape"}, {"input", "sum"}, {"shape", IntList{1, 2}}, {"datatype", dtypes::float32},
                    {"format", "none"}, {"output_shape", IntList{1, 2}}, {"np_tensor", floats({4, 6}, {1, 2})},
                    {"quant_scale", floats({0.5f}, {1})}, {"zero_point", 0}, {"quant_axis", 0}},
        {"sum"});
  // Already a constant, so the step passes it by: the extra label and even its incoming edge stay
  // as they are.
  s.add("extra", Record{{"op", "constant"}, {"np_tensor", floats({1}, {1})}, {"label", "kept"}}, {"a"});
  s.add("plain", Record{{"op", "relu"}, {"x", "r"}, {"format", "none"}}, {"r"});
  s.reader.clean_constants();

  EXPECT_EQ(s.node("sum").keys(), (std::vector<std::string>{"op", "datatype", "format", "output_shape", "np_tensor"}));
  EXPECT_EQ(s.node("sum").at("op").as_text(), "constant");
  EXPECT_EQ(s.node("sum").at("np_tensor").as_array().to_doubles(), (std::vector<double>{4, 6}));
  // The producers are cut off because the value no longer depends on them. If the edges stayed,
  // pruning would keep a and b alive for the sake of this constant.
  EXPECT_EQ(s.g().in_degree("sum"), 0u);
  EXPECT_EQ(s.node("r").keys(), (std::vector<std::string>{"op", "datatype", "format", "output_shape", "np_tensor",
                                                          "quant_scale", "zero_point", "quant_axis"}));
  EXPECT_EQ(s.g().in_degree("r"), 0u);
  EXPECT_THAT(s.g().successors("r"), ElementsAre("plain"));
  EXPECT_EQ(s.node("extra").at("label").as_text(), "kept");
  EXPECT_THAT(s.g().predecessors("extra"), ElementsAre("a"));
  EXPECT_EQ(s.node("plain"), (Record{{"op", "relu"}, {"x", "r"}, {"format", "none"}}));
  // The step removes no node: a has only "extra" left as a reader and b has none, yet both are
  // still listed.
  EXPECT_THAT(s.g().nodes(), ElementsAre("a", "b", "sum", "r", "extra", "plain"));
}

// ---- quantisation parameters ----

Record dq(const std::string& op, const std::string& x, NdArray scale, std::int64_t axis) {
  // The zero point is one uint8 entry of 5 in every record, also beside two scales, so grids built
  // here differ by their scale alone.
  return Record{{"op", op},
                {"x", x},
                {"quant_scale", std::move(scale)},
                {"zero_point", NdArray::from_vector<std::uint8_t>(std::vector<std::uint8_t>(1, 5), Shape{1})},
                {"quant_axis", axis}};
}

TEST(CleanQuantDequant, DequantizeNodesHandTheirParametersToSourcesWithoutThem) {
  Steps s;
  // Read by d1 and d2 on different scales. Its stored 3 means (3 - 5) * 0.5 = -1.0 for one and
  // -0.5 for the other, which a single pair of parameters on "w" could not express.
  s.constant("w", NdArray::from_vector<std::uint8_t>({1, 2, 3}, Shape{3}));
  s.constant("half", NdArray::from_vector<std::uint8_t>({1}, Shape{1}));
  // A scale without a zero point is an incomplete grid. The value 9 is there to show that it gets
  // replaced, not completed.
  s.node("half").set("quant_scale", floats({9.f}, {1}));
  s.constant("full", NdArray::from_vector<std::uint8_t>({1}, Shape{1}));
  s.node("full").set("quant_scale", floats({9.f}, {1}));
  // Together with the scale of 9 this makes a complete grid, which d4's 0.5 and 5 must not
  // overwrite.
  s.node("full").set("zero_point", 4);
  s.constant("pc", NdArray::from_vector<std::uint8_t>({1, 2}, Shape{2, 1}));
  s.add("d1", dq("dequant", "w", floats({0.5f}, {1}), 1), {"w"});
  s.add("d2", dq("dequant", "w", floats({0.25f}, {1}), 1), {"w"});
  // Axis 3 is used to show that the change to axis 0 concerns axis 1 only: this one is handed on
  // as it is.
  s.add("d3", dq("dequant", "half", floats({0.5f}, {1}), 3), {"half"});
  s.add("d4", dq("dequant", "full", floats({0.5f}, {1}), 1), {"full"});
  s.add("d5", dq("dequant", "pc", floats({0.5f, 0.25f}, {2}), 1), {"pc"});
  s.constant("one", NdArray::from_vector<std::uint8_t>({1, 2, 3}, Shape{3}));
  s.add("d6", dq("dequant", "one", floats({0.5f}, {1}), 1), {"one"});
  s.add("d7", dq("dequant", "one", floats({0.5f}, {1}), 1), {"one"});
  // The three quant nodes tell the axis rule apart: one scale on axis 1 becomes axis 0, one scale
  // on axis 3 stays, and two scales on axis 1 stay because there the axis says which dimension
  // they belong to.
  s.add("q1", dq("quant", "w", floats({0.5f}, {1}), 1), {"w"});
  s.add("q2", dq("quant", "w", floats({0.5f}, {1}), 3), {"w"});
  s.add("q3", dq("quant", "w", floats({0.5f, 0.25f}, {2}), 1), {"w"});
  // Has an axis of 1 but is neither a quant nor a dequant, so the rule must not reach it.
  s.add("other", Record{{"op", "conv"}, {"quant_axis", 1}});
  s.reader.clean_quant_dequant();

  // Two dequantize nodes on two grids: the source takes neither (it has no grid of its own),
  // and each reads a copy of it on its own grid; one-scale axis 1 becomes 0, on the copies too.
  EXPECT_FALSE(s.node("w").contains("quant_scale"));
  EXPECT_EQ(s.node("d1").at("quant_axis"), Value(0));
  EXPECT_EQ(s.node("d2").at("quant_axis"), Value(0));
  // Fatal, because the checks below look up the copies by these names: the source's name, an
  // underscore and the name of the dequantize node.
  ASSERT_EQ(s.node("d1").at("x"), Value("w_d1"));
  ASSERT_EQ(s.node("d2").at("x"), Value("w_d2"));
  // The edge has to move along with the field. An edge left on "w" would keep "w" listed as a
  // producer of d2.
  EXPECT_EQ(s.g().predecessors("d2"), std::vector<std::string>{"w_d2"});
  EXPECT_EQ(s.node("w_d2").at("np_tensor"), s.node("w").at("np_tensor"));
  EXPECT_EQ(s.node("w_d1").at("quant_scale").as_array().to_doubles(), std::vector<double>{0.5});
  EXPECT_EQ(s.node("w_d2").at("quant_scale").as_array().to_doubles(), std::vector<double>{0.25});
  EXPECT_EQ(s.node("w_d2").at("zero_point").as_array().to_ints(), std::vector<std::int64_t>{5});
  EXPECT_EQ(s.node("w_d1").at("quant_axis"), Value(0));
  EXPECT_EQ(s.node("w_d2").at("quant_axis"), Value(0));
  // Two on one grid hand it to the source, which both read.
  EXPECT_EQ(s.node("one").at("quant_scale").as_array().to_doubles(), std::vector<double>{0.5});
  EXPECT_EQ(s.node("one").at("quant_axis"), Value(0));
  EXPECT_EQ(s.node("d6").at("x"), Value("one"));
  EXPECT_EQ(s.node("d7").at("x"), Value("one"));
  // A source with a scale but no zero point takes all three.
  EXPECT_EQ(s.node("half").at("quant_scale").as_array().to_doubles(), std::vector<double>{0.5});
  EXPECT_EQ(s.node("half").at("quant_axis"), Value(3));
  // One with both keeps them, and gets no axis; its dequantize node, on another grid, reads a
  // copy on its own.
  EXPECT_EQ(s.node("full").at("zero_point"), Value(4));
  EXPECT_FALSE(s.node("full").contains("quant_axis"));
  EXPECT_EQ(s.node("d4").at("x"), Value("full_d4"));
  EXPECT_EQ(s.node("full_d4").at("quant_scale").as_array().to_doubles(), std::vector<double>{0.5});
  // Per-channel parameters keep their axis 1, and so does their source.
  EXPECT_EQ(s.node("d5").at("quant_axis"), Value(1));
  EXPECT_EQ(s.node("pc").at("quant_axis"), Value(1));
  EXPECT_EQ(s.node("pc").at("quant_scale").as_array().to_doubles(), (std::vector<double>{0.5, 0.25}));
  EXPECT_EQ(s.node("q1").at("quant_axis"), Value(0));
  EXPECT_EQ(s.node("q2").at("quant_axis"), Value(3));
  EXPECT_EQ(s.node("q3").at("quant_axis"), Value(1));
  EXPECT_EQ(s.node("other").at("quant_axis"), Value(1));
}

// A dequantize node reads a computed tensor only on the grid it is stored on: the same grid
// (other arrays of equal values, one scale for equal per-channel ones) passes, another is
// refused naming both nodes and both grids.
TEST(CleanQuantDequant, ADequantizeNodeOnAnotherGridThanItsComputedInputIsRefused) {
  struct Case {
    NdArray scale;
    std::int64_t axis;
    // The beginning of the expected message; an empty text means that the step must accept the
    // graph.
    const char* error;
  };
  // The quant node stores on scale 0.5. Two channel scales of 0.5 describe the same grid as that
  // single one, whereas a second scale of 0.25 puts one channel on another grid.
  const std::vector<Case> cases = {
      {floats({0.5f}, {1}), 1, ""},
      {floats({0.5f, 0.5f}, {2}), 1, ""},
      {floats({0.25f}, {1}), 1,
       "DequantizeLinear 'd' reads 'q' (a quant node stored on scale [0.5], zero point [5]) on "
       "another grid (scale [0.25], zero point [5]); the converter reads a quantised tensor only "
       "on the grid it is stored on"},
      {floats({0.5f, 0.25f}, {2}), 1, "DequantizeLinear 'd' reads 'q'"},
  };
  for (const Case& c : cases) {
    Steps s;
    s.external("x", {1, 2}, "none");
    s.add("q", dq("quant", "x", floats({0.5f}, {1}), 1), {"x"});
    // The source is a quant node, not a constant. The test above gives a constant a copy per grid;
    // a computed tensor exists only on the grid it was stored on, so a mismatch ends in an error.
    s.add("d", dq("dequant", "q", c.scale, c.axis), {"q"});
    std::string error;
    try {
      s.reader.clean_quant_dequant();
    } catch (const ValueError& e) {
      error = e.what();
    }
    // Compares only as many characters as the row gives, which lets the last row leave the rest of
    // the message open. For an empty expectation this holds for every message, so the next check
    // is the one that catches an unwanted error.
    EXPECT_EQ(error.substr(0, std::string(c.error).size()), c.error) << error;
    EXPECT_EQ(error.empty(), std::string(c.error).empty()) << error;
  }
}

TEST(CleanQuantDequant, AQuantizeNodeLeavesItsSourceAlone) {
  Steps s;
  s.external("x", {1, 3}, "none");
  // The parameters of a quant node describe what it produces. Its source holds float values here,
  // and handing the scale back to it would mark them as stored integers.
  s.add("q", dq("quant", "x", floats({0.5f}, {1}), 1), {"x"});
  const Record before = s.node("x");
  s.reader.clean_quant_dequant();
  EXPECT_EQ(s.node("x"), before);
}

// ---- subgraph inputs ----

// x -> pre -> cut (a slice with every key) -> out, and a constant c feeding out.
void add_subgraph_model(Steps& s) {
  s.external("x", {1, 8});
  s.add("pre", Record{{"op", "relu"}, {"x", "x"}, {"format", "none"}}, {"x"});
  // Carries fields of the slice itself as well as fields that describe its tensor, so that the
  // tests can see which of them survive the cut.
  s.add("cut", Record{{"op", "slice"}, {"input", "pre"}, {"axes", IntList{1}}, {"begin", IntList{0}},
                      {"end", IntList{4}}, {"strides", IntList{1}}, {"datatype", dtypes::uint8},
                      {"format", "none"}, {"output_shape", IntList{1, 4}}, {"quant_scale", floats({0.5f}, {1})},
                      {"zero_point", 3}, {"quant_axis", 0}},
        {"pre"});
  s.constant("c", floats({1, 2, 3, 4}, {1, 4}));
  s.add("out", Record{{"op", "add"}, {"x", "cut"}, {"y", "c"}}, {"cut", "c"});
  // The name lists are filled as for an untrimmed model; a test sets the trim lists itself to make
  // a request.
  s.reader.input_names = {"x"};
  s.reader.output_names = {"out"};
}

// A requested name that the import folded away ends the import, naming it; nothing is cut.
TEST(FindSubgraphInputs, NamesTheImportFoldedAwayAreRefused) {
  struct Case {
    const char* what;
    TextList inputs, outputs;
    std::string named;
  };
  // The request may fail on either side. When both fail, one message has to name both, the output
  // before the input.
  const std::vector<Case> cases = {
      {"an input missing", {"nope"}, {"out"}, "input 'nope'"},
      {"an output missing", {"cut"}, {"nope"}, "output 'nope'"},
      {"both missing", {"gone"}, {"nope"}, "output 'nope', input 'gone'"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Steps s;
    add_subgraph_model(s);
    s.reader.trim_input_names = k.inputs;
    s.reader.trim_output_names = k.outputs;
    const Graph before = s.g();
    try {
      s.reader.find_subgraph_inputs();
      // Reached only when the step returns without an error, which would otherwise let the row
      // pass unnoticed.
      ADD_FAILURE() << "not refused";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(k.named), std::string::npos) << e.what();
    }
    // The names are checked before anything is changed, so after a refusal the input list, the
    // slice and the edges must be as they were.
    EXPECT_EQ(s.reader.input_names, std::vector<std::string>{"x"});
    EXPECT_EQ(s.node("cut").at("op").as_text(), "slice");
    EXPECT_EQ(s.g().edges(), before.edges());
  }
}

TEST(FindSubgraphInputs, RequestedInputsBecomeExternalNodesInTheRequestedOrder) {
  Steps s;
  add_subgraph_model(s);
  // Asked for in the reverse of their order in the graph, to show that the input list follows the
  // request. "x" is not added behind them: once "cut" has lost its producers, "out" no longer
  // depends on it.
  s.reader.trim_input_names = {"c", "cut"};
  s.reader.find_subgraph_inputs();
  EXPECT_EQ(s.reader.input_names, (std::vector<std::string>{"c", "cut"}));
  const Record& cut = s.node("cut");
  EXPECT_EQ(cut.keys(), (std::vector<std::string>{"op", "datatype", "format", "output_shape", "quant_scale",
                                                  "zero_point", "quant_axis"}));
  EXPECT_EQ(cut.at("op").as_text(), "external");
  EXPECT_EQ(s.g().in_degree("cut"), 0u);
  EXPECT_THAT(s.g().successors("cut"), ElementsAre("out"));
  EXPECT_EQ(s.node("c").at("op").as_text(), "external");
  // A requested constant becomes an input whose values arrive from outside, so its own tensor has
  // to go.
  EXPECT_FALSE(s.node("c").contains("np_tensor"));
  // The cut leaves "x" and "pre" in the graph without a path to the output; this separate step
  // removes them. What remains stands in graph order, not in the order of the request.
  prune_graph(s.g(), s.reader.output_names);
  EXPECT_THAT(s.g().nodes(), ElementsAre("cut", "c", "out"));
}

TEST(FindSubgraphInputs, WithoutARequestTheModelsOwnInputsAreCut) {
  Steps s;
  add_subgraph_model(s);
  // Only an output is requested. The list of requested inputs stays empty, so the model's own
  // input list decides what is cut.
  s.reader.trim_output_names = {"out"};
  s.reader.input_names = {"x", "cut"};
  s.reader.find_subgraph_inputs();
  // The list stays as it was, "x" included, although cutting "cut" leaves no path from "x" to the
  // output.
  EXPECT_EQ(s.reader.input_names, (std::vector<std::string>{"x", "cut"}));
  // "x" was an external node from the start and is skipped; "cut" is the one that is turned into a
  // source here.
  EXPECT_EQ(s.node("x").at("op").as_text(), "external");
  EXPECT_EQ(s.node("cut").at("op").as_text(), "external");
  EXPECT_EQ(s.g().in_degree("cut"), 0u);
}

}  // namespace
}  // namespace kestrova_qnf
