// The checked-in ONNX fixtures (testdata/onnx_fixtures/<name>/) against the tables that
// make them: every fixture has its folder, its model and inputs are the bytes the tables
// make now, and every graph output has a reference output of its name and shape. Then each
// fixture converted with qnf-convert's default options computes ONNX Runtime's outputs, in
// the shapes ONNX Runtime gives them, or is listed below with the fault it shows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/numeric/numeric_check.hpp"
#include "testsupport/onnx_fixture.hpp"
#include "testsupport/qnf_file_compare.hpp"
#include "testsupport/temp_dir.hpp"

namespace kestrova_qnf {
namespace {

namespace fs = std::filesystem;
namespace ts = testsupport;
using TP = onnx::TensorProto;

// A converted model delivers each output in the shape ONNX Runtime gives it, extents of 1
// included ([1, 3] is not [3]).
const ts::Tolerance kExactShapes{.exact_shape = true};

fs::path fixtures_root() {
  const char* root = std::getenv("KQ_TESTDATA");
  if (root == nullptr) throw std::runtime_error("KQ_TESTDATA is not set (run through ctest)");
  return fs::path(root) / "onnx_fixtures";
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string dims_text(const TP& t) {
  std::string s = "[";
  for (int i = 0; i < t.dims_size(); ++i) {
    if (i) s += ',';
    s += std::to_string(t.dims(i));
  }
  return s + "]";
}

std::string shape_text(const onnx::ValueInfoProto& v) {
  std::string s = "[";
  const auto& shape = v.type().tensor_type().shape();
  for (int i = 0; i < shape.dim_size(); ++i) {
    const auto& d = shape.dim(i);
    s += (i ? "," : "") + (d.has_dim_value() ? std::to_string(d.dim_value()) : d.dim_param());
  }
  return s + "]";
}

// A tensor's dims agree with a declared shape: same rank, equal sizes where the shape
// gives one (a symbolic dim agrees with any size). No declared shape agrees with anything.
bool agrees(const TP& t, const onnx::ValueInfoProto& v) {
  const auto& type = v.type().tensor_type();
  if (!type.has_shape()) return true;
  if (type.shape().dim_size() != t.dims_size()) return false;
  for (int i = 0; i < t.dims_size(); ++i) {
    const auto& d = type.shape().dim(i);
    if (d.has_dim_value() && d.dim_value() != t.dims(i)) return false;
  }
  return true;
}

std::size_t element_size(int data_type) {
  switch (data_type) {
    case TP::FLOAT: case TP::INT32: case TP::UINT32: return 4;
    case TP::DOUBLE: case TP::INT64: case TP::UINT64: return 8;
    case TP::INT16: case TP::UINT16: case TP::FLOAT16: return 2;
    case TP::INT8: case TP::UINT8: case TP::BOOL: return 1;
    default: return 0;
  }
}

std::size_t element_count(const TP& t) {
  std::size_t n = 1;
  for (const auto d : t.dims()) n *= static_cast<std::size_t>(d);
  return n;
}

// The checks on one reference output: the graph output's name, element type and shape,
// raw data of the right size, finite float values that are not all the same (a fixture
// whose output is constant shows nothing when a converted model is compared with it).
void check_output(const fs::path& file, const onnx::ValueInfoProto& declared) {
  SCOPED_TRACE(file.string());
  const auto bytes = read_file(file);
  ASSERT_TRUE(bytes) << "reference output missing: run scripts/make-onnx-fixtures.sh";
  TP t;
  ASSERT_TRUE(t.ParseFromString(*bytes)) << "not a TensorProto";
  EXPECT_EQ(t.name(), declared.name());
  EXPECT_EQ(t.data_type(), declared.type().tensor_type().elem_type());
  EXPECT_TRUE(agrees(t, declared)) << "dims " << dims_text(t) << ", model declares "
                                   << shape_text(declared);
  const std::size_t size = element_size(t.data_type());
  ASSERT_NE(size, 0u) << "element type " << t.data_type();
  ASSERT_EQ(t.raw_data().size(), element_count(t) * size);
  if (t.data_type() != TP::FLOAT) return;
  std::vector<float> values(element_count(t));
  std::memcpy(values.data(), t.raw_data().data(), t.raw_data().size());
  std::set<float> distinct;
  for (const float v : values) {
    ASSERT_TRUE(std::isfinite(v));
    distinct.insert(v);
  }
  EXPECT_GT(distinct.size(), values.size() > 1 ? 1u : 0u) << "every value is the same";
}

// Files named <prefix>_<K>.pb in a folder: their indices.
std::set<std::size_t> indexed_files(const fs::path& dir, const std::string& prefix) {
  std::set<std::size_t> out;
  const std::regex pattern(prefix + R"(_(\d+)\.pb)");
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::smatch m;
    const std::string name = entry.path().filename().string();
    if (std::regex_match(name, m, pattern)) out.insert(std::stoull(m[1].str()));
  }
  return out;
}

std::set<std::size_t> first_n(std::size_t n) {
  std::set<std::size_t> out;
  for (std::size_t i = 0; i < n; ++i) out.insert(i);
  return out;
}

TEST(ONNXFixtures, FoldersMatchTheTables) {
  const fs::path root = fixtures_root();
  const auto fixtures = ts::all_onnx_fixtures();
  ASSERT_FALSE(fixtures.empty());
  std::set<std::string> names;
  for (const auto& fixture : fixtures) {
    SCOPED_TRACE(fixture.name);
    names.insert(fixture.name);
    EXPECT_FALSE(fixture.pattern.empty());
    const fs::path dir = root / fixture.name;
    const fs::path data = dir / "test_data_set_0";
    ASSERT_TRUE(fs::is_directory(data)) << data << " is missing: run scripts/make-onnx-fixtures.sh";

    const ModelBytes model = fixture.model();
    const auto model_file = read_file(dir / "model.onnx");
    ASSERT_TRUE(model_file);
    EXPECT_TRUE(*model_file == std::string(model->begin(), model->end()))
        << "model.onnx differs from the table's model: run scripts/make-onnx-fixtures.sh";

    onnx::ModelProto proto;
    ASSERT_TRUE(proto.ParseFromArray(model->data(), static_cast<int>(model->size())));
    const auto& graph = proto.graph();
    std::set<std::string> initializers;
    for (const auto& init : graph.initializer()) initializers.insert(init.name());
    std::vector<const onnx::ValueInfoProto*> graph_inputs;
    for (const auto& in : graph.input())
      if (!initializers.count(in.name())) graph_inputs.push_back(&in);

    const auto inputs = fixture.inputs();
    ASSERT_EQ(inputs.size(), graph_inputs.size()) << "one input tensor per graph input";
    EXPECT_EQ(indexed_files(data, "input"), first_n(inputs.size()));
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      SCOPED_TRACE("input " + std::to_string(k));
      EXPECT_EQ(inputs[k].name(), graph_inputs[k]->name());
      EXPECT_TRUE(agrees(inputs[k], *graph_inputs[k]));
      const auto file = read_file(data / ("input_" + std::to_string(k) + ".pb"));
      ASSERT_TRUE(file);
      EXPECT_TRUE(*file == inputs[k].SerializeAsString())
          << "differs from the table's input: run scripts/make-onnx-fixtures.sh";
    }

    EXPECT_EQ(indexed_files(data, "output"), first_n(static_cast<std::size_t>(graph.output_size())));
    for (int k = 0; k < graph.output_size(); ++k)
      check_output(data / ("output_" + std::to_string(k) + ".pb"), graph.output(k));
  }
  // No folder that the tables no longer make.
  for (const auto& entry : fs::directory_iterator(root))
    EXPECT_TRUE(names.count(entry.path().filename().string()))
        << entry.path() << " belongs to no fixture";
}

// Fixtures that do not convert, or convert into files that compute something else: the
// fault each shows, until it is mended. A listed fixture that converts and matches fails
// the test, so the list only shrinks.
struct KnownFault {
  const char* fixture;
  const char* fault;
};
const std::vector<KnownFault>& known_faults() {
  static const std::vector<KnownFault> list = {
#include "onnx_fixtures_known_faults.inc"
  };
  return list;
}

TEST(ONNXFixtures, ConvertedFixturesComputeTheReferenceOutputs) {
  const auto& faults = known_faults();
  std::set<std::string> names;
  for (const auto& fixture : ts::all_onnx_fixtures()) names.insert(fixture.name);
  for (const auto& fault : faults) {
    EXPECT_TRUE(names.count(fault.fixture) > 0) << "a known fault of no fixture: " << fault.fixture;
  }
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const fs::path folder = fixtures_root() / name;
    const ts::ConvertedModel converted = ts::convert_model((folder / "model.onnx").string());
    std::string differences;
    for (const auto& data : ts::reference_case_folders(folder)) {
      differences += ts::compare_with_reference(converted, ts::read_reference_case(data), kExactShapes);
    }
    const auto known = std::find_if(faults.begin(), faults.end(),
                                    [&](const KnownFault& f) { return name == f.fixture; });
    if (std::getenv("KQ_SHOW_KNOWN_FAULTS") != nullptr && !differences.empty()) {
      std::cout << name << ": " << differences;
    }
    if (known == faults.end()) {
      EXPECT_EQ(differences, "");
    } else {
      EXPECT_NE(differences, "") << "computes ONNX Runtime's outputs now: the fault \"" << known->fault
                                 << "\" is mended, take it off the list";
    }
  }
}

// A pass key a user may skip leaves the numbers as they are: every fixture that computes
// ONNX Runtime's outputs still does with that key skipped (conv_mul4 stays skipped, as by
// default), and with conv_mul4 run. The keys whose pass the file needs are refused instead
// (required_passes()).
TEST(ONNXFixtures, SkippingAPassKeepsTheNumbers) {
  const auto& faults = known_faults();
  const std::vector<ts::PassVariant> variants = ts::pass_variants({});
  ASSERT_TRUE(std::any_of(variants.begin(), variants.end(),
                          [](const ts::PassVariant& v) { return v.label == "without matmul_dense"; }));
  ASSERT_TRUE(std::any_of(variants.begin(), variants.end(), [](const ts::PassVariant& v) {
    return v.label == "with conv_mul4" && v.args == std::vector<std::string>{"--skip-optimizations", ""};
  }));
  for (const auto& fixture : ts::all_onnx_fixtures()) {
    const bool known = std::any_of(faults.begin(), faults.end(),
                                   [&](const KnownFault& f) { return fixture.name == f.fixture; });
    if (known) continue;
    const fs::path folder = fixtures_root() / fixture.name;
    for (const auto& variant : variants) {
      SCOPED_TRACE(fixture.name + " " + variant.label);
      const ts::ConvertedModel converted = ts::convert_model((folder / "model.onnx").string(), variant.args);
      EXPECT_TRUE(converted.converted) << converted.error;
      std::string differences;
      for (const auto& data : ts::reference_case_folders(folder)) {
        differences += ts::compare_with_reference(converted, ts::read_reference_case(data), kExactShapes);
      }
      EXPECT_EQ(differences, "");
    }
  }
}

// A layout given for the model's inputs (--onnx-input-format) is said to change nothing
// exactly where the file is the one written without it; where it changes the file, the file
// still computes ONNX Runtime's outputs (or the model is refused).
TEST(ONNXFixtures, AGivenInputLayoutIsSaidExactlyWhereItChangesNothing) {
  const auto& faults = known_faults();
  for (const auto& fixture : ts::all_onnx_fixtures()) {
    const bool known = std::any_of(faults.begin(), faults.end(),
                                   [&](const KnownFault& f) { return fixture.name == f.fixture; });
    if (known) continue;
    const fs::path model = fixtures_root() / fixture.name / "model.onnx";
    const ts::ConvertedModel plain = ts::convert_model(model.string());
    for (const std::string layout : {"nchw", "nhwc"}) {
      SCOPED_TRACE(fixture.name + " with " + layout);
      const ts::ConvertedModel given = ts::convert_model(model.string(), {"--onnx-input-format", layout});
      if (!given.converted) {
        EXPECT_NE(given.error, "");
        continue;
      }
      const bool said = given.warnings.find("onnx_input_format (--onnx-input-format " + layout +
                                            ") changes nothing") != std::string::npos;
      EXPECT_EQ(said, given.file == plain.file) << given.warnings;
      if (given.file == plain.file) continue;
      std::string differences;
      for (const auto& data : ts::reference_case_folders(model.parent_path())) {
        differences += ts::compare_with_reference(given, ts::read_reference_case(data));
      }
      EXPECT_EQ(differences, "");
    }
  }
}

// The model `bytes` with its nodes in another topological order: of the nodes whose operands
// are all computed, the one listed last comes first.
std::string in_another_node_order(const std::string& bytes) {
  onnx::ModelProto model;
  if (!model.ParseFromString(bytes)) throw std::runtime_error("not an ONNX model");
  onnx::GraphProto& graph = *model.mutable_graph();
  const std::vector<onnx::NodeProto> nodes(graph.node().begin(), graph.node().end());
  std::map<std::string, std::size_t> producer;
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    for (const auto& out : nodes[k].output()) producer[out] = k;
  }
  std::vector<bool> placed(nodes.size(), false);
  graph.clear_node();
  for (std::size_t count = 0; count < nodes.size(); ++count) {
    std::size_t k = nodes.size();
    while (k-- > 0) {
      if (placed[k]) continue;
      const auto& in = nodes[k].input();
      if (std::all_of(in.begin(), in.end(), [&](const std::string& name) {
            const auto at = producer.find(name);
            return at == producer.end() || placed[at->second];
          })) {
        break;
      }
    }
    if (k >= nodes.size()) throw std::runtime_error("the nodes hold a cycle");
    placed[k] = true;
    *graph.add_node() = nodes[k];
  }
  return model.SerializeAsString();
}

// Another order of a model's nodes gives the same file: the reader decides layouts, which
// reader of a shared filter reads a copy and which of the converter's own transposes gives a
// layer an output's name from the graph, never from the reader it meets first. Each of these
// fixtures, its nodes taken in another topological order, converts into the same layers (in
// the same order where `bytes`: the same bytes) and computes ONNX Runtime's outputs.
TEST(ONNXFixtures, AnotherNodeOrderGivesTheSameFile) {
  const ts::TempDir dir;
  struct Case {
    std::string fixture;
    bool bytes;  // false: the file lists independent layers in the model's order
  };
  for (const auto& [name, bytes] : {Case{"transpose_and_window_readers", true},
                                    Case{"conv_read_by_output_transposes", false},
                                    Case{"shared_filter_conv_depthwise", false},
                                    Case{"shared_filter_conv_then_conv_transpose", false},
                                    Case{"shared_filter_conv_transpose_then_conv", false},
                                    Case{"rank5_input_shape_ops", false}}) {
    SCOPED_TRACE(name);
    const fs::path folder = fixtures_root() / name;
    const auto model = read_file(folder / "model.onnx");
    ASSERT_TRUE(model);
    const std::string other = in_another_node_order(*model);
    ASSERT_NE(other, *model) << "no other order";
    const ts::ConvertedModel first = ts::convert_model((folder / "model.onnx").string(), {"--name", "m"});
    const ts::ConvertedModel second = ts::convert_model(dir.file(name + ".onnx", other), {"--name", "m"});
    ASSERT_TRUE(first.converted) << first.error;
    ASSERT_TRUE(second.converted) << second.error;
    if (bytes) {
      EXPECT_TRUE(first.file == second.file) << "the two orders give different files";
    }
    EXPECT_EQ(ts::qnf_differences(first.file, second.file, ts::LayerOrder::any), "");
    for (const auto& data : ts::reference_case_folders(folder)) {
      EXPECT_EQ(ts::compare_with_reference(second, ts::read_reference_case(data), kExactShapes), "");
    }
  }
}

}  // namespace
}  // namespace kestrova_qnf
