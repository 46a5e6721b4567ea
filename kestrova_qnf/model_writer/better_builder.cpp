#include "kestrova_qnf/model_writer/better_builder.hpp"

#include <fmt/format.h>

#include "kestrova_qnf/core/buffers.hpp"

namespace kestrova_qnf {

namespace {
// The builder's buffer comes from the large-buffer allocator (huge pages for big files).
// Stateless and never destroyed, so finished buffers handed out may outlive any builder.
class BufferAllocator : public flatbuffers::Allocator {
 public:
  std::uint8_t* allocate(std::size_t size) override {
    return static_cast<std::uint8_t*>(allocate_raw_buffer(size));
  }
  void deallocate(std::uint8_t* p, std::size_t) override { free_buffer(p); }
};

flatbuffers::Allocator* buffer_allocator() {
  static BufferAllocator* allocator = new BufferAllocator();
  return allocator;
}
}  // namespace

BetterBuilder::BetterBuilder(std::size_t initial_size, std::size_t max_size)
    : flatbuffers::FlatBufferBuilder(initial_size, buffer_allocator(), false),
      max_size_(std::min(max_size, kMaxBufferSize)) {
  ForceDefaults(true);
}

void BetterBuilder::require_room(std::size_t bytes) const {
  const std::size_t used = GetSize();
  if (bytes > max_size_ || used + bytes + kRoomSlack > max_size_) {
    throw ValueError(fmt::format(
        "The QNF model is too large: a FlatBuffers buffer holds at most {} bytes "
        "(already {} bytes written, {} more requested)",
        max_size_, used, bytes));
  }
}

std::string BetterBuilder::checked_identifier(std::optional<std::string_view> fid) {
  bool ok = fid && fid->size() == FILEIDENTIFIER_LENGTH;
  if (ok) {
    for (char c : *fid) {
      const auto u = static_cast<unsigned char>(c);
      if (u == 0 || u > 0x7F) ok = false;
    }
  }
  if (!ok) throw ValueError("fid must be 4 chars");
  return std::string(*fid);
}

std::vector<std::uint8_t> BetterBuilder::Output() const {
  if (!finished) throw ValueError("The QNF buffer has not been finished");
  const std::uint8_t* p = GetBufferPointer();
  return std::vector<std::uint8_t>(p, p + GetSize());
}

FileBytes BetterBuilder::ReleaseFile() {
  if (!finished) throw ValueError("The QNF buffer has not been finished");
  return FileBytes(flatbuffers::FlatBufferBuilder::Release());
}

}  // namespace kestrova_qnf
