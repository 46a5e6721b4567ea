#pragma once
// The layer family's importers (convolution, dense, normalisation, recurrent, pooling,
// reductions, matrix products, softmax, element-wise, detection) and the steps they share.

#include <string>
#include <string_view>

#include "kestrova_qnf/zidud_reader/importer_template.hpp"

namespace kestrova_qnf::zidud_reader {

// One importer list per file; layer_importers() joins them.
ImporterTable elementwise_layer_importers();
ImporterTable weighted_layer_importers();  // Conv, FullyConnected, BatchNorm
ImporterTable gru_layer_importers();
ImporterTable window_layer_importers();    // pooling and reductions
ImporterTable matmul_layer_importers();
ImporterTable detection_layer_importers();

// The integers of a list attribute (absent: empty).
IntList attr_ints(const zidud_ir::NodeDef& dnn_node, std::string_view key);

// The weights-file entry of an IR node (KeyError naming the node when it has none), and one
// role of it (KeyError naming the role).
const std::map<std::string, NdArray>& weights_entry(const ZIdudImporter& reader, const std::string& node);
const NdArray& weight_role(const std::map<std::string, NdArray>& entry, const std::string& role);

// The array of a constant operand (its producer's np_tensor); a producer that holds none is
// a ValueError naming `what` and the consumer.
const NdArray& constant_operand(const Record& producer, const std::string& consumer, std::string_view what);

// Removes the constant node `name` once its value has been folded into a consumer, unless
// another node consumes it (has an edge from it); a later consumer that needs it again has
// it imported again on demand.
void remove_folded_constant(Graph& graph, const std::string& name);

// A copy of a record's output_shape.
IntList output_shape_of(const Record& record);

}  // namespace kestrova_qnf::zidud_reader
