// QLinearConcat: Concat's "concat" node with the output's quantisation parameters on the
// node and each operand's own where the operand has none yet.
#include <fmt/format.h>

#include "kestrova_qnf/onnx_reader/importers/importers.hpp"
#include "kestrova_qnf/onnx_reader/importers/operand_steps.hpp"
#include "kestrova_qnf/onnx_reader/importers/shape_concat.hpp"

namespace kestrova_qnf::onnx_reader {

// Inputs: the output's scale and zero point, then per data operand the operand, its scale and
// its zero point.
void import_QLinearConcat(ONNXImporter& reader, const onnx::NodeProto& node) {
  input_name(node, 2);  // IndexError without data operands
  TextList names;
  for (int i = 2; i < node.input_size(); i += 3) {
    const std::string& value = input_name(node, i);
    Record& record = reader.nxgraph.node(value);
    // Parameters the operand already has (from the node that computes it) stay; its scale and
    // zero-point inputs are read only for those it lacks. A scale read here holds one value,
    // a zero point read here as many as the scale beside it.
    if (!record.contains("quant_scale")) {
      const NdArray& scale = constant_input(reader, node, i + 1, "scale");
      check_quant_lengths(node, i + 1, scale, i + 2, nullptr, 1);
      record.set("quant_scale", scale);
    }
    if (!record.contains("zero_point")) {
      const NdArray zero_point =
          zero_point_input(reader, node, i + 2, record.at("datatype").as_dtype());
      if (has_input(node, i + 2)) {
        check_quant_lengths(node, i + 1, record.at("quant_scale").as_array(), i + 2, &zero_point,
                            -1);
      }
      record.set("zero_point", zero_point);
    }
    if (!record.contains("quant_axis")) record.set("quant_axis", 0);
    names.push_back(value);
  }
  const DType datatype = reader.nxgraph.node(names.front()).at("datatype").as_dtype();
  add_concat(reader, node, names, quant_params(reader, node, 0, 1, datatype));
}

}  // namespace kestrova_qnf::onnx_reader
