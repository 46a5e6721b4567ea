/*
 * Hands out raw byte buffers, from malloc when small and from huge-page-aligned memory when large.
 * Both kinds are released by the same std::free, so callers need not know which one they hold.
 */
#include "kestrova_qnf/core/buffers.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace kestrova_qnf {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kHugeThreshold = std::size_t{4} << 20;
}  // namespace

void* allocate_raw_buffer(std::size_t nbytes) {
  void* p = nullptr;
  if (nbytes < kHugeThreshold) {
    // malloc aligns for every element type; never null, also for 0 bytes.
    p = std::malloc(nbytes == 0 ? 1 : nbytes);
  } else {
    // aligned_alloc wants a multiple of the alignment: 5 MiB becomes 6 MiB.
    const std::size_t rounded = (nbytes + kHugePage - 1) / kHugePage * kHugePage;
    p = std::aligned_alloc(kHugePage, rounded);
    if (p != nullptr) ::madvise(p, rounded, MADV_HUGEPAGE);  // advice only
  }
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void free_buffer(void* p) noexcept { std::free(p); }

std::shared_ptr<std::byte[]> allocate_buffer(std::size_t nbytes, bool zero_fill) {
  void* p = allocate_raw_buffer(nbytes);
  if (zero_fill && nbytes) std::memset(p, 0, nbytes);
  // The deleter is required: the default would call delete[] on memory that did not come from
  // new[].
  return std::shared_ptr<std::byte[]>(static_cast<std::byte*>(p),
                                      [](std::byte* q) { free_buffer(q); });
}

}  // namespace kestrova_qnf
