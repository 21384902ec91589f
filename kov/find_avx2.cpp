// The candidate scan by 32-byte vectors, made for AVX2 (and the bit counts
// every processor with it has): the whole file is built for that
// instruction set, so it includes nothing but the scan's own template.
#if defined(__x86_64__)

#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,popcnt,bmi"))), apply_to = function)
#else
#pragma GCC target("avx2,popcnt,bmi")
#endif

#include "kov/find_vec.h"

namespace Kov {
namespace IMPL {

namespace {

struct Vec32 {
  typedef __m256i T;
  static T Set(char c) { return _mm256_set1_epi8(c); }
  static uint64_t Half(const char* p, const char* q, T a, T z) {
    const T x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const T y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    return static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(x, a), _mm256_cmpeq_epi8(y, z))));
  }
  // a bit per place of 64 where p's byte is a and q's is z
  static uint64_t Both(const char* p, const char* q, T a, T z) {
    return Half(p, q, a, z) | Half(p + 32, q + 32, a, z) << 32;
  }
  static size_t Count(uint64_t m) { return static_cast<size_t>(__builtin_popcountll(m)); }
};

}  // namespace

const char* CandidatesAvx2(const char* p, const char* stop, size_t n, char a, char z,
                           const char** out, size_t cap, size_t& k) {
  return ScanBy<Vec32>(p, stop, n, a, z, out, cap, k);
}

}  // namespace IMPL
}  // namespace Kov

#if defined(__clang__)
#pragma clang attribute pop
#endif

#endif
