#pragma once
// Test support for the driver: temporary directories, and fake readers, probes,
// frameworks and calibration data that record how the driver calls them. Only the
// *_test.cpp files of this folder include it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/driver/kestrova_optimizer.hpp"
#include "testsupport/error_text.hpp"
#include "testsupport/temp_dir.hpp"

namespace kestrova_qnf::driver_test {

using testsupport::TempDir;

inline std::string show(const IntList& v) { return Value(v).repr(); }
inline std::string show(const std::optional<SubgraphNames>& s) {
  if (!s) return "whole";
  return Value(s->first).repr() + "->" + Value(s->second).repr();
}

// One reader construction as a fake factory saw it.
struct ReaderCall {
  ReaderCall(std::string r, std::string m, std::string a, UserOps ops = {}, ModelBytes b = {})
      : reader(std::move(r)),
        model(std::move(m)),
        args(std::move(a)),
        user_ops(std::move(ops)),
        bytes(std::move(b)) {}
  std::string reader;  // "tflite", "onnx", "qnf", "nnef", "zidud", "tensorflow"
  std::string model;   // the path or prefix, "<bytes>" or "<graphdef>"
  std::string args;    // the other arguments, printed
  UserOps user_ops;    // a copy of the list the reader was given
  ModelBytes bytes;
};

struct ReaderLog {
  std::vector<ReaderCall> constructed;
  int runs = 0;
};

// A small graph as a reader returns it: an input, a constant with its payload, and an add.
inline ReaderResult small_graph() {
  ReaderResult r;
  r.graph.add_node("in", Record{{"op", "external"}, {"output_shape", IntList{1, 4}}});
  r.graph.add_node("w", Record{{"op", "constant"},
                               {"output_shape", IntList{4}},
                               {"np_tensor", NdArray::from_vector<float>({1, 2, 3, 4})}});
  r.graph.add_node("sum",
                   Record{{"op", "add"}, {"x", "in"}, {"y", "w"}, {"output_shape", IntList{1, 4}}});
  r.graph.add_edge("in", "sum");
  r.graph.add_edge("w", "sum");
  r.inputs = {"in"};
  r.outputs = {"sum"};
  return r;
}

class FakeReader : public ModelReader {
 public:
  FakeReader(std::shared_ptr<ReaderLog> log, std::function<ReaderResult()> result)
      : log_(std::move(log)), result_(std::move(result)) {}
  ReaderResult run() override {
    ++log_->runs;
    return result_();
  }

 private:
  std::shared_ptr<ReaderLog> log_;
  std::function<ReaderResult()> result_;
};

// Factories for every reader that record each construction.
inline ReaderFactories fake_readers(std::shared_ptr<ReaderLog> log,
                                    std::function<ReaderResult()> result = small_graph) {
  auto make = [log, result](const ReaderCall& call) -> ReaderPtr {
    log->constructed.push_back(call);
    return std::make_unique<FakeReader>(log, result);
  };
  ReaderFactories f;
  f.tflite = [make](TFLiteModelInput model, std::optional<SubgraphNames> s) {
    if (auto* p = std::get_if<std::string>(&model)) return make(ReaderCall("tflite", *p, show(s)));
    return make(ReaderCall("tflite", "<bytes>", show(s), {}, std::get<ModelBytes>(model)));
  };
  f.onnx = [make](const std::string& path, const std::string& input_format, const IntList& shape,
                  std::optional<SubgraphNames> s, DType type) {
    return make(ReaderCall(
        "onnx", path, fmt::format("{} {} {} {}", input_format, show(shape), show(s), type.name())));
  };
  f.qnf = [make](const std::string& path) { return make(ReaderCall("qnf", path, "")); };
  f.nnef = [make](const std::string& path, const std::string& format, const UserOps& ops) {
    return make(ReaderCall("nnef", path, format, ops));
  };
  f.zidud = [make](const std::string& prefix, const IntList& shape, const UserOps& ops) {
    return make(ReaderCall("zidud", prefix, show(shape), ops));
  };
  f.tensorflow = [make](const GraphDefHandle&, const IntList& shape, const UserOps& ops,
                        std::optional<SubgraphNames> s) {
    return make(ReaderCall("tensorflow", "<graphdef>", show(shape) + " " + show(s), ops));
  };
  return f;
}

inline ModelBytes bytes_of(std::vector<std::uint8_t> b) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(b));
}

// kestrova_qnf.utils with probes that say yes only when told to, recording every call.
class FakeUtils : public ModelUtils {
 public:
  std::set<std::string> accepting;  // "saved_model", "nnef", "zidud", "mxnet", "caffe"
  std::vector<std::string> calls;

  struct Conversion {
    std::string function;
    IntList shape;
    std::string path;
    SavedModelConversion options;
  };
  std::vector<Conversion> conversions;
  // What graph_def_from_saved_model does (default: returns saved_model_bytes).
  std::function<ModelBytes()> saved_model_result;
  ModelBytes saved_model_bytes = bytes_of({1});
  ModelBytes tfhub_bytes = bytes_of({2});

  std::vector<std::string> zidud_conversions;  // "shape framework network weights"
  std::string zidud_prefix_suffix;             // get_zidud_model: path + this
  TextList mxnet_files{"m-0000.params", "m-symbol.json"};
  TextList caffe_files{"m.prototxt", "m.caffemodel"};

  bool saved_model_exists(const std::string& p) override { return probe("saved_model", p); }
  bool nnef_model_exists(const std::string& p) override { return probe("nnef", p); }
  bool zidud_model_exists(const std::string& p) override { return probe("zidud", p); }
  bool mxnet_model_exists(const std::string& p) override { return probe("mxnet", p); }
  bool caffe_model_exists(const std::string& p) override { return probe("caffe", p); }

  ModelBytes graph_def_from_saved_model(const IntList& shape, const std::string& path,
                                        const SavedModelConversion& o) override {
    conversions.push_back({"saved_model", shape, path, o});
    return saved_model_result ? saved_model_result() : saved_model_bytes;
  }
  ModelBytes graph_def_from_tfhub_model(const IntList& shape, const std::string& path,
                                        const SavedModelConversion& o) override {
    conversions.push_back({"tfhub", shape, path, o});
    return tfhub_bytes;
  }
  std::string convert_to_zidud(const IntList& shape, const std::string& framework,
                               const std::string& network, const std::string& weights) override {
    zidud_conversions.push_back(
        fmt::format("{} {} {} [{}]", show(shape), framework, network, weights));
    return "converted/ir";
  }
  std::string get_zidud_model(const std::string& path) override {
    calls.push_back("get_zidud_model(" + path + ")");
    return path + zidud_prefix_suffix;
  }
  TextList get_mxnet_model(const std::string&) override { return mxnet_files; }
  TextList get_caffe_model(const std::string&) override { return caffe_files; }

 private:
  bool probe(const std::string& name, const std::string& path) {
    calls.push_back(name + "(" + path + ")");
    return accepting.count(name) > 0;
  }
};

// A TensorFlow Lite converter that records its fields at every convert().
class FakeConverter : public TFLiteConverter {
 public:
  struct Seen {
    TextList optimizations;
    OpaqueHandle representative_dataset;
    bool new_converter;
    bool new_quantizer;
    std::optional<DType> input_type;
    std::optional<DType> output_type;
  };
  std::vector<Seen> seen;
  int failures = 0;  // convert() calls that fail before one succeeds
  ModelBytes result = bytes_of({7, 7});

  ModelBytes convert() override {
    seen.push_back({optimizations, representative_dataset, experimental_new_converter,
                    experimental_new_quantizer, inference_input_type, inference_output_type});
    if (failures > 0) {
      --failures;
      throw ValueError("conversion failed " + std::to_string(seen.size()));
    }
    return result;
  }
};

// TensorFlow with its helpers, recording how the routes call it.
class FakeTensorFlow : public TensorFlowApi {
 public:
  std::string version_text = "2.15.0";
  KerasModel keras_model{false, {{std::nullopt, 128, 128, 3}}};
  std::shared_ptr<FakeConverter> converter = std::make_shared<FakeConverter>();
  mutable std::vector<std::string> calls;
  mutable KerasCustomObjects custom_objects;
  mutable std::map<std::string, IntList> frozen_graph_shapes;

  std::string version() const override { return version_text; }
  GraphDefHandle parse_graph_def(const std::vector<std::uint8_t>& content) const override {
    calls.push_back("parse_graph_def(" + std::to_string(content.size()) + " bytes)");
    return std::make_shared<const GraphDef>();
  }
  KerasModelHandle load_model(const std::string& path) const override {
    calls.push_back("load_model(" + path + ")");
    return std::make_shared<const KerasModel>(keras_model);
  }
  KerasModelHandle keras_models_load_model(const std::string& path, bool compile,
                                           const KerasCustomObjects& objects) const override {
    calls.push_back(fmt::format("keras_models_load_model({}, {})", path, compile));
    custom_objects = objects;
    return std::make_shared<const KerasModel>(keras_model);
  }
  TFLiteConverterHandle tflite_converter_from_keras_model(const KerasModelHandle&) const override {
    calls.push_back("tflite_converter_from_keras_model");
    return converter;
  }
  TFLiteConverterHandle tflite_converter_from_keras_model_file(
      const std::string& path) const override {
    calls.push_back("tflite_converter_from_keras_model_file(" + path + ")");
    return converter;
  }
  TFLiteConverterHandle tflite_converter_from_frozen_graph(
      const std::string& path, const TextList& inputs, const TextList& outputs,
      const std::map<std::string, IntList>& shapes) const override {
    calls.push_back(fmt::format("tflite_converter_from_frozen_graph({}, {}, {})", path,
                                Value(inputs).repr(), Value(outputs).repr()));
    frozen_graph_shapes = shapes;
    return converter;
  }
};

// The host's calibration data, recording how it was made.
struct FakeDataset {
  std::vector<std::string> made;  // "samples shape norm count type"
  OpaqueHandle source = std::make_shared<int>(42);

  DatasetFactory factory() {
    return [this](const Value& samples, const IntList& shape, const std::string& norm,
                  std::int64_t count, DType type) -> std::shared_ptr<CalibrationDataset> {
      made.push_back(
          fmt::format("{} {} {} {} {}", samples.repr(), show(shape), norm, count, type.name()));
      struct Data : CalibrationDataset {
        OpaqueHandle s;
        OpaqueHandle generator() override { return s; }
      };
      auto d = std::make_shared<Data>();
      d->s = source;
      return d;
    };
  }
};

// Everything a driver test fakes, and the environment made of it. Frameworks are absent
// unless a test puts them in `frameworks`.
struct FakeWorld {
  std::shared_ptr<ReaderLog> log = std::make_shared<ReaderLog>();
  std::shared_ptr<FakeUtils> utils = std::make_shared<FakeUtils>();
  std::shared_ptr<FakeTensorFlow> tf = std::make_shared<FakeTensorFlow>();
  OpaqueHandle keras_layer = std::make_shared<int>(1);
  FakeDataset dataset;
  Frameworks frameworks;
  ReaderFactories readers = fake_readers(log);

  FakeWorld& with_tensorflow() {
    frameworks.tensorflow = tf;
    frameworks.tensorflow_hub_keras_layer = keras_layer;
    return *this;
  }

  DriverEnvironment environment() {
    DriverEnvironment env;
    env.readers = readers;
    env.utils = utils;
    env.frameworks = frameworks;
    env.dataset = dataset.factory();
    return env;
  }

  KestrovaOptimizer make(ModelArgument model, OptimizerOptions options = {}) {
    return KestrovaOptimizer(std::move(model), std::move(options), environment());
  }

  // The one reader constructed; fails the test unless exactly one was.
  const ReaderCall& reader() const {
    EXPECT_EQ(log->constructed.size(), 1u);
    static const ReaderCall none("none", "", "");
    return log->constructed.empty() ? none : log->constructed.front();
  }
};

using testsupport::error_text;

}  // namespace kestrova_qnf::driver_test
