#pragma once
// Shared by the tests of the tensor-shape importers: operands of a given shape, a reader
// that calls importers one at a time, a graph's whole content for comparisons, and what a
// failed import left behind.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kestrova_qnf/conversion_rules/shape_check.hpp"
#include "kestrova_qnf/zidud_reader/importer_table.hpp"
#include "kestrova_qnf/zidud_reader/zidud_reader_test_support.hpp"

namespace kestrova_qnf::zidud_test {

using testsupport::set_attr_int;

// A model input whose output shape is exactly `shape` (data_input records its first
// dimension as -1, read as 1).
inline zidud_ir::NodeDef& tensor(ZIdudModelBuilder& b, const std::string& name, const IntList& shape) {
  return b.op(name, "DataInput", {}, shape);
}

// An int32 constant of the given values, one-dimensional (or of `shape`).
inline zidud_ir::NodeDef& ints(ZIdudModelBuilder& b, const std::string& name,
                               const std::vector<std::int32_t>& values, std::optional<IntList> shape = {}) {
  return b.const_int(name, shape ? *shape : IntList{static_cast<std::int64_t>(values.size())}, values);
}

// A reader over a builder's graph whose importers a test calls one at a time.
struct Direct {
  explicit Direct(ZIdudModelBuilder& b) : reader(graph_of(b)) {}
  // Imports the IR node named `name` with the reader's own importer.
  void import(const std::string& name) {
    for (const auto& node : reader.graph->node()) {
      if (node.name() == name) {
        zidud_reader::importer_table().at(node.op())(reader, node);
        return;
      }
    }
    throw std::runtime_error("no IR node " + name);
  }
  Graph& graph() { return reader.nxgraph; }
  ConsoleCapture capture;
  LogCapture log;
  ZIdudImporter reader;
};

// Everything a graph holds, in order: (name, record, predecessors) per node.
using GraphContent = std::vector<std::tuple<std::string, Record, std::vector<std::string>>>;
inline GraphContent content(const Graph& g) {
  GraphContent out;
  for (const auto& name : g.nodes()) out.emplace_back(name, g.node(name), g.predecessors(name));
  return out;
}

// What an import that raised left: the printed text, the reader's graph, and for a failed
// shape check the error's graph, node and nested cause.
struct Failure {
  std::string printed;
  Graph graph;  // the reader's graph when the import ended
  std::string error_kind;
  std::string message;
  std::shared_ptr<const Graph> error_graph;
  std::string node;
  std::optional<std::string> cause;
};

inline Failure failure_of(ZIdudModelBuilder& b) {
  Failure f;
  ConsoleCapture capture;
  LogCapture log;
  ZIdudImporter reader(graph_of(b));
  try {
    reader.run();
    ADD_FAILURE() << "the import raised nothing";
  } catch (const ShapePropagationError& e) {
    f.error_kind = e.kind();
    f.error_graph = e.graph();
    f.node = e.node_name();
    f.cause = shape_error_cause(e);
  } catch (const Error& e) {
    f.error_kind = e.kind();
    f.message = e.what();
  }
  f.printed = capture.text();
  f.graph = reader.nxgraph;
  return f;
}

}  // namespace kestrova_qnf::zidud_test
