// Checked access to an ONNX node's fields and attributes, and the five-dimension rule.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "kestrova_qnf/core/model_file.hpp"
#include "kestrova_qnf/onnx_reader/importer_table.hpp"

namespace kestrova_qnf::onnx_reader {

namespace {

const std::string& name_at(const google::protobuf::RepeatedPtrField<std::string>& names, int k,
                           const onnx::NodeProto& node, const char* what) {
  if (k < 0 || k >= names.size()) {
    throw IndexError(
        fmt::format("{} has no {} {} ({} given)", node_label(node), what, k, names.size()));
  }
  return names.Get(k);
}

// Calls f(attribute) for every attribute named `name`, in stored order.
template <class F>
void for_each_attribute(const onnx::NodeProto& node, std::string_view name, F&& f) {
  for (const auto& a : node.attribute()) {
    if (a.name() == name) f(a);
  }
}

const onnx::AttributeProto* last_attribute(const onnx::NodeProto& node, std::string_view name) {
  const onnx::AttributeProto* found = nullptr;
  for_each_attribute(node, name, [&](const onnx::AttributeProto& a) { found = &a; });
  return found;
}

}  // namespace

const std::string& input_name(const onnx::NodeProto& node, int k) {
  return name_at(node.input(), k, node, "input");
}

const std::string& output_name(const onnx::NodeProto& node, int k) {
  return name_at(node.output(), k, node, "output");
}

bool has_input(const onnx::NodeProto& node, int k) {
  return k >= 0 && k < node.input_size() && !node.input(k).empty();
}

Record& operand(ONNXImporter& reader, const onnx::NodeProto& node, int k) {
  return reader.nxgraph.node(input_name(node, k));
}

const IntList& shape_of(const Record& record) {
  if (const Value* base = record.get("base_shape")) return base->as_int_list();
  return record.at("output_shape").as_int_list();
}

std::string node_label(const onnx::NodeProto& node) {
  const std::string& output = node.output_size() > 0 ? node.output(0) : node.name();
  if (node.name().empty()) return fmt::format("{} node with output '{}'", node.op_type(), output);
  if (node.name() == output) return fmt::format("{} node '{}'", node.op_type(), output);
  return fmt::format("{} node '{}' (output '{}')", node.op_type(), node.name(), output);
}

void refuse_operand_shapes(const onnx::NodeProto& node, const std::string& cause) {
  throw ValueError(fmt::format("{}: {}; the model file is inconsistent", node_label(node), cause));
}

void refuse_empty_tensor(std::string_view tensor, std::string_view op, const IntList& dims) {
  throw ValueError(fmt::format(
      "Tensor '{}' ({} node) of shape [{}] holds no element; a converted model computes tensors of at least one "
      "element along every axis",
      tensor, op, fmt::join(dims, ", ")));
}

std::string node_at(const onnx::NodeProto& node, int index) {
  if (node.name().empty()) return fmt::format("node {} ({})", index, node.op_type());
  return fmt::format("node {} ({} '{}')", index, node.op_type(), node.name());
}

std::int64_t normalized_axis(const onnx::NodeProto& node, std::int64_t axis, std::int64_t rank) {
  if (axis < -rank || axis >= rank) {
    throw ValueError(fmt::format("{}: axis {} is outside the {} dimensions of its input",
                                 node_label(node), axis, rank));
  }
  return axis < 0 ? axis + rank : axis;
}

IntList normalized_axes(const onnx::NodeProto& node, const IntList& axes, std::int64_t rank) {
  IntList out;
  out.reserve(axes.size());
  for (const std::int64_t a : axes) out.push_back(normalized_axis(node, a, rank));
  std::sort(out.begin(), out.end());
  if (std::adjacent_find(out.begin(), out.end()) != out.end()) {
    throw ValueError(fmt::format("{}: axes [{}] name a dimension twice", node_label(node),
                                 fmt::join(axes, ", ")));
  }
  return out;
}

std::int64_t attribute_int(const onnx::NodeProto& node, std::string_view name,
                           std::int64_t fallback) {
  const auto* a = last_attribute(node, name);
  return a ? a->i() : fallback;
}

double attribute_float(const onnx::NodeProto& node, std::string_view name, double fallback) {
  const auto* a = last_attribute(node, name);
  return a ? static_cast<double>(a->f()) : fallback;
}

std::string attribute_text(const onnx::NodeProto& node, std::string_view name,
                           std::string fallback) {
  const auto* a = last_attribute(node, name);
  if (!a) return fallback;
  if (!valid_utf8(a->s())) {
    throw ValueError(fmt::format("Attribute '{}' of {} node '{}' is not valid UTF-8 text", name,
                                 node.op_type(), node.name()));
  }
  return a->s();
}

IntList attribute_ints(const onnx::NodeProto& node, std::string_view name, IntList defaults) {
  for_each_attribute(node, name, [&](const onnx::AttributeProto& a) {
    for (int i = 0; i < a.ints_size(); ++i) {
      if (static_cast<std::size_t>(i) >= defaults.size()) {
        throw IndexError(fmt::format(
            "Attribute '{}' of {} node '{}' has {} entries, more than the {} it can take", name,
            node.op_type(), node.name(), a.ints_size(), defaults.size()));
      }
      defaults[static_cast<std::size_t>(i)] = a.ints(i);
    }
  });
  return defaults;
}

std::optional<IntList> attribute_ints(const onnx::NodeProto& node, std::string_view name) {
  const auto* a = last_attribute(node, name);
  if (!a) return std::nullopt;
  return IntList(a->ints().begin(), a->ints().end());
}

const onnx::TensorProto* attribute_tensor(const onnx::NodeProto& node, std::string_view name) {
  const auto* a = last_attribute(node, name);
  return a ? &a->t() : nullptr;
}

bool apply_five_dim_rule(ONNXImporter& reader, const std::string& name,
                         const FiveDimVariant& variant) {
  return apply_five_dim_rule(reader.nxgraph.node(name), name, variant);
}

bool apply_five_dim_rule(Record& record, const std::string& name, const FiveDimVariant& variant) {
  const IntList shape = record.at("output_shape").as_int_list();
  if (shape.size() <= 4) return false;
  if (shape.front() != 1 || (variant.allowed && !variant.allowed(record))) {
    throw ValueError(ONNXImporter::fill(ONNXImporter::kFiveDimMessage, name));
  }
  record.set("base_shape", shape);
  record.set("output_shape", IntList(shape.begin() + 1, shape.end()));
  if (variant.shortened) variant.shortened(record);
  return true;
}

}  // namespace kestrova_qnf::onnx_reader
