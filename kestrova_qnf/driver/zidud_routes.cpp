// The routes that end in the ZIdud reader: PyTorch, ZIdud IR, MXNet and Caffe models.

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/driver/file_paths.hpp"
#include "kestrova_qnf/driver/kestrova_optimizer.hpp"
#include "kestrova_qnf/driver/route_helpers.hpp"

namespace kestrova_qnf {

// Turns a model path into an importer by way of a ZIdud IR path prefix. A route first looks up the
// reader, then obtains the prefix, and last calls the reader with the prefix, default_shape and
// the user ops. PyTorch, MXNet and Caffe models get their prefix from convert_to_zidud, the latter
// two through the shared convert_model, while an IR model gets it from get_zidud_model. importer
// is assigned last, so an exception on the way leaves it as it was.
void KestrovaOptimizer::import_pytorch_model(const std::string& filename, const UserOps& user_ops) {
  const auto& make = load_reader(environment_.readers.zidud, kZIdudReader);
  // Compared as text, so 0.4.0.post2 is refused just as 0.4.1 is. The test stands before the
  // conversion, which therefore runs under no other version.
  if (environment_.frameworks.require_torch_version() != "0.4.0") {
    throw AssertionFailure(
        "ZIdud only supports PyTorch 0.4.0. Please downgrade pytorch to version 0.4.0 and "
        "torchvision to 0.2.1");
  }
  // A PyTorch model is a single file, so the second file argument is empty.
  const std::string prefix =
      environment_.utils->convert_to_zidud(default_shape, "pytorch", filename, "");
  importer = make(prefix, default_shape, user_ops);
}

void KestrovaOptimizer::import_zidud_model(const std::string& filename, const UserOps& user_ops) {
  const auto& make = load_reader(environment_.readers.zidud, kZIdudReader);
  const std::string prefix = environment_.utils->get_zidud_model(filename);
  // Missing weights only cause a warning: the reader is still called with the same prefix.
  if (!paths::is_file(prefix + ".npy")) {
    print_warning("No weights were found: '" + prefix +
                  ".npy' is not a file. The weights are made up of random values, and the "
                  "written file does not compute the model. To convert with weights, put the "
                  "weights file beside the graph as " + prefix + ".npy (the model is its path "
                  "prefix: " + prefix + ".pb and " + prefix + ".npy)");
  }
  importer = make(prefix, default_shape, user_ops);
}

namespace {
// A model that its framework turns into ZIdud IR from two files, which the model's getter
// names as a pair.
struct ConvertedModel {
  Framework framework;
  const char* name;
  // A pointer to member, so that convert_model can call either getter on the ModelUtils it is
  // given.
  TextList (ModelUtils::*files)(const std::string& path);
  bool network_file_second;  // the pair is (weights, network) rather than (network, weights)
};
constexpr ConvertedModel kMXNetModel{Framework::mxnet, "mxnet", &ModelUtils::get_mxnet_model, true};
constexpr ConvertedModel kCaffeModel{Framework::caffe, "caffe", &ModelUtils::get_caffe_model,
                                     false};

// The IR prefix of such a model; the framework must be importable.
std::string convert_model(const ConvertedModel& kind, const Frameworks& frameworks,
                          ModelUtils& utils, const IntList& default_shape,
                          const std::string& filename) {
  // Comes before the getter, so a missing framework is reported ahead of a wrong file list.
  frameworks.require(kind.framework);
  auto [first, second] = route::unpack_pair((utils.*kind.files)(filename));
  // From here on first is the network file for both kinds: (m-0000.params, m-symbol.json) is
  // turned round, (m.prototxt, m.caffemodel) stays.
  if (kind.network_file_second) std::swap(first, second);
  return utils.convert_to_zidud(default_shape, kind.name, first, second);
}
}  // namespace

void KestrovaOptimizer::import_mxnet_model(const std::string& filename, const UserOps& user_ops) {
  const auto& make = load_reader(environment_.readers.zidud, kZIdudReader);
  importer = make(convert_model(kMXNetModel, environment_.frameworks, *environment_.utils,
                                default_shape, filename),
                  default_shape, user_ops);
}

void KestrovaOptimizer::import_caffe_model(const std::string& filename, const UserOps& user_ops) {
  const auto& make = load_reader(environment_.readers.zidud, kZIdudReader);
  importer = make(convert_model(kCaffeModel, environment_.frameworks, *environment_.utils,
                                default_shape, filename),
                  default_shape, user_ops);
}

}  // namespace kestrova_qnf
