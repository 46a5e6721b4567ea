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

// The empty padding asks for automatic padding, so stride 2 takes 16x16 to 8x8 with 8 channels,
// and the pool takes that to 4x4. The reshape then yields 8 * 4 * 4 = 128 values, the column count
// of 'fc/weights'; a change to the input size, a stride or the filter count has to change the 128
// with it.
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

// The input is channels-last, and conv, [1, 4, 8, 8], has two readers. output transposes it back
// directly, while side goes through a concat to 8 channels and a slice that keeps channels 0 to 3.
// Axis 1 of those two names the channels only in the transposed order, so taking the transposes
// out means renumbering it to 3.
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

// Element-wise operations: literal operands, broadcasts, clamps, slopes and reductions.
constexpr const char* kNNEFElementwise = R"(version 1.0;
graph elementwise( x, y ) -> ( out, total )
{
  x = external(shape = [1, 4, 3, 3]);
  y = external(shape = [1, 4, 1, 1]);
  bias = constant(shape = [1, 4, 1, 1], value = [0.5, 1.0, 1.5, 2.0]);
  slope = constant(shape = [1, 4], value = [0.1]);
  a = add(x, bias);
  b = mul(a, 2.0);
  c = sub(b, y);
  y2 = pow(y, 2.0);
  d = div(c, y2);
  e = clamp(d, 0.0, 6.0);
  g = leaky_relu(e, alpha = 0.2);
  h = prelu(g, slope);
  h1 = abs(h);
  h2 = neg(h1);
  h3 = exp(h2);
  h4 = tanh(h3);
  h5 = sigmoid(h4);
  i = elu(h5, alpha = 0.5);
  i1 = log(i);
  i2 = rsqrt(i1);
  i3 = sqr(i2);
  j = sqrt(i3);
  total = add_n([j, i, h]);
  k = sum_reduce(total, axes = [2, 3], normalize = true);
  k1 = mean_reduce(k, axes = [1]);
  k2 = min_reduce(k1, axes = [0]);
  l = max_reduce(k2, axes = [3]);
  out = softmax(l, axes = [1]);
}
)";

// Tensor-shape operations: joins, pieces, reshapes and transposes.
constexpr const char* kNNEFShapes = R"(version 1.0;
graph shapes( x ) -> ( out, last )
{
  x = external(shape = [1, 6, 4, 4]);
  [p, q] = split(x, axis = 1, ratios = [1, 2]);
  j = concat([p, q, p], axis = 1);
  s = slice(j, axes = [1, 3], begin = [-2, 1], end = [0, 3]);
  r = reshape(s, shape = [0, -1], axis_start = 1);
  u = unsqueeze(r, axes = [0, 3]);
  v = squeeze(u, axes = [0]);
  t = transpose(v, axes = [1, 0, 2]);
  n = transpose(x, axes = [0, 2, 3, 1]);
  last = softmax(n, axes = [3]);
  out = relu(t);
}
)";

// Operations the writer has no layer for: a clamp to other bounds, stack and unstack.
constexpr const char* kNNEFUnwritable = R"(version 1.0;
graph unwritable( x ) -> ( y, b )
{
  x = external(shape = [2, 3]);
  y = clamp(x, -1.0, 1.0);
  s = stack([x, x], axis = 1);
  [a, b] = unstack(s, axis = 1);
}
)";

// A variable of shape [] read by operations (relu, unsqueeze, a broadcast add, reshape,
// concat) and reductions over an empty axes list.
constexpr const char* kNNEFRankZero = R"(version 1.0;
graph rank_zero( x ) -> ( r, y, c, s, m )
{
  x = external(shape = [2, 3]);
  v = variable(shape = [], label = 'v');
  r = relu(v);
  u = unsqueeze(v, axes = [0]);
  w = unsqueeze(v, axes = [0, 1]);
  y = add(x, w);
  q = reshape(v, shape = [1]);
  c = concat([u, q], axis = 0);
  s = sum_reduce(x, axes = []);
  m = max_reduce(x, axes = []);
}
)";

// Fills two corpora, one of graph text and one of tensor data. write_seed truncates a file that
// exists, so a rerun replaces seeds in place, but a seed renamed here leaves its old file behind.
void write_nnef_seeds(const std::filesystem::path& root) {
  const auto nnef = root / "nnef";
  // The std::string supplies the data() and size() that write_seed needs; its size stops before
  // the terminating null, so the file holds the graph text alone.
  write_seed(nnef, "seed_sources.nnef", std::string(kNNEFSources));
  write_seed(nnef, "seed_convnet.nnef", std::string(kNNEFConvNet));
  write_seed(nnef, "seed_transposes.nnef", std::string(kNNEFTransposes));
  // Here pad grows 8x8 to 9x9, the box with stride 2 gives 5x5 and the average pool 3x3. The
  // matmul needs transposeB, since [2, 3] fits the [4, 3] table only once that is turned to [3,
  // 4].
  write_seed(nnef, "seed_layers.nnef", std::string(kNNEFLayers));
  write_seed(nnef, "seed_elementwise.nnef", std::string(kNNEFElementwise));
  // The ratios 1 and 2 cut 6 channels into 2 and 4, and the join has 2 + 4 + 2 = 8. The slice
  // begins at -2, counted from the end, and an end of 0 means the end of the axis, so channels 6
  // and 7 remain.
  write_seed(nnef, "seed_shapes.nnef", std::string(kNNEFShapes));
  write_seed(nnef, "seed_unwritable.nnef", std::string(kNNEFUnwritable));
  write_seed(nnef, "seed_rank_zero.nnef", std::string(kNNEFRankZero));

  // Tensor data files: the float, integer and bool item types.
  using testsupport::nnef_tensor_file;
  const auto dat = root / "nnef_dat";
  write_seed(dat, "seed_float32.dat",
             nnef_tensor_file(NdArray::from_vector<float>({0.5f, -1.f, 2.f, 4.f, 8.f, -16.f},
                                                          Shape{1, 2, 3})));
  write_seed(dat, "seed_int8.dat", nnef_tensor_file(NdArray::from_vector<std::int8_t>({-3, 7})));
  // Ten items are no multiple of eight: packed one bit to an item, they fill one byte and two bits
  // of the next.
  write_seed(dat, "seed_bool.dat",
             nnef_tensor_file(NdArray::from_vector<bool>(
                 {true, false, true, true, false, false, true, false, true, true})));
  const std::uint16_t halves[] = {0x3c00, 0xc000};  // 1.0, -2.0
  // The size is in bytes: two items of two bytes make 4, which has to agree with the shape {2}.
  write_seed(dat, "seed_float16.dat",
             nnef_tensor_file(NdArray::from_bytes(dtypes::float16, {2}, halves, sizeof halves)));
}

// The registration is a static object, so its constructor runs at program start and the writer is
// known without a call from elsewhere.
KQ_FUZZ_SEEDS("nnef", write_nnef_seeds);

}  // namespace
}  // namespace kestrova_qnf::fuzz
