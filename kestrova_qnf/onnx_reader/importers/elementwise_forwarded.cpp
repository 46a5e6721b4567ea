// Element-wise operators that hand their node to the shared builders unchanged.
#include <algorithm>

#include "kestrova_qnf/onnx_reader/importers/importers.hpp"

namespace kestrova_qnf::onnx_reader {

namespace {

struct Forwarder {
  std::string_view op_type;
  std::string_view op;  // the operation of the node the builder adds
  bool binary;
};

constexpr Forwarder kForwarders[] = {
    {"Add", "add", true},   {"Sub", "sub", true},         {"Mul", "mul", true},
    {"Div", "div", true},   {"Pow", "pow", true},         {"Exp", "exp", false},
    {"Log", "log", false},  {"Relu", "relu", false},      {"Sigmoid", "sigmoid", false},
    {"Tanh", "tanh", false},
};

// The importer of every op type above: the dispatcher has matched the op type exactly.
void import_forwarded(ONNXImporter& reader, const onnx::NodeProto& node) {
  const auto* row = std::find_if(std::begin(kForwarders), std::end(kForwarders),
                                 [&](const Forwarder& f) { return f.op_type == node.op_type(); });
  if (row == std::end(kForwarders)) {
    throw AssertionFailure("no element-wise forwarder for op type '" + node.op_type() + "'");
  }
  if (row->binary) {
    reader.import_binary(node, row->op);
  } else {
    reader.import_unary(node, row->op);
  }
}

}  // namespace

ImporterTable elementwise_forwarded_importers() {
  ImporterTable table;
  for (const auto& f : kForwarders) table.push_back({f.op_type, &import_forwarded});
  return table;
}

}  // namespace kestrova_qnf::onnx_reader
