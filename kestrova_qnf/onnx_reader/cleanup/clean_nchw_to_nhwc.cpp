// Rewrites every four-dimensional node whose layout is "nchw" to produce NHWC, when its
// operation can be laid out so (cleanup_helpers: is_convertible; a reshape only when it
// moves nothing but the spatial extents). Transposes go only where a converted node meets
// one that is not: a transpose to NHWC in front of each four-dimensional operand (`x`, `y`,
// `input`, `min`, `max`, entries of `values`) that the conversion has not laid out, and one
// transpose back to NCHW behind a converted node for the consumers that read it in NCHW (or
// when it has no consumer at all). A node converts only when every operand it reads under
// those keys is laid out with it (operands_follow). A converted consumer of a converted node
// reads it as it is, and its edge from that node moves behind the node's other edges, where
// the transpose clean-up would have put it.
//
// The nodes and edges left are the ones that putting a transpose pair around every converted
// node and cancelling the pairs gives, in the same order and under the same names. Where the
// cancellation's order could show (a converted node read by a transpose, a model output
// that is a transpose or names no node), the conversion puts the pair in place and leaves
// the cancelling to the transpose clean-up.
//
// An operand of lower rank that broadcasts against the node's other operands (a bias of
// shape [C, 1, 1], a [W] row, a [C, H, W] plane) is laid out as its four-dimensional
// broadcast, [1, ...] in front, transposed to NHWC, so that it meets the same entries: a
// constant's values are re-laid at once; a computed operand gets a reshape, and a transpose
// where the reshape alone does not reorder it. An operand of one value, or of ones but for
// one axis that keeps its place, needs no transpose.
//
// Which operations are converted and what becomes of their keys is the ONNX rows of the
// layout rule table (conversion_rules/nhwc_layout.hpp): on the converted node four-entry
// `begin`, `end`, `strides`, `head` and `tail` (a pad's amounts) are reordered to NHWC and
// `axes`, `axis` and `quant_axis` renumbered; here `output_shape` is reordered and a folded
// array (`np_tensor`) transposed to NHWC with the shape. Each new transpose's `quant_axis` is
// numbered for its own output, and it carries its value transposed when its input carries an
// array.
//
// The reader records the converted nodes (relaid_nodes), whose data is the source's NCHW
// tensor in NHWC order, and the transposes it put in front of operands (layout_transposes).
//
// A copy's target that is the model's state (a variable, which the walk keeps in NCHW)
// takes NHWC after the walk where the walk converted the copy's source, so that the copy
// writes the state in the order its readers read it; a pair held apart otherwise is refused
// (conversion_rules/state_layout.hpp).
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kestrova_qnf/conversion_rules/nhwc_layout.hpp"
#include "kestrova_qnf/conversion_rules/state_layout.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/onnx_reader/cleanup/cleanup_helpers.hpp"
#include "kestrova_qnf/onnx_reader/onnx_importer.hpp"

namespace kestrova_qnf {

namespace {

using nhwc_layout::AxisMap;
using onnx_cleanup::kToNchw;
using onnx_cleanup::kToNhwc;

using NameSet = std::unordered_set<std::string>;

// What the conversion does with a node, decided before it changes anything.
enum class Plan : char {
  keep,
  convert,
  unknown_input,  // a reshape whose input names no node: g.node reports it when it is offered
};

// A reshape gives the same numbers in NHWC only when it keeps the batch and the channels of
// a four-dimensional operand and moves nothing but the spatial extents; any other reshape
// keeps its layout and its consumers get transposes from it.
Plan reshape_plan(const Graph& g, const Record& node, const NameSet& relaid) {
  const Value* input = node.get("input");
  if (input == nullptr || !input->is_text()) return Plan::keep;
  const Record* producer = g.find_node(input->as_text());
  if (producer == nullptr) return Plan::unknown_input;
  if (!onnx_cleanup::is_four_dimensional(*producer)) return Plan::keep;
  const IntList& in = producer->at("output_shape").as_int_list();
  const IntList& out = node.at("output_shape").as_int_list();
  const std::int64_t channels = relaid.count(input->as_text()) != 0 ? in[3] : in[1];
  return in[0] == out[0] && channels == out[1] ? Plan::convert : Plan::keep;
}

// The operand keys through which a converted node reads producers that follow its layout.
bool is_layout_role(std::string_view key) {
  return key == "x" || key == "y" || key == "input" || key == "min" || key == "max";
}

// Whether every operand that `node` reads under a layout key (and every entry of `values`)
// is laid out with it: a four-dimensional tensor, which gets a transpose in front or is
// converted already, or, under a key that broadcasts (`x`, `y`, `min`, `max`), one of lower
// rank, which is re-laid as its broadcast. An operand of unknown shape is left as it is read.
// A tensor of another rank (one of five dimensions held as four, say) is not, and the node
// keeps its layout.
bool operands_follow(const Graph& g, const Record& node) {
  for (const auto& [key, value] : node) {
    const bool values = key == model_graph::kValues;
    if (!values && !(is_layout_role(key) && value.is_text())) continue;
    const TextList names = values ? value.to_text_list() : TextList{value.as_text()};
    const bool broadcasts = key == "x" || key == "y" || key == "min" || key == "max";
    for (const auto& name : names) {
      const Record* o = g.find_node(name);
      if (o == nullptr) continue;
      const Value* shape = o->get("output_shape");
      if (shape == nullptr || !shape->is_int_list()) continue;
      if (o->contains("base_shape")) return false;
      const std::size_t rank = shape->as_int_list().size();
      if (rank != 4 && !(broadcasts && rank < 4)) return false;
    }
  }
  return true;
}

// The plan of `node` (named `name`). It reads the node's own keys and a reshape's producer's
// batch and channels, which converting other nodes leaves as they were: the plans of every
// node can be made before the first conversion.
Plan plan_of(const Graph& g, const std::string& name, const Record& node, const NameSet& relaid) {
  if (relaid.count(name) != 0 || onnx_cleanup::layout_of(node) != "nchw") return Plan::keep;
  if (!onnx_cleanup::is_four_dimensional(node) || !onnx_cleanup::is_convertible(node)) {
    return Plan::keep;
  }
  if (model_graph::op_is(node, "reshape")) return reshape_plan(g, node, relaid);
  // Precondition: a node converts only with its operands (their axes are renumbered with its own).
  return operands_follow(g, node) ? Plan::convert : Plan::keep;
}

// The state of one conversion walk.
struct Walk {
  explicit Walk(ONNXImporter& r) : reader(r) {}
  ONNXImporter& reader;
  // Whether converted nodes may be read directly by converted consumers (see the head of
  // this file).
  bool direct = false;
  // Nodes still to be converted, offered later in the walk.
  std::unordered_set<const Record*> pending;
  // Converted nodes that converted consumers read as they are.
  std::unordered_set<const Record*> read_directly;
};

// Whether every model output names a node that is no transpose: then the transpose clean-up
// never moves an output name, and no pair's place in its order shows in its result.
bool outputs_allow_direct_reads(const Graph& g, const std::vector<std::string>& outputs) {
  return std::all_of(outputs.begin(), outputs.end(), [&](const std::string& name) {
    const Record* node = g.find_node(name);
    return node != nullptr && !model_graph::op_is(*node, "transpose");
  });
}

// Whether `consumer` reads `producer` only under keys whose operands follow its layout.
bool reads_only_under_layout_roles(const Record& consumer, const std::string& producer) {
  for (const auto& [key, value] : consumer) {
    if (key == model_graph::kValues || is_layout_role(key)) continue;
    if (value.is_text() && value.as_text() == producer && model_graph::names_a_node(key)) {
      return false;
    }
  }
  return true;
}

void wire(Graph& g, const std::string& producer, const std::string& p, const std::string& consumer) {
  g.add_edge(producer, p);
  g.add_edge(p, consumer);
}

// The transpose to NHWC of the four-dimensional operand `producer` of `consumer`, unless the
// conversion has laid it out already; returns the name that the consumer is to read.
std::string pre_transpose(ONNXImporter& reader, const std::string& consumer,
                          const std::string& producer, const Record& o, const std::string& role) {
  Graph& g = reader.nxgraph;
  if (reader.relaid_nodes.count(producer) != 0) return producer;
  const IntList shape = o.at("output_shape").to_int_list();
  const std::string p =
      model_graph::unique_node_name(g, consumer + "_pre_nchw_transpose_ks_" + role);
  Record record{{"op", "transpose"},
                {"input", producer},
                {"axes", kToNhwc},
                {"datatype", o.at("datatype")},
                {"format", "nhwc"},
                {"output_shape", onnx_cleanup::permuted(shape, kToNhwc)}};
  model_graph::copy_quant_keys(o, record, [&](std::int64_t a) { return AxisMap::axis(a, producer); });
  if (const Value* array = o.get("np_tensor")) {
    record.set("np_tensor", transpose(array->as_array(), kToNhwc));
  }
  g.add_node(p, record);
  wire(g, producer, p, consumer);
  reader.layout_transposes.insert(p);
  return p;
}

// Whether transposing `shape` by `axes` moves no entry other than 1 past another: then a
// reshape to the transposed shape keeps every element where the transpose puts it.
bool reorders_nothing(const IntList& shape, const IntList& axes) {
  std::int64_t last = -1;
  for (const std::int64_t a : axes) {
    if (shape[static_cast<std::size_t>(a)] == 1) continue;
    if (a < last) return false;
    last = a;
  }
  return true;
}

// The NHWC form of an operand of fewer than four dimensions that broadcasts against the
// four-dimensional result of `consumer`; returns the name that the consumer is to read.
std::string relay_broadcast(ONNXImporter& reader, const std::string& consumer,
                            const std::string& producer, const Record& o, const std::string& role) {
  Graph& g = reader.nxgraph;
  const IntList shape = o.at("output_shape").to_int_list();
  if (std::all_of(shape.begin(), shape.end(), [](std::int64_t d) { return d == 1; })) {
    return producer;  // one value broadcasts alike in every order
  }
  const auto missing = static_cast<std::int64_t>(4 - shape.size());
  IntList padded(static_cast<std::size_t>(missing), 1);
  padded.insert(padded.end(), shape.begin(), shape.end());
  const IntList nhwc = onnx_cleanup::permuted(padded, kToNhwc);
  const auto axis_of = [&](std::int64_t a) {
    return AxisMap::axis(a < 0 ? a + 4 : a + missing, producer);
  };
  const std::string p =
      model_graph::unique_node_name(g, consumer + "_pre_nchw_transpose_ks_" + role);
  if (const Value* array = o.get("np_tensor")) {
    // A constant: its values re-laid here; the constant clean-up makes p a constant.
    Record record{{"op", "reshape"},
                  {"input", producer},
                  {"datatype", o.at("datatype")},
                  {"format", "nhwc"},
                  {"output_shape", nhwc}};
    model_graph::copy_quant_keys(o, record, axis_of);
    record.set("np_tensor", transpose(reshape(array->as_array(), padded), kToNhwc));
    g.add_node(p, record);
    wire(g, producer, p, consumer);
    return p;
  }
  if (reorders_nothing(padded, kToNhwc)) {
    Record record{{"op", "reshape"},
                  {"input", producer},
                  {"datatype", o.at("datatype")},
                  {"format", "nhwc"},
                  {"output_shape", nhwc}};
    model_graph::copy_quant_keys(o, record, axis_of);
    g.add_node(p, record);
    wire(g, producer, p, consumer);
    return p;
  }
  const std::string r =
      model_graph::unique_node_name(g, consumer + "_pre_nchw_reshape_ks_" + role);
  Record widened{{"op", "reshape"},
                 {"input", producer},
                 {"datatype", o.at("datatype")},
                 {"format", "none"},
                 {"output_shape", padded}};
  model_graph::copy_quant_keys(o, widened, [&](std::int64_t a) { return a < 0 ? a + 4 : a + missing; });
  g.add_node(r, widened);
  Record record{{"op", "transpose"},
                {"input", r},
                {"axes", kToNhwc},
                {"datatype", o.at("datatype")},
                {"format", "nhwc"},
                {"output_shape", nhwc}};
  model_graph::copy_quant_keys(o, record, axis_of);
  g.add_node(p, record);
  g.add_edge(producer, r);
  wire(g, r, p, consumer);
  return p;
}

// The operand that `consumer` is to read in place of `producer` under `role`.
std::string nhwc_operand(Walk& walk, const std::string& consumer, const std::string& producer,
                         const std::string& role) {
  Graph& g = walk.reader.nxgraph;
  const Record& o = g.node(producer);
  if (walk.read_directly.count(&o) != 0) {
    // Converted already and read as it is: the edge goes behind the producer's other edges
    // (again for each further role: it stays last, nothing else reaches the producer meanwhile).
    if (g.has_edge(producer, consumer)) g.remove_edge(producer, consumer);
    g.add_edge(producer, consumer);
    return producer;
  }
  const Value* known = o.get("output_shape");
  if (known == nullptr || !known->is_int_list() || o.contains("base_shape")) return producer;
  const std::size_t rank = known->as_int_list().size();
  if (rank == 4) return pre_transpose(walk.reader, consumer, producer, o, role);
  const bool broadcasts = role == "x" || role == "y" || role == "min" || role == "max";
  if (broadcasts && rank >= 1 && rank < 4) {
    return relay_broadcast(walk.reader, consumer, producer, o, role);
  }
  return producer;
}

void convert(Walk& walk, const std::string& n, Record& node) {
  ONNXImporter& reader = walk.reader;
  Graph& g = reader.nxgraph;
  // Operands.
  for (const char* role : {"x", "y", "input", "min", "max"}) {
    const Value* v = node.get(role);
    if (v == nullptr || !v->is_text()) continue;
    const std::string producer = v->as_text();
    const std::string p = nhwc_operand(walk, n, producer, role);
    if (p == producer) continue;
    node.set(role, p);
    onnx_cleanup::drop_edge_if_unread(g, producer, n);
  }
  if (Value* values = node.get(model_graph::kValues)) {
    TextList entries = values->to_text_list();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string producer = entries[i];
      const std::string p = nhwc_operand(walk, n, producer, "values" + std::to_string(i));
      if (p == producer) continue;
      entries[i] = p;
      node.set(model_graph::kValues, entries);
      onnx_cleanup::drop_edge_if_unread(g, producer, n);
    }
  }

  // What the transpose back to NCHW carries, taken (and checked) before the keys change,
  // whether or not it is added.
  const IntList shape = node.at("output_shape").to_int_list();
  const Value datatype = node.at("datatype");
  Record grid;
  model_graph::copy_quant_keys(node, grid);
  std::optional<Value> folded;
  if (Value* array = node.get("np_tensor")) {
    // The folded value was computed in ONNX's order: the post-transpose carries it as it is
    // and the node itself its NHWC form, in step with its new shape.
    folded = *array;
    *array = transpose(array->as_array(), kToNhwc);
  }

  // Axis-valued keys.
  nhwc_layout::convert_keys(*nhwc_layout::rule_of(nhwc_layout::Reader::onnx, model_graph::op_of(node)), node, n,
                            nhwc_layout::AxisCheck::strict);

  // Converted consumers read the node directly, the others through the transpose. When a
  // consumer is a transpose, or a converted one that also reads the node under another key,
  // the transpose takes every consumer and the transpose clean-up cancels the pairs, in the
  // order only it gives. A node without consumers keeps its transpose (the pruning of the
  // graph removes it), as it would without direct reads.
  const std::vector<std::string> consumers = g.successors(n);
  std::vector<std::string> moved;
  bool direct = walk.direct && !consumers.empty();
  if (direct) {
    moved.reserve(consumers.size());
    for (const auto& c : consumers) {
      const Record& consumer = g.node(c);
      if (model_graph::op_is(consumer, "transpose")) {
        direct = false;
        break;
      }
      if (walk.pending.count(&consumer) == 0) {
        moved.push_back(c);
      } else if (!reads_only_under_layout_roles(consumer, n)) {
        direct = false;
        break;
      }
    }
  }
  if (!direct) moved = consumers;
  if (!direct || !moved.empty()) {
    const std::string q = model_graph::unique_node_name(g, n + "_post_nchw_transpose_ks");
    Record post{{"op", "transpose"},
                {"input", n},
                {"axes", kToNchw},
                {"datatype", datatype},
                {"format", "nchw"},
                {"output_shape", shape}};
    model_graph::copy_quant_keys(grid, post);
    if (folded) post.set("np_tensor", std::move(*folded));
    g.add_node(q, std::move(post));
    for (const auto& c : moved) onnx_cleanup::move_consumer(g, c, n, q);
    g.add_edge(n, q);
  }
  if (direct) walk.read_directly.insert(&node);
  node.set("format", "nhwc");
  node.set("output_shape", onnx_cleanup::permuted(shape, kToNhwc));
  reader.relaid_nodes.insert(n);
}

}  // namespace

void ONNXImporter::clean_nchw_to_nhwc() {
  Graph& g = nxgraph;
  // The walk offers each node once, in insertion order; nodes it adds are not offered and
  // none is removed, so the records of this snapshot stay live throughout.
  const auto order = g.nodes_with_data();
  std::vector<Plan> plans;
  plans.reserve(order.size());
  Walk walk(*this);
  for (const auto& [name, node] : order) {
    plans.push_back(plan_of(g, name, *node, relaid_nodes));
    if (plans.back() == Plan::convert) walk.pending.insert(node);
  }
  walk.direct = outputs_allow_direct_reads(g, output_names);
  for (std::size_t i = 0; i < order.size(); ++i) {
    Record& node = *order[i].second;
    if (plans[i] == Plan::unknown_input) g.node(node.at("input").as_text());  // KeyError
    if (plans[i] != Plan::convert) continue;
    walk.pending.erase(&node);
    convert(walk, order[i].first, node);
  }
  // A copy writes its source into its target as the file holds them: a state whose source
  // the walk converted is held in NHWC too (conversion_rules/state_layout.hpp).
  const auto nhwc = [&](const std::string& name) {
    return relaid_nodes.count(name) != 0 || relaid_inputs.count(name) != 0;
  };
  for (const std::string& state : states_to_hold_in_nhwc(g, nhwc)) {
    const HeldInNhwc held = hold_state_in_nhwc(
        g, state, model_graph::unique_node_name(g, state + "_post_nchw_transpose_ks"), output_names,
        Record{{"format", "nchw"}});
    g.node(state).set("format", "nhwc");
    relaid_nodes.insert(state);
    for (const std::string& removed : held.removed) layout_transposes.erase(removed);
  }
}

}  // namespace kestrova_qnf
