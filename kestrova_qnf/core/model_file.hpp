#pragma once
// Loading model files, shared by every reader.
//
// A model file is read whole into one buffer of its own (a large one on huge pages, see
// buffers.hpp; a reader's edits never reach the file), so weights can be viewed where they
// lie in it for the rest of the conversion. Only regular files are read: a directory,
// FIFO, socket or device is refused
// before it is opened, so a conversion never blocks on a pipe. Every byte loaded counts as
// model input for the conversion's allocation budget.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kestrova_qnf {

struct FileContents {
  std::shared_ptr<std::byte[]> data;
  std::size_t size = 0;

  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(data.get()), size};
  }
};

// Reads the file at `path`. `kind` names the format in messages ("TFLite model").
// FileNotFoundError when nothing is at the path; ValueError for a directory or another
// non-regular file, a file larger than max_bytes, or a failed read.
FileContents read_model_file(const std::string& path, std::string_view kind,
                             std::uint64_t max_bytes);

// Whether `path` names a regular file (symbolic links followed).
bool is_regular_file(const std::string& path);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool valid_utf8(std::string_view text);

// Length in bytes of the well-formed UTF-8 sequence that starts at text[i] (i < size), or 0
// when none starts there.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

}  // namespace kestrova_qnf
