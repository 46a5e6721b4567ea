// adjust_input_type, adjust_output_type and adjust_transpose_conv_filter_datatype.

#include <gtest/gtest.h>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/passes/quantization/quant_test_graphs.hpp"

namespace kestrova_qnf {
namespace {

using namespace quant_test;

// Checks the passes that change datatypes at a model's inputs and outputs and in transpose_conv
// filters. Each section has a builder for a small graph; a test sets the request in
// PipelineOptions, runs one pass on the driver and compares records, edges and the lists of model
// inputs or outputs. Where nothing may change, the graph is copied first and compared as a whole.
// Zero points go in as int64, so the dtype found afterwards tells whether the pass converted the
// array or carried it over.
const IntList kShape{1, 4, 4, 3};

NdArray zp(DType t, std::vector<std::int64_t> v) { return NdArray::from_ints(t, v); }

// The record has no op, so it can be joined to any node's keys through with(). There is one scale
// even where several zero points are given.
Record quantised(DType t, float scale, std::vector<std::int64_t> zero) {
  return {{"datatype", t}, {"quant_scale", f32({scale})}, {"zero_point", zp(dtypes::int64, zero)},
          {"quant_axis", 0}};
}

// The base is a copy, so the update does not reach the caller's record.
Record with(Record base, const Record& more) {
  base.update(more);
  return base;
}

PipelineOptions input_type(const char* t) {
  PipelineOptions o;
  o.input_type = t;
  return o;
}
PipelineOptions output_type(const char* t) {
  PipelineOptions o;
  o.output_type = t;
  return o;
}

// ---- adjust_input_type ----

// An input "in" with the given keys, read by the conv "c" and then by `second` if given.
GraphBuilder input_graph(const Record& in, const Record* first = nullptr) {
  // With `first` given the chain is in -> first -> c, otherwise the conv reads "in" directly. The
  // record in `first` must name "in" as its own input. It is added before the conv, which makes it
  // the first consumer of "in".
  GraphBuilder b;
  b.node("in", with({{"op", "external"}, {"output_shape", kShape}}, in));
  if (first) b.node("first", *first);
  b.node("c", {{"op", "conv"}, {"input", first ? "first" : "in"}});
  return b;
}

TEST(AdjustInputType, InputsOfTheRequestedTypeStay) {
  // The empty record counts as a float input, so a float32 request finds nothing to do. The
  // integer inputs already have the requested type and must keep even their int64 zero points.
  const std::vector<std::pair<const char*, Record>> cases = {
      {"float32", {{"datatype", dtypes::float32}}},
      {"float32", {}},
      {"int8", quantised(dtypes::int8, 0.5f, {0})},
      {"uint8", quantised(dtypes::uint8, 0.5f, {128})},
  };
  for (const auto& [type, rec] : cases) {
    SCOPED_TRACE(type);
    auto d = make_driver(input_graph(rec), {"in"}, {"c"}, input_type(type));
    const Graph before = d->kx_nx_graph;
    d->adjust_input_type();
    expect_same_graph(d->kx_nx_graph, before);
  }
}

TEST(AdjustInputType, QuantisedInputGetsAQuantBehindIt) {
  struct Case {
    const char* type;
    DType dtype;
    std::vector<double> zero;
  };
  // For uint8 the zero point moves from -5 to -5 + 128 = 123 and the scale stays. The empty list
  // marks the float32 case, where the input must lose its scale, zero point and axis altogether.
  for (const Case& c : std::vector<Case>{{"uint8", dtypes::uint8, {123}},
                                         {"float32", dtypes::float32, {}}}) {
    SCOPED_TRACE(c.type);
    auto d = make_driver(input_graph(quantised(dtypes::int8, 0.5f, {-5})), {"in"}, {"c"},
                         input_type(c.type));
    d->adjust_input_type();
    const Graph& g = d->kx_nx_graph;
    const Record& in = g.node("in");
    EXPECT_EQ(in.at("datatype"), Value(c.dtype));
    if (c.zero.empty()) {
      EXPECT_FALSE(in.contains("quant_scale") || in.contains("zero_point") ||
                   in.contains("quant_axis"));
    } else {
      expect_array(in.at("zero_point"), c.dtype, c.zero);
      expect_array(in.at("quant_scale"), dtypes::float32, {0.5});
    }
    const Record& q = g.node("in_ks_quant");
    // The quant takes over the input's former type and parameters, int64 zero point included, so
    // the conv goes on reading the tensor it read before. Comparing whole records also rules out
    // extra keys.
    EXPECT_EQ(q, (Record{{"op", "quant"}, {"x", "in"}, {"quant_scale", f32({0.5f})},
                         {"zero_point", zp(dtypes::int64, {-5})}, {"quant_axis", 0},
                         {"datatype", dtypes::int8}, {"output_shape", kShape}}));
    // The list must hold the quant alone: a conv still reading "in" would get data of the new
    // type.
    EXPECT_EQ(g.successors("in"), (Names{"in_ks_quant"}));
    EXPECT_EQ(g.node("c").at("input"), Value("in_ks_quant"));
    EXPECT_EQ(d->orig_inputs, (Names{"in"}));
  }
}

TEST(AdjustInputType, FloatInputWithoutQuantGetsFixedParametersAndADequant) {
  struct Case {
    const char* type;
    DType dtype;
    double zero;
    Record input;
  };
  // Both types get the same real range. With the scale 1/128, int8 runs from -128/128 = -1 to
  // 127/128, and uint8 with zero point 128 runs from (0 - 128)/128 = -1 to (255 - 128)/128 =
  // 127/128.
  const std::vector<Case> cases = {
      {"int8", dtypes::int8, 0, {{"datatype", dtypes::float32}}},
      {"uint8", dtypes::uint8, 128, {{"datatype", dtypes::float32}}},
      {"int8", dtypes::int8, 0, {}},  // no datatype: a float input
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto d = make_driver(input_graph(c.input), {"in"}, {"c"}, input_type(c.type));
    d->adjust_input_type();
    const Graph& g = d->kx_nx_graph;
    const Record& in = g.node("in");
    EXPECT_EQ(in.at("datatype"), Value(c.dtype));
    expect_array(in.at("quant_scale"), dtypes::float32, {0.0078125});
    expect_array(in.at("zero_point"), c.dtype, {c.zero});
    EXPECT_EQ(in.at("quant_axis"), Value(0));
    // The dequant carries no scale or zero point of its own; those stay on the input that it
    // reads. The conv behind it still gets float data.
    EXPECT_EQ(g.node("in_ks_post_dequant"),
              (Record{{"op", "dequant"}, {"x", "in"}, {"datatype", dtypes::float32},
                      {"output_shape", kShape}}));
    EXPECT_EQ(g.successors("in"), (Names{"in_ks_post_dequant"}));
    EXPECT_EQ(g.node("c").at("input"), Value("in_ks_post_dequant"));
  }
}

TEST(AdjustInputType, FloatInputFollowedByAQuantTakesItsParameters) {
  struct Case {
    const char* what;
    DType quant_type;
    std::int64_t quant_zero;
    const char* request;
    std::vector<double> input_zero;
    bool quant_stays;
  };
  // A quant of the requested type has nothing left to do once the input holds its parameters, so
  // it goes. A quant of the other type stays, and the input gets its zero point shifted: -3 + 128
  // = 125 for uint8, 130 - 128 = 2 for int8.
  const std::vector<Case> cases = {
      {"int8 quant, int8 requested", dtypes::int8, -3, "int8", {-3}, false},
      {"int8 quant, uint8 requested", dtypes::int8, -3, "uint8", {125}, true},
      {"uint8 quant, int8 requested", dtypes::uint8, 130, "int8", {2}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Record quant = with({{"op", "quant"}, {"x", "in"}}, quantised(c.quant_type, 0.25f, {c.quant_zero}));
    auto d = make_driver(input_graph({{"datatype", dtypes::float32}}, &quant), {"in"}, {"c"},
                         input_type(c.request));
    d->adjust_input_type();
    const Graph& g = d->kx_nx_graph;
    const Record& in = g.node("in");
    const DType requested = DType::from_name(c.request);
    EXPECT_EQ(in.at("datatype"), Value(requested));
    // An absorbed quant hands over its zero point as it is, still int64. A shifted one has the
    // requested dtype.
    expect_array(in.at("zero_point"), c.quant_stays ? requested : dtypes::int64, c.input_zero);
    expect_array(in.at("quant_scale"), dtypes::float32, {0.25});
    EXPECT_EQ(g.has_node("first"), c.quant_stays);
    EXPECT_EQ(g.node("c").at("input"), Value(c.quant_stays ? "first" : "in"));
    // The input already has parameters from the quant, so the fixed ones and their dequant must
    // not appear.
    EXPECT_FALSE(g.has_node("in_ks_post_dequant"));
    if (c.quant_stays) {
      // The quant keeps its own parameters and converts for the rest of the model.
      EXPECT_EQ(g.node("first").at("datatype"), Value(c.quant_type));
      EXPECT_EQ(g.successors("in"), (Names{"first"}));
    }
  }
}

TEST(AdjustInputType, OnlyTheFirstConsumerDecides) {
  const Record quant = with({{"op", "quant"}, {"x", "in"}}, quantised(dtypes::int8, 0.25f, {0}));
  // First a conv, then a quant: fixed parameters, and both move to the dequant.
  GraphBuilder b = input_graph({{"datatype", dtypes::float32}});
  // This quant is added after the conv, so it is the second consumer and its scale of 0.25 must
  // not be picked.
  b.node("q", quant);
  auto d = make_driver(std::move(b), {"in"}, {"c"}, input_type("int8"));
  d->adjust_input_type();
  EXPECT_EQ(d->kx_nx_graph.successors("in"), (Names{"in_ks_post_dequant"}));
  EXPECT_EQ(d->kx_nx_graph.successors("in_ks_post_dequant"), (Names{"c", "q"}));
  // 1/128 again, although a quant with the scale 0.25 also reads the input.
  expect_array(d->kx_nx_graph.node("in").at("quant_scale"), dtypes::float32, {0.0078125});

  // First a quant, then a float relu: the input takes the quant's parameters, and the relu,
  // which needs float data, reads a dequant of the input.
  GraphBuilder b2 = input_graph({{"datatype", dtypes::float32}}, &quant);
  b2.node("r", {{"op", "relu"}, {"x", "in"}});
  auto d2 = make_driver(std::move(b2), {"in"}, {"c", "r"}, input_type("int8"));
  d2->adjust_input_type();
  const Graph& g = d2->kx_nx_graph;
  // The quant has the requested type, so the input absorbs it and the conv reads the input
  // directly.
  EXPECT_FALSE(g.has_node("first"));
  EXPECT_EQ(g.node("c").at("input"), Value("in"));
  EXPECT_EQ(g.node("r").at("x"), Value("in_ks_post_dequant"));
  EXPECT_EQ(g.successors("in"), (Names{"in_ks_post_dequant", "c"}));
  EXPECT_EQ(g.node("in").at("datatype"), Value(dtypes::int8));
}

TEST(AdjustInputType, SeveralInputsUnusedInputsAndRemovedOutputs) {
  GraphBuilder b;
  b.node("a", {{"op", "external"}, {"datatype", dtypes::float32}, {"output_shape", kShape}});
  b.node("b", with({{"op", "external"}, {"output_shape", kShape}}, quantised(dtypes::uint8, 0.5f, {128})));
  b.node("unused", {{"op", "external"}, {"output_shape", kShape}});
  // The quant behind "a" already has the requested int8, so "a" can absorb it. The input "b" is
  // uint8 and needs a quant of its own behind it, so one run takes both paths.
  b.node("qa", with({{"op", "quant"}, {"x", "a"}}, quantised(dtypes::int8, 0.25f, {0})));
  b.node("add", {{"op", "add"}, {"x", "qa"}, {"y", "b"}});
  // The quant that the input absorbs is itself a model output: the input delivers it now.
  auto d = make_driver(std::move(b), {"a", "b", "unused"}, {"add", "qa"}, input_type("int8"));
  d->adjust_input_type();
  const Graph& g = d->kx_nx_graph;
  EXPECT_EQ(d->orig_inputs, (Names{"a", "b", "unused"}));
  // The removed quant "qa" is replaced in its place in the list, so the order of the model outputs
  // stays.
  EXPECT_EQ(d->orig_outputs, (Names{"add", "a"}));
  EXPECT_EQ(g.node("add").at("x"), Value("a"));
  EXPECT_EQ(g.node("add").at("y"), Value("b_ks_quant"));
  // The uint8 zero point 128 becomes 128 - 128 = 0 in int8.
  expect_array(g.node("b").at("zero_point"), dtypes::int8, {0});
  // An input that nothing reads still takes the requested type.
  EXPECT_EQ(g.node("unused").at("datatype"), Value(dtypes::int8));
  // The input has no datatype, so it is handled as float and gets the dequant although nothing
  // reads it.
  EXPECT_TRUE(g.has_edge("unused", "unused_ks_post_dequant"));
}

TEST(AdjustInputType, UnsupportedRequestsAndTypesAreValueErrors) {
  struct Case {
    const char* what;
    const char* request;
    Record input;
  };
  // The first two requests are not known values, as the option is matched with its case. The other
  // two name valid requests, but the input's own type cannot be converted to them.
  const std::vector<Case> cases = {
      {"unknown option value", "int4", {{"datatype", dtypes::float32}}},
      {"option in capitals", "UINT8", quantised(dtypes::int8, 0.5f, {0})},
      {"float16 input", "float32", {{"datatype", dtypes::float16}}},
      {"int16 input to int8", "int8", quantised(dtypes::int16, 0.5f, {0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = make_driver(input_graph(c.input), {"in"}, {"c"}, input_type(c.request));
    const Graph before = d->kx_nx_graph;
    EXPECT_THROW(d->adjust_input_type(), ValueError);
    // The refusal has to come before the first change to the graph, so a caller that catches the
    // error still has the model as it was.
    expect_same_graph(d->kx_nx_graph, before);
  }
  // An int16 input can become float32: the quant behind it has the int16 parameters.
  auto d = make_driver(input_graph(quantised(dtypes::int16, 0.5f, {0})), {"in"}, {"c"},
                       input_type("float32"));
  d->adjust_input_type();
  // Going to float32 needs no shift of the zero point, which is why int16 works here but not with
  // an int8 request.
  EXPECT_EQ(d->kx_nx_graph.node("in_ks_quant").at("datatype"), Value(dtypes::int16));
}

// ---- adjust_output_type ----

// "src" (quantised as given) -> "out" (op `out_op`) -> optional consumer "next".
GraphBuilder output_graph(const Record& src, const Record& out, bool consumed = false) {
  // The record `out` must bring the op of its node. With `consumed` set, a relu reads the output
  // node as well, so that node cannot simply be removed or turned into another type.
  GraphBuilder b;
  b.node("src", with({{"op", "conv"}, {"output_shape", kShape}}, src));
  b.node("out", with({{"x", "src"}, {"output_shape", kShape}}, out));
  if (consumed) b.node("next", {{"op", "relu"}, {"x", "out"}});
  return b;
}
// The dequant has no scale or zero point, so a pass that needs them has to take them from "src",
// the tensor it reads.
const Record kDequant{{"op", "dequant"}, {"datatype", dtypes::float32}};

TEST(AdjustOutputType, OutputsOfTheRequestedTypeAndFloatOutputsNotMadeByADequant) {
  struct Case {
    const char* what;
    const char* request;
    Record out;
    std::string printed;
  };
  const std::string warning = "WARNING: We are unable to adjust output out. Maintaining as float.\n";
  // A float or untyped output satisfies a float32 request silently. For an integer request it can
  // be adjusted only if a dequant made it; a relu offers no parameters to use, so it stays float
  // with a warning.
  const std::vector<Case> cases = {
      {"float32", "float32", {{"op", "relu"}, {"datatype", dtypes::float32}}, ""},
      {"no datatype", "float32", {{"op", "relu"}}, ""},
      {"int8", "int8", with({{"op", "relu"}}, quantised(dtypes::int8, 0.5f, {0})), ""},
      {"float relu, int8 requested", "int8", {{"op", "relu"}, {"datatype", dtypes::float32}}, warning},
      {"untyped relu, uint8 requested", "uint8", {{"op", "relu"}}, warning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = make_driver(output_graph(quantised(dtypes::int8, 0.5f, {0}), c.out), {}, {"out"},
                         output_type(c.request));
    const Graph before = d->kx_nx_graph;
    // The capture starts after the driver is built, so it holds just what the pass prints.
    // Ordinary text and warnings are checked apart.
    ConsoleCapture capture;
    d->adjust_output_type();
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(capture.warnings_text(), c.printed);
    expect_same_graph(d->kx_nx_graph, before);
    EXPECT_EQ(d->orig_outputs, (Names{"out"}));
  }
}

TEST(AdjustOutputType, DequantOfATensorOfTheRequestedTypeIsDropped) {
  // Without a consumer the dequant is removed. With one it stays for that consumer, and only the
  // list of model outputs moves on to "src".
  for (bool consumed : {false, true}) {
    SCOPED_TRACE(consumed);
    auto d = make_driver(output_graph(quantised(dtypes::int8, 0.5f, {0}), kDequant, consumed), {},
                         {"out"}, output_type("int8"));
    d->adjust_output_type();
    // The model output changes its name here, since the int8 tensor itself is now delivered.
    EXPECT_EQ(d->orig_outputs, (Names{"src"}));
    EXPECT_EQ(d->kx_nx_graph.has_node("out"), consumed);
  }
}

TEST(AdjustOutputType, DequantOfTheOtherIntegerTypeBecomesAQuant) {
  // Nothing else reads the dequant: it turns into the quant in place.
  auto d = make_driver(output_graph(quantised(dtypes::uint8, 0.5f, {128}), kDequant), {},
                       {"out"}, output_type("int8"));
  d->adjust_output_type();
  const Record& out = d->kx_nx_graph.node("out");
  EXPECT_EQ(out.at("op"), Value("quant"));
  EXPECT_EQ(out.at("x"), Value("src"));
  EXPECT_EQ(out.at("datatype"), Value(dtypes::int8));
  // The shift goes down for int8: 128 - 128 = 0, while the scale 0.5 stays, so the real values are
  // the same.
  expect_array(out.at("zero_point"), dtypes::int8, {0});
  expect_array(out.at("quant_scale"), dtypes::float32, {0.5});
  EXPECT_EQ(out.at("quant_axis"), Value(0));
  // As the node changed in place, the model output keeps its name.
  EXPECT_EQ(d->orig_outputs, (Names{"out"}));

  // Another node reads the dequant's float output: the dequant stays as it is, and a quant
  // of its output with the tensor's parameters delivers the model output.
  auto d2 = make_driver(output_graph(quantised(dtypes::uint8, 0.5f, {128}), kDequant, true), {},
                        {"out"}, output_type("int8"));
  d2->adjust_output_type();
  const Graph& g = d2->kx_nx_graph;
  EXPECT_EQ(g.node("out").at("op"), Value("dequant"));
  EXPECT_EQ(g.node("next").at("x"), Value("out"));
  // The new quant reads the float result of the dequant, not "src", and takes over as the model
  // output under its own name.
  const Record& q = g.node("out_ks_post_quant");
  EXPECT_EQ(q.at("x"), Value("out"));
  EXPECT_EQ(q.at("datatype"), Value(dtypes::int8));
  expect_array(q.at("zero_point"), dtypes::int8, {0});
  EXPECT_EQ(d2->orig_outputs, (Names{"out_ks_post_quant"}));
}

TEST(AdjustOutputType, QuantisedOutputsGetANodeBehindThem) {
  struct Case {
    const char* what;
    Record out;
    const char* request;
    const char* added;
    DType dtype;
    std::vector<double> zero;
  };
  // The shift is made per entry: {128, 130} becomes {0, 2}. The int16 output can become float32,
  // because a dequant needs no shifted zero point.
  const std::vector<Case> cases = {
      {"int8 to uint8", quantised(dtypes::int8, 0.5f, {-5}), "uint8", "out_ks_post_quant",
       dtypes::uint8, {123}},
      {"uint8 per channel to int8", quantised(dtypes::uint8, 0.5f, {128, 130}), "int8",
       "out_ks_post_quant", dtypes::int8, {0, 2}},
      {"int8 to float32", quantised(dtypes::int8, 0.5f, {-5}), "float32", "out_ks_post_dequant",
       dtypes::float32, {}},
      {"int16 to float32", quantised(dtypes::int16, 0.5f, {0}), "float32", "out_ks_post_dequant",
       dtypes::float32, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // "src" is float32 here and the output node itself holds the quantisation, so the pass must
    // work from the output's own record.
    GraphBuilder b = output_graph({{"datatype", dtypes::float32}}, with({{"op", "relu"}}, c.out), true);
    b.node("other_out", {{"op", "relu"}, {"x", "src"}});
    // "out" stands second, which shows that its entry is replaced in place and that "other_out"
    // before it does not stop the loop.
    auto d = make_driver(std::move(b), {}, {"other_out", "out"}, output_type(c.request));
    ConsoleCapture capture;  // other_out stays float
    d->adjust_output_type();
    const Graph& g = d->kx_nx_graph;
    EXPECT_EQ(d->orig_outputs, (Names{"other_out", c.added}));
    const Record& added = g.node(c.added);
    EXPECT_EQ(added.at("x"), Value("out"));
    EXPECT_EQ(added.at("datatype"), Value(c.dtype));
    EXPECT_EQ(added.at("output_shape"), Value(kShape));
    // An empty list marks the float32 cases, where the added node is a plain dequant without
    // parameters.
    if (c.zero.empty()) {
      EXPECT_EQ(added, (Record{{"op", "dequant"}, {"x", "out"}, {"datatype", dtypes::float32},
                               {"output_shape", kShape}}));
    } else {
      EXPECT_EQ(added.at("op"), Value("quant"));
      expect_array(added.at("zero_point"), c.dtype, c.zero);
      EXPECT_EQ(added.at("quant_scale"), c.out.at("quant_scale"));
      EXPECT_EQ(added.at("quant_axis"), Value(0));
    }
    // Existing consumers go on reading the output node.
    EXPECT_EQ(g.successors("out"), (Names{"next", c.added}));
  }
}

TEST(AdjustOutputType, UnsupportedRequestsAndTypesAreValueErrors) {
  struct Case {
    const char* what;
    const char* request;
    Record out;
  };
  // An int16 tensor has up to 65536 levels and uint8 has 256, so no move of the zero point can
  // carry the values over. Such an output is refused, not warned about.
  const std::vector<Case> cases = {
      {"unknown option value", "fp16", with({{"op", "relu"}}, quantised(dtypes::int8, 0.5f, {0}))},
      {"float16 output", "float32", {{"op", "relu"}, {"datatype", dtypes::float16}}},
      {"int16 output to uint8", "uint8", with({{"op", "relu"}}, quantised(dtypes::int16, 0.5f, {0}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = make_driver(output_graph({{"datatype", dtypes::float32}}, c.out), {}, {"out"},
                         output_type(c.request));
    EXPECT_THROW(d->adjust_output_type(), ValueError);
    // After a refusal the list of outputs must still name the original node.
    EXPECT_EQ(d->orig_outputs, (Names{"out"}));
  }
}

// ---- adjust_transpose_conv_filter_datatype ----

GraphBuilder tconv_graph(const Record& filter) {
  // Two transpose_convs share the filter "f", so a pass that walks the layers meets it twice. The
  // conv has an int8 filter of its own, which would qualify if the kind of layer were not checked.
  GraphBuilder b;
  b.node("in", {{"op", "external"}});
  b.constant("f", i8({-128, 0, 127}), filter);
  b.node("t1", {{"op", "transpose_conv"}, {"input", "in"}, {"filter", "f"}});
  b.node("t2", {{"op", "transpose_conv"}, {"input", "in"}, {"filter", "f"}});
  b.constant("g", i8({1, 2, 3}), quantised(dtypes::int8, 0.5f, {0}));
  b.node("conv", {{"op", "conv"}, {"input", "in"}, {"filter", "g"}});
  return b;
}

TEST(TransposeConvFilterDatatype, Int8FiltersBecomeUint8Once) {
  PipelineOptions o;
  o.transpose_conv_filter_datatype = "uint8";
  auto d = make_driver(tconv_graph(quantised(dtypes::int8, 0.5f, {0})), {}, {}, o);
  // Keeps hold of the array from before the pass. It must still read as int8 afterwards, so the
  // pass has to put a new array into tensor_dict and not write into the old one.
  const NdArray old = d->tensor_dict.at("f");
  ConsoleCapture capture;
  d->adjust_transpose_conv_filter_datatype();
  EXPECT_EQ(capture.text(), "");
  // Used by two transpose_convs, shifted once.
  expect_array(d->tensor_dict.at("f"), dtypes::uint8, {0, 128, 255}, Shape{3});
  expect_array(old, dtypes::int8, {-128, 0, 127});
  const Record& f = d->kx_nx_graph.node("f");
  EXPECT_EQ(f.at("datatype"), Value(dtypes::uint8));
  // Values and zero point move together: 127 with zero point 0 and 255 with zero point 128 both
  // mean 127 x 0.5 = 63.5.
  expect_array(f.at("zero_point"), dtypes::uint8, {128});
  expect_array(f.at("quant_scale"), dtypes::float32, {0.5});
  // Conv filters are not touched.
  expect_array(d->tensor_dict.at("g"), dtypes::int8, {1, 2, 3});
}

TEST(TransposeConvFilterDatatype, OtherFiltersAndOtherRequestsStay) {
  struct Case {
    const char* what;
    const char* option;
    Record filter;
    const char* printed;
  };
  // Only the int8 request warns; unsuitable filters are passed over in silence. The last case has
  // int8 parameters that would qualify but the op relu, so the type alone is not enough.
  const std::vector<Case> cases = {
      {"int8 requested", "int8", quantised(dtypes::int8, 0.5f, {0}),
       "WARNING: Cannot adjust transpose convolution filter to int8 currently.\n"},
      {"float32 filter", "uint8", {{"datatype", dtypes::float32}}, ""},
      {"uint8 filter", "uint8", quantised(dtypes::uint8, 0.5f, {128}), ""},
      {"filter without datatype", "uint8", {}, ""},
      {"filter not a constant", "uint8", with({{"op", "relu"}}, quantised(dtypes::int8, 0.5f, {0})), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PipelineOptions o;
    o.transpose_conv_filter_datatype = c.option;
    auto d = make_driver(tconv_graph(c.filter), {}, {}, o);
    const Graph before = d->kx_nx_graph;
    ConsoleCapture capture;
    d->adjust_transpose_conv_filter_datatype();
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(capture.warnings_text(), c.printed);
    expect_same_graph(d->kx_nx_graph, before);
    // The graph comparison covers records and edges, not the weights, so the stored tensor is
    // checked separately.
    expect_array(d->tensor_dict.at("f"), dtypes::int8, {-128, 0, 127});
  }
}

}  // namespace
}  // namespace kestrova_qnf
