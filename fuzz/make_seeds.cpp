// Writes the seed inputs of the fuzz targets into fuzz/corpus/<format>/ (run from the
// repository root after a build; the files are checked in). Small models made with the
// test model builders, so the fuzzer starts from inputs that convert.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "testsupport/example_models.hpp"
#include "testsupport/zidud_model_builder.hpp"

namespace {
template <class Bytes>
void write_seed(const std::filesystem::path& dir, const std::string& name, const Bytes& bytes) {
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  std::printf("%s (%zu bytes)\n", (dir / name).string().c_str(), bytes.size());
}

// ZIdud IR graphs: inputs, identities, constants of both kinds, an operator without
// importer, a consumer before its producer.
std::string zidud_graph() {
  namespace ts = kestrova_qnf::testsupport;
  ts::ZIdudModelBuilder b;
  b.op("late_user", "Custom", {"late:0"}, {1, 4});
  b.data_input("image", {1, 4});
  b.op("image/read", "Identity", {"image"}, {1, 4});
  b.op("late", "Identity", {"image/read"}, {1, 4});
  b.const_float("k", {2, 2}, {1, 2, 3, 4});
  auto& list = ts::attr_tensor(b.node("fill", "Const"), "value");
  list.set_dtype(kestrova_qnf::zidud_ir::DT_INT32);
  ts::set_tensor_shape(*list.mutable_tensor_shape(), {2, 3});
  list.add_int_val(5);
  auto& u = b.op("u", "Custom", {"late_user", "k", "^fill"}, {1, 4});
  ts::set_attr_ints(u, "axes", {1});
  ts::set_attr_string(u, "mode", "x");
  b.op("out", "IdentityN", {"u", "fill"}, {1, 4});
  return b.graph_bytes();
}

// A weights file under `protocol`: arrays of several types and shapes.
std::vector<std::uint8_t> zidud_weights(int protocol) {
  using namespace kestrova_qnf;
  zidud::WeightsDict w;
  w["conv"]["weights"] = NdArray::from_doubles(dtypes::float32, {1, 2, 3, 4, 5, 6}, Shape{1, 2, 3});
  w["conv"]["bias"] = NdArray::from_doubles(dtypes::float64, {0.5, -1});
  w["bn/1"]["mean"] = NdArray::from_ints(dtypes::int16, {7, 8});
  w["bn/1"]["var"] = NdArray::zeros(dtypes::float32, {0});
  return testsupport::npy_weights_bytes(w, {.protocol = protocol, .numpy2_names = protocol == 4});
}
}  // namespace

int main(int argc, char** argv) {
  namespace ts = kestrova_qnf::testsupport;
  const std::filesystem::path root = argc > 1 ? argv[1] : "fuzz/corpus";
  const auto tflite = root / "tflite";
  write_seed(tflite, "seed_all_operators.tflite", *ts::all_operators_model());
  write_seed(tflite, "seed_mobilenet_int8.tflite",
             *ts::mobilenet_v1({.alpha = 0.25f, .resolution = 32, .classes = 10, .int8 = true}));
  write_seed(tflite, "seed_conv_stack.tflite",
             *ts::conv_stack({.channels = 4, .depth = 3, .spatial = 8}));
  write_seed(root / "zidud", "seed_graph.pb", zidud_graph());
  for (const int protocol : {2, 3, 4}) {
    write_seed(root / "zidud_npy", "seed_p" + std::to_string(protocol) + ".npy", zidud_weights(protocol));
  }
  return 0;
}
