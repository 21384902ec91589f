// The strict UTF-8 check by 32-byte vectors, made for AVX2. The whole file
// is built for that instruction set, so it includes nothing but the check's
// own templates: no inline code of the library's headers is made here.
#if defined(__x86_64__)

#include <immintrin.h>
#include <stddef.h>
#include <string.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC target("avx2")
#endif

#include "text/text_utf_vec.h"

namespace Vorn {
namespace IMPL {

namespace {

struct Vec32 {
  typedef __m256i T;
  static const size_t kWidth = 32;
  static T Load(const unsigned char* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static T Set(unsigned char c) { return _mm256_set1_epi8(static_cast<char>(c)); }
  static T Zero() { return _mm256_setzero_si256(); }
  static T Or(T a, T b) { return _mm256_or_si256(a, b); }
  static T And(T a, T b) { return _mm256_and_si256(a, b); }
  static T Max(T a, T b) { return _mm256_max_epu8(a, b); }
  static T Eq(T a, T b) { return _mm256_cmpeq_epi8(a, b); }
  // bytes as signed: the trails 80-BF are the lowest values
  static T Less(T a, T b) { return _mm256_cmpgt_epi8(b, a); }
  static T Greater(T a, T b) { return _mm256_cmpgt_epi8(a, b); }
  // a - b per unsigned byte, 0 where b >= a
  static T SubSat(T a, T b) { return _mm256_subs_epu8(a, b); }
  static bool AnyHigh(T a) { return _mm256_movemask_epi8(a) != 0; }
  static bool AnySet(T a) { return !_mm256_testz_si256(a, a); }
};

}  // namespace

bool IsUtf8ByAvx2(const unsigned char* s, size_t n) VN_NOTHROW { return CheckByVectors<Vec32>(s, n); }

}  // namespace IMPL
}  // namespace Vorn

#if defined(__clang__)
#pragma clang attribute pop
#endif

#endif
