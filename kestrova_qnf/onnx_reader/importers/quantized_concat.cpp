// QLinearConcat: Concat's "concat" node with the output's quantisation parameters on the
// node; the node reads each operand on the grid it gives for it (read_operand_on_grid: an
// operand without a grid takes it, one stored on another grid is refused by the clean-up).
// Where every operand is a constant the node holds their real values stored on its own grid.
#include <fmt/format.h>

#include "kestrova_qnf/onnx_reader/importers/importers.hpp"
#include "kestrova_qnf/onnx_reader/importers/operand_steps.hpp"
#include "kestrova_qnf/onnx_reader/importers/shape_concat.hpp"

namespace kestrova_qnf::onnx_reader {

// Inputs: the output's scale and zero point, then per data operand the operand, its scale and
// its zero point. A scale holds one value, a zero point as many as the scale beside it.
void import_QLinearConcat(ONNXImporter& reader, const onnx::NodeProto& node) {
  input_name(node, 2);  // IndexError without data operands
  const std::string& name = output_name(node, 0);
  TextList names;
  std::vector<QuantParams> reads;
  for (int i = 2; i < node.input_size(); i += 3) {
    const std::string& value = input_name(node, i);
    const Record& record = reader.nxgraph.node(value);
    const NdArray& scale = constant_input(reader, node, i + 1, "scale");
    check_quant_lengths(node, i + 1, scale, i + 2, nullptr, 1);
    const NdArray zero_point = zero_point_input(reader, node, i + 2, record.at("datatype").as_dtype());
    if (has_input(node, i + 2)) check_quant_lengths(node, i + 1, scale, i + 2, &zero_point, -1);
    reads.push_back(QuantParams{scale, zero_point, 0});
    names.push_back(value);
  }
  const DType datatype = reader.nxgraph.node(names.front()).at("datatype").as_dtype();
  add_concat(reader, node, names, quant_params(reader, node, 0, 1, datatype), reads);
  for (std::size_t k = 0; k < names.size(); ++k) read_operand_on_grid(reader, names[k], name, reads[k]);
}

}  // namespace kestrova_qnf::onnx_reader
