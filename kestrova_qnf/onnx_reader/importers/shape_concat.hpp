#pragma once
// The concat step that Concat and QLinearConcat share.

#include <optional>

#include "kestrova_qnf/onnx_reader/importers/operand_steps.hpp"

namespace kestrova_qnf::onnx_reader {

// The "concat" node of `names` (data operands, in order), with `output` as its quantisation
// parameters when given. Operand shapes are their full shapes; they must agree in rank and
// in every dimension but the join axis, where they add up (an open entry makes the sum open).
void add_concat(ONNXImporter& reader, const onnx::NodeProto& node, const TextList& names,
                const std::optional<QuantParams>& output);

}  // namespace kestrova_qnf::onnx_reader
