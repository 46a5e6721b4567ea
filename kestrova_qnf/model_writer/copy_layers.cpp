// Copy layers: the host asks for the output of a source layer to be copied into a target
// that becomes a zero-initialised variable kept alive for the whole run. A model input that
// becomes the state is no input of the file (model_graph::hold_input_as_state), said on
// standard error. The target is the
// model's state from the start: the reader (or, for a constant it did not hold so, the passes
// before their first row) made it a variable that every layer reading it reads, which nothing
// folded, copied or laid out apart (LayersAsked, core/model_graph.hpp; run() hands the pairs
// to the passes). A pair that cannot be copied (a layer the model does not have, a target
// that is not a constant, variable or model input, a target another pair copies into already,
// shapes that differ, two element types or grids: the copy writes its source's stored elements
// as they are) is refused: the file would lack the copy asked for. A target that a reader holds
// in another order than its source (a convolution's filter: "copy_source_axes",
// conversion_rules/state_layout.hpp) takes the source through a transposition into its order. A constant or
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
#include "kestrova_qnf/model_writer/identity_record.hpp"
#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"

namespace kestrova_qnf {

namespace {

// "ks_<source>_copy", or with "_1", "_2" ... appended when a node of that name exists
// already (a second pair with the same source, or an unrelated node): adding a node under
// an existing name would merge into that node and lose the earlier copy.
std::string copy_node_name(const DriverInterface& driver, const std::string& source) {
  return model_graph::unique_node_name(driver, "ks_" + source + "_copy");
}

// The transposition of `source` by `axes` into the order its copy's target holds the model's
// tensor in ("copy_source_axes"), "<source>_ks_laid_out" or the next free name:
// a layer of the source's type and grid, whose axis of several scales moves with its axis.
std::string lay_out_source(DriverInterface& driver, const std::string& source, const IntList& axes) {
  Graph& g = driver.kx_nx_graph;
  Record record = identity_record(driver, source, Record{{"op", "transpose"}, {"input", source}, {"axes", axes}});
  const IntList shape = record.at("output_shape").to_int_list();
  IntList laid;
  for (const std::int64_t a : axes) laid.push_back(checked_at(shape, a, "copy source shape"));
  record.set("output_shape", laid);
  if (Value* axis = record.get("quant_axis")) {
    const std::int64_t rank = static_cast<std::int64_t>(axes.size());
    const std::int64_t from = (axis->to_int() % rank + rank) % rank;
    *axis = static_cast<std::int64_t>(std::find(axes.begin(), axes.end(), from) - axes.begin());
  }
  const std::string name = model_graph::unique_node_name(driver, source + "_ks_laid_out");
  g.add_node(name, std::move(record));
  g.add_edge(source, name);
  return name;
}

// The element type the file holds a node's values in: a constant's or variable's array's (float64
// held as float32), else its datatype (float32 where it names none).
DType held_type(const DriverInterface& driver, const std::string& name) {
  DType type = dtypes::float32;
  if (const NdArray* values = driver.tensor_dict.get(name)) {
    type = values->dtype();
  } else if (const Value* datatype = driver.kx_nx_graph.node(name).get("datatype")) {
    if (datatype->is_dtype()) type = datatype->as_dtype();
    if (datatype->is_text() && !DType::try_from_name(datatype->as_text(), type)) type = dtypes::float32;
  }
  return type == dtypes::float64 ? dtypes::float32 : type;
}

// What a copy moves of a node: "int8 values on the grid of scale [0.01], zero point [0]" (and
// ", axis n"), or "float32 values". A copy writes its source's stored elements into its target
// as they are: a pair carries the source's values only where the two texts agree.
std::string held_values(const DriverInterface& driver, const std::string& name) {
  const DType type = held_type(driver, name);
  const Record& node = driver.kx_nx_graph.node(name);
  const Value* scale = node.get("quant_scale");
  const Value* zero = node.get("zero_point");
  if (!type.is_integer() || scale == nullptr || zero == nullptr) return type.name() + " values";
  const DoubleList scales = scale->is_number() ? DoubleList{scale->to_double()} : scale->to_double_list();
  const IntList points = zero->is_number() ? IntList{zero->to_int()} : zero->to_int_list();
  // An axis means something beside several scales only.
  const Value* axis = scales.size() > 1 ? node.get("quant_axis") : nullptr;
  return fmt::format("{} values on the grid of scale [{}], zero point [{}]{}", type.name(), fmt::join(scales, ", "),
                     fmt::join(points, ", "),
                     axis != nullptr && axis->is_number() ? fmt::format(", axis {}", axis->to_int()) : "");
}

// The values a state of `shape` starts from: real zeros in the type and grid the file holds it
// in (`type`; stored integers on a grid are its zero points, along its axis where it has several).
NdArray zeros_held_as(const Record& node, DType type, const IntList& shape) {
  const Value* zero = node.get("zero_point");
  if (!type.is_integer() || zero == nullptr || !node.contains("quant_scale")) return NdArray::zeros(type, shape);
  if (zero->is_number()) return NdArray::full(type, shape, static_cast<double>(zero->to_int()));
  const IntList points = zero->to_int_list();
  const Value* axis = node.get("quant_axis");
  const std::int64_t rank = static_cast<std::int64_t>(shape.size());
  Shape along(shape.size(), 1);
  if (points.size() == 1 || axis == nullptr || rank == 0) return NdArray::full(type, shape, static_cast<double>(points.at(0)));
  along.at(static_cast<std::size_t>((axis->to_int() % rank + rank) % rank)) = static_cast<std::int64_t>(points.size());
  return astype(broadcast_to(NdArray::from_vector(points, along), shape), type);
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
    const IntList target_shape = target_node.at("output_shape").to_int_list();
    // A state laid out for convolutions takes its source laid out alike (the reader compared the
    // pair in the model's shapes and gave the axes).
    std::string copied = source;
    if (const Value* axes = target_node.get("copy_source_axes")) {
      copied = lay_out_source(graph, source, axes->to_int_list());
      target_node.erase("copy_source_axes");
    }
    const IntList source_shape = g.node(copied).at("output_shape").to_int_list();
    if (source_shape != target_shape) {
      refuse(fmt::format("{} has the shape [{}] and {} the shape [{}]", source, fmt::join(source_shape, ", "), target,
                         fmt::join(target_shape, ", ")));
    }
    // One element type on one grid, as the copy writes the source's elements as they are.
    if (held_values(graph, copied) != held_values(graph, target)) {
      refuse(fmt::format("{} holds {} and {} {}; a copy writes its source's stored elements into its target as they "
                         "are, so the two must hold one element type on one grid",
                         source, held_values(graph, copied), target, held_values(graph, target)));
    }
    const DType target_type = held_type(graph, target);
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
    graph.tensor_dict.set(target, zeros_held_as(target_node, target_type, target_shape));
    target_node.set("op", "variable");
    if (std::find(save_layers.begin(), save_layers.end(), target) == save_layers.end()) {
      save_layers.push_back(target);
    }
    const std::string copy_name = copy_node_name(graph, source);
    g.add_node(copy_name, Record{{"op", "copy"},
                                 {"input", copied},
                                 {"target", target},
                                 {"output_shape", source_shape}});
    g.add_edge(copied, copy_name);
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
