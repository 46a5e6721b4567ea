// Shape and Fill fold into "constant" nodes; the value tracers find the constant values
// behind the nodes that compute Fill's dimensions.
#include <fmt/format.h>

#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "kestrova_qnf/conversion_rules/graph_walk.hpp"
#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/index.hpp"
#include "kestrova_qnf/zidud_reader/importers/shape.hpp"

namespace kestrova_qnf::zidud_reader {

using namespace shape_steps;

namespace {

using Tracer = NdArray (*)(ZIdudImporter&, const Record&);

const std::unordered_map<std::string_view, Tracer>& tracers() {
  static const std::unordered_map<std::string_view, Tracer> table = {
      {"constant", &get_value_constant}, {"reshape", &get_value_reshape},
      {"slice", &get_value_slice},       {"sub", &get_value_sub},
      {"stack", &get_value_stack},       {"shape_of", &get_value_shape_of},
      {"concat", &get_value_concat}};
  return table;
}

// Depth of the tracer calls under way in this thread.
thread_local int trace_depth = 0;

class TraceLevel {
 public:
  TraceLevel() {
    if (trace_depth >= kMaxTraceDepth) {
      throw ValueError(fmt::format("A constant value is computed through more than {} nodes",
                                   kMaxTraceDepth));
    }
    ++trace_depth;
  }
  ~TraceLevel() { --trace_depth; }
  TraceLevel(const TraceLevel&) = delete;
  TraceLevel& operator=(const TraceLevel&) = delete;
};

// The value of the node that `key` of the record names.
NdArray operand_value(ZIdudImporter& reader, const Record& record, std::string_view key) {
  return get_value(reader, reader.get_node_by_name(record.at(key).as_text()));
}

// Removes the nodes that `node` was computed from, except those that (directly or through
// the nodes they feed) still serve another consumer; `node` is left without in-edges.
void remove_sources(Graph& graph, const std::string& node) {
  std::unordered_set<std::string> upstream = nodes_reached(graph, {node}, Toward::producers);
  upstream.erase(node);  // on a loop through itself
  // Sources that feed a node outside the upstream part, and what they are computed from.
  std::vector<std::string> serving;
  for (const auto& n : upstream) {
    for (const auto& s : graph.successors(n)) {
      if (s != node && upstream.count(s) == 0) {
        serving.push_back(n);
        break;
      }
    }
  }
  std::unordered_set<std::string> kept = nodes_reached(graph, serving, Toward::producers, {node});
  kept.insert(serving.begin(), serving.end());
  std::vector<std::string> removed;
  for (const auto& n : upstream) {
    if (kept.count(n) == 0) removed.push_back(n);
  }
  graph.remove_nodes_from(removed);
  for (const auto& p : graph.predecessors(node)) graph.remove_edge(p, node);
}

}  // namespace

NdArray get_value(ZIdudImporter& reader, const Record& record) {
  const TraceLevel level;
  const Value* op = record.get("op");
  const std::string op_text = op != nullptr && op->is_text() ? op->as_text() : std::string();
  const auto& table = tracers();
  const auto it = table.find(op_text);
  if (it == table.end()) {
    throw AttributeError(fmt::format("No value tracer get_value_{}: a node of op '{}' holds no "
                                     "constant value this reader can read",
                                     op_text, op_text));
  }
  return it->second(reader, record);
}

NdArray get_value_constant(ZIdudImporter&, const Record& record) {
  const Value* tensor = record.get("np_tensor");
  if (tensor == nullptr) throw ValueError("A constant node holds no array (np_tensor) to trace a value from");
  if (!tensor->is_array()) throw TypeError("A constant node's np_tensor is not an array");
  return tensor->as_array();
}

NdArray get_value_reshape(ZIdudImporter& reader, const Record& record) {
  return operand_value(reader, record, "input");
}

NdArray get_value_sub(ZIdudImporter& reader, const Record& record) {
  return subtract(operand_value(reader, record, "x"), operand_value(reader, record, "y"));
}

NdArray get_value_shape_of(ZIdudImporter&, const Record& record) {
  return NdArray::from_ints(dtypes::int64, model_graph::output_shape_of(record));
}

// `_values` names the element nodes: an element with an `input` gives that node's value,
// any other its own, traced by its op (a constant's array; an element the model computes
// otherwise, a model input say, is refused by the tracers as any such node is).
NdArray get_value_stack(ZIdudImporter& reader, const Record& record) {
  std::vector<NdArray> values;
  for (const auto& element_name : record.at("_values").to_text_list()) {
    const Record& element = reader.get_node_by_name(element_name);
    values.push_back(element.contains("input") ? operand_value(reader, element, "input")
                                               : get_value(reader, element));
  }
  return stack(values, record.at("axis").to_int());
}

// The values of the nodes `values` names, each in the shape its node holds (the reshape
// tracer gives a value unreshaped), joined along `axis`: a Concat's, or a Pack's of inputs
// below rank 4 (a shape operand packed from a Shape's entries and constants).
NdArray get_value_concat(ZIdudImporter& reader, const Record& record) {
  std::vector<NdArray> values;
  for (const auto& element_name : record.at("values").to_text_list()) {
    const Record& element = reader.get_node_by_name(element_name);
    const NdArray value = get_value(reader, element);
    const IntList shape = model_graph::output_shape_of(element);
    if (value.size() != checked_numel(shape, 1)) {
      throw ValueError(fmt::format("The value of '{}' holds {} elements, but its shape {} holds {}", element_name,
                                   value.size(), Value(shape).repr(), checked_numel(shape, 1)));
    }
    values.push_back(reshape(value, shape));
  }
  return concatenate(values, record.at("axis").to_int());
}

// Cuts the input's value on each listed dimension (the first entry listing it counts;
// negative entries list none) to [begin, end), an end of 0 being the end of the axis.
// Dimensions 0 to 4 are handled.
NdArray get_value_slice(ZIdudImporter& reader, const Record& record) {
  const NdArray value = operand_value(reader, record, "input");
  const IntList axes = record.at("axes").to_int_list();
  const IntList begin = record.at("begin").to_int_list();
  const IntList end = record.at("end").to_int_list();
  constexpr std::int64_t kHandled = 5;
  std::vector<SliceSpec> specs;
  std::vector<bool> listed(kHandled, false);
  for (std::size_t k = 0; k < axes.size(); ++k) {
    const std::int64_t i = axes[k];
    if (i < 0) continue;
    if (i >= kHandled) throw ValueError("Axes goes too high, currently not handled");
    if (listed[static_cast<std::size_t>(i)]) continue;
    listed[static_cast<std::size_t>(i)] = true;
    if (i >= value.ndim()) {
      throw IndexError(fmt::format("A slice of a {}-dimensional value lists axis {}", value.ndim(), i));
    }
    if (specs.size() <= static_cast<std::size_t>(i)) specs.resize(static_cast<std::size_t>(i) + 1);
    const std::int64_t stop = checked_at(end, static_cast<std::int64_t>(k), "slice end");
    specs[static_cast<std::size_t>(i)] = SliceSpec{checked_at(begin, static_cast<std::int64_t>(k), "slice begin"),
                                                   std::optional(stop)};
  }
  return slice(value, specs);
}

// A constant holding the input's recorded shape as int32 values; no edge from the input.
void import_Shape(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  const std::string& name = dnn_node.name();
  const IntList dims = model_graph::output_shape_of(reader.get_node_from_graph(dnn_node, 0));
  for (const std::int64_t d : dims) {
    if (d < std::numeric_limits<std::int32_t>::min() || d > std::numeric_limits<std::int32_t>::max()) {
      throw ValueError(fmt::format("Shape {}: dimension {} does not fit an int32 constant", name, d));
    }
  }
  const IntList shape{static_cast<std::int64_t>(dims.size())};
  reader.nxgraph.add_node(name, Record{{"op", "constant"},
                                       {"np_tensor", NdArray::from_ints(dtypes::int32, dims)},
                                       {"shape", shape},
                                       {"output_shape", shape},
                                       {"dtype", dtypes::int32}});
}

// A float32 constant of the traced dimensions (input 0) filled with the constant value
// (input 1). The dimensions come from the dims node's `_values` elements, one each, or
// else from the dims node's own traced value (a negative one is a ValueError naming the node).
// The nodes they were computed from are then removed unless something else consumes them.
void import_Fill(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  const std::string name = reader.gen_name(dnn_node.name());
  reader.get_node_from_graph(dnn_node, 0);
  const std::string dims_name = reader.gen_name(dnn_node.input(0));
  const NdArray fill = constant_operand(reader.get_node_from_graph(dnn_node, 1), dnn_node, "value");
  const std::string value_name = reader.gen_name(dnn_node.input(1));
  if (fill.size() == 0) throw ValueError(fmt::format("Fill {}: its value operand holds no value", dnn_node.name()));
  model_graph::add_node_with_operands(reader.nxgraph, name, Record{{"op", "constant"}}, {dims_name, value_name});

  // Tracers import nothing, so the records stay put while they run.
  const Record& dims_record = reader.get_node_by_name(dims_name);
  IntList dims;
  if (const Value* elements = dims_record.get("_values")) {
    for (const auto& element : elements->to_text_list()) {
      dims.push_back(first_int(get_value(reader, reader.get_node_by_name(element)), dnn_node, "dims"));
    }
  } else {
    dims = get_value(reader, dims_record).to_ints();
  }
  for (const std::int64_t d : dims) {
    if (d < 0) {
      throw ValueError(fmt::format("Fill {}: its dimensions {} hold a negative extent", dnn_node.name(),
                                   Value(dims).repr()));
    }
  }
  NdArray array = NdArray::full(dtypes::float32, dims, fill.get_double(0));

  remove_sources(reader.nxgraph, name);
  Record& record = reader.nxgraph.node(name);
  record.set("op", "constant");
  record.set("output_shape", dims);
  record.set("shape", dims);
  record.set("dtype", array.dtype());
  record.set("np_tensor", std::move(array));
}

}  // namespace kestrova_qnf::zidud_reader
