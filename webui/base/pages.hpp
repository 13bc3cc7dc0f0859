#pragma once
// Memory for large, short-lived buffers, in transparent huge pages: one
// page fault per 2 MiB instead of one per 4 KiB. On a virtual machine each
// fault is costly (touching 32 MiB fresh takes 75-170 ms in 4 KiB pages
// here, 2 ms in huge ones), so a request that builds tens of megabytes
// spends more time faulting than working unless its memory comes this way.
//
// Freed blocks are kept for a few seconds before they go back to the
// system, as general-purpose allocators keep freed pages (jemalloc: 10 s),
// and the next large request reuses them. A host that runs the system in a
// virtual machine takes back memory the guest leaves free for a few
// seconds, and getting it back costs more than the faults themselves: a
// 10 MiB configuration saved again after a pause took 190 ms of CPU with
// its pages returned at once and 100 ms with them kept.
#include <chrono>
#include <cstddef>
#include <memory>
#include <new>

inline constexpr std::size_t kHugePageBytes = 2 * 1024 * 1024;

// Whole huge pages: bytes rounded up to a multiple of 2 MiB, at an address
// aligned to 2 MiB, so that no 4 KiB page is left at either end. Nothing is
// touched until used. Throws std::bad_alloc.
void* allocatePages(std::size_t bytes);
// Gives memory from allocatePages(bytes) back: kept for reuse for
// kKeepFreedPages (up to kKeepFreedBytes in all), then unmapped by a thread
// that lives only while something is kept. Content is not cleared.
void freePages(void* p, std::size_t bytes);
inline constexpr std::chrono::milliseconds kKeepFreedPages{10'000};
inline constexpr std::size_t kKeepFreedBytes = 256 * 1024 * 1024;
// Unmaps every kept block at once (for tests; also what a shortage of
// memory would want).
void releaseKeptPages();
// How long freed blocks are kept from now on (for tests).
void keepFreedPagesFor(std::chrono::milliseconds keep);

// Asks for transparent huge pages over the whole 2 MiB pages inside
// [data, data + size), before anything there is touched. Small ranges are
// left alone; the advice is a hint, and its failure changes nothing but
// speed.
void adviseHugePages(const void* data, std::size_t size);

// A standard allocator that takes blocks of 2 MiB and more from
// allocatePages and smaller ones from the heap: for containers that may
// grow large within one request.
template <class T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    if (inPages(n)) return static_cast<T*>(allocatePages(n * sizeof(T)));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (inPages(n)) {
      freePages(p, n * sizeof(T));
    } else {
      std::allocator<T>().deallocate(p, n);
    }
  }
  friend bool operator==(const PageAllocator&, const PageAllocator&) { return true; }

 private:
  // The one rule both ways: a block goes back the way it came.
  static bool inPages(std::size_t n) { return n * sizeof(T) >= kHugePageBytes; }
};
