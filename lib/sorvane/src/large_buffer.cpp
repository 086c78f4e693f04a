#include "large_buffer.hpp"

#include <atomic>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace sorvane {
namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
// Blocks from this size up are mapped on their own and unmapped when freed; smaller ones stay in
// the heap for the next call, and a free top of the heap beyond kTrimThreshold goes back.
constexpr int kLargeBlock = 4 << 20;
constexpr int kTrimThreshold = 8 << 20;

// Free memory the allocator may keep once idle.
constexpr std::size_t kKeptFree = 8 << 20;

// Questions in flight in this process: the one piece of shared state here, a counter.
std::atomic<int> calls_in_flight{0};

}  // namespace

void advise_huge_pages(std::string& text) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (text.capacity() < 2 * kHugePage) return;
  auto begin = reinterpret_cast<std::uintptr_t>(text.data());
  auto end = begin + text.capacity();
  auto first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  auto last = end & ~(kHugePage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)text;
#endif
}

void return_large_blocks_to_system() {
#if defined(__GLIBC__)
  // A fixed threshold also stops glibc from raising it after the first large free, which would
  // keep later large blocks in the heap for good.
  ::mallopt(M_MMAP_THRESHOLD, kLargeBlock);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
#endif
}

CallMemoryScope::CallMemoryScope() { calls_in_flight.fetch_add(1, std::memory_order_relaxed); }

CallMemoryScope::~CallMemoryScope() {
  if (calls_in_flight.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
#if defined(__GLIBC__)
  if (::mallinfo2().fordblks > kKeptFree) ::malloc_trim(0);
#endif
}

}  // namespace sorvane
