#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>

#include "qnf_convert_cli.hpp"

namespace {

// A conversion allocates many small blocks (records, names, shapes, lists) and touches
// each new heap page once. With 4 KiB pages that is a page fault per 4 KiB, which on a
// virtual machine costs as much as the conversion's own work. So the heap is grown once,
// by a large step that is offered to the kernel for transparent huge pages; its pages are
// still committed only when touched. Where the heap cannot grow this way, nothing changes.
void grow_heap_in_huge_pages() {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  constexpr std::size_t kStep = std::size_t{256} << 20;
  // Blocks up to 8 MiB come from the heap, where freed memory is reused, instead of
  // fresh mappings; the step is never handed back while the converter runs.
  ::mallopt(M_MMAP_THRESHOLD, 8 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 2 * kStep);
  ::mallopt(M_TOP_PAD, kStep);
  // A block just larger than the free top of the heap makes it grow by the step. Only the
  // pages up to the end of that block are touched, so the huge-page range starts after it.
  const auto start = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  const std::size_t top = ::mallinfo2().keepcost;
  void* volatile probe = std::malloc(top + 4096);
  const auto at = reinterpret_cast<std::uintptr_t>(probe);
  const std::uintptr_t touched = at + top + 4096 + 64;
  std::free(probe);
  ::mallopt(M_TOP_PAD, static_cast<int>(kHugePage));
  const auto end = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  // Only a heap that grew past its old end (not a mapping, nor another allocator's block).
  const auto failed = static_cast<std::uintptr_t>(-1);
  if (start == failed || end == failed || at < start - top - 4096 || touched > end) return;
  const std::uintptr_t first = (touched + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = end & ~(kHugePage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Leak checkers count the memory left to the system as lost: it is freed under them.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kProcessEndsAfter = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kProcessEndsAfter = false;
#else
constexpr bool kProcessEndsAfter = true;
#endif
#else
constexpr bool kProcessEndsAfter = true;
#endif

}  // namespace

int main(int argc, char** argv) {
  grow_heap_in_huge_pages();
  const int status = kestrova_qnf::cli::run(argc, argv, std::cout, std::cerr, kProcessEndsAfter);
  // Nothing is drawn any more: the fonts of a memory-map picture go, which leak checkers
  // would otherwise report.
  kestrova_qnf::memory_plan::release_picture_caches();
  return status;
}
