#pragma once
// The layer family's importers (convolution, dense, normalisation, recurrent, pooling,
// reductions, matrix products, softmax, element-wise, detection) and the steps they share.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/zidud_reader/importer_table.hpp"
#include "kestrova_qnf/zidud_reader/importers/operands.hpp"

namespace kestrova_qnf::zidud_reader {

// One importer list per file; importer_table.cpp joins them.
ImporterTable elementwise_layer_importers();
ImporterTable weighted_layer_importers();  // Conv, FullyConnected, BatchNorm
ImporterTable gru_layer_importers();
ImporterTable window_layer_importers();    // pooling and reductions
ImporterTable matmul_layer_importers();
ImporterTable detection_layer_importers();

// After the walk: the initial state of each GRU layer that the model gives as a constant
// becomes the layer's variable (starting from the constant's values), whatever the order the
// file lists the Const and the CudnnRNN in (the walk imports a Const that comes after its
// reader again, as a constant).
void settle_gru_states(ZIdudImporter& reader);

// The integers of a list attribute (absent: empty; attr_int_list).
IntList attr_ints(const zidud_ir::NodeDef& dnn_node, std::string_view key);

// The output extent of one spatial axis of a Conv or Pool, by the layer's rule: the input
// extent with its padding, less the dilated window, divided by the stride and floored, plus
// 1. A window that does not fit the padded input (no output) is a ValueError naming the node.
std::int64_t window_extent(const zidud_ir::NodeDef& dnn_node, std::int64_t in, std::int64_t head,
                           std::int64_t tail, std::int64_t window, std::int64_t stride, std::int64_t dilation);

// Refuses a node whose "data_format" names a layout other than the channels-last one the
// reader's window layers compute in ("NHWC", or none given): a ValueError naming the node
// and the value.
void require_channels_last(const zidud_ir::NodeDef& dnn_node);

// Whether the layers take their weights from a weights file: one was read (even one that
// holds nothing), or weights were given. Otherwise they are drawn at random.
bool has_weights(const ZIdudImporter& reader);

// Before the walk, with a weights file read: every Conv, FullyConnected and BatchNorm node
// (that no plug-in imports) has an entry in it, else a ValueError naming the file and the
// first nodes without one -- a file that holds nothing for them is no model's weights.
void check_weights_cover_layers(ZIdudImporter& reader);

// The weights-file entry of an IR node, and one role of it ("weights", "bias", "mean", ...):
// a ValueError naming the operator, the node, the role and the weights file when the file
// holds none, and one naming the node, the role and the value for float64 values beyond
// float32's range (refuse_values_beyond_float32; so for layer_bias).
using WeightsEntry = std::map<std::string, NdArray>;
const WeightsEntry& weights_entry(const ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node);
const NdArray& weight_role(const ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node,
                           const WeightsEntry& entry, const std::string& role);

// The bias of a Conv or FullyConnected read with weights: with "use_bias" true the entry's
// "bias" (which must be there). A node without "use_bias" whose entry holds a bias: the
// entry's bias is taken, with a warning naming the node -- the weights file is then the only
// word on the layer's bias, and the flag is easily lost. A node whose "use_bias" is false
// while its entry holds one contradicts itself: a ValueError naming the node. Nothing when
// neither gives a bias.
std::optional<NdArray> layer_bias(const ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node,
                                  const WeightsEntry& entry);

}  // namespace kestrova_qnf::zidud_reader
