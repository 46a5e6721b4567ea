/*
 * Writes the pieces of one layer into a flatbuffers builder and reads the optional fields from its
 * node. encode_layer writes name, shape, operand indices and parameters in a fixed order and
 * passes their offsets to KestrovaExporter::generate_layer. The field readers turn optional node
 * keys into optional values, and finish_layer assembles the table from a filled LayerFields.
 * Strings, vectors and tensors have to be complete before that table is started, since flatbuffers
 * does not allow nesting. Numbers bound for integer fields are range-checked before they are
 * narrowed.
 */
#include "kestrova_qnf/model_writer/encoders/encoder_steps.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/model_writer/datatype_tables.hpp"
#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"

namespace kestrova_qnf::encoder_steps {

namespace {

constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// A floating-point zero point converts like numpy's astype: truncated toward zero; one
// that is not finite or lies outside int32 is refused.
std::int32_t truncate_to_int32(double value, std::string_view what) {
  // The finite check is needed for NaN, for which both range comparisons are false. Truncating
  // before comparing lets 2147483647.9 through as 2147483647, while 2147483648.0 is refused.
  if (!std::isfinite(value) || std::trunc(value) < static_cast<double>(kInt32Min) ||
      std::trunc(value) > static_cast<double>(kInt32Max)) {
    throw ValueError(fmt::format("{} {} does not fit a 32-bit integer", what, value));
  }
  return static_cast<std::int32_t>(std::trunc(value));
}

// Flattens a scalar, list or array into 32-bit integers. Integers must fit as they are;
// floating-point values go through truncate_to_int32, so -3.7 gives -3.
std::vector<std::int32_t> int32_values(const Value& value, std::string_view what) {
  std::vector<std::int32_t> out;
  if (value.is_array()) {
    const NdArray& a = value.as_array();
    // uint64 is checked in its own type, because its values above the int64 maximum do not fit the
    // signed 64-bit integers used for the other types.
    if (a.dtype() == dtypes::uint64) {
      for (std::uint64_t v : a.values<std::uint64_t>()) {
        if (v > static_cast<std::uint64_t>(kInt32Max)) {
          throw ValueError(fmt::format("{} {} does not fit a 32-bit integer", what, v));
        }
        out.push_back(static_cast<std::int32_t>(v));
      }
    } else if (a.dtype().is_integer() || a.dtype().is_bool()) {
      for (std::int64_t v : a.to_ints()) out.push_back(to_int32(v, what));
    } else {
      for (double v : a.to_doubles()) out.push_back(truncate_to_int32(v, what));
    }
    return out;
  }
  if (value.is_int() || value.is_bool()) return {to_int32(value.to_int(), what)};
  if (value.is_double()) return {truncate_to_int32(value.to_double(), what)};
  if (value.is_int_list()) {
    for (std::int64_t v : value.as_int_list()) out.push_back(to_int32(v, what));
    return out;
  }
  for (double v : value.to_double_list()) out.push_back(truncate_to_int32(v, what));
  return out;
}

std::vector<float> float32_values(const Value& value) {
  std::vector<float> out;
  if (value.is_bool() || value.is_number()) {
    out.push_back(static_cast<float>(value.to_double()));
    return out;
  }
  for (double v : value.to_double_list()) out.push_back(static_cast<float>(v));
  return out;
}

DType element_type_of(const Value& value) {
  if (value.is_dtype()) return value.as_dtype();
  if (value.is_text()) {
    DType t;
    if (DType::try_from_name(value.as_text(), t)) return t;
    throw KeyError(value.as_text());
  }
  throw KeyError(value.repr());
}

}  // namespace

StringOffset layer_name(BetterBuilder& builder, const std::string& name, const AltName& alt_name) {
  const std::string& text = alt_name && !alt_name->empty() ? *alt_name : name;
  builder.require_room(text.size() + 8);
  return builder.CreateString(text);
}

std::int32_t to_int32(std::int64_t value, std::string_view what) {
  if (value < kInt32Min || value > kInt32Max) {
    throw ValueError(fmt::format("{} {} does not fit a 32-bit integer", what, value));
  }
  return static_cast<std::int32_t>(value);
}

// All entries are converted before the builder is touched, so one that does not fit leaves no
// partial vector behind.
Int32VectorOffset int32_vector(BetterBuilder& builder, const IntList& values, std::string_view what) {
  std::vector<std::int32_t> narrowed;
  narrowed.reserve(values.size());
  for (std::int64_t v : values) narrowed.push_back(to_int32(v, what));
  builder.require_room(narrowed.size() * sizeof(std::int32_t) + 8);
  return builder.CreateVector(narrowed);
}

Int32VectorOffset layer_shape(BetterBuilder& builder, const Record& node) {
  return int32_vector(builder, node.at("output_shape").to_int_list(), "output_shape entry");
}

// Role keys come first, in their listed order, then the list's entries; a repeated name is kept
// and later gives a repeated index.
TextList operand_names(const Record& node, const Operands& operands) {
  TextList names;
  for (const auto& key : operands.role_keys) names.push_back(node.at(key).as_text());
  if (!operands.list_key.empty()) {
    for (auto& entry : node.at(operands.list_key).to_text_list()) names.push_back(std::move(entry));
  }
  return names;
}

UInt32VectorOffset inputs_vector(BetterBuilder& builder, const LayersMap& layers,
                                 const TextList& operand_names) {
  std::vector<std::uint32_t> indices;
  indices.reserve(operand_names.size());
  for (const auto& operand : operand_names) indices.push_back(layers.at(operand));
  builder.require_room(indices.size() * sizeof(std::uint32_t) + 8);
  return builder.CreateVector(indices);
}

// Each tensor is finished before the vector of offsets is created, and the vector keeps the order
// of params.
ParamsOffset params_vector(BetterBuilder& builder, const std::vector<Param>& params) {
  std::vector<TensorOffset> tensors;
  tensors.reserve(params.size());
  for (const auto& p : params) {
    tensors.push_back(KestrovaExporter::export_tensor(builder, p.name, p.shape, p.data));
  }
  builder.require_room(tensors.size() * sizeof(flatbuffers::uoffset_t) + 8);
  return builder.CreateVector(tensors);
}

// Without a block key the result is nullopt, which differs from block 0. Both -1 and 4294967296
// are refused.
std::optional<std::uint32_t> block_field(const Record& node) {
  const Value* block = node.get("block");
  if (!block) return std::nullopt;
  const std::int64_t v = block->to_int();
  if (v < 0 || v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    throw ValueError(fmt::format("block {} does not fit an unsigned 32-bit integer", v));
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<qnfx::Datatype> datatype_field(const Record& node) {
  const Value* datatype = node.get("datatype");
  if (!datatype) return std::nullopt;
  return dtype_flag(element_type_of(*datatype));
}

std::optional<std::int32_t> axis_field(const Record& node) {
  const Value* axis = node.get("quant_axis");
  if (!axis) return std::nullopt;
  return to_int32(axis->to_int(), "quant_axis");
}

// Both keys must be present, or neither vector is written. Both values are converted before
// writing, so a bad zero point does not leave a scale vector in the builder.
std::optional<QuantVectors> quant_vectors(BetterBuilder& builder, const Record& node) {
  const Value* scale = node.get("quant_scale");
  const Value* zero = node.get("zero_point");
  if (!scale || !zero) return std::nullopt;
  const std::vector<float> scales = float32_values(*scale);
  const std::vector<std::int32_t> zeros = int32_values(*zero, "zero_point");
  builder.require_room((scales.size() + zeros.size()) * 4 + 16);
  QuantVectors out;
  out.scale = builder.CreateVector(scales);
  out.zero = builder.CreateVector(zeros);
  return out;
}

// Expects the offsets in fields to be finished in this same builder. Flatbuffers lays fields out
// in the order of the add calls, so moving one can change the bytes even though readers see the
// same layer; datatype_first picks between the two places where Datatype may go.
LayerOffset finish_layer(BetterBuilder& builder, const LayerFields& fields) {
  builder.require_room(256);
  qnfx::LayerBuilder layer(builder);
  layer.add_Type(fields.op);
  layer.add_Name(fields.name);
  layer.add_Shape(fields.shape);
  if (fields.inputs) layer.add_Inputs(*fields.inputs);
  if (fields.datatype && fields.datatype_first) layer.add_Datatype(*fields.datatype);
  if (fields.params) layer.add_Params(*fields.params);
  if (fields.block) layer.add_Block(*fields.block);
  if (fields.datatype && !fields.datatype_first) layer.add_Datatype(*fields.datatype);
  if (fields.panel_size) layer.add_PanelSize(*fields.panel_size);
  if (fields.quant) {
    layer.add_Scale(fields.quant->scale);
    layer.add_Zero(fields.quant->zero);
  }
  if (fields.axis) layer.add_Axis(*fields.axis);
  return layer.Finish();
}

// The order is part of the behaviour: it sets the byte layout and which error comes first. A node
// lacking both output_shape and x reports output_shape. Inputs and params that the spec leaves out
// stay absent, while an empty operand list still writes an empty vector.
LayerOffset encode_layer(BetterBuilder& builder, const LayersMap& layers, const std::string& name,
                         const Record& node, const AltName& alt_name, const LayerSpec& spec) {
  const StringOffset name_offset = layer_name(builder, name, alt_name);
  const Int32VectorOffset shape = layer_shape(builder, node);
  std::optional<UInt32VectorOffset> inputs;
  if (spec.inputs) inputs = inputs_vector(builder, layers, operand_names(node, *spec.inputs));
  std::optional<ParamsOffset> params;
  if (spec.params) params = params_vector(builder, *spec.params);
  return KestrovaExporter::generate_layer(builder, node, spec.op, name_offset, shape, inputs, params);
}

}  // namespace kestrova_qnf::encoder_steps
