// Dispatch of ONNX nodes to their importers, and the fallback for op types without one.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "kestrova_qnf/onnx_reader/importer_template.hpp"
#include "kestrova_qnf/onnx_reader/reader_test_support.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

TEST(ONNXDispatch, TheTableHoldsOnlyTheReadersOpTypes) {
  const auto& known = onnx_reader::onnx_op_types();
  EXPECT_EQ(known.size(), 54u);
  EXPECT_EQ(std::set<std::string_view>(known.begin(), known.end()).size(), 54u);
  const auto& table = onnx_reader::importer_table();
  for (const auto& [op_type, importer] : table) {
    EXPECT_NE(std::find(known.begin(), known.end(), op_type), known.end()) << op_type;
    EXPECT_NE(importer, nullptr);
  }
  for (const char* op : {"Add", "Sub", "Mul", "Div", "Pow", "Exp", "Log", "Relu", "Sigmoid",
                         "Tanh"}) {
    EXPECT_EQ(table.count(op), 1u) << op;
  }
}

TEST(ONNXDispatch, OpTypesMatchExactlyWhateverTheDomain) {
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 4});
  b.node("Relu", {"x"}, {"vendor"}, {}, "com.example.vendor");
  b.node("relu", {"vendor"}, {"lower"});
  for (const char* op : {"unary", "inputs", "nxgraph", "unknown"}) {
    b.node(op, {"vendor"}, {std::string(op) + "_out"});
  }
  b.node("Sigmoid", {"vendor"}, {"after"});
  b.output("after");
  Imported m(b.finish());
  EXPECT_EQ(m.node("vendor").at("op").as_text(), "relu");
  EXPECT_EQ(m.node("after").at("op").as_text(), "sigmoid");
  EXPECT_EQ(m.graph().nodes(), (std::vector<std::string>{"x", "vendor", "after"}));
  std::vector<std::string> unsupported;
  for (const auto& line : m.messages()) {
    if (line.rfind("Unsupported Op Type: ", 0) == 0) unsupported.push_back(line);
  }
  EXPECT_EQ(unsupported, (std::vector<std::string>{
                             "Unsupported Op Type: relu", "Unsupported Op Type: unary",
                             "Unsupported Op Type: inputs", "Unsupported Op Type: nxgraph",
                             "Unsupported Op Type: unknown"}));
  // Each report starts with the node in protobuf's text form.
  const auto messages = m.messages();
  const auto it = std::find(messages.begin(), messages.end(), "Unsupported Op Type: relu");
  std::string before;
  for (auto i = messages.begin(); i != it; ++i) before += *i + "\n";
  EXPECT_NE(before.find("input: \"vendor\""), std::string::npos) << before;
  EXPECT_NE(before.find("op_type: \"relu\""), std::string::npos) << before;
}

TEST(ONNXDispatch, AConsumerOfAnUnsupportedNodeFailsOnTheMissingOperand) {
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 4});
  b.node("Elu", {"x"}, {"e"});
  b.node("Relu", {"e"}, {"y"});
  b.output("y");
  EXPECT_EQ(import_error<KeyError>(b.finish()), "'e'");
}

TEST(ONNXDispatch, TheUnsupportedReportEscapesBytesAndCutsLongFields) {
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 4});
  b.node("Custom", {"x"}, {"c"},
         {attribute("blob", std::string("\xff\x01", 2) + std::string(2000, 'a'))});
  b.output("x");
  Imported m(b.finish());
  std::string all;
  for (const auto& line : m.messages()) all += line + "\n";
  EXPECT_NE(all.find("\\377\\001"), std::string::npos) << all;
  EXPECT_EQ(all.find(std::string(300, 'a')), std::string::npos);
  EXPECT_NE(all.find("Unsupported Op Type: Custom"), std::string::npos);
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
