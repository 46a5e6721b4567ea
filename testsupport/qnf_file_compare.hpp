#pragma once
// Compares two QNF files field by field, for round-trip tests: what a file read back by
// the QNF reader and written again must keep.

#include <cstdint>
#include <span>
#include <string>

namespace kestrova_qnf::testsupport {

// The differences between two QNF files, one per line; empty when they agree. Both must
// pass the QNF verifier. Compared: the layer count and order; of each layer its Type,
// Name, Shape and Inputs, and its Params (names in order, Shape and every data field);
// of constant layers also Datatype (their data bytes are in the data fields); Model.Inputs,
// Model.Outputs and the "outputs" resource. Not compared: the Datatype, Scale, Zero, Axis
// and PanelSize of other layers, Block, BlockCount, BlockSize and the other Model fields.
std::string qnf_differences(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second);

}  // namespace kestrova_qnf::testsupport
