// Concat and Pack: one "concat" node joining the inputs, Pack's through a "reshape" per
// input below rank 4; from rank 4 the checks of the Packs held joined, after the walk.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/logger.hpp"
#include "kestrova_qnf/conversion_rules/shape_check.hpp"
#include "kestrova_qnf/zidud_reader/importers/shape.hpp"

namespace kestrova_qnf::zidud_reader {

using namespace shape_steps;

namespace {

constexpr const char* kRankText = "The rank of values[i] must all be the same";
constexpr const char* kShapesText =
    "The shapes of values[i] for all dimensions other than axis must be the same";

struct Operands {
  std::vector<IntList> shapes;
  TextList names;
};

// Every input's producer (imported on demand) and canonical name, in input order. An IR
// node without inputs fails on input 0.
Operands join_operands(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  if (dnn_node.input_size() == 0) ZIdudImporter::get_dnn_node_input(dnn_node, 0);
  Operands out;
  for (int k = 0; k < dnn_node.input_size(); ++k) {
    out.shapes.push_back(model_graph::output_shape_of(reader.get_node_from_graph(dnn_node, k)));
    out.names.push_back(reader.gen_name(dnn_node.input(k)));
  }
  return out;
}

void add_join(ZIdudImporter& reader, const std::string& name, std::int64_t axis,
              const TextList& values, const IntList& output_shape) {
  model_graph::add_node_with_operands(
      reader.nxgraph, name,
      Record{{"op", "concat"}, {"axis", axis}, {"values", values}, {"output_shape", output_shape}}, values);
}

}  // namespace

// Joins every input along "axis" (one integer or a list of one, attr_int; stored as given;
// a negative axis counts from the last dimension when the shapes are compared). The output
// shape is the inputs' with the extents along the axis summed. Inputs of another rank, or
// differing outside the axis, or an axis outside their dimensions, end in a shape-check
// failure whose bare node has an edge from each input's canonical name.
void import_Concat(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  const std::string& name = dnn_node.name();
  const Operands in = join_operands(reader, dnn_node);
  const std::int64_t axis = attr_int(dnn_node, {"axis"}).value_or(0);
  const IntList& first = in.shapes[0];
  const auto rank = static_cast<std::int64_t>(first.size());
  const std::int64_t joined = axis < 0 ? axis + rank : axis;
  const auto fail = [&](const char* cause) {
    raise_shape_propagation_error(reader.nxgraph, name, in.names, cause);
  };
  for (std::size_t d = 0; d < first.size(); ++d) {
    if (static_cast<std::int64_t>(d) == joined) continue;
    for (const auto& shape : in.shapes) {
      if (d >= shape.size()) fail(kRankText);
      if (shape[d] != first[d]) fail(kShapesText);
    }
  }
  for (const auto& shape : in.shapes) {
    if (shape.size() != first.size()) fail(kRankText);
  }
  if (joined < 0 || joined >= rank) fail("The axis of a concatenation must name a dimension of its inputs");
  // The joined dimension is the sum of the inputs' extents there; the others are the inputs'.
  IntList shape = first;
  auto& extent = shape[static_cast<std::size_t>(joined)];
  extent = 0;
  for (const auto& s : in.shapes) {
    extent = checked_add(extent, s[static_cast<std::size_t>(joined)], "The output shape of a Concat");
  }
  add_join(reader, name, axis, in.names, shape);
}

// Stacks the inputs along a new dimension "axis" (read as Concat reads it; a negative axis counts
// over the rank + 1 dimensions of the stacked result, as the IR's framework counts it). Below
// rank 4 each input gets a reshape that inserts the unit dimension (named after the Pack, so that
// two Packs of one tensor keep theirs apart) and the concat joins those. From rank 4 the concat
// joins the inputs themselves along the dimension the new one stands in front of, which grows
// N-fold: the elements come in the stacked order, but the shape is another, so the Pack is noted
// for the checks after the walk (refuse_joined_pack_readers, _outputs), which keep it only where
// Reshapes alone read it. A stack behind the last dimension interleaves the inputs, which no join
// gives: refused. Shapes come from input 0 and the number of inputs; every input has input 0's
// shape (a scalar and a one-element list count as alike), and scalars stack into [N].
void import_Pack(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  const std::string name = reader.gen_name(dnn_node.name());
  const Operands in = join_operands(reader, dnn_node);
  const std::int64_t axis = attr_int(dnn_node, {"axis"}).value_or(0);
  // "N" is the number of inputs; a node without it packs its inputs all the same.
  const std::optional<std::int64_t> n_attr = attr_int(dnn_node, {"N"});
  const auto inputs = static_cast<std::int64_t>(in.names.size());
  if (n_attr && *n_attr != inputs) {
    throw ValueError(fmt::format("Pack {}: \"N\" is {}, but the node has {} inputs", dnn_node.name(), *n_attr,
                                 inputs));
  }
  const std::int64_t count = inputs;
  const IntList& first = in.shapes[0];
  const auto rank = static_cast<std::int64_t>(first.size());
  // A scalar and a one-element list count as alike (each reshapes to the other).
  const auto alike = [](const IntList& a, const IntList& b) {
    return a == b || (a.empty() && b == IntList{1}) || (a == IntList{1} && b.empty());
  };
  for (std::size_t k = 0; k < in.shapes.size(); ++k) {
    const IntList& shape = in.shapes[k];
    const auto c = static_cast<std::int64_t>(shape.size());
    if (!(c == rank || (c == 0 && rank == 1) || (c == 1 && rank == 0))) {
      raise_shape_propagation_error(reader.nxgraph, name, in.names, kRankText);
    }
  }
  // The axis is a position in the stacked result, of rank + 1 dimensions.
  const std::int64_t positions = rank + 1;
  if (axis < -positions || axis >= positions) {
    raise_shape_propagation_error(
        reader.nxgraph, name, in.names,
        fmt::format("Invalid axis for pack: axis {} of inputs of shape {} is not in [-(rank + 1), rank]", axis,
                    Value(first).repr()));
  }
  for (std::size_t k = 0; k < in.shapes.size(); ++k) {
    if (!alike(in.shapes[k], first)) {
      throw OperandShapeError(fmt::format("Pack {}: its input {} has the shape {}, its input 0 {}; it stacks inputs "
                                          "of one shape",
                                          dnn_node.name(), k, Value(in.shapes[k]).repr(), Value(first).repr()));
    }
  }
  const std::int64_t at = axis < 0 ? axis + positions : axis;
  // Inputs of rank 0 stack into [count].
  IntList stacked = first;
  stacked.insert(stacked.begin() + at, count);
  TextList values;
  IntList shape;
  if (rank >= 4) {
    if (at == rank) {
      throw ValueError(fmt::format(
          "Pack {}: stacking {} inputs of shape {} along the new last axis {} gives {}, whose last dimension "
          "takes one element of each input in turn; a Pack of inputs of four or more dimensions converts as a "
          "join of the inputs along one of their dimensions, which keeps each input's elements together, so "
          "this Pack does not convert",
          dnn_node.name(), count, Value(first).repr(), axis, Value(stacked).repr()));
    }
    shape = first;
    auto& joined = shape[static_cast<std::size_t>(at)];
    joined = checked_mul(joined, count, "The output shape of a Pack");
    values = in.names;
    reader.note_joined_pack({name, dnn_node.name(), axis, at, first, stacked, shape});
  } else {
    shape = stacked;
    shape[static_cast<std::size_t>(at)] = 1;
    // A repeat of the previous input's reshape name takes a counter; a name met again
    // in this call is the same node. The nodes are named after the Pack.
    std::int64_t id_count = 1;
    std::string previous;
    std::map<std::string, std::string> made;
    for (const auto& input : in.names) {
      std::string base = input + "_reshaped";
      if (base == previous) base += std::to_string(id_count++);
      previous = base;
      auto [it, fresh] = made.try_emplace(base);
      if (fresh) it->second = reader.derived_node_name(dnn_node.name(), name + "_" + base);
      const std::string& reshaped = it->second;
      add_reshape_node(reader.nxgraph, reshaped, input, shape, false);
      values.push_back(reshaped);
    }
    shape = stacked;
  }
  check_output_shape(shape, dnn_node);
  add_join(reader, name, at, values, shape);
}

namespace {

// What the converter makes of a Pack held joined, for its refusals.
std::string joined_pack_text(const ZIdudImporter::JoinedPack& pack) {
  return fmt::format("Pack {} (axis {}) stacks inputs of shape {} into {}, which the converter holds joined along "
                     "their dimension {} as {}",
                     escape_log_text(pack.ir_node, 256), pack.axis, Value(pack.input_shape).repr(),
                     Value(pack.stacked).repr(), pack.dimension, Value(pack.joined).repr());
}

}  // namespace

void refuse_joined_pack_readers(ZIdudImporter& reader) {
  if (reader.joined_packs.empty()) return;
  // The readers are the IR nodes that reference the Pack, through identities too (name
  // resolution looks through them); some read only its shape and leave no edge (Shape).
  std::unordered_map<std::string, const ZIdudImporter::JoinedPack*> packs;
  for (const auto& pack : reader.joined_packs) packs.emplace(pack.node, &pack);
  for (const auto& node : reader.graph->node()) {
    const std::string& op = node.op();
    if (op == "Identity" || op == "IdentityN" || op == "Reshape" || op == "Flatten" || op == "Dropout") continue;
    for (const std::string& ref : node.input()) {
      if (!ref.empty() && ref.front() == '^') continue;  // an order, not a value
      const auto it = packs.find(reader.gen_name(ref));
      if (it == packs.end()) continue;
      throw ValueError(fmt::format("{}; {} {} reads it and would see that shape and compute something else (only a "
                                   "Reshape reads the joined elements as the stacked ones), so the Pack does not "
                                   "convert",
                                   joined_pack_text(*it->second), escape_log_text(op, 256),
                                   escape_log_text(node.name(), 256)));
    }
  }
}

void refuse_joined_pack_outputs(ZIdudImporter& reader) {
  for (const auto& pack : reader.joined_packs) {
    const bool output = !reader.nxgraph.has_node(pack.node) ||
                        std::find(reader.output_nodes.begin(), reader.output_nodes.end(), pack.node) !=
                            reader.output_nodes.end();
    if (!output) continue;
    throw ValueError(fmt::format("{}; it is a model output, which would be delivered in that shape, so the Pack does "
                                 "not convert (a Pack of inputs of four or more dimensions converts where only "
                                 "Reshapes read it)",
                                 joined_pack_text(pack)));
  }
}

}  // namespace kestrova_qnf::zidud_reader
