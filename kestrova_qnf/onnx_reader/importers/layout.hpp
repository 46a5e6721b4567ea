/*
 * Declares one free function per operator, all taking the reader and the node to import, the form
 * in which an ImporterTable row holds its importer. An importer returns nothing: its result is
 * what it adds to the reader's graph. importers.hpp declares these functions too, so a signature
 * must change in both headers; a different parameter list in one would declare a separate
 * overload.
 */
#pragma once
// Importers of the constant-producing, shape and layout operators, and of QLinearConcat,
// which shares Concat's routine.

#include "kestrova_qnf/onnx_reader/importer_template.hpp"

namespace kestrova_qnf::onnx_reader {

void import_Constant(ONNXImporter& reader, const onnx::NodeProto& node);
void import_ConstantOfShape(ONNXImporter& reader, const onnx::NodeProto& node);
void import_Shape(ONNXImporter& reader, const onnx::NodeProto& node);
void import_Identity(ONNXImporter& reader, const onnx::NodeProto& node);

void import_Reshape(ONNXImporter& reader, const onnx::NodeProto& node);
void import_Flatten(ONNXImporter& reader, const onnx::NodeProto& node);
void import_Squeeze(ONNXImporter& reader, const onnx::NodeProto& node);
void import_Unsqueeze(ONNXImporter& reader, const onnx::NodeProto& node);

void import_Transpose(ONNXImporter& reader, const onnx::NodeProto& node);

void import_Slice(ONNXImporter& reader, const onnx::NodeProto& node);
void import_Split(ONNXImporter& reader, const onnx::NodeProto& node);
void import_Gather(ONNXImporter& reader, const onnx::NodeProto& node);

void import_Concat(ONNXImporter& reader, const onnx::NodeProto& node);
void import_QLinearConcat(ONNXImporter& reader, const onnx::NodeProto& node);

}  // namespace kestrova_qnf::onnx_reader
