#pragma once
// The steps that layer encoders share, in one place:
//   - the layer name (the alternative name when given and not empty, else the graph name);
//   - int32 vectors (the layer Shape from `output_shape`, list parameters) that refuse
//     values outside int32 instead of wrapping;
//   - the Inputs vector of operand layer indices, by role keys or an operand list;
//   - parameters as Tensor tables (export_tensor) and the Params vector;
//   - the node fields that generate_layer records when present (Block, Datatype,
//     Scale/Zero, Axis), for encoders that assemble their Layer table themselves;
//   - finish_layer: the one writer of a Layer table's fields;
//   - encode_layer: the whole usual encoder (name, shape, inputs, params, generate_layer).
// Required keys are read without a test: a missing one is a KeyError naming it, and an
// operand without a layer is a KeyError naming the operand.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova_qnf/core/value.hpp"
#include "kestrova_qnf/model_writer/better_builder.hpp"
#include "kestrova_qnf/model_writer/writer_types.hpp"

namespace kestrova_qnf::encoder_steps {

// ---- name, shape, int32 lists ----
StringOffset layer_name(BetterBuilder& builder, const std::string& name, const AltName& alt_name);
// Checked narrowing to int32; `what` names the value in the error.
std::int32_t to_int32(std::int64_t value, std::string_view what);
Int32VectorOffset int32_vector(BetterBuilder& builder, const IntList& values, std::string_view what);
// The node's `output_shape` as the layer's Shape vector.
Int32VectorOffset layer_shape(BetterBuilder& builder, const Record& node);

// ---- operands ----
struct Operands {
  // The role keys (x, y, input, A, B, ...) in operand order; a key may repeat (sqr: x, x).
  std::vector<std::string> role_keys;
  // When not empty: an operand list key (values) whose entries follow the roles in order.
  std::string list_key;

  static Operands roles(std::initializer_list<std::string> keys) { return {keys, {}}; }
  static Operands list(std::string key) { return {{}, std::move(key)}; }
};
// The operand node names: the text under each role key, then the list's entries.
TextList operand_names(const Record& node, const Operands& operands);
// The layer indices of the named operands, as the Inputs vector (stored in this order).
UInt32VectorOffset inputs_vector(BetterBuilder& builder, const LayersMap& layers,
                                 const TextList& operand_names);

// ---- parameters ----
// One named parameter: a list of integers carried in the Tensor's Shape, a value carried
// as data, both, or neither (a parameter that counts by its presence).
struct Param {
  std::string name;
  std::optional<IntList> shape;
  Value data;

  static Param in_shape(std::string name, IntList values) {
    return {std::move(name), std::move(values), Value()};
  }
  static Param as_data(std::string name, Value value) {
    return {std::move(name), std::nullopt, std::move(value)};
  }
  static Param presence(std::string name) { return {std::move(name), std::nullopt, Value()}; }
};
// Writes each parameter through export_tensor, then the Params vector in the given order.
ParamsOffset params_vector(BetterBuilder& builder, const std::vector<Param>& params);

// ---- fields recorded from the node ----
// `block` as an unsigned 32-bit value, when the node has it.
std::optional<std::uint32_t> block_field(const Record& node);
// dtype_flags of the node's `datatype`, when the node has it (KeyError for a type
// outside the table).
std::optional<qnfx::Datatype> datatype_field(const Record& node);
// `quant_axis` as a signed 32-bit value, when the node has it.
std::optional<std::int32_t> axis_field(const Record& node);
// The Scale (float32) and Zero (int32) vectors, when the node has both `quant_scale` and
// `zero_point`; Scale is built first.
struct QuantVectors {
  flatbuffers::Offset<flatbuffers::Vector<float>> scale;
  Int32VectorOffset zero;
};
std::optional<QuantVectors> quant_vectors(BetterBuilder& builder, const Record& node);

// ---- the Layer table ----
// Every field a Layer table may carry; an absent field is not written.
struct LayerFields {
  qnfx::Op op{};
  StringOffset name{};
  Int32VectorOffset shape{};
  std::optional<UInt32VectorOffset> inputs{};
  std::optional<ParamsOffset> params{};
  std::optional<std::uint32_t> block{};
  std::optional<qnfx::Datatype> datatype{};
  // The constant layer records its Datatype before its Params (the field order changes the
  // bytes of the file, which must stay as they are).
  bool datatype_first = false;
  std::optional<std::int32_t> panel_size{};
  std::optional<QuantVectors> quant{};
  std::optional<std::int32_t> axis{};
};
// The one place a Layer table is written: Type, Name, Shape, then Inputs, Params, Block,
// Datatype, PanelSize, Scale and Zero, Axis as given. Everything that can fail is read
// before: this only writes.
LayerOffset finish_layer(BetterBuilder& builder, const LayerFields& fields);

// ---- the usual encoder ----
struct LayerSpec {
  qnfx::Op op;
  std::optional<Operands> inputs;          // absent: no Inputs field
  std::optional<std::vector<Param>> params;  // absent: no Params field
};
// Name, Shape, Inputs and Params (when the layer has them), then generate_layer.
LayerOffset encode_layer(BetterBuilder& builder, const LayersMap& layers, const std::string& name,
                         const Record& node, const AltName& alt_name, const LayerSpec& spec);

}  // namespace kestrova_qnf::encoder_steps
