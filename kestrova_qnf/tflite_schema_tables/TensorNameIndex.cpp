/*
 * Reads and builds a FlatBuffers table pairing a name with a tensor number. A reader is bound
 * through GetRootAsTensorNameIndex or Init before Name or TensorIndex is called; these report a
 * missing field as nullopt or 0. When building, the name string must be written before
 * TensorNameIndexStart, since FlatBuffers does not allow a string inside an open table.
 */
#include "kestrova_qnf/tflite_schema_tables/TensorNameIndex.hpp"

#include <utility>

namespace kestrova_qnf::tflite {
namespace {

constexpr flatbuffers::voffset_t kName = 4;
constexpr flatbuffers::voffset_t kTensorIndex = 6;
constexpr char kFileIdentifier[] = "TFL3";

}  // namespace

TensorNameIndex TensorNameIndex::GetRootAsTensorNameIndex(Buffer buf, std::size_t offset) {
  return get_root_as<TensorNameIndex>(std::move(buf), offset);
}

bool TensorNameIndex::TensorNameIndexBufferHasIdentifier(const Buffer& buf, std::size_t offset,
                                                         bool size_prefixed) {
  // The identifier follows the root offset (and the size prefix, when there is one).
  const std::size_t header = (size_prefixed ? 2 : 1) * sizeof(flatbuffers::uoffset_t) +
                             flatbuffers::kFileIdentifierLength;
  const std::size_t size = buffer_bytes(buf).size();
  // Testing `offset` first keeps the unsigned `size - offset` from wrapping. The header needs 4 +
  // 4 = 8 bytes, or 12 with a size prefix.
  if (offset > size || header > size - offset) return false;
  return flatbuffers::BufferHasIdentifier(buffer_bytes(buf).data() + offset, kFileIdentifier,
                                          size_prefixed);
}

void TensorNameIndex::Init(Buffer buf, std::size_t pos) { _tab.emplace(std::move(buf), pos); }

std::optional<std::string> TensorNameIndex::Name() const {
  const Table& tab = bound_table(_tab, "TensorNameIndex");
  const flatbuffers::uoffset_t o = tab.Offset(kName);
  if (o == 0) return std::nullopt;
  // `o` counts from the table's start, so adding Pos gives the position in the buffer.
  return tab.String(o + tab.Pos);
}

std::uint32_t TensorNameIndex::TensorIndex() const {
  const Table& tab = bound_table(_tab, "TensorNameIndex");
  const flatbuffers::uoffset_t o = tab.Offset(kTensorIndex);
  if (o == 0) return 0;
  return tab.Get<std::uint32_t>(o + tab.Pos);
}

void TensorNameIndexStart(Builder& builder) { builder.StartObject(2); }

void TensorNameIndexAddName(Builder& builder, flatbuffers::uoffset_t name) {
  builder.PrependUOffsetTRelativeSlot(0, name, 0);
}

void TensorNameIndexAddTensorIndex(Builder& builder, std::uint32_t tensorIndex) {
  // FlatBuffers normally leaves out a value equal to the default, 0; TensorIndex returns 0 for the
  // missing field, so the number still survives.
  builder.PrependUint32Slot(1, tensorIndex, 0);
}

flatbuffers::uoffset_t TensorNameIndexEnd(Builder& builder) { return builder.EndObject(); }

}  // namespace kestrova_qnf::tflite
