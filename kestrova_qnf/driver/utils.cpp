/*
 * Tells whether a path holds a model of a given kind, builds the file names that belong to a model
 * prefix, and ends each framework conversion in an error. The logic sits in the free functions of
 * utils, and the ModelUtils methods only pass their arguments on. The MXNet and Caffe probes take
 * their file names from the matching get functions, so a naming change there reaches both.
 */
#include "kestrova_qnf/driver/utils.hpp"

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/driver/file_paths.hpp"

namespace kestrova_qnf {

namespace {
// The size test comes first because the unsigned subtraction would wrap for a text shorter than
// the suffix. For "a.nnef" and ".nnef" the comparison starts at index 1; a text equal to the
// suffix also matches.
bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The converters drive an outside framework: without it they end in its missing-framework
// error; the framework-side converters themselves are not part of this build either.
[[noreturn]] void needs_framework(Framework framework, const std::string& converter) {
  // If this call returns, the throw below still ends the function, which keeps the [[noreturn]]
  // promise and lets callers with a return type omit a return statement.
  installed_frameworks().require(framework);
  throw ModuleNotFoundError("No module named '" + converter + "'",
                            "the " + converter + " converter is not part of this build");
}

// Pairs the framework name a caller passes with the value that needs_framework requires.
struct ZIdudFramework {
  const char* name;
  Framework framework;
};
constexpr ZIdudFramework kZIdudFrameworks[] = {
    {"pytorch", Framework::torch}, {"mxnet", Framework::mxnet}, {"caffe", Framework::caffe}};
}  // namespace

namespace utils {

bool saved_model_exists(const std::string& path) {
  return paths::is_dir(path) && paths::is_file(paths::join(path, "saved_model.pb"));
}

bool nnef_model_exists(const std::string& path) {
  // A directory is judged by its content alone: one named "net.nnef" without a graph.nnef inside
  // gives false and never reaches the suffix test.
  if (paths::is_dir(path)) return paths::is_file(paths::join(path, "graph.nnef"));
  return ends_with(path, ".nnef") && paths::is_file(path);
}

// The extension is appended, not replaced: "out/net" looks for "out/net.pb", but "out/net.pb"
// looks for "out/net.pb.pb".
bool zidud_model_exists(const std::string& path) { return paths::is_file(path + ".pb"); }

bool mxnet_model_exists(const std::string& path) {
  const TextList files = get_mxnet_model(path);
  // Both files must exist; a checkpoint with only its symbol file does not count.
  return paths::is_file(files[0]) && paths::is_file(files[1]);
}

bool caffe_model_exists(const std::string& path) {
  const TextList files = get_caffe_model(path);
  return paths::is_file(files[0]) && paths::is_file(files[1]);
}

ModelBytes graph_def_from_saved_model(const IntList&, const std::string&,
                                      const SavedModelConversion&) {
  needs_framework(Framework::tensorflow, "SavedModel to TFLite");
}

ModelBytes graph_def_from_tfhub_model(const IntList&, const std::string&,
                                      const SavedModelConversion&) {
  needs_framework(Framework::tensorflow, "TensorFlow Hub to TFLite");
}

std::string convert_to_zidud(const IntList&, const std::string& framework, const std::string&,
                             const std::string&) {
  // A matching row always ends in a throw, so the line after the loop is reached only for a name
  // outside the table, such as "tensorflow".
  for (const auto& row : kZIdudFrameworks) {
    if (framework == row.name) needs_framework(row.framework, framework + " to ZIdud IR");
  }
  throw ValueError("Unknown framework for the ZIdud IR conversion: " + framework);
}

// The path is already the prefix that zidud_model_exists extends with ".pb", so it passes through
// unchanged.
std::string get_zidud_model(const std::string& path) { return path; }

// Callers rely on position: parameters first, symbols second. The epoch is fixed at 0000, so
// "ck/net" gives "ck/net-0000.params", and a file saved as "ck/net-0010.params" is not found.
TextList get_mxnet_model(const std::string& path) {
  return {path + "-0000.params", path + "-symbol.json"};
}

// The order is the reverse of get_mxnet_model: the network definition comes first and the weights
// second.
TextList get_caffe_model(const std::string& path) {
  return {path + ".prototxt", path + ".caffemodel"};
}

}  // namespace utils

bool ModelUtils::saved_model_exists(const std::string& path) {
  // The utils:: qualifier is needed here and in the methods below: the bare name would find this
  // member and call itself without end.
  return utils::saved_model_exists(path);
}
bool ModelUtils::nnef_model_exists(const std::string& path) {
  return utils::nnef_model_exists(path);
}
bool ModelUtils::zidud_model_exists(const std::string& path) {
  return utils::zidud_model_exists(path);
}
// Overriding get_mxnet_model does not affect this probe, which reaches the free function; a
// substitute with other file names must override both.
bool ModelUtils::mxnet_model_exists(const std::string& path) {
  return utils::mxnet_model_exists(path);
}
bool ModelUtils::caffe_model_exists(const std::string& path) {
  return utils::caffe_model_exists(path);
}
ModelBytes ModelUtils::graph_def_from_saved_model(const IntList& default_shape,
                                                  const std::string& path,
                                                  const SavedModelConversion& options) {
  return utils::graph_def_from_saved_model(default_shape, path, options);
}
ModelBytes ModelUtils::graph_def_from_tfhub_model(const IntList& default_shape,
                                                  const std::string& path,
                                                  const SavedModelConversion& options) {
  return utils::graph_def_from_tfhub_model(default_shape, path, options);
}
std::string ModelUtils::convert_to_zidud(const IntList& default_shape, const std::string& framework,
                                         const std::string& network_file,
                                         const std::string& weights_file) {
  return utils::convert_to_zidud(default_shape, framework, network_file, weights_file);
}
std::string ModelUtils::get_zidud_model(const std::string& path) {
  return utils::get_zidud_model(path);
}
TextList ModelUtils::get_mxnet_model(const std::string& path) {
  return utils::get_mxnet_model(path);
}
TextList ModelUtils::get_caffe_model(const std::string& path) {
  return utils::get_caffe_model(path);
}

}  // namespace kestrova_qnf
