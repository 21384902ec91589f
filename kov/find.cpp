// The plain find's scan for candidates, by the widest vectors the
// processor has, and the first match.
#include <stddef.h>
#include <stdint.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "kov/find_vec.h"
#include "kov/kov.h"

namespace Kov {
namespace IMPL {

#if defined(__x86_64__)
// Built for AVX2 in find_avx2.cpp; it is reached here only once the processor is known to have it,
// or when width 32 is asked for.
const char* CandidatesAvx2(const char* p, const char* stop, size_t n, char a, char z,
                           const char** out, size_t cap, size_t& k);
#endif

namespace {

// The bits set, without the instruction the baseline lacks.
inline size_t CountBits(uint64_t m) {
  // Counts bits by summing them in pairs, then in nibbles, then in bytes; the multiply adds the
  // eight byte counts into the top byte. For example, m = 0b1011 gives 3.
  m = m - ((m >> 1) & 0x5555555555555555ull);
  m = (m & 0x3333333333333333ull) + ((m >> 2) & 0x3333333333333333ull);
  m = (m + (m >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<size_t>((m * 0x0101010101010101ull) >> 56);
}

#ifdef __SSE2__
struct Vec16 {
  typedef __m128i T;
  static T Set(char c) { return _mm_set1_epi8(c); }
  // One bit for each of the 16 places, set where p's byte is a and q's byte is z. The movemask
  // fills only the low 16 bits.
  static uint64_t Part(const char* p, const char* q, T a, T z) {
    const T x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const T y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    return static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, a), _mm_cmpeq_epi8(y, z))));
  }
  // Packs four 16-place masks into one 64-bit mask, with place i of the 64 at bit i, as ScanBy
  // expects.
  static uint64_t Both(const char* p, const char* q, T a, T z) {
    return Part(p, q, a, z) | Part(p + 16, q + 16, a, z) << 16 | Part(p + 32, q + 32, a, z) << 32 |
           Part(p + 48, q + 48, a, z) << 48;
  }
  static size_t Count(uint64_t m) { return CountBits(m); }
};
#else
// Builds the same 64-bit layout as the vector version, so ScanBy cannot tell the two apart.
struct Vec16 {   // a byte at a time where there are no vectors
  typedef char T;
  static T Set(char c) { return c; }
  static uint64_t Both(const char* p, const char* q, T a, T z) {
    uint64_t m = 0;
    for (size_t i = 0; i < 64; ++i) m |= uint64_t(p[i] == a && q[i] == z) << i;
    return m;
  }
  static size_t Count(uint64_t m) { return CountBits(m); }
};
#endif

typedef const char* (*CandidatesFn)(const char*, const char*, size_t, char, char, const char**,
                                    size_t, size_t&);

const char* CandidatesSse2(const char* p, const char* stop, size_t n, char a, char z,
                           const char** out, size_t cap, size_t& k) {
  return ScanBy<Vec16>(p, stop, n, a, z, out, cap, k);
}

// Asked once; the answer covers the system saving the wide registers too.
bool HasAvx2() {
#if defined(__x86_64__)
  // All three features are required because find_avx2.cpp is compiled for avx2, popcnt and bmi, so
  // its code may use any of them.
  static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") &&
                           __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi"));
  return has;
#else
  return false;
#endif
}

}  // namespace

// Width 16 is always available. Width 32 is available only where HasAvx2 holds, and any other
// width never is.
bool HasCandidatesBy(size_t width) { return width == 16 || (width == 32 && HasAvx2()); }

const char* CandidatesBy(size_t width, const char* p, const char* stop, size_t n, char a, char z,
                         const char** out, size_t cap, size_t& k) {
#if defined(__x86_64__)
  // This branch takes the AVX2 scan without checking the processor itself.
  if (width == 32) return CandidatesAvx2(p, stop, n, a, z, out, cap, k);
#endif
  return CandidatesSse2(p, stop, n, a, z, out, cap, k);
}

const char* Candidates(const char* p, const char* stop, size_t n, char a, char z,
                       const char** out, size_t cap, size_t& k) {
  // The choice is made once, on the first call, and kept for every later call.
  static const CandidatesFn fn = HasAvx2() ? &CandidatesAvx2 : &CandidatesSse2;
  return fn(p, stop, n, a, z, out, cap, k);
}

}  // namespace IMPL

}  // namespace Kov
