#pragma once
// Shared by the tests of the shape and layout importers: a model's operators walked without
// the clean-up passes, so that every node keeps the keys its importer gave it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kestrova_qnf/tflite_reader/reader_test_support.hpp"

namespace kestrova_qnf::tflite_reader_test {

namespace ts = tflite_schema;

// The reader after inputs and constants are imported; walk() then runs the operators.
struct Walk {
  explicit Walk(const ModelBytes& bytes) {
    ConsoleCapture capture;
    reader = std::make_unique<TFLiteImporter>(bytes);
    reader->generate_import_graph();
    reader->import_inputs();
    reader->import_constants();
    nodes_before = reader->nxgraph.nodes();
    edges_before = reader->nxgraph.edges();
    tensor_map_before = reader->tensor_map;
  }
  explicit Walk(const TFLiteModelBuilder& b) : Walk(b.finish()) {}

  // Runs the operator walk; the lines it printed are kept (also when it throws).
  void walk() {
    ConsoleCapture capture;
    try {
      reader->import_operations();
    } catch (...) {
      printed = lines_of(capture.text() + capture.warnings_text());
      throw;
    }
    printed = lines_of(capture.text() + capture.warnings_text());
  }
  // The walk's error: kind and message ("" when it succeeded).
  std::pair<std::string, std::string> error() {
    try {
      walk();
    } catch (const Error& e) {
      return {e.kind(), e.what()};
    }
    return {};
  }
  // Nothing was added by the walk.
  bool unchanged() const {
    return reader->nxgraph.nodes() == nodes_before && reader->nxgraph.edges() == edges_before &&
           reader->tensor_map == tensor_map_before;
  }

  Record& node(const std::string& name) { return reader->nxgraph.node(name); }
  Graph& graph() { return reader->nxgraph; }
  IntList shape(const std::string& name) { return node(name).at("output_shape").as_int_list(); }
  IntList ints(const std::string& name, const std::string& key) {
    return node(name).at(key).to_int_list();
  }
  NdArray array(const std::string& name) { return node(name).at("np_tensor").as_array(); }

  std::unique_ptr<TFLiteImporter> reader;
  std::vector<std::string> printed;
  std::vector<std::string> nodes_before;
  std::vector<Graph::Edge> edges_before;
  std::map<std::int64_t, std::string> tensor_map_before;
};

// A one-dimensional int32 constant.
inline int int_constant(TFLiteModelBuilder& b, const std::string& name,
                        const std::vector<std::int32_t>& values) {
  return b.constant<std::int32_t>(name, {static_cast<std::int32_t>(values.size())}, values);
}

// A float32 constant holding 1, 2, 3, ... in row-major order.
inline int counting_constant(TFLiteModelBuilder& b, const std::string& name,
                             const std::vector<std::int32_t>& shape) {
  std::int64_t n = 1;
  for (const auto d : shape) n *= d;
  std::vector<float> values;
  for (std::int64_t i = 1; i <= n; ++i) values.push_back(static_cast<float>(i));
  return b.constant<float>(name, shape, values);
}

inline std::vector<std::int32_t> int32s(const IntList& values) {
  return {values.begin(), values.end()};
}

}  // namespace kestrova_qnf::tflite_reader_test
