// GRU: the layer unrolled over its time steps into primitive nodes.
//
// For step t, with x the step's input rows ([batch, input]) and H the previous state:
//   z  = sigmoid(x.Wz + H.Rz + (Wbz + Rbz))
//   r  = sigmoid(x.Wr + H.Rr + (Wbr + Rbr))
//   h  = tanh(x.Wh + (r * H).Rh + Rbh + Wbh)      linear_before_reset 0
//   h  = tanh(x.Wh + r * (H.Rh + Rbh) + Wbh)      otherwise
//   H' = (1 - z) * h + z * H
// The gate blocks of W and R are stored transposed, so that each product is a plain "dense"
// node without bias. The nodes of a step come from the row tables below.
//
// Only the forward direction with the standard activations is built: a reverse or
// bidirectional layer, other activations, a cell clip, the batch-first layout and sequence
// lengths shorter than the input are refused rather than built as something else. B and
// initial_h may be left out (zeros). The sizes are checked against W, R, B and initial_h
// before anything is added, and the number of steps is bounded.
#include <fmt/format.h>

#include <array>
#include <utility>

#include "kestrova_qnf/core/allocation_budget.hpp"
#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/onnx_reader/importers/importers.hpp"
#include "kestrova_qnf/onnx_reader/importers/operand_steps.hpp"

namespace kestrova_qnf::onnx_reader {

namespace {

// Steps of one layer: each adds 23 nodes, so a longer sequence is no model to unroll.
constexpr std::int64_t kMaxSteps = 65536;
// What the records of one step take, roughly, charged to the conversion's budget so that a
// small file cannot ask for a huge graph.
constexpr std::uint64_t kStepBytes = 23 * 2048;

// The constants (and the initial state) that every step shares.
enum Shared { ones, init_h, wz, wr, wh, rz, rr, rh, bz, br, bwh, brh, kShared };
constexpr std::array<const char*, kShared> kSharedSuffix = {
    "_ks_gru_ones", "_ks_gru_init_h", "_ks_wz", "_ks_wr", "_ks_wh",  "_ks_rz",
    "_ks_rr",       "_ks_rh",         "_ks_bz", "_ks_br", "_ks_bwh", "_ks_brh"};

// An operand of a step node: an earlier row of the same step, the previous state or a
// shared node.
struct Ref {
  enum Kind { none, row, previous, shared } kind = none;
  int index = 0;
};
constexpr Ref kNone{};
constexpr Ref kPrevious{Ref::previous};
constexpr Ref row(int n) { return {Ref::row, n}; }
constexpr Ref shared(Shared s) { return {Ref::shared, s}; }

struct Row {
  int number;  // rows 1 and 2 slice and reshape the step's input rows
  const char* suffix;
  const char* op;
  Ref a, b;  // A and B of "dense"; x and y of the others (no y for sigmoid and tanh)
};

constexpr Row kGates[] = {
    {3, "_ks_gru_zt1_", "dense", row(2), shared(wz)},
    {4, "_ks_gru_zt2_", "dense", kPrevious, shared(rz)},
    {5, "_ks_gru_zt3_", "add", row(3), row(4)},
    {6, "_ks_gru_zt4_", "add", row(5), shared(bz)},
    {7, "_ks_gru_zt_", "sigmoid", row(6), kNone},
    {8, "_ks_gru_rt1_", "dense", row(2), shared(wr)},
    {9, "_ks_gru_rt2_", "dense", kPrevious, shared(rr)},
    {10, "_ks_gru_rt3_", "add", row(8), row(9)},
    {11, "_ks_gru_rt4_", "add", row(10), shared(br)},
    {12, "_ks_gru_rt_", "sigmoid", row(11), kNone},
    {13, "_ks_gru_ht1_", "dense", row(2), shared(wh)},
};
// Rows 14 to 16: the reset gate before the product with Rh (linear_before_reset 0) ...
constexpr Row kResetBeforeProduct[] = {
    {14, "_ks_gru_ht2_", "mul", row(12), kPrevious},
    {15, "_ks_gru_ht3_", "dense", row(14), shared(rh)},
    {16, "_ks_gru_ht4_", "add", row(15), shared(brh)},
};
// ... or after it.
constexpr Row kResetAfterProduct[] = {
    {14, "_ks_gru_ht2_", "dense", kPrevious, shared(rh)},
    {15, "_ks_gru_ht3_", "add", row(14), shared(brh)},
    {16, "_ks_gru_ht4_", "mul", row(12), row(15)},
};
constexpr Row kUpdate[] = {
    {17, "_ks_gru_ht5_", "add", row(13), row(16)},
    {18, "_ks_gru_ht6_", "add", row(17), shared(bwh)},
    {19, "_ks_gru_ht_", "tanh", row(18), kNone},
    {20, "_ks_gru_Ht1_", "sub", shared(ones), row(7)},
    {21, "_ks_gru_Ht2_", "mul", row(20), row(19)},
    {22, "_ks_gru_Ht3_", "mul", row(7), kPrevious},
    {23, "_ks_gru_Ht_", "add", row(21), row(22)},
};
constexpr int kRows = 23;

[[noreturn]] void refuse(const onnx::NodeProto& node, const std::string& why) {
  throw ValueError(fmt::format("{}: {}", node_label(node), why));
}

void expect_shape(const onnx::NodeProto& node, const char* what, const Shape& shape,
                  const IntList& expected) {
  bool ok = shape.size() == expected.size();
  for (std::size_t i = 0; ok && i < shape.size(); ++i) {
    ok = expected[i] < 0 || shape[i] < 0 || shape[i] == expected[i];
  }
  if (!ok) {
    refuse(node, fmt::format("{} has shape [{}]; the layer needs [{}]", what,
                             fmt::join(shape, ", "), fmt::join(expected, ", ")));
  }
}

// What the layer's attributes may hold: the defaults, which are what the nodes compute.
void check_supported(const onnx::NodeProto& node) {
  const std::string direction = attribute_text(node, "direction", "forward");
  if (direction != "forward") refuse(node, "direction \"" + direction + "\" is not supported");
  for (const auto& a : node.attribute()) {
    if (a.name() == "activations") {
      const std::vector<std::string> given(a.strings().begin(), a.strings().end());
      if (given != std::vector<std::string>{"Sigmoid", "Tanh"}) {
        refuse(node, fmt::format("activations [{}] are not supported; only Sigmoid and Tanh",
                                 fmt::join(given, ", ")));
      }
    }
    if (a.name() == "clip") refuse(node, "a cell clip is not supported");
  }
  if (attribute_int(node, "layout", 0) != 0)
    refuse(node, "the batch-first layout is not supported");
}

// The rows [k * rows, (k + 1) * rows) of a two-dimensional array.
NdArray block(const NdArray& a, std::int64_t k, std::int64_t rows) {
  return slice(a, {SliceSpec{k * rows, (k + 1) * rows, 1}});
}

// The layer as the node gives it, checked: its operands, its sizes and its options.
struct GruLayer {
  std::string base;  // the last hidden state's name: every node of the layer is named after it
  std::string x_name;
  const Record* w_node = nullptr;
  const Record* r_node = nullptr;
  const Record* b_node = nullptr;
  const Record* h0 = nullptr;
  const IntList* h0_shape = nullptr;
  Value x_type;
  std::int64_t steps = 0, batch = 0, input = 0, hidden = 0, gates = 0;
  bool linear_before_reset = false;
};

// Reads and checks every operand and size before anything is added; charges the unrolled
// steps to the conversion's budget.
GruLayer read_layer(ONNXImporter& reader, const onnx::NodeProto& node) {
  GruLayer layer;
  layer.base = output_name(node, 1);
  if (layer.base.empty()) {
    refuse(node,
           "its last hidden state (output 1) has no name; the layer's nodes are named "
           "after it");
  }
  layer.x_name = input_name(node, 0);
  const Record& x = operand(reader, node, 0);
  layer.w_node = &operand(reader, node, 1);
  layer.r_node = &operand(reader, node, 2);
  layer.b_node = optional_operand(reader, node, 3);
  const Record* lens = optional_operand(reader, node, 4);
  layer.h0 = optional_operand(reader, node, 5);
  check_supported(node);

  const IntList& x_shape = shape_of(x);
  layer.x_type = x.at("datatype");
  if (x_shape.size() != 3) {
    refuse(node, fmt::format("the sequence has shape [{}]; the layer needs [steps, batch, input]",
                             fmt::join(x_shape, ", ")));
  }
  layer.steps = x_shape[0];
  layer.batch = x_shape[1];
  if (layer.steps < 1 || layer.steps > kMaxSteps) {
    refuse(node, fmt::format("a sequence of {} steps cannot be unrolled (1 to {})", layer.steps,
                             kMaxSteps));
  }
  const std::pair<const Record*, const char*> weights[] = {
      {layer.w_node, "W"}, {layer.r_node, "R"}, {layer.b_node, "B"}};
  for (std::size_t k = 0; k < 3; ++k) {
    const auto& [weight, role] = weights[k];
    if (weight != nullptr && !weight->contains("np_tensor")) {
      refuse(node, fmt::format("its weights {} ('{}') are computed by the model, not constants",
                               role, input_name(node, static_cast<int>(k) + 1)));
    }
  }
  const NdArray& w = layer.w_node->at("np_tensor").as_array();
  const NdArray& r = layer.r_node->at("np_tensor").as_array();
  layer.h0_shape = layer.h0 ? &layer.h0->at("output_shape").as_int_list() : nullptr;

  std::int64_t hidden = r.ndim() == 3 ? r.shape()[2] : -1;
  if (layer.h0_shape && !layer.h0_shape->empty()) hidden = layer.h0_shape->back();
  hidden = attribute_int(node, "hidden_size", hidden);
  if (hidden < 1) refuse(node, fmt::format("hidden size {}", hidden));
  layer.hidden = hidden;
  layer.gates = checked_mul(3, hidden, "GRU weight rows");
  layer.input = w.ndim() == 3 ? w.shape()[2] : -1;
  expect_shape(node, "W", w.shape(), {1, layer.gates, x_shape[2]});
  expect_shape(node, "R", r.shape(), {1, layer.gates, hidden});
  if (layer.b_node) {
    expect_shape(node, "B", layer.b_node->at("np_tensor").as_array().shape(),
                 {1, checked_mul(2, layer.gates, "GRU bias length")});
  }
  if (layer.h0_shape) expect_shape(node, "initial_h", *layer.h0_shape, {1, layer.batch, hidden});
  if (lens) {
    const Value* given = lens->get("np_tensor");
    for (const std::int64_t n : given ? given->as_array().to_ints() : IntList{-1}) {
      if (n != layer.steps) {
        refuse(node, fmt::format("sequence lengths other than the {} steps of the input are not "
                                 "supported",
                                 layer.steps));
      }
    }
  }
  if (AllocationBudget* budget = current_budget()) {
    budget->charge(static_cast<std::uint64_t>(layer.steps) * kStepBytes, [&] {
      return fmt::format("the {} unrolled steps of GRU '{}'", layer.steps, layer.base);
    });
  }
  layer.linear_before_reset = attribute_int(node, "linear_before_reset", 0) != 0;
  return layer;
}

using SharedNames = std::array<std::string, kShared>;

// The nodes every step reads: ones, the initial state, the transposed gate blocks of W and
// R, and the summed biases.
SharedNames add_shared_nodes(ONNXImporter& reader, const onnx::NodeProto& node,
                             const GruLayer& layer) {
  Graph& g = reader.nxgraph;
  const DType x_type = layer.x_type.as_dtype();
  SharedNames shared_name;
  for (int s = 0; s < kShared; ++s)
    shared_name[s] = model_graph::unique_node_name(g, layer.base + kSharedSuffix[s],
                                                   reader.model_tensor_names());
  add_constant(reader, shared_name[ones], NdArray::ones(dtypes::float32, {1, layer.hidden}),
               x_type);
  if (layer.h0) {
    const std::string& h0_name = input_name(node, 5);
    const IntList& h0_shape = *layer.h0_shape;
    model_graph::add_node_with_operands(
        g, shared_name[init_h],
        Record{{"op", "reshape"},
               {"input", h0_name},
               {"datatype", layer.x_type},
               {"format", "none"},
               {"output_shape",
                IntList{checked_mul(h0_shape[0], h0_shape[1], "GRU state shape"), h0_shape[2]}}},
        {h0_name});
  } else {
    const std::int64_t rows = layer.batch >= 0 ? layer.batch : reader.batch;
    add_constant(reader, shared_name[init_h],
                 NdArray::zeros(dtypes::float32, {rows, layer.hidden}), x_type);
  }
  const NdArray& w = layer.w_node->at("np_tensor").as_array();
  const NdArray w2 = reshape(w, {layer.gates, layer.input});
  const NdArray r2 = reshape(layer.r_node->at("np_tensor").as_array(), {layer.gates, layer.hidden});
  for (int k = 0; k < 3; ++k) {
    add_constant(reader, shared_name[wz + k], transpose(block(w2, k, layer.hidden)),
                 layer.w_node->at("datatype").as_dtype());
  }
  for (int k = 0; k < 3; ++k) {
    add_constant(reader, shared_name[rz + k], transpose(block(r2, k, layer.hidden)),
                 layer.r_node->at("datatype").as_dtype());
  }
  const NdArray b = layer.b_node
                        ? reshape(layer.b_node->at("np_tensor").as_array(), {2 * layer.gates})
                        : NdArray::zeros(w.dtype(), {2 * layer.gates});
  const DType b_type = layer.b_node ? layer.b_node->at("datatype").as_dtype()
                                    : layer.w_node->at("datatype").as_dtype();
  const auto run = [&](std::int64_t k) { return block(b, k, layer.hidden); };
  add_constant(reader, shared_name[bz], add(run(0), run(3)), b_type);
  add_constant(reader, shared_name[br], add(run(1), run(4)), b_type);
  add_constant(reader, shared_name[bwh], run(2), b_type);
  add_constant(reader, shared_name[brh], run(5), b_type);
  return shared_name;
}

// The nodes of step t, from the state `previous`; returns the step's new state.
std::string add_step(ONNXImporter& reader, const GruLayer& layer, const SharedNames& shared_name,
                     const std::string& previous, std::int64_t t) {
  Graph& g = reader.nxgraph;
  const IntList state_shape{layer.batch, layer.hidden};
  const std::string step = std::to_string(t);
  std::array<std::string, kRows + 1> at;  // node name of each row of this step
  const auto resolve = [&](const Ref& ref) -> const std::string& {
    switch (ref.kind) {
      case Ref::row: return at[static_cast<std::size_t>(ref.index)];
      case Ref::previous: return previous;
      default: return shared_name[static_cast<std::size_t>(ref.index)];
    }
  };
  const auto add_rows = [&](const auto& rows) {
    for (const Row& row_def : rows) {
      at[static_cast<std::size_t>(row_def.number)] = model_graph::unique_node_name(
          g, layer.base + row_def.suffix + step, reader.model_tensor_names());
    }
    for (const Row& row_def : rows) {
      const std::string& name = at[static_cast<std::size_t>(row_def.number)];
      const bool dense = std::string_view(row_def.op) == "dense";
      Record keys{{"op", row_def.op}, {dense ? "A" : "x", resolve(row_def.a)}};
      if (row_def.b.kind != Ref::none) keys.set(dense ? "B" : "y", resolve(row_def.b));
      keys.set("datatype", layer.x_type);
      keys.set("format", "none");
      keys.set("output_shape", state_shape);
      std::vector<std::string> operands{resolve(row_def.a)};
      if (row_def.b.kind != Ref::none) operands.push_back(resolve(row_def.b));
      model_graph::add_node_with_operands(g, name, keys, operands);
    }
  };
  at[1] = model_graph::unique_node_name(g, layer.base + "_ks_gru_inp_slice_" + step,
                                        reader.model_tensor_names());
  model_graph::add_node_with_operands(g, at[1],
                                      Record{{"op", "slice"},
                                             {"input", layer.x_name},
                                             {"axes", IntList{0, 1, 2}},
                                             {"begin", IntList{t, 0, 0}},
                                             {"end", IntList{t + 1, layer.batch, layer.input}},
                                             {"strides", IntList{1, 1, 1}},
                                             {"datatype", layer.x_type},
                                             {"format", "none"},
                                             {"output_shape", IntList{1, layer.batch, layer.input}}},
                                      {layer.x_name});
  at[2] = model_graph::unique_node_name(g, layer.base + "_ks_gru_inp_reshape_" + step,
                                        reader.model_tensor_names());
  model_graph::add_node_with_operands(g, at[2],
                                      Record{{"op", "reshape"},
                                             {"input", at[1]},
                                             {"datatype", layer.x_type},
                                             {"format", "none"},
                                             {"output_shape", IntList{layer.batch, layer.input}}},
                                      {at[1]});
  add_rows(kGates);
  if (layer.linear_before_reset) {
    add_rows(kResetAfterProduct);
  } else {
    add_rows(kResetBeforeProduct);
  }
  add_rows(kUpdate);
  return at[kRows];
}

// The last hidden state (output 1) and, when the model reads it, the whole sequence of
// states (output 0, [steps, 1, batch, hidden]).
void add_outputs(ONNXImporter& reader, const onnx::NodeProto& node, const GruLayer& layer,
                 const std::vector<std::string>& states) {
  Graph& g = reader.nxgraph;
  model_graph::add_node_with_operands(g, layer.base,
                                      Record{{"op", "reshape"},
                                             {"input", states.back()},
                                             {"datatype", layer.x_type},
                                             {"format", "none"},
                                             {"output_shape", IntList{1, layer.batch, layer.hidden}}},
                                      {states.back()});
  const std::string& y_name = output_name(node, 0);
  if (y_name.empty()) return;  // the model leaves the whole sequence out
  std::string y_input = states[1];
  if (layer.steps >= 2) {
    y_input = model_graph::unique_node_name(g, y_name + "_ks_gru_concat",
                                            reader.model_tensor_names());
    const TextList values(states.begin() + 1, states.end());
    model_graph::add_node_with_operands(
        g, y_input,
        Record{{"op", "concat"},
               {"values", values},
               {"axis", 0},
               {"datatype", layer.x_type},
               {"format", "none"},
               {"output_shape",
                IntList{layer.batch < 0 ? -1 : checked_mul(layer.steps, layer.batch, "GRU sequence"),
                        layer.hidden}}},
        values);
  }
  model_graph::add_node_with_operands(
      g, y_name,
      Record{{"op", "reshape"},
             {"input", y_input},
             {"datatype", layer.x_type},
             {"format", "none"},
             {"output_shape", IntList{layer.steps, 1, layer.batch, layer.hidden}}},
      {y_input});
}

}  // namespace

void import_GRU(ONNXImporter& reader, const onnx::NodeProto& node) {
  const GruLayer layer = read_layer(reader, node);
  const SharedNames shared_name = add_shared_nodes(reader, node, layer);
  std::vector<std::string> states{shared_name[init_h]};
  for (std::int64_t t = 0; t < layer.steps; ++t) {
    states.push_back(add_step(reader, layer, shared_name, states.back(), t));
  }
  add_outputs(reader, node, layer, states);
}

}  // namespace kestrova_qnf::onnx_reader
