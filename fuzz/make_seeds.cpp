// Writes the seed inputs of the fuzz targets into fuzz/corpus/<format>/ (run from the
// repository root after a build; the files are checked in). Small models made with the
// test model builders, so the fuzzer starts from inputs that convert.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "testsupport/example_models.hpp"
#include "testsupport/nnef_model_builder.hpp"

namespace {
void write_seed(const std::filesystem::path& dir, const std::string& name,
                const kestrova_qnf::ModelBytes& bytes) {
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes->data()),
            static_cast<std::streamsize>(bytes->size()));
  std::printf("%s (%zu bytes)\n", (dir / name).string().c_str(), bytes->size());
}

void write_seed(const std::filesystem::path& dir, const std::string& name, const std::string& text) {
  write_seed(dir, name,
             std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end()));
}

// NNEF graph files, read without weights: sources, window and shape operations, the
// transposes the layout pass takes out, and an operation without importer.
constexpr const char* kNNEFSources = R"(version 1.0;
graph sources( image, mask ) -> ( out, table )
{
  image = external(shape = [1, 3, 8, 8]);
  mask = external<logical>(shape = [1, 8]);
  scale = constant(shape = [1, 3, 1, 1], value = [0.5, 1.0, 2.0]);
  table = variable<integer>(shape = [4, 2], label = 'tables/lookup');
  bias = variable(shape = [1, 3], label = 'bias');
  out = tile(image, repeats = [1, 1, 1, 1]);
}
)";

constexpr const char* kNNEFConvNet = R"(version 1.0;
graph convnet( input ) -> ( output )
{
  input = external(shape = [1, 3, 16, 16]);
  filter = variable(shape = [8, 3, 3, 3], label = 'conv1/filter');
  bias = variable(shape = [1, 8], label = 'conv1/bias');
  conv = conv(input, filter, bias, padding = [], stride = [2, 2]);
  relu = relu(conv);
  pool = max_pool(relu, size = [1, 1, 2, 2], stride = [1, 1, 2, 2], border = 'ignore');
  flat = reshape(pool, shape = [1, -1]);
  weights = variable(shape = [10, 128], label = 'fc/weights');
  logits = linear(flat, weights);
  output = softmax(logits);
}
)";

constexpr const char* kNNEFTransposes = R"(version 1.0;
graph transposes( input ) -> ( output, side )
{
  input = external(shape = [1, 8, 8, 3]);
  nchw = transpose(input, axes = [0, 3, 1, 2]);
  filter = variable(shape = [4, 3, 1, 1], label = 'filter');
  conv = conv(nchw, filter);
  parts = concat([conv, conv], axis = 1);
  cut = slice(parts, axes = [1], begin = [0], end = [4]);
  side = transpose(cut, axes = [0, 2, 3, 1]);
  output = transpose(conv, axes = [0, 2, 3, 1]);
}
)";
}  // namespace

int main(int argc, char** argv) {
  namespace ts = kestrova_qnf::testsupport;
  const std::filesystem::path root = argc > 1 ? argv[1] : "fuzz/corpus";
  const auto tflite = root / "tflite";
  write_seed(tflite, "seed_all_operators.tflite", ts::all_operators_model());
  write_seed(tflite, "seed_mobilenet_int8.tflite",
             ts::mobilenet_v1({.alpha = 0.25f, .resolution = 32, .classes = 10, .int8 = true}));
  write_seed(tflite, "seed_conv_stack.tflite",
             ts::conv_stack({.channels = 4, .depth = 3, .spatial = 8}));

  const auto nnef = root / "nnef";
  write_seed(nnef, "seed_sources.nnef", std::string(kNNEFSources));
  write_seed(nnef, "seed_convnet.nnef", std::string(kNNEFConvNet));
  write_seed(nnef, "seed_transposes.nnef", std::string(kNNEFTransposes));

  // Tensor data files: the float, integer and bool item types.
  namespace k = kestrova_qnf;
  const auto dat = root / "nnef_dat";
  write_seed(dat, "seed_float32.dat",
             ts::nnef_tensor_file(k::NdArray::from_vector<float>({0.5f, -1.f, 2.f, 4.f, 8.f, -16.f},
                                                                  k::Shape{1, 2, 3})));
  write_seed(dat, "seed_int8.dat", ts::nnef_tensor_file(k::NdArray::from_vector<std::int8_t>({-3, 7})));
  write_seed(dat, "seed_bool.dat",
             ts::nnef_tensor_file(k::NdArray::from_vector<bool>(
                 {true, false, true, true, false, false, true, false, true, true})));
  const std::uint16_t halves[] = {0x3c00, 0xc000};  // 1.0, -2.0
  write_seed(dat, "seed_float16.dat",
             ts::nnef_tensor_file(k::NdArray::from_bytes(k::dtypes::float16, {2}, halves, sizeof halves)));
  return 0;
}
