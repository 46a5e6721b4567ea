#pragma once
// The FlatBuffers builder of one QNF file.
//
// The plain builder finishes a buffer without checks of its own: BetterBuilder adds the
// finish with a four-character file identifier (root offset at bytes 0-3, identifier at
// bytes 4-7), stores every scalar field that a writer adds even when it equals the
// schema default, and refuses to grow past the largest buffer FlatBuffers can address
// with a clear ValueError instead of the library's assertion.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/model_writer/writer_types.hpp"

namespace kestrova_qnf {

// The bytes of a finished file. Owns the builder's buffer, so handing the file out copies
// nothing.
class FileBytes {
 public:
  FileBytes() = default;
  explicit FileBytes(flatbuffers::DetachedBuffer buffer) : buffer_(std::move(buffer)) {}
  const std::uint8_t* data() const { return buffer_.data(); }
  std::size_t size() const { return buffer_.size(); }
  bool empty() const { return buffer_.size() == 0; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size(); }
  std::uint8_t operator[](std::size_t i) const { return data()[i]; }
  // A copy, for callers that keep the bytes in a vector of their own.
  std::vector<std::uint8_t> to_vector() const { return {begin(), end()}; }
  friend bool operator==(const FileBytes& a, const FileBytes& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  flatbuffers::DetachedBuffer buffer_;
};

class BetterBuilder : public flatbuffers::FlatBufferBuilder {
 public:
  static constexpr std::size_t FILEIDENTIFIER_LENGTH = 4;
  // The largest buffer FlatBuffers offsets can address.
  static constexpr std::size_t kMaxBufferSize = FLATBUFFERS_MAX_BUFFER_SIZE;
  // Room kept free beyond each checked write: the tables, vtables, length prefixes and
  // alignment padding written between two checked writes stay well below it.
  static constexpr std::size_t kRoomSlack = std::size_t{64} << 10;

  // `max_size` lowers the size limit (tests); the writer keeps the default.
  explicit BetterBuilder(std::size_t initial_size = 0, std::size_t max_size = kMaxBufferSize);

  // Raises ValueError when writing `bytes` more would take the buffer past its limit.
  void require_room(std::size_t bytes) const;

  // Finishes the buffer with `root_table` as root and the identifier `fid`, which must be
  // four ASCII characters ("fid must be 4 chars" otherwise; nothing is written then).
  template <class T>
  void FinishWithFileIdentifierx(flatbuffers::Offset<T> root_table,
                                 std::optional<std::string_view> fid) {
    const std::string id = checked_identifier(fid);
    require_room(2 * FILEIDENTIFIER_LENGTH);
    Finish(root_table, id.c_str());
  }

  // The finished buffer's bytes (a copy).
  std::vector<std::uint8_t> Output() const;
  // The finished buffer itself; the builder is empty afterwards.
  FileBytes ReleaseFile();

 private:
  static std::string checked_identifier(std::optional<std::string_view> fid);

  std::size_t max_size_;
};

}  // namespace kestrova_qnf
