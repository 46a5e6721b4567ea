// Model inputs become "external" nodes; tensors with buffer data become "constant" nodes
// over views of the model bytes; both take the quantisation copy.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/tflite_reader/reader_test_support.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

using testsupport::BufferAlignment;
using testsupport::TensorSpec;

// Runs the steps up to the constants and returns the reader.
std::unique_ptr<TFLiteImporter> imported(const ModelBytes& bytes,
                                         std::optional<SubgraphNames> names = std::nullopt) {
  auto reader = std::make_unique<TFLiteImporter>(bytes, Value("none"), Value(1), std::move(names));
  reader->generate_import_graph();
  reader->import_inputs();
  reader->import_constants();
  return reader;
}

bool inside(const NdArray& a, const ModelBytes& bytes) {
  const auto* p = static_cast<const std::uint8_t*>(a.raw_data());
  return p >= bytes->data() && p < bytes->data() + bytes->size();
}

std::vector<std::uint8_t> bytes_of(const std::vector<std::int64_t>& values) {
  std::vector<std::uint8_t> out(values.size() * 8);
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

TEST(ImportInputsTest, InputsBecomeExternalNodesWithTheirQuantisation) {
  TFLiteModelBuilder b;
  b.input("image", TensorType::FLOAT32, {1, 224, 224, 3});
  b.input("open", TensorType::INT8, {-1, 8}, Quant::per_channel({0.5f, 0.25f}, {1, 2}, 1));
  b.input("text", TensorType::STRING, {1});
  // An input whose tensor also has data stays an input: no constant is made from it.
  const int with_data = b.constant<float>("with_data", {2}, {1, 2});
  b.inputs().push_back(with_data);
  auto reader = imported(b.finish());
  const Graph& g = reader->nxgraph;

  EXPECT_EQ(g.nodes(), (std::vector<std::string>{"image", "open", "text", "with_data"}));
  EXPECT_EQ(g.node("image"), (Record{{"op", "external"},
                                     {"datatype", dtypes::float32},
                                     {"output_shape", IntList{1, 224, 224, 3}}}));
  const Record& open = g.node("open");
  EXPECT_EQ(open.at("output_shape"), Value(IntList{-1, 8}));
  EXPECT_EQ(open.at("datatype"), Value(dtypes::int8));
  EXPECT_EQ(open.at("quant_scale").as_array().to_doubles(), (std::vector<double>{0.5, 0.25}));
  EXPECT_EQ(open.at("quant_scale").as_array().dtype(), dtypes::float32);
  EXPECT_EQ(open.at("zero_point").as_array().to_ints(), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(open.at("zero_point").as_array().dtype(), dtypes::int64);
  EXPECT_EQ(open.at("quant_axis"), Value(1));
  EXPECT_EQ(g.node("text").at("datatype"), Value(dtypes::object));
  EXPECT_EQ(g.node("with_data").at("op"), Value("external"));
  EXPECT_FALSE(g.node("with_data").contains("np_tensor"));
  EXPECT_EQ(reader->tensor_map, (std::map<std::int64_t, std::string>{
                                    {0, "image"}, {1, "open"}, {2, "text"}, {3, "with_data"}}));
}

TEST(ImportInputsTest, QuantisationCopyNeedsBothVectors) {
  struct Case {
    const char* what;
    std::optional<Quant> quant;
    bool keys;
  };
  Quant scale_only;
  scale_only.scale = std::vector<float>{0.5f};
  Quant zero_only;
  zero_only.zero_point = std::vector<std::int64_t>{0};
  Quant empty_vectors;
  empty_vectors.scale = std::vector<float>{};
  empty_vectors.zero_point = std::vector<std::int64_t>{};
  Quant min_max;
  min_max.min = std::vector<float>{-1.0f};
  min_max.max = std::vector<float>{1.0f};
  const std::vector<Case> cases = {
      {"no table", std::nullopt, false},
      {"scale only", scale_only, false},
      {"zero point only", zero_only, false},
      {"min and max only", min_max, false},
      {"both vectors empty", empty_vectors, true},
      {"per tensor, default axis", Quant::per_tensor(0.1f, -3), true},
  };
  TFLiteModelBuilder b;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    b.input(fmt::format("t{}", i), TensorType::INT8, {2}, cases[i].quant);
  }
  auto reader = imported(b.finish());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Record& r = reader->nxgraph.node(fmt::format("t{}", i));
    EXPECT_EQ(r.contains("quant_scale"), cases[i].keys) << cases[i].what;
    EXPECT_EQ(r.contains("zero_point"), cases[i].keys) << cases[i].what;
    EXPECT_EQ(r.contains("quant_axis"), cases[i].keys) << cases[i].what;
  }
  EXPECT_EQ(reader->nxgraph.node("t4").at("quant_scale").as_array().size(), 0);
  EXPECT_EQ(reader->nxgraph.node("t5").at("quant_axis"), Value(0));
}

TEST(ImportConstantsTest, ConstantShapes) {
  struct Case {
    const char* what;
    std::optional<std::vector<std::int32_t>> shape;
    std::vector<float> values;
    IntList output_shape;
  };
  const std::vector<Case> cases = {
      {"scalar, one element", std::vector<std::int32_t>{}, {7}, {1}},
      {"empty shape, six elements", std::vector<std::int32_t>{}, {1, 2, 3, 4, 5, 6}, {6}},
      {"no shape vector, one element", std::nullopt, {7}, {1}},
      {"-1 is resolved", std::vector<std::int32_t>{-1, 4}, {1, 2, 3, 4, 5, 6, 7, 8}, {2, 4}},
      {"stored shape", std::vector<std::int32_t>{2, 1, 3}, {1, 2, 3, 4, 5, 6}, {2, 1, 3}},
  };
  TFLiteModelBuilder b;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const int t = b.constant<float>(fmt::format("c{}", i), {}, cases[i].values);
    b.tensors()[static_cast<std::size_t>(t)].shape = cases[i].shape;
  }
  const ModelBytes bytes = b.finish();
  auto reader = imported(bytes);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Record& r = reader->nxgraph.node(fmt::format("c{}", i));
    EXPECT_EQ(r.at("op"), Value("constant")) << cases[i].what;
    EXPECT_EQ(r.at("datatype"), Value(dtypes::float32)) << cases[i].what;
    EXPECT_EQ(r.at("output_shape"), Value(cases[i].output_shape)) << cases[i].what;
    const NdArray& a = r.at("np_tensor").as_array();
    EXPECT_EQ(a.shape(), cases[i].output_shape) << cases[i].what;
    EXPECT_EQ(a.to_doubles(), std::vector<double>(cases[i].values.begin(), cases[i].values.end()))
        << cases[i].what;
    // Aligned data is viewed in place, not copied.
    EXPECT_TRUE(inside(a, bytes)) << cases[i].what;
    EXPECT_EQ(reader->tensor_map.at(static_cast<std::int64_t>(i)), fmt::format("c{}", i));
  }
}

TEST(ImportConstantsTest, MisalignedDataIsCopiedAndAlignedDataIsViewed) {
  const std::vector<std::int64_t> values = {-1, 1LL << 40, 3};
  TFLiteModelBuilder b;
  b.constant_bytes("misaligned", TensorType::INT64, {3}, bytes_of(values),
                   Quant::per_tensor(2.0f, 0), BufferAlignment::misaligned);
  b.constant_bytes("aligned", TensorType::INT64, {3}, bytes_of(values));
  const ModelBytes bytes = b.finish();
  // The fixture does what it claims: the first buffer's data is 4 bytes off an 8-byte boundary.
  const auto* model = tflite_schema::GetModel(bytes->data());
  ASSERT_EQ((model->buffers()->Get(1)->data()->data() - bytes->data()) % 8, 4);

  auto reader = imported(bytes);
  const NdArray& misaligned = reader->nxgraph.node("misaligned").at("np_tensor").as_array();
  const NdArray& aligned = reader->nxgraph.node("aligned").at("np_tensor").as_array();
  EXPECT_EQ(misaligned.to_ints(), values);
  EXPECT_EQ(aligned.to_ints(), values);
  EXPECT_FALSE(inside(misaligned, bytes));
  EXPECT_TRUE(inside(aligned, bytes));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(misaligned.raw_data()) % 8, 0u);
  EXPECT_EQ(reader->nxgraph.node("misaligned").at("quant_axis"), Value(0));
}

TEST(ImportConstantsTest, ViewsKeepTheModelBytesAlive) {
  NdArray kept;
  {
    TFLiteModelBuilder b;
    b.constant<float>("w", {3}, {1.5f, 2.5f, 3.5f});
    auto reader = imported(b.finish());
    kept = reader->nxgraph.node("w").at("np_tensor").as_array();
  }
  EXPECT_EQ(kept.to_doubles(), (std::vector<double>{1.5, 2.5, 3.5}));
}

TEST(ImportConstantsTest, BoolBytesOtherThanZeroAndOneReadAsTrue) {
  TFLiteModelBuilder b;
  b.constant_bytes("flags", TensorType::BOOL, {3}, {0, 1, 7});
  auto reader = imported(b.finish());
  EXPECT_EQ(reader->nxgraph.node("flags").at("np_tensor").as_array().to_ints(),
            (std::vector<std::int64_t>{0, 1, 1}));
}

TEST(ImportConstantsTest, SkippedTensors) {
  TFLiteModelBuilder b;
  const int in = b.input("in", TensorType::FLOAT32, {2});
  // No data; a trimmed-away constant; an unknown type code without data.
  b.tensor("no_data", TensorType::FLOAT32, {2});
  const int above = b.constant<float>("above", {2}, {1, 2});
  const int mid = b.tensor("mid", TensorType::FLOAT32, {2});
  const int out = b.tensor("out", TensorType::FLOAT32, {2});
  b.tensor(
      TensorSpec{"odd_type", static_cast<TensorType>(16), std::vector<std::int32_t>{2}, 0, {}});
  b.op(BuiltinOperator::ADD, {in, above}, {mid});
  b.op(BuiltinOperator::RELU, {mid}, {out});
  b.output(out);
  auto reader = imported(b.finish(), SubgraphNames{{"mid"}, {"out"}});
  EXPECT_TRUE(reader->nxgraph.nodes().empty());
  EXPECT_TRUE(reader->tensor_map.empty());
}

// Two tensors of one name are two nodes: the input keeps the name.
TEST(ImportConstantsTest, AnInputAndAConstantOfOneNameStayTwoNodes) {
  TFLiteModelBuilder b;
  b.input("t", TensorType::FLOAT32, {2});
  b.constant<float>("t", {2}, {1, 2});
  auto reader = imported(b.finish());
  EXPECT_EQ(reader->nxgraph.nodes(), (std::vector<std::string>{"t", "t_1"}));
  EXPECT_EQ(reader->nxgraph.node("t").at("op"), Value("external"));
  EXPECT_EQ(reader->nxgraph.node("t_1").at("op"), Value("constant"));
  EXPECT_EQ(reader->tensor_map, (std::map<std::int64_t, std::string>{{0, "t"}, {1, "t_1"}}));
}

TEST(ImportConstantsTest, BadConstantsAndInputsEndInClearErrors) {
  struct Case {
    const char* what;
    TensorType type;
    std::optional<std::vector<std::int32_t>> shape;
    std::vector<std::uint8_t> data;  // empty: the tensor is a model input instead
    const char* kind;
  };
  const std::vector<Case> cases = {
      {"string constant",
       TensorType::STRING,
       std::vector<std::int32_t>{1},
       {'a', 'b'},
       "ValueError"},
      {"bytes not a whole number of elements",
       TensorType::FLOAT32,
       std::vector<std::int32_t>{1},
       {1, 2, 3, 4, 5},
       "ValueError"},
      {"count does not fit the shape",
       TensorType::INT8,
       std::vector<std::int32_t>{2, 2},
       {1, 2, 3},
       "ValueError"},
      {"two open dimensions",
       TensorType::INT8,
       std::vector<std::int32_t>{-1, -1},
       {1, 2, 3, 4},
       "ValueError"},
      {"no shape vector, two elements", TensorType::INT8, std::nullopt, {1, 2}, "ValueError"},
      {"product overflows",
       TensorType::INT8,
       std::vector<std::int32_t>{-1, 1 << 30, 1 << 30, 1 << 30},
       {1, 2},
       "ValueError"},
      {"type code outside the table",
       static_cast<TensorType>(16),
       std::vector<std::int32_t>{1},
       {1, 2},
       "ValueError"},
      {"input with type code outside the table",
       static_cast<TensorType>(16),
       std::vector<std::int32_t>{1},
       {},
       "ValueError"},
      {"input without shape", TensorType::FLOAT32, std::nullopt, {}, "TypeError"},
  };
  for (const auto& c : cases) {
    TFLiteModelBuilder b;
    TensorSpec spec{"t", c.type, c.shape, 0, {}};
    if (!c.data.empty()) {
      spec.buffer = static_cast<std::uint32_t>(b.buffer(c.data));
      b.tensor(spec);
    } else {
      b.inputs().push_back(b.tensor(spec));
    }
    try {
      imported(b.finish());
      ADD_FAILURE() << c.what << ": no error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.kind(), c.kind) << c.what << ": " << e.what();
      if (std::string(c.what).find("type code") != std::string::npos) {
        EXPECT_EQ(std::string(e.what()),
                  "The TFLite tensor 't' has type code 16, which is no tensor type the TFLite reader reads");
      }
    }
  }
}

// Forms of tensor storage the reader does not load are refused by the tensor's name, not
// read as tensors without data (which later steps would take for computed tensors).
TEST(ImportConstantsTest, StorageTheReaderCannotLoadIsRefusedByName) {
  struct Case {
    const char* what;
    std::function<void(TFLiteModelBuilder&, int tensor)> damage;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"buffer outside the FlatBuffer",
       [](TFLiteModelBuilder& b, int t) {
         auto& buffer = b.buffers()[b.tensors()[t].buffer];
         buffer.data.reset();
         buffer.offset = 4096;
         buffer.size = 16;
       },
       "Tensor 'w' keeps its data outside the FlatBuffer, at file offset 4096"},
      {"external buffer",
       [](TFLiteModelBuilder& b, int t) {
         b.tensors()[t].buffer = 0;
         b.tensors()[t].external_buffer = 3;
       },
       "Tensor 'w' refers to external buffer 3, whose data lies outside the model file"},
      {"sparse tensor", [](TFLiteModelBuilder& b, int t) { b.tensors()[t].sparse = true; },
       "Tensor 'w' is stored in sparse form"},
      {"quantisation details",
       [](TFLiteModelBuilder& b, int t) {
         Quant q = Quant::per_tensor(0.5f, 0);
         q.details = tflite_schema::QuantizationDetails::CustomQuantization;
         b.tensors()[t].quantization = q;
       },
       "Tensor 'w' is quantised with CustomQuantization details"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::FLOAT32, {1, 4});
    const int w = b.constant<float>("w", {4}, {1, 2, 3, 4});
    const int y = b.tensor("y", TensorType::FLOAT32, {1, 4});
    b.op(BuiltinOperator::ADD, {x, w}, {y}, tflite_schema::AddOptionsT());
    b.output(y);
    c.damage(b, w);
    try {
      imported(b.finish());
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace kestrova_qnf::tflite_reader_test
