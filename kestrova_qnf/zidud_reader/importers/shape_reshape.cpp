// Reshape (with its forwarders Dropout and Flatten), ExpandDims and Squeeze: one "reshape"
// node each, named as the IR node, fed by input 0.
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/conversion_rules/shape_check.hpp"
#include "kestrova_qnf/zidud_reader/importers/shape.hpp"

namespace kestrova_qnf::zidud_reader {

using namespace shape_steps;

// The target is the shape the IR node records for its output; the target-shape operand
// (input 1) is not read. The exporter writes -1 for a dimension it could not infer: the
// element count of the input gives it when the record leaves one open (or several, when the
// given entries already hold every element: those are all 1). A count that does not fit, or
// open entries that the count cannot settle, end in a shape-check failure naming both shapes.
void import_Reshape(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  const std::string& name = dnn_node.name();
  const Record& producer = reader.get_node_from_graph(dnn_node, 0);
  const std::string input = reader.gen_name(dnn_node.input(0));
  const IntList in_shape = model_graph::output_shape_of(producer);
  const auto& shapes = get_attr(dnn_node, "_output_shapes").list().shape();
  if (shapes.empty()) ZIdudImporter::get_output_shape(dnn_node, 0);  // the missing record's IndexError
  IntList target = ZIdudImporter::tensor_shape_to_list(shapes.Get(0));
  const std::int64_t count = element_count(in_shape);
  std::int64_t given = 1;
  std::vector<std::size_t> open;
  for (std::size_t d = 0; d < target.size(); ++d) {
    if (target[d] < 0) {
      open.push_back(d);
    } else {
      given = checked_mul(given, target[d], "The element count of a Reshape");
    }
  }
  const auto fail = [&](const std::string& why) {
    raise_shape_propagation_error(reader.nxgraph, name, {input},
                                  fmt::format("Reshape {}: the input of shape {} ({} elements) cannot take the "
                                              "recorded shape {}: {}",
                                              name, Value(in_shape).repr(), count, Value(target).repr(), why));
  };
  if (open.empty()) {
    if (given != count) fail("the element counts do not match");
    add_reshape_node(reader.nxgraph, name, input, target, false);
    return;
  }
  if (given == 0 || count % given != 0) fail("the element counts do not match");
  const std::int64_t rest = count / given;
  if (open.size() > 1 && rest != 1) fail("more than one dimension is open, and the element count settles none");
  for (const auto d : open) target[d] = open.size() == 1 ? rest : 1;
  add_reshape_node(reader.nxgraph, name, input, target, false);
}

void import_Dropout(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  import_Reshape(reader, dnn_node);
}

void import_Flatten(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  import_Reshape(reader, dnn_node);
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
// not 1 is an assertion failure that adds nothing.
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
        throw AssertionFailure("Cannot select an axis to squeeze which has size not equal to one");
      }
      shape.push_back(in_shape[i]);
    }
  }
  add_reshape_node(reader.nxgraph, name, input, shape, false);
}

}  // namespace kestrova_qnf::zidud_reader
