#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include <any>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/logger.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/core/rt.hpp"
#include "kestrova_qnf/model_writer/encoders/encoder_table.hpp"
#include "kestrova_qnf/model_writer/identity_record.hpp"

namespace kestrova_qnf {

KestrovaExporter::KestrovaExporter(DriverInterface& driver, std::string model_name,
                                   ExporterOptions options)
    : graph(driver),
      name(std::move(model_name)),
      mem_map(options.mem_map),
      opt_map(options.opt_map),
      save_map(std::move(options.save_map)),
      save_layers(options.save_layers ? std::move(*options.save_layers) : TextList{}),
      copy_layers(options.copy_layers ? std::move(*options.copy_layers) : std::vector<TextList>{}),
      svm(std::move(options.svm)),
      ext_constants(std::move(options.ext_constants)),
      labels(std::move(options.labels)),
      input_names(std::move(options.input_names)),
      output_names(std::move(options.output_names)),
      normalization(std::move(options.normalization)),
      alternate_input_error_message("The alternate input has a value greater than 32768") {
  // Each factory sees the handlers made before it in user_ops.
  set_up_user_handlers(options.user_ops, "KestrovaExporter", this, user_ops,
                       [](const UserOpHandler&) {});
}

namespace {
// A name with each line feed shown as "\n", for messages.
std::string line_feeds_shown(const std::string& name) {
  std::string shown;
  for (char c : name) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
  return shown;
}

// The names the model gives its outputs, by position (the driver's own list where it kept
// one, else the names of the nodes that deliver them).
const TextList& model_output_names(const DriverInterface& driver) {
  return driver.source_outputs.size() == driver.orig_outputs.size() ? driver.source_outputs : driver.orig_outputs;
}

}  // namespace

bool KestrovaExporter::settle_alternative_names(std::optional<TextList>& alt_names, const TextList& node_names,
                                                const TextList& own_names, std::string_view kind) {
  if (!alt_names || alt_names->empty()) {
    alt_names = own_names;
    return false;
  }
  // Names that cannot be given are refused: the file would hold other names than asked.
  const auto refuse = [&](const std::string& why) {
    throw ValueError(fmt::format("{}_names (--{}-names {}) cannot be applied: {}", kind, kind,
                                 line_feeds_shown(fmt::format("{}", fmt::join(*alt_names, ","))), why));
  };
  if (alt_names->size() != node_names.size()) {
    // The model inputs that copies write into are the model's state, no inputs of the file.
    TextList states;
    if (kind == "input") {
      for (const auto& pair : input_states) {
        states.push_back(fmt::format("{} is the model's state, which --copy-layers {} writes into", pair[1],
                                     fmt::join(pair, ":")));
      }
    }
    const std::string note =
        states.empty() ? std::string() : fmt::format(" ({}; a state is no input of the file)", fmt::join(states, ", "));
    refuse(fmt::format("it gives {} names and the {} {} {}s{}", alt_names->size(),
                       states.empty() ? "model has" : "file has", node_names.size(), kind, note));
  }
  for (std::size_t i = 0; i < alt_names->size(); ++i) {
    const std::string& alt = (*alt_names)[i];
    if (alt.empty()) refuse(fmt::format("{} {} is given an empty name", kind, own_names[i]));
    if (std::find(alt_names->begin(), alt_names->begin() + static_cast<std::ptrdiff_t>(i), alt) !=
        alt_names->begin() + static_cast<std::ptrdiff_t>(i)) {
      refuse(fmt::format("{} is given twice", line_feeds_shown(alt)));
    }
    // Another layer of that name would make two layers of one name; the node itself may
    // keep its own, and the tensor its name in the model (a clash with an input of that
    // name is said when the layers are named).
    const bool external_constant =
        ext_constants && std::any_of(ext_constants->begin(), ext_constants->end(),
                                     [&alt](const auto& constant) { return constant.first == alt; });
    if ((alt != node_names[i] && alt != own_names[i] && graph.kx_nx_graph.has_node(alt)) || external_constant) {
      refuse(fmt::format("the model has a layer named {} already", line_feeds_shown(alt)));
    }
    // The "outputs" resource holds one output name per line: a line feed inside a name
    // would split it into names that do not exist.
    if (kind == "output" && alt.find('\n') != std::string::npos) {
      refuse(fmt::format("the output name {} holds a line feed", line_feeds_shown(alt)));
    }
  }
  if (*alt_names == own_names) {
    print_warning(fmt::format("{}_names (--{}-names): every name given is the model's own; the option "
                              "changes nothing",
                              kind, kind));
  }
  return true;
}

Record identity_record(const DriverInterface& driver, const std::string& source, Record copy) {
  const Record& from = driver.kx_nx_graph.node(source);
  copy.set("output_shape", from.at("output_shape"));
  if (const Value* format = from.get("format")) copy.set("format", *format);
  model_graph::copy_quant_keys(from, copy,
                               {.rule = model_graph::QuantKeyRule::kEachPresent, .with_datatype = true});
  const NdArray* values = driver.tensor_dict.get(source);
  if (!copy.contains("datatype") && values != nullptr && values->dtype() != dtypes::float32 &&
      values->dtype() != dtypes::float64) {
    copy.set("datatype", values->dtype());
  }
  return copy;
}

namespace {

// Adds an identity copy of `source`: a reshape to its own shape, on its grid and of its
// element type, named `base` or, where a node holds that name, the first free name after it.
// Returns the copy's node name.
std::string add_identity_copy(DriverInterface& driver, const std::string& source, const std::string& base) {
  Graph& g = driver.kx_nx_graph;
  const std::string name = model_graph::unique_node_name(g, base);
  g.add_node(name, identity_record(driver, source, Record{{"op", "reshape"}, {"input", source}}));
  g.add_edge(source, name);
  return name;
}

}  // namespace

void KestrovaExporter::deliver_outputs_apart_from_states(const TextList& output_layers) {
  Graph& g = graph.kx_nx_graph;
  if (!model_graph::holds_copies(g)) return;
  std::unordered_map<std::string, TextList> copy_into;  // state -> its pair
  for (const auto& [node, record] : g.nodes_with_data()) {
    if (model_graph::op_is(*record, "copy")) {
      // The pair as the host gave it (the copy may read its source through a transposition).
      const std::string& target = record->at("target").as_text();
      const TextList* pair = graph.layers_asked.copy_into(target);
      copy_into[target] = pair != nullptr ? *pair : TextList{record->at("input").as_text(), target};
    }
  }
  if (copy_into.empty()) return;
  for (const auto& output : output_layers) {
    // The output's layer and the reshapes it reads through, to the layer whose memory it is.
    TextList chain = {output};
    while (model_graph::op_is(g.node(chain.back()), "reshape") && chain.size() <= g.number_of_nodes()) {
      const Value* in = g.node(chain.back()).get("input");
      if (in == nullptr || !in->is_text() || !g.has_node(in->as_text())) break;
      chain.push_back(in->as_text());
    }
    const auto pair = copy_into.find(chain.back());
    if (pair == copy_into.end()) continue;
    const std::string& state = chain.back();
    const Record& state_node = g.node(state);
    if (chain.size() == 1) {
      model_graph::refuse_copy_pair(
          pair->second,
          fmt::format("{} is also delivered as the model output {}, which the file would deliver as the copy leaves "
                      "the state (a file's outputs are read when its run ends), not as this run's layers read it; "
                      "--output-names gives the output a name of its own",
                      state, line_feeds_shown(output)));
    }
    // The state read into memory of its own before the copy (a concat of the one part), which
    // the reshapes then read. A state of rank 0 is read as its one value of rank 1 (a reshape
    // on its memory), which a concat can join.
    const std::string& reader = chain[chain.size() - 2];
    std::string part = state;
    if (state_node.at("output_shape").to_int_list().empty()) {
      part = model_graph::unique_node_name(graph, state + "_ks_rank1");
      g.add_node(part, identity_record(graph, state, Record{{"op", "reshape"}, {"input", state}}));
      g.node(part).set("output_shape", IntList{1});
      g.add_edge(state, part);
    }
    const std::string read = model_graph::unique_node_name(graph, state + "_ks_read");
    g.add_node(read, identity_record(graph, part,
                                     Record{{"op", "concat"}, {"values", TextList{part}}, {"axis", std::int64_t{0}}}));
    g.add_edge(part, read);
    model_graph::repoint_operand_references(g.node(reader), state, read);
    g.remove_edge(state, reader);
    g.add_edge(read, reader);
  }
}

TextList KestrovaExporter::name_boundary_layers(std::unordered_map<std::string, std::string>& rename_map) {
  const TextList& own_outputs = model_output_names(graph);
  // The options given, as the user wrote them, for messages.
  const auto quoted_lists = [&] {
    std::vector<std::string> given;
    if (input_names_given) given.push_back("--input-names " + line_feeds_shown(fmt::format("{}", fmt::join(*input_names, ","))));
    if (output_names_given) given.push_back("--output-names " + line_feeds_shown(fmt::format("{}", fmt::join(*output_names, ","))));
    return fmt::format("{}", fmt::join(given, " "));
  };
  // node -> the name of its layer, and what it is, for messages ("the input x").
  std::unordered_map<std::string, std::pair<std::string, std::string>> named;
  for (std::size_t i = 0; i < graph.orig_inputs.size(); ++i) {
    const std::string& node = graph.orig_inputs[i];
    const std::string& want = (*input_names)[i];
    const auto [at, added] = named.emplace(node, std::pair{want, "the input " + line_feeds_shown(node)});
    if (!added && at->second.first != want) {
      throw ValueError(fmt::format("input_names ({}) cannot be applied: the model lists its input {} "
                                   "twice, and one input layer cannot take the names {} and {}",
                                   quoted_lists(), line_feeds_shown(node), line_feeds_shown(at->second.first),
                                   line_feeds_shown(want)));
    }
  }
  const auto element_type = [&](const std::string& node) {
    const Value* type = graph.kx_nx_graph.node(node).get("datatype");
    return type && type->is_dtype() ? std::string(type->as_dtype().name()) : std::string("float32");
  };
  TextList layers;
  // (node, name) -> the layer that delivers that node under that name already.
  std::map<std::pair<std::string, std::string>, std::string> delivered;
  for (std::size_t i = 0; i < graph.orig_outputs.size(); ++i) {
    const std::string& node = graph.orig_outputs[i];
    const std::string& want = (*output_names)[i];
    const std::string& own = own_outputs[i];
    const std::string what = "the output " + line_feeds_shown(own);
    if (const auto seen = delivered.find({node, want}); seen != delivered.end()) {
      layers.push_back(seen->second);
      continue;
    }
    // A model input listed as an output, which the converted model delivers from another
    // layer (of another type or grid than the input's): that layer cannot take the input's name.
    if (node != own && std::find(graph.orig_inputs.begin(), graph.orig_inputs.end(), own) != graph.orig_inputs.end() &&
        named.at(own).first == want) {
      throw ValueError(fmt::format(
          "The model output {} is also the model input {}, but the converted model delivers the output from a layer "
          "of its own ({}, where the input is {}: --input-type or --output-type gives one of them another type or "
          "grid), and that layer cannot take the input's name {}; --output-names gives the output a name of its own",
          line_feeds_shown(own), line_feeds_shown(own), element_type(node), element_type(own), line_feeds_shown(want)));
    }
    auto at = named.find(node);
    if (at == named.end()) {
      // A constant's or variable's layer always takes the node's name.
      const Record& record = graph.kx_nx_graph.node(node);
      const bool takes_names = !model_graph::op_is(record, "constant") && !model_graph::op_is(record, "variable");
      at = named.emplace(node, std::pair{takes_names ? want : node, what}).first;
    }
    if (at->second.first == want) {
      layers.push_back(node);
      delivered.emplace(std::pair{node, want}, node);
      continue;
    }
    // The tensor's layer is named otherwise: the output gets a layer of its own.
    const std::string copy = add_identity_copy(graph, node, want);
    named.emplace(copy, std::pair{want, what});
    layers.push_back(copy);
    delivered.emplace(std::pair{node, want}, copy);
  }
  // An inner layer whose name an input or output takes (a node a pass left under an output's
  // name, which the output could not take back) takes a generated one: the name followed by
  // "_" and its op, as the passes name such a node. Inner layers' names are the file's own.
  std::unordered_set<std::string> boundary_names;
  for (const auto& [node, name_and_role] : named) boundary_names.insert(name_and_role.first);
  for (const auto& node : graph.kx_nx_graph.nodes()) {
    if (named.count(node) || !boundary_names.count(node)) continue;
    const Value* op = graph.kx_nx_graph.node(node).get("op");
    const std::string fresh = model_graph::unique_node_name(
        graph.kx_nx_graph, node + "_" + (op && op->is_text() ? op->as_text() : std::string("node")), boundary_names);
    boundary_names.insert(fresh);
    named.emplace(node, std::pair{fresh, "the layer " + line_feeds_shown(node)});
  }
  // No two layers of one name: a node that keeps its name meets a renamed one only where
  // the lists give one name to an input and to an output.
  std::unordered_map<std::string, std::string> holder;  // layer name -> node
  for (const auto& node : graph.kx_nx_graph.nodes()) {
    const auto at = named.find(node);
    const std::string& layer = at == named.end() ? node : at->second.first;
    const auto [other, added] = holder.emplace(layer, node);
    if (added) continue;
    const auto role = [&](const std::string& n) {
      const auto it = named.find(n);
      return it == named.end() ? "the layer " + line_feeds_shown(n) : it->second.second;
    };
    const std::string clash = fmt::format("{} and {} would be two layers named {}", role(other->second), role(node),
                                          line_feeds_shown(layer));
    if (!input_names_given && !output_names_given) {
      throw ValueError(fmt::format("The converted model cannot be written: {}", clash));
    }
    const char* lists = input_names_given && output_names_given ? "input_names and output_names"
                        : input_names_given                     ? "input_names"
                                                                : "output_names";
    throw ValueError(fmt::format("{} ({}) cannot be applied: {}", lists, quoted_lists(), clash));
  }
  for (const auto& [node, name_and_role] : named) {
    if (node != name_and_role.first) rename_map[node] = name_and_role.first;
  }
  return layers;
}

namespace {
// The file holds every constant's data once plus a small table per node: starting the
// builder at that size spares the copies of growing it step by step.
std::size_t expected_file_size(DriverInterface& driver,
                               const std::optional<std::vector<std::pair<std::string, NdArray>>>& ext) {
  std::uint64_t bytes = std::uint64_t{64} << 10;
  for (const auto& [name, record] : driver.kx_nx_graph.nodes_with_data()) {
    bytes += 512;
    const Value* op = record->get("op");
    if (op && op->is_text() && (op->as_text() == "constant" || op->as_text() == "variable")) {
      if (const NdArray* a = driver.tensor_dict.get(name)) bytes += a->nbytes() + 16;
    }
  }
  if (ext) {
    for (const auto& [name, array] : *ext) bytes += array.nbytes() + 512;
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(bytes, BetterBuilder::kMaxBufferSize));
}
}  // namespace

namespace {

// The model's own output names stand in the "outputs" resource when no alternative names
// replace them; there is no name to fall back to.
void refuse_line_feeds_in_output_names(const TextList& output_names) {
  for (const auto& output : output_names) {
    if (output.find('\n') != std::string::npos) {
      throw ValueError(fmt::format(
          "Output name {} contains a line feed, which the \"outputs\" resource (one name per "
          "line) cannot hold; give alternative output names",
          line_feeds_shown(output)));
    }
  }
}

// The layers written so far, in file order, and the layer index of each node.
struct EncodedLayers {
  explicit EncodedLayers(std::size_t expected) {
    layers.reserve(expected);
    map.reserve(expected);
  }
  void add(const std::string& node, LayerOffset layer) {
    layers.push_back(layer);
    map.set(node, index.next());
  }
  std::vector<LayerOffset> layers;
  LayersMap map;
  LayerCounter index;
};

// One constant layer per extra constant whose name no node takes.
void encode_external_constants(KestrovaExporter& exporter, BetterBuilder& builder,
                               EncodedLayers& encoded) {
  if (!exporter.ext_constants) return;
  const Graph& g = exporter.graph.kx_nx_graph;
  const auto& constants = *exporter.ext_constants;
  for (std::size_t i = 0; i < constants.size(); ++i) {
    const std::string& key = constants[i].first;
    const auto& array = constants[i].second;
    // A name taken by a layer or by an earlier constant would make two layers of one name.
    const bool repeated = std::any_of(constants.begin(), constants.begin() + static_cast<std::ptrdiff_t>(i),
                                      [&key](const auto& earlier) { return earlier.first == key; });
    if (g.has_node(key) || repeated) {
      throw ValueError(fmt::format("ext_constants (--ext-constant {}=...) cannot be applied: {}", key,
                                   repeated ? "the constant is given twice" : "the model has a layer of that name"));
    }
    if (array.size() == 0) {
      throw ValueError(fmt::format("ext_constants (--ext-constant {}=...) cannot be applied: it holds no values", key));
    }
    encoded.add(key, exporter.export_external_constant(builder, key, array));
  }
}

// What an encoder refused, said with the node it was writing.
std::string in_layer_of(const std::string& node_name, const std::string& op, const Error& e) {
  return fmt::format("Node '{}' (op '{}') cannot be written as a QNF layer: {}", node_name, op, e.what());
}

// One layer per node, in the same order as the memory plan (model_graph::layer_order:
// topological, each copy behind every layer that reads its target), which is valid only for
// it: `planned` is the order the plan walked, or null where no plan was made. A node whose
// op has no layer is left out with a warning; a layer or a model output that needs it ends
// the run with a message naming it.
void encode_nodes(KestrovaExporter& exporter, BetterBuilder& builder,
                  const std::unordered_map<std::string, std::string>& rename_map,
                  const TextList& output_layers, EncodedLayers& encoded, const TextList* planned) {
  DriverInterface& graph = exporter.graph;
  Graph& g = graph.kx_nx_graph;
  const TextList computed = planned != nullptr ? TextList() : model_graph::layer_order(g);
  std::unordered_map<std::string, std::string> left_out;  // node -> op
  const auto refuse_left_out = [&](const std::string& needed, const std::string& why) {
    throw ValueError(fmt::format("Node '{}' (op '{}') has no QNF layer, but {}; the model "
                                 "cannot be written",
                                 needed, left_out.at(needed), why));
  };
  for (const auto& node_name : planned != nullptr ? *planned : computed) {
    Record& node = g.node(node_name);
    const std::string op = node.at("op").as_text();
    AltName alt_name;
    if (auto it = rename_map.find(node_name); it != rename_map.end()) alt_name = it->second;
    const auto* handler = find_user_method<EncoderSignature>(exporter.user_ops, "export_" + op);
    const EncoderMethod encoder = handler ? nullptr : find_encoder(op);
    if (!handler && !encoder) {
      // Nothing may read it: a later layer or a model output that does ends the run below.
      print_warning(fmt::format("unsupported op {} of node '{}': it gets no layer", op, node_name));
      left_out.emplace(node_name, op);
      continue;
    }
    if (!left_out.empty()) {
      for (const auto& operand : g.predecessors(node_name)) {
        if (left_out.count(operand)) refuse_left_out(operand, "'" + node_name + "' reads it");
      }
    }
    LayerOffset layer;
    try {
      layer = handler ? (*handler)(builder, graph, encoded.map, node_name, node, alt_name)
                      : (exporter.*encoder)(builder, graph, encoded.map, node_name, node, alt_name);
    } catch (const KeyError& e) {
      // A node that lacks a key its layer stores (a file read back without one, say), or
      // that names no written layer: said with the node, not as a bare key.
      throw ValueError(fmt::format("Node '{}' (op '{}') cannot be written as a QNF layer: its layer "
                                   "needs '{}', which the node does not hold (as a key of its own "
                                   "or as a layer it reads)",
                                   node_name, op, escape_log_text(e.key())));
    } catch (const ValueError& e) {
      // A value its layer's field cannot hold (an integer beyond the 16 bits of a parameter,
      // a shape entry or zero point beyond 32), or of a kind no field takes: the encoders
      // name the value and the field, and the node is said here, of the same kind.
      throw ValueError(in_layer_of(node_name, op, e));
    } catch (const TypeError& e) {
      throw TypeError(in_layer_of(node_name, op, e));
    } catch (const IndexError& e) {
      throw IndexError(in_layer_of(node_name, op, e));
    }
    encoded.add(node_name, layer);
  }
  for (const auto& output : output_layers) {
    if (left_out.count(output)) refuse_left_out(output, "it is a model output");
  }
}

std::optional<flatbuffers::Offset<flatbuffers::Vector<StringOffset>>> encode_labels(
    BetterBuilder& builder, const std::optional<TextList>& labels) {
  if (!labels) return std::nullopt;
  std::size_t bytes = labels->size() * 4 + 8;
  for (const auto& label : *labels) bytes += label.size() + 8;
  builder.require_room(bytes);
  return builder.CreateVectorOfStrings(*labels);
}

flatbuffers::Offset<qnfx::Resource> text_resource(BetterBuilder& builder,
                                                  const std::string& resource_name,
                                                  const std::string& text) {
  builder.require_room(text.size() + resource_name.size() + 64);
  const StringOffset meta = builder.CreateString(text);
  const StringOffset rname = builder.CreateString(resource_name);
  qnfx::ResourceBuilder resource(builder);
  resource.add_Name(rname);
  resource.add_Meta(meta);
  return resource.Finish();
}

// "alias_<output>" resources holding each model output's layer index (4 bytes, little
// endian), written when alternative names replaced any node's name. An output the model
// lists twice has one alias, to the layer of its first place.
std::vector<flatbuffers::Offset<qnfx::Resource>> alias_resources(BetterBuilder& builder,
                                                                 const TextList& model_outputs,
                                                                 const TextList& output_layers,
                                                                 const LayersMap& layers_map) {
  std::vector<flatbuffers::Offset<qnfx::Resource>> aliases;
  for (std::size_t i = 0; i < model_outputs.size(); ++i) {
    const std::string& output = model_outputs[i];
    if (std::find(model_outputs.begin(), model_outputs.begin() + static_cast<std::ptrdiff_t>(i), output) !=
        model_outputs.begin() + static_cast<std::ptrdiff_t>(i)) {
      continue;
    }
    builder.require_room(output.size() + 64);
    const StringOffset alias_name = builder.CreateString("alias_" + output);
    const std::uint32_t index = layers_map.at(output_layers[i]);
    const std::vector<std::uint8_t> bytes = {
        static_cast<std::uint8_t>(index & 0xFF), static_cast<std::uint8_t>((index >> 8) & 0xFF),
        static_cast<std::uint8_t>((index >> 16) & 0xFF), static_cast<std::uint8_t>(index >> 24)};
    const auto data = builder.CreateVector(bytes);
    qnfx::ResourceBuilder resource(builder);
    resource.add_Name(alias_name);
    resource.add_Data(data);
    aliases.push_back(resource.Finish());
  }
  return aliases;
}

// The model's resources. Stored order: the aliases from the last output to the first, then
// "image_normalization", then "outputs" last.
flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<qnfx::Resource>>> encode_resources(
    BetterBuilder& builder, const KestrovaExporter& exporter, bool with_aliases,
    const TextList& output_layers, const LayersMap& layers_map) {
  std::string outputs_text;
  for (std::size_t i = 0; i < exporter.output_names->size(); ++i) {
    if (i) outputs_text += '\n';
    outputs_text += (*exporter.output_names)[i];
  }
  const auto outputs_resource = text_resource(builder, "outputs", outputs_text);
  const auto normalization_resource =
      text_resource(builder, "image_normalization", exporter.normalization);
  std::vector<flatbuffers::Offset<qnfx::Resource>> aliases;
  if (with_aliases) aliases = alias_resources(builder, model_output_names(exporter.graph), output_layers, layers_map);
  std::vector<flatbuffers::Offset<qnfx::Resource>> meta(aliases.rbegin(), aliases.rend());
  meta.push_back(normalization_resource);
  meta.push_back(outputs_resource);
  builder.require_room(meta.size() * 4 + 8);
  return builder.CreateVector(meta);
}

// The layer indices of `names`, in their order.
UInt32VectorOffset encode_layer_indices(BetterBuilder& builder, const TextList& names,
                                        const LayersMap& layers_map) {
  std::vector<std::uint32_t> out(names.size());
  for (std::size_t i = names.size(); i-- > 0;) out[i] = layers_map.at(names[i]);
  builder.require_room(out.size() * 4 + 8);
  return builder.CreateVector(out);
}

std::uint32_t block_count_field(std::int64_t block_count) {
  if (block_count < 0 || block_count > static_cast<std::int64_t>(UINT32_MAX)) {
    throw ValueError(
        fmt::format("block count {} does not fit an unsigned 32-bit integer", block_count));
  }
  return static_cast<std::uint32_t>(block_count);
}

// A file computes its outputs: one without any, or whose output names no layer, is not
// written, whatever left the graph so (a model that lists none, a pass that removed one).
void refuse_missing_outputs(const DriverInterface& graph) {
  if (graph.orig_outputs.empty()) {
    throw ValueError("The converted model has no outputs, so there is nothing to write: a QNF file computes its "
                     "outputs");
  }
  for (const auto& output : graph.orig_outputs) {
    if (!graph.kx_nx_graph.has_node(output)) {
      throw ValueError(fmt::format("Model output '{}' is no node of the converted model; the file cannot deliver it",
                                   escape_log_text(output)));
    }
  }
}

}  // namespace

FileBytes KestrovaExporter::run() {
  const BudgetScope budget_scope(graph.budget);
  std::unordered_map<std::string, std::string> rename_map;
  // The names asked for the inputs and outputs and for the extra constants stay free for
  // them: the nodes the passes add take others.
  for (const auto* names : {&input_names, &output_names}) {
    if (*names) graph.names_asked.insert((*names)->begin(), (*names)->end());
  }
  if (ext_constants) {
    for (const auto& constant : *ext_constants) graph.names_asked.insert(constant.first);
  }
  // The copy targets are the model's state before any pass runs (LayersAsked).
  graph.layers_asked.copy_layers = copy_layers;
  graph.layers_asked.save_layers = save_layers;
  graph.optimize();
  if (!copy_layers.empty()) add_copy();
  validate_model();
  refuse_missing_outputs(graph);
  settle_stored_arrays();

  BetterBuilder builder(expected_file_size(graph, ext_constants));
  EncodedLayers encoded(graph.kx_nx_graph.number_of_nodes());
  constexpr std::int64_t block_size = 1024;
  std::int64_t block_count = 0;
  for (const auto& save : save_layers) {
    if (!graph.kx_nx_graph.has_node(save)) {
      throw ValueError(fmt::format("save_layers (--save-layers) cannot be applied: the model has no layer named {}",
                                   save));
    }
  }
  input_names_given = settle_alternative_names(input_names, graph.orig_inputs, graph.orig_inputs, "input");
  output_names_given =
      settle_alternative_names(output_names, graph.orig_outputs, model_output_names(graph), "output");
  refuse_line_feeds_in_output_names(*output_names);
  // Before the memory plan: the identity copies it adds are layers of the file.
  output_layers = name_boundary_layers(rename_map);
  deliver_outputs_apart_from_states(output_layers);

  // The memory plan's layer order is the order the layers are written in: worked out once.
  TextList planned_order;
  if (mem_map) {
    block_count =
        memory_map(graph.kx_nx_graph, block_size, opt_map, save_map, save_layers, output_layers, &planned_order);
  }

  encode_external_constants(*this, builder, encoded);
  encode_nodes(*this, builder, rename_map, output_layers, encoded, mem_map ? &planned_order : nullptr);
  if (svm) export_svm(builder, graph, encoded.map, encoded.index, encoded.layers, *svm);

  builder.require_room(encoded.layers.size() * sizeof(flatbuffers::uoffset_t) + 8);
  const auto layers_vector = builder.CreateVector(encoded.layers);
  const std::string creator_text = fmt::format("KestrovaRT {} for Python", rt::version());
  builder.require_room(name.size() + creator_text.size() + 16);
  const StringOffset name_string = builder.CreateString(name);
  const StringOffset creator = builder.CreateString(creator_text);
  const auto labels_vector = encode_labels(builder, labels);
  const bool renamed = !rename_map.empty() || output_layers != graph.orig_outputs;
  const auto meta_vector = encode_resources(builder, *this, renamed, output_layers, encoded.map);
  const auto inputs_vector = encode_layer_indices(builder, graph.orig_inputs, encoded.map);
  const auto outputs_vector = encode_layer_indices(builder, output_layers, encoded.map);

  const std::uint32_t block_count_value = mem_map ? block_count_field(block_count) : 0;
  builder.require_room(256);
  qnfx::ModelBuilder model(builder);
  model.add_Layers(layers_vector);
  model.add_Name(name_string);
  model.add_Creator(creator);
  if (mem_map) {
    model.add_BlockCount(block_count_value);
    model.add_BlockSize(static_cast<std::uint32_t>(block_size));
  }
  if (labels_vector) model.add_Labels(*labels_vector);
  model.add_Meta(meta_vector);
  model.add_Inputs(inputs_vector);
  model.add_Outputs(outputs_vector);
  const auto root = model.Finish();

  builder.FinishWithFileIdentifierx(root, "QNFx");
  return builder.ReleaseFile();
}

}  // namespace kestrova_qnf
