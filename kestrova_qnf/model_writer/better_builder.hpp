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
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/ndarray.hpp"
#include "kestrova_qnf/model_writer/writer_types.hpp"

namespace kestrova_qnf {

// Elements that stand in a finished file but have not been laid out in its buffer yet: a
// deferred transposition (see deferred_transpose), laid out when the file is written.
struct DeferredElements {
  std::size_t from_end = 0;  // distance of the first byte from the end of the buffer
  NdArray elements;
};

// The bytes of a finished file. Owns the builder's buffer, so handing the file out copies
// nothing. Large re-laid weights may still be deferred: write_to lays them out piece by
// piece on their way to the file, so they are never held whole; any other access to the
// bytes lays them out in the buffer first.
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(flatbuffers::DetachedBuffer buffer, std::vector<DeferredElements> deferred);
  const std::uint8_t* data() const {
    if (!deferred_.empty()) lay_out_deferred();
    return buffer_.data();
  }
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
  // The buffer with its tables, vectors' lengths and every element not deferred in place:
  // enough for the FlatBuffers verifier, which reads no element of a vector of numbers.
  // The deferred elements' bytes are unspecified here.
  const std::uint8_t* tables() const { return buffer_.data(); }
  // Writes the file's bytes to `out` in order.
  void write_to(std::ostream& out) const;

 private:
  void lay_out_deferred() const;

  flatbuffers::DetachedBuffer buffer_;
  mutable std::vector<DeferredElements> deferred_;  // by position; emptied once laid out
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

  // A vector of the elements of `a` (element type T, which must be a's storage type)
  // whose bytes are laid out only when the file is written.
  template <class T>
  flatbuffers::Offset<flatbuffers::Vector<T>> CreateDeferredVector(const NdArray& a) {
    T* elements = nullptr;
    const auto vector = CreateUninitializedVector(static_cast<std::size_t>(a.size()), &elements);
    note_deferred(reinterpret_cast<const std::uint8_t*>(elements), a);
    return vector;
  }

  // The finished buffer's bytes (a copy). The writer's tests read a buffer back through it;
  // the writer itself takes ReleaseFile().
  std::vector<std::uint8_t> Output();
  // The finished buffer itself; the builder is empty afterwards.
  FileBytes ReleaseFile();

 private:
  static std::string checked_identifier(std::optional<std::string_view> fid);
  void note_deferred(const std::uint8_t* first, const NdArray& a);
  void lay_out_deferred();

  std::size_t max_size_;
  std::vector<DeferredElements> deferred_;
};

}  // namespace kestrova_qnf
