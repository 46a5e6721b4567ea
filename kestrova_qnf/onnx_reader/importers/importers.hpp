#pragma once
// Every operator importer of the reader, by family; the table (importer_table.cpp) lists
// them. How to add one: importer_table.hpp. The nodes keep the ONNX layout (NCHW shapes, two-entry window lists, filters in ONNX
// order); the reader's clean-up brings them into the form the driver expects. Every node an
// importer names itself goes through model_graph::unique_node_name; every operand is looked
// up before the first node is added, so a refused node leaves the graph as it was.

#include "kestrova_qnf/onnx_reader/importer_table.hpp"

namespace kestrova_qnf::onnx_reader {

// ---- element-wise (elementwise_*.cpp) ----
// Add, Sub, Mul, Div, Pow, Exp, Log, Relu, Sigmoid and Tanh: one row each, handed to the
// reader's element-wise builders unchanged.
ImporterTable elementwise_forwarded_importers();
void import_LeakyRelu(ONNXImporter& reader, const onnx::NodeProto& node);
void import_Softmax(ONNXImporter& reader, const onnx::NodeProto& node);
void import_Clip(ONNXImporter& reader, const onnx::NodeProto& node);
void import_TFL_HARD_SWISH(ONNXImporter& reader, const onnx::NodeProto& node);
void import_Cast(ONNXImporter& reader, const onnx::NodeProto& node);
void import_Mod(ONNXImporter& reader, const onnx::NodeProto& node);

// ---- reductions and normalisation (reduce_mean.cpp, normalization_batchnorm.cpp) ----
void import_ReduceMean(ONNXImporter& reader, const onnx::NodeProto& node);
void import_BatchNormalization(ONNXImporter& reader, const onnx::NodeProto& node);

// ---- spatial (spatial_*.cpp) ----
void import_Conv(ONNXImporter& reader, const onnx::NodeProto& node);
// The step Conv and QLinearConv share: checks the window, groups and channels of the node's
// input (0), filter (filter_at) and bias (bias_at, when the node gives one), and adds the
// "conv" node in NCHW form with edges from input and filter (the caller adds the bias).
Record& add_forward_conv(ONNXImporter& reader, const onnx::NodeProto& node, std::string_view op_label,
                         int filter_at, int bias_at);
void import_ConvTranspose(ONNXImporter& reader, const onnx::NodeProto& node);
void import_pool(ONNXImporter& reader, const onnx::NodeProto& node);  // AveragePool, MaxPool
// GlobalAveragePool, GlobalMaxPool
void import_global_pool(ONNXImporter& reader, const onnx::NodeProto& node);
void import_Pad(ONNXImporter& reader, const onnx::NodeProto& node);
void import_Resize(ONNXImporter& reader, const onnx::NodeProto& node);

// ---- dense (dense_gemm_matmul.cpp) ----
void import_Gemm(ONNXImporter& reader, const onnx::NodeProto& node);
// The transpose node that Gemm and QGemm put in front of their layer when "transA" asks: the
// dense and linear layers read A as rows of features. Returns its name.
std::string add_transposed_a(ONNXImporter& reader, const std::string& layer,
                             const std::string& a_name, const IntList& a_shape, const Value& datatype);
void import_MatMul(ONNXImporter& reader, const onnx::NodeProto& node);

// ---- recurrent (recurrent_gru.cpp) ----
void import_GRU(ONNXImporter& reader, const onnx::NodeProto& node);

// ---- constants, shape and layout (shape_*.cpp) ----
void import_Constant(ONNXImporter& reader, const onnx::NodeProto& node);
void import_ConstantOfShape(ONNXImporter& reader, const onnx::NodeProto& node);
void import_Shape(ONNXImporter& reader, const onnx::NodeProto& node);
void import_Identity(ONNXImporter& reader, const onnx::NodeProto& node);
void import_Reshape(ONNXImporter& reader, const onnx::NodeProto& node);
void import_Flatten(ONNXImporter& reader, const onnx::NodeProto& node);
void import_Squeeze(ONNXImporter& reader, const onnx::NodeProto& node);
void import_Unsqueeze(ONNXImporter& reader, const onnx::NodeProto& node);
void import_Expand(ONNXImporter& reader, const onnx::NodeProto& node);
void import_Transpose(ONNXImporter& reader, const onnx::NodeProto& node);
void import_Slice(ONNXImporter& reader, const onnx::NodeProto& node);
void import_Split(ONNXImporter& reader, const onnx::NodeProto& node);
void import_Gather(ONNXImporter& reader, const onnx::NodeProto& node);
void import_Concat(ONNXImporter& reader, const onnx::NodeProto& node);

// ---- quantised (quantized_*.cpp) ----
void import_QuantizeLinear(ONNXImporter& reader, const onnx::NodeProto& node);
void import_DequantizeLinear(ONNXImporter& reader, const onnx::NodeProto& node);
// QLinearAdd, QLinearMul, QLinearLeakyRelu and QLinearSigmoid, told apart by op type.
void import_qlinear_elementwise(ONNXImporter& reader, const onnx::NodeProto& node);
void import_QLinearConv(ONNXImporter& reader, const onnx::NodeProto& node);
void import_QLinearAveragePool(ONNXImporter& reader, const onnx::NodeProto& node);
void import_QLinearGlobalAveragePool(ONNXImporter& reader, const onnx::NodeProto& node);
void import_QLinearConcat(ONNXImporter& reader, const onnx::NodeProto& node);
void import_QLinearMatMul(ONNXImporter& reader, const onnx::NodeProto& node);
void import_QGemm(ONNXImporter& reader, const onnx::NodeProto& node);

}  // namespace kestrova_qnf::onnx_reader
