#pragma once
// How to add an importer: ZIdud reader
// ------------------------------------
// (Every reader's how-to header has this outline; docs/architecture.md lists them.)
// 1. Write it as a free function in your family's files under zidud_reader/importers/:
//        void import_Conv(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node);
//    Its name is "import_" followed by the IR operator name exactly as the IR writes it.
// 2. List it in your family's table function:
//        importers/identity_constant_input.cpp  core_importers()
//                                   Identity, IdentityN, NoOp, Const, DataInput
//        importers/layer_<family>.cpp  <family>_layer_importers() (importers/layer_steps.hpp)
//                                   elementwise, weighted (Conv, FullyConnected, BatchNorm),
//                                   gru, window (pooling, reductions), matmul, detection
//        importers/shape.cpp  shape_importers()  reshape, concat, pack, split, slice, pad, ...
//    e.g.  return {{"Relu", &import_Relu}, {"Conv", &import_Conv}};
//    importer_table.cpp joins the lists into one table, once (a name listed twice is an
//    AssertionFailure on first use), and zidud_operator_names() is read from that table.
//    An operator without an entry goes to ZIdudImporter::import_unknown.
// 3. Build it from the reader's shared steps (zidud_importer.hpp), in this order per operand:
//        reader.get_node_from_graph(dnn_node, i)  the producer's live record, imported on
//                                                 demand first (do this before gen_name)
//        reader.gen_name(dnn_node.input(i))       the operand's canonical name (for role
//                                                 keys and edges)
//    and get_attr(dnn_node, "key") for attributes (absent ones read as empty values;
//    attr_flag and attr_int_list for flags and integer lists, which writers spell in
//    several ways), for the output shape, the shape the node computes from its operands
//    (the shared rules of conversion_rules/broadcast.hpp and window.hpp); once the importer
//    is done, ZIdudImporter::check_recorded_shapes holds the shape of each of the node's
//    outputs against the one the model records (the record's -1 entries are dimensions the
//    exporter could not infer),
//    reader.add_weight(...) for weight constants, reader.weights for the weights file,
//    reader.derived_node_name(dnn_node.name(), base) for the name of every node added beside
//    the IR node's own, constant_operand and remove_if_unconsumed (importers/operands.hpp)
//    for operands folded into the node,
//    import_unary / import_binary for element-wise operators, and for a failed shape check
//    raise_shape_propagation_error (conversion_rules/shape_check.hpp). Values a model without weights
//    needs come from core/random.hpp. Every size read from the file goes through
//    core/checked_math.hpp or checked_numel before anything is allocated.
//    An importer may run twice for one IR node (on demand, then in the walk): adding nodes
//    and edges again is an update, so importers that only add are safe; one that removes or
//    rewrites nodes must leave the same graph on its second run.
// 4. Where the node's layout matters: nothing to add; the reader keeps the IR's NHWC
//    tensors as they are.
// 5. Test it through run() on graphs made with testsupport/zidud_model_builder.hpp
//    (zidud_reader_test_support.hpp: a builder-made model read into a graph).

#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrova_qnf/zidud_reader/zidud_importer.hpp"

namespace kestrova_qnf::zidud_reader {

using Importer = void (*)(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node);

struct ImporterEntry {
  std::string_view op;  // "Conv"
  Importer importer;
};
using ImporterTable = std::vector<ImporterEntry>;

// One list per operator family, each defined in its own file under importers/.
ImporterTable core_importers();
ImporterTable shape_importers();
// The layer families' lists are declared in importers/layer_steps.hpp.

// IR operator name -> importer: the family lists, joined and checked once.
const std::unordered_map<std::string_view, Importer>& importer_table();
// The IR operator names of importer_table(), sorted: the 58 operators the reader imports
// (the reader's tests read the list).
const std::vector<std::string_view>& zidud_operator_names();

}  // namespace kestrova_qnf::zidud_reader
