/*
 * Supports the choice of a route: it recognises models by their bytes or by a directory's entries,
 * explains why a path fits no route, and prepares values that the routes need. The identifier read
 * from a file becomes a format name, and that name becomes the suffix to advise; the explanation
 * joins these with a look into the directory. The remaining helpers check option and version
 * values and run a TFLite conversion with one retry. Nothing is kept between calls, so each answer
 * reflects the file system at that moment.
 */
#include "kestrova_qnf/driver/route_helpers.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/logger.hpp"
#include "kestrova_qnf/driver/file_paths.hpp"

namespace kestrova_qnf::route {

// Returns bytes 4 to 7 of the file, where a FlatBuffers file carries its identifier. The result is
// empty when the path is not a regular file or fewer than 8 bytes can be read.
std::string flatbuffer_identifier(const std::string& path) {
  if (!paths::is_file(path)) return {};
  std::ifstream in(path, std::ios::binary);
  char head[8] = {};
  in.read(head, sizeof head);
  if (in.gcount() != static_cast<std::streamsize>(sizeof head)) return {};
  return std::string(head + 4, 4);
}

// The result is a string literal, so callers need not free it; null means that the bytes name
// neither format.
const char* identified_format(const std::string& path) {
  const std::string id = flatbuffer_identifier(path);
  if (id == "TFL3") return "TFLite";
  if (id == "QNFx") return "QNF";
  return nullptr;
}

// Every name other than "TFLite" yields ".qnf", so pass only names that identified_format can
// return.
const char* suffix_of_format(const std::string& format) {
  return format == "TFLite" ? ".tflite" : ".qnf";
}

namespace {

// Model files directly in a directory (by suffix), and ZIdud IR prefixes (a ".pb" with a
// ".npy" beside it); at most a few of each are named.
struct DirectoryContents {
  std::vector<std::string> model_files;
  std::vector<std::string> nnef_graphs;  // graph files under a name other than graph.nnef
  std::vector<std::string> zidud_prefixes;
  bool empty = true;
};

DirectoryContents look_into(const std::string& dir) {
  constexpr std::size_t kMostNamed = 5;
  constexpr std::size_t kMostRead = 10'000;
  DirectoryContents out;
  // The directory iterator gives no fixed order; the sorted set makes the message list names alike
  // on each run and also serves the .npy lookup below.
  std::set<std::string> names;
  std::error_code ec;
  std::size_t read = 0;
  // The error_code forms end the loop on a failure instead of throwing, since this only serves an
  // error message. The read limit bounds the work in a huge directory.
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator() && read < kMostRead; it.increment(ec), ++read) {
    out.empty = false;
    names.insert(it->path().filename().string());
  }
  for (const std::string& name : names) {
    const std::string path = paths::join(dir, name);
    for (const char* suffix : {".tflite", ".onnx", ".qnf", ".nnef", ".h5", ".hdf5", ".pth"}) {
      if (ends_with(name, suffix) && out.model_files.size() < kMostNamed) out.model_files.push_back(path);
    }
    // A .nnef file lands in both lists, so explain_no_route has to test nnef_graphs before
    // model_files to give the more exact advice.
    if (ends_with(name, ".nnef") && out.nnef_graphs.size() < kMostNamed) out.nnef_graphs.push_back(path);
    // For "net.pb" the last 3 characters are cut and "net.npy" is looked up. This needs the full
    // set of names, hence a second loop after the reading.
    if (ends_with(name, ".pb") && names.count(name.substr(0, name.size() - 3) + ".npy") &&
        out.zidud_prefixes.size() < kMostNamed) {
      out.zidud_prefixes.push_back(path.substr(0, path.size() - 3));
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "'" : ", '") + escape_log_text(item, 256) + "'";
  return out;
}

}  // namespace

// Finds the one cause that fits best and appends the list of what was looked for. In a directory,
// a ZIdud pair goes before an NNEF graph, and that before other model files.
std::string explain_no_route(const std::string& path) {
  const std::string shown = fmt::format("'{}'", escape_log_text(path, 1024));
  const std::string looked_for =
      "looked for a file named *.tflite, *.onnx, *.qnf, *.pb, *.h5, *.hdf5, *.pth or *.nnef, a "
      "directory holding saved_model.pb or graph.nnef, and a path prefix P with P.pb (ZIdud IR), "
      "P-symbol.json and P-0000.params (MXNet) or P.prototxt and P.caffemodel (Caffe)";
  std::string what;
  if (path == "-") {
    what = "'-' does not stand for standard input here: give the model's path";
  } else if (paths::is_dir(path)) {
    const DirectoryContents contents = look_into(path);
    if (contents.empty) {
      what = "the directory " + shown + " is empty";
    } else if (!contents.zidud_prefixes.empty()) {
      what = "the directory " + shown + " holds a ZIdud IR model: give its path prefix (" +
             joined(contents.zidud_prefixes) + "), not the directory";
    } else if (!contents.nnef_graphs.empty()) {
      // A graph file given alone would convert with made-up weights: the folder is the model
      // once its graph file has the name the converter reads.
      what = "the directory " + shown + " holds the NNEF graph file" + (contents.nnef_graphs.size() > 1 ? "s " : " ") +
             joined(contents.nnef_graphs) +
             " but no graph.nnef: name the model's graph file graph.nnef and give the directory (a model folder's "
             "graph is read from graph.nnef, its weights from the .dat files beside it)";
    } else if (!contents.model_files.empty()) {
      what = "the directory " + shown + " holds model files (" + joined(contents.model_files) +
             "): give one of them as the model";
    } else {
      what = "the directory " + shown + " holds neither saved_model.pb nor graph.nnef";
    }
  } else if (paths::is_file(path)) {
    const std::string name = std::filesystem::path(path).filename().string();
    // The bytes are asked before the suffix, so model.TFLITE with TFLite content gets the right
    // suffix as advice.
    if (const char* format = identified_format(path)) {
      what = shown + " holds " + with_article(format) + " model (its bytes carry the " + format +
             " identifier): name the file with the suffix '" + suffix_of_format(format) + "'";
    } else if (ends_with(name, ".npy")) {
      // Cuts the 4 characters of ".npy": "model.npy" becomes the prefix "model".
      const std::string prefix = path.substr(0, path.size() - 4);
      what = shown + " is the weights file of a ZIdud IR model: give its path prefix '" +
             escape_log_text(prefix, 1024) + "' (the converter reads " + escape_log_text(prefix, 1024) +
             ".pb and " + escape_log_text(prefix, 1024) + ".npy)";
    } else {
      what = "the file " + shown + " has no suffix of a format this converter reads (suffixes "
             "are case-sensitive), and its bytes carry no known identifier";
    }
  } else if (paths::exists(path)) {
    what = shown + " is neither a regular file nor a directory";
  } else {
    what = "nothing exists at " + shown + ", nor at '" + escape_log_text(path, 1024) +
           ".pb' (a ZIdud IR model's graph)";
  }
  return what + "; " + looked_for;
}

bool holds_keras_saved_model(const std::string& path) {
  for (const char* entry : {"fingerprint.pb", "keras_metadata.pb", "saved_model.pb"}) {
    if (!paths::exists(paths::join(path, entry))) return false;
  }
  return true;
}

// One non-empty side is enough for a request; nullopt stands for the whole model.
std::optional<SubgraphNames> requested_subgraph(const SubgraphNames& subgraph_names) {
  if (subgraph_names.first.empty() && subgraph_names.second.empty()) return std::nullopt;
  return subgraph_names;
}

// Accepts exactly two values; both size checks must precede the indexing.
std::pair<std::string, std::string> unpack_pair(const TextList& values) {
  if (values.size() > 2) throw ValueError("too many values to unpack (expected 2)");
  if (values.size() < 2) {
    throw ValueError("not enough values to unpack (expected 2, got " +
                     std::to_string(values.size()) + ")");
  }
  return {values[0], values[1]};
}

// Reads only the first two characters: "1.13" gives "1." and so 1, "10.2" gives 10, and "2a"
// throws ValueError.
double leading_version_number(const std::string& version) {
  const std::string head = version.substr(0, 2);
  // Surrounding blanks are allowed, as a decimal number reader allows them.
  const auto first = head.find_first_not_of(" \t\n\r\f\v");
  const auto last = head.find_last_not_of(" \t\n\r\f\v");
  const std::string digits =
      first == std::string::npos ? std::string() : head.substr(first, last - first + 1);
  bool plain = !digits.empty();
  for (char c : digits) plain = plain && ((c >= '0' && c <= '9') || c == '.');
  // Admitting only digits and dots keeps out signs, which strtod would take. The end check then
  // refuses "..", where nothing is parsed.
  if (plain && digits != ".") {
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(digits.c_str(), &end);
    if (errno == 0 && end == digits.c_str() + digits.size()) return value;
  }
  throw ValueError("could not convert string to float: '" + head + "'");
}

// The caller picks, by member pointer, the setting to turn off for the second attempt; it stays
// off in the converter afterwards.
ModelBytes convert_with_one_retry(TFLiteConverter& converter, bool TFLiteConverter::*switch_off) {
  ModelBytes model;
  bool failed = false;
  try {
    model = converter.convert();
  } catch (const std::exception&) {
    failed = true;  // dropped without a message
  }
  // The retry runs outside the handler, so its own exception reaches the caller. A null result is
  // no exception and causes no retry.
  if (failed) {
    converter.*switch_off = false;
    model = converter.convert();
  }
  return not_null(std::move(model), "The TensorFlow Lite conversion");
}

}  // namespace kestrova_qnf::route
