// CudnnRNN (GRU).
#include <gtest/gtest.h>

#include <functional>

#include "kestrova_qnf/zidud_reader/importers/layer_test_support.hpp"

namespace kestrova_qnf::zidud_test {
namespace {

// DataInput x [5, 2, in], a parameter blob constant of `length` values, and the GRU "g"
// reading x, `state` and the blob (input 2 is not read).
struct GruModel {
  ZIdudModelBuilder b;
  GruModel(std::int64_t in, std::int64_t length) {
    set_output_shapes(b.data_input("x", {5, 2, in}), {{5, 2, in}});
    b.const_float("blob", {length}, std::vector<float>(static_cast<std::size_t>(length), 0.5f));
  }
  zidud_ir::NodeDef& gru(const std::string& state = "h", const std::string& mode = "gru") {
    auto& g = b.node("g", "CudnnRNN", {"x", state, "unused", "blob"});
    if (!mode.empty()) set_attr_string(g, "rnn_mode", mode);
    return g;
  }
};

const TextList kRoles = {"w_ir", "b_ir", "w_h", "b_wh", "r_h", "b_rh"};

TEST(ZIdudCudnnRNN, NodeConstantsAndZeroState) {
  struct Case {
    std::int64_t in, length, units;
  };
  for (const auto& c : std::vector<Case>{{3, 108, 4}, {5, 234, 6}}) {
    SCOPED_TRACE(c.length);
    GruModel m(c.in, c.length);
    m.gru("missing_state");  // names no node: a zero state
    Layers r(m.b);
    ASSERT_EQ(r.error_kind, "") << r.error_text;
    Record expected{{"op", "cudnn_gru"}, {"input", "x"}, {"h", "g_h"}};
    for (const auto& role : kRoles) expected.set(role, "g_" + role);
    expected.set("output_shape", IntList{5, 2, c.units});
    EXPECT_EQ(r.node("g"), expected);
    const std::int64_t u = c.units;
    const std::vector<IntList> shapes = {{c.in + u, 2 * u}, {2 * u}, {c.in, u}, {u}, {u, u}, {u}};
    for (std::size_t k = 0; k < kRoles.size(); ++k) {
      const Record& w = r.node("g_" + kRoles[k]);
      EXPECT_EQ(w.keys(), (TextList{"op", "label", "shape", "np_dtype", "np_tensor", "output_shape"}));
      EXPECT_EQ(w.at("op"), Value("constant"));
      EXPECT_EQ(w.at("label"), Value("g/" + kRoles[k]));
      EXPECT_EQ(w.at("shape"), Value(shapes[k]));
      EXPECT_EQ(w.at("output_shape"), Value(shapes[k]));
      EXPECT_EQ(w.at("np_dtype"), Value(dtypes::float32));
    }
    EXPECT_EQ(r.node("g_h"), (Record{{"op", "variable"},
                                     {"shape", IntList{1, 1, u}},
                                     {"np_tensor", NdArray::zeros(dtypes::float32, {1, 1, u})},
                                     {"dtype", dtypes::float32},
                                     {"output_shape", IntList{1, 1, u}}}));
    EXPECT_FALSE(r.has("blob"));
    TextList in_edges = {"x", "g_h"};
    for (const auto& role : kRoles) in_edges.push_back("g_" + role);
    EXPECT_EQ(r.in_from("g"), in_edges);
  }
}

TEST(ZIdudCudnnRNN, InitialStateFromTheModel) {
  {
    // A constant state becomes a variable with its values.
    GruModel m(3, 108);
    m.b.const_float("h", {1, 1, 4}, {1, 2, 3, 4});
    m.gru();
    Layers r(m.b);
    ASSERT_EQ(r.error_kind, "") << r.error_text;
    EXPECT_EQ(r.node("g").at("h"), Value("h"));
    EXPECT_EQ(r.node("h").at("op"), Value("variable"));
    EXPECT_EQ(r.node("h").at("np_tensor").as_array().to_doubles(), (std::vector<double>{1, 2, 3, 4}));
    EXPECT_FALSE(r.has("g_h"));
  }
  {
    // Any other producer is used as it is, also when it comes later in the file.
    GruModel m(3, 108);
    m.gru("h:0");
    m.b.data_input("h", {1, 1, 4});
    Layers r(m.b);
    ASSERT_EQ(r.error_kind, "") << r.error_text;
    EXPECT_EQ(r.node("g").at("h"), Value("h"));
    EXPECT_EQ(r.node("h").at("op"), Value("external"));
  }
  {
    // A state whose import fails is not replaced by zeros: the failure ends the import.
    GruModel m(3, 108);
    m.gru("bad");
    m.b.node("bad", "Sum", {"x", "x"});
    Layers r(m.b);
    EXPECT_EQ(r.error_kind, "ValueError");
    EXPECT_FALSE(r.has("g"));
  }
  {
    // Nor is the request to stop for training variables.
    GruModel m(3, 108);
    m.gru("w");
    m.b.node("w", "VariableV2");
    EXPECT_THROW(Layers{m.b}, ExitRequest);
  }
}

TEST(ZIdudCudnnRNN, ImportedTwiceEndsAsOnce) {
  // The GRU comes after its consumer: imported on demand, then again by the walk; the blob
  // comes last, so the walk imports it once more, unconnected.
  ZIdudModelBuilder b;
  b.node("after", "Relu", {"g"});
  set_output_shapes(b.data_input("x", {5, 2, 3}), {{5, 2, 3}});
  auto& g = b.node("g", "CudnnRNN", {"x", "none", "unused", "blob"});
  set_attr_string(g, "rnn_mode", "gru");
  b.const_float("blob", {108}, std::vector<float>(108, 1.0f));
  Layers r(b);
  ASSERT_EQ(r.error_kind, "") << r.error_text;
  EXPECT_FALSE(r.has("blob"));
  EXPECT_EQ(r.in_from("g").size(), 8u);
  EXPECT_EQ(r.node("after").at("output_shape"), Value(IntList{5, 2, 4}));
}

// The GRUs "g" and "g_w" both want the name "g_w_h": for g's new-gate weights and for
// g_w's zero state. Whichever the walk meets first keeps it; the other's node takes the
// next free name, and neither merges into the other's.
TEST(ZIdudCudnnRNN, DerivedNamesThatMeetStayApart) {
  for (const bool g_first : {true, false}) {
    SCOPED_TRACE(g_first);
    GruModel m(3, 108);
    for (const char* name : g_first ? std::vector<const char*>{"g", "g_w"} : std::vector<const char*>{"g_w", "g"}) {
      set_attr_string(m.b.node(name, "CudnnRNN", {"x", "none", "unused", "blob"}), "rnn_mode", "gru");
    }
    Layers r(m.b);
    ASSERT_EQ(r.error_kind, "") << r.error_text;
    const std::string weights = g_first ? "g_w_h" : "g_w_h_1";
    const std::string state = g_first ? "g_w_h_1" : "g_w_h";
    EXPECT_EQ(r.node("g").at("w_h"), Value(weights));
    EXPECT_EQ(r.node("g_w").at("h"), Value(state));
    EXPECT_EQ(r.node(weights).at("op"), Value("constant"));
    EXPECT_EQ(r.node(weights).at("shape"), Value(IntList{3, 4}));
    EXPECT_EQ(r.node(state).at("op"), Value("variable"));
    EXPECT_EQ(r.node(state).at("shape"), Value(IntList{1, 1, 4}));
  }
}

// "rnn_mode", "input_mode" and "direction" in any spelling case: skip_input (and auto_select
// where the GRU has as many units as inputs) gives the layer identity input weights, and where
// a blob fits both forms under auto_select, the recorded output shape settles the units.
TEST(ZIdudCudnnRNN, InputModes) {
  struct Case {
    const char* name;
    std::int64_t in, length;
    std::string input_mode, direction;
    IntList recorded;  // empty: no record
    std::int64_t units;
    bool identity;  // input weights the identity
    std::string rnn_mode = "gru";
  };
  const std::vector<Case> cases = {
      {"skip_input", 3, 45, "skip_input", "", {}, 3, true},
      {"SKIP_INPUT, unidirectional", 3, 45, "SKIP_INPUT", "UNIDIRECTIONAL", {}, 3, true},
      {"linear_input", 3, 108, "Linear_Input", "unidirectional", {}, 4, false},
      {"auto_select of another size", 3, 108, "auto_select", "", {}, 4, false},
      {"auto_select of as many units as inputs", 3, 45, "auto_select", "", {}, 3, true},
      {"auto_select settled by the record: input weights", 6, 144, "auto_select", "", {5, 2, 4}, 4, false},
      {"auto_select settled by the record: none", 6, 144, "auto_select", "", {-1, 2, 6}, 6, true},
      {"GRU in upper case", 3, 108, "linear_input", "Unidirectional", {}, 4, false, "GRU"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GruModel m(c.in, c.length);
    auto& g = m.gru("missing_state", c.rnn_mode);
    set_attr_string(g, "input_mode", c.input_mode);
    if (!c.direction.empty()) set_attr_string(g, "direction", c.direction);
    if (!c.recorded.empty()) set_output_shapes(g, {c.recorded});
    Layers r(m.b);
    ASSERT_EQ(r.error_kind, "") << r.error_text;
    const std::int64_t u = c.units;
    EXPECT_EQ(r.node("g").at("output_shape"), Value(IntList{5, 2, u}));
    // w_ir [in + u, 2u]: the input rows (reset, then update gate), and w_h [in, u].
    const std::vector<double> w_ir = r.node("g_w_ir").at("np_tensor").as_array().to_doubles();
    const std::vector<double> w_h = r.node("g_w_h").at("np_tensor").as_array().to_doubles();
    bool identity = true;
    for (std::int64_t i = 0; i < c.in; ++i) {
      for (std::int64_t j = 0; j < u; ++j) {
        const double want = i == j ? 1.0 : 0.0;
        identity = identity && w_h[static_cast<std::size_t>(i * u + j)] == want;
        for (std::int64_t gate = 0; gate < 2; ++gate) {
          identity = identity && w_ir[static_cast<std::size_t>(i * 2 * u + gate * u + j)] == want;
        }
      }
    }
    EXPECT_EQ(identity, c.identity);
  }
}

TEST(ZIdudCudnnRNN, Failures) {
  struct Case {
    const char* name;
    std::int64_t in, length;
    std::string mode;
    const char* kind;
    std::string text;
    std::function<void(zidud_ir::NodeDef&)> attributes = {};
  };
  const auto text = [](const char* key, const char* value) {
    return [key, value](zidud_ir::NodeDef& g) { set_attr_string(g, key, value); };
  };
  const std::vector<Case> cases = {
      {"LSTM", 3, 108, "LSTM", "ValueError",
       "CudnnRNN g: its attribute \"rnn_mode\" is \"LSTM\"; the converter reads a GRU only (gru)"},
      {"no mode", 3, 108, "", "ValueError",
       "CudnnRNN g: its attribute \"rnn_mode\" is absent (lstm by default); the converter reads a GRU only (gru)"},
      {"mode not ASCII", 3, 108, "gr\xc3\xbc", "ValueError", "The rnn_mode of CudnnRNN g is not ASCII text"},
      {"blob that no hidden size fits", 3, 107, "gru", "ValueError",
       "CudnnRNN g (no \"input_mode\", so linear_input): a GRU parameter blob of 107 values fits no hidden size for 3 "
       "input features (3·u·in + 3·u² + 6·u values are needed)"},
      // Its blob holds both directions' weights; beside a blob of one direction's it would
      // have converted as one.
      {"both directions", 3, 108, "gru", "ValueError",
       "CudnnRNN g: its attribute \"direction\" is \"bidirectional\"; the converter reads a GRU of one direction "
       "(unidirectional) only",
       text("direction", "bidirectional")},
      {"a direction that is no text", 3, 108, "gru", "ValueError",
       "CudnnRNN g: its attribute \"direction\" holds the integer 1; it takes text",
       [](zidud_ir::NodeDef& g) { set_attr_int(g, "direction", 1); }},
      {"an input mode of no kind", 3, 108, "gru", "ValueError",
       "CudnnRNN g: its attribute \"input_mode\" is \"linear\", which is none of linear_input, skip_input and "
       "auto_select",
       text("input_mode", "linear")},
      {"skip_input beside a blob with input weights", 3, 108, "gru", "ValueError",
       "CudnnRNN g (\"input_mode\" Skip_Input): a GRU parameter blob of 108 values does not fit a GRU that takes its 3 "
       "input features as they are (as many units as input features: 3·u² + 6·u = 45 values are needed)",
       text("input_mode", "Skip_Input")},
      // 3 units over 3 inputs with input weights: auto_select would take the input as it is.
      {"auto_select beside a blob that fits neither form", 3, 72, "gru", "ValueError",
       "CudnnRNN g: with \"input_mode\" auto_select, its parameter blob of 72 values fits no GRU over its 3 input "
       "features",
       text("input_mode", "auto_select")},
      // 144 values: 4 units over 6 inputs with input weights, or 6 units taking them as they
      // are; the record leaves the units open.
      {"auto_select beside a blob that fits both forms", 6, 144, "gru", "ValueError",
       "CudnnRNN g: with \"input_mode\" auto_select, its parameter blob of 144 values fits a GRU of 4 units over its "
       "6 input features and one that takes them as they are (6 units), and its recorded output shape does not say "
       "which",
       text("input_mode", "AUTO_SELECT")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GruModel m(c.in, c.length);
    auto& g = m.gru("h", c.mode);
    if (c.attributes) c.attributes(g);
    Layers r(m.b);
    EXPECT_EQ(r.error_kind, c.kind);
    EXPECT_EQ(r.error_text.substr(0, c.text.size()), c.text);
    EXPECT_FALSE(r.has("g"));
    EXPECT_FALSE(r.has("g_w_ir"));
  }
  // A blob that is computed by the model, not a constant.
  ZIdudModelBuilder b;
  set_output_shapes(b.data_input("x", {5, 2, 3}), {{5, 2, 3}});
  set_output_shapes(b.data_input("blob", {108}), {{108}});
  set_attr_string(b.node("g", "CudnnRNN", {"x", "h", "u", "blob"}), "rnn_mode", "gru");
  Layers r(b);
  EXPECT_EQ(r.error_kind, "ValueError");
  EXPECT_EQ(r.error_text, "CudnnRNN g: its parameter blob operand is not a constant");
}

}  // namespace
}  // namespace kestrova_qnf::zidud_test
