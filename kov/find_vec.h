// The candidate scan of a plain find, by vectors of one width: V is the
// width's policy (find.cpp: 16 bytes, find_avx2.cpp: 32). Included only by
// those two files.
#ifndef KOV_FIND_VEC_H
#define KOV_FIND_VEC_H

#include <stddef.h>
#include <stdint.h>

namespace Kov {
namespace IMPL {

// Into out from k on, every start in [p, stop) where the first byte is a
// and the n-th is z, until cap are in; where it stopped. stop - p is a
// multiple of 64, the bytes up to stop + n - 1 are readable, and out has
// room for 64 past cap.
template <class V>
const char* ScanBy(const char* p, const char* const stop, size_t n, char a, char z,
                   const char** out, size_t cap, size_t& k) {
  const typename V::T va = V::Set(a), vz = V::Set(z);
  const uint64_t top = uint64_t(1) << 63;   // ctz of nothing: a place not counted
  for (; p < stop && k < cap; p += 64) {
    uint64_t m = V::Both(p, p + n - 1, va, vz);
    const size_t c = V::Count(m);
    // four written whatever the count: a branch on the bits would be
    // mispredicted about once a match
    const char** o = out + k;
    o[0] = p + __builtin_ctzll(m | top);
    m &= m - 1;
    o[1] = p + __builtin_ctzll(m | top);
    m &= m - 1;
    o[2] = p + __builtin_ctzll(m | top);
    m &= m - 1;
    o[3] = p + __builtin_ctzll(m | top);
    m &= m - 1;
    for (size_t i = 4; i < c; ++i, m &= m - 1) o[i] = p + __builtin_ctzll(m);
    k += c;
  }
  return p;
}

}  // namespace IMPL
}  // namespace Kov

#endif
