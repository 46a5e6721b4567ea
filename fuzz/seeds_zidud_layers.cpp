// ZIdud seeds of the layer importers: graphs that use them (read without weights, so their
// weights are drawn at random), and weights files for the layers of the weights target's
// graph (zidud_npy_fuzz.cpp) in pickle protocols 2 to 4.
#include "fuzz/seeds.hpp"
#include "testsupport/zidud_layer_models.hpp"

namespace kestrova_qnf::fuzz {
namespace {

// Weights of the layers "conv" (3x3, 2 -> 4 channels, bias), "bn" and "fc" (64 -> 3, bias).
testsupport::ZIdudWeights layer_weights() {
  auto ramp = [](Shape shape) {
    std::vector<double> v(static_cast<std::size_t>(checked_numel(shape)));
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.125 * static_cast<double>(i % 9) - 0.5;
    return NdArray::from_doubles(dtypes::float32, v, shape);
  };
  testsupport::ZIdudWeights w;
  w["conv"]["weights"] = ramp({3, 3, 2, 4});
  w["conv"]["bias"] = ramp({4});
  w["bn"]["scale"] = NdArray::full(dtypes::float32, {4}, 2);
  w["bn"]["bias"] = ramp({4});
  w["bn"]["mean"] = ramp({4});
  w["bn"]["var"] = NdArray::full(dtypes::float64, {4}, 0.5);
  w["fc"]["weights"] = ramp({64, 3});
  w["fc"]["bias"] = ramp({3});
  return w;
}

void write_zidud_layer_seeds(const std::filesystem::path& root) {
  namespace ts = testsupport;
  write_seed(root / "zidud", "seed_layers_classifier.pb", ts::zidud_classifier(false).graph_bytes());
  write_seed(root / "zidud", "seed_layers_zoo.pb", ts::zidud_layer_zoo().graph_bytes());
  write_seed(root / "zidud", "seed_layers_gru.pb", ts::zidud_gru_model().graph_bytes());
  write_seed(root / "zidud", "seed_layers_detection.pb", ts::zidud_detection_model().graph_bytes());
  write_seed(root / "zidud", "seed_layers_pad_conv_chain.pb", ts::zidud_pad_conv_chain(false).graph_bytes());
  for (const int protocol : {2, 3, 4}) {
    write_seed(root / "zidud_npy", "seed_layers_p" + std::to_string(protocol) + ".npy",
               ts::npy_weights_bytes(layer_weights(), {.protocol = protocol, .numpy2_names = protocol == 4}));
  }
}

KQ_FUZZ_SEEDS("zidud_layers", write_zidud_layer_seeds);

}  // namespace
}  // namespace kestrova_qnf::fuzz
