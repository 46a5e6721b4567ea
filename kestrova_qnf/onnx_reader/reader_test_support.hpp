#pragma once
// Shared by the ONNX reader's tests: run a model through the reader and keep what it
// printed.

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/reader_common.hpp"
#include "kestrova_qnf/onnx_reader/onnx_importer.hpp"
#include "testsupport/onnx_model_builder.hpp"

namespace kestrova_qnf::onnx_reader_test {

using testsupport::attribute;
using testsupport::Dim;
using testsupport::ONNXModelBuilder;
using testsupport::Storage;
using testsupport::tensor;
using testsupport::tensor_bytes;
using TP = onnx::TensorProto;

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The reader's options, as the constructor takes them.
struct ReaderOptions {
  std::string input_format = "none";
  std::int64_t batch = 1;
  std::optional<IntList> default_shape;
  std::optional<SubgraphNames> subgraph_names;
  DType model_input_type = dtypes::float32;
  // Whether the reader runs whole (run(), clean-up included), or imports and only prunes,
  // leaving the nodes as the operator importers made them (the importers' tests).
  bool clean_up = false;
};

// run() with pruning in place of the clean-up: the import stages, then the nodes that lead to
// no model output removed and the batch size set; the other nodes stay as the operator
// importers made them. Prints no count lines.
inline ReaderResult import_and_prune(ONNXImporter& reader) {
  for (const auto& out : reader.onnx_graph->output()) reader.output_names.push_back(out.name());
  reader.generate_import_graph();
  reader.import_inputs();
  reader.import_constants();
  reader.import_nodes();
  prune_graph(reader.nxgraph, reader.output_names);
  reader.set_batch();
  return ReaderResult{std::move(reader.nxgraph), std::move(reader.input_names),
                      std::move(reader.output_names)};
}

// Options for the whole run.
inline ReaderOptions whole_run(ReaderOptions o = {}) {
  o.clean_up = true;
  return o;
}

// A reader over `bytes` that has imported it (see ReaderOptions::clean_up), with the lines it
// printed (construction included).
struct Imported {
  explicit Imported(const ModelBytes& bytes, ReaderOptions o = {}) {
    ConsoleCapture capture;
    reader.emplace(bytes, o.input_format, o.batch, o.default_shape, o.subgraph_names,
                   o.model_input_type);
    result = o.clean_up ? reader->run() : import_and_prune(*reader);
    printed = lines_of(capture.text());
  }
  std::optional<ONNXImporter> reader;
  ReaderResult result;
  std::vector<std::string> printed;

  Graph& graph() { return result.graph; }
  Record& node(const std::string& name) { return result.graph.node(name); }
  // The printed lines other than the three count lines of run().
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& l : printed) {
      if (l.rfind("ONNX model has ", 0) != 0 && l.rfind("Imported model has ", 0) != 0 &&
          l.rfind("Cleaned model has ", 0) != 0) {
        out.push_back(l);
      }
    }
    return out;
  }
};

// Runs the reader over `bytes` and returns the error of kind E that it raises (its what()).
template <class E>
std::string import_error(const ModelBytes& bytes, ReaderOptions o = {}) {
  ConsoleCapture capture;
  try {
    ONNXImporter reader(bytes, o.input_format, o.batch, o.default_shape, o.subgraph_names,
                        o.model_input_type);
    reader.run();
  } catch (const E& e) {
    return e.what();
  } catch (const Error& e) {
    ADD_FAILURE() << "unexpected " << e.kind() << ": " << e.what();
    return {};
  }
  ADD_FAILURE() << "no error";
  return {};
}

}  // namespace kestrova_qnf::onnx_reader_test
