// Importers of identities, constants and model inputs.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/float32_range.hpp"
#include "kestrova_qnf/zidud_reader/importer_table.hpp"

namespace kestrova_qnf::zidud_reader {

namespace {

// An identity node ("idn") that name resolution looks through to its source. An identity
// "w/read" reading "w" (or any identity whose name is its source's) adds nothing.
void import_Identity(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  const std::string name = reader.drop_variable_read(dnn_node.name());
  if (dnn_node.input_size() == 0) {
    throw IndexError("Identity node " + dnn_node.name() + " has no input");
  }
  if (name == dnn_node.input(0)) return;
  const Record& producer = reader.get_node_from_graph(dnn_node, 0);
  const std::string x = reader.gen_name(dnn_node.input(0));
  if (x == name) return;  // "w/read" reading "w:0": the source itself, not an identity of it
  Value output_shape = producer.at("output_shape");
  model_graph::add_node_with_operands(reader.nxgraph, name,
                                      Record{{"op", "idn"}, {"x", x}, {"output_shape", std::move(output_shape)}}, {x});
  // Consumers read through it; one that is no model output has no use after the walk.
  reader.prune_if_unread(name);
}

// Output k of an IdentityN is its input k: output 0 as an Identity, output k > 0 as an
// identity node "name:k".
void import_IdentityN(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  import_Identity(reader, dnn_node);
  for (int k = 1; k < dnn_node.input_size(); ++k) {
    if (!dnn_node.input(k).empty() && dnn_node.input(k).front() == '^') break;  // control inputs
    const Record& producer = reader.get_node_from_graph(dnn_node, k);
    const std::string x = reader.gen_name(dnn_node.input(k));
    const std::string name = ZIdudImporter::output_node_name(dnn_node.name(), k);
    if (x == name) continue;
    Value output_shape = producer.at("output_shape");
    model_graph::add_node_with_operands(
        reader.nxgraph, name, Record{{"op", "idn"}, {"x", x}, {"output_shape", std::move(output_shape)}}, {x});
    reader.prune_if_unread(name);
  }
}

void import_NoOp(ZIdudImporter&, const zidud_ir::NodeDef&) {}

// A Const that a copy writes into is the model's state, which no importer computes with.
void add_constant(ZIdudImporter& reader, const std::string& name, NdArray array, DType type,
                  IntList shape) {
  hold_as_state(name, reader.nxgraph.add_node(name, Record{{"op", "constant"},
                                                           {"np_tensor", std::move(array)},
                                                           {"shape", shape},
                                                           {"dtype", type},
                                                           {"output_shape", shape}}));
}

template <class T, class List>
NdArray from_value_list(const List& values) {
  return NdArray::from_vector(std::vector<T>(values.begin(), values.end()));
}

// Why a Const of no values holds none: how its type code was read, where such values come,
// and the value lists it fills instead.
std::string valueless_cause(const zidud_ir::LiteralTensor& tensor, std::string_view read_from) {
  std::string held;
  for (const auto& [list, size] : {std::pair{"int_val", tensor.int_val_size()}, {"uint_val", tensor.uint_val_size()},
                                   {"int64_val", tensor.int64_val_size()}, {"uint64_val", tensor.uint64_val_size()},
                                   {"float_val", tensor.float_val_size()}, {"double_val", tensor.double_val_size()},
                                   {"bool_val", tensor.bool_val_size()}, {"string_val", tensor.string_val_size()}}) {
    if (size == 0) continue;
    held += fmt::format("{}{} holds {} value{}", held.empty() ? "" : ", ", list, size, size == 1 ? "" : "s");
  }
  return fmt::format("its {}, whose values come as raw content or in {}, and it has neither{}",
                     literal_type_reading(tensor.dtype()), read_from, held.empty() ? "" : " (its " + held + ")");
}

// A constant held in the IR node: raw content, or a value list (a list shorter or longer
// than the shape holds fills the shape with its first value; a shape of no elements holds
// none). float16 becomes float32 and
// int64 int32 (settle_constant_type), float64 is held against float32's range; a type the
// reader does not read is a ValueError naming the node.
void import_Const(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  const std::string name = reader.gen_name(dnn_node.name());
  const zidud_ir::LiteralTensor& tensor = get_attr(dnn_node, "value").tensor();
  DType type;
  try {
    type = literal_tensor_type(tensor.dtype());
  } catch (const ValueError& e) {
    throw ValueError(fmt::format("Const {}: {}", dnn_node.name(), e.what()));
  }
  if (!tensor.tensor_content().empty()) {
    auto [array, stored, shape] = reader.get_numpy_from_tf_tensor(tensor, dnn_node.name());
    array = settle_constant_type(array, dnn_node.name());
    const DType settled = array.dtype();
    add_constant(reader, name, std::move(array), settled, std::move(shape));
    return;
  }
  if (tensor.tensor_shape().unknown_rank()) {
    throw ValueError(fmt::format("Const {}: its tensor's shape is of unknown rank, so its values have no shape to "
                                 "take (which is no shape of rank 0)",
                                 dnn_node.name()));
  }
  IntList shape = ZIdudImporter::tensor_shape_to_list(tensor.tensor_shape());
  // The value list of each type, read in the type it holds.
  enum class List { ints, int64s, floats, doubles };
  const List list = type == dtypes::int32   ? List::ints
                    : type == dtypes::int64 ? List::int64s
                    : type == dtypes::float64 ? List::doubles
                                              : List::floats;  // float32 and float16
  const DType read = list == List::floats ? dtypes::float32 : type;
  const auto list_name = [](List l) {
    return l == List::ints     ? "int_val"
           : l == List::int64s ? "int64_val"
           : l == List::floats ? "float_val"
                               : "double_val";
  };
  const int count = list == List::ints     ? tensor.int_val_size()
                    : list == List::int64s ? tensor.int64_val_size()
                    : list == List::floats ? tensor.float_val_size()
                                           : tensor.double_val_size();
  if (count == 0) {
    // A shape of no elements (an empty list of reduction axes, say) holds no values: an
    // empty array of that shape.
    const bool known = std::all_of(shape.begin(), shape.end(), [](std::int64_t d) { return d >= 0; });
    if (known && std::find(shape.begin(), shape.end(), 0) != shape.end()) {
      const DType settled = list == List::int64s ? dtypes::int32 : read;
      NdArray none = NdArray::zeros(settled, shape);
      add_constant(reader, name, std::move(none), settled, std::move(shape));
      return;
    }
    print_warning("empty const: " + name);
    reader.note_valueless_constant(name, shape, valueless_cause(tensor, list_name(list)));
    return;
  }
  const std::int64_t numel = checked_numel(shape, read.itemsize());
  NdArray array;
  if (count != numel) {
    // The first value fills the shape; an int64 one is checked like the others below.
    const double first = list == List::ints     ? static_cast<double>(tensor.int_val(0))
                         : list == List::int64s ? static_cast<double>(tensor.int64_val(0))
                         : list == List::floats ? static_cast<double>(tensor.float_val(0))
                                                : tensor.double_val(0);
    if (list == List::int64s) {
      settle_constant_type(from_value_list<std::int64_t>(std::vector<std::int64_t>{tensor.int64_val(0)}),
                           dnn_node.name());
    }
    if (list == List::doubles) refuse_value_beyond_float32(first, dnn_node.name(), "float64");
    array = NdArray::full(list == List::int64s ? dtypes::int32 : read, shape, first);
  } else {
    switch (list) {
      case List::ints: array = from_value_list<std::int32_t>(tensor.int_val()); break;
      case List::int64s: array = from_value_list<std::int64_t>(tensor.int64_val()); break;
      case List::floats: array = from_value_list<float>(tensor.float_val()); break;
      case List::doubles: array = from_value_list<double>(tensor.double_val()); break;
    }
    if (!shape.empty()) array = reshape(array, shape);
    array = settle_constant_type(array, dnn_node.name());
  }
  const DType settled = array.dtype();
  add_constant(reader, name, std::move(array), settled, std::move(shape));
}

// A model input: an "external" node of the recorded output shape, listed once among the
// model's inputs. The exporter records -1 for a dimension it leaves open (the batch, always):
// an open dimension takes the node's "shape" attribute where that gives it, the batch
// included. Where nothing gives it, an open batch is a batch of one (the record's absolute
// value), and any other open dimension is refused (naming the input, the dimension and the
// shapes): read as 1 it would give every layer behind the input the shape of a one-pixel
// image. A record of unknown rank leaves every dimension open: the "shape" attribute gives
// them all, by the same rule. Where the record and an attribute of its rank both give a
// dimension, they must agree.
void import_DataInput(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  const std::string& name = dnn_node.name();
  const std::optional<IntList> record = ZIdudImporter::recorded_shape(dnn_node, 0);
  const auto& declared_attr = get_attr(dnn_node, "shape");
  const bool has_declared = declared_attr.value_case() == zidud_ir::AttrValue::kShape &&
                            !declared_attr.shape().unknown_rank();
  const IntList declared = has_declared ? ZIdudImporter::tensor_shape_to_list(declared_attr.shape()) : IntList{};
  const std::string declared_text = has_declared ? Value(declared).repr()
                                    : declared_attr.value_case() == zidud_ir::AttrValue::kShape
                                        ? std::string("of unknown rank")
                                        : std::string("attribute");
  if (!record && !has_declared) {
    throw ValueError(fmt::format("DataInput {}: its recorded shape is of unknown rank, and its \"shape\" {} does "
                                 "not give it either; the converter needs the size of every dimension but the batch",
                                 name, declared_text));
  }
  const IntList recorded = record ? *record : declared;
  const std::string recorded_text = record ? "recorded shape " + Value(recorded).repr() : "\"shape\" " + declared_text;
  if (record && has_declared && declared.size() == recorded.size()) {
    bool agrees = true;
    for (std::size_t d = 0; agrees && d < recorded.size(); ++d) {
      agrees = recorded[d] < 0 || declared[d] < 0 || recorded[d] == declared[d];
    }
    if (!agrees) {
      throw ValueError(fmt::format("DataInput {}: its recorded shape {} and its \"shape\" {} differ; the model file "
                                   "is inconsistent",
                                   name, Value(recorded).repr(), declared_text));
    }
  }
  IntList shape;
  for (std::size_t d = 0; d < recorded.size(); ++d) {
    if (recorded[d] == INT64_MIN) {
      throw ValueError(fmt::format("DataInput {}: dimension {} of its {} is out of range", name, d, recorded_text));
    }
    if (recorded[d] >= 0) {
      shape.push_back(recorded[d]);
    } else if (declared.size() == recorded.size() && declared[d] >= 0) {
      shape.push_back(declared[d]);
    } else if (d == 0) {
      shape.push_back(-recorded[d]);
    } else {
      throw ValueError(fmt::format("DataInput {}: dimension {} of its {} is open, and {}; the converter needs the "
                                   "size of every dimension but the batch",
                                   name, d, recorded_text,
                                   record ? fmt::format("its \"shape\" {} does not give it", declared_text)
                                          : std::string("its recorded shape, of unknown rank, does not give it")));
    }
  }
  if (std::find(reader.input_nodes.begin(), reader.input_nodes.end(), name) == reader.input_nodes.end()) {
    reader.input_nodes.push_back(name);
  }
  reader.nxgraph.add_node(name, Record{{"op", "external"}, {"shape", shape}, {"output_shape", shape}});
}

}  // namespace

ImporterTable core_importers() {
  return {{"Identity", &import_Identity}, {"IdentityN", &import_IdentityN}, {"NoOp", &import_NoOp},
          {"Const", &import_Const},       {"DataInput", &import_DataInput}};
}

}  // namespace kestrova_qnf::zidud_reader
