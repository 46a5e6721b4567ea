#pragma once
// The table view and the root helpers shared by the TFLite schema table modules.
//
// A Table reads one table in place inside a FlatBuffers buffer that it shares with its
// caller (the buffer stays alive as long as any view of it). Every position it reads is
// taken from the buffer, so every read is checked first: a read that would leave the
// buffer is an IndexError, never an out-of-bounds access. Reads go through memcpy, so a
// table may sit at any byte position.

#include <flatbuffers/flatbuffers.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/ndarray.hpp"

namespace kestrova_qnf::tflite {

// A caller's buffer, shared, never copied.
using Buffer = std::shared_ptr<const std::vector<std::uint8_t>>;

inline std::span<const std::uint8_t> buffer_bytes(const Buffer& buf) {
  if (!buf) return {};
  return {buf->data(), buf->size()};
}

// IndexError unless `count` bytes at `pos` lie inside the buffer.
inline void require_inside(const Buffer& buf, std::uint64_t pos, std::uint64_t count) {
  const std::uint64_t size = buffer_bytes(buf).size();
  if (pos > size || count > size - pos) {
    throw IndexError(fmt::format("reading {} bytes at position {} goes outside the buffer of {} bytes",
                                 count, pos, size));
  }
}

// The little-endian scalar of type T at byte `pos`.
template <class T>
T read_scalar(const Buffer& buf, std::uint64_t pos) {
  require_inside(buf, pos, sizeof(T));
  T value;
  std::memcpy(&value, buffer_bytes(buf).data() + pos, sizeof(T));
  return flatbuffers::EndianScalar(value);
}

class Table {
 public:
  Table(Buffer buf, std::size_t pos) : Bytes(std::move(buf)), Pos(pos) {}

  // The offset inside the table of the field at byte `vtableOffset` of its vtable; 0 when
  // the table does not carry the field (also when the vtable is shorter).
  flatbuffers::voffset_t Offset(flatbuffers::voffset_t vtableOffset) const {
    const auto soffset = Get<flatbuffers::soffset_t>(Pos);
    const std::int64_t vtable = static_cast<std::int64_t>(Pos) - soffset;
    if (vtable < 0) {
      throw IndexError(fmt::format("vtable of the table at position {} lies before the buffer", Pos));
    }
    const auto vtable_pos = static_cast<std::uint64_t>(vtable);
    const auto vtable_end = Get<flatbuffers::voffset_t>(vtable_pos);
    if (vtableOffset < vtable_end) return Get<flatbuffers::voffset_t>(vtable_pos + vtableOffset);
    return 0;
  }

  // The string whose offset is stored at absolute position `off`.
  std::string String(std::uint64_t off) const {
    off += Get<flatbuffers::uoffset_t>(off);
    const std::uint32_t length = Get<flatbuffers::uoffset_t>(off);
    const std::uint64_t start = off + sizeof(flatbuffers::uoffset_t);
    require_inside(Bytes, start, length);
    const auto* data = reinterpret_cast<const char*>(buffer_bytes(Bytes).data() + start);
    return std::string(data, length);
  }

  // The element count of the vector whose offset is the field at table offset `off`.
  std::uint32_t VectorLen(std::uint64_t off) const {
    off += Pos;
    off += Get<flatbuffers::uoffset_t>(off);
    return Get<flatbuffers::uoffset_t>(off);
  }

  // The absolute position of the first element of the vector at table offset `off`.
  std::uint64_t Vector(std::uint64_t off) const {
    off += Pos;
    return off + Get<flatbuffers::uoffset_t>(off) + sizeof(flatbuffers::uoffset_t);
  }

  template <class T>
  T Get(std::uint64_t pos) const {
    return read_scalar<T>(Bytes, pos);
  }

  // The vector at table offset `off` as a one-dimensional array viewing the buffer.
  template <class T>
  NdArray GetVectorAsArray(std::uint64_t off) const {
    const std::uint64_t start = Vector(off);
    const std::uint64_t nbytes = std::uint64_t{VectorLen(off)} * sizeof(T);
    require_inside(Bytes, start, nbytes);
    return NdArray::view(Bytes, buffer_bytes(Bytes).data() + start, nbytes, dtype_of<T>(),
                         {static_cast<std::int64_t>(nbytes / sizeof(T))});
  }

  Buffer Bytes;
  std::size_t Pos;
};

// The table view of an object that Init bound; AttributeError for one never bound.
inline const Table& bound_table(const std::optional<Table>& tab, const char* class_name) {
  if (!tab) {
    throw AttributeError(fmt::format(
        "{0} object is not bound to a buffer: call Init or GetRootAs{0} first", class_name));
  }
  return *tab;
}

// Reads the root offset stored at byte `offset` of `buf` and binds a new T to the table
// it points at; the root offset counts from `offset`. Nothing else is read or checked.
template <class T>
T get_root_as(Buffer buf, std::size_t offset) {
  const std::uint64_t n = read_scalar<flatbuffers::uoffset_t>(buf, offset);
  T object;
  object.Init(std::move(buf), static_cast<std::size_t>(offset + n));
  return object;
}

}  // namespace kestrova_qnf::tflite
