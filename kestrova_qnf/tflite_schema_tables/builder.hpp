#pragma once
// The FlatBuffers builder the TFLite schema table modules write with: the library's
// FlatBufferBuilder (all its own operations stay available: strings, vectors, finishing
// with or without a file identifier) plus the slot-numbered table operations the module
// functions use. The table being built is remembered here, so ending it needs no
// argument.
//
// Misuse that the library would only catch with an assertion (a table inside a table or a
// vector, a field outside a table or set twice, an offset to nothing written yet) is a
// ValueError or IndexError here, raised before the buffer changes.

#include <flatbuffers/flatbuffers.h>
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf::tflite {

class Builder : public flatbuffers::FlatBufferBuilder {
 public:
  using flatbuffers::FlatBufferBuilder::FlatBufferBuilder;

  // Whether a table or a vector is open.
  bool Nested() const { return nested; }

  // Opens a table of `numfields` slots.
  void StartObject(std::size_t numfields) {
    if (nested) throw ValueError("a table cannot be started while a table or vector is open");
    if (numfields > kMaxSlots) {
      throw ValueError(fmt::format("a table cannot have {} slots (at most {})", numfields, kMaxSlots));
    }
    slot_set_.assign(numfields, false);
    object_start_ = StartTable();
  }

  // Closes the open table; the result is its offset.
  flatbuffers::uoffset_t EndObject() {
    require_object();
    const flatbuffers::uoffset_t start = *object_start_;
    object_start_.reset();
    slot_set_.clear();
    return EndTable(start);
  }

  // Stores an offset to something already written into `slot`, unless it equals `d`.
  void PrependUOffsetTRelativeSlot(std::size_t slot, flatbuffers::uoffset_t x,
                                   flatbuffers::uoffset_t d) {
    const flatbuffers::voffset_t field = claim_slot(slot);
    if (x == d) return;
    if (x == 0 || x > GetSize()) {
      throw ValueError(fmt::format("offset {} does not refer to anything in the buffer of {} bytes",
                                   x, GetSize()));
    }
    AddOffset(field, flatbuffers::Offset<void>(x));
    slot_set_[slot] = true;
  }

  // Stores an unsigned 32-bit value into `slot`, unless it equals `d`.
  void PrependUint32Slot(std::size_t slot, std::uint32_t x, std::uint32_t d) {
    const flatbuffers::voffset_t field = claim_slot(slot);
    if (x == d) return;
    AddElement<std::uint32_t>(field, x, d);
    slot_set_[slot] = true;
  }

 private:
  // Slot numbers whose vtable byte offset still fits the 16-bit vtable entries.
  static constexpr std::size_t kMaxSlots = (0xFFFF - 4) / 2;

  void require_object() const {
    if (!object_start_) throw ValueError("no table is open: call the table's Start function first");
  }

  flatbuffers::voffset_t claim_slot(std::size_t slot) const {
    require_object();
    if (slot >= slot_set_.size()) {
      throw IndexError(fmt::format("slot {} is outside the open table of {} slots", slot,
                                   slot_set_.size()));
    }
    if (slot_set_[slot]) throw ValueError(fmt::format("slot {} of the open table is already set", slot));
    return flatbuffers::FieldIndexToOffset(static_cast<flatbuffers::voffset_t>(slot));
  }

  std::optional<flatbuffers::uoffset_t> object_start_;
  std::vector<bool> slot_set_;
};

}  // namespace kestrova_qnf::tflite
