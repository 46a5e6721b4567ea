// Pooling and reductions.
#include <gtest/gtest.h>

#include <map>

#include "kestrova_qnf/zidud_reader/importers/layer_test_support.hpp"

namespace kestrova_qnf::zidud_test {
namespace {

// ---- Pool and MaxPoolWithArgmax ----

zidud_ir::NodeDef& pool(ZIdudModelBuilder& b, const std::string& type, const IntList& out) {
  // Neither "pads" nor "global_pooling" is set here, so a test adds them when its case needs them.
  // The node reads "x", which the caller must have put in the builder.
  auto& p = b.op("pool", "Pool", {"x"}, out);
  // The type is written as given, unchecked, which lets Failures pass the lower-case "max" that
  // the importer refuses.
  set_attr_string(p, "pooling_type", type);
  set_attr_ints(p, "kernel_shape", {1, 3, 3, 1});
  set_attr_ints(p, "strides", {1, 2, 2, 1});
  return p;
}

// The importer must work out the output's height and width from x and the window. With a 3 window,
// step 2 and one row of padding on both sides, that is (112 + 1 + 1 - 3) / 2 + 1 = 56, the
// division rounding down; without padding it is (112 - 3) / 2 + 1 = 55. A global pooling takes the
// whole 112 by 112 as its window and gives 1.
TEST(ZIdudPool, WindowStepAndPadding) {
  struct Case {
    const char* type;
    const char* op;
    bool global;
    // Eight amounts: the leading ones for N, H, W and C, then the trailing ones. The node holds
    // the first four as "head" and the last four as "tail". With nullopt the attribute is left
    // off, which is another input than eight zeros but must give the same two lists.
    std::optional<IntList> pads;
    // For a global pooling the expected size is the input's own height and width, not the 3 by 3
    // that pool() still writes as "kernel_shape".
    IntList head, tail, size;
    std::int64_t out;  // the output's height and width, which the record leaves open
    bool strides = true;  // false: the node gives none
    // The expected step. A global pooling that does give strides keeps them as written, {1, 2, 2,
    // 1}; one that gives none gets all ones.
    IntList stride = {1, 2, 2, 1};
  };
  const std::vector<Case> cases = {
      {"MAX", "max_pool", false, IntList{0, 1, 1, 0, 0, 1, 1, 0}, {0, 1, 1, 0}, {0, 1, 1, 0}, {1, 3, 3, 1}, 56},
      {"AVG", "avg_pool", true, IntList{0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 112, 112, 1}, 1},
      // No "pads": no padding, written out.
      {"MAX", "max_pool", false, std::nullopt, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 3, 3, 1}, 55},
      // A global pooling needs no strides: its one window does not move.
      {"AVG", "avg_pool", true, std::nullopt, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 112, 112, 1}, 1, false, {1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    ZIdudModelBuilder b;
    b.data_input("x", {1, 112, 112, 64});
    // The record settles the channels alone; the -1 entries must come out as 1, c.out and c.out.
    auto& p = pool(b, c.type, {-1, -1, -1, 64});
    set_attr_bool(p, "global_pooling", c.global);
    if (c.pads) set_attr_ints(p, "pads", *c.pads);
    // pool() has already written the strides, so the case without them has to take them off again
    // before Layers reads the model.
    if (!c.strides) p.mutable_attr()->erase("strides");
    Layers r(b);
    // ASSERT, since after an error there is no pooling node to compare. It leaves the whole test,
    // so the cases after a failing one are not run.
    ASSERT_EQ(r.error_kind, "") << r.error_text;
    EXPECT_EQ(r.node("pool"), (Record{{"op", c.op},
                                      {"input", "x"},
                                      {"size", c.size},
                                      {"stride", c.stride},
                                      {"dilation", IntList{1, 1, 1, 1}},
                                      {"head", c.head},
                                      {"tail", c.tail},
                                      {"output_shape", IntList{1, c.out, c.out, 64}}}));
    // The record's "input" is just a name; the edge in the graph is checked apart from it, as the
    // two must agree.
    EXPECT_EQ(r.in_from("pool"), (TextList{"x"}));
  }
}

// SAME gives 28 / 2 = 14 outputs. They span (14 - 1) * 2 + 3 = 29 rows, one more than the input
// has, so the padding is one row in total. An odd amount leaves its extra row at the end, hence
// head 0 and tail 1 for both height and width.
TEST(ZIdudPool, MaxPoolWithArgmaxPadsByItsMode) {
  ZIdudModelBuilder b;
  b.data_input("x", {1, 28, 28, 8});
  auto& p = b.op("pool", "MaxPoolWithArgmax", {"x"}, {-1, -1, -1, 8});
  // This operator gives its window as "ksize", not "kernel_shape", and its padding as a mode
  // rather than as amounts.
  set_attr_ints(p, "ksize", {1, 3, 3, 1});
  set_attr_ints(p, "strides", {1, 2, 2, 1});
  set_attr_string(p, "padding", "SAME");
  // Output 0, the maxima, is the pooling node (output 1, their positions, has none).
  b.node("after", "Relu", {"pool:0"});
  Layers r(b);
  ASSERT_EQ(r.error_kind, "") << r.error_text;
  EXPECT_EQ(r.node("pool"), (Record{{"op", "max_pool"},
                                    {"input", "x"},
                                    {"size", IntList{1, 3, 3, 1}},
                                    {"stride", IntList{1, 2, 2, 1}},
                                    {"dilation", IntList{1, 1, 1, 1}},
                                    {"head", IntList{0, 0, 0, 0}},
                                    {"tail", IntList{0, 1, 1, 0}},
                                    {"output_shape", IntList{1, 14, 14, 8}}}));
  // The reference "pool:0" comes out as the bare node name, so a reader of output 0 sees no index.
  EXPECT_EQ(r.node("after").at("x"), Value("pool"));
}

// Two ways to fail are told apart. A failed shape check leaves "pool" in the graph with an empty
// record and its edge from x, and gives its reason as the cause. A bad attribute is refused before
// the node is added, and its reason is the error's own text.
TEST(ZIdudPool, Failures) {
  struct Case {
    const char* name;
    std::function<void(ZIdudModelBuilder&)> build;  // the failing node "pool" reads x [1, 1000]
    const char* kind;
    // Left empty where the reason is in `cause`; error_text is then not compared.
    std::string text;
    std::optional<std::string> cause;  // said on standard error; nothing goes to standard output
    // True for the ShapePropagationError rows and false for the AttributeError ones.
    bool bare_node;  // the shape-check failure's node, with its edge from x
  };
  // Pooling reads N, H, W and C, so an input of two dimensions has no height and width to slide
  // over.
  const std::string not_4d = "Input to pooling is not 4D: its shape is [1, 1000]";
  const std::vector<Case> cases = {
      {"Pool on 2-D", [](auto& b) { pool(b, "MAX", {1, 1000}); }, "ShapePropagationError", "", not_4d, true},
      {"global Pool on 2-D",
       [](auto& b) { set_attr_bool(pool(b, "AVG", {1, 1000}), "global_pooling", true); },
       "ShapePropagationError", "", not_4d, true},
      {"MaxPoolWithArgmax on 2-D",
       [](auto& b) { set_attr_string(b.node("pool", "MaxPoolWithArgmax", {"x"}), "padding", "SAME"); },
       "ShapePropagationError", "", not_4d, true},
      {"lower-case pooling type", [](auto& b) { pool(b, "max", {1, 1000}); }, "AttributeError",
       "Pool pool: Unknown Pooling type \"max\" (its \"pooling_type\"); it takes \"MAX\" or \"AVG\", which the "
       "IR's writers spell in upper case",
       std::nullopt, false},
      {"no pooling type", [](auto& b) { b.node("pool", "Pool", {"x"}); }, "AttributeError",
       "Pool pool: Unknown Pooling type: it gives no \"pooling_type\", which has no default; it takes \"MAX\" or "
       "\"AVG\"",
       std::nullopt, false},
      {"a pooling type that is no text",
       [](auto& b) { set_attr_int(b.node("pool", "Pool", {"x"}), "pooling_type", 1); }, "AttributeError",
       "Pool pool: Unknown Pooling type: its \"pooling_type\" is no text; it takes \"MAX\" or \"AVG\"",
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZIdudModelBuilder b;
    b.data_input("x", {1, 1000});
    c.build(b);
    Layers r(b);
    EXPECT_EQ(r.error_kind, c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(r.error_text, c.text);
    }
    EXPECT_EQ(r.printed, "");
    // A nullopt is compared as well: the attribute errors must leave no cause.
    EXPECT_EQ(r.cause, c.cause);
    if (c.bare_node) {
      EXPECT_EQ(r.failed_node, "pool");
      // The node exists but holds no fields, not even an "op", so a reader of the error's graph
      // must not count on one.
      EXPECT_TRUE(r.node("pool").empty());
      EXPECT_EQ(r.in_from("pool"), (TextList{"x"}));
    } else {
      EXPECT_FALSE(r.has("pool"));
    }
  }
  // The padding mode of MaxPoolWithArgmax is SAME or VALID, spelled so, and has no default;
  // a VALID window must fit its input. Each refusal names the node and what it read.
  const std::vector<std::pair<std::optional<std::string>, std::string>> paddings = {
      {"EXPLICIT", "MaxPoolWithArgmax pool: Unknown padding mode \"EXPLICIT\" (its \"padding\"); it takes \"SAME\" or "
                   "\"VALID\", which the IR's writers spell in upper case"},
      {"same", "MaxPoolWithArgmax pool: Unknown padding mode \"same\" (its \"padding\"); it takes \"SAME\" or "
               "\"VALID\", which the IR's writers spell in upper case"},
      {std::nullopt, "MaxPoolWithArgmax pool: Unknown padding mode: it gives no \"padding\", which has no default; it "
                     "takes \"SAME\" or \"VALID\""},
      {"VALID", "MaxPoolWithArgmax pool: A pooling window of 9 does not fit an input of 8 without padding (its input "
                "has the shape [1, 8, 8, 1], \"padding\" VALID)"},
  };
  // A bad padding mode is a ValueError, unlike a bad pooling type above, which is an
  // AttributeError.
  for (const auto& [padding, text] : paddings) {
    SCOPED_TRACE(padding.value_or("no padding"));
    ZIdudModelBuilder b;
    b.data_input("x", {1, 8, 8, 1});
    auto& p = b.node("pool", "MaxPoolWithArgmax", {"x"});
    // The height window of 9 is one more than the 8 rows, while the width window of 2 fits, so the
    // VALID refusal comes from the height. The rows with an unknown mode carry the same window and
    // must still be refused for the mode.
    set_attr_ints(p, "ksize", {1, 9, 2, 1});
    set_attr_ints(p, "strides", {1, 2, 2, 1});
    // Without a value the attribute stays off the node, which must be reported as missing rather
    // than as an unknown mode.
    if (padding) set_attr_string(p, "padding", *padding);
    Layers r(b);
    EXPECT_EQ(r.error_kind, "ValueError");
    EXPECT_EQ(r.error_text, text);
    EXPECT_FALSE(r.has("pool"));
  }
}

// Window lists come from the file: each must have one entry per NHWC dimension, windows and
// steps at least 1 and padding amounts none or eight, not negative, before a node is added.
TEST(ZIdudPool, MalformedWindowListsAreRefused) {
  struct Case {
    const char* op;
    const char* key;
    // An absent list is read as an empty one, so its message shows "[]".
    std::optional<IntList> value;  // nullopt: the attribute is absent
    const char* text;
  };
  // Strides are refused in the same words as windows, being held to the same rule of four entries
  // of at least 1. The pads have their own wording, since an amount of 0 is allowed there.
  const char* kWindow = "is no pooling window (four entries, N, H, W and C, each at least 1)";
  const char* kPads = "are no padding amounts (none, or four leading and four trailing, none negative)";
  const std::vector<Case> cases = {
      {"Pool", "kernel_shape", IntList{3, 3}, "Pool pool: \"kernel_shape\" [3, 3] "},
      {"Pool", "kernel_shape", IntList{1, 0, 3, 1}, "Pool pool: \"kernel_shape\" [1, 0, 3, 1] "},
      {"Pool", "kernel_shape", std::nullopt, "Pool pool: \"kernel_shape\" [] "},
      {"Pool", "strides", IntList{1, 2, 2}, "Pool pool: \"strides\" [1, 2, 2] "},
      {"Pool", "strides", IntList{1, -2, 2, 1}, "Pool pool: \"strides\" [1, -2, 2, 1] "},
      {"Pool", "strides", std::nullopt, "Pool pool: \"strides\" [] "},
      {"Pool", "pads", IntList{0, 1, 1, 0}, "Pool pool: \"pads\" [0, 1, 1, 0] "},
      {"Pool", "pads", IntList{0, 1, -1, 0, 0, 1, 1, 0}, "Pool pool: \"pads\" [0, 1, -1, 0, 0, 1, 1, 0] "},
      {"MaxPoolWithArgmax", "ksize", IntList{2, 2}, "MaxPoolWithArgmax pool: \"ksize\" [2, 2] "},
      {"MaxPoolWithArgmax", "ksize", IntList{1, 2, 2, 0}, "MaxPoolWithArgmax pool: \"ksize\" [1, 2, 2, 0] "},
      {"MaxPoolWithArgmax", "strides", IntList{1, 2, 2, 1, 1}, "MaxPoolWithArgmax pool: \"strides\" [1, 2, 2, 1, 1] "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ZIdudModelBuilder b;
    b.data_input("x", {1, 8, 8, 2});
    // Compared as std::string, because == on two const char* would compare addresses and not text.
    const bool argmax = std::string(c.op) == "MaxPoolWithArgmax";
    // The recorded output fits the well-formed node, (8 - 2) / 2 + 1 = 4 in height and width, so
    // it gives no second reason to refuse.
    auto& p = b.op("pool", c.op, {"x"}, {-1, 4, 4, 2});
    // A well-formed node, then the one list under test.
    std::map<std::string, IntList> lists = {{argmax ? "ksize" : "kernel_shape", {1, 2, 2, 1}},
                                            {"strides", {1, 2, 2, 1}}};
    if (argmax) {
      set_attr_string(p, "padding", "VALID");
    } else {
      set_attr_string(p, "pooling_type", "MAX");
      // Pool takes padding amounts where MaxPoolWithArgmax takes a mode. Eight zeros are valid,
      // and the "pads" rows replace them.
      lists["pads"] = {0, 0, 0, 0, 0, 0, 0, 0};
    }
    if (c.value) {
      lists[c.key] = *c.value;
    } else {
      lists.erase(c.key);
    }
    // The attributes are set after the swap, so an erased key never reaches the node.
    for (const auto& [key, values] : lists) set_attr_ints(p, key, values);
    Layers r(b);
    EXPECT_EQ(r.error_kind, "ValueError");
    const std::string rest = std::string(c.key) == "pads" ? kPads : kWindow;
    // `rest` is a std::string, which makes the + join the two texts. The whole message is
    // compared, with the list as it was read from the node.
    EXPECT_EQ(r.error_text, c.text + rest);
    EXPECT_FALSE(r.has("pool"));
  }
}

// ---- reductions ----

struct ReduceCase {
  const char* ir_op;
  IntList input;
  // As written in the model: entries may count from the end, stand in any order or name one axis
  // in two ways.
  std::vector<std::int32_t> axes;
  bool keep;
  // expected: the reducing node's name, op, axes (none for pooling), output_shape, and the
  // reshape's shape when there is one
  std::string node;
  const char* op;
  // Also tells the test which record to expect: nullopt stands for a pooling, which has a window
  // instead of axes.
  std::optional<IntList> node_axes;
  IntList node_shape;
  // With a reshape, that node takes the IR name "r" and the reducing node is named after the
  // reduction, such as "r_mean". Without one, the reducing node is "r" itself.
  std::optional<IntList> reshape;
};

// Mean and Max over height and width of a 4-D input become poolings; other reductions and other
// axes become reduce nodes. Axes are counted from the front first: {-3, -2} of rank 4 are 1 and 2,
// and {2, 1} serves as well as {1, 2}. {-1, 3} names axis 3 in two spellings and comes out as one
// axis, whereas AxesChecks has {1, 1} refused.
TEST(ZIdudReduce, NodesAndShapes) {
  const std::vector<ReduceCase> cases = {
      {"Mean", {1, 7, 7, 64}, {1, 2}, true, "r", "avg_pool", std::nullopt, {1, 1, 1, 64}, std::nullopt},
      {"Mean", {1, 7, 7, 64}, {1, 2}, false, "r_mean", "avg_pool", std::nullopt, {1, 1, 1, 64}, IntList{1, 64}},
      {"Max", {1, 7, 7, 64}, {-3, -2}, false, "r_max", "max_pool", std::nullopt, {1, 1, 1, 64}, IntList{1, 64}},
      {"Mean", {1, 7, 7, 64}, {2, 1}, true, "r", "avg_pool", std::nullopt, {1, 1, 1, 64}, std::nullopt},
      {"Sum", {1, 7, 7, 64}, {1, 2}, false, "r_sum", "sum_reduce", IntList{1, 2}, {1, 1, 1, 64}, IntList{1, 64}},
      {"Prod", {1, 7, 7, 64}, {1, 2}, true, "r", "prod_reduce", IntList{1, 2}, {1, 1, 1, 64}, std::nullopt},
      {"Min", {1, 4, 4, 8}, {3}, true, "r", "min_reduce", IntList{3}, {1, 4, 4, 1}, std::nullopt},
      {"Min", {1, 4, 4, 8}, {-1, 3}, true, "r", "min_reduce", IntList{3}, {1, 4, 4, 1}, std::nullopt},
      // Dimensions dropped: the reducing node keeps them as 1, the reshape drops them.
      {"Sum", {2, 5, 6}, {1}, false, "r_sum", "sum_reduce", IntList{1}, {2, 1, 6}, IntList{2, 6}},
      {"Max", {1, 4, 4, 8}, {3}, false, "r_max", "max_reduce", IntList{3}, {1, 4, 4, 1}, IntList{1, 4, 4}},
      // Over every axis: rank 0, as the model gives it.
      {"Mean", {3, 10}, {0, 1}, false, "r_mean", "mean_reduce", IntList{0, 1}, {1, 1}, IntList{}},
      {"Mean", {1, 7, 7}, {1, 2}, false, "r_mean", "mean_reduce", IntList{1, 2}, {1, 1, 1}, IntList{1}},
      {"Sum", {5}, {0}, false, "r_sum", "sum_reduce", IntList{0}, {1}, IntList{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ir_op) + " " + Value(c.input).repr() + " keep " + std::to_string(c.keep));
    ZIdudModelBuilder b;
    set_output_shapes(b.data_input("x", c.input), {c.input});
    b.const_int("axes", {static_cast<std::int64_t>(c.axes.size())}, c.axes);
    // Made without a recorded output shape, so the expected shapes must follow from x, the axes
    // and keep_dims.
    auto& r_node = b.node("r", c.ir_op, {"x", "axes"});
    set_attr_bool(r_node, "keep_dims", c.keep);
    Layers r(b);
    ASSERT_EQ(r.error_kind, "") << r.error_text;
    Record expected{{"op", c.op}, {"input", "x"}};
    if (c.node_axes) {
      expected.set("axes", *c.node_axes);
    } else {
      // One window over the full height and width, {1, 7, 7, 1} for a 7 by 7 input. Records are
      // compared whole, so a reduction's pooling must carry no "head" or "tail". The rows that
      // come here are 4-D, which the two indexes rely on.
      expected.set("size", IntList{1, c.input[1], c.input[2], 1});
      expected.set("stride", IntList{1, 1, 1, 1});
      expected.set("dilation", IntList{1, 1, 1, 1});
    }
    expected.set("output_shape", c.node_shape);
    EXPECT_EQ(r.node(c.node), expected);
    EXPECT_EQ(r.in_from(c.node), (TextList{"x"}));
    if (c.reshape) {
      EXPECT_EQ(r.node("r"), (Record{{"op", "reshape"}, {"input", c.node}, {"shape", *c.reshape},
                                     {"output_shape", *c.reshape}, {"maintain_format", false}}));
      EXPECT_EQ(r.in_from("r"), (TextList{c.node}));
    }
    // The axes were folded into the node, and nothing else reads the constant, so it must be gone.
    EXPECT_FALSE(r.has("axes"));
  }
}

TEST(ZIdudReduce, KeepdimsAndSharedAxes) {
  // "keepdims" counts when "keep_dims" is false; an axes constant that another node
  // consumes stays for it.
  ZIdudModelBuilder b;
  b.data_input("x", {1, 4, 4, 8});
  b.const_int("axes", {1}, {3});
  // This node reads the constant before the reduction folds it. Its edge is what keeps "axes" in
  // the graph, by the rule of remove_if_unconsumed().
  b.op("other", "Add", {"x", "axes"}, {1, 4, 4, 8});
  auto& m = b.node("r", "Mean", {"x", "axes"});
  set_attr_bool(m, "keep_dims", false);
  set_attr_bool(m, "keepdims", true);
  Layers r(b);
  ASSERT_EQ(r.error_kind, "") << r.error_text;
  // Had the dimension been dropped, "r" would be a reshape to [1, 4, 4].
  EXPECT_EQ(r.node("r").at("output_shape"), Value(IntList{1, 4, 4, 1}));
  EXPECT_TRUE(r.has("axes"));
  EXPECT_EQ(r.node("other").at("y"), Value("axes"));
}

// A reduction over an empty axes constant (a Const of shape [0] holding no values) is its
// input itself, keep_dims or not: readers read the input, and a reduction that is a model
// output is delivered as a pass-through of it under its own name.
TEST(ZIdudReduce, OverNoAxesIsTheInputItself) {
  for (const char* op : {"Sum", "Mean", "Max", "Min", "Prod"}) {
    for (const bool keep : {false, true}) {
      SCOPED_TRACE(std::string(op) + (keep ? " keep_dims" : ""));
      ZIdudModelBuilder b;
      set_output_shapes(b.data_input("x", {2, 3}), {{2, 3}});
      // Zero entries in a list of rank 1: a constant that is there and can be read, unlike a
      // missing or computed one.
      b.const_int("axes", {0}, {});
      set_attr_bool(b.op("r", op, {"x", "axes"}, {2, 3}), "keep_dims", keep);
      b.op("y", "Relu", {"r"}, {2, 3});
      // Nothing reads z, so it is a model output and must have a node under its own name even
      // though it changes nothing. That node is a reshape of x to the shape x already has.
      b.op("z", "Identity", {"r"}, {2, 3});
      Layers r(b);
      ASSERT_EQ(r.error_kind, "") << r.error_text;
      // y was written as a reader of r; both its record and its edge must lead past r to x.
      EXPECT_EQ(r.node("y").at("x"), Value("x"));
      EXPECT_EQ(r.in_from("y"), (TextList{"x"}));
      EXPECT_EQ(r.outputs(), (TextList{"y", "z"}));
      EXPECT_EQ(r.node("z"), (Record{{"op", "reshape"}, {"input", "x"}, {"shape", IntList{2, 3}},
                                     {"output_shape", IntList{2, 3}}, {"maintain_format", false}}));
      EXPECT_FALSE(r.has("r"));
      EXPECT_FALSE(r.has("axes"));
    }
  }
}

// A failed axes check leaves the bare node "r" with its edge from x. An axes operand that is no
// constant is refused earlier, with no shape error at all.
TEST(ZIdudReduce, AxesChecks) {
  struct Case {
    std::vector<std::int32_t> axes;
    const char* cause;
  };
  // [-rank, rank) are the axes: -4 of a 4-D input is axis 0.
  const char* above = "All items in axes must be in the range [-rank(input), rank(input)): axis 4 of an input of rank "
                      "4 is not";
  const char* below = "All items in axes must be in the range [-rank(input), rank(input)): axis -5 of an input of "
                      "rank 4 is not";
  const char* unique = "All items in axes must be unique";
  // For rank 4 the valid axes run from -4 to 3, so 4 and -5 are the nearest values outside on
  // either side.
  for (const auto& c : std::vector<Case>{{{4}, above}, {{-5}, below}, {{1, 1}, unique}, {{2, 2}, unique}}) {
    ZIdudModelBuilder b;
    b.data_input("x", {1, 4, 4, 8});
    b.const_int("axes", {static_cast<std::int64_t>(c.axes.size())}, c.axes);
    b.node("r", "Sum", {"x", "axes"});
    Layers r(b);
    EXPECT_EQ(r.error_kind, "ShapePropagationError");
    EXPECT_EQ(r.cause, c.cause);
    EXPECT_EQ(r.printed, "");
    EXPECT_EQ(r.failed_node, "r");
    EXPECT_TRUE(r.node("r").empty());
    // The edge from x is the only one: the constant is still in the graph but does not feed the
    // failed node.
    EXPECT_EQ(r.in_from("r"), (TextList{"x"}));
    EXPECT_TRUE(r.has("axes"));
    // Without keep_dims a successful Sum would have put its reducing node under this name.
    EXPECT_FALSE(r.has("r_sum"));
  }
  // Axes computed by the model cannot be folded.
  ZIdudModelBuilder b;
  b.data_input("x", {1, 4, 4, 8});
  // A data input has a shape but no values, so there is no array to read the axes from. The
  // message has the form that constant_operand() gives, with the role "axes".
  b.data_input("axes", {2});
  b.node("r", "Sum", {"x", "axes"});
  Layers r(b);
  EXPECT_EQ(r.error_kind, "ValueError");
  EXPECT_EQ(r.error_text, "Sum r: its axes operand is not a constant");
}

}  // namespace
}  // namespace kestrova_qnf::zidud_test
