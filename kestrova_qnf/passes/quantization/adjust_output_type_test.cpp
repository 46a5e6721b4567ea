// adjust_output_type: model outputs take the requested element type.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"
#include "kestrova_qnf/passes/quantization/quant_helpers.hpp"
#include "kestrova_qnf/passes/quantization/quant_test_graphs.hpp"

namespace kestrova_qnf {
namespace {

using namespace quant_test;

PipelineOptions output_type(const char* t) {
  PipelineOptions o;
  o.output_type = t;
  return o;
}

// "src" (quantised as given) -> "out" (op `out_op`) -> optional consumer "next".
GraphBuilder output_graph(const Record& src, const Record& out, bool consumed = false) {
  GraphBuilder b;
  b.node("src", with({{"op", "conv"}, {"output_shape", kShape}}, src));
  b.node("out", with({{"x", "src"}, {"output_shape", kShape}}, out));
  if (consumed) b.node("next", {{"op", "relu"}, {"x", "out"}});
  return b;
}
const Record kDequant{{"op", "dequant"}, {"datatype", dtypes::float32}};

TEST(AdjustOutputType, OutputsOfTheRequestedTypeAndFloatOutputsNotMadeByADequant) {
  struct Case {
    const char* what;
    const char* request;
    Record out;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {"float32", "float32", {{"op", "relu"}, {"datatype", dtypes::float32}}, ""},
      {"no datatype", "float32", {{"op", "relu"}}, ""},
      {"int8", "int8", with({{"op", "relu"}}, quantised(dtypes::int8, 0.5f, {0})), ""},
      {"float relu, int8 requested", "int8", {{"op", "relu"}, {"datatype", dtypes::float32}},
       "output_type (--output-type int8) cannot be applied to the model output out: it is a float result of a "
       "relu layer"},
      {"untyped relu, uint8 requested", "uint8", {{"op", "relu"}}, "(--output-type uint8) cannot be applied"},
      {"float add, int8 requested", "int8", {{"op", "add"}, {"datatype", dtypes::float32}},
       "cannot be applied to the model output out: it is a float result of an add layer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = make_driver(output_graph(quantised(dtypes::int8, 0.5f, {0}), c.out), {}, {"out"},
                         output_type(c.request));
    const Graph before = d->kx_nx_graph;
    ConsoleCapture capture;
    if (!c.printed.empty()) {
      // An integer output that cannot be given is refused, never left float.
      try {
        d->adjust_output_type();
        ADD_FAILURE() << "not refused";
      } catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find(c.printed), std::string::npos) << e.what();
      }
      continue;
    }
    d->adjust_output_type();
    EXPECT_EQ(capture.text(), "");
    // The option is said to change nothing.
    EXPECT_EQ(capture.warnings_text(), "WARNING: output_type (--output-type " + std::string(c.request) +
                                           ") changes nothing: every model output is " + c.request + " already\n");
    expect_same_graph(d->kx_nx_graph, before);
    EXPECT_EQ(d->orig_outputs, (Names{"out"}));
  }
}

TEST(AdjustOutputType, DequantOfATensorOfTheRequestedTypeIsDropped) {
  for (bool consumed : {false, true}) {
    SCOPED_TRACE(consumed);
    auto d = make_driver(output_graph(quantised(dtypes::int8, 0.5f, {0}), kDequant, consumed), {},
                         {"out"}, output_type("int8"));
    d->adjust_output_type();
    EXPECT_EQ(d->orig_outputs, (Names{"src"}));
    EXPECT_EQ(d->kx_nx_graph.has_node("out"), consumed);
  }
}

// The dequant's input is a model output itself: it keeps its name, and the dequant's output
// gets a quant of its own on that input's grid (in place, or behind a dequant other nodes
// read), so that each output names a node of its own.
TEST(AdjustOutputType, DequantOfAnotherOutputBecomesAQuantOfItsOwn) {
  for (bool consumed : {false, true}) {
    SCOPED_TRACE(consumed);
    auto d = make_driver(output_graph(quantised(dtypes::int8, 0.5f, {3}), kDequant, consumed), {},
                         {"src", "out"}, output_type("int8"));
    d->adjust_output_type();
    const Graph& g = d->kx_nx_graph;
    const std::string delivers = consumed ? "out_ks_post_quant" : "out";
    EXPECT_EQ(d->orig_outputs, (Names{"src", delivers}));
    const Record& q = g.node(delivers);
    EXPECT_EQ(q.at("op"), Value("quant"));
    EXPECT_EQ(q.at("x"), Value(consumed ? "out" : "src"));
    EXPECT_TRUE(stores_on_same_grid(q, g.node("src")));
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
  expect_array(out.at("zero_point"), dtypes::int8, {0});
  expect_array(out.at("quant_scale"), dtypes::float32, {0.5});
  EXPECT_EQ(out.at("quant_axis"), Value(0));
  EXPECT_EQ(d->orig_outputs, (Names{"out"}));

  // Another node reads the dequant's float output: the dequant stays as it is, and a quant
  // of its output with the tensor's parameters delivers the model output.
  auto d2 = make_driver(output_graph(quantised(dtypes::uint8, 0.5f, {128}), kDequant, true), {},
                        {"out"}, output_type("int8"));
  d2->adjust_output_type();
  const Graph& g = d2->kx_nx_graph;
  EXPECT_EQ(g.node("out").at("op"), Value("dequant"));
  EXPECT_EQ(g.node("next").at("x"), Value("out"));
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
    GraphBuilder b = output_graph({{"datatype", dtypes::float32}}, with({{"op", "relu"}}, c.out), true);
    // other_out is of the requested type already: it stays as it is.
    b.node("other_out", {{"op", "relu"}, {"x", "src"}, {"datatype", DType::from_name(c.request)}});
    auto d = make_driver(std::move(b), {}, {"other_out", "out"}, output_type(c.request));
    ConsoleCapture capture;
    d->adjust_output_type();
    const Graph& g = d->kx_nx_graph;
    EXPECT_EQ(d->orig_outputs, (Names{"other_out", c.added}));
    const Record& added = g.node(c.added);
    EXPECT_EQ(added.at("x"), Value("out"));
    EXPECT_EQ(added.at("datatype"), Value(c.dtype));
    EXPECT_EQ(added.at("output_shape"), Value(kShape));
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

// A float output dequantised from int32 values (a bias) has no int8 or uint8 grid: refused
// naming the output and the values, the graph as it was.
TEST(AdjustOutputType, AnOutputDequantisedFromInt32ValuesIsRefused) {
  for (const char* request : {"int8", "uint8"}) {
    SCOPED_TRACE(request);
    auto d = make_driver(output_graph(quantised(dtypes::int32, 0.5f, {0}), kDequant), {}, {"out"},
                         output_type(request));
    try {
      d->adjust_output_type();
      ADD_FAILURE() << "not refused";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "output_type (--output-type " + std::string(request) +
                    ") cannot be applied to the model output out: it is dequantised from int32 values (src), "
                    "whose grid " + request + " values cannot hold; leave --output-type out to keep the output float");
    }
    EXPECT_EQ(d->orig_outputs, (Names{"out"}));
  }
}

// A quantised model input that the model lists as an output too: --input-type gives the input
// another type and a quant back to the model's for its readers and for the output; where
// --output-type then asks for the input's type, the output would be the input's values on the
// input's grid: the input delivers it again, under its own name (its readers keep the quant).
TEST(AdjustOutputType, AnInputListedAsAnOutputIsTheOutputAgainWhereBothEndAsOneTensor) {
  struct Case {
    const char* what;
    DType model_type;
    std::int64_t zero;
    const char* input_type;
    const char* output_type;
    bool one_tensor;
  };
  const std::vector<Case> cases = {
      {"int8 input, uint8 both", dtypes::int8, 3, "uint8", "uint8", true},
      {"uint8 input, int8 both", dtypes::uint8, 131, "int8", "int8", true},
      {"int8 input, uint8 in, int8 out", dtypes::int8, 3, "uint8", "int8", false},
      {"int8 input, float32 both", dtypes::int8, 3, "float32", "float32", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GraphBuilder b;
    b.node("in", with({{"op", "external"}, {"output_shape", kShape}}, quantised(c.model_type, 0.5f, {c.zero})));
    b.node("c", with({{"op", "relu"}, {"x", "in"}, {"output_shape", kShape}}, quantised(c.model_type, 0.5f, {c.zero})));
    PipelineOptions o;
    o.input_type = c.input_type;
    o.output_type = c.output_type;
    auto d = make_driver(std::move(b), {"in"}, {"c", "in"}, o);
    d->source_outputs = d->orig_outputs;
    d->adjust_input_type();
    d->adjust_output_type();
    const Graph& g = d->kx_nx_graph;
    EXPECT_EQ(g.node("c").at("x"), Value("in_ks_quant"));
    if (c.one_tensor) {
      EXPECT_EQ(d->orig_outputs, (Names{"c_ks_post_quant", "in"}));
      continue;
    }
    EXPECT_NE(d->orig_outputs.at(1), "in");
    const Record& out = g.node(d->orig_outputs.at(1));
    EXPECT_EQ(out.at("datatype"), Value(*quant::requested_boundary_type("output_type", c.output_type)));
  }
}

TEST(AdjustOutputType, UnsupportedRequestsAndTypesAreValueErrors) {
  struct Case {
    const char* what;
    const char* request;
    Record out;
    std::string said;  // the refusal's cause, where the option value is valid
  };
  const std::vector<Case> cases = {
      {"unknown option value", "fp16", with({{"op", "relu"}}, quantised(dtypes::int8, 0.5f, {0})), ""},
      {"float16 output", "float32", {{"op", "relu"}, {"datatype", dtypes::float16}},
       "output_type (--output-type float32) cannot be applied to the model output out: it holds float16 values, "
       "which the converter moves to no other type; leave --output-type out to keep the output float16"},
      {"int16 output to uint8", "uint8", with({{"op", "relu"}}, quantised(dtypes::int16, 0.5f, {0})),
       "out: it holds int16 values, which uint8 values cannot hold"},
      {"int32 output (a bias) to uint8", "uint8", with({{"op", "constant"}}, quantised(dtypes::int32, 0.5f, {0})),
       "output_type (--output-type uint8) cannot be applied to the model output out: it holds int32 values, which "
       "uint8 values cannot hold (only int8 and uint8 move into each other, by a shift of the zero point); leave "
       "--output-type out to keep the output int32"},
      {"plain int8 output to uint8", "uint8", {{"op", "relu"}, {"datatype", dtypes::int8}},
       "out: it holds plain int8 integers, with no quantisation grid to convert them to or from uint8 values on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = make_driver(output_graph({{"datatype", dtypes::float32}}, c.out), {}, {"out"},
                         output_type(c.request));
    try {
      d->adjust_output_type();
      ADD_FAILURE() << "not refused";
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.said));
    }
    EXPECT_EQ(d->orig_outputs, (Names{"out"}));
  }
  // Plain integers become float32 as they are (a dequant of them).
  auto d = make_driver(output_graph({{"datatype", dtypes::float32}}, {{"op", "relu"}, {"datatype", dtypes::int32}}),
                       {}, {"out"}, output_type("float32"));
  d->adjust_output_type();
  EXPECT_EQ(d->orig_outputs, (Names{"out_ks_post_dequant"}));
}

}  // namespace
}  // namespace kestrova_qnf
