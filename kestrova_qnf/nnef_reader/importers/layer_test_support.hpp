#pragma once
// Test support for the window and matrix importers: graph text walked without the layout
// post-pass (so shapes stay in the NNEF order).

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "kestrova_qnf/nnef_reader/importer_table.hpp"
#include "kestrova_qnf/nnef_reader/nnef_test_support.hpp"

namespace kestrova_qnf::nnef_test {

// Loads a model (variables with the data given; the others random) and hands each
// operation to its importer, as create_nodes does, without the post-pass.
inline NNEFImporter load(const std::string& inputs, const std::string& body, const Variables& variables = {},
                  const std::string& outputs = "out") {
  const ModelFolder folder(graph_text(inputs, outputs, body), variables);
  ConsoleCapture quiet;
  return NNEFImporter(variables.empty() ? folder.path + "/graph.nnef" : folder.path, "nhwc");
}

inline void walk(NNEFImporter& reader) {
  const auto& table = nnef_reader::importer_table();
  for (const nnef::Operation& op : reader.graph.operations) {
    const auto it = table.find(op.name);
    ASSERT_NE(it, table.end()) << op.name;
    it->second(reader, op);
  }
}

inline Graph walked(const std::string& inputs, const std::string& body, const Variables& variables = {},
             const std::string& outputs = "out") {
  NNEFImporter reader = load(inputs, body, variables, outputs);
  walk(reader);
  return std::move(reader.nxgraph);
}

// "x = external(shape = [...]);" lines.
inline std::string external(const std::string& name, const std::string& shape) {
  return "  " + name + " = external(shape = " + shape + ");\n";
}
inline std::string variable(const std::string& name, const std::string& shape) {
  return "  " + name + " = variable(shape = " + shape + ", label = '" + name + "');\n";
}

// "[1, 3, 8, 8]" as a list.
inline IntList graph_shape(const std::string& text) {
  IntList out;
  std::size_t pos = 1;
  while (pos < text.size()) {
    std::size_t end = 0;
    out.push_back(std::stoll(text.substr(pos), &end));
    pos += end + 2;
  }
  return out;
}

}  // namespace kestrova_qnf::nnef_test
