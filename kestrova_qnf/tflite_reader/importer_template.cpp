// The steps that every operator importer shares.
#include "kestrova_qnf/tflite_reader/importer_table.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <unordered_set>

#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/conversion_rules/subgraph_request.hpp"
#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/logger.hpp"

namespace kestrova_qnf {

namespace ts = tflite_schema;

namespace {

// A null vector counts as empty, since flatbuffers returns null for a vector field the file does
// not store. The counts and bounds checks built on this need no null test of their own.
std::size_t vector_size(const flatbuffers::Vector<std::int32_t>* v) {
  return v == nullptr ? 0 : v->size();
}

// Checks only the position k, and a null vector fails that check because its size is 0, so `v` is
// dereferenced only when entry k exists. The entry itself is returned as stored: it may be -1 or
// lie past the last tensor, and callers have to handle that.
std::int32_t checked_entry(const flatbuffers::Vector<std::int32_t>* v, std::size_t k,
                           const char* what) {
  const std::size_t n = vector_size(v);
  if (k >= n) {
    throw IndexError("The operator has " + std::to_string(n) + " " + what + "s; " + what + " " +
                     std::to_string(k) + " was asked for");
  }
  return v->Get(static_cast<flatbuffers::uoffset_t>(k));
}

// Whether `name`, the node of tensor `t`, is a scalar constant held as [1]: a one-value
// constant whose tensor the file stores with shape []. The stored shape is read first: it
// settles an operand of any other rank without a look-up of its node, so the element-wise
// importers pay nearly nothing for asking.
bool scalar_held_as_one(const Graph& graph, const std::string& name, const ts::Tensor& t) {
  const auto* stored = t.shape();
  // A tensor without a stored shape is not taken for a scalar; only a shape that is present and
  // has no entries goes on to the node look-up.
  if (stored == nullptr || stored->size() != 0) return false;
  const Record& c = graph.node(name);
  const Value* payload = c.get("np_tensor");
  // The last test keeps a constant whose node already has output_shape [] from being reported as
  // held as [1].
  return model_graph::op_is(c, "constant") && payload != nullptr && payload->is_array() &&
         payload->as_array().size() == 1 && model_graph::output_shape_of(c) == IntList{1};
}

}  // namespace

std::size_t TFLiteImporter::input_count(const ts::Operator& op) const {
  return vector_size(op.inputs());
}

std::size_t TFLiteImporter::output_count(const ts::Operator& op) const {
  return vector_size(op.outputs());
}

std::int32_t TFLiteImporter::input_index(const ts::Operator& op, std::size_t k) const {
  return checked_entry(op.inputs(), k, "input");
}

// The result points at the tensor table inside the model rather than copying it. An output index
// that names no tensor ends in the IndexError of tensor().
OutputTensor TFLiteImporter::output_tensor(const ts::Operator& op, std::size_t k) {
  const std::int64_t index = checked_entry(op.outputs(), k, "output");
  return OutputTensor{index, &tensor(index), tensor_name(index)};
}

// The name comes from tensor_map, so it is the node that stands for the tensor now, which may
// differ from the tensor's name in the file. The reference points into the map entry: a later
// map_tensor for the same index changes the string behind it.
const std::string& TFLiteImporter::input_name(const ts::Operator& op, std::size_t k) const {
  const std::int64_t index = input_index(op, k);
  auto it = tensor_map.find(index);
  // missing_operand throws on every path, so the iterator is dereferenced only when an entry was
  // found.
  if (it == tensor_map.end()) missing_operand(op, k, index);
  return it->second;
}

// Explains why an input has no entry in tensor_map, going from the most specific cause to the
// general one. The order matters: the range check has to come before the name and the shape are
// read by index.
void TFLiteImporter::missing_operand(const ts::Operator& op, std::size_t k,
                                     std::int64_t index) const {
  const std::string who = describe(op);
  // TFLite writes -1 for an optional input that is left out. Any other negative index, such as -2,
  // falls through to the range message below.
  if (index == -1) {
    throw ValueError(fmt::format("{}: input {} is absent (-1), but the operator needs it", who, k));
  }
  if (index < 0 || static_cast<std::size_t>(index) >= tensor_count()) {
    throw ValueError(fmt::format("{}: input {} refers to tensor {}, but the subgraph has {} tensors",
                                 who, k, index, tensor_count()));
  }
  // Falls back to the bare index when tensor_names_ has no entry for this tensor, so the message
  // can still be made.
  const std::string name = static_cast<std::size_t>(index) < tensor_names_.size()
                               ? escape_log_text(tensor_names_[static_cast<std::size_t>(index)])
                               : std::to_string(index);
  const ts::Tensor& t = tensor(index);
  const auto* shape = t.shape();
  // One zero extent is enough to make a tensor empty: [0] and [2, 0, 3] both hold no elements.
  if (shape != nullptr && std::find(shape->begin(), shape->end(), 0) != shape->end()) {
    throw ValueError(fmt::format(
        "{}: input {} is '{}', an empty tensor (shape [{}]), which the operator cannot take here",
        who, k, name, fmt::join(*shape, ", ")));
  }
  throw ValueError(fmt::format(
      "{}: input {} reads tensor {} '{}', which no model input, constant or operator defines "
      "(its buffer holds no data and no operator before this one writes it)",
      who, k, index, name));
}

Record& TFLiteImporter::input_node(const ts::Operator& op, std::size_t k) {
  return nxgraph.node(input_name(op, k));
}

// True only for a tensor that has a zero extent and no node. An absent input (-1) or an index out
// of range gives false instead of an error, which leaves the report to the input_name call that
// follows. The range test must stay in front of tensor(), which throws for such an index.
bool TFLiteImporter::empty_input(const ts::Operator& op, std::size_t k) const {
  const std::int64_t index = input_index(op, k);
  if (index < 0 || static_cast<std::size_t>(index) >= tensor_count() || tensor_map.count(index) != 0) return false;
  const auto* shape = tensor(index).shape();
  return shape != nullptr && std::find(shape->begin(), shape->end(), 0) != shape->end();
}

// Lets an operator take an empty list, for example one of shape [0], which has no node and would
// make input_name throw. The array made for it has the tensor's type and shape and no elements.
// Every other operand has to be a constant, or constant_value throws.
NdArray TFLiteImporter::constant_list(const ts::Operator& op, std::size_t k) const {
  if (empty_input(op, k)) {
    const ts::Tensor& t = tensor(input_index(op, k));
    return NdArray::zeros(datatype_of(t), Shape(stored_shape(t)));
  }
  return constant_value(input_name(op, k));
}

// input_name runs first, so an absent or undefined operand is reported with the operator's
// description before its tensor is read.
bool TFLiteImporter::held_scalar(const ts::Operator& op, std::size_t k) const {
  const std::string& name = input_name(op, k);
  return scalar_held_as_one(nxgraph, name, tensor(input_index(op, k)));
}

// The rank the model file means, not the one the node shows: a constant stored with shape [] is
// held as [1] but gives 0 here, while one stored as [1] gives 1.
std::size_t TFLiteImporter::model_rank(const ts::Operator& op, std::size_t k) const {
  return held_scalar(op, k) ? 0 : model_graph::output_shape_of(nxgraph.node(input_name(op, k))).size();
}

// Gives the node an importer should read where the rank matters. For a scalar held as [1] it adds
// a rank-zero copy; for output 'y' and constant 'k' the copy's base name is "y_ks_k_rank0".
// tensor_map is left alone, so other operators still find the [1] node, and a second call for the
// same operand adds another copy.
std::string TFLiteImporter::operand_at_model_rank(const ts::Operator& op, std::size_t k) {
  const std::string& name = input_name(op, k);
  if (!scalar_held_as_one(nxgraph, name, tensor(input_index(op, k)))) return name;
  // The copy is the operator's own, named after it: readers of one scalar each read their own,
  // whichever comes first.
  const std::string scalar = unique_name(output_tensor(op).name + "_ks_" + name + "_rank0");
  nxgraph.add_node(scalar, scalar_at_rank_zero(nxgraph.node(name)));
  return scalar;
}

// The code is looked up in a table, so one the reader does not cover ends in an error that names
// the tensor. A tensor without a name is reported with an empty one.
DType TFLiteImporter::datatype_of(const ts::Tensor& t) {
  const auto code = static_cast<std::int64_t>(t.type());
  const auto& table = tflite_type_map();
  auto it = table.find(code);
  if (it == table.end()) {
    throw ValueError(fmt::format("The TFLite tensor '{}' has type code {}, which is no tensor type the TFLite reader reads",
                                 escape_log_text(t.name() ? t.name()->str() : std::string()), code));
  }
  return it->second;
}

// A missing shape is an error, but a shape that is present with no entries gives [], the shape of
// a scalar.
IntList TFLiteImporter::stored_shape(const ts::Tensor& t) {
  const auto* shape = t.shape();
  if (shape == nullptr) {
    throw TypeError("The TFLite tensor '" + (t.name() ? t.name()->str() : std::string()) +
                    "' has no shape");
  }
  return IntList(shape->begin(), shape->end());
}

// Takes the output shape from the model file, for cases where it cannot be worked out from the
// operands. In TFLite the signature marks dynamic extents with -1 while the shape holds a concrete
// number: shape [1, 224, 224, 3] with signature [-1, 224, 224, 3] gives [-1, 224, 224, 3]. With
// open_allowed the caller must be ready for -1 entries.
IntList TFLiteImporter::recorded_output_shape(const ts::Operator& op, const OutputTensor& out,
                                             bool open_allowed) const {
  IntList shape = stored_shape(*out.tensor);
  const auto* signature = out.tensor->shape_signature();
  // A signature of another rank cannot be matched entry by entry, so it is ignored and the stored
  // shape stands.
  if (signature != nullptr && signature->size() == shape.size()) {
    for (std::size_t i = 0; i < shape.size(); ++i) {
      if (signature->Get(static_cast<flatbuffers::uoffset_t>(i)) < 0) shape[i] = -1;
    }
  }
  // The stored shape may itself hold negative extents; each is brought to -1, so callers have one
  // value to test for.
  bool open = false;
  for (auto& d : shape) {
    if (d < 0) {
      d = -1;
      open = true;
    }
  }
  if (open && !open_allowed) {
    throw ValueError(fmt::format(
        "{}: the output shape cannot be computed from the operands (an operand that gives it "
        "is computed by the model), and the shape the model records, [{}], leaves entries "
        "open (-1)",
        describe(op), fmt::join(shape, ", ")));
  }
  return shape;
}

void TFLiteImporter::wrong_options(const ts::Operator& op, std::string_view table) const {
  const auto tag = op.builtin_options_type();
  // The enum name is empty for a tag the schema does not list; the message then gives the tag's
  // number instead.
  const std::string carried = ts::EnumNameBuiltinOptions(tag);
  throw AttributeError(fmt::format("{} carries an options table {}, where it reads one of type {}", describe(op),
                                   carried.empty() ? fmt::format("of union tag {}, which the reader does not know",
                                                                 static_cast<int>(tag))
                                                   : "of type " + carried,
                                   table));
}

// `unusable` lists the default values that make no sense for the operator. When it is empty, a
// missing table is acceptable and its defaults may be used; a pooling table's default strides and
// window sizes of 0 are a case that throws.
void TFLiteImporter::check_default_options(const ts::Operator& op, std::string_view table,
                                           const std::vector<std::string>& unusable) const {
  if (unusable.empty()) return;
  throw ValueError(fmt::format("{} carries no {} options table, and the table's defaults ({}) describe no "
                               "window; the model file must give the table",
                               describe(op), table, fmt::join(unusable, ", ")));
}

// Undefined values are reported ahead of unusable ones, so a table with both kinds gives only the
// first message. With both lists empty the table passes.
void TFLiteImporter::check_options(const ts::Operator& op, std::string_view table,
                                   const std::vector<std::string>& unusable,
                                   const std::vector<std::string>& undefined) const {
  if (!undefined.empty()) {
    throw ValueError(fmt::format("{}: its {} table holds {}", describe(op), table,
                                 fmt::join(undefined, "; ")));
  }
  if (!unusable.empty()) {
    throw ValueError(fmt::format("{}: its {} table gives {}, which describe no window", describe(op), table,
                                 fmt::join(unusable, ", ")));
  }
}

// Maps a fused activation code to the name the layer carries, for example 0 to "linear" and 3 to
// "relu6". A code without an entry never returns, because unconvertible throws on both of its
// paths.
std::string TFLiteImporter::fused_activation(const ts::Operator& op, std::int64_t code) const {
  const auto& table = activation_map();
  auto it = table.find(code);
  if (it != table.end()) return it->second;
  // Clamping to [-1, 1] (RELU_N1_TO_1) and the sign bit (SIGN_BIT) have no QNF layer or
  // activation; writing the layer without them would compute something else.
  const bool defined = code >= 0 && code <= static_cast<std::int64_t>(ts::ActivationFunctionType::MAX);
  const std::string activation =
      defined ? fmt::format("{} (code {})", ts::EnumNameActivationFunctionType(
                                                static_cast<ts::ActivationFunctionType>(code)),
                            code)
              : fmt::format("of code {}, which TFLite does not define", code);
  unconvertible(op, fmt::format("fuses the activation {}, which no QNF layer computes", activation),
                "the converted model would compute something else");
}

// Both paths throw. When no requested output needs the operator, OperatorLeftOut carries just the
// cause; otherwise the error tells the user where to cut the model. `cut_in_front_of` moves the
// suggested cut to another operator, and null means a cut in front of `op` itself.
void TFLiteImporter::unconvertible(const ts::Operator& op, const std::string& cause, std::string_view consequence,
                                   const ts::Operator* cut_in_front_of) const {
  if (!outputs_need(op)) throw OperatorLeftOut{cause};
  throw ValueError(fmt::format("{} {}: {}. {}", describe(op), cause, consequence,
                               cut_advice(cut_in_front_of != nullptr ? *cut_in_front_of : op)));
}

// Throws when a stride would not fit in 64 bits. For [5, 4294967296, 4294967296] the product of
// the last two extents is 2^64, so it is refused; for [2, 0, 3] the strides come to 3 and 3 and it
// passes. An open extent of -1 also counts as 1.
void TFLiteImporter::check_array_shape(const ts::Operator& op, const IntList& shape, std::string_view what) const {
  // The strides of a row-major array: every extent but the first, an empty one counted as 1.
  std::int64_t stride = 1;
  // The comparison comes before the decrement, so d runs from the last axis down to 1. Shapes of
  // rank 0 and 1 skip the loop.
  for (std::size_t d = shape.size(); d-- > 1;) {
    if (__builtin_mul_overflow(stride, std::max<std::int64_t>(shape[d], 1), &stride)) {
      throw ValueError(fmt::format("{}: {} [{}] cannot be held as an array: its extents multiply past 64 bits "
                                   "(an empty extent counted as 1), so no position in it can be addressed",
                                   describe(op), what, fmt::join(shape, ", ")));
    }
  }
}

// Builds the text that opens the error messages, such as "ADD (operator 1, output 'z')". The
// operator is found by address, so `op` must be the table inside the model and not a copy of it.
std::string TFLiteImporter::describe(const ts::Operator& op) const {
  std::size_t index = current_operator_;
  const auto* operators = tflite_graph->operators();
  // The operator being imported is tried first, which saves the scan in the usual case. The scan
  // serves callers that ask about another operator; if it finds nothing, the current index stays.
  if (operators != nullptr && (index >= operators->size() || operators->Get(static_cast<flatbuffers::uoffset_t>(index)) != &op)) {
    for (flatbuffers::uoffset_t i = 0; i < operators->size(); ++i) {
      if (operators->Get(i) == &op) index = i;
    }
  }
  std::string text = fmt::format("{} (operator {}", builtin_name(op), index);
  if (output_count(op) > 0) {
    const std::int32_t out = op.outputs()->Get(0);
    // An output index out of range just drops the output part, so that a malformed operator can
    // still be described.
    if (out >= 0 && static_cast<std::size_t>(out) < tensor_names_.size()) {
      text += fmt::format(", output '{}'", escape_log_text(tensor_names_[static_cast<std::size_t>(out)]));
    }
  }
  return text + ")";
}

// Collects the names where the model begins: the importer's input_names and the subgraph's own
// inputs. An index without a name adds an empty string, and a name may occur twice.
std::vector<std::string> TFLiteImporter::cut_sources() const {
  const auto name_of = [this](std::int64_t index) {
    return index >= 0 && static_cast<std::size_t>(index) < tensor_names_.size()
               ? tensor_names_[static_cast<std::size_t>(index)]
               : std::string();
  };
  std::vector<std::string> sources = input_names;
  if (const auto* inputs = tflite_graph->inputs()) {
    for (const auto index : *inputs) sources.push_back(name_of(index));
  }
  return sources;
}

// Turns the operator's inputs into a --subgraph-outputs suggestion. with_cut_points replaces them
// by the tensors at which the model can be cut; an empty result means that only model inputs and
// constants lie in front.
std::string TFLiteImporter::cut_advice(const ts::Operator& op) const {
  UnsupportedOperation operation;
  operation.op = builtin_name(op);
  for (std::size_t k = 0; k < input_count(op); ++k) {
    const std::int32_t index = input_index(op, k);
    if (index >= 0 && static_cast<std::size_t>(index) < tensor_names_.size()) {
      const std::string& name = tensor_names_[static_cast<std::size_t>(index)];
      // An operator that reads one tensor twice, such as a square written as MUL(x, x), lists it
      // once. Absent inputs were already skipped by the range test.
      if (std::find(operation.inputs.begin(), operation.inputs.end(), name) == operation.inputs.end()) {
        operation.inputs.push_back(name);
      }
    }
  }
  // missing_tensors_ holds indices, but the callback below is asked by name, hence the translation
  // into a set of names.
  std::unordered_set<std::string> missing;
  for (const auto index : missing_tensors_) {
    if (index >= 0 && static_cast<std::size_t>(index) < tensor_names_.size()) {
      missing.insert(tensor_names_[static_cast<std::size_t>(index)]);
    }
  }
  const std::vector<UnsupportedOperation> shown = with_cut_points(
      {&operation}, import_nxgraph, cut_sources(),
      [&](const std::string& tensor) { return missing.count(tensor) != 0; });
  std::string cut;
  for (const auto& input : shown.front().inputs) {
    if (!cut.empty()) cut += ",";
    cut += escape_log_text(input);
  }
  if (cut.empty()) {
    return "Nothing in front of it can be converted on its own: it reads only model inputs and "
           "constants";
  }
  return "Convert the part of the model in front of it with --subgraph-outputs " + cut;
}

// The last step of an import: adds the node with edges from `operands`, points the output tensor
// at it and attaches the tensor's quantisation. The node must exist before copy_quantization,
// which looks it up by name. If the name is already in the graph, the keys are merged into that
// node, so keys not given here keep their old values.
Record& TFLiteImporter::add_output_node(const OutputTensor& out, const Record& keys,
                                        const std::vector<std::string>& operands) {
  // The copy grows like any record (room for the keys that passes and the writer add
  // later), not to the exact size of `keys`: the writer's block key would otherwise move
  // every layer's record once more at the end of the run.
  Record record;
  record.update(keys);
  Record& node =
      model_graph::add_node_with_operands(nxgraph, out.name, std::move(record), operands);
  // From here on input_name resolves this tensor, so operators that read it have to be imported
  // after this one.
  map_tensor(out.index, out.name);
  copy_quantization(*out.tensor, out.name);
  return node;
}

// The last mapping wins: an entry that already exists for the index is replaced without notice.
void TFLiteImporter::map_tensor(std::int64_t tensor_index, const std::string& node) {
  tensor_map[tensor_index] = node;
}

void TFLiteImporter::copy_quantization(const ts::Tensor& t, const std::string& node) {
  Record keys = quantization_keys(t, node);
  if (!keys.empty()) nxgraph.node(node).update(keys);
}

// Gives all three quantisation keys or none: a tensor without a scale or without a zero point
// counts as not quantised. Three scales along axis 0 give a quant_scale of shape [3] with
// quant_axis 0; a per-tensor scale of 0.25 is still a list, [0.25].
Record TFLiteImporter::quantization_keys(const ts::Tensor& t, const std::string& node) const {
  const ts::QuantizationParameters* q = t.quantization();
  if (q == nullptr) return {};
  // With details (custom, blockwise, multi-axis quantisation) the scale and zero-point
  // vectors do not apply; this reader knows none of those forms.
  if (q->details_type() != ts::QuantizationDetails::NONE) {
    std::string kind = ts::EnumNameQuantizationDetails(q->details_type());
    if (kind.empty()) {
      kind = "unknown (" + std::to_string(static_cast<int>(q->details_type())) + ")";
    }
    throw ValueError("Tensor '" + node + "' is quantised with " + kind +
                     " details, which the TFLite reader cannot read");
  }
  const auto* scale = q->scale();
  if (scale == nullptr) return {};
  const auto* zero_point = q->zero_point();
  if (zero_point == nullptr) return {};
  // Views of the model bytes; NdArray::view copies when the data is not aligned for its
  // type (the format aligns only a vector's length field).
  const auto scales = static_cast<std::int64_t>(scale->size());
  const auto zero_points = static_cast<std::int64_t>(zero_point->size());
  return Record{
      {"quant_scale", NdArray::view(bytes_owner_, scale->data(), scale->size() * sizeof(float), dtypes::float32,
                                    {scales})},
      {"zero_point", NdArray::view(bytes_owner_, zero_point->data(), zero_point->size() * sizeof(std::int64_t),
                                   dtypes::int64, {zero_points})},
      {"quant_axis", static_cast<std::int64_t>(q->quantized_dimension())}};
}

// The np_tensor key decides, not the op name: constant_value reads that same key.
bool TFLiteImporter::is_constant(const Record& node) { return node.contains("np_tensor"); }

// The reference points into the node's record, so no values are copied.
const NdArray& TFLiteImporter::constant_value(const std::string& node) const {
  const Record& rec = nxgraph.node(node);
  if (const Value* held = rec.get("np_tensor")) return held->as_array();
  // The operator being imported reads this operand's values to decide its layer.
  std::string who = "Operator " + std::to_string(current_operator_);
  // Only a node name is passed in, so the operator to blame is taken from current_operator_.
  // Without a matching entry in the subgraph the message keeps the plain number.
  const auto* operators = tflite_graph != nullptr ? tflite_graph->operators() : nullptr;
  if (operators != nullptr && current_operator_ < operators->size()) {
    who = describe(*operators->Get(static_cast<flatbuffers::uoffset_t>(current_operator_)));
  }
  throw ValueError(fmt::format(
      "{}: '{}' is not a constant of the model (it is a model input or computed), but the "
      "operator needs its values when the model is converted",
      who, escape_log_text(node)));
}

const std::string& TFLiteImporter::builtin_name(const ts::Operator& op) const {
  const std::int64_t index = op.opcode_index();
  auto it = opcode_dict.find(index);
  if (it == opcode_dict.end()) {
    const auto* codes = tflite_model->operator_codes();
    // The operator's output names it where the index is sound.
    std::string output;
    if (op.outputs() != nullptr && op.outputs()->size() > 0) {
      const std::int32_t out = op.outputs()->Get(0);
      if (out >= 0 && static_cast<std::size_t>(out) < tensor_names_.size()) {
        output = fmt::format(" (output '{}')", escape_log_text(tensor_names_[static_cast<std::size_t>(out)]));
      }
    }
    // The message is put together here because describe calls this method; using it for an unknown
    // code would recurse without end.
    throw ValueError(fmt::format(
        "Operator {}{} refers to operator code {}, but the model lists {} operator codes",
        current_operator_, output, index, codes == nullptr ? 0 : codes->size()));
  }
  return it->second;
}

// Only warns, so the import goes on and the operator is written as a layer.
void TFLiteImporter::report_not_implemented(const ts::Operator& op) const {
  print_warning(fmt::format("{}: the reader does not compute it from its constant operands; a layer of the file "
                            "computes it",
                            fill(calc_not_implemented_message, describe(op))));
}

void TFLiteImporter::note_none_layer(const ts::Operator& op, const std::string& node) {
  none_layers_.emplace_back(node, describe(op));
}

void TFLiteImporter::warn_calc(const ts::Operator& op, const IntList& shape,
                               std::string_view why) const {
  print_warning(fmt::format("WARNING: {}: {} The shape taken is [{}]: {}.", describe(op),
                            calc_warning_message, fmt::join(shape, ", "), why));
}

// A name is free only if neither nxgraph nor import_nxgraph has it and `also_taken`, when given,
// does not claim it. Looking in nxgraph alone could hand out the name of a node that so far stands
// only in import_nxgraph.
std::string TFLiteImporter::unique_name(
    std::string_view base, const std::function<bool(const std::string&)>& also_taken) const {
  return model_graph::unique_node_name(nxgraph, base, [&](const std::string& name) {
    return import_nxgraph.has_node(name) || (also_taken && also_taken(name));
  });
}

// Fills the first %s or %d and leaves later ones: "a %s b %s" with "X" gives "a X b %s". Stopping
// after the first also keeps a '%' inside the inserted value from being read as a placeholder.
std::string TFLiteImporter::fill(std::string_view message, std::string_view value) {
  std::string out(message);
  // Written as i + 1 < size because size() - 1 would wrap around for an empty message.
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] == '%' && (out[i + 1] == 's' || out[i + 1] == 'd')) {
      out.replace(i, 2, value);
      break;
    }
  }
  return out;
}

}  // namespace kestrova_qnf
