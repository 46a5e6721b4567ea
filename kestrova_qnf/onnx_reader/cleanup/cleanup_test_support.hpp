#pragma once
// Shared by the clean-up steps' tests: a reader over an empty model whose graph a test
// builds by hand, and short ways to add nodes and read edges.

#include <gtest/gtest.h>

#include <numeric>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "kestrova_qnf/onnx_reader/onnx_importer.hpp"
#include "testsupport/onnx_model_builder.hpp"

namespace kestrova_qnf {
// Readable failure messages for records and values.
inline void PrintTo(const Record& record, std::ostream* os) { *os << record.repr(); }
inline void PrintTo(const Value& value, std::ostream* os) { *os << value.repr(); }
}  // namespace kestrova_qnf

namespace kestrova_qnf::onnx_cleanup_test {

using Names = std::vector<std::string>;

struct Steps {
  ONNXImporter reader{testsupport::ONNXModelBuilder().finish()};
  Graph& g = reader.nxgraph;

  // Adds `name` with `record` and an edge from each of `producers`.
  Record& add(const std::string& name, Record record, const Names& producers = {}) {
    g.add_node(name, std::move(record));
    for (const auto& p : producers) g.add_edge(p, name);
    return g.node(name);
  }
  Record& node(const std::string& name) { return g.node(name); }
  Names consumers(const std::string& name) const { return g.successors(name); }
  Names producers(const std::string& name) const { return g.predecessors(name); }
};

// A float32 array of `shape` holding 0, 1, 2, ...
inline NdArray counting(const Shape& shape) {
  std::vector<float> values(static_cast<std::size_t>(
      std::accumulate(shape.begin(), shape.end(), std::int64_t{1}, std::multiplies<>())));
  std::iota(values.begin(), values.end(), 0.0f);
  return NdArray::from_vector(values, shape);
}

inline IntList shape_list(const NdArray& a) { return IntList(a.shape().begin(), a.shape().end()); }

}  // namespace kestrova_qnf::onnx_cleanup_test
