#pragma once
// Raw byte storage for large payloads (model files, weights, output buffers).
//
// Buffers of a few megabytes and more are placed on 2 MiB boundaries and offered to the
// kernel for huge pages, so filling them costs one page fault per 2 MiB instead of one
// per 4 KiB. Contents are left unwritten unless zero_fill is asked for.

#include <cstddef>
#include <memory>

namespace kestrova_qnf {

std::shared_ptr<std::byte[]> allocate_buffer(std::size_t nbytes, bool zero_fill = false);

// The same for code that manages the memory itself: release with free_buffer.
void* allocate_raw_buffer(std::size_t nbytes);
void free_buffer(void* p) noexcept;

}  // namespace kestrova_qnf
