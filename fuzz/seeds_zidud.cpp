// ZIdud seeds: an IR graph file, and weights files in pickle protocols 2 to 4.
#include "fuzz/seeds.hpp"
#include "testsupport/zidud_model_builder.hpp"

namespace kestrova_qnf::fuzz {
namespace {

// ZIdud IR graphs: inputs, identities, constants of both kinds, an operator without
// importer, a consumer before its producer.
std::string zidud_graph() {
  namespace ts = testsupport;
  ts::ZIdudModelBuilder b;
  b.op("late_user", "Custom", {"late:0"}, {1, 4});
  b.data_input("image", {1, 4});
  b.op("image/read", "Identity", {"image"}, {1, 4});
  b.op("late", "Identity", {"image/read"}, {1, 4});
  b.const_float("k", {2, 2}, {1, 2, 3, 4});
  auto& list = ts::attr_tensor(b.node("fill", "Const"), "value");
  list.set_dtype(zidud_ir::DT_INT32);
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
  testsupport::ZIdudWeights w;
  w["conv"]["weights"] = NdArray::from_doubles(dtypes::float32, {1, 2, 3, 4, 5, 6}, Shape{1, 2, 3});
  w["conv"]["bias"] = NdArray::from_doubles(dtypes::float64, {0.5, -1});
  w["bn/1"]["mean"] = NdArray::from_ints(dtypes::int16, {7, 8});
  w["bn/1"]["var"] = NdArray::zeros(dtypes::float32, {0});
  return testsupport::npy_weights_bytes(w, {.protocol = protocol, .numpy2_names = protocol == 4});
}

void write_zidud_seeds(const std::filesystem::path& root) {
  write_seed(root / "zidud", "seed_graph.pb", zidud_graph());
  for (const int protocol : {2, 3, 4}) {
    write_seed(root / "zidud_npy", "seed_p" + std::to_string(protocol) + ".npy",
               zidud_weights(protocol));
  }
}

KQ_FUZZ_SEEDS("zidud", write_zidud_seeds);

}  // namespace
}  // namespace kestrova_qnf::fuzz
