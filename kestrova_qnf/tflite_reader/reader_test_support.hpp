#pragma once
// Shared by the TFLite reader's tests: run a model through the reader and keep what it
// printed.

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/tflite_reader/tflite_importer.hpp"
#include "testsupport/tflite_model_builder.hpp"

namespace kestrova_qnf::tflite_reader_test {

using testsupport::BuiltinOperator;
using testsupport::Quant;
using testsupport::TensorType;
using testsupport::TFLiteModelBuilder;

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The warning of an operator that the reader does not compute from its constant operands:
// "WARNING: Calculation not implemented for RELU (operator 2, output 'r'): ...".
inline std::string not_implemented(const std::string& builtin, int operator_index, const std::string& output) {
  return "WARNING: Calculation not implemented for " + builtin + " (operator " + std::to_string(operator_index) +
         ", output '" + output + "'): the reader does not compute it from its constant operands; a layer of the "
         "file computes it";
}

// A reader over `bytes` that has run(), with the lines it printed (construction included).
struct Imported {
  explicit Imported(const ModelBytes& bytes, std::optional<SubgraphNames> names = std::nullopt) {
    ConsoleCapture capture;
    reader.emplace(bytes, Value("none"), Value(1), std::move(names));
    result = reader->run();
    // Progress lines, then the warnings (standard error).
    printed = lines_of(capture.text() + capture.warnings_text());
  }
  std::optional<TFLiteImporter> reader;
  ReaderResult result;
  std::vector<std::string> printed;

  Graph& graph() { return result.graph; }
  Record& node(const std::string& name) { return result.graph.node(name); }
};

// The kind and text of the error a reader over `bytes` ends in (construction and run()); two
// empty texts when the model imports.
inline std::pair<std::string, std::string> import_refusal(const ModelBytes& bytes) {
  ConsoleCapture capture;
  try {
    TFLiteImporter reader(bytes);
    reader.run();
  } catch (const Error& e) {
    return {e.kind(), e.what()};
  }
  return {};
}

// The lines of `printed` without the two node-count lines of run().
inline std::vector<std::string> messages(const std::vector<std::string>& printed) {
  std::vector<std::string> out;
  for (const auto& l : printed) {
    if (l.rfind("Imported model has ", 0) != 0 && l.rfind("Cleaned model has ", 0) != 0) {
      out.push_back(l);
    }
  }
  return out;
}

// Expects f() to raise a KeyError carrying `key`.
template <class F>
void expect_key_error(F&& f, const std::string& key) {
  try {
    f();
    ADD_FAILURE() << "expected KeyError " << key;
  } catch (const KeyError& e) {
    EXPECT_EQ(e.key(), key);
  }
}

// Expects f() to raise the ValueError of an operand that reads tensor `index`, which nothing
// defines (the message names the operator, the input and the tensor).
template <class F>
void expect_missing_operand(F&& f, std::int64_t index) {
  try {
    f();
    ADD_FAILURE() << "expected the refusal of tensor " << index;
  } catch (const ValueError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("reads tensor " + std::to_string(index) + " '"), std::string::npos) << text;
    EXPECT_NE(text.find("which no model input, constant or operator defines"), std::string::npos)
        << text;
  }
}

}  // namespace kestrova_qnf::tflite_reader_test
