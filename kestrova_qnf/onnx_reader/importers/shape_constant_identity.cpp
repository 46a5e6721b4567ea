// Constant, ConstantOfShape and Shape become "constant" nodes carrying their values;
// Identity forwards its input.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/onnx_reader/importers/importers.hpp"
#include "kestrova_qnf/onnx_reader/importers/operand_steps.hpp"

namespace kestrova_qnf::onnx_reader {

namespace {

Record constant_keys(DType datatype, const NdArray& value) {
  return Record{{"op", "constant"},
                {"datatype", datatype},
                {"format", "none"},
                {"output_shape", IntList(value.shape())},
                {"np_tensor", value}};
}

// The value of a Constant node given in one of the attributes other than "value" that the
// ONNX operator defines: value_float and value_int (a scalar, held as one entry, as the
// reader holds every scalar), value_floats and value_ints. The text and sparse forms have no
// array here.
NdArray value_from_plain_attributes(const onnx::NodeProto& node) {
  const onnx::AttributeProto* found = nullptr;
  for (const auto& a : node.attribute()) {
    if (a.name() == "value_float" || a.name() == "value_floats" || a.name() == "value_int" ||
        a.name() == "value_ints" || a.name() == "value_string" || a.name() == "value_strings" ||
        a.name() == "sparse_value") {
      found = &a;
    }
  }
  if (found == nullptr) {
    throw ValueError(fmt::format("Constant node '{}' carries no value", output_name(node, 0)));
  }
  const std::string& kind = found->name();
  if (kind == "value_float") return NdArray::from_vector(std::vector<float>{found->f()});
  if (kind == "value_int") return NdArray::from_vector(std::vector<std::int64_t>{found->i()});
  if (kind == "value_floats") {
    return NdArray::from_vector(std::vector<float>(found->floats().begin(), found->floats().end()));
  }
  if (kind == "value_ints") {
    return NdArray::from_vector(
        std::vector<std::int64_t>(found->ints().begin(), found->ints().end()));
  }
  throw ValueError(
      fmt::format("Constant node '{}' gives its value as '{}', which the converter does not read",
                  output_name(node, 0), kind));
}

// An array of `shape` whose every element is the one element of `value`.
NdArray filled(const NdArray& value, const Shape& shape) {
  NdArray out = NdArray::empty(value.dtype(), shape);
  const std::size_t total = out.nbytes();
  if (total == 0) return out;
  auto* dst = static_cast<std::byte*>(out.raw_data());
  std::size_t done = value.nbytes();
  std::memcpy(dst, value.raw_data(), done);
  // Doubling copies: every copy repeats the element a whole number of times.
  while (done < total) {
    const std::size_t n = std::min(done, total - done);
    std::memcpy(dst + done, dst, n);
    done += n;
  }
  return out;
}

}  // namespace

void import_Constant(ONNXImporter& reader, const onnx::NodeProto& node) {
  const std::string& name = output_name(node, 0);
  NdArray value;
  if (const onnx::TensorProto* t = attribute_tensor(node, "value")) {
    value = reader.tensor_array(*t, name);
  } else {
    value = value_from_plain_attributes(node);
  }
  hold_as_state(name, reader.nxgraph.add_node(name, constant_keys(value.dtype(), value)));
}

void import_ConstantOfShape(ONNXImporter& reader, const onnx::NodeProto& node) {
  const std::string& name = output_name(node, 0);
  const Record& shape_node = operand(reader, node, 0);
  if (!shape_node.contains("np_tensor")) {
    throw ValueError(fmt::format("{}: its shape input is computed, not a constant; the converter "
                                 "needs the shape of a constant it makes",
                                 node_label(node)));
  }
  IntList shape = shape_node.at("np_tensor").as_array().to_ints();
  // ONNX's default: one float32 0.
  NdArray value = NdArray::zeros(dtypes::float32, {1});
  if (const onnx::TensorProto* t = attribute_tensor(node, "value")) {
    value = reader.tensor_array(*t, name);
    if (value.size() != 1) {
      throw ValueError(fmt::format(
          "ConstantOfShape node '{}': its value holds {} elements; it must hold exactly one", name,
          value.size()));
    }
  }
  // A Shape of an input gives its batch closed (input_record): a -1 here is the model's own,
  // a size ONNX does not allow.
  for (const auto d : shape) {
    if (d < 0) {
      throw ValueError(
          fmt::format("ConstantOfShape node '{}': shape entry {} is negative", name, d));
    }
  }
  checked_numel(shape, value.dtype().itemsize());
  reader.nxgraph.add_node(name, constant_keys(value.dtype(), filled(value, shape)));
}

void import_Shape(ONNXImporter& reader, const onnx::NodeProto& node) {
  const std::string& name = output_name(node, 0);
  // The full shape: a tensor under the five-dimension rule has its leading 1 back; a scalar
  // (held as [1]) has none.
  const IntList shape =
      model_rank(reader, input_name(node, 0)) == 0 ? IntList{} : shape_of(operand(reader, node, 0));
  // The part of the shape from "start" up to "end", each counted from the end when negative
  // and clamped to the shape, as ONNX defines them.
  const auto rank = static_cast<std::int64_t>(shape.size());
  const auto bound = [rank](std::int64_t v) {
    return std::clamp<std::int64_t>(v < 0 ? v + rank : v, 0, rank);
  };
  const std::int64_t start = bound(attribute_int(node, "start", 0));
  const std::int64_t end = std::max(start, bound(attribute_int(node, "end", rank)));
  const IntList part(shape.begin() + start, shape.begin() + end);
  reader.nxgraph.add_node(name, constant_keys(dtypes::int64, NdArray::from_vector(part)));
}

void import_Identity(ONNXImporter& reader, const onnx::NodeProto& node) {
  operand(reader, node, 0);  // a KeyError naming an input that is no node
  forward_operand(reader, output_name(node, 0), input_name(node, 0));
}

void forward_operand(ONNXImporter& reader, const std::string& name, const std::string& x_name) {
  const Record& x = reader.nxgraph.node(x_name);
  Record keys;
  const Value* type = x.get("datatype");
  if (x.contains("np_tensor") && type != nullptr && type->is_dtype() &&
      (type->as_dtype() == dtypes::int8 || type->as_dtype() == dtypes::uint8)) {
    // Integers that may be stored on a grid: the reshape of a constant (values and edge), which
    // takes the grid the readers of either give them (settle_stored_grids).
    keys = Record{{"op", "reshape"}, {"input", x_name}, {"datatype", x.at("datatype")}, {"format", x.at("format")}};
    same_shape_as(x, keys);
    keys.set("np_tensor", x.at("np_tensor"));
  } else if (x.contains("np_tensor")) {
    keys = Record{{"op", "constant"}, {"datatype", x.at("datatype")}, {"format", x.at("format")}};
    same_shape_as(x, keys);
    keys.set("np_tensor", x.at("np_tensor"));
  } else {
    keys = Record{{"op", "reshape"}, {"input", x_name}, {"datatype", x.at("datatype")}, {"format", x.at("format")}};
    same_shape_as(x, keys);
  }
  model_graph::copy_quant_keys(x, keys);
  reader.nxgraph.add_node(name, keys);
  if (keys.at("op").as_text() == "reshape") reader.nxgraph.add_edge(x_name, name);
}

}  // namespace kestrova_qnf::onnx_reader
