#pragma once
// Compares two QNF files field by field, for round-trip tests: what a file read back by
// the QNF reader and written again must keep.

#include <cstdint>
#include <span>
#include <string>

namespace kestrova_qnf::testsupport {

// The differences between two QNF files, one per line; empty when they agree on what they
// compute. Both must pass the QNF verifier. Compared: the layer count and order; of each
// layer its Type, Name, Shape, Inputs, Datatype (on a layer other than a constant, none
// counts as float32), Scale, Zero and Axis, and its Params (names in order, Shape and every
// data field); the data of constants and variables as the numbers they hold in plain
// order, whether or not a file stores them in panels (PanelSize), and the field that holds
// them; Model.Inputs, Model.Outputs and the "outputs" resource. Not compared: how data is
// laid out (PanelSize itself), Block, BlockCount, BlockSize and the other Model fields.
// With LayerOrder::any the layers may come in another order (a model's nodes in another
// order, say): each layer is compared with the layer of its name, and operand, input and
// output lists as the names of the layers they list.
// With OutputOrder::any the model outputs may come in another order too (a format whose outputs
// follow the order of its graph): Model.Outputs and the lines of the "outputs" resource are
// compared as sets.
enum class LayerOrder { same, any };
enum class OutputOrder { same, any };
std::string qnf_differences(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
                            LayerOrder order = LayerOrder::same, OutputOrder outputs = OutputOrder::same);

}  // namespace kestrova_qnf::testsupport
