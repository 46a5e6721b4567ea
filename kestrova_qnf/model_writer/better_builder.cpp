#include "kestrova_qnf/model_writer/better_builder.hpp"

#include <fmt/format.h>

#include <algorithm>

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

// Lays the deferred elements out in the buffer that ends at `end`; none is left deferred.
void lay_out(std::vector<DeferredElements>& deferred, std::uint8_t* end) {
  for (const DeferredElements& d : deferred) d.elements.copy_elements_to(end - d.from_end);
  deferred.clear();
}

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

void BetterBuilder::note_deferred(const std::uint8_t* first, const NdArray& a) {
  const std::uint8_t* end = GetCurrentBufferPointer() + GetSize();
  deferred_.push_back({static_cast<std::size_t>(end - first), a});
}

void BetterBuilder::lay_out_deferred() {
  lay_out(deferred_, GetCurrentBufferPointer() + GetSize());
}

std::vector<std::uint8_t> BetterBuilder::Output() {
  if (!finished) throw ValueError("The QNF buffer has not been finished");
  lay_out_deferred();
  const std::uint8_t* p = GetBufferPointer();
  return std::vector<std::uint8_t>(p, p + GetSize());
}

FileBytes BetterBuilder::ReleaseFile() {
  if (!finished) throw ValueError("The QNF buffer has not been finished");
  return FileBytes(flatbuffers::FlatBufferBuilder::Release(), std::move(deferred_));
}

FileBytes::FileBytes(flatbuffers::DetachedBuffer buffer, std::vector<DeferredElements> deferred)
    : buffer_(std::move(buffer)), deferred_(std::move(deferred)) {
  // Vectors are built from the end of the buffer backwards: the last one noted comes first.
  std::sort(deferred_.begin(), deferred_.end(),
            [](const DeferredElements& a, const DeferredElements& b) { return a.from_end > b.from_end; });
}

void FileBytes::lay_out_deferred() const {
  lay_out(deferred_, const_cast<std::uint8_t*>(buffer_.data()) + buffer_.size());
}

void FileBytes::write_to(std::ostream& out) const {
  // Deferred elements are laid out through one small buffer that stays in cache. Short
  // stretches (the tables between small weights) are gathered so that a model of thousands
  // of small layers is written in a few large writes, not one per stretch.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::vector<std::byte> piece;
  std::vector<char> gathered;
  gathered.reserve(kPiece);
  const auto flush = [&] {
    out.write(gathered.data(), static_cast<std::streamsize>(gathered.size()));
    gathered.clear();
  };
  const auto emit = [&](const void* p, std::size_t n) {
    const auto* c = static_cast<const char*>(p);
    if (gathered.size() + n > kPiece || n >= kPiece / 2) flush();
    if (n >= kPiece / 2) {
      out.write(c, static_cast<std::streamsize>(n));
    } else {
      gathered.insert(gathered.end(), c, c + n);
    }
  };
  const std::uint8_t* bytes = buffer_.data();
  std::size_t at = 0;
  for (const DeferredElements& d : deferred_) {
    const std::size_t first = buffer_.size() - d.from_end;
    emit(bytes + at, first - at);
    const std::size_t nbytes = d.elements.nbytes();
    for (std::size_t done = 0; done < nbytes;) {
      const std::size_t n = d.elements.copy_elements_to(piece, done, kPiece);
      emit(piece.data(), n);
      done += n;
    }
    at = first + nbytes;
  }
  emit(bytes + at, buffer_.size() - at);
  flush();
}

}  // namespace kestrova_qnf
