// Reshape (with its forwarders Dropout and Flatten), ExpandDims and Squeeze: one "reshape"
// node each, named as the IR node, fed by input 0.
#include <algorithm>

#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/conversion_rules/shape_check.hpp"
#include "kestrova_qnf/zidud_reader/importers/shape.hpp"

namespace kestrova_qnf::zidud_reader {

using namespace shape_steps;

// The target is the shape the IR node records for its output (a -1 read as 1); the
// target-shape operand (input 1) is not read. The element counts must agree.
void import_Reshape(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  const std::string& name = dnn_node.name();
  const Record& producer = reader.get_node_from_graph(dnn_node, 0);
  const std::string input = reader.gen_name(dnn_node.input(0));
  const IntList target = ZIdudImporter::get_output_shape(dnn_node, 0);
  if (element_count(model_graph::output_shape_of(producer)) != element_count(target)) {
    print_line("Invalid reshape, number of elements in reshape does not match original shape");
    raise_shape_propagation_error(reader.nxgraph, name, {input});
  }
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
    print_line("Invalid axis in Expand Dims");
    raise_shape_propagation_error(reader.nxgraph, name, {input});
  }
  const std::int64_t at = axis < 0 ? axis + rank + 1 : axis;
  shape.insert(shape.begin() + at, 1);
  add_reshape_node(reader.nxgraph, name, input, shape, true);
}

// Drops the unit dimensions listed in "squeeze_dims" (negative entries count from the
// end; entries naming no dimension drop nothing), or every unit dimension when none is
// listed. A listed dimension whose extent is not 1 is an assertion failure that adds
// nothing.
void import_Squeeze(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  const std::string& name = dnn_node.name();
  const Record& producer = reader.get_node_from_graph(dnn_node, 0);
  const std::string input = reader.gen_name(dnn_node.input(0));
  const IntList in_shape = model_graph::output_shape_of(producer);
  const auto rank = static_cast<std::int64_t>(in_shape.size());
  const auto& listed = get_attr(dnn_node, "squeeze_dims").list().i();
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
