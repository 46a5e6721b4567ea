// LeakyRelu, Softmax, Clip and the hard-swish pattern, on models run through the reader.
#include <gtest/gtest.h>

#include <limits>

#include "kestrova_qnf/onnx_reader/importers/compute_test_support.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

// Imports small models and checks which nodes Clip, LeakyRelu, Softmax and hard-swish turn into,
// and the exact text of the Clip refusals. Two runs of the reader are used: AsImported shows the
// nodes as the importers leave them, while Imported shows the graph after the clean-up, where a
// clip has become a relu6. In the Clip tables a non-empty refusal ends the row once the error text
// has been compared, so the node checks below it run only for rows that convert.
const std::string kMinWarning =
    "WARNING: attribute min not detected. Using default values of negative infinity.";
const std::string kMaxWarning =
    "WARNING: attribute max not detected. Using default values of positive infinity.";

// The bounds come from the attributes (older operator sets) or inputs 1 and 2 (scalars);
// only 0 and 6 convert (a relu6 after the clean-up), anything else is refused at import
// naming the node and its bounds.
TEST(ONNXClip, BoundForms) {
  struct Case {
    const char* what;
    std::vector<std::string> inputs;  // after "x"; "lo"/"hi" are constants 0 and 6, "one" 1
    std::vector<onnx::AttributeProto> attrs;
    std::string min, max;  // the bound names on the node; empty: refused with `refusal`
    std::vector<std::string> printed;
    // Last and defaulted, so that rows that convert can leave it out.
    std::string refusal = {};
  };
  const std::string tail =
      "; a converted model has no clip layer, and only a Clip between the one-element constants 0 "
      "and 6 (shape [] or [1]) converts (as a relu6 layer)";
  // Attributes count only when x is the sole input: the "inputs" row also gives a min of 5, which
  // is passed over in favour of lo. A bound left out on either path becomes an infinity, so giving
  // just one of the two is refused. In the "min 0.1" row the message shows the float32 attribute
  // widened to double, hence 0.10000000149011612.
  const std::vector<Case> cases = {
      {"attributes", {}, {attribute("min", 0.0f), attribute("max", 6.0f)}, "y_ks_min", "y_ks_max", {}},
      {"inputs", {"lo", "hi"}, {attribute("min", 5.0f)}, "lo", "hi", {}},
      {"no attributes", {}, {}, "", "", {kMinWarning, kMaxWarning},
       "Clip node 'y_node' (output 'y'): its bounds are min -inf and max inf" + tail},
      {"max only", {}, {attribute("max", 6.0f)}, "", "", {kMinWarning},
       "Clip node 'y_node' (output 'y'): its bounds are min -inf and max 6" + tail},
      {"min 0.1", {}, {attribute("min", 0.1f), attribute("max", 6.0f)}, "", "", {},
       "Clip node 'y_node' (output 'y'): its bounds are min 0.10000000149011612 and max 6" + tail},
      {"lower bound input only", {"lo"}, {}, "", "", {},
       "Clip node 'y_node' (output 'y'): its bounds are min 0 and max inf" + tail},
      {"omitted lower bound", {"", "hi"}, {}, "", "", {},
       "Clip node 'y_node' (output 'y'): its bounds are min -inf and max 6" + tail},
      {"an upper bound of 1", {"lo", "one"}, {}, "", "", {},
       "Clip node 'y_node' (output 'y'): its bounds are min 0 and max 1" + tail},
      {"a computed bound", {"lo", "six"}, {}, "", "", {},
       "Clip node 'y_node' (output 'y'): its bounds are min 0 and max computed by 'six'" + tail},
      {"scalar bounds (imported as [1])", {"lo0", "hi0"}, {}, "lo0", "hi0", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ONNXModelBuilder b;
    // The data is int8 but no QuantizeLinear made it, so there is no grid and the bounds are
    // compared with plain 0 and 6.
    b.input("x", TP::INT8, {1, 32, 4, 4});
    b.input("h", TP::INT8, {});
    b.initializer(tensor<std::int8_t>("lo", {1}, {0}));
    b.initializer(tensor<std::int8_t>("hi", {1}, {6}));
    b.initializer(tensor<std::int8_t>("one", {1}, {1}));
    b.initializer(tensor<std::int8_t>("lo0", {}, {0}));
    b.initializer(tensor<std::int8_t>("hi0", {}, {6}));
    // Gives a bound that is the output of a node and not a constant. Its value is unknown at
    // import, so the refusal can name only the node it comes from.
    b.node("Relu", {"h"}, {"six"});
    std::vector<std::string> inputs{"x"};
    inputs.insert(inputs.end(), c.inputs.begin(), c.inputs.end());
    b.node("Clip", inputs, {"y"}, c.attrs);
    b.output("y");
    if (!c.refusal.empty()) {
      EXPECT_EQ(import_error<ValueError>(b.finish(), nchw()), c.refusal);
      continue;
    }
    AsImported m(b.finish(), nchw());
    EXPECT_EQ(m.warned, c.printed);
    // At this stage the op is still "clip". The bounds are names of other nodes and not numbers,
    // whichever form the model used.
    EXPECT_EQ(m.node("y"), (Record{{"op", "clip"},
                                   {"input", "x"},
                                   {"min", c.min},
                                   {"max", c.max},
                                   {"datatype", dtypes::int8},
                                   {"format", "nchw"},
                                   {"output_shape", IntList{1, 32, 4, 4}}}));
    EXPECT_EQ(m.graph().predecessors("y"), (std::vector<std::string>{"x", c.min, c.max}));
    // Without bound inputs the importer makes the two constants itself. They are float32 of shape
    // [1] even though the data is int8.
    if (c.inputs.empty()) {
      for (const auto& [name, value] : {std::pair{c.min, 0.0}, std::pair{c.max, 6.0}}) {
        const Record& bound = m.node(name);
        EXPECT_EQ(bound.at("op").as_text(), "constant");
        EXPECT_EQ(bound.at("datatype").as_dtype(), dtypes::float32);
        EXPECT_EQ(bound.at("output_shape").as_int_list(), (IntList{1}));
        EXPECT_EQ(bound.at("np_tensor").as_array().to_doubles(), (std::vector<double>{value}));
      }
    }
    // Both forms become a relu6.
    Imported cleaned(b.finish(), nchw());
    // The clean-up changes the op but keeps the node under the name y, so whatever reads y still
    // finds it.
    EXPECT_EQ(cleaned.node("y").at("op").as_text(), "relu6");
  }
}

// A Clip of a QuantizeLinear's integers clamps stored values: it is a relu6 only between
// the stored values that stand for 0 and 6 on that grid (the zero point, and 6 / scale steps
// above it), and then keeps the grid, also where a Squeeze moves the integers in between.
// Other bounds are refused naming the Clip, its stored bounds and the real values they stand
// for. A grid of one scale per channel goes through the Squeeze with its axis (axis 1 of
// [1, 2, 3, 3] becomes axis 0 of [2, 3, 3]), and the Clip is a relu6 on it.
TEST(ONNXClip, OnQuantisedIntegersTheBoundsAreStoredValues) {
  // One row describes a QuantizeLinear, an optional Squeeze, a Clip and a DequantizeLinear in a
  // chain. There is one scale per channel, or a single one for the whole tensor.
  struct Case {
    const char* what;
    bool is_unsigned;
    std::vector<float> scales;
    // Repeated for every channel, so the rows per channel differ in their scales only.
    std::int64_t zero;
    // The bounds as the integers in the model, not the real values they stand for.
    std::int64_t lo, hi;
    bool through_squeeze = false;
    std::string refusal = {};  // empty: a relu6 on the QuantizeLinear's grid
  };
  const std::string head = "Clip node 'clip' (output 'c'): its bounds ";
  const std::string tail =
      "; a converted model has no clip layer, and a Clip of quantised integers converts (as a "
      "relu6 layer) only between the one-element constants that stand for 0 and 6 on that grid ";
  // A stored value q stands for (q - zero) * scale. With scale 0.1 and zero point 128, the real 0
  // is stored as 128 and 6 as 128 + 60 = 188, while stored 0 and 6 mean -12.8 and -12.2. With zero
  // point -20 the pair is -20 and 40. For the scales 0.1 and 0.05 the upper bounds are 188 and
  // 248, so no single pair fits both channels: 188 means only 3 in the second. Two equal scales
  // share their bounds and convert.
  const std::vector<Case> cases = {
      {"uint8 0 and 6", true, {0.1f}, 128, 0, 6, false,
       head + "min 0 and max 6 are stored values of the integers of 'q' (scale [0.1], zero point "
              "[128]), the real values [-12.8] and [-12.2]" + tail + "(min [128] and max [188])"},
      {"int8 0 and 6", false, {0.1f}, -20, 0, 6, false,
       head + "min 0 and max 6 are stored values of the integers of 'q' (scale [0.1], zero point "
              "[-20]), the real values [2] and [2.6000001]" + tail + "(min [-20] and max [40])"},
      {"uint8 on the grid", true, {0.1f}, 128, 128, 188},
      {"int8 on the grid", false, {0.1f}, -20, -20, 40},
      {"6 between two steps: the nearest", true, {6.0f / 255.0f}, 0, 0, 255},
      {"one step above 6", true, {0.1f}, 128, 128, 189, false,
       head + "min 128 and max 189 are stored values of the integers of 'q' (scale [0.1], zero "
              "point [128]), the real values [0] and [6.1]" + tail + "(min [128] and max [188])"},
      {"one step above 0", true, {0.1f}, 128, 129, 188, false,
       head + "min 129 and max 188 are stored values of the integers of 'q' (scale [0.1], zero "
              "point [128]), the real values [0.1] and [6]" + tail + "(min [128] and max [188])"},
      {"through a Squeeze", true, {0.1f}, 128, 0, 6, true,
       head + "min 0 and max 6 are stored values of the integers of 'sq' (scale [0.1], zero point "
              "[128]), the real values [-12.8] and [-12.2]" + tail + "(min [128] and max [188])"},
      {"through a Squeeze, on the grid", true, {0.1f}, 128, 128, 188, true},
      {"per channel, one relu6", true, {0.1f, 0.1f}, 128, 128, 188},
      {"per channel, two relu6 bounds", true, {0.1f, 0.05f}, 128, 128, 188, false,
       head + "min 128 and max 188 are stored values of the integers of 'q' (scale [0.1, 0.05], "
              "zero point [128, 128], axis 1), the real values [0, 0] and [6, 3]" + tail +
           "(min [128, 128] and max [188, 248])"},
      {"per channel, through a Squeeze", true, {0.1f, 0.1f}, 128, 128, 188, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A single scale is given as a scalar, several as a vector. Two scales match the 2 channels at
    // axis 1 of x, the axis QuantizeLinear takes by default.
    const Ints grid_shape = c.scales.size() == 1 ? Ints{} : Ints{static_cast<std::int64_t>(c.scales.size())};
    const std::vector<std::int64_t> zeros(c.scales.size(), c.zero);
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 2, 3, 3});
    b.initializer(tensor<float>("s", grid_shape, c.scales));
    // The zero point's type decides the type of the quantised integers, and Clip needs its bounds
    // in the type of its data, so all three constants switch together.
    if (c.is_unsigned) {
      b.initializer(tensor<std::uint8_t>("z", grid_shape, std::vector<std::uint8_t>(zeros.begin(), zeros.end())));
      b.initializer(tensor<std::uint8_t>("lo", {}, {static_cast<std::uint8_t>(c.lo)}));
      b.initializer(tensor<std::uint8_t>("hi", {}, {static_cast<std::uint8_t>(c.hi)}));
    } else {
      b.initializer(tensor<std::int8_t>("z", grid_shape, std::vector<std::int8_t>(zeros.begin(), zeros.end())));
      b.initializer(tensor<std::int8_t>("lo", {}, {static_cast<std::int8_t>(c.lo)}));
      b.initializer(tensor<std::int8_t>("hi", {}, {static_cast<std::int8_t>(c.hi)}));
    }
    b.node("QuantizeLinear", {"x", "s", "z"}, {"q"});
    std::string clipped = "q";
    // Drops the leading 1, so the Clip reads [2, 3, 3] and no longer reads the QuantizeLinear
    // directly. The grid then has to be found through the Squeeze, and the refusal names sq.
    if (c.through_squeeze) {
      b.initializer(tensor<std::int64_t>("sq_axes", {1}, {0}));
      b.node("Squeeze", {"q", "sq_axes"}, {"sq"});
      clipped = "sq";
    }
    // Named apart from its output c, so that the refusal text can be seen to give both names.
    b.node("Clip", {clipped, "lo", "hi"}, {"c"}).set_name("clip");
    // Per channel, the dequantize reads the channels where the Squeeze moved them.
    const bool moved_axis = c.through_squeeze && c.scales.size() > 1;
    // With a single scale the axis has no effect, so 1 also serves the rows where the Squeeze has
    // removed a dimension.
    b.node("DequantizeLinear", {"c", "s", "z"}, {"y"}, {attribute("axis", std::int64_t{moved_axis ? 0 : 1})});
    b.output("y");
    if (!c.refusal.empty()) {
      EXPECT_EQ(import_error<ValueError>(b.finish(), nchw()), c.refusal);
      continue;
    }
    // The run with the clean-up, since the importer itself leaves a clip node.
    Imported m(b.finish(), nchw());
    const Record& relu6 = m.node("c");
    EXPECT_EQ(relu6.at("op").as_text(), "relu6");
    // The relu6 reads the integers directly, with no dequantize put in between.
    EXPECT_EQ(relu6.at("x").as_text(), clipped);
    EXPECT_EQ(relu6.at("datatype").as_dtype(), c.is_unsigned ? dtypes::uint8 : dtypes::int8);
    // Compared with the QuantizeLinear's own scales and not with the literals: 0.1 held as float32
    // and widened to double is not the double 0.1.
    EXPECT_EQ(relu6.at("quant_scale").as_array().to_doubles(), m.node("q").at("quant_scale").as_array().to_doubles());
    EXPECT_EQ(relu6.at("zero_point").as_array().to_doubles(), std::vector<double>(c.scales.size(), static_cast<double>(c.zero)));
    if (c.scales.size() > 1) {
      // The channels: axis 0 of the squeezed [2, 3, 3], axis 3 of the NHWC [1, 3, 3, 2].
      EXPECT_EQ(relu6.at("quant_axis").to_int(), moved_axis ? 0 : 3);
    }
    // The dequantize reads the relu6's integers on their own grid: the model's output.
    EXPECT_EQ(m.node("y").at("x").as_text(), "c");
  }
}

TEST(ONNXLeakyRelu, AlphaIsTheFloat32AttributeWidened) {
  struct Case {
    const char* what;
    std::vector<onnx::AttributeProto> attrs;
    double alpha;
  };
  onnx::AttributeProto ints_only = attribute("alpha", 3);  // stored in `i`: the float reads 0
  // The alpha passes through float32 when the model gives it, so the expected values are widened
  // from float literals. The default of 0.01 never does and stays a double.
  const std::vector<Case> cases = {
      {"default", {}, 0.01},
      {"0.2", {attribute("alpha", 0.2f)}, static_cast<double>(0.2f)},
      {"the last one wins",
       {attribute("alpha", 0.1f), attribute("alpha", 0.3f)},
       static_cast<double>(0.3f)},
      {"no float value", {ints_only}, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AsImported m(unary_model("LeakyRelu", {1, 2, 3, 4, 5}, c.attrs));
    // Five dimensions of first extent 1 are held as four, as the input is.
    EXPECT_EQ(m.node("y"), (Record{{"op", "leaky_relu"},
                                   {"x", "x"},
                                   {"alpha", c.alpha},
                                   {"datatype", dtypes::float32},
                                   {"format", "none"},
                                   {"output_shape", IntList{2, 3, 4, 5}},
                                   {"base_shape", IntList{1, 2, 3, 4, 5}}}));
  }
  // Guards the premise of the table: were the two equal, the rows could not tell a widened float32
  // from a double.
  EXPECT_NE(static_cast<double>(0.2f), 0.2);
}

TEST(ONNXSoftmax, AxesArePositions) {
  struct Case {
    const char* what;
    std::vector<onnx::AttributeProto> attrs;
    std::int64_t opset;
    IntList shape;
    std::optional<std::int64_t> axis;  // none: refused
  };
  // Before operator set 13, Softmax flattens the dimensions from the axis on. For [1, 10, 1, 1] at
  // axis 1 that is still one run of 10 entries, the same as a softmax over axis 1. For [1, 3, 4,
  // 5] it would be one over 3 * 4 * 5 = 60 entries, which no single axis describes, so it is
  // refused. At the last axis nothing follows and the two meanings agree. Axis 4 is refused
  // because four dimensions allow only -4 to 3.
  const std::vector<Case> cases = {
      {"no axis: the last", {}, 13, {1, 3, 4, 5}, 3},
      {"-1", {attribute("axis", -1)}, 13, {1, 3, 4, 5}, 3},
      {"-2", {attribute("axis", -2)}, 13, {1, 3, 4, 5}, 2},
      {"1", {attribute("axis", 1)}, 13, {1, 3, 4, 5}, 1},
      {"outside the dimensions", {attribute("axis", 4)}, 13, {1, 3, 4, 5}, std::nullopt},
      {"opset 11, no axis on [N, C]: axis 1", {}, 11, {1, 1000}, 1},
      {"opset 11, axis 1 over trailing ones", {}, 11, {1, 10, 1, 1}, 1},
      {"opset 11, axis 1 over [C, H, W] flattened", {}, 11, {1, 3, 4, 5}, std::nullopt},
      {"opset 11, the last axis", {attribute("axis", -1)}, 11, {1, 3, 4, 5}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ModelBytes model = unary_model("Softmax", c.shape, c.attrs, c.opset);
    if (!c.axis) {
      // Both causes, an axis out of range and a flattened softmax, raise the same type; the text
      // is not compared here.
      import_error<ValueError>(model);
      continue;
    }
    AsImported m(model, nchw());
    // A negative axis is stored as its position from 0, so -2 of four dimensions becomes 2. The
    // layout is named only for four-dimensional shapes; the [1, 1000] row expects "none".
    EXPECT_EQ(m.node("y"), (Record{{"op", "softmax"},
                                   {"x", "x"},
                                   {"axes", IntList{*c.axis}},
                                   {"datatype", dtypes::float32},
                                   {"format", c.shape.size() == 4 ? "nchw" : "none"},
                                   {"output_shape", c.shape}}));
  }
}

// A tensor held under the five-dimension rule (an Unsqueeze to 5-D) stays held through
// LeakyRelu and Softmax, whose axis counts every dimension: a Reshape behind them still sees
// the full shape.
TEST(ONNXSoftmax, ATensorHeldUnderTheFiveDimensionRuleStaysHeld) {
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 3, 4, 5});
  b.initializer(tensor<std::int64_t>("axes", {1}, {1}));
  // A 0 copies the dimension at the same position of the input. From the full [1, 1, 3, 4, 5] the
  // zeros copy 1 and 1, and 1 * 1 * 3 * 20 = 60 matches the data. From the held [1, 3, 4, 5] they
  // would copy 1 and 3 and ask for 180 entries.
  b.initializer(tensor<std::int64_t>("shape", {4}, {0, 0, 3, 20}));
  b.node("Unsqueeze", {"x", "axes"}, {"x5"});
  b.node("LeakyRelu", {"x5"}, {"leaky"});
  b.node("Softmax", {"leaky"}, {"soft"}, {attribute("axis", 2)});
  b.node("Reshape", {"soft", "shape"}, {"y"});
  b.output("y");
  AsImported m(b.finish());
  for (const char* name : {"x5", "leaky", "soft"}) {
    EXPECT_EQ(m.node(name).at("base_shape").as_int_list(), (IntList{1, 1, 3, 4, 5})) << name;
    EXPECT_EQ(m.node(name).at("output_shape").as_int_list(), (IntList{1, 3, 4, 5})) << name;
  }
  // Axis 2 counts all five dimensions and picks the one of size 3. Without the leading 1 that
  // dimension sits at position 1.
  EXPECT_EQ(m.node("soft").at("axes").as_int_list(), (IntList{1}));
  EXPECT_EQ(m.node("y").at("output_shape").as_int_list(), (IntList{1, 1, 3, 20}));
}

TEST(ONNXHardSwish, FloatPatternAndSwishNode) {
  AsImported f(unary_model("TFL_HARD_SWISH", {1, 16, 112, 112}, {}), nchw());
  // In the order the importer adds them: each helper node comes after the nodes it reads, and y
  // closes the chain.
  const std::vector<std::string> names = {"y_ks_3", "y_ks_plus_3", "y_ks_relu6",
                                          "y_ks_6", "y_ks_div6",   "y"};
  const std::vector<std::string> ops = {"constant", "add", "relu6", "constant", "div", "mul"};
  std::vector<std::string> nodes = f.graph().nodes();
  nodes.erase(nodes.begin());  // x
  EXPECT_EQ(nodes, names);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Record& n = f.node(names[i]);
    EXPECT_EQ(n.at("op").as_text(), ops[i]) << names[i];
    // The two constants have no layout and hold one element, which broadcasts against the data;
    // the other nodes keep the shape and format of x.
    const bool constant = ops[i] == "constant";
    EXPECT_EQ(n.at("format").as_text(), constant ? "none" : "nchw") << names[i];
    EXPECT_EQ(n.at("output_shape").as_int_list(),
              (constant ? IntList{1} : IntList{1, 16, 112, 112}))
        << names[i];
  }
  EXPECT_EQ(f.node("y_ks_3").at("np_tensor").as_array().to_doubles(), (std::vector<double>{3}));
  EXPECT_EQ(f.node("y_ks_6").at("np_tensor").as_array().to_doubles(), (std::vector<double>{6}));
  using Names = std::vector<std::string>;
  // Two edges each into the add, the div and the mul, and one into the relu6. The input x is read
  // twice, by the add and by the final mul.
  EXPECT_EQ(f.graph().number_of_edges(), 7u);
  EXPECT_EQ(f.graph().predecessors("y_ks_plus_3"), (Names{"x", "y_ks_3"}));
  EXPECT_EQ(f.graph().predecessors("y_ks_relu6"), (Names{"y_ks_plus_3"}));
  // The order matters for a division: the relu6 result is divided by 6, not the other way round.
  EXPECT_EQ(f.graph().predecessors("y_ks_div6"), (Names{"y_ks_relu6", "y_ks_6"}));
  EXPECT_EQ(f.graph().predecessors("y"), (Names{"x", "y_ks_div6"}));
  EXPECT_EQ(f.node("y").at("x").as_text(), "x");
  // The first "y" is the model's output node, the second is the key of a binary node's second
  // operand.
  EXPECT_EQ(f.node("y").at("y").as_text(), "y_ks_div6");

  // For data that is not float32 the pattern is not spelled out; one swish node with its hard flag
  // set stands for the whole function.
  for (const int type : {TP::INT8, TP::UINT8}) {
    SCOPED_TRACE(type);
    AsImported q(unary_model("TFL_HARD_SWISH", {1, 16, 8, 8}, {}, 13, type), nchw());
    // Just x and y, which shows that no helper constant was left behind.
    EXPECT_EQ(q.graph().number_of_nodes(), 2u);
    const Record& y = q.node("y");
    EXPECT_EQ(y.at("op").as_text(), "swish");
    EXPECT_EQ(y.at("hard").as_int(), 1);
    EXPECT_EQ(y.at("beta").as_int(), 1);
    EXPECT_EQ(y.at("output_shape").as_int_list(), (IntList{1, 16, 8, 8}));
    EXPECT_EQ(q.graph().predecessors("y"), (std::vector<std::string>{"x"}));
  }
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
