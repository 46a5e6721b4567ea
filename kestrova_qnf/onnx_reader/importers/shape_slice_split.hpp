#pragma once
// The slice step that Slice, Split and Gather share.

#include <optional>
#include <string>
#include <vector>

#include "kestrova_qnf/onnx_reader/importers/operand_steps.hpp"

namespace kestrova_qnf::onnx_reader {

// The cut of one dimension: positions begin, begin + step, ... short of end.
struct Cut {
  std::int64_t begin = 0;
  std::int64_t end = 0;
  std::int64_t step = 1;
  std::int64_t size = 0;
};

// Adds one "slice" node over every dimension of `x_name` (`cuts`, one per dimension of the
// model's shape) and, for a constant operand, its cut values. The node takes the operand's
// format unless `format` is given.
void add_slice(ONNXImporter& reader, const std::string& name, const std::string& x_name,
               const std::vector<Cut>& cuts, bool with_strides,
               std::optional<std::string> format = std::nullopt);

// The whole of dimension d as a cut (an open dimension stays open: its end is -1 until the
// batch size closes it).
Cut whole(std::int64_t d);

}  // namespace kestrova_qnf::onnx_reader
