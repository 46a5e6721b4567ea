#pragma once
// Shared by the tests of the layer importers: a builder-made model read with the builder's
// weights, and the reader kept when the import fails, so that a test can look at what the
// graph holds at that point.

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "kestrova_qnf/core/random.hpp"
#include "kestrova_qnf/conversion_rules/shape_check.hpp"
#include "kestrova_qnf/zidud_reader/zidud_reader_test_support.hpp"

namespace kestrova_qnf {
// Records and values in failure messages as their Python-like text.
inline void PrintTo(const Record& record, std::ostream* os) { *os << record.repr(); }
inline void PrintTo(const Value& value, std::ostream* os) { *os << value.repr(); }
}  // namespace kestrova_qnf

namespace kestrova_qnf::zidud_test {

using testsupport::set_attr_bool;
using testsupport::set_attr_float;
using testsupport::set_attr_int;
using testsupport::set_output_shapes;

// A reader over the builder's graph and weights (as read from m.pb and m.npy), run once.
// `error` holds what run() raised, if anything: its kind and text.
struct Layers {
  explicit Layers(ZIdudModelBuilder& b, const UserOps& user_ops = {}) {
    ConsoleCapture capture;
    LogCapture log;
    reader.emplace(graph_of(b), std::nullopt, user_ops);
    reader->weights = b.weights();
    try {
      result = reader->run();
    } catch (const ShapePropagationError& e) {
      error_kind = e.kind();
      error_text = e.what();
      cause = shape_error_cause(e);
      failed_node = e.node_name();
    } catch (const Error& e) {
      error_kind = e.kind();
      error_text = e.what();
    }
    printed = capture.text();
    warnings = capture.warnings_text();
  }

  Graph& graph() { return result ? result->graph : reader->nxgraph; }
  Record& node(const std::string& name) { return graph().node(name); }
  bool has(const std::string& name) { return graph().has_node(name); }
  TextList in_from(const std::string& name) { return graph().predecessors(name); }
  const std::vector<std::string>& outputs() { return result->outputs; }

  std::optional<ZIdudImporter> reader;
  std::optional<ReaderResult> result;
  std::string printed;
  std::string warnings;    // what went to standard error
  std::string error_kind;  // empty when run() succeeded
  std::string error_text;
  std::optional<std::string> cause;  // the assertion a ShapePropagationError carries
  std::string failed_node;
};

// A float32 array of the given shape holding 0, 1, 2, ... (times `scale`).
inline NdArray iota(const Shape& shape, double scale = 1) {
  std::vector<double> values(static_cast<std::size_t>(checked_numel(shape)));
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i) * scale;
  return NdArray::from_doubles(dtypes::float32, values, shape);
}

// Whether every value of an array lies in [0, 1).
inline bool in_unit_interval(const NdArray& a) {
  const auto v = a.to_doubles();
  return std::all_of(v.begin(), v.end(), [](double x) { return x >= 0 && x < 1; });
}

}  // namespace kestrova_qnf::zidud_test
