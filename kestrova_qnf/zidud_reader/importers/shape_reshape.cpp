// Reshape (with its forwarders Dropout and Flatten), ExpandDims and Squeeze: one "reshape"
// node each, named as the IR node, fed by input 0.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/conversion_rules/shape_check.hpp"
#include "kestrova_qnf/zidud_reader/importers/shape.hpp"

namespace kestrova_qnf::zidud_reader {

using namespace shape_steps;

namespace {

// What gives a reshaping node's result where its record leaves it open.
enum class Given {
  shape_operand,  // Reshape: its shape operand (input 1), one -1 entry settled by the element count
  input_shape,    // Dropout: the shape its input has in the model
  flattened,      // Flatten: the input's first dimension, then the rest of its elements
};

// The shape the operands give the result, or nullopt with `why` saying what is missing.
std::optional<IntList> operands_give(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node, Given given,
                                     const IntList& in_shape, std::string& why) {
  if (given == Given::input_shape) return in_shape;
  if (given == Given::flattened) {
    if (in_shape.empty()) {
      why = "its input is of rank 0, which has no first dimension to keep";
      return std::nullopt;
    }
    return IntList{in_shape[0], element_count(IntList(in_shape.begin() + 1, in_shape.end()))};
  }
  if (dnn_node.input_size() < 2) {
    why = "it has no shape operand";
    return std::nullopt;
  }
  const Record& operand = reader.get_node_from_graph(dnn_node, 1);
  try {
    return get_value(reader, operand).to_ints();
  } catch (const AttributeError& e) {
    why = fmt::format("its shape operand '{}' holds no value the converter can read: {}",
                      reader.gen_name(dnn_node.input(1)), e.what());
    return std::nullopt;
  }
}

// The target is the shape the IR node records for its output. The exporter writes -1 for a
// dimension it could not infer: the element count of the input gives it when the record
// leaves one open (or several, when the given entries already hold every element: those are
// all 1). Where the count settles nothing -- several open entries, or a record of unknown
// rank -- the operands give the whole shape (`given`), and the check of the recorded shapes
// after the import holds the record against it. A count that does not fit, or open entries
// that nothing settles, end in a shape-check failure naming both shapes.
void import_reshaping(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node, Given given) {
  const std::string& name = dnn_node.name();
  const Record& producer = reader.get_node_from_graph(dnn_node, 0);
  const std::string input = reader.gen_name(dnn_node.input(0));
  const IntList model_shape = reader.model_shape_of(input);
  const IntList in_shape = model_graph::output_shape_of(producer);
  const std::optional<IntList> record = ZIdudImporter::recorded_shape(dnn_node, 0);
  const std::int64_t count = element_count(in_shape);
  const std::string record_text = record ? Value(*record).repr() : std::string("of unknown rank");
  const auto fail = [&](const std::string& target, const std::string& why) {
    raise_shape_propagation_error(reader.nxgraph, name, {input},
                                  fmt::format("{} {}: the input of shape {} ({} elements) cannot take the "
                                              "{}: {}",
                                              dnn_node.op(), name, Value(in_shape).repr(), count, target, why));
  };
  // The entries below 0 of `target` settled by the element count: one open entry takes what
  // the others leave; several (where `several` allows them) only when the others hold every
  // element, as 1 each; nullopt where the count settles none.
  const auto settle = [&](IntList target, const std::string& shown, bool several) -> std::optional<IntList> {
    std::int64_t known = 1;
    std::vector<std::size_t> open;
    for (std::size_t d = 0; d < target.size(); ++d) {
      if (target[d] < 0) {
        open.push_back(d);
      } else {
        known = checked_mul(known, target[d], "The element count of a Reshape");
      }
    }
    if (open.empty() ? known != count : known == 0 || count % known != 0) {
      fail(shown, "the element counts do not match");
    }
    const std::int64_t rest = open.empty() ? 1 : count / known;
    if (open.size() > 1 && !(several && rest == 1)) return std::nullopt;
    for (const auto d : open) target[d] = open.size() == 1 ? rest : 1;
    return target;
  };
  if (record) {
    if (const std::optional<IntList> target = settle(*record, "recorded shape " + record_text, true)) {
      add_reshape_node(reader.nxgraph, name, input, *target, false);
      return;
    }
  }
  std::string why;
  const std::optional<IntList> from_operands = operands_give(reader, dnn_node, given, model_shape, why);
  const std::string unsettled = record ? "more than one dimension is open, and the element count settles none"
                                       : "the element count settles no dimension of a shape of unknown rank";
  if (!from_operands) fail("recorded shape " + record_text, unsettled + "; " + why);
  const IntList& given_shape = *from_operands;
  const std::string shown = (given == Given::shape_operand ? "shape operand " : "shape ") + Value(given_shape).repr();
  const auto minus_ones = std::count(given_shape.begin(), given_shape.end(), -1);
  if (minus_ones > 1 || std::any_of(given_shape.begin(), given_shape.end(), [](std::int64_t d) { return d < -1; })) {
    fail(shown, "a shape operand holds sizes of 0 or more, and at most one -1");
  }
  const IntList target = *settle(given_shape, shown, false);
  check_output_shape(target, dnn_node);
  add_reshape_node(reader.nxgraph, name, input, target, false);
}

}  // namespace

void import_Reshape(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  import_reshaping(reader, dnn_node, Given::shape_operand);
}

void import_Dropout(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  import_reshaping(reader, dnn_node, Given::input_shape);
}

void import_Flatten(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  import_reshaping(reader, dnn_node, Given::flattened);
}

// Inserts a unit dimension at the constant axis (input 1), which stays unconnected. A
// negative axis counts insertion points from the end: -1 appends, -(rank + 1) prepends.
void import_ExpandDims(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  const std::string& name = dnn_node.name();
  const Record& producer = reader.get_node_from_graph(dnn_node, 0);
  const std::string input = reader.gen_name(dnn_node.input(0));
  IntList shape = model_graph::output_shape_of(producer);
  const auto rank = static_cast<std::int64_t>(shape.size());
  const Record& axis_record = reader.get_node_from_graph(dnn_node, 1);
  const std::int64_t axis = first_int(constant_operand(axis_record, dnn_node, "axis"), dnn_node, "axis");
  if (axis < -rank - 1 || axis > rank) {
    raise_shape_propagation_error(reader.nxgraph, name, {input},
                                  fmt::format("Invalid axis in Expand Dims: axis {} of an input of rank {} is not in "
                                              "[-rank - 1, rank]",
                                              axis, rank));
  }
  const std::int64_t at = axis < 0 ? axis + rank + 1 : axis;
  shape.insert(shape.begin() + at, 1);
  add_reshape_node(reader.nxgraph, name, input, shape, true);
}

// Drops the unit dimensions listed in "squeeze_dims" (or "axis", its other spelling: a list
// or one integer; negative entries count from the end; entries naming no dimension drop
// nothing), or every unit dimension when none is listed. A listed dimension whose extent is
// not 1 is an assertion failure (naming the node and the axis) that adds nothing.
void import_Squeeze(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  const std::string& name = dnn_node.name();
  const Record& producer = reader.get_node_from_graph(dnn_node, 0);
  const std::string input = reader.gen_name(dnn_node.input(0));
  const IntList in_shape = model_graph::output_shape_of(producer);
  const auto rank = static_cast<std::int64_t>(in_shape.size());
  const IntList listed = attr_int_list(dnn_node, {"squeeze_dims", "axis"}).value_or(IntList{});
  std::vector<bool> squeezed(in_shape.size(), listed.empty());
  for (const std::int64_t entry : listed) {
    const std::int64_t at = entry < 0 && entry >= -rank ? entry + rank : entry;
    if (at >= 0 && at < rank) squeezed[static_cast<std::size_t>(at)] = true;
  }
  IntList shape;
  for (std::size_t i = 0; i < in_shape.size(); ++i) {
    if (!squeezed[i]) {
      shape.push_back(in_shape[i]);
    } else if (in_shape[i] != 1) {
      if (!listed.empty()) {
        throw AssertionFailure(fmt::format("Squeeze {}: Cannot select an axis to squeeze which has size not equal to "
                                           "one: its axes {} name axis {} of its input of shape {}, of size {}",
                                           name, Value(listed).repr(), i, Value(in_shape).repr(), in_shape[i]));
      }
      shape.push_back(in_shape[i]);
    }
  }
  add_reshape_node(reader.nxgraph, name, input, shape, false);
}

}  // namespace kestrova_qnf::zidud_reader
