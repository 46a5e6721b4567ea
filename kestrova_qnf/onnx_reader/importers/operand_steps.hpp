#pragma once
// Steps shared by the operator importers: operands and constants they make, shapes, values
// read from constant operands, folded payloads and quantisation parameters.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/onnx_reader/importer_table.hpp"

namespace kestrova_qnf::onnx_reader {

// ---- operands and constants the importers make ----
// Adds a "constant" node holding `value`: `datatype` (the array's own when not given),
// format "none", output_shape the array's shape.
void add_constant(ONNXImporter& reader, const std::string& name, const NdArray& value,
                  std::optional<DType> datatype = std::nullopt);
// A one-value float32 array (an epsilon, a clip bound).
NdArray float32_value(double v);

// The record of input k when the node gives it (has_input), else nullptr; a given name
// that is no node is a KeyError.
Record* optional_operand(ONNXImporter& reader, const onnx::NodeProto& node, int k);

// The node `name` that is its operand `x_name` itself (an Identity, a reduction over no
// axes): a constant operand gives a constant of the same value (the array shared; of int8 or
// uint8, a reshape of the constant that holds it, whose integers keep the constant's grid), any
// other is forwarded by a reshape to its own shape, so that nothing it computes is computed twice
// and no second model input appears; its grid goes along. (importers/shape_constant_identity.cpp)
void forward_operand(ONNXImporter& reader, const std::string& name, const std::string& x_name);

// ---- shapes ----
// The numpy broadcast of two shapes in which an entry below 0 is an open dimension: it
// yields to a known entry other than 1 and stays open against 1 or another open one.
// ValueError naming the node when two known entries differ and neither is 1.
IntList broadcast_dims(const onnx::NodeProto& node, const IntList& a, const IntList& b);

// The shape of an element-wise result over the operands `x` and `y` of the node:
// ONNXImporter::calc_binary_shape. Operands that do not broadcast together (numpy
// broadcasting, an entry of -1 open) where a model input that took the default shape reaches
// the node are refused naming both with their shapes (refuse_operand_shapes): the default
// shape does not fit there.
IntList elementwise_shape(const ONNXImporter& reader, const onnx::NodeProto& node, const std::string& x,
                          const IntList& x_shape, const std::string& y, const IntList& y_shape);

// The rank the model gives the constant `name`: a scalar initializer or Constant arrives as a
// one-entry array of shape [1], so its rank is read from the model itself (the initializer's
// dims, the Constant node's value; an Identity's input's, followed back). Nothing for a
// tensor the model does not give so (a computed tensor, whose output_shape is its shape, or
// a constant the reader folded).
std::optional<std::size_t> declared_constant_rank(const ONNXImporter& reader, const std::string& name);

// Whether `name` is a scalar constant that the reader holds as [1]: a one-value constant of
// shape [1] whose declared rank is 0.
bool held_scalar(const ONNXImporter& reader, const std::string& name);
// The rank the model gives tensor `name`: 0 for a held scalar, else its shape's.
std::size_t model_rank(const ONNXImporter& reader, const std::string& name);
// The operand `name` as a node reads it whose result has the rank the model gives that
// operand (a unary operation, a Cast, a Transpose, an element-wise operation of operands of
// rank 0): a held scalar is read through a constant copy of rank 0, so that the result keeps
// the rank 0 the model gives it; the copy is the node's own, and every other reader of the
// scalar reads it as [1] as before. Any other operand is read as it is.
std::string operand_at_model_rank(ONNXImporter& reader, const std::string& name);
// The operand `name` of an element-wise node whose other operand is `other`: where the model
// gives both rank 0, the result has rank 0 too, and `name` is read at its model rank
// (operand_at_model_rank; [1] beside a rank-0 operand would make the result [1]); else as it is.
std::string operand_beside(ONNXImporter& reader, const std::string& name, const std::string& other);

// The result shape of numpy's matmul (MatMul, QLinearMatMul): a one-dimensional operand takes
// part as a row (a) or a column (b) that the result drops again, and the leading dimensions
// broadcast (broadcast_dims). Both shapes hold at least one entry.
IntList matmul_shape(const onnx::NodeProto& node, const IntList& a, const IntList& b);

// ---- constant operands ----
// The payload (np_tensor) of input k's node. KeyError when the input names no node;
// ValueError naming the node, the input and `role` ("shape", "axes", "scale", ...) when
// that node carries no payload.
const NdArray& constant_input(ONNXImporter& reader, const onnx::NodeProto& node, int k,
                              std::string_view role);
// Its entries in row-major order, as integers.
IntList constant_ints(ONNXImporter& reader, const onnx::NodeProto& node, int k,
                      std::string_view role);

// ---- folded payloads ----
// A node's payload in its full shape. The payload of a tensor under the five-dimension rule
// is held like its output_shape, without the leading 1; folds compute on the full shape.
NdArray full_payload(const Record& record);
// Stores `value`, computed in the node's full shape, as the node's np_tensor in the shape of
// its output_shape (without the leading 1 under the five-dimension rule). ValueError when the
// element counts differ, so that a payload never disagrees with the shape beside it.
void store_payload(Record& record, const NdArray& value);

// ---- quantisation parameters ----
// The zero point that input k of a QLinear operator gives: its payload (shared, not
// copied). One the node omits (no input k, or an empty name) is 0 in the element type of the
// tensor it belongs to (`dtype`; uint8 for a type that is neither int8 nor uint8).
NdArray zero_point_input(ONNXImporter& reader, const onnx::NodeProto& node, int k, DType dtype);

// The lengths of a scale (input `scale_input`) and of the zero point the node gives for it
// (input `zero_point_input`, nullptr when omitted). A scale holds one value for the whole
// tensor or, where the operator allows one per channel (`channels` other than 1), a
// one-dimensional list of `channels` values (any length when `channels` is below 0, unknown);
// a given zero point holds as many values as its scale. ValueError naming the node and the
// input otherwise, so that no layer gets parameters for channels it does not have.
void check_quant_lengths(const onnx::NodeProto& node, int scale_input, const NdArray& scale,
                         int zero_point_input, const NdArray* zero_point, std::int64_t channels);

// The scale and zero point that a QLinear operator gives for one tensor, and the axis that
// the tensor's channels run along (0 unless one value per channel is given).
struct QuantParams {
  NdArray scale;
  NdArray zero_point;
  std::int64_t axis = 0;
};
// Reads and checks them (check_quant_lengths): one value each, unless `channels` allows one
// per channel along `axis` of the tensor.
QuantParams quant_params(ONNXImporter& reader, const onnx::NodeProto& node, int scale_input,
                         int zero_point, DType dtype, std::int64_t channels = 1,
                         std::int64_t axis = 0);
// The QLinear placement: quant_scale, zero_point and quant_axis (params.axis) on `record`,
// replacing what it held: the grid of a node the importer makes.
void place_quant_params(Record& record, const QuantParams& params);
// The node `reading` reads its operand `operand` on the grid `params` (a QLinear operator's
// operand, or a node the importer makes for one): onnx_reader::read_on_grid, which the clean-up
// settles with every other reader of those integers (stored_grid.hpp). The operand takes the
// grid until then where it has none.
void read_operand_on_grid(ONNXImporter& reader, const std::string& operand, const std::string& reading,
                          const QuantParams& params);
// The grid of `x` (when it has one) on `record`, a node that moves x's integers into another
// order or shape (a Transpose, Reshape, Flatten, Squeeze, Unsqueeze): a grid of one scale per
// index of an axis goes along with that axis, to the position `moved_axis` gives it in the
// result (x's axis counted on the model's shape of x, a negative one from the end, to an axis
// of the model's shape of the result, which `record` is written in; nothing where the node
// splits or merges that axis). A grid of one scale keeps its axis number, which means
// nothing for it. A grid
// whose axis the node splits or merges has no place in the result: ValueError naming the node,
// its input, the axis and both shapes.
void move_quant_grid(const onnx::NodeProto& node, const Record& x, const IntList& in_shape, Record& record,
                     const IntList& out_shape,
                     const std::function<std::optional<std::int64_t>(std::int64_t)>& moved_axis);
// The bias of a QLinearConv or QGemm layer: int32 values on the scale input_scale x
// weight_scale with zero point 0 (one per output channel when the weights have one scale
// per channel). A bias that another node reads already gets a copy of its own, since these
// parameters are this layer's. Returns the bias node the layer is to read.
std::string quantised_bias(ONNXImporter& reader, std::string bias, const NdArray& input_scale,
                           const NdArray& weight_scale);

}  // namespace kestrova_qnf::onnx_reader
