#pragma once
// Test support for the NNEF reader: models written from graph text into a temporary folder
// and imported, and a reader whose graph a test builds by hand (for the post-pass and the
// graph helpers). Only the *_test.cpp files of this folder include it.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/logger.hpp"
#include "kestrova_qnf/nnef_reader/nnef_importer.hpp"
#include "testsupport/nnef_model_builder.hpp"
#include "testsupport/temp_dir.hpp"

namespace kestrova_qnf::nnef_test {

using Variables = std::vector<std::pair<std::string, NdArray>>;

// A graph file with the inputs, outputs and body given.
inline std::string graph_text(const std::string& inputs, const std::string& outputs,
                              const std::string& body) {
  return "version 1.0;\ngraph G( " + inputs + " ) -> ( " + outputs + " )\n{\n" + body + "\n}\n";
}

// A model folder that lives as long as the object.
struct ModelFolder {
  testsupport::TempDir dir;
  std::string path;
  ModelFolder(const std::string& text, const Variables& variables = {}) : path(dir / "model") {
    testsupport::write_nnef_folder(path, text, variables);
  }
};

// What an import gave, with what it printed and logged.
struct Imported {
  ReaderResult result;
  std::string printed;
  std::string warnings;
  std::vector<LogRecord> log;

  const Record& node(const std::string& name) const { return result.graph.node(name); }
};

inline Imported import_model(const std::string& text, const std::string& nnef_format = "nhwc",
                             const Variables& variables = {}) {
  const ModelFolder folder(text, variables);
  ConsoleCapture printed;
  LogCapture log;
  NNEFImporter reader(folder.path, nnef_format);
  Imported out{reader.run(), {}, {}, {}};
  out.printed = printed.text();
  out.warnings = printed.warnings_text();
  out.log = log.records();
  return out;
}

// A reader loaded from a one-input model, its graph emptied for the test to fill; `outputs`
// become the declared outputs that the post-pass tests against.
inline NNEFImporter bare_reader(const std::string& nnef_format = "nhwc", TextList outputs = {}) {
  const ModelFolder folder(graph_text("x", "x", "  x = external(shape = [1]);"));
  NNEFImporter reader(folder.path, nnef_format);
  reader.nxgraph = Graph{};
  reader.graph.outputs = std::move(outputs);
  return reader;
}

// Adds nodes, then edges, to a graph.
inline void build(Graph& g, const std::vector<std::pair<std::string, Record>>& nodes,
                  const std::vector<Graph::Edge>& edges) {
  for (const auto& [name, record] : nodes) g.add_node(name, record);
  for (const auto& [u, v] : edges) g.add_edge(u, v);
}

// 0, 1, 2, ... as float32 in the given shape.
inline NdArray iota(const Shape& shape) {
  const std::int64_t n = checked_numel(shape);
  std::vector<float> v(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = static_cast<float>(i);
  return NdArray::from_vector(v, shape);
}

}  // namespace kestrova_qnf::nnef_test
