// NNEF seeds: graph files (read without weights) and tensor data files.
#include "fuzz/seeds.hpp"
#include "kestrova_qnf/core/ndarray.hpp"
#include "testsupport/nnef_model_builder.hpp"

namespace kestrova_qnf::fuzz {
namespace {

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

// The window and matrix layers beyond conv, max_pool and linear.
constexpr const char* kNNEFLayers = R"(version 1.0;
graph layers( input, index, rows ) -> ( output, product )
{
  input = external(shape = [1, 4, 8, 8]);
  index = external<integer>(shape = [1]);
  rows = external(shape = [2, 3]);
  padded = pad(input, padding = [(0, 0), (0, 0), (1, 0), (0, 1)]);
  summed = box(padded, size = [1, 1, 3, 3], stride = [1, 1, 2, 2], normalize = true);
  mean = variable(shape = [1, 4], label = 'bn/mean');
  variance = variable(shape = [1, 4], label = 'bn/variance');
  norm = batch_normalization(summed, mean, variance, epsilon = 0.001);
  plane = variable(shape = [4, 1, 3, 3], label = 'sep/plane');
  point = variable(shape = [6, 4, 1, 1], label = 'sep/point');
  sep = separable_conv(norm, plane, point, 0.5, padding = [(1, 1), (1, 1)]);
  desep = separable_deconv(sep, plane, point, stride = [2, 2]);
  output = avg_pool(norm, size = [1, 1, 2, 2], stride = [1, 1, 2, 2], border = 'ignore');
  sampled = sample(input, index, size = [1, 1, 3, 3], stride = [1, 1, 2, 2]);
  table = variable(shape = [4, 3], label = 'table');
  product = matmul(rows, table, transposeB = true);
}
)";

void write_nnef_seeds(const std::filesystem::path& root) {
  const auto nnef = root / "nnef";
  write_seed(nnef, "seed_sources.nnef", std::string(kNNEFSources));
  write_seed(nnef, "seed_convnet.nnef", std::string(kNNEFConvNet));
  write_seed(nnef, "seed_transposes.nnef", std::string(kNNEFTransposes));
  write_seed(nnef, "seed_layers.nnef", std::string(kNNEFLayers));

  // Tensor data files: the float, integer and bool item types.
  using testsupport::nnef_tensor_file;
  const auto dat = root / "nnef_dat";
  write_seed(dat, "seed_float32.dat",
             nnef_tensor_file(NdArray::from_vector<float>({0.5f, -1.f, 2.f, 4.f, 8.f, -16.f},
                                                          Shape{1, 2, 3})));
  write_seed(dat, "seed_int8.dat", nnef_tensor_file(NdArray::from_vector<std::int8_t>({-3, 7})));
  write_seed(dat, "seed_bool.dat",
             nnef_tensor_file(NdArray::from_vector<bool>(
                 {true, false, true, true, false, false, true, false, true, true})));
  const std::uint16_t halves[] = {0x3c00, 0xc000};  // 1.0, -2.0
  write_seed(dat, "seed_float16.dat",
             nnef_tensor_file(NdArray::from_bytes(dtypes::float16, {2}, halves, sizeof halves)));
}

KQ_FUZZ_SEEDS("nnef", write_nnef_seeds);

}  // namespace
}  // namespace kestrova_qnf::fuzz
