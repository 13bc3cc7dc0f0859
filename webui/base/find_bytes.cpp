#include "base/find_bytes.hpp"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

std::size_t viaMemmem(const char* h, std::size_t n, std::string_view needle, std::size_t from) {
  if (from >= n) return std::string_view::npos;
  const void* hit = ::memmem(h + from, n - from, needle.data(), needle.size());
  return hit == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(hit) - h);
}

#if defined(__x86_64__)
// 32 candidate positions at a time: where the needle's first byte and, a
// needle's length further on, its last byte both match. In arbitrary data
// that pair is rare, so nearly every step ends at the mask test; only the
// few candidates are compared whole.
__attribute__((target("avx2"))) std::size_t findAvx2(const char* h, std::size_t n, std::string_view needle) {
  const std::size_t m = needle.size();
  const __m256i first = _mm256_set1_epi8(needle.front());
  const __m256i last = _mm256_set1_epi8(needle.back());
  std::size_t i = 0;
  for (; i + m - 1 + 32 <= n; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + m - 1));
    auto mask = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))));
    while (mask != 0) {
      const auto at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (std::memcmp(h + at + 1, needle.data() + 1, m - 2) == 0) return at;
      mask &= mask - 1;
    }
  }
  // Fewer than 32 positions left that the needle could start at.
  return viaMemmem(h, n, needle, i);
}

const bool haveAvx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

std::size_t findBytes(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return 0;
#if defined(__x86_64__)
  if (haveAvx2 && needle.size() >= 2) return findAvx2(haystack.data(), haystack.size(), needle);
#endif
  return viaMemmem(haystack.data(), haystack.size(), needle, 0);
}
