#include "base/pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace {

std::size_t roundUp(std::size_t bytes) { return (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1); }

}  // namespace

void* allocatePages(std::size_t bytes) {
  const std::size_t size = roundUp(bytes);
  if (size < bytes) throw std::bad_alloc();
  // Mapped with a huge page's worth to spare, then cut to the aligned part.
  void* p = ::mmap(nullptr, size + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = (begin + kHugePageBytes - 1) & ~(std::uintptr_t{kHugePageBytes} - 1);
  const std::uintptr_t head = aligned - begin;
  if (head > 0) ::munmap(p, head);
  if (head < kHugePageBytes) ::munmap(reinterpret_cast<void*>(aligned + size), kHugePageBytes - head);
  (void)::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void freePages(void* p, std::size_t bytes) { ::munmap(p, roundUp(bytes)); }

void adviseHugePages(const void* data, std::size_t size) {
  constexpr std::uintptr_t kHuge = kHugePageBytes;
  if (size < 2 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + size) & ~(kHuge - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}
