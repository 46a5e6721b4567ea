#pragma once
// Small helpers shared by the route choice and the framework routes.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/value.hpp"
#include "kestrova_qnf/driver/frameworks.hpp"
#include "kestrova_qnf/tflite_reader/tflite_importer.hpp"

namespace kestrova_qnf::route {

// Exact, case-sensitive comparisons of the whole text.
inline bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}
inline bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A Keras SavedModel directory: "fingerprint.pb", "keras_metadata.pb" and
// "saved_model.pb" all exist under the path (tried in that order).
bool holds_keras_saved_model(const std::string& path);

// The FlatBuffers file identifier of a regular file (the four bytes at offset 4: "TFL3" for
// TFLite, "QNFx" for QNF), or an empty text when the file is shorter or cannot be read.
std::string flatbuffer_identifier(const std::string& path);

// The FlatBuffers model format whose identifier `path` holds ("TFLite", "QNF"), or nullptr.
const char* identified_format(const std::string& path);
// The suffix that names a file of such a format.
const char* suffix_of_format(const std::string& format);

// Why no route takes `path`: what was looked for there and, where the path tells, what the
// user likely meant (a file whose bytes hold a known format under another name, a directory
// of model files, a ZIdud IR file in place of its prefix).
std::string explain_no_route(const std::string& path);

// What a reader is given for `subgraph_names`: absent when both lists are empty (the whole
// model).
std::optional<SubgraphNames> requested_subgraph(const SubgraphNames& subgraph_names);

// The two entries of a pair that a helper returned as a list; ValueError otherwise.
std::pair<std::string, std::string> unpack_pair(const TextList& values);

// The leading number of a version text: its first two characters read as a decimal number
// ("2.15.0" gives 2). ValueError when they are not a number.
double leading_version_number(const std::string& version);

// The TensorFlow Lite conversion with its one retry: when convert() raises an ordinary
// error, the error is dropped without a message, `switch_off` is set to false and
// convert() runs once more; an error of that second call propagates.
ModelBytes convert_with_one_retry(TFLiteConverter& converter, bool TFLiteConverter::*switch_off);

// A non-null result of an outside call; ValueError naming the call otherwise.
template <class Ptr>
Ptr not_null(Ptr ptr, const char* what) {
  if (!ptr) throw ValueError(std::string(what) + " returned nothing");
  return ptr;
}

}  // namespace kestrova_qnf::route
