#pragma once
// The concat step that Concat and QLinearConcat share.

#include <optional>
#include <vector>

#include "kestrova_qnf/onnx_reader/importers/operand_steps.hpp"

namespace kestrova_qnf::onnx_reader {

// The "concat" node of `names` (data operands, in order), with `output` as its quantisation
// parameters when given. Operand shapes are their full shapes; they must agree in rank and
// in every dimension but the join axis, where they add up (an open entry makes the sum open).
// Where every operand is a constant the node holds the joined values: with `output`, each
// operand's integers read on its grid of `operand_grids` and stored on the output's.
void add_concat(ONNXImporter& reader, const onnx::NodeProto& node, const TextList& names,
                const std::optional<QuantParams>& output, const std::vector<QuantParams>& operand_grids = {});

}  // namespace kestrova_qnf::onnx_reader
