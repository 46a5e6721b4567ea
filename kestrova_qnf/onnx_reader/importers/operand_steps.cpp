/*
 * Gives the operator importers their common steps on operands: reading payloads out of constant
 * nodes, working out broadcast shapes and ranks, and putting quantisation grids on records. The
 * functions work on the reader's graph, whose records hold a tensor's shape, type, payload and
 * grid under string keys, and several of them change those records in place. Quantisation
 * parameters pass through quant_params, which reads and checks them, before they are written to a
 * record. Scalars need a look back at the ONNX model, because the graph holds them with shape [1].
 * Input that does not fit is refused with a ValueError, mostly one that names the node.
 */
#include "kestrova_qnf/onnx_reader/importers/operand_steps.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>

#include "kestrova_qnf/conversion_rules/broadcast.hpp"
#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/onnx_reader/cleanup/fold_helpers.hpp"
#include "kestrova_qnf/onnx_reader/input_shapes.hpp"

namespace kestrova_qnf::onnx_reader {

// The reference points into the node's own record, so it is good only while that payload stays in
// place. Copy the array before replacing the payload.
const NdArray& constant_input(ONNXImporter& reader, const onnx::NodeProto& node, int k,
                              std::string_view role) {
  const Record& record = operand(reader, node, k);
  const Value* payload = record.get("np_tensor");
  if (payload == nullptr) {
    throw ValueError(fmt::format("{}: its {} (input {}, '{}') is not a constant", node_label(node),
                                 role, k, input_name(node, k)));
  }
  return payload->as_array();
}

IntList constant_ints(ONNXImporter& reader, const onnx::NodeProto& node, int k,
                      std::string_view role) {
  return constant_input(reader, node, k, role).to_ints();
}

// A base_shape is present where the payload is held in a shorter shape than the model's. A payload
// of [3, 4] beside a base_shape of [1, 3, 4] comes back as [1, 3, 4]; without that key, or with
// equal shapes, it comes back as it is.
NdArray full_payload(const Record& record) {
  const NdArray& payload = record.at("np_tensor").as_array();
  const Value* base = record.get("base_shape");
  if (base == nullptr || payload.shape() == base->as_int_list()) return payload;
  return reshape(payload, base->as_int_list());
}

void store_payload(Record& record, const NdArray& value) {
  const IntList& shape = record.at("output_shape").as_int_list();
  if (value.shape() == shape) {
    record.set("np_tensor", value);
    return;
  }
  // Reshaping keeps the element count, so [1, 3, 4] fits an output_shape of [3, 4] with 12 values
  // on both sides. The record is left unchanged when the counts differ.
  if (checked_numel(shape) != value.size()) {
    throw ValueError(fmt::format("Folded values of shape [{}] do not fit the node's shape [{}]",
                                 fmt::join(value.shape(), ", "), fmt::join(shape, ", ")));
  }
  record.set("np_tensor", reshape(value, shape));
}

NdArray zero_point_input(ONNXImporter& reader, const onnx::NodeProto& node, int k, DType dtype) {
  if (has_input(node, k)) return constant_input(reader, node, k, "zero point");
  // The default is a single zero even when the scale has one value per channel.
  return NdArray::zeros(dtype == dtypes::int8 ? dtypes::int8 : dtypes::uint8, {1});
}

void check_quant_lengths(const onnx::NodeProto& node, int scale_input, const NdArray& scale,
                         int zero_point_input, const NdArray* zero_point, std::int64_t channels) {
  const auto values = static_cast<std::int64_t>(scale.size());
  // With 8 channels a scale of shape [8] passes, while [5] fails on its length and [8, 1] on its
  // rank. With channels at -1 a list such as [5] passes, as there is no count to hold it against.
  // An empty scale is refused, since it is neither one value nor more than one.
  const bool per_channel = values > 1 && channels != 1 && scale.shape().size() == 1 &&
                           (channels < 0 || values == channels);
  if (values != 1 && !per_channel) {
    throw ValueError(fmt::format(
        "{}: the scale '{}' (input {}) of shape [{}] does not fit: it takes one value{}",
        node_label(node), input_name(node, scale_input), scale_input,
        fmt::join(scale.shape(), ", "),
        channels == 1  ? std::string()
        : channels < 0 ? std::string(" or a list of one per channel")
                       : fmt::format(" or a list of one per channel ({})", channels)));
  }
  if (zero_point != nullptr && static_cast<std::int64_t>(zero_point->size()) != values) {
    throw ValueError(fmt::format("{}: the zero point '{}' (input {}) holds {} values where its "
                                 "scale holds {}",
                                 node_label(node), input_name(node, zero_point_input),
                                 zero_point_input, zero_point->size(), values));
  }
}

QuantParams quant_params(ONNXImporter& reader, const onnx::NodeProto& node, int scale_input,
                         int zero_point, DType dtype, std::int64_t channels, std::int64_t axis) {
  QuantParams params{constant_input(reader, node, scale_input, "scale"),
                     zero_point_input(reader, node, zero_point, dtype)};
  // An omitted zero point is passed as nullptr because its default holds one value, which would be
  // refused beside a scale of 8.
  check_quant_lengths(node, scale_input, params.scale, zero_point,
                      has_input(node, zero_point) ? &params.zero_point : nullptr, channels);
  // With a single scale the axis stays 0, whatever the caller passed.
  if (params.scale.size() != 1) params.axis = axis;
  return params;
}

void place_quant_params(Record& record, const QuantParams& params) {
  record.set("quant_scale", params.scale);
  record.set("zero_point", params.zero_point);
  record.set("quant_axis", params.axis);
}

void read_operand_on_grid(ONNXImporter& reader, const std::string& operand, const std::string& reading,
                          const QuantParams& params) {
  // A record with nothing but the three grid keys, handed over by move.
  Record grid;
  place_quant_params(grid, params);
  read_on_grid(reader.nxgraph, reader.grid_reads, operand, reading, std::move(grid));
}

void move_quant_grid(const onnx::NodeProto& node, const Record& x, const IntList& in_shape, Record& record,
                     const IntList& out_shape,
                     const std::function<std::optional<std::int64_t>(std::int64_t)>& moved_axis) {
  if (!model_graph::has_quant_keys(x)) return;
  // A single scale covers the whole tensor, so no axis has to be followed through the move.
  const bool per_axis = onnx_cleanup::scale_count(x.at("quant_scale")) > 1;
  model_graph::copy_quant_keys(x, record, [&](std::int64_t held) -> std::int64_t {
    if (!per_axis) return held;  // one scale: the axis means nothing, and stays as the model gives it
    // The held axis is first turned into one on the model's shape, because moved_axis counts
    // there. For a transpose of [2, 4, 6] by (0, 2, 1), a grid along axis 1 has to come out along
    // axis 2.
    const std::int64_t axis = model_axis(x, held);
    if (const std::optional<std::int64_t> moved = moved_axis(axis)) return *moved;
    throw ValueError(fmt::format(
        "{}: its input '{}' is stored on a grid of {} scales along axis {} of [{}], which the result [{}] does "
        "not keep (the node splits or merges it); the converter stores a grid of one scale per index of an "
        "axis along that axis only",
        node_label(node), input_name(node, 0), onnx_cleanup::scale_count(x.at("quant_scale")), axis,
        fmt::join(in_shape, ", "), fmt::join(out_shape, ", ")));
  });
}

// A given datatype is recorded beside the array, whose values are stored without conversion.
void add_constant(ONNXImporter& reader, const std::string& name, const NdArray& value,
                  std::optional<DType> datatype) {
  reader.nxgraph.add_node(name, Record{{"op", "constant"},
                                       {"datatype", datatype ? *datatype : value.dtype()},
                                       {"format", "none"},
                                       {"output_shape", IntList(value.shape())},
                                       {"np_tensor", value}});
}

Record* optional_operand(ONNXImporter& reader, const onnx::NodeProto& node, int k) {
  return has_input(node, k) ? &operand(reader, node, k) : nullptr;
}

// For example, [5, 1] and [4] give [5, 4], and [-1, 3] with [2, 3] gives [2, 3], whereas [2] and
// [3] are refused.
IntList broadcast_dims(const onnx::NodeProto& node, const IntList& a, const IntList& b) {
  std::optional<IntList> out =
      broadcast_shape(a, b, {BroadcastPolicy::Align::trailing, BroadcastPolicy::Open::negative});
  if (!out) {
    throw ValueError(fmt::format("{}: shapes [{}] and [{}] do not broadcast", node_label(node),
                                 fmt::join(a, ", "), fmt::join(b, ", ")));
  }
  return std::move(*out);
}

IntList elementwise_shape(const ONNXImporter& reader, const onnx::NodeProto& node, const std::string& x,
                          const IntList& x_shape, const std::string& y, const IntList& y_shape) {
  // The early refusal needs both a failed broadcast and a default shape behind one of the
  // operands. In other cases calc_binary_shape alone decides the result. Here only -1 counts as
  // open, while broadcast_dims accepts any negative entry.
  if (!broadcast_shape(x_shape, y_shape, {BroadcastPolicy::Align::trailing, BroadcastPolicy::Open::minus_one}) &&
      !default_shape_inputs_reaching(reader, {x, y}).empty()) {
    refuse_operand_shapes(node, fmt::format("its operands '{}' of shape [{}] and '{}' of shape [{}] do not broadcast "
                                            "together",
                                            x, fmt::join(x_shape, ", "), y, fmt::join(y_shape, ", ")));
  }
  return ONNXImporter::calc_binary_shape(x_shape, y_shape);
}

std::optional<std::size_t> declared_constant_rank(const ONNXImporter& reader, const std::string& name) {
  if (reader.onnx_graph == nullptr) return std::nullopt;
  const onnx::GraphProto& g = *reader.onnx_graph;
  // One step back per Identity, at most as many as the graph has nodes.
  const std::string* tensor = &name;
  // Each step looks for the tensor among the initializers, then for the node whose first output it
  // is. The bound ends the search even if Identity nodes were to form a loop.
  for (int step = 0; step <= g.node_size(); ++step) {
    for (const auto& t : g.initializer()) {
      if (t.name() == *tensor) return static_cast<std::size_t>(t.dims_size());
    }
    const onnx::NodeProto* identity = nullptr;
    for (const auto& n : g.node()) {
      if (n.output_size() == 0 || n.output(0) != *tensor) continue;
      if (n.op_type() == "Identity" && n.input_size() > 0) identity = &n;
      // The producer is found and is no Constant. Unless it is an Identity, the tensor is computed
      // and has no declared rank.
      if (n.op_type() != "Constant") break;
      for (const auto& a : n.attribute()) {
        // The attribute kind settles the rank: a value tensor has its own dims, value_int and
        // value_float are scalars of rank 0, and the list forms have rank 1.
        if (a.name() == "value") return static_cast<std::size_t>(a.t().dims_size());
        if (a.name() == "value_int" || a.name() == "value_float") return 0;
        if (a.name() == "value_ints" || a.name() == "value_floats") return 1;
      }
    }
    if (identity == nullptr) return std::nullopt;
    tensor = &identity->input(0);
  }
  return std::nullopt;
}

bool held_scalar(const ONNXImporter& reader, const std::string& name) {
  // The shape [1] alone cannot tell a scalar from a one-entry list, so the declared rank decides.
  // An initializer with dims [1] has rank 1 and fails, and so does a constant without a declared
  // rank, since an empty optional never equals 0.
  const Record& c = reader.nxgraph.node(name);
  const Value* payload = c.get("np_tensor");
  return model_graph::op_is(c, "constant") && payload != nullptr && payload->is_array() &&
         payload->as_array().size() == 1 && !c.contains("base_shape") && shape_of(c) == IntList{1} &&
         declared_constant_rank(reader, name) == std::size_t{0};
}

std::size_t model_rank(const ONNXImporter& reader, const std::string& name) {
  return held_scalar(reader, name) ? 0 : shape_of(reader.nxgraph.node(name)).size();
}

std::string operand_at_model_rank(ONNXImporter& reader, const std::string& name) {
  if (!held_scalar(reader, name)) return name;
  Graph& g = reader.nxgraph;
  // The name must avoid the model's tensors as well as the graph's nodes, as a tensor not yet
  // imported may still claim it. A scalar named two would normally be read through two_rank0.
  const std::string scalar = model_graph::unique_node_name(g, name + "_rank0", reader.model_tensor_names());
  g.add_node(scalar, scalar_at_rank_zero(g.node(name)));
  return scalar;
}

std::string operand_beside(ONNXImporter& reader, const std::string& name, const std::string& other) {
  // This settles one side only, so the other operand needs its own call with the names swapped.
  // Beside an operand of rank 1 or more, [1] broadcasts without changing the result's rank.
  return model_rank(reader, other) == 0 ? operand_at_model_rank(reader, name) : name;
}

NdArray float32_value(double v) {
  return NdArray::from_vector(std::vector<float>{static_cast<float>(v)});
}

std::string quantised_bias(ONNXImporter& reader, std::string bias, const NdArray& input_scale,
                           const NdArray& weight_scale) {
  Graph& g = reader.nxgraph;
  // Call this before the layer is linked to its bias, since that edge would count as another
  // reader and bring a needless copy.
  if (g.out_degree(bias) > 0) {
    const std::string copy = model_graph::unique_node_name(g, bias, reader.model_tensor_names());
    // The record is copied out first, because add_node changes the graph it lives in.
    const Record source = g.node(bias);
    g.add_node(copy, source);
    bias = copy;
  }
  Record& b = g.node(bias);
  // An input scale of 0.5 and eight weight scales of 0.25 give eight bias scales of 0.125, with as
  // many zero points. They run along axis 0, the bias's channel axis.
  const NdArray scale = multiply(input_scale, weight_scale);
  b.set("quant_scale", scale);
  b.set("zero_point", NdArray::zeros(b.at("datatype").as_dtype(), {scale.size()}));
  b.set("quant_axis", 0);
  return bias;
}

}  // namespace kestrova_qnf::onnx_reader
