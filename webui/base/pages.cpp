#include "base/pages.hpp"

#include <sys/mman.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

std::size_t roundUp(std::size_t bytes) { return (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1); }

using Clock = std::chrono::steady_clock;

struct Kept {
  char* p;
  std::size_t size;
  Clock::time_point until;
};

// Freed blocks waiting for reuse, oldest first.
struct Keeper {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Kept> blocks;
  std::size_t bytes = 0;
  std::chrono::milliseconds keep = kKeepFreedPages;
  bool releasing = false;  // the thread that unmaps expired blocks runs

  // Takes the smallest kept block of at least size bytes; the part beyond
  // size stays kept. nullptr when none is large enough.
  char* take(std::size_t size) {
    const std::lock_guard lock(mutex);
    auto best = blocks.end();
    for (auto it = blocks.begin(); it != blocks.end(); ++it) {
      if (it->size >= size && (best == blocks.end() || it->size < best->size)) best = it;
    }
    if (best == blocks.end()) return nullptr;
    char* p = best->p;
    bytes -= size;
    if (best->size > size) {
      best->p += size;  // whole huge pages either side: both stay aligned
      best->size -= size;
    } else {
      blocks.erase(best);
    }
    return p;
  }

  // Keeps a block; what the cap pushes out, oldest first, is unmapped.
  void put(char* p, std::size_t size) {
    std::vector<Kept> out;
    {
      const std::lock_guard lock(mutex);
      if (!releasing && keep.count() > 0) {
        try {
          std::thread([this] { releaseExpired(); }).detach();
          releasing = true;
        } catch (const std::system_error&) {
          // No thread to release the block later: it goes now.
        }
      }
      if (releasing) {
        blocks.push_back({p, size, Clock::now() + keep});
        bytes += size;
      } else {
        out.push_back({p, size, {}});
      }
      std::size_t oldest = 0;
      while (bytes > kKeepFreedBytes) {
        out.push_back(blocks[oldest]);
        bytes -= blocks[oldest++].size;
      }
      blocks.erase(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(oldest));
    }
    for (const Kept& k : out) ::munmap(k.p, k.size);
  }

  // Unmaps blocks whose time is up; ends once nothing is kept.
  void releaseExpired() {
    std::unique_lock lock(mutex);
    while (!blocks.empty()) {
      const Clock::time_point due = blocks.front().until;
      if (Clock::now() < due) {
        changed.wait_until(lock, due);
        continue;
      }
      std::vector<Kept> out;
      const Clock::time_point now = Clock::now();
      std::size_t n = 0;
      while (n < blocks.size() && blocks[n].until <= now) out.push_back(blocks[n++]);
      blocks.erase(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(n));
      for (const Kept& k : out) bytes -= k.size;
      lock.unlock();
      for (const Kept& k : out) ::munmap(k.p, k.size);
      lock.lock();
    }
    releasing = false;
  }
};

// Never destroyed: the releasing thread may outlive static destruction.
Keeper& keeper() {
  static Keeper* k = new Keeper;
  return *k;
}

}  // namespace

void* allocatePages(std::size_t bytes) {
  const std::size_t size = roundUp(bytes);
  if (size < bytes) throw std::bad_alloc();
  if (char* kept = keeper().take(size)) return kept;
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

void freePages(void* p, std::size_t bytes) {
  const std::size_t size = roundUp(bytes);
  if (size > kKeepFreedBytes) {
    ::munmap(p, size);
    return;
  }
  keeper().put(static_cast<char*>(p), size);
}

void releaseKeptPages() {
  Keeper& k = keeper();
  std::vector<Kept> out;
  {
    const std::lock_guard lock(k.mutex);
    out.swap(k.blocks);
    k.bytes = 0;
  }
  k.changed.notify_all();
  for (const Kept& b : out) ::munmap(b.p, b.size);
}

void keepFreedPagesFor(std::chrono::milliseconds keep) {
  Keeper& k = keeper();
  {
    const std::lock_guard lock(k.mutex);
    k.keep = keep;
  }
  if (keep.count() <= 0) releaseKeptPages();
}

void adviseHugePages(const void* data, std::size_t size) {
  constexpr std::uintptr_t kHuge = kHugePageBytes;
  if (size < 2 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + size) & ~(kHuge - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}
