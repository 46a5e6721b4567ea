// Conv filters take the graph's filter layout. The layout is carried out when the filter is
// written (not held twice on the way), and must give the same values from a file and from
// caller-owned bytes, also for filters that share one buffer.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <unistd.h>

#include "kestrova_qnf/tflite_reader/reader_test_support.hpp"
#include "testsupport/graph_values.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

namespace fs = std::filesystem;

std::vector<float> filter_values() {
  std::vector<float> values(2 * 2 * 2 * 3);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  return values;
}

ModelBytes three_convs_two_sharing_a_filter_buffer() {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1, 4, 4, 3});
  const std::vector<float> values = filter_values();
  const int w_own = b.constant<float>("w_own", {2, 2, 2, 3}, values);
  const int w_shared = b.constant<float>("w_shared", {2, 2, 2, 3}, values);
  // A third filter tensor reading the same buffer as w_shared.
  testsupport::TensorSpec alias = b.tensors()[static_cast<std::size_t>(w_shared)];
  alias.name = "w_alias";
  const int w_alias = b.tensor(alias);
  tflite_schema::Conv2DOptionsT o;
  o.stride_w = o.stride_h = 1;
  o.padding = tflite_schema::Padding::SAME;
  int in = x;
  for (int w : {w_own, w_shared, w_alias}) {
    const int out = b.tensor(fmt::format("y{}", w), TensorType::FLOAT32, {1, 4, 4, 2});
    b.op(BuiltinOperator::CONV_2D, {in, w, -1}, {out}, o);
    in = out;
    if (w != w_alias) {
      // Back to three channels for the next conv.
      const int back_w = b.constant<float>("back" + std::to_string(w), {3, 1, 1, 2},
                                           std::vector<float>(6, 1.0f));
      const int back = b.tensor(fmt::format("z{}", w), TensorType::FLOAT32, {1, 4, 4, 3});
      b.op(BuiltinOperator::CONV_2D, {in, back_w, -1}, {back}, o);
      in = back;
    }
  }
  b.output(in);
  return b.finish();
}

TEST(CleanFilters, LaysOutFiltersOnceWithTheRightValuesAlsoForSharedBuffers) {
  const ModelBytes bytes = three_convs_two_sharing_a_filter_buffer();
  const std::vector<std::uint8_t> untouched(bytes->begin(), bytes->end());
  const fs::path path =
      fs::temp_directory_path() / ("kq_filters_" + std::to_string(::getpid()) + ".tflite");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));

  Imported from_bytes(bytes);
  ConsoleCapture quiet;
  TFLiteImporter from_file(path.string());
  const ReaderResult read = from_file.run();
  fs::remove(path);

  const NdArray expected =
      transpose(NdArray::from_vector(filter_values(), Shape{2, 2, 2, 3}), {1, 2, 3, 0});
  for (const char* name : {"w_own", "w_shared", "w_alias"}) {
    const NdArray from_disk = read.graph.node(name).at("np_tensor").as_array();
    const NdArray copied = from_bytes.node(name).at("np_tensor").as_array();
    // Nothing has read the filter yet: its layout waits for the writer.
    EXPECT_TRUE(from_disk.is_deferred()) << name;
    EXPECT_EQ(from_disk.shape(), (Shape{2, 2, 3, 2})) << name;
    std::vector<float> written(static_cast<std::size_t>(from_disk.size()));
    from_disk.copy_elements_to(written.data());
    EXPECT_TRUE(array_equal(NdArray::from_vector(written, expected.shape()), expected)) << name;
    EXPECT_TRUE(array_equal(from_disk, expected)) << name;
    EXPECT_TRUE(array_equal(copied, expected)) << name;
  }
  // The caller's bytes were never touched.
  EXPECT_TRUE(std::equal(untouched.begin(), untouched.end(), bytes->begin(), bytes->end()));
}

// A filter that is not a constant would reach the layer in TFLite's order: refused naming the
// filter and why it is none. A filter computed from constants alone is one only where the
// reader computes the operator (a convolution of constants it does not compute).
TEST(CleanFilters, AFilterThatIsNoConstantIsRefusedWithItsCause) {
  struct Case {
    const char* what;
    // Adds the filter [2, 1, 1, 3] that the conv y reads, from the model input x [1, 4, 4, 3].
    std::function<int(TFLiteModelBuilder&, int)> filter;
    std::string cause;
  };
  tflite_schema::Conv2DOptionsT o;
  o.stride_w = o.stride_h = 1;
  const std::vector<Case> cases = {
      {"a model input",
       [](TFLiteModelBuilder& b, int) { return b.input("f", TensorType::FLOAT32, {2, 1, 1, 3}); },
       "it is a model input"},
      {"computed from the model input",
       [](TFLiteModelBuilder& b, int x) {
         const int shape = b.constant<std::int32_t>("shape", {4}, {2, 1, 1, 3});
         const int s = b.tensor("s", TensorType::FLOAT32, {1, 1, 2, 3});
         b.op(BuiltinOperator::SLICE, {x, b.constant<std::int32_t>("begin", {4}, {0, 0, 0, 0}),
                                       b.constant<std::int32_t>("size", {4}, {1, 1, 2, 3})}, {s});
         const int f = b.tensor("f", TensorType::FLOAT32, {2, 1, 1, 3});
         b.op(BuiltinOperator::RESHAPE, {s, shape}, {f});
         return f;
       },
       "the model computes it (a reshape node) from its input 'x'"},
      {"a convolution of constants",
       [&o](TFLiteModelBuilder& b, int) {
         const int k = b.constant<float>("k", {2, 1, 1, 3}, {1, 2, 3, 4, 5, 6});
         const int kw = b.constant<float>("kw", {3, 1, 1, 3}, {1, 0, 0, 0, 1, 0, 0, 0, 1});
         const int f = b.tensor("f", TensorType::FLOAT32, {2, 1, 1, 3});
         b.op(BuiltinOperator::CONV_2D, {k, kw, -1}, {f}, o);
         return f;
       },
       "the model computes it (a conv node) from constants alone, by an operator the converter does not compute "
       "when it converts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::FLOAT32, {1, 4, 4, 3});
    const int f = c.filter(b, x);
    const int y = b.tensor("y", TensorType::FLOAT32, {1, 4, 4, 2});
    b.op(BuiltinOperator::CONV_2D, {x, f, -1}, {y}, o);
    b.output(y);
    ConsoleCapture quiet;
    TFLiteImporter reader(b.finish());
    try {
      reader.run();
      ADD_FAILURE() << "converted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "The conv layer 'y' reads the filter 'f', which is not a constant: " + c.cause +
                    "; the converter lays out only constant filters from TFLite's [output channels, height, width, "
                    "input channels] into the layer's [height, width, input channels, output channels]");
    }
  }
}

// A filter tensor that another operator reads too, or that is a model output, keeps TFLite's
// order for them: the convolution reads a copy laid out for it. On values: the conv, the ADD
// of a model input and the filter, and the filter itself as an output.
TEST(CleanFilters, AFilterAlsoReadByAnAddOrDeliveredKeepsItsOrderForThem) {
  const std::vector<float> wv = {1, -2, 0.5f, 3, -1, 2};  // [2, 1, 1, 3]
  const std::vector<float> xv = {0.5f, -1, 2, 1, 1, -0.5f};  // [1, 1, 2, 3]
  const std::vector<float> zv = {0.25f, 0.5f, -1, 2, -2, 1};  // [2, 1, 1, 3]
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1, 1, 2, 3});
  const int z = b.input("z", TensorType::FLOAT32, {2, 1, 1, 3});
  const int w = b.constant<float>("w", {2, 1, 1, 3}, wv);
  const int y = b.tensor("y", TensorType::FLOAT32, {1, 1, 2, 2});
  const int s = b.tensor("s", TensorType::FLOAT32, {2, 1, 1, 3});
  tflite_schema::Conv2DOptionsT o;
  o.stride_w = o.stride_h = 1;
  o.padding = tflite_schema::Padding::VALID;
  b.op(BuiltinOperator::CONV_2D, {x, w, -1}, {y}, o);
  b.op(BuiltinOperator::ADD, {z, w}, {s}, tflite_schema::AddOptionsT());
  b.output(y);
  b.output(s);
  b.output(w);
  Imported imported(b.finish());

  testsupport::GraphValues eval(imported.graph());
  eval.feed("x", NdArray::from_vector(xv, Shape{1, 1, 2, 3}));
  eval.feed("z", NdArray::from_vector(zv, Shape{2, 1, 1, 3}));
  eval.run();
  std::vector<float> conv(4), sum(6);
  for (int p = 0; p < 2; ++p)
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < 3; ++i) conv[static_cast<std::size_t>(p * 2 + c)] += xv[static_cast<std::size_t>(p * 3 + i)] * wv[static_cast<std::size_t>(c * 3 + i)];
  for (std::size_t i = 0; i < 6; ++i) sum[i] = zv[i] + wv[i];
  testsupport::expect_close(eval.at("y"), NdArray::from_vector(conv, Shape{1, 1, 2, 2}), "the conv");
  testsupport::expect_close(eval.at("s"), NdArray::from_vector(sum, Shape{2, 1, 1, 3}), "the add");
  testsupport::expect_close(eval.at("w"), NdArray::from_vector(wv, Shape{2, 1, 1, 3}), "the filter as an output");
}

}  // namespace
}  // namespace kestrova_qnf::tflite_reader_test
