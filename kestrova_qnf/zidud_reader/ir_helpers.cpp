// IR attribute, tensor and weight helpers.
#include <fmt/format.h>

#include <cstring>

#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/conversion_rules/shape_check.hpp"
#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/index.hpp"
#include "kestrova_qnf/core/float32_range.hpp"
#include "kestrova_qnf/core/int32_range.hpp"
#include "kestrova_qnf/zidud_reader/importer_table.hpp"

namespace kestrova_qnf {

// Reads attributes, constant tensors and recorded shapes out of IR nodes and turns them into the
// importer's own values, refusing what it cannot read with an error that names the node. The
// attribute readers share one path: a lookup that yields an unset default for a missing key, a
// reader that accepts certain kinds of value, and a join that settles two spellings of one
// attribute. The shape methods take a node's "_output_shapes" record either as the shape to use or
// as a check on the shape computed in nxgraph, so that check needs the node's outputs to be in the
// graph already. The remaining methods decode raw constant content, add weight nodes and fetch
// what a pad node holds.
const zidud_ir::AttrValue& get_attr(const zidud_ir::NodeDef& dnn_node, std::string_view key) {
  const auto& attrs = dnn_node.attr();
  auto it = attrs.find(std::string(key));
  return it == attrs.end() ? zidud_ir::AttrValue::default_instance() : it->second;
}

namespace {

using List = zidud_ir::AttrValue::ListValue;

// How many entries a list attribute holds, of every kind.
int list_entries(const List& list) {
  // Callers compare the count of one kind with this total to tell that a list holds that kind and
  // nothing else.
  return list.s_size() + list.i_size() + list.f_size() + list.b_size() + list.type_size() + list.shape_size() +
         list.tensor_size();
}

// What an attribute's value is, for a message.
std::string attr_value_text(const zidud_ir::AttrValue& attr) {
  using V = zidud_ir::AttrValue;
  // There is no default label, so an unset value leaves the switch and reaches the final return.
  switch (attr.value_case()) {
    case V::kB: return attr.b() ? "true" : "false";
    case V::kI: return fmt::format("the integer {}", attr.i());
    case V::kF: return fmt::format("the number {}", attr.f());
    case V::kS: return "text";
    case V::kType: return "an element type";
    case V::kShape: return "a shape";
    case V::kTensor: return "a tensor";
    case V::kList: {
      const auto& list = attr.list();
      // An empty list passes this first test, 0 entries against 0, and so is described as a list
      // of integers. A list mixing kinds fails all three tests, since no one count reaches the
      // total.
      if (list.i_size() == list_entries(list)) {
        return fmt::format("the list {}", Value(IntList(list.i().begin(), list.i().end())).repr());
      }
      if (list.f_size() == list_entries(list)) {
        return fmt::format("the list {}", Value(DoubleList(list.f().begin(), list.f().end())).repr());
      }
      if (list.s_size() == list_entries(list)) {
        return fmt::format("a list of {} text{}", list.s_size(), list.s_size() == 1 ? "" : "s");
      }
      return "a list of values of other kinds than numbers";
    }
    case V::VALUE_NOT_SET: break;
  }
  return "no value";
}

// The value under each of `spellings` that the node gives one, read by `read` (nullopt for
// a value of a kind it does not take), joined by `join` (where it returns nullopt, the
// spellings disagree).
template <class T, class Read, class Join>
std::optional<T> spelled_attr(const zidud_ir::NodeDef& dnn_node, std::initializer_list<std::string_view> spellings,
                              std::string_view expected, Read read, Join join) {
  std::optional<T> found;
  std::string_view found_under;
  for (const std::string_view key : spellings) {
    const zidud_ir::AttrValue& attr = get_attr(dnn_node, key);
    // A missing key and an attribute with no value look alike here, and both are skipped. If that
    // holds for all spellings, the result is nullopt, which leaves the choice of a default to the
    // caller.
    if (attr.value_case() == zidud_ir::AttrValue::VALUE_NOT_SET) continue;
    std::optional<T> value = read(attr);
    if (!value) {
      throw ValueError(fmt::format("{} {}: its attribute \"{}\" holds {}; it takes {}", dnn_node.op(),
                                   dnn_node.name(), key, attr_value_text(attr), expected));
    }
    // The first spelling found is kept as read, and a later one is joined with what was found
    // before it. After this line an empty value can only mean that the join refused, because an
    // unreadable one has already thrown.
    if (found) value = join(*found, *value);
    if (!value) {
      // The join has overwritten value with nullopt, so the attribute is read a second time to
      // show what this spelling said.
      throw ValueError(fmt::format("{} {}: its attributes \"{}\" and \"{}\" say different things ({} and {}); "
                                   "they are two spellings of one",
                                   dnn_node.op(), dnn_node.name(), found_under, key, Value(*found).repr(),
                                   Value(*read(attr)).repr()));
    }
    found = std::move(value);
    found_under = key;
  }
  return found;
}

// The join of two spellings of a value that must agree.
template <class T>
std::optional<T> the_same(const T& a, const T& b) {
  if (a != b) return std::nullopt;
  return a;
}

}  // namespace

std::optional<bool> attr_flag(const zidud_ir::NodeDef& dnn_node, std::initializer_list<std::string_view> spellings) {
  // The join is a logical or, so two flags never count as disagreeing: "keep_dims" 0 with
  // "keepdims" true gives true. Either one alone can turn the flag on, and a false cannot cancel
  // it.
  return spelled_attr<bool>(dnn_node, spellings, "true or false (or the integer 1 or 0)",
                            [](const zidud_ir::AttrValue& attr) -> std::optional<bool> {
                              if (attr.value_case() == zidud_ir::AttrValue::kB) return attr.b();
                              // Other integers fall through to nullopt and are refused, so a 2 is
                              // not taken as true.
                              if (attr.value_case() == zidud_ir::AttrValue::kI && (attr.i() == 0 || attr.i() == 1)) {
                                return attr.i() == 1;
                              }
                              return std::nullopt;
                            },
                            [](bool a, bool b) -> std::optional<bool> { return a || b; });
}

std::optional<IntList> attr_int_list(const zidud_ir::NodeDef& dnn_node,
                                     std::initializer_list<std::string_view> spellings) {
  return spelled_attr<IntList>(dnn_node, spellings, "a list of integers (or one integer)",
                               [](const zidud_ir::AttrValue& attr) -> std::optional<IntList> {
                                 // A lone integer becomes a list of one, so an axis written as 1
                                 // and one written as [1] compare equal when two spellings are
                                 // joined.
                                 if (attr.value_case() == zidud_ir::AttrValue::kI) return IntList{attr.i()};
                                 if (attr.value_case() != zidud_ir::AttrValue::kList) return std::nullopt;
                                 const auto& list = attr.list();
                                 // An empty list passes, 0 against 0, and gives an empty IntList.
                                 // That differs from nullopt, which the caller gets when the
                                 // attribute is not set.
                                 if (list.i_size() != list_entries(list)) return std::nullopt;
                                 return IntList(list.i().begin(), list.i().end());
                               },
                               the_same<IntList>);
}

std::optional<std::int64_t> attr_int(const zidud_ir::NodeDef& dnn_node, std::initializer_list<std::string_view> spellings) {
  return spelled_attr<std::int64_t>(dnn_node, spellings, "one integer (or a list of one)",
                                    [](const zidud_ir::AttrValue& attr) -> std::optional<std::int64_t> {
                                      if (attr.value_case() == zidud_ir::AttrValue::kI) return attr.i();
                                      if (attr.value_case() != zidud_ir::AttrValue::kList) return std::nullopt;
                                      const auto& list = attr.list();
                                      // Both counts are needed: the first makes list.i(0) valid,
                                      // the second rejects a list that holds an entry of another
                                      // kind beside the integer. So [2] reads as 2, while [2, 3]
                                      // and [] are refused.
                                      if (list.i_size() != 1 || list_entries(list) != 1) return std::nullopt;
                                      return list.i(0);
                                    },
                                    the_same<std::int64_t>);
}

std::optional<double> attr_number(const zidud_ir::NodeDef& dnn_node, std::initializer_list<std::string_view> spellings) {
  return spelled_attr<double>(dnn_node, spellings, "one number (or a list of one)",
                              [](const zidud_ir::AttrValue& attr) -> std::optional<double> {
                                // The stored float is widened, not rounded to a decimal, so 0.3f
                                // comes out as the double equal to 0.3f and not as 0.3.
                                if (attr.value_case() == zidud_ir::AttrValue::kF) return attr.f();
                                if (attr.value_case() == zidud_ir::AttrValue::kI) return static_cast<double>(attr.i());
                                if (attr.value_case() != zidud_ir::AttrValue::kList) return std::nullopt;
                                const auto& list = attr.list();
                                // The sum lets the single entry be either a float or an integer,
                                // and the return below then picks whichever is present. [1] given
                                // as an integer reads as 1.0.
                                if (list.f_size() + list.i_size() != 1 || list_entries(list) != 1) return std::nullopt;
                                return list.f_size() == 1 ? static_cast<double>(list.f(0))
                                                          : static_cast<double>(list.i(0));
                              },
                              the_same<double>);
}

std::optional<std::string> attr_text(const zidud_ir::NodeDef& dnn_node, std::initializer_list<std::string_view> spellings) {
  return spelled_attr<std::string>(dnn_node, spellings, "text",
                                   [](const zidud_ir::AttrValue& attr) -> std::optional<std::string> {
                                     if (attr.value_case() == zidud_ir::AttrValue::kS) return attr.s();
                                     if (attr.value_case() != zidud_ir::AttrValue::kList) return std::nullopt;
                                     const auto& list = attr.list();
                                     if (list.s_size() != 1 || list_entries(list) != 1) return std::nullopt;
                                     return list.s(0);
                                   },
                                   the_same<std::string>);
}

// Codes outside the switch throw, so a caller that gets a result holds one of the five types
// listed. Two codes share float32, which means the type cannot be turned back into the code it
// came from.
DType literal_tensor_type(std::int64_t code) {
  // 1 and 3 are TensorFlow's codes for float32 and int32, which the IR's writers use; the
  // others are the IR's own numbering (3 is int32 in both).
  switch (code) {
    case 1:
    case 10: return dtypes::float32;
    case 3: return dtypes::int32;
    case 4: return dtypes::int64;
    case 9: return dtypes::float16;
    case 11: return dtypes::float64;
    default: throw ValueError(fmt::format("Type {} is not currently supported", code));
  }
}

// The type name comes from literal_tensor_type, so an unsupported code throws here as well instead
// of giving a text.
std::string literal_type_reading(std::int64_t code) {
  const std::string read = fmt::format("dtype code {} is read as {}", code, literal_tensor_type(code).name());
  return code == 1 ? read + " (TensorFlow's code for float32, where the IR's schema has int8)" : read;
}

NdArray settle_constant_type(const NdArray& array, std::string_view node) {
  // Widening float16 to float32 loses nothing, as float32 represents each float16 value exactly,
  // so this case returns ahead of the range checks.
  if (array.dtype() == dtypes::float16) return astype(array, dtypes::float32);
  refuse_values_beyond_float32(array, node);
  // Types other than float16 and int64 leave with their dtype unchanged, float64 among them, once
  // the check above has passed.
  if (array.dtype() != dtypes::int64) return array;
  // This has to come before the cast, since afterwards an int64 value too large for int32 could no
  // longer be recognised.
  refuse_values_beyond_int32(array, node);
  return astype(array, dtypes::int32);
}

std::optional<IntList> ZIdudImporter::recorded_shape(const zidud_ir::NodeDef& dnn_node, std::int64_t shape_idx) {
  const auto& shapes = get_attr(dnn_node, "_output_shapes").list().shape();
  const std::size_t at = checked_index(shape_idx, static_cast<std::size_t>(shapes.size()),
                                       "recorded output shape of node " + dnn_node.name());
  const zidud_ir::TensorShape& shape = shapes.Get(static_cast<int>(at));
  // Unknown rank is reported as nullopt because its dimension list would otherwise read as empty,
  // just like the known shape of a scalar.
  if (shape.unknown_rank()) return std::nullopt;
  return tensor_shape_to_list(shape);
}

// Gives a recorded shape with the sign dropped from negative entries, so [-1, 4] comes out as [1,
// 4]. An open dimension therefore counts as 1 here, whereas check_recorded_shapes lets it match
// whatever was computed.
IntList ZIdudImporter::get_output_shape(const zidud_ir::NodeDef& dnn_node, std::int64_t shape_idx) {
  const std::optional<IntList> recorded = recorded_shape(dnn_node, shape_idx);
  if (!recorded) {
    throw ValueError(fmt::format("{} {}: its recorded output shape {} is of unknown rank", dnn_node.op(),
                                 dnn_node.name(), shape_idx));
  }
  IntList out;
  for (const std::int64_t d : *recorded) {
    // The smallest int64 has no positive counterpart, and negating it would be signed overflow, so
    // it is refused before the negation below. One entry is pushed per pass, which makes
    // out.size() the index of the current dimension in the message.
    if (d == INT64_MIN) {
      throw ValueError(fmt::format("{} {}: dimension {} of its recorded output shape {} {} is out of range",
                                   dnn_node.op(), dnn_node.name(), out.size(), shape_idx, Value(*recorded).repr()));
    }
    out.push_back(d < 0 ? -d : d);
  }
  return out;
}

IntList ZIdudImporter::model_shape_of(const std::string& node) const {
  // A pack listed in joined_packs answers with its stacked shape, ahead of whatever output shape
  // its graph node carries. Other nodes fall through to the graph.
  for (const JoinedPack& pack : joined_packs) {
    if (pack.node == node) return pack.stacked;
  }
  return model_graph::output_shape_of(nxgraph.node(node));
}

void ZIdudImporter::check_recorded_shapes(const zidud_ir::NodeDef& dnn_node) {
  // A node without the attribute yields the default value, whose shape list is empty, so the loop
  // does not run and nothing is checked.
  const auto& shapes = get_attr(dnn_node, "_output_shapes").list().shape();
  for (int k = 0; k < shapes.size(); ++k) {
    if (shapes.Get(k).unknown_rank()) continue;
    // Entry k of the record belongs to output k, which has a graph node of its own: the second
    // part of a Split "s" is held as "s:1".
    const std::string node = gen_name(output_node_name(dnn_node.name(), k));
    if (!nxgraph.has_node(node)) continue;
    const Value* held = nxgraph.node(node).get("output_shape");
    // Without a list of integers as the output shape there is nothing to compare, so the output is
    // passed over, as are those with no graph node.
    if (held == nullptr || !held->is_int_list()) continue;
    const IntList computed = model_shape_of(node);
    IntList recorded = tensor_shape_to_list(shapes.Get(k));
    // Exporters record a dense layer's result in the form [N, 1, 1, U] too; it is [N, U].
    const auto unit = [](std::int64_t d) { return d == 1 || d == -1; };
    // For example [-1, 1, 1, 5] becomes [-1, 5] and agrees with a computed [2, 5]. A record of [2,
    // 5, 1, 5] is left at four dimensions, because its second entry is not a unit, and is then
    // refused for its rank.
    if (dnn_node.op() == "FullyConnected" && recorded.size() == 4 && unit(recorded[1]) && unit(recorded[2])) {
      recorded = {recorded[0], recorded[3]};
    }
    // The ranks must be equal first. A mismatch also keeps the loop from starting, so computed[d]
    // is not read past its end.
    bool agrees = recorded.size() == computed.size();
    for (std::size_t d = 0; agrees && d < recorded.size(); ++d) {
      // A negative recorded entry matches any computed one: [-1, 4] accepts [2, 4] but not [2, 5].
      agrees = recorded[d] < 0 || recorded[d] == computed[d];
    }
    if (agrees) continue;
    throw OperandShapeError(fmt::format("{} {}: its operands give {} {}, but the model records {}; the model file "
                                        "is inconsistent",
                                        dnn_node.op(), dnn_node.name(),
                                        k == 0 ? std::string("the output shape") : fmt::format("output {} the shape", k),
                                        Value(computed).repr(), Value(recorded).repr()));
  }
}

// Negative sizes are copied as they stand. The rank flag is not looked at, so callers test
// unknown_rank() first; otherwise such a shape would look like a scalar's empty list.
IntList ZIdudImporter::tensor_shape_to_list(const zidud_ir::TensorShape& shapes) {
  IntList out;
  out.reserve(static_cast<std::size_t>(shapes.dim_size()));
  for (const auto& dim : shapes.dim()) out.push_back(dim.size());
  return out;
}

// Returns the array, its type and the shape as recorded. For a scalar the two shapes differ: the
// array has shape [1], while the returned list stays empty so that the caller can still tell it
// from a one-element vector. The type is the one the code names; no narrowing to float32 or int32
// happens here.
std::tuple<NdArray, DType, IntList> ZIdudImporter::get_numpy_from_tf_tensor(
    const zidud_ir::LiteralTensor& tf_tensor, std::string_view node) const {
  const DType type = literal_tensor_type(tf_tensor.dtype());
  const std::string_view what = node.empty() ? std::string_view("?") : node;
  if (tf_tensor.tensor_shape().unknown_rank()) {
    throw ValueError(fmt::format("Const {}: its tensor holds raw content but its shape is of unknown rank, so the "
                                 "content cannot be read",
                                 what));
  }
  IntList shape = tensor_shape_to_list(tf_tensor.tensor_shape());
  // A scalar (no dimensions) holds one value, kept as a one-value array as a scalar given
  // as a value list is.
  const IntList array_shape = shape.empty() ? IntList{1} : shape;
  const std::string& content = tf_tensor.tensor_content();
  const std::int64_t count = checked_numel(array_shape, type.itemsize());
  // The content must fit the shape exactly, neither shorter nor longer, before it is handed on as
  // bytes. A [2, 2] tensor of float32 needs 4 values of 4 bytes, so 16 bytes.
  if (static_cast<std::uint64_t>(count) * type.itemsize() != content.size()) {
    throw ValueError(fmt::format("Const {}: its raw content holds {} bytes, but {} values of {} bytes ({}) take {}: "
                                 "its {}",
                                 what, content.size(), count, type.itemsize(),
                                 shape.empty() ? std::string("a scalar") : "the shape " + Value(shape).repr(),
                                 static_cast<std::uint64_t>(count) * type.itemsize(),
                                 literal_type_reading(tf_tensor.dtype())));
  }
  NdArray array = NdArray::from_bytes(type, array_shape, content.data(), content.size());
  return {std::move(array), type, std::move(shape)};
}

void ZIdudImporter::add_weight(const std::string& weight_name, const NdArray& weight_tensor,
                               const std::string& op_node) {
  const IntList shape = weight_tensor.shape();
  // The node is added before the edge that starts from it. Its dtype is written as float32 without
  // consulting the tensor, so the caller is expected to pass float32 data. The tensor's shape is
  // stored as the output shape too, where shape lookups on the graph find it.
  nxgraph.add_node(weight_name, Record{{"op", "constant"},
                                       {"shape", shape},
                                       {"dtype", dtypes::float32},
                                       {"np_tensor", weight_tensor},
                                       {"output_shape", shape}});
  nxgraph.add_edge(weight_name, op_node);
}

std::tuple<IntList, IntList, IntList, std::string> ZIdudImporter::get_pad_input(
    const Record& pad_node) const {
  IntList head = pad_node.at("head").to_int_list();
  IntList tail = pad_node.at("tail").to_int_list();
  std::string input = pad_node.at("input").as_text();
  // This is the shape of what feeds the pad, before head and tail are applied. It is looked up
  // while input still holds the name, which the return statement moves away.
  IntList input_shape = model_graph::output_shape_of(nxgraph.node(input));
  return {std::move(head), std::move(tail), std::move(input_shape), std::move(input)};
}

}  // namespace kestrova_qnf
