// Copy layers: the host asks for the output of a source layer to be copied into a target
// that becomes a zero-initialised variable kept alive for the whole run. A model input that
// becomes the state is no input of the file (model_graph::hold_input_as_state), said on
// standard error. The target is the
// model's state from the start: the reader (or, for a constant it did not hold so, the passes
// before their first row) made it a variable that every layer reading it reads, which nothing
// folded, copied or laid out apart (LayersAsked, core/model_graph.hpp; run() hands the pairs
// to the passes). A pair that cannot be copied (a layer the model does not have, a target
// that is not a constant, variable or model input, a target another pair copies into already,
// shapes that differ) is refused: the file would lack the copy asked for. A constant or
// variable target that holds other values than float32 zeros loses them to the zeros, which
// the layers reading it read until a run has copied into it: said on standard error, a
// constant of the model as a constant (`constant_state`). (A variable comes from the model:
// the initial state of a recurrent layer, which a copy of its final state carries from run to
// run.)

#include <fmt/ranges.h>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/core/index.hpp"
#include "kestrova_qnf/model_writer/encoders/encoder_steps.hpp"
#include "kestrova_qnf/model_writer/encoders/encoder_table.hpp"
#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"

namespace kestrova_qnf {

namespace {

// "ks_<source>_copy", or with "_1", "_2" ... appended when a node of that name exists
// already (a second pair with the same source, or an unrelated node): adding a node under
// an existing name would merge into that node and lose the earlier copy.
std::string copy_node_name(const DriverInterface& driver, const std::string& source) {
  return model_graph::unique_node_name(driver, "ks_" + source + "_copy");
}

}  // namespace

void KestrovaExporter::add_copy() {
  Graph& g = graph.kx_nx_graph;
  // A pair that cannot be copied is refused: the file would lack the copy that was asked for.
  for (const auto& pair : copy_layers) {
    const auto refuse = [&pair](const std::string& why) { model_graph::refuse_copy_pair(pair, why); };
    const std::string& source = checked_at(pair, 0, "copy_layers pair");
    if (!g.has_node(source)) refuse(fmt::format("the model has no layer named {}", source));
    const std::string& target = checked_at(pair, 1, "copy_layers pair");
    if (!g.has_node(target)) refuse(fmt::format("the model has no layer named {}", target));
    Record& target_node = g.node(target);
    const std::string target_op = target_node.at("op").as_text();
    if (target_op != "constant" && target_op != "variable" && target_op != "external") {
      refuse(fmt::format("the target {} is {} layer; a copy writes into a constant, a variable or a model input",
                         target, with_article(target_op)));
    }
    for (const auto& node : g.nodes()) {
      const Record& copy = g.node(node);
      if (model_graph::op_is(copy, "copy") && copy.at("target").as_text() == target) {
        refuse(fmt::format("{} takes a copy of {} already; a target takes one copy", target,
                           copy.at("input").as_text()));
      }
    }
    const IntList source_shape = g.node(source).at("output_shape").to_int_list();
    const IntList target_shape = target_node.at("output_shape").to_int_list();
    if (source_shape != target_shape) {
      refuse(fmt::format("{} has the shape [{}] and {} the shape [{}]", source,
                                         fmt::join(source_shape, ", "), target, fmt::join(target_shape, ", ")));
    }
    const NdArray* values = graph.tensor_dict.get(target);
    const bool zeros_already = values != nullptr && values->dtype() == dtypes::float32 && !any(*values);
    // A constant of the model that the reader or the passes hold as the state already.
    const bool constant = target_op == "constant" || target_node.get_or("constant_state", false).truthy();
    target_node.erase("constant_state");
    // A model input is the state, no input of the file (the passes took it out of the inputs).
    model_graph::hold_input_as_state(graph, target);
    const bool model_input = target_node.get_or("input_state", false).truthy();
    target_node.erase("input_state");
    const TextList readers = g.successors(target);
    const std::string read_zeros =
        readers.empty() ? std::string()
                        : fmt::format(", and {} read{} zeros from it until a run has copied {} into it",
                                      fmt::join(readers, ", "), readers.size() == 1 ? "s" : "", source);
    if (model_input) {
      input_states.push_back(pair);
      print_warning(fmt::format("copy_layers (--copy-layers {}): the model input {} becomes the model's state, a "
                                "variable that starts as zeros and is no input of the file{}",
                                fmt::join(pair, ":"), target, read_zeros));
    } else if (!zeros_already) {
      print_warning(fmt::format("copy_layers (--copy-layers {}): the {} {} starts as zeros; its own values are not "
                                "kept{}",
                                fmt::join(pair, ":"), constant ? "constant" : "variable",
                                constant ? target + " becomes a variable that" : target, read_zeros));
    }
    graph.tensor_dict.set(target, NdArray::zeros(dtypes::float32, target_shape));
    target_node.set("op", "variable");
    if (std::find(save_layers.begin(), save_layers.end(), target) == save_layers.end()) {
      save_layers.push_back(target);
    }
    const std::string copy_name = copy_node_name(graph, source);
    g.add_node(copy_name, Record{{"op", "copy"},
                                 {"input", source},
                                 {"target", target},
                                 {"output_shape", source_shape}});
    g.add_edge(source, copy_name);
  }
}

LayerOffset KestrovaExporter::export_copy(BetterBuilder& builder, DriverInterface& /*graph*/,
                                          const LayersMap& layers, const std::string& name,
                                          Record& node, const AltName& alt_name) {
  const StringOffset layer_name = encoder_steps::layer_name(builder, name, alt_name);
  const Int32VectorOffset shape = encoder_steps::layer_shape(builder, node);
  const std::uint32_t source = layers.at(node.at("input").as_text());
  const std::uint32_t target = layers.at(node.at("target").as_text());
  // The target's index first: the runtime copies operand 1 into operand 0.
  builder.require_room(16);
  const UInt32VectorOffset inputs = builder.CreateVector(std::vector<std::uint32_t>{target, source});
  return encoder_steps::finish_layer(builder, {.op = qnfx::Op::copy,
                                               .name = layer_name,
                                               .shape = shape,
                                               .inputs = inputs,
                                               .block = encoder_steps::block_field(node)});
}

EncoderEntries core_encoders() { return {{"copy", &KestrovaExporter::export_copy}}; }

}  // namespace kestrova_qnf
