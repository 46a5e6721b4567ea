#pragma once
// Test support for the element-wise and tensor-shape importers: a graph body parsed and its
// operations handed to the reader's importers in file order, without the layout pass, so
// that a test sees what the importers stored; and the checks of a failed shape check.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrova_qnf/conversion_rules/shape_check.hpp"
#include "kestrova_qnf/nnef_reader/importer_table.hpp"
#include "kestrova_qnf/nnef_reader/nnef_test_support.hpp"

namespace kestrova_qnf::nnef_test {

// A reader over the graph `body` (its inputs: `inputs`; its output: the last assignment's
// tensor is not needed, the declared output is "out" when it exists else the first input).
struct Importing {
  std::unique_ptr<ModelFolder> folder;
  std::unique_ptr<NNEFImporter> reader;
  std::string printed;

  Importing(const std::string& inputs, const std::string& body, const std::string& nnef_format = "nhwc") {
    folder = std::make_unique<ModelFolder>(graph_text(inputs, inputs.substr(0, inputs.find(',')), body));
    ConsoleCapture quiet;
    // The graph file alone: variables get random data.
    reader = std::make_unique<NNEFImporter>(folder->path + "/graph.nnef", nnef_format);
  }

  // Imports every operation in file order (no layout pass); what is printed is kept.
  void run() {
    ConsoleCapture out;
    try {
      for (const nnef::Operation& op : reader->graph.operations) {
        nnef_reader::importer_table().at(op.name)(*reader, op);
      }
    } catch (...) {
      printed = out.text();
      throw;
    }
    printed = out.text();
  }

  const Graph& graph() const { return reader->nxgraph; }
  const Record& node(const std::string& name) const { return reader->nxgraph.node(name); }
};

inline Importing imported(const std::string& inputs, const std::string& body, const std::string& nnef_format = "nhwc") {
  Importing i(inputs, body, nnef_format);
  i.run();
  return i;
}

// The failure of a shape check: ShapePropagationError naming `node`, whose graph (and the
// reader's) holds `node` without attributes fed by exactly `inputs`; the nested message.
inline void expect_shape_failure(Importing& importing, const std::string& node, const std::vector<std::string>& inputs,
                                 const std::optional<std::string>& message) {
  try {
    importing.run();
    ADD_FAILURE() << "no ShapePropagationError";
  } catch (const ShapePropagationError& e) {
    EXPECT_EQ(e.node_name(), node);
    EXPECT_EQ(shape_error_cause(e), message);
    for (const Graph* g : {e.graph().get(), &importing.graph()}) {
      ASSERT_TRUE(g->has_node(node));
      EXPECT_TRUE(g->node(node).empty());
      EXPECT_EQ(g->predecessors(node), inputs);
    }
  }
}

}  // namespace kestrova_qnf::nnef_test
