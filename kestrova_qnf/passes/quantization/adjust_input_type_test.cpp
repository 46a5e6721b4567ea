// adjust_input_type: model inputs take the requested element type.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"
#include "kestrova_qnf/passes/quantization/quant_test_graphs.hpp"

namespace kestrova_qnf {
namespace {

using namespace quant_test;

PipelineOptions input_type(const char* t) {
  PipelineOptions o;
  o.input_type = t;
  return o;
}

// An input "in" with the given keys, read by the conv "c" and then by `second` if given.
GraphBuilder input_graph(const Record& in, const Record* first = nullptr) {
  GraphBuilder b;
  b.node("in", with({{"op", "external"}, {"output_shape", kShape}}, in));
  if (first) b.node("first", *first);
  b.node("c", {{"op", "conv"}, {"input", first ? "first" : "in"}});
  return b;
}

// Inputs that have the requested type already stay as they are, and the option is said to
// change nothing.
TEST(AdjustInputType, InputsOfTheRequestedTypeStay) {
  const std::vector<std::pair<std::string, Record>> cases = {
      {"float32", {{"datatype", dtypes::float32}}},
      {"float32", {}},
      {"int8", quantised(dtypes::int8, 0.5f, {0})},
      {"uint8", quantised(dtypes::uint8, 0.5f, {128})},
  };
  for (const auto& [type, rec] : cases) {
    SCOPED_TRACE(type);
    auto d = make_driver(input_graph(rec), {"in"}, {"c"}, input_type(type.c_str()));
    const Graph before = d->kx_nx_graph;
    ConsoleCapture capture;
    d->adjust_input_type();
    expect_same_graph(d->kx_nx_graph, before);
    EXPECT_EQ(capture.warnings_text(), "WARNING: input_type (--input-type " + type +
                                           ") changes nothing: every model input is " + type + " already\n");
  }
}

TEST(AdjustInputType, QuantisedInputGetsAQuantBehindIt) {
  struct Case {
    const char* type;
    DType dtype;
    std::vector<double> zero;
  };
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
    EXPECT_EQ(q, (Record{{"op", "quant"}, {"x", "in"}, {"quant_scale", f32({0.5f})},
                         {"zero_point", zp(dtypes::int64, {-5})}, {"quant_axis", 0},
                         {"datatype", dtypes::int8}, {"output_shape", kShape}}));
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
    expect_array(in.at("zero_point"), c.quant_stays ? requested : dtypes::int64, c.input_zero);
    expect_array(in.at("quant_scale"), dtypes::float32, {0.25});
    EXPECT_EQ(g.has_node("first"), c.quant_stays);
    EXPECT_EQ(g.node("c").at("input"), Value(c.quant_stays ? "first" : "in"));
    EXPECT_FALSE(g.has_node("in_ks_post_dequant"));
    if (c.quant_stays) {
      // The quant keeps its own parameters and converts for the rest of the model.
      EXPECT_EQ(g.node("first").at("datatype"), Value(c.quant_type));
      EXPECT_EQ(g.successors("in"), (Names{"first"}));
    }
  }
}

// The quants that read a float input decide its grid whatever the order of the readers: the
// int8 or uint8 grid of the largest scale, and of two with that scale the grid of the quant
// whose name sorts first. The quants on that grid go (their readers read the input); the other
// quants and the float readers read a dequant of the input. Without a quant the fixed grid.
TEST(AdjustInputType, TheQuantsOfTheInputDecideItsGridWhateverTheirOrder) {
  struct Reader {
    const char* name;
    Record record;  // reads "in"
  };
  const auto quant = [](DType type, float scale, std::int64_t zero) {
    return with({{"op", "quant"}, {"x", "in"}}, quantised(type, scale, {zero}));
  };
  const Record relu{{"op", "relu"}, {"x", "in"}};
  struct Case {
    const char* what;
    std::vector<Reader> readers;
    double scale;
    std::int64_t zero;
    std::vector<std::string> taking;  // the quants whose grid the input takes (they go)
  };
  const std::vector<Case> cases = {
      {"a quant and a relu", {{"q", quant(dtypes::int8, 0.25f, 1)}, {"r", relu}}, 0.25, 1, {"q"}},
      {"quants on two grids, an int16 quant and a relu",
       {{"q1", quant(dtypes::int8, 0.25f, 0)},
        {"q2", quant(dtypes::int8, 0.5f, -3)},
        {"q3", quant(dtypes::int16, 2.0f, 0)},
        {"r", relu}},
       0.5, -3, {"q2"}},
      {"quants of one scale and two zero points",
       {{"qb", quant(dtypes::int8, 0.5f, 4)}, {"qa", quant(dtypes::int8, 0.5f, -4)}}, 0.5, -4, {"qa"}},
      {"two quants on one grid beside one on another",
       {{"q1", quant(dtypes::int8, 0.5f, 2)}, {"q2", quant(dtypes::int8, 0.125f, 0)}, {"q3", quant(dtypes::int8, 0.5f, 2)}},
       0.5, 2, {"q1", "q3"}},
      {"an int16 quant and a relu", {{"q", quant(dtypes::int16, 0.5f, 0)}, {"r", relu}}, 0.0078125, 0, {}},
  };
  for (const auto& c : cases) {
    for (const bool reversed : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (reversed ? ", in reverse order" : ""));
      std::vector<Reader> readers = c.readers;
      if (reversed) std::reverse(readers.begin(), readers.end());
      GraphBuilder b;
      b.node("in", {{"op", "external"}, {"datatype", dtypes::float32}, {"output_shape", kShape}});
      Names outputs;
      for (const auto& reader : readers) {
        b.node(reader.name, with(reader.record, {{"output_shape", kShape}}));
        // Each reader's result is read by a conv, the model output.
        const std::string conv = std::string("c_") + reader.name;
        b.node(conv, {{"op", "conv"}, {"input", reader.name}});
        outputs.push_back(conv);
      }
      auto d = make_driver(std::move(b), {"in"}, outputs, input_type("int8"));
      d->adjust_input_type();
      const Graph& g = d->kx_nx_graph;
      expect_array(g.node("in").at("quant_scale"), dtypes::float32, {c.scale});
      expect_array(g.node("in").at("zero_point"), c.taking.empty() ? dtypes::int8 : dtypes::int64, {static_cast<double>(c.zero)});
      for (const auto& reader : c.readers) {
        const bool taking = std::find(c.taking.begin(), c.taking.end(), reader.name) != c.taking.end();
        const std::string conv = std::string("c_") + reader.name;
        EXPECT_EQ(g.has_node(reader.name), !taking) << reader.name;
        // The conv behind a quant that went reads the input; every other reader the dequant.
        EXPECT_EQ(g.node(conv).at("input"), Value(taking ? std::string("in") : std::string(reader.name))) << conv;
        if (!taking) {
          EXPECT_EQ(g.node(reader.name).at("x"), Value("in_ks_post_dequant")) << reader.name;
        }
      }
    }
  }
}

// A quant that reads the input through nodes that only move its values (transposes and
// reshapes, to any shape) gives the input its grid; those nodes then carry the stored values. A
// grid of several scales passes only where the moves keep its axis whole, counted on each node;
// a node that computes on the way leaves the fixed grid.
TEST(AdjustInputType, AQuantBehindNodesThatMoveTheInputsValuesDecides) {
  struct Move {
    Record record;  // reads the one before ("in" first)
  };
  const auto transpose = [](IntList axes, IntList shape) {
    return Move{{{"op", "transpose"}, {"axes", std::move(axes)}, {"output_shape", std::move(shape)}}};
  };
  const auto reshape = [](IntList shape) { return Move{{{"op", "reshape"}, {"output_shape", std::move(shape)}}}; };
  struct Case {
    const char* what;
    IntList in_shape;
    std::vector<Move> moves;
    std::vector<float> scales;  // of the quant
    std::int64_t quant_axis;     // on the last move
    std::optional<std::int64_t> input_axis;  // the input's, where it takes the grid
    std::vector<std::int64_t> move_axes;     // each move's
  };
  const std::vector<Case> cases = {
      {"a transpose to NHWC", {1, 3, 2, 2}, {transpose({0, 2, 3, 1}, {1, 2, 2, 3})}, {0.25f}, 0, 0, {0}},
      {"a transpose of axes of more than one entry", {1, 3, 2, 2}, {transpose({0, 1, 3, 2}, {1, 3, 2, 2})}, {0.25f}, 0, 0, {0}},
      {"a reshape to another shape", {1, 3, 2, 2}, {reshape({1, 12})}, {0.25f}, 0, 0, {0}},
      {"a reshape of three dimensions", {4, 2, 2}, {reshape({1, 1, 1, 16})}, {0.25f}, 0, 0, {0}},
      {"a reshape, then a transpose", {2, 3}, {reshape({3, 2}), transpose({1, 0}, {2, 3})}, {0.25f}, 0, 0, {0, 0}},
      {"several scales: a transpose moves the axis", {1, 3, 2, 2}, {transpose({0, 2, 3, 1}, {1, 2, 2, 3})},
       {0.25f, 0.5f, 0.125f}, 3, 1, {3}},
      {"several scales: a reshape keeps the axis, a transpose moves it", {1, 3, 4},
       {reshape({3, 2, 2}), transpose({1, 2, 0}, {2, 2, 3})}, {0.25f, 0.5f, 0.125f}, 2, 1, {0, 2}},
      {"several scales: a reshape merges the axis", {1, 3, 2, 2}, {reshape({1, 12})},
       std::vector<float>(12, 0.25f), 1, std::nullopt, {}},
      {"a relu on the way", {2, 3}, {Move{{{"op", "relu"}, {"output_shape", IntList{2, 3}}}}}, {0.25f}, 0, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GraphBuilder b;
    b.node("in", {{"op", "external"}, {"datatype", dtypes::float32}, {"output_shape", c.in_shape}});
    std::string at = "in";
    for (std::size_t k = 0; k < c.moves.size(); ++k) {
      const std::string v = "v" + std::to_string(k);
      const char* operand = op_is(c.moves[k].record, "relu") ? "x" : "input";
      b.node(v, with(c.moves[k].record, {{operand, at}, {"datatype", dtypes::float32}}));
      at = v;
    }
    b.node("q", with({{"op", "quant"}, {"x", at}, {"output_shape", c.moves.back().record.at("output_shape")}},
                     {{"datatype", dtypes::int8},
                      {"quant_scale", f32(c.scales)},
                      {"zero_point", zp(dtypes::int64, std::vector<std::int64_t>(c.scales.size(), -3))},
                      {"quant_axis", c.quant_axis}}));
    b.node("c", {{"op", "conv"}, {"input", "q"}});
    auto d = make_driver(std::move(b), {"in"}, {"c"}, input_type("int8"));
    d->adjust_input_type();
    const Graph& g = d->kx_nx_graph;
    const bool takes = c.input_axis.has_value();
    std::vector<double> scales(c.scales.begin(), c.scales.end());
    expect_array(g.node("in").at("quant_scale"), dtypes::float32, takes ? scales : std::vector<double>{0.0078125});
    EXPECT_EQ(g.has_node("q"), !takes);
    EXPECT_EQ(g.has_node("in_ks_post_dequant"), !takes);
    if (!takes) continue;
    EXPECT_EQ(g.node("in").at("quant_axis"), Value(*c.input_axis));
    // Each move holds the input's stored values, the axis counted on it, and the conv reads the last.
    for (std::size_t k = 0; k < c.moves.size(); ++k) {
      const Record& v = g.node("v" + std::to_string(k));
      expect_array(v.at("quant_scale"), dtypes::float32, scales);
      EXPECT_EQ(v.at("datatype"), Value(dtypes::int8));
      EXPECT_EQ(v.at("quant_axis"), Value(c.move_axes[k])) << k;
    }
    EXPECT_EQ(g.node("c").at("input"), Value(at));
  }
}

// A move on the way to the quant that something else reads as float values (a relu, or the
// model output it is) stays float for them, on the input's dequantised values; the quant reads a
// copy of it that moves the stored values, and so do the moves behind it. A quant on another
// grid reads the float moves too.
TEST(AdjustInputType, AMoveThatFloatReadersShareIsCopiedForTheQuant) {
  struct Case {
    const char* what;
    bool relu_reads_t, t_is_output, finer_quant_reads_t;
  };
  const std::vector<Case> cases = {
      {"a relu reads the transpose too", true, false, false},
      {"the transpose is a model output", false, true, false},
      {"a quant of a finer grid reads the transpose too", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GraphBuilder b;
    b.node("in", {{"op", "external"}, {"datatype", dtypes::float32}, {"output_shape", IntList{2, 3}}});
    b.node("t", {{"op", "transpose"}, {"input", "in"}, {"axes", IntList{1, 0}}, {"datatype", dtypes::float32},
                 {"output_shape", IntList{3, 2}}});
    b.node("r", {{"op", "reshape"}, {"input", "t"}, {"datatype", dtypes::float32}, {"output_shape", IntList{6}}});
    b.node("q", with({{"op", "quant"}, {"x", "r"}, {"output_shape", IntList{6}}}, quantised(dtypes::int8, 0.25f, {-3})));
    b.node("c", {{"op", "conv"}, {"input", "q"}});
    Names outputs{"c"};
    if (c.relu_reads_t) {
      b.node("relu", {{"op", "relu"}, {"x", "t"}, {"output_shape", IntList{3, 2}}});
      outputs.push_back("relu");
    }
    if (c.t_is_output) outputs.push_back("t");
    if (c.finer_quant_reads_t) {
      b.node("p", with({{"op", "quant"}, {"x", "t"}, {"output_shape", IntList{3, 2}}}, quantised(dtypes::int8, 0.125f, {0})));
      outputs.push_back("p");
    }
    auto d = make_driver(std::move(b), {"in"}, outputs, input_type("int8"));
    d->adjust_input_type();
    const Graph& g = d->kx_nx_graph;
    expect_array(g.node("in").at("quant_scale"), dtypes::float32, {0.25});
    // The float transpose reads the dequantised input; its copy the stored values.
    EXPECT_EQ(g.node("t").at("input"), Value("in_ks_post_dequant"));
    EXPECT_EQ(g.node("t").at("datatype"), Value(dtypes::float32));
    EXPECT_FALSE(g.node("t").contains("quant_scale"));
    const Record& copy = g.node("t_ks_stored");
    EXPECT_EQ(copy.at("input"), Value("in"));
    EXPECT_EQ(copy.at("axes"), Value(IntList{1, 0}));
    EXPECT_EQ(copy.at("datatype"), Value(dtypes::int8));
    expect_array(copy.at("quant_scale"), dtypes::float32, {0.25});
    EXPECT_TRUE(g.has_edge("in", "t_ks_stored"));
    EXPECT_EQ(g.node("r").at("input"), Value("t_ks_stored"));
    EXPECT_TRUE(g.has_edge("t_ks_stored", "r"));
    EXPECT_FALSE(g.has_edge("t", "r"));
    EXPECT_EQ(g.node("r").at("datatype"), Value(dtypes::int8));
    EXPECT_FALSE(g.has_node("q"));
    EXPECT_EQ(g.node("c").at("input"), Value("r"));
    if (c.relu_reads_t) {
      EXPECT_EQ(g.node("relu").at("x"), Value("t"));
    }
    if (c.finer_quant_reads_t) {
      EXPECT_EQ(g.node("p").at("x"), Value("t"));
    }
    EXPECT_EQ(d->orig_outputs, outputs);
  }
}

TEST(AdjustInputType, SeveralInputsUnusedInputsAndRemovedOutputs) {
  GraphBuilder b;
  b.node("a", {{"op", "external"}, {"datatype", dtypes::float32}, {"output_shape", kShape}});
  b.node("b", with({{"op", "external"}, {"output_shape", kShape}}, quantised(dtypes::uint8, 0.5f, {128})));
  b.node("unused", {{"op", "external"}, {"output_shape", kShape}});
  b.node("qa", with({{"op", "quant"}, {"x", "a"}}, quantised(dtypes::int8, 0.25f, {0})));
  b.node("add", {{"op", "add"}, {"x", "qa"}, {"y", "b"}});
  // The quant whose parameters the input takes is itself a model output: it stays, on the
  // input's grid, and delivers the output under its own name, not the input's.
  auto d = make_driver(std::move(b), {"a", "b", "unused"}, {"add", "qa"}, input_type("int8"));
  d->adjust_input_type();
  const Graph& g = d->kx_nx_graph;
  EXPECT_EQ(d->orig_inputs, (Names{"a", "b", "unused"}));
  EXPECT_EQ(d->orig_outputs, (Names{"add", "qa"}));
  EXPECT_EQ(g.node("qa").at("x"), Value("a"));
  EXPECT_TRUE(stores_on_same_grid(g.node("qa"), g.node("a")));
  EXPECT_EQ(g.node("add").at("x"), Value("qa"));
  EXPECT_EQ(g.node("add").at("y"), Value("b_ks_quant"));
  expect_array(g.node("b").at("zero_point"), dtypes::int8, {0});
  // An input that nothing reads still takes the requested type.
  EXPECT_EQ(g.node("unused").at("datatype"), Value(dtypes::int8));
  EXPECT_TRUE(g.has_edge("unused", "unused_ks_post_dequant"));
}

TEST(AdjustInputType, UnsupportedRequestsAndTypesAreValueErrors) {
  struct Case {
    const char* what;
    const char* request;
    Record input;
    std::string said;  // the refusal's cause, where the option value is valid
  };
  const std::vector<Case> cases = {
      {"unknown option value", "int4", {{"datatype", dtypes::float32}}, ""},
      {"option in capitals", "UINT8", quantised(dtypes::int8, 0.5f, {0}), ""},
      {"float16 input", "float32", {{"datatype", dtypes::float16}},
       "input_type (--input-type float32) cannot be applied to the model input in: it holds float16 values, which the "
       "converter moves to no other type; leave --input-type out to keep the input float16"},
      {"int16 input to int8", "int8", quantised(dtypes::int16, 0.5f, {0}),
       "input_type (--input-type int8) cannot be applied to the model input in: it holds int16 values, which int8 "
       "values cannot hold (only int8 and uint8 move into each other, by a shift of the zero point)"},
      {"int32 input to uint8", "uint8", quantised(dtypes::int32, 0.5f, {0}),
       "in: it holds int32 values, which uint8 values cannot hold"},
      {"plain int32 input to float32", "float32", {{"datatype", dtypes::int32}},
       "in: it holds plain int32 integers, with no quantisation grid to convert them to or from float32 values on"},
      {"plain int8 input to uint8", "uint8", {{"datatype", dtypes::int8}},
       "in: it holds plain int8 integers, with no quantisation grid to convert them to or from uint8 values on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = make_driver(input_graph(c.input), {"in"}, {"c"}, input_type(c.request));
    const Graph before = d->kx_nx_graph;
    try {
      d->adjust_input_type();
      ADD_FAILURE() << "not refused";
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.said));
    }
    expect_same_graph(d->kx_nx_graph, before);
  }
  // An int16 input can become float32: the quant behind it has the int16 parameters.
  auto d = make_driver(input_graph(quantised(dtypes::int16, 0.5f, {0})), {"in"}, {"c"},
                       input_type("float32"));
  d->adjust_input_type();
  EXPECT_EQ(d->kx_nx_graph.node("in_ks_quant").at("datatype"), Value(dtypes::int16));
}

}  // namespace
}  // namespace kestrova_qnf
