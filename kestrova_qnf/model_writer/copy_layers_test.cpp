#include <gtest/gtest.h>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"
#include "kestrova_qnf/model_writer/encoders/weight_test_support.hpp"

namespace kestrova_qnf {
namespace {

using namespace writer_test;
using weight_test::expect_error;

// in (external) -> relu "r"; "state" (external) and "w" (constant) of the same shape, and
// "c" (conv), "small" (constant) and "counts" (int8 constant) of other kinds, shapes or types.
void copy_graph(FakeDriver& d) {
  const IntList shape{1, 4};
  d.node("in", {{"op", "external"}, {"output_shape", shape}});
  d.node("state", {{"op", "external"}, {"output_shape", shape}, {"datatype", dtypes::float32}});
  d.node("w", {{"op", "constant"}, {"output_shape", shape}});
  d.node("small", {{"op", "constant"}, {"output_shape", IntList{1, 2}}});
  d.node("r", {{"op", "relu"}, {"x", "in"}, {"output_shape", shape}});
  d.node("c", {{"op", "conv"}, {"input", "r"}, {"output_shape", IntList{1, 2}}});
  d.edge("in", "r");
  d.edge("r", "c");
  d.tensor_dict.set("w", NdArray::ones(dtypes::float32, shape));
  d.node("counts", {{"op", "constant"}, {"output_shape", shape}});
  d.tensor_dict.set("counts", NdArray::ones(dtypes::int8, shape));
}

TEST(AddCopy, AcceptedPairMakesTheTargetAZeroVariableAndAddsACopyNode) {
  FakeDriver d;
  copy_graph(d);
  d.orig_inputs = {"in", "state"};
  KestrovaExporter writer(d, "m", options([](ExporterOptions& o) {
    o.save_layers = TextList{"x"};
    o.copy_layers = std::vector<TextList>{{"r", "state"}, {"r", "w", "ignored"}};
  }));
  ConsoleCapture out;
  writer.add_copy();
  EXPECT_EQ(out.text(), "");
  const Graph& g = d.kx_nx_graph;
  for (const char* target : {"state", "w"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(g.node(target).at("op"), Value("variable"));
    const NdArray& zeros = d.tensor_dict.at(target);
    EXPECT_EQ(zeros.dtype(), dtypes::float32);
    EXPECT_EQ(zeros.shape(), (Shape{1, 4}));
    EXPECT_FALSE(any(zeros));
  }
  EXPECT_EQ(g.node("state").at("datatype"), Value(dtypes::float32));  // other keys stay
  EXPECT_EQ(d.orig_inputs, (TextList{"in"}));  // the state is no input of the file
  EXPECT_FALSE(g.node("state").contains("input_state"));
  EXPECT_EQ(writer.save_layers, (TextList{"x", "state", "w"}));
  // One copy node per pair: the second pair with the same source gets a name of its own
  // instead of merging into the first copy node.
  EXPECT_EQ(g.node("ks_r_copy"), (Record{{"op", "copy"}, {"input", "r"}, {"target", "state"}, {"output_shape", IntList{1, 4}}}));
  EXPECT_EQ(g.node("ks_r_copy_1").at("target"), Value("w"));
  EXPECT_EQ(g.in_edges("ks_r_copy"), (std::vector<Graph::Edge>{{"r", "ks_r_copy"}}));
  EXPECT_TRUE(g.out_edges("ks_r_copy").empty());
  EXPECT_TRUE(g.out_edges("state").empty());
}

// A constant or variable target loses its values to the zeros: said, naming the layers that
// read it. A target that holds float32 zeros already loses nothing; a model input becomes the
// state and is no input of the file, which is said.
TEST(AddCopy, ACopyIntoAConstantSaysTheValuesItLoses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"w",
       "WARNING: copy_layers (--copy-layers r:w): the constant w becomes a variable that starts as zeros; its own "
       "values are not kept, and m reads zeros from it until a run has copied r into it\n"},
      {"lone", "WARNING: copy_layers (--copy-layers r:lone): the constant lone becomes a variable that starts as "
               "zeros; its own values are not kept\n"},
      {"zeros", ""},
      {"state", "WARNING: copy_layers (--copy-layers r:state): the model input state becomes the model's state, a "
                "variable that starts as zeros and is no input of the file\n"},
      // A recurrent layer's initial state, which the model gives as a constant.
      {"h0", "WARNING: copy_layers (--copy-layers r:h0): the variable h0 starts as zeros; its own values are not "
             "kept\n"},
      {"h_zeros", ""},
      // A constant of the model that the reader (or the passes) holds as the state already.
      {"held", "WARNING: copy_layers (--copy-layers r:held): the constant held becomes a variable that starts as "
               "zeros; its own values are not kept\n"},
  };
  for (const auto& [target, said] : cases) {
    SCOPED_TRACE(target);
    FakeDriver d;
    copy_graph(d);
    d.node("m", {{"op", "mul"}, {"x", "r"}, {"y", "w"}, {"output_shape", IntList{1, 4}}});
    d.edge("w", "m");
    d.node("lone", {{"op", "constant"}, {"output_shape", IntList{1, 4}}});
    d.tensor_dict.set("lone", reshape(NdArray::from_ints(dtypes::float32, {0, 0, 1, 0}), {1, 4}));
    d.node("zeros", {{"op", "constant"}, {"output_shape", IntList{1, 4}}});
    d.tensor_dict.set("zeros", NdArray::zeros(dtypes::float32, {1, 4}));
    d.node("h0", {{"op", "variable"}, {"output_shape", IntList{1, 4}}});
    d.tensor_dict.set("h0", NdArray::ones(dtypes::float32, {1, 4}));
    d.node("h_zeros", {{"op", "variable"}, {"output_shape", IntList{1, 4}}});
    d.tensor_dict.set("h_zeros", NdArray::zeros(dtypes::float32, {1, 4}));
    d.node("held", {{"op", "variable"}, {"constant_state", true}, {"output_shape", IntList{1, 4}}});
    d.tensor_dict.set("held", NdArray::ones(dtypes::float32, {1, 4}));
    KestrovaExporter writer(d, "m", options([&](ExporterOptions& o) { o.copy_layers = std::vector<TextList>{{"r", target}}; }));
    ConsoleCapture out;
    writer.add_copy();
    EXPECT_EQ(out.warnings_text(), said);
    EXPECT_EQ(d.kx_nx_graph.node(target).at("op"), Value("variable"));
    EXPECT_FALSE(d.kx_nx_graph.node(target).contains("constant_state"));
  }
}

// A pair that cannot be copied is refused naming the option, the pair and the cause.
TEST(AddCopy, RejectedPairsAreRefusedNamingThePairAndTheCause) {
  struct Case {
    TextList pair;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"nope", "state"}, "copy_layers (--copy-layers nope:state) cannot be applied: the model has no layer named nope"},
      {{"r", "nope"}, "(--copy-layers r:nope) cannot be applied: the model has no layer named nope"},
      {{"nope", "gone"}, "the model has no layer named nope"},
      {{"nope"}, "the model has no layer named nope"},
      {{"in", "c"}, "the target c is a conv layer; a copy writes into a constant, a variable or a model input"},
      {{"r", "small"}, "r has the shape [1, 4] and small the shape [1, 2]"},
      // The copy writes the source's stored elements as they are.
      {{"r", "counts"}, "r holds float32 values and counts int8 values; a copy writes its source's stored elements "
                        "into its target as they are"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FakeDriver d;
    copy_graph(d);
    KestrovaExporter writer(d, "m", options([&](ExporterOptions& o) { o.copy_layers = std::vector<TextList>{c.pair}; }));
    expect_error([&] { writer.add_copy(); }, "ValueError", c.text);
  }
}

// A target takes one copy: a second pair into it, or the same pairs once more, is refused.
TEST(AddCopy, ASecondCopyIntoATargetIsRefusedAndAShortPairIsAnIndexError) {
  FakeDriver d;
  copy_graph(d);
  KestrovaExporter writer(d, "m", options([](ExporterOptions& o) { o.copy_layers = std::vector<TextList>{{"r", "state"}}; }));
  writer.add_copy();
  expect_error([&] { writer.add_copy(); }, "ValueError",
               "(--copy-layers r:state) cannot be applied: state takes a copy of r already; a target takes one copy");
  KestrovaExporter two(d, "m", options([](ExporterOptions& o) {
    o.copy_layers = std::vector<TextList>{{"r", "w"}, {"in", "w"}};
  }));
  expect_error([&] { two.add_copy(); }, "ValueError",
               "(--copy-layers in:w) cannot be applied: w takes a copy of r already; a target takes one copy");

  KestrovaExporter short_pair(d, "m", options([](ExporterOptions& o) { o.copy_layers = std::vector<TextList>{{"r"}}; }));
  EXPECT_THROW(short_pair.add_copy(), IndexError);
}

TEST(ExportCopy, WritesTargetIndexFirstAndOnlyTheBlock) {
  FakeDriver d;
  KestrovaExporter writer(d, "m");
  LayersMap layers;
  layers.set("src", 5);
  layers.set("tgt", 1);
  for (const bool with_block : {false, true}) {
    SCOPED_TRACE(with_block);
    Record node{{"op", "copy"}, {"input", "src"}, {"target", "tgt"}, {"output_shape", IntList{1, 4}},
                {"datatype", dtypes::int8}, {"quant_scale", DoubleList{0.5}},
                {"zero_point", IntList{0}}, {"quant_axis", 0}};
    if (with_block) node.set("block", 0);
    BetterBuilder b(0);
    const auto read = finish(b, writer.export_copy(b, d, layers, "ks_src_copy", node, std::string("alt")));
    const qnfx::Layer* l = read.root();
    EXPECT_EQ(l->Type(), qnfx::Op::copy);
    EXPECT_EQ(l->Name()->str(), "alt");
    EXPECT_EQ(to_vector(l->Shape()), (std::vector<std::int32_t>{1, 4}));
    EXPECT_EQ(to_vector(l->Inputs()), (std::vector<std::uint32_t>{1, 5}));
    EXPECT_EQ(l->Block(), with_block ? std::optional<std::uint32_t>(0) : std::nullopt);
    EXPECT_EQ(l->Params(), nullptr);
    EXPECT_FALSE(l->Datatype().has_value());
    EXPECT_EQ(l->Scale(), nullptr);
    EXPECT_EQ(l->Zero(), nullptr);
    EXPECT_FALSE(l->Axis().has_value());
  }
  Record unwritten_target{{"input", "src"}, {"target", "later"}, {"output_shape", IntList{1}}};
  BetterBuilder b(0);
  try {
    writer.export_copy(b, d, layers, "c", unwritten_target);
    ADD_FAILURE();
  } catch (const KeyError& e) {
    EXPECT_EQ(e.key(), "later");
  }
}

}  // namespace
}  // namespace kestrova_qnf
