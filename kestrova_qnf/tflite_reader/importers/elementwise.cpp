// Importers of the TFLite element-wise operators: the family table and the shared steps.
#include "kestrova_qnf/tflite_reader/importers/elementwise.hpp"

namespace kestrova_qnf::tflite_reader {

namespace ts = tflite_schema;

ImporterTable elementwise_importers() {
  ImporterTable all;
  // The families are joined in this order and entries are not checked for duplicates.
  for (const auto& family : {unary_importers(), arithmetic_importers(), activation_importers(),
                             quantization_importers()}) {
    all.insert(all.end(), family.begin(), family.end());
  }
  return all;
}

namespace elementwise {

// Reads the operand as its node holds it, so a scalar held as [1] stays [1]; read_one_operand
// gives such a scalar at rank zero instead.
Operand operand(TFLiteImporter& reader, const ts::Operator& op, std::size_t k) {
  // A copy of the name: the tensor_map entry may be replaced when the node is added.
  std::string name = reader.input_name(op, k);
  Record* node = &reader.nxgraph.node(name);
  return Operand{std::move(name), node};
}

OneOperand read_one_operand(TFLiteImporter& reader, const ts::Operator& op) {
  OutputTensor out = reader.output_tensor(op);
  // This may add a rank-zero copy to the graph, so the node is looked up by the returned name and
  // not by the input's own.
  std::string name = reader.operand_at_model_rank(op, 0);
  Record* node = &reader.nxgraph.node(name);
  Operand x{std::move(name), node};
  // The datatype is the output tensor's, which may differ from the operand's.
  const DType datatype = TFLiteImporter::datatype_of(*out.tensor);
  return OneOperand{std::move(out), std::move(x), datatype};
}

// Keys are set in the order op, x, own, datatype, after_datatype, output_shape; a later group
// overwrites a key of the same name set earlier.
Record node_keys(std::string_view op, const std::string& x, const Record& own, DType datatype,
                 const Record& after_datatype, Value output_shape) {
  Record keys{{"op", op}, {"x", x}};
  keys.update(own);
  keys.set("datatype", datatype);
  keys.update(after_datatype);
  keys.set("output_shape", std::move(output_shape));
  return keys;
}

// The shape goes to both the record and the array, so the two agree: [] with rank_zero, otherwise
// [1].
void add_scalar_constant(TFLiteImporter& reader, const std::string& name, DType datatype,
                         double value, bool rank_zero) {
  const IntList shape = rank_zero ? IntList{} : IntList{1};
  reader.nxgraph.add_node(name, Record{{"op", "constant"},
                                       {"output_shape", shape},
                                       {"datatype", datatype},
                                       {"np_tensor", NdArray::from_doubles(datatype, {value}, shape)}});
}

// An empty operand list throws at at(0), before the graph changes. Only the first two operands get
// keys, though all are passed on as operands. Unlike add_output_node, this maps no tensor and
// copies no quantisation.
void add_helper_operation(TFLiteImporter& reader, const std::string& name, std::string_view op,
                          const std::vector<std::string>& operands, const Value& shape,
                          DType datatype) {
  Record keys{{"op", op}, {"x", operands.at(0)}};
  if (operands.size() > 1) keys.set("y", operands[1]);
  keys.set("output_shape", shape);
  keys.set("datatype", datatype);
  model_graph::add_node_with_operands(reader.nxgraph, name, std::move(keys), operands);
}

}  // namespace elementwise
}  // namespace kestrova_qnf::tflite_reader
