// The routes that end in the ZIdud reader: PyTorch, ZIdud IR, MXNet and Caffe models.

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/optimizer/file_paths.hpp"
#include "kestrova_qnf/optimizer/kestrova_optimizer.hpp"
#include "kestrova_qnf/optimizer/route_helpers.hpp"

namespace kestrova_qnf {

// Checks come before work: the reader and the torch version are settled before the conversion
// starts. The importer is assigned last, so a throw at an earlier step leaves the previous one in
// place.
void KestrovaOptimizer::import_pytorch_model(const std::string& filename,
                                             const UserOps& user_ops) {
  const auto& make = load_reader(environment_.readers.zidud, kZIdudReader);
  // The match is on the exact string: "0.4.0" passes, while "0.4.1" throws.
  if (environment_.frameworks.require_torch_version() != "0.4.0") {
    throw AssertionFailure(
        "ZIdud only supports PyTorch 0.4.0. Please downgrade pytorch to version 0.4.0 and "
        "torchvision to 0.2.1");
  }
  const std::string prefix =
      environment_.utils->convert_to_zidud(default_shape, "pytorch", filename, "");
  // The same default_shape goes to the conversion and to the reader, so both work from one input
  // shape.
  importer = make(prefix, default_shape, user_ops);
}

void KestrovaOptimizer::import_zidud_model(const std::string& filename, const UserOps& user_ops) {
  const auto& make = load_reader(environment_.readers.zidud, kZIdudReader);
  const std::string prefix = environment_.utils->get_zidud_model(filename);
  // Weights are optional on this route: for prefix "net" a missing "net.npy" only prints the
  // warning, and the reader is still built from "net".
  if (!paths::is_file(prefix + ".npy")) {
    print_line("Warning! No weights were found. Converting without weights.");
  }
  importer = make(prefix, default_shape, user_ops);
}

void KestrovaOptimizer::import_mxnet_model(const std::string& filename, const UserOps& user_ops) {
  const auto& make = load_reader(environment_.readers.zidud, kZIdudReader);
  environment_.frameworks.require(Framework::mxnet);
  // The pair arrives as params, then json, but convert_to_zidud takes the json first; swapping the
  // names here would pass the files in the wrong order.
  const auto [params_file, json_file] =
      route::unpack_pair(environment_.utils->get_mxnet_model(filename));
  const std::string prefix =
      environment_.utils->convert_to_zidud(default_shape, "mxnet", json_file, params_file);
  importer = make(prefix, default_shape, user_ops);
}

void KestrovaOptimizer::import_caffe_model(const std::string& filename, const UserOps& user_ops) {
  const auto& make = load_reader(environment_.readers.zidud, kZIdudReader);
  environment_.frameworks.require(Framework::caffe);
  // Unlike the MXNet pair, this one already has the order the conversion takes: proto first, then
  // the caffe model.
  const auto [proto_file, caffe_model_file] =
      route::unpack_pair(environment_.utils->get_caffe_model(filename));
  const std::string prefix =
      environment_.utils->convert_to_zidud(default_shape, "caffe", proto_file, caffe_model_file);
  importer = make(prefix, default_shape, user_ops);
}

}  // namespace kestrova_qnf
