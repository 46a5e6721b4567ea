// CudnnRNN in GRU mode: one "cudnn_gru" node whose hidden size comes from the length of
// the parameter blob, which conversion_rules/gru_weights.hpp splits into six weight and bias constants,
// and a "slice" node "<name>:1" of its last step, the final state (output 1).
//
// The text modes "rnn_mode" (absent: lstm), "direction" (absent: unidirectional) and
// "input_mode" (absent: linear_input) are read in any spelling case, by one reader; a mode
// the converter does not read is refused naming the node, the attribute and the value: a
// GRU over both directions (the layer runs one), an LSTM or plain RNN. "skip_input" hands
// the input to the gates as it is (the blob holds no input weights; the layer gets identity
// ones); "auto_select" is skip_input where the GRU has as many units as input features, else
// linear_input, and where the blob fits both, the recorded output shape says which (else it
// is refused naming the node). A blob that fits no GRU of its input mode is refused naming
// the node and the mode.
//
// An initial state that the model gives as a Const is the layer's variable, starting from
// the Const's values; settle_gru_states decides that once the walk is done, from the graph,
// as the walk imports a Const listed after its GRU again (as a constant).
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/conversion_rules/gru_weights.hpp"
#include "kestrova_qnf/core/index.hpp"
#include "kestrova_qnf/core/logger.hpp"
#include "kestrova_qnf/conversion_rules/weight_shapes.hpp"
#include "kestrova_qnf/zidud_reader/importers/layer_steps.hpp"
#include "kestrova_qnf/zidud_reader/importers/shape.hpp"

namespace kestrova_qnf::zidud_reader {

namespace {

constexpr int kInput = 0;
constexpr int kState = 1;
constexpr int kBlob = 3;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Whether input `idx` names a producer that get_node_from_graph finds: the node of the
// output it names, an IR node to import, or a node of the model graph by the name before
// ":" with "/read" dropped and the alias applied.
bool names_a_producer(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node, int idx) {
  if (idx >= dnn_node.input_size()) return false;
  auto [name, output] = ZIdudImporter::output_reference(dnn_node.input(idx), &reader.read_kept());
  if (reader.nxgraph.has_node(ZIdudImporter::output_node_name(name, output))) return true;
  if (reader.find_dnn_node(name) != nullptr) return true;
  if (auto it = reader.node_alias.find(name); it != reader.node_alias.end()) name = it->second;
  return reader.nxgraph.has_node(name);
}

// A text mode of a CudnnRNN node ("rnn_mode", "direction", "input_mode"), in lower case: the
// value given, in any spelling case, or `otherwise` (the mode the operator takes when the
// node gives none). One the converter does not read (none of `read`) is a ValueError naming
// the node, the attribute and the value, then `why`.
std::string rnn_text_mode(const zidud_ir::NodeDef& dnn_node, std::string_view key, std::string_view otherwise,
                          std::initializer_list<std::string_view> read, std::string_view why) {
  const std::optional<std::string> given = attr_text(dnn_node, {key});
  if (given && !std::all_of(given->begin(), given->end(), [](unsigned char c) { return c < 0x80; })) {
    throw ValueError(fmt::format("The {} of CudnnRNN {} is not ASCII text", key, dnn_node.name()));
  }
  const std::string mode = lower(given.value_or(std::string(otherwise)));
  if (std::find(read.begin(), read.end(), mode) != read.end()) return mode;
  const std::string value = given ? fmt::format("is \"{}\"", escape_log_text(*given, 64))
                                  : fmt::format("is absent ({} by default)", otherwise);
  throw ValueError(fmt::format("CudnnRNN {}: its attribute \"{}\" {}{}", dnn_node.name(), key, value, why));
}

// How the input reaches the gates, by "input_mode" (see the top of the file), for `in_units`
// input features and a blob of `length` values.
GruInput input_mode_of(const zidud_ir::NodeDef& dnn_node, std::int64_t in_units, std::int64_t length) {
  const std::string mode = rnn_text_mode(dnn_node, "input_mode", "linear_input",
                                         {"linear_input", "skip_input", "auto_select"},
                                         ", which is none of linear_input, skip_input and auto_select");
  if (mode == "linear_input") return GruInput::linear;
  if (mode == "skip_input") return GruInput::skip;
  // auto_select: the input goes as it is exactly where the GRU has as many units as inputs.
  const bool fits_skip = gru_blob_length(in_units, in_units, GruInput::skip) == length;
  std::optional<std::int64_t> linear_units;
  try {
    linear_units = gru_num_units(in_units, length);
  } catch (const ValueError&) {
  }
  const bool fits_linear = linear_units && *linear_units != in_units;
  if (fits_skip && fits_linear) {
    const auto& shapes = get_attr(dnn_node, "_output_shapes").list().shape();
    const std::int64_t recorded =
        shapes.empty() ? -1 : weight_shapes::dim_or_unknown(ZIdudImporter::tensor_shape_to_list(shapes.Get(0)), 2);
    if (recorded == in_units) return GruInput::skip;
    if (recorded == *linear_units) return GruInput::linear;
    throw ValueError(fmt::format("CudnnRNN {}: with \"input_mode\" auto_select, its parameter blob of {} values "
                                 "fits a GRU of {} units over its {} input features and one that takes them as "
                                 "they are ({} units), and its recorded output shape does not say which",
                                 dnn_node.name(), length, *linear_units, in_units, in_units));
  }
  if (fits_skip) return GruInput::skip;
  if (fits_linear) return GruInput::linear;
  throw ValueError(fmt::format("CudnnRNN {}: with \"input_mode\" auto_select, its parameter blob of {} values fits "
                               "no GRU over its {} input features (one of as many units as input features takes "
                               "them as they are: 3·u² + 6·u values; any other, 3·u·in + 3·u² + 6·u)",
                               dnn_node.name(), length, in_units));
}

void import_CudnnRNN(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  rnn_text_mode(dnn_node, "rnn_mode", "lstm", {"gru"}, "; the converter reads a GRU only (gru)");
  const std::string& n = dnn_node.name();
  rnn_text_mode(dnn_node, "direction", "unidirectional", {"unidirectional"},
                "; the converter reads a GRU of one direction (unidirectional) only");

  const Record& input_node = reader.get_node_from_graph(dnn_node, kInput);
  const std::string input = reader.gen_name(dnn_node.input(kInput));
  const IntList input_shape = model_graph::output_shape_of(input_node);
  const Record& blob_node = reader.get_node_from_graph(dnn_node, kBlob);
  const std::string blob = reader.gen_name(dnn_node.input(kBlob));
  const std::int64_t in_units = checked_at(input_shape, 2, "CudnnRNN " + n + " input shape");
  const std::int64_t length =
      checked_at(model_graph::output_shape_of(blob_node), 0, "CudnnRNN " + n + " parameter blob shape");
  // The hidden size fits the blob exactly (ValueError otherwise), so every array below is
  // no larger than the blob that the file holds.
  const GruInput input_mode = input_mode_of(dnn_node, in_units, length);
  const std::int64_t num_units = [&] {
    try {
      return gru_num_units(in_units, length, input_mode);
    } catch (const ValueError& e) {
      // The converter's text names neither the node nor the mode the blob was held against.
      const std::optional<std::string> given = attr_text(dnn_node, {"input_mode"});
      std::string why = e.what();
      if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
      throw ValueError(fmt::format("CudnnRNN {} ({}): {}", n,
                                   given ? fmt::format("\"input_mode\" {}", escape_log_text(*given, 64))
                                         : std::string("no \"input_mode\", so linear_input"),
                                   why));
    }
  }();
  const NdArray blob_tensor = constant_operand(blob_node, dnn_node, "parameter blob");

  // The initial state: the producer of input 1 when the model gives one (a constant one
  // becomes a variable after the walk: settle_gru_states), else zeros. Only a state that the
  // model does not name is made up; the import of one that it names may fail like any other.
  std::string state;
  if (names_a_producer(reader, dnn_node, kState)) {
    reader.get_node_from_graph(dnn_node, kState);
    state = reader.gen_name(dnn_node.input(kState));
  }

  const auto arrays =
      GRUWeightsConverter(in_units, num_units, input_mode).convert_cudnn_memblob_to_tf(blob_tensor, num_units, in_units);
  const IntList output_shape = {input_shape[0], input_shape[1], num_units};

  remove_if_unconsumed(reader.nxgraph, blob);
  std::vector<std::pair<std::string, std::string>> variable_nodes;  // lower-case key -> node
  for (const auto& [key, array] : arrays) {
    const std::string role = lower(key);
    const std::string node = reader.derived_node_name(n, n + "_" + role);
    const IntList shape = array.shape();
    reader.nxgraph.add_node(node, Record{{"op", "constant"},
                                         {"label", n + "/" + key},
                                         {"shape", shape},
                                         {"np_dtype", array.dtype()},
                                         {"np_tensor", array},
                                         {"output_shape", shape}});
    auto it = std::find_if(variable_nodes.begin(), variable_nodes.end(), [&](const auto& e) { return e.first == role; });
    if (it == variable_nodes.end()) variable_nodes.emplace_back(role, node);
  }
  if (state.empty()) {
    state = reader.derived_node_name(n, n + "_h");
    const IntList shape = {1, 1, num_units};
    reader.nxgraph.add_node(state, Record{{"op", "variable"},
                                          {"shape", shape},
                                          {"np_tensor", NdArray::zeros(dtypes::float32, shape)},
                                          {"dtype", dtypes::float32},
                                          {"output_shape", shape}});
  }
  auto role = [&](const char* key) {
    auto it = std::find_if(variable_nodes.begin(), variable_nodes.end(), [&](const auto& e) { return e.first == key; });
    if (it == variable_nodes.end()) throw KeyError(key);
    return it->second;
  };
  model_graph::add_node_with_operands(reader.nxgraph, n,
                                      Record{{"op", "cudnn_gru"},
                                             {"input", input},
                                             {"h", state},
                                             {"w_ir", role("w_ir")},
                                             {"b_ir", role("b_ir")},
                                             {"w_h", role("w_h")},
                                             {"b_wh", role("b_wh")},
                                             {"r_h", role("r_h")},
                                             {"b_rh", role("b_rh")},
                                             {"output_shape", output_shape}},
                                      {input, state});
  for (const auto& [key, node] : variable_nodes) reader.nxgraph.add_edge(node, n);

  // Output 1, the final state [1, B, u]: the last step of the sequence, for the consumers
  // that read "n:1" (removed after the walk when none does).
  const std::int64_t steps = input_shape[0];
  if (steps >= 1) {
    const std::string final_state = shape_steps::output_name(reader.nxgraph, dnn_node, 1, n);
    shape_steps::add_slice_node(reader.nxgraph, final_state, n, {0}, {steps - 1}, {steps},
                                {1, input_shape[1], num_units});
    reader.prune_if_unread(final_state);
  }
}

}  // namespace

void settle_gru_states(ZIdudImporter& reader) {
  for (const std::string& node : reader.nxgraph.nodes()) {
    const Record& gru = reader.nxgraph.node(node);
    if (!model_graph::op_is(gru, "cudnn_gru")) continue;
    const std::string& state = gru.at("h").as_text();
    if (!reader.nxgraph.has_node(state)) continue;
    Record& record = reader.nxgraph.node(state);
    if (model_graph::op_is(record, "constant")) record.set("op", "variable");
    // A state that a copy writes into is the GRU's own variable as well.
    record.erase("constant_state");
  }
}

ImporterTable gru_layer_importers() { return {{"CudnnRNN", &import_CudnnRNN}}; }

}  // namespace kestrova_qnf::zidud_reader
