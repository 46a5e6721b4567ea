#pragma once
// The compute operators' importers and the steps several of them share.
//
// The nodes keep the ONNX layout (NCHW shapes, two-entry window lists, filters in ONNX
// order); the reader's clean-up brings them into the form the driver expects. Every node
// an importer names itself goes through unique_name; every operand is looked up before the
// first node is added, so a refused node leaves the graph as it was.

#include <optional>
#include <string>

#include "kestrova_qnf/onnx_reader/importer_template.hpp"

namespace kestrova_qnf::onnx_reader {

void import_LeakyRelu(ONNXImporter& reader, const onnx::NodeProto& node);
void import_Softmax(ONNXImporter& reader, const onnx::NodeProto& node);
void import_ReduceMean(ONNXImporter& reader, const onnx::NodeProto& node);
void import_TFL_HARD_SWISH(ONNXImporter& reader, const onnx::NodeProto& node);
void import_Conv(ONNXImporter& reader, const onnx::NodeProto& node);
void import_ConvTranspose(ONNXImporter& reader, const onnx::NodeProto& node);
void import_pool(ONNXImporter& reader, const onnx::NodeProto& node);  // AveragePool, MaxPool
// GlobalAveragePool, GlobalMaxPool
void import_global_pool(ONNXImporter& reader, const onnx::NodeProto& node);
void import_Gemm(ONNXImporter& reader, const onnx::NodeProto& node);
void import_MatMul(ONNXImporter& reader, const onnx::NodeProto& node);
void import_BatchNormalization(ONNXImporter& reader, const onnx::NodeProto& node);
void import_Clip(ONNXImporter& reader, const onnx::NodeProto& node);
void import_Pad(ONNXImporter& reader, const onnx::NodeProto& node);
void import_Cast(ONNXImporter& reader, const onnx::NodeProto& node);
void import_Expand(ONNXImporter& reader, const onnx::NodeProto& node);
void import_Mod(ONNXImporter& reader, const onnx::NodeProto& node);
void import_GRU(ONNXImporter& reader, const onnx::NodeProto& node);
void import_Resize(ONNXImporter& reader, const onnx::NodeProto& node);

// Adds a "constant" node holding `value`: `datatype` (the array's own when not given),
// format "none", output_shape the array's shape.
void add_constant(ONNXImporter& reader, const std::string& name, const NdArray& value,
                  std::optional<DType> datatype = std::nullopt);

// The record of input k when the node gives it (has_input), else nullptr; a given name
// that is no node is a KeyError.
Record* optional_operand(ONNXImporter& reader, const onnx::NodeProto& node, int k);

// The numpy broadcast of two shapes in which an entry below 0 is an open dimension: it
// yields to a known entry other than 1 and stays open against 1 or another open one.
// ValueError naming the node when two known entries differ and neither is 1.
IntList broadcast_dims(const onnx::NodeProto& node, const IntList& a, const IntList& b);

// The result shape of numpy's matmul (MatMul, QLinearMatMul): a one-dimensional operand takes
// part as a row (a) or a column (b) that the result drops again, and the leading dimensions
// broadcast (broadcast_dims). Both shapes hold at least one entry.
IntList matmul_shape(const onnx::NodeProto& node, const IntList& a, const IntList& b);

}  // namespace kestrova_qnf::onnx_reader
