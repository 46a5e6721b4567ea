// Importers of identities, constants and model inputs.
#include <algorithm>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/zidud_reader/importer_template.hpp"

namespace kestrova_qnf::zidud_reader {

namespace {

constexpr std::string_view kRead = "/read";

// An identity node ("idn") that name resolution looks through to its source. An identity
// "w/read" reading "w" (or any identity whose name is its source's) adds nothing.
void import_Identity(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  std::string name = dnn_node.name();
  if (name.size() >= kRead.size() && name.ends_with(kRead)) name.resize(name.size() - kRead.size());
  if (dnn_node.input_size() == 0) {
    throw IndexError("Identity node " + dnn_node.name() + " has no input");
  }
  if (name == dnn_node.input(0)) return;
  const Record& producer = reader.get_node_from_graph(dnn_node, 0);
  const std::string x = reader.gen_name(dnn_node.input(0));
  if (x == name) return;  // "w/read" reading "w:0": the source itself, not an identity of it
  Value output_shape = producer.at("output_shape");
  reader.nxgraph.add_node(name, Record{{"op", "idn"}, {"x", x}, {"output_shape", std::move(output_shape)}});
  reader.nxgraph.add_edge(x, name);
}

void import_IdentityN(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  import_Identity(reader, dnn_node);
}

void import_NoOp(ZIdudImporter&, const zidud_ir::NodeDef&) {}

void add_constant(ZIdudImporter& reader, const std::string& name, NdArray array, DType type,
                  IntList shape) {
  reader.nxgraph.add_node(name, Record{{"op", "constant"},
                                       {"np_tensor", std::move(array)},
                                       {"shape", shape},
                                       {"dtype", type},
                                       {"output_shape", shape}});
}

template <class T, class List>
NdArray from_value_list(const List& values) {
  return NdArray::from_vector(std::vector<T>(values.begin(), values.end()));
}

// A constant held in the IR node: raw content, or a value list (a list shorter or longer
// than the shape holds fills the shape with its first value).
void import_Const(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  const std::string name = reader.gen_name(dnn_node.name());
  const zidud_ir::LiteralTensor& tensor = get_attr(dnn_node, "value").tensor();
  if (!tensor.tensor_content().empty()) {
    auto [array, type, shape] = reader.get_numpy_from_tf_tensor(tensor);
    add_constant(reader, name, std::move(array), type, std::move(shape));
    return;
  }
  IntList shape = ZIdudImporter::tensor_shape_to_list(tensor.tensor_shape());
  const DType type = literal_tensor_type(tensor.dtype());
  const bool ints = type == dtypes::int32;
  const int count = ints ? tensor.int_val_size() : tensor.float_val_size();
  if (count == 0) {
    print_line("empty const: " + name);
    return;
  }
  const std::int64_t numel = checked_numel(shape, type.itemsize());
  NdArray array;
  if (count != numel) {
    const double first = ints ? static_cast<double>(tensor.int_val(0)) : static_cast<double>(tensor.float_val(0));
    array = NdArray::full(type, shape, first);
  } else {
    array = ints ? from_value_list<std::int32_t>(tensor.int_val())
                 : from_value_list<float>(tensor.float_val());
    if (!shape.empty()) array = reshape(array, shape);
  }
  add_constant(reader, name, std::move(array), type, std::move(shape));
}

// A model input: an "external" node of the recorded output shape (dimensions as their
// absolute values), listed once among the model's inputs.
void import_DataInput(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  const std::string& name = dnn_node.name();
  if (std::find(reader.input_nodes.begin(), reader.input_nodes.end(), name) == reader.input_nodes.end()) {
    reader.input_nodes.push_back(name);
  }
  const IntList shape = ZIdudImporter::get_output_shape(dnn_node, 0);
  reader.nxgraph.add_node(name, Record{{"op", "external"}, {"shape", shape}, {"output_shape", shape}});
}

}  // namespace

ImporterTable core_importers() {
  return {{"Identity", &import_Identity}, {"IdentityN", &import_IdentityN}, {"NoOp", &import_NoOp},
          {"Const", &import_Const},       {"DataInput", &import_DataInput}};
}

}  // namespace kestrova_qnf::zidud_reader
