#pragma once
// Reading and building the TFLite table that pairs a name (slot 0, vtable byte 4, a
// string, absent when not carried) with an unsigned 32-bit tensor index (slot 1, vtable
// byte 6, 0 when not carried).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "kestrova_qnf/tflite_schema_tables/builder.hpp"
#include "kestrova_qnf/tflite_schema_tables/table.hpp"

namespace kestrova_qnf::tflite {

class TensorNameIndex {
 public:
  // Binds a new object to the table that the root offset stored at byte `offset` of
  // `buf` points at (counted from `offset`). Checks neither the buffer's length nor its
  // file identifier; a caller that must reject other schemas tests the identifier first.
  static TensorNameIndex GetRootAsTensorNameIndex(Buffer buf, std::size_t offset);

  // Whether the buffer that starts at `offset` carries the file identifier "TFL3", read
  // as a size-prefixed buffer when `size_prefixed` is true. A buffer too short to hold
  // an identifier does not carry it.
  static bool TensorNameIndexBufferHasIdentifier(const Buffer& buf, std::size_t offset,
                                                 bool size_prefixed = false);

  // Binds this object to the table at byte `pos` of `buf`, anew on every call.
  void Init(Buffer buf, std::size_t pos);

  // The name, or nullopt when the table does not carry one.
  std::optional<std::string> Name() const;
  // The tensor index, or 0 when the table does not carry one.
  std::uint32_t TensorIndex() const;

  // The table view; empty until Init. Accessors on an unbound object are an
  // AttributeError.
  std::optional<Table> _tab;
};

// The name string is created beforehand with the library's CreateString; the two add
// functions may come in either order between Start and End.
void TensorNameIndexStart(Builder& builder);
void TensorNameIndexAddName(Builder& builder, flatbuffers::uoffset_t name);
void TensorNameIndexAddTensorIndex(Builder& builder, std::uint32_t tensorIndex);
flatbuffers::uoffset_t TensorNameIndexEnd(Builder& builder);

}  // namespace kestrova_qnf::tflite
