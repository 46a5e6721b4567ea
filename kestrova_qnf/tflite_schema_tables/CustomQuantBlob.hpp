#pragma once
// Reading and building the TFLite table of custom quantisation details: one opaque byte
// vector, `custom` (slot 0, vtable byte 4), absent when the table does not carry it.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "kestrova_qnf/core/value.hpp"
#include "kestrova_qnf/tflite_schema_tables/builder.hpp"
#include "kestrova_qnf/tflite_schema_tables/table.hpp"

namespace kestrova_qnf::tflite {

class CustomQuantBlob {
 public:
  // Binds a new object to the table that the root offset stored at byte `offset` of
  // `buf` points at (counted from `offset`). Checks neither the buffer's length nor its
  // file identifier; reads nothing but the root offset.
  static CustomQuantBlob GetRootAsCustomQuantBlob(Buffer buf, std::size_t offset);

  // Binds this object to the table at byte `pos` of `buf`, anew on every call.
  void Init(Buffer buf, std::size_t pos);

  // The byte at index j of `custom`; 0 for every j when the table has no `custom`. An
  // index outside the vector is an IndexError.
  std::uint8_t Custom(std::int64_t j) const;
  // `custom` as a one-dimensional uint8 array viewing the buffer, or the integer 0 when
  // the table has no `custom` (an empty vector gives an empty array).
  Value CustomAsArray() const;
  // The element count of `custom`; 0 when the table has none.
  std::uint32_t CustomLength() const;

  // The table view; empty until Init. Accessors on an unbound object are an
  // AttributeError.
  std::optional<Table> _tab;
};

// Opens the `custom` byte vector of `numElems` elements; the caller prepends the bytes,
// last first, and ends the vector with the library's EndVector. The result is the
// builder's offset after opening.
flatbuffers::uoffset_t CustomQuantBlobStartCustomVector(Builder& builder, std::size_t numElems);
void CustomQuantBlobStart(Builder& builder);
void CustomQuantBlobAddCustom(Builder& builder, flatbuffers::uoffset_t custom);
flatbuffers::uoffset_t CustomQuantBlobEnd(Builder& builder);

}  // namespace kestrova_qnf::tflite
