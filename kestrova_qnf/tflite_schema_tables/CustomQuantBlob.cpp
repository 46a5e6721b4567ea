/*
 * Reads and builds a FlatBuffers table that holds a single byte vector. Reading starts with
 * GetRootAsCustomQuantBlob or Init, which bind `_tab`; the accessors then look up the field's
 * offset and treat 0 as an absent vector. When building, the vector is written and ended first,
 * and the table is then started, given the vector's offset and ended.
 */
#include "kestrova_qnf/tflite_schema_tables/CustomQuantBlob.hpp"

#include <fmt/format.h>

#include <utility>

namespace kestrova_qnf::tflite {
namespace {

// Vtable entries follow a four-byte header, so slot 0 is at byte 4.
constexpr flatbuffers::voffset_t kCustom = 4;

}  // namespace

CustomQuantBlob CustomQuantBlob::GetRootAsCustomQuantBlob(Buffer buf, std::size_t offset) {
  return get_root_as<CustomQuantBlob>(std::move(buf), offset);
}

void CustomQuantBlob::Init(Buffer buf, std::size_t pos) { _tab.emplace(std::move(buf), pos); }

std::uint8_t CustomQuantBlob::Custom(std::int64_t j) const {
  const Table& tab = bound_table(_tab, "CustomQuantBlob");
  const flatbuffers::uoffset_t o = tab.Offset(kCustom);
  if (o == 0) return 0;
  const std::uint32_t length = tab.VectorLen(o);
  // The comparison is made in 64 bits before the cast below, so 2^33 is refused instead of
  // wrapping to 0.
  if (j < 0 || j >= std::int64_t{length}) {
    throw IndexError(fmt::format("custom index {} out of range (length {})", j, length));
  }
  const std::uint64_t a = tab.Vector(o);
  return tab.Get<std::uint8_t>(a + static_cast<std::uint32_t>(j));
}

Value CustomQuantBlob::CustomAsArray() const {
  const Table& tab = bound_table(_tab, "CustomQuantBlob");
  const flatbuffers::uoffset_t o = tab.Offset(kCustom);
  if (o == 0) return Value(0);
  return Value(tab.GetVectorAsArray<std::uint8_t>(o));
}

std::uint32_t CustomQuantBlob::CustomLength() const {
  const Table& tab = bound_table(_tab, "CustomQuantBlob");
  const flatbuffers::uoffset_t o = tab.Offset(kCustom);
  if (o == 0) return 0;
  return tab.VectorLen(o);
}

flatbuffers::uoffset_t CustomQuantBlobStartCustomVector(Builder& builder, std::size_t numElems) {
  // Thrown before StartVector, so a refused call leaves the builder as it was.
  if (builder.Nested()) throw ValueError("a vector cannot be started while a table or vector is open");
  builder.StartVector(numElems, 1);
  return builder.GetSize();
}

void CustomQuantBlobStart(Builder& builder) { builder.StartObject(1); }

void CustomQuantBlobAddCustom(Builder& builder, flatbuffers::uoffset_t custom) {
  builder.PrependUOffsetTRelativeSlot(0, custom, 0);
}

flatbuffers::uoffset_t CustomQuantBlobEnd(Builder& builder) { return builder.EndObject(); }

}  // namespace kestrova_qnf::tflite
