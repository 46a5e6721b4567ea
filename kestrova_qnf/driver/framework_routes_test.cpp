// The TensorFlow routes (GraphDef, frozen graph, Keras, SavedModel, TensorFlow Hub) against
// fake frameworks: name checks, version parsing, shape rewrites, the one silent retry, the
// Hub fallback and the arguments handed to each outside call.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/driver/driver_test_support.hpp"

namespace kestrova_qnf::driver_test {
namespace {

using ::testing::HasSubstr;

std::string frozen_graph(const TempDir& tmp) { return tmp.file("frozen.pb", "graphdef bytes"); }

// ---- TensorFlow 1 frozen graphs ----

// A GraphDef object (never quantised) and a frozen graph without quantisation.
TEST(TensorFlowGraphRoutes, GraphsGoToTheTensorFlowReaderWithThePlugIns) {
  TempDir tmp;
  auto plugin = std::make_shared<UserOp>();
  const std::vector<ModelArgument> cases = {ModelArgument(std::make_shared<const GraphDef>()),
                                           ModelArgument(frozen_graph(tmp))};
  for (const auto& model : cases) {
    SCOPED_TRACE(model.type_repr());
    FakeWorld w;
    w.with_tensorflow();
    OptimizerOptions o;
    o.user_ops = {plugin};
    auto d = w.make(model, o);
    const ReaderCall& r = w.reader();
    EXPECT_EQ(r.reader, "tensorflow");
    EXPECT_EQ(r.args, "[1, 224, 224, 3] whole");
    ASSERT_EQ(r.user_ops.size(), 1u);
    EXPECT_EQ(r.user_ops.front(), plugin);
    EXPECT_TRUE(w.tf->converter->seen.empty());
    EXPECT_EQ(w.tf->calls, model.is_path() ? TextList{"parse_graph_def(14 bytes)"} : TextList{});
  }
  // The GraphDef reader does not quantise: a request to is refused, not dropped.
  FakeWorld w;
  w.with_tensorflow();
  OptimizerOptions o;
  o.quantize = true;
  const std::string text =
      error_text<ValueError>([&] { w.make(ModelArgument(std::make_shared<const GraphDef>()), o); });
  EXPECT_EQ(text.rfind("quantize (--quantize) cannot be applied on the TensorFlow GraphDef route", 0), 0u)
      << text;
  EXPECT_TRUE(w.log->constructed.empty());
}

TEST(FrozenGraphRoute, WithoutQuantisationFailures) {
  TempDir tmp;
  {
    FakeWorld w;
    w.with_tensorflow();
    EXPECT_EQ(error_text<FileNotFoundError>([&] { w.make(tmp / "missing.pb"); }),
              "[Errno 2] No such file or directory: '" + (tmp / "missing.pb") + "'");
  }
  {
    FakeWorld w;  // the reader is there, TensorFlow is not
    EXPECT_THAT(error_text<ModuleNotFoundError>([&] { w.make(frozen_graph(tmp)); }),
                HasSubstr("No module named 'tensorflow'"));
  }
  // This build: the outside TensorFlow GraphDef reader is loaded first, and is missing.
  EXPECT_THAT(error_text<ModuleNotFoundError>([&] { KestrovaOptimizer d(frozen_graph(tmp)); }),
              HasSubstr("No module named 'tf_graph_reader'"));
}

TEST(FrozenGraphRoute, QuantisingNeedsBothNameListsBeforeTensorFlowIsLoaded) {
  for (const SubgraphNames& names :
       {SubgraphNames{}, SubgraphNames{{}, {"out"}}, SubgraphNames{{"in"}, {}}}) {
    FakeWorld w;  // no TensorFlow: the name check comes first
    OptimizerOptions o;
    o.quantize = true;
    o.subgraph_names = names;
    EXPECT_EQ(error_text<ValueError>([&] { w.make("m.pb", o); }),
              "ERROR: To convert TensorFlow 1.x graphs to TFLite, please provide the input and "
              "output names");
  }
}

TEST(FrozenGraphRoute, QuantisedConversion) {
  FakeWorld w;
  w.with_tensorflow();
  OptimizerOptions o;
  o.quantize = true;
  o.subgraph_names = {{"in1", "in2"}, {"out"}};
  o.default_shape = IntList{1, 32, 32, 3};
  o.samples = "calib/";
  o.num_samples = 4;
  o.quant_norm = "signed";
  o.model_input_type = dtypes::uint8;
  o.input_type = "uint8";
  auto d = w.make("m.pb", o);

  EXPECT_EQ(w.tf->calls,
            (TextList{"tflite_converter_from_frozen_graph(m.pb, ['in1', 'in2'], ['out'])"}));
  // Only the first input receives a shape.
  EXPECT_EQ(w.tf->frozen_graph_shapes, (std::map<std::string, IntList>{{"in1", {1, 32, 32, 3}}}));
  EXPECT_EQ(w.dataset.made, (TextList{"'calib/' [1, 32, 32, 3] signed 4 uint8"}));
  ASSERT_EQ(w.tf->converter->seen.size(), 1u);
  const auto& seen = w.tf->converter->seen.front();
  EXPECT_EQ(seen.optimizations, (TextList{kOptimizeDefault}));
  EXPECT_EQ(seen.representative_dataset, w.dataset.source);
  EXPECT_TRUE(seen.new_converter);
  EXPECT_EQ(seen.input_type, dtypes::uint8);
  EXPECT_EQ(seen.output_type, std::nullopt);
  const ReaderCall& r = w.reader();
  EXPECT_EQ(r.reader, "tflite");
  EXPECT_EQ(r.bytes, w.tf->converter->result);
  EXPECT_EQ(r.args, "['in1', 'in2']->['out']");
}

TEST(FrozenGraphRoute, InferenceTypeStep) {
  struct Case {
    std::string requested;
    std::optional<DType> set;
  };
  const std::vector<Case> cases = {{"none", std::nullopt},
                                   {"float32", std::nullopt},
                                   {"int8", dtypes::int8},
                                   {"uint8", dtypes::uint8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    FakeWorld w;
    w.with_tensorflow();
    w.tf->converter->inference_input_type = dtypes::float16;  // as the factory set it
    OptimizerOptions o;
    o.quantize = true;
    o.subgraph_names = {{"in"}, {"out"}};
    o.input_type = c.requested;
    o.output_type = c.requested;
    auto d = w.make("m.pb", o);
    const auto& seen = w.tf->converter->seen.front();
    EXPECT_EQ(seen.input_type, c.set ? c.set : std::optional<DType>(dtypes::float16));
    EXPECT_EQ(seen.output_type, c.set);
  }
}

TEST(FrozenGraphRoute, OneSilentRetryWithTheNewConverterOff) {
  OptimizerOptions o;
  o.quantize = true;
  o.subgraph_names = {{"in"}, {"out"}};
  {
    FakeWorld w;
    w.with_tensorflow();
    w.tf->converter->failures = 1;
    ConsoleCapture console;
    auto d = w.make("m.pb", o);
    ASSERT_EQ(w.tf->converter->seen.size(), 2u);
    EXPECT_TRUE(w.tf->converter->seen[0].new_converter);
    EXPECT_FALSE(w.tf->converter->seen[1].new_converter);
    EXPECT_EQ(console.text(), "");
  }
  {
    FakeWorld w;
    w.with_tensorflow();
    w.tf->converter->failures = 2;
    EXPECT_EQ(error_text<ValueError>([&] { w.make("m.pb", o); }), "conversion failed 2");
    EXPECT_TRUE(w.log->constructed.empty());
  }
}

TEST(FrozenGraphRoute, QuantisingNeedsTheHostCalibrationModule) {
  FakeWorld w;
  w.with_tensorflow();
  DriverEnvironment env = w.environment();
  env.dataset = nullptr;
  OptimizerOptions o;
  o.quantize = true;
  o.subgraph_names = {{"in"}, {"out"}};
  EXPECT_THAT(error_text<ModuleNotFoundError>([&] { KestrovaOptimizer d("m.pb", o, env); }),
              HasSubstr("No module named 'kestrova.converter.plugin_api.dataset'"));
}

// ---- Keras ----

TEST(KerasRoute, TheVersionDecidesHowTheConverterIsMade) {
  struct Case {
    std::string version;
    TextList calls;
  };
  const std::vector<Case> cases = {
      {"2.15.0",
       {"keras_models_load_model(m.h5, false)", "tflite_converter_from_keras_model",
        "load_model(m.h5)"}},
      {"10.1",
       {"keras_models_load_model(m.h5, false)", "tflite_converter_from_keras_model",
        "load_model(m.h5)"}},
      {"1.15.0", {"tflite_converter_from_keras_model_file(m.h5)", "load_model(m.h5)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    FakeWorld w;
    w.with_tensorflow();
    w.tf->version_text = c.version;
    auto d = w.make("m.h5");
    EXPECT_EQ(w.tf->calls, c.calls);
    if (c.calls.size() == 3) {
      EXPECT_EQ(w.tf->custom_objects, (KerasCustomObjects{{"KerasLayer", w.keras_layer}}));
    }
    EXPECT_EQ(w.reader().bytes, w.tf->converter->result);
  }
  FakeWorld w;
  w.with_tensorflow();
  w.tf->version_text = "v2.0";
  EXPECT_EQ(error_text<ValueError>([&] { w.make("m.h5"); }),
            "could not convert string to float: 'v2'");
}

TEST(KerasRoute, BothTensorFlowAndTensorFlowHubMustBeThere) {
  FakeWorld w;
  EXPECT_THAT(error_text<ModuleNotFoundError>([&] { w.make("m.hdf5"); }),
              HasSubstr("No module named 'tensorflow'"));
  w.with_tensorflow();
  w.tf->version_text = "1.15.0";
  w.frameworks.tensorflow_hub_keras_layer = nullptr;
  EXPECT_THAT(error_text<ModuleNotFoundError>([&] { w.make("m.hdf5"); }),
              HasSubstr("No module named 'tensorflow_hub'"));
  EXPECT_TRUE(w.tf->calls.empty());
}

TEST(KerasRoute, InputShapeRewritesDefaultShape) {
  struct Case {
    const char* name;
    KerasShape input;
    IntList expected;
  };
  const std::vector<Case> cases = {
      {"image", {std::nullopt, 128, 128, 3}, {1, 128, 128, 3}},
      {"short_input_keeps_trailing_entries", {std::nullopt, 10}, {1, 10, 224, 3}},
      {"five_dims_extend", {std::nullopt, 8, 64, 64, 3}, {1, 8, 64, 64, 3}},
      {"open_dims_keep_defaults", {-1, -1, -1, 3}, {1, 224, 224, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld w;
    w.with_tensorflow();
    w.tf->keras_model = KerasModel{false, {c.input}};
    auto d = w.make("m.h5");
    EXPECT_EQ(d.default_shape, c.expected);
    EXPECT_TRUE(d.keras_input_shapes.empty());
  }
}

TEST(KerasRoute, MultiInputModels) {
  const KerasModel two_inputs{true,
                              {{std::nullopt, 32, 32, 3}, {std::nullopt, 16, std::nullopt, 1}}};
  {
    FakeWorld w;
    w.with_tensorflow();
    w.tf->keras_model = two_inputs;
    auto d = w.make("m.h5");
    EXPECT_EQ(d.keras_input_shapes, (std::vector<IntList>{{1, 32, 32, 3}, {1, 16, -1, 1}}));
    ASSERT_EQ(w.tf->converter->seen.size(), 1u);
    EXPECT_TRUE(w.tf->converter->seen[0].optimizations.empty());
  }
  {
    FakeWorld w;
    w.with_tensorflow();
    w.tf->keras_model = two_inputs;
    OptimizerOptions o;
    o.quantize = true;
    EXPECT_EQ(error_text<ValueError>([&] { w.make("m.h5", o); }),
              "Currently unable to quantize multi-input models. Please contact Varnholt support.");
    EXPECT_TRUE(w.tf->converter->seen.empty());
    EXPECT_TRUE(w.dataset.made.empty());
  }
}

TEST(KerasRoute, QuantisedConversionUsesTheRewrittenShape) {
  FakeWorld w;
  w.with_tensorflow();
  OptimizerOptions o;
  o.quantize = true;
  o.output_type = "int8";
  o.subgraph_names = {{"a"}, {"b"}};
  auto d = w.make("m.h5", o);
  EXPECT_EQ(w.dataset.made, (TextList{"None [1, 128, 128, 3] unsigned 10 float32"}));
  const auto& seen = w.tf->converter->seen.front();
  EXPECT_EQ(seen.optimizations, (TextList{kOptimizeDefault, kOpsSetSelectTfOps}));
  EXPECT_EQ(seen.representative_dataset, w.dataset.source);
  EXPECT_EQ(seen.input_type, std::nullopt);
  EXPECT_EQ(seen.output_type, dtypes::int8);
  EXPECT_EQ(w.reader().args, "['a']->['b']");
}

TEST(KerasRoute, TheRetrySwitchesOffTheQuantizerOrTheConverter) {
  for (bool quantize : {false, true}) {
    SCOPED_TRACE(quantize);
    FakeWorld w;
    w.with_tensorflow();
    w.tf->converter->failures = 1;
    OptimizerOptions o;
    o.quantize = quantize;
    auto d = w.make("m.h5", o);
    ASSERT_EQ(w.tf->converter->seen.size(), 2u);
    const auto& second = w.tf->converter->seen[1];
    EXPECT_EQ(second.new_quantizer, !quantize);
    EXPECT_EQ(second.new_converter, quantize);
  }
}

// ---- SavedModel and TensorFlow Hub ----

TEST(SavedModelRoute, ConvertsThroughTheSavedModelConverter) {
  FakeWorld w;
  w.utils->accepting = {"saved_model"};
  OptimizerOptions o;
  o.input_type = "int8";
  o.output_type = "uint8";
  o.model_input_type = dtypes::int8;
  auto d = w.make("sm", o);
  ASSERT_EQ(w.utils->conversions.size(), 1u);
  const auto& c = w.utils->conversions[0];
  EXPECT_EQ(c.function, "saved_model");
  EXPECT_EQ(c.shape, (IntList{1, 224, 224, 3}));
  EXPECT_EQ(c.path, "sm");
  EXPECT_FALSE(c.options.quantize);
  EXPECT_EQ(c.options.model_input_type, dtypes::int8);
  EXPECT_EQ(c.options.input_type, "int8");
  EXPECT_EQ(c.options.output_type, "uint8");
  EXPECT_EQ(c.options.dataset_gen, nullptr);
  EXPECT_TRUE(w.dataset.made.empty());
  EXPECT_EQ(w.reader().bytes, w.utils->saved_model_bytes);
}

TEST(SavedModelRoute, SingleConcreteFunctionErrorFallsBackToTheHubConverter) {
  FakeWorld w;
  w.utils->accepting = {"saved_model"};
  w.utils->saved_model_result = []() -> ModelBytes {
    throw ValueError(
        "This converter can only convert a single ConcreteFunction. Converting multiple "
        "functions is under development.");
  };
  auto d = w.make("sm");
  ASSERT_EQ(w.utils->conversions.size(), 2u);
  EXPECT_EQ(w.utils->conversions[1].function, "tfhub");
  EXPECT_EQ(w.utils->conversions[1].options.model_input_type, std::nullopt);
  EXPECT_EQ(w.reader().bytes, w.utils->tfhub_bytes);
}

TEST(SavedModelRoute, OtherErrorsOfTheConverterPropagate) {
  FakeWorld w;
  w.utils->accepting = {"saved_model"};
  w.utils->saved_model_result = []() -> ModelBytes {
    throw ValueError("This converter can only convert a single ConcreteFunction.");
  };
  EXPECT_EQ(error_text<ValueError>([&] { w.make("sm"); }),
            "This converter can only convert a single ConcreteFunction.");
  w.utils->saved_model_result = []() -> ModelBytes { throw KeyError("signature"); };
  EXPECT_EQ(error_text<KeyError>([&] { w.make("sm"); }), "'signature'");
  for (const auto& c : w.utils->conversions) EXPECT_EQ(c.function, "saved_model");
}

TEST(SavedModelRoute, HubModelsGoStraightToTheHubConverter) {
  TempDir tmp;
  tmp.file("hub/tfhub_module.pb");
  for (const std::string& path : {tmp / "hub", std::string("https://tfhub.dev/google/m/1")}) {
    SCOPED_TRACE(path);
    FakeWorld w;
    w.utils->accepting = {"saved_model"};
    OptimizerOptions o;
    o.quantize = true;
    auto d = w.make(path, o);
    ASSERT_EQ(w.utils->conversions.size(), 1u);
    const auto& c = w.utils->conversions[0];
    EXPECT_EQ(c.function, "tfhub");
    EXPECT_TRUE(c.options.quantize);
    EXPECT_EQ(c.options.model_input_type, dtypes::float32);
    EXPECT_EQ(c.options.dataset_gen, w.dataset.source);
    EXPECT_EQ(w.dataset.made, (TextList{"None [1, 224, 224, 3] unsigned 10 float32"}));
  }
}

TEST(SavedModelRoute, ThisBuildHasNoTensorFlowToConvertWith) {
  TempDir tmp;
  tmp.file("sm/saved_model.pb");
  EXPECT_THAT(error_text<ModuleNotFoundError>([&] { KestrovaOptimizer d(tmp / "sm"); }),
              HasSubstr("No module named 'tensorflow'"));
}

}  // namespace
}  // namespace kestrova_qnf::driver_test
