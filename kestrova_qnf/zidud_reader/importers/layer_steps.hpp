#pragma once
// The layer family's importers (convolution, dense, normalisation, recurrent, pooling,
// reductions, matrix products, softmax, element-wise, detection) and the steps they share.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/zidud_reader/importer_template.hpp"
#include "kestrova_qnf/zidud_reader/importers/operands.hpp"

namespace kestrova_qnf::zidud_reader {

// One importer list per file; importer_table.cpp joins them.
ImporterTable elementwise_layer_importers();
ImporterTable weighted_layer_importers();  // Conv, FullyConnected, BatchNorm
ImporterTable gru_layer_importers();
ImporterTable window_layer_importers();    // pooling and reductions
ImporterTable matmul_layer_importers();
ImporterTable detection_layer_importers();

// The integers of a list attribute (absent: empty).
IntList attr_ints(const zidud_ir::NodeDef& dnn_node, std::string_view key);

// The weights-file entry of an IR node, and one role of it ("weights", "bias", "mean", ...):
// a ValueError naming the operator, the node, the role and the weights file when the file
// holds none.
using WeightsEntry = std::map<std::string, NdArray>;
const WeightsEntry& weights_entry(const ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node);
const NdArray& weight_role(const ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node,
                           const WeightsEntry& entry, const std::string& role);

// The bias of a Conv or FullyConnected read with weights: with "use_bias" true the entry's
// "bias" (which must be there). A node that says it has no bias ("use_bias" false, or
// absent, which reads as false) while its entry holds one: the entry's bias is taken, with
// a warning naming the node -- the weights file holds what the trained layer holds, and the
// flag is easily lost. Nothing when neither gives a bias.
std::optional<NdArray> layer_bias(const ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node,
                                  const WeightsEntry& entry);

}  // namespace kestrova_qnf::zidud_reader
