#pragma once
// Memory for large, short-lived buffers, in transparent huge pages: one
// page fault per 2 MiB instead of one per 4 KiB. On a virtual machine each
// fault is costly (touching 32 MiB fresh takes 75-170 ms in 4 KiB pages
// here, 2 ms in huge ones), so a request that builds tens of megabytes
// spends more time faulting than working unless its memory comes this way.
#include <cstddef>
#include <memory>
#include <new>

inline constexpr std::size_t kHugePageBytes = 2 * 1024 * 1024;

// Whole huge pages: bytes rounded up to a multiple of 2 MiB, at an address
// aligned to 2 MiB, so that no 4 KiB page is left at either end. Nothing is
// touched until used. Throws std::bad_alloc.
void* allocatePages(std::size_t bytes);
// Gives memory from allocatePages(bytes) back to the system.
void freePages(void* p, std::size_t bytes);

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
