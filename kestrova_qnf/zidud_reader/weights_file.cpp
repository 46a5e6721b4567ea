/*
 * Turns a weights file's bytes into a WeightsDict. The array header is checked first, so a file
 * that does not declare a 0-d object array is refused before its pickle stream runs. The object
 * the stream leaves is then checked level by level and unpacked into ordinary maps, because the
 * header alone says nothing about what the stream builds. A failed check here throws a ValueError
 * that names the file.
 */
#include "kestrova_qnf/zidud_reader/weights_file.hpp"

#include <fmt/format.h>

#include "kestrova_qnf/core/array_file.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/logger.hpp"
#include "kestrova_qnf/core/model_file.hpp"
#include "kestrova_qnf/zidud_reader/pickle_machine.hpp"

namespace kestrova_qnf::zidud {

namespace {

// Largest weights file read (bytes).
constexpr std::uint64_t kMaxWeightsFileBytes = std::uint64_t{16} << 30;

WeightsDict to_weights(const pickle::Object& top, const std::string& what) {
  using Kind = pickle::Object::Kind;
  // Does not return, so the code after each check may rely on what it tested.
  auto fail = [&](const std::string& message) -> void {
    throw ValueError(what + " does not hold a weights dictionary: " + message);
  };
  if (top.kind != Kind::array || !top.object_array || !top.shape.empty()) {
    fail("its object is not a 0-d object array");
  }
  const pickle::Object& dict = *top.object_items->items.at(0);
  if (dict.kind != Kind::dict) fail("the array's item is not a dictionary");
  WeightsDict out;
  for (const auto& [node, roles] : dict.dict) {
    if (roles->kind != Kind::dict) fail("the entry '" + escape_log_text(node, 200) + "' is not a dictionary");
    // Made before the roles are read, so a node with an empty role dictionary still appears in the
    // result.
    auto& entry = out[node];
    for (const auto& [role, value] : roles->dict) {
      // An array that _reconstruct made but BUILD gave no state has no contents yet, so it is
      // refused too.
      if (value->kind != Kind::array || value->object_array || !value->built) {
        fail(fmt::format("'{}' / '{}' is not a numeric array", escape_log_text(node, 200),
                         escape_log_text(role, 200)));
      }
      entry.emplace(role, value->array);
    }
  }
  return out;
}

}  // namespace

WeightsDict read_weights(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes,
                         const std::string& what) {
  const array_file::Opening file = array_file::read_header(bytes, what);
  const array_file::Header& header = file.header;
  if (header.descr != "|O" && header.descr != "|O4" && header.descr != "|O8") {
    throw ValueError(what + " holds an array of type '" + escape_log_text(header.descr, 32) +
                     "', not a weights dictionary (an object array)");
  }
  if (!header.shape.empty()) {
    throw ValueError(what + " holds an array of " + std::to_string(header.shape.size()) +
                     " dimensions, not a weights dictionary (a 0-d object array)");
  }
  const auto stream = bytes.subspan(file.data_offset);
  // Byte strings and arrays may view the stream, so run() is handed the owner that keeps it alive.
  const pickle::Ref top = pickle::run(std::move(owner), stream, what);
  return to_weights(*top, what);
}

WeightsDict load_weights_file(const std::string& path) {
  const FileContents file = read_model_file(path, "ZIdud weights", kMaxWeightsFileBytes);
  return read_weights(file.data, file.bytes(), "The weights file '" + path + "'");
}

}  // namespace kestrova_qnf::zidud
