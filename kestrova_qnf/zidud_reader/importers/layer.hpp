#pragma once
// The layer family's importers (convolution, dense, normalisation, recurrent, pooling,
// reductions, matrix products, softmax, element-wise, detection) and the steps they share.

#include <string>
#include <string_view>

#include "kestrova_qnf/zidud_reader/importer_template.hpp"
#include "kestrova_qnf/zidud_reader/importers/operands.hpp"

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

// A copy of a record's output_shape.
IntList output_shape_of(const Record& record);

}  // namespace kestrova_qnf::zidud_reader
