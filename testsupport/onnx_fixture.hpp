#pragma once
// Checked-in ONNX fixtures: small models of the shapes real exporters write, each with
// seeded inputs and the outputs ONNX Runtime computes for them.
//
// A fixture is a folder testdata/onnx_fixtures/<name>/ laid out as the ONNX test corpus
// lays out its models:
//   model.onnx
//   test_data_set_0/input_0.pb, input_1.pb, ...   (TensorProto, named after graph inputs)
//   test_data_set_0/output_0.pb, ...              (TensorProto, named after graph outputs)
// make-onnx-fixtures writes the models and the inputs from the tables below;
// scripts/onnx_reference.js runs each model with ONNX Runtime and writes the outputs
// (scripts/make-onnx-fixtures.sh does both). The tests read the folders and need neither
// Node nor ONNX Runtime.

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_qnf/core/model_graph.hpp"
#include "testsupport/seeded_values.hpp"

namespace kestrova_qnf::testsupport {

struct OnnxFixture {
  std::string name;     // folder name under testdata/onnx_fixtures
  std::string pattern;  // what the model stands for, in a sentence
  std::function<ModelBytes()> model;
  // One tensor per graph input, in graph-input order, named after the input.
  std::function<std::vector<onnx::TensorProto>()> inputs;
};

// Shapes that PyTorch and tf2onnx exports write (onnx_fixture_models.cpp).
std::vector<OnnxFixture> exporter_pattern_fixtures();
// The ONNX forms of the networks that the cross-format tests also build as NNEF folders
// and ZIdud models (cross_format_networks.cpp).
std::vector<OnnxFixture> cross_format_fixtures();

// Both tables, names unique (a name given twice throws std::logic_error).
std::vector<OnnxFixture> all_onnx_fixtures();

// A float32 tensor (raw_data) of uniform values in [lo, hi), as many as `dims` hold.
onnx::TensorProto seeded_tensor(std::string name, std::vector<std::int64_t> dims,
                                SeededValues& values, float lo, float hi);

}  // namespace kestrova_qnf::testsupport
