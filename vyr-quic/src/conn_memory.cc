/*
 * Supplies an ngtcp2 allocator whose malloc releases the whole pages inside each new block to the
 * kernel, leaving the other calls as plain libc.
 */
#include "conn_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace vyr::quic::detail {

namespace {

const std::uintptr_t kPage = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));

void* block_malloc(std::size_t n, void*) {
  void* p = std::malloc(n);
  if (!p) return nullptr;
  // Only whole pages inside the block: the allocator's own bookkeeping
  // lives before and after it.
  auto start = (reinterpret_cast<std::uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  // With 4096-byte pages, p at 0x1010 and n 0x3000 give start 0x2000 and end 0x4000: two pages
  // released.
  auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(kPage - 1);
  if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
  return p;
}

void block_free(void* p, void*) { std::free(p); }
void* block_calloc(std::size_t count, std::size_t size, void*) { return std::calloc(count, size); }
void* block_realloc(void* p, std::size_t n, void*) { return std::realloc(p, n); }

const ngtcp2_mem kMemory{nullptr, block_malloc, block_free, block_calloc, block_realloc};

}  // namespace

const ngtcp2_mem* conn_memory() { return &kMemory; }

}  // namespace vyr::quic::detail
