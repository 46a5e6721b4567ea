#pragma once
// Shared by the ONNX reader's tests: run a model through the reader and keep what it
// printed.

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/onnx_reader/onnx_importer.hpp"
#include "testsupport/onnx_model_builder.hpp"

namespace kestrova_qnf::onnx_reader_test {

using Ints = std::vector<std::int64_t>;

using testsupport::attribute;
using testsupport::Dim;
using testsupport::ONNXModelBuilder;
using testsupport::Storage;
using testsupport::tensor;
using testsupport::tensor_bytes;
using TP = onnx::TensorProto;

inline std::int64_t count_of(const Ints& shape) {
  return std::accumulate(shape.begin(), shape.end(), std::int64_t{1}, std::multiplies<>());
}

// Graph-input dimensions: an entry below 0 becomes the open (symbolic) dimension "N".
inline std::vector<Dim> dims_of(const Ints& shape) {
  std::vector<Dim> out;
  for (const auto d : shape) out.push_back(d < 0 ? Dim("N") : Dim(d));
  return out;
}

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
};

// Reader options that take four-dimensional model inputs as NCHW.
inline ReaderOptions nchw() {
  ReaderOptions o;
  o.input_format = "nchw";
  return o;
}

// A reader over `bytes` that has run(), with the lines it printed (construction included).
struct Imported {
  explicit Imported(const ModelBytes& bytes, ReaderOptions o = {}) : Imported(bytes, o, true) {}
  std::optional<ONNXImporter> reader;
  ReaderResult result;
  std::vector<std::string> printed;
  std::vector<std::string> warned;  // the lines printed on the warning stream

 protected:
  // With `clean_up` false, run() without its clean-up steps: the graph as the importers
  // made it, pruned to what the outputs need, with the batch set.
  Imported(const ModelBytes& bytes, const ReaderOptions& o, bool clean_up) {
    ConsoleCapture capture;
    reader.emplace(bytes, o.input_format, o.batch, o.default_shape, o.subgraph_names,
                   o.model_input_type);
    result = reader->run(clean_up);
    printed = lines_of(capture.text());
    warned = lines_of(capture.warnings_text());
  }

 public:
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

// The graph as the importers make it, before the clean-up steps: what the importers' own
// tests look at.
struct AsImported : Imported {
  explicit AsImported(const ModelBytes& bytes, ReaderOptions o = {}) : Imported(bytes, o, false) {}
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
