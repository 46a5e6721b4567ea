#pragma once
// Shared by the element-wise importer tests: the operator walk of a builder-made model,
// stopped before the clean-up so that the nodes stand as the importers left them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "kestrova_qnf/tflite_reader/importer_table.hpp"
#include "kestrova_qnf/tflite_reader/reader_test_support.hpp"

namespace kestrova_qnf::tflite_reader_test {

namespace ts = tflite_schema;

// Inputs, constants and the operator walk of run(), without clean_graph. An error of the
// walk is kept, with the graph and tensor_map as it left them.
struct Walked {
  explicit Walked(const ModelBytes& bytes) : reader(std::make_unique<TFLiteImporter>(bytes)) {
    ConsoleCapture capture;
    reader->generate_import_graph();
    reader->import_inputs();
    reader->import_constants();
    nodes_before_walk = reader->nxgraph.nodes();
    map_before_walk = reader->tensor_map;
    try {
      reader->import_operations();
    } catch (...) {
      error = std::current_exception();
    }
    // Progress lines, then the warnings (standard error).
    printed = lines_of(capture.text() + capture.warnings_text());
  }

  Record& node(const std::string& name) { return reader->nxgraph.node(name); }
  const NdArray& value(const std::string& name) { return node(name).at("np_tensor").as_array(); }
  std::vector<std::string> keys(const std::string& name) { return node(name).keys(); }
  std::vector<std::string> in(const std::string& name) {
    return reader->nxgraph.predecessors(name);
  }
  // Rethrows the walk's error (for EXPECT_THROW); nothing when the walk succeeded.
  void rethrow() const {
    if (error) std::rethrow_exception(error);
  }
  // The failing operator added nothing: the graph holds only inputs and constants.
  bool walk_added_nothing() const {
    return reader->nxgraph.nodes() == nodes_before_walk && reader->tensor_map == map_before_walk &&
           reader->nxgraph.number_of_edges() == 0;
  }

  std::unique_ptr<TFLiteImporter> reader;
  std::vector<std::string> printed;
  std::exception_ptr error;
  std::vector<std::string> nodes_before_walk;
  std::map<std::int64_t, std::string> map_before_walk;
};

// Quantisation parameters with a scale vector and no zero-point vector.
inline Quant scales_only(std::vector<float> scale) {
  Quant q;
  q.scale = std::move(scale);
  return q;
}

// The values of an array as doubles, with its element type checked.
inline std::vector<double> doubles(const NdArray& a, DType expected) {
  EXPECT_EQ(a.dtype(), expected) << a.to_string();
  return a.to_doubles();
}

// Element-wise closeness for worked values given to four places.
MATCHER_P(Near4, expected, "") {
  const std::vector<double>& got = arg;
  if (got.size() != expected.size()) return false;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (!(std::abs(got[i] - expected[i]) < 5e-5)) return false;
  }
  return true;
}

}  // namespace kestrova_qnf::tflite_reader_test
