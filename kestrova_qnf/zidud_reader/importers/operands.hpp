#pragma once
// Steps of the importers that fold an operand (a constant, a pad) into the node they make.

#include <string>
#include <string_view>

#include "kestrova_qnf/zidud_reader/importer_table.hpp"

namespace kestrova_qnf::zidud_reader {

// The array of a constant operand: its producer's `np_tensor`. A producer without one (the
// model computes the operand) is a ValueError "<Op> <name>: its <role> operand is not a
// constant".
const NdArray& constant_operand(const Record& producer, const zidud_ir::NodeDef& dnn_node,
                                std::string_view role);

// Removes the node `name` once the importing node has folded it in (a constant operand's
// value, a pad that a conv takes over), unless another node still consumes it (has an edge
// from it): a node shared with a later consumer is imported again on demand, one shared
// with an earlier one stays.
void remove_if_unconsumed(Graph& graph, const std::string& name);

}  // namespace kestrova_qnf::zidud_reader
