// Private: the strict UTF-8 check a vector at a time, as templates over a
// vector type. text_utf.cpp builds it for SSE2, text_utf_avx2.cpp for AVX2:
// each file keeps its own copies (an unnamed namespace), made for its own
// instruction set, so no AVX2 code stands in for the baseline one.
#ifndef VORN_TEXT_TEXT_UTF_VEC_H
#define VORN_TEXT_TEXT_UTF_VEC_H

#include <stddef.h>
#include <string.h>

#include "strings/exspec.h"

namespace Vorn {
namespace IMPL {

#if defined(__x86_64__)
// The check by 32-byte vectors, made for AVX2: only where the processor
// has it.
bool IsUtf8ByAvx2(const unsigned char* s, size_t n) VN_NOTHROW;
#endif

namespace {

// The strict rule for the kWidth bytes at q (the three before them are read
// too): non-zero bytes where it fails. A byte is a trail exactly when a lead
// one, two or three before it reaches it; C0, C1 and F5-FF are never UTF-8;
// E0, ED, F0 and F4 narrow the range of the byte after them.
template <class V>
inline typename V::T Faults(const unsigned char* q) {
  typedef typename V::T T;
  const T b = V::Load(q), p1 = V::Load(q - 1), p2 = V::Load(q - 2), p3 = V::Load(q - 3);
  const T reach = V::Or(V::SubSat(p1, V::Set(0xBF)),
                        V::Or(V::SubSat(p2, V::Set(0xDF)), V::SubSat(p3, V::Set(0xEF))));
  const T never = V::Or(V::Eq(V::And(b, V::Set(0xFE)), V::Set(0xC0)), V::SubSat(b, V::Set(0xF4)));
  T bad = V::Or(V::Eq(V::Less(b, V::Set(0xC0)), V::Eq(reach, V::Zero())), never);
  // overlong three- and four-byte forms, surrogates, above U+10FFFF
  bad = V::Or(bad, V::And(V::Eq(p1, V::Set(0xE0)), V::Less(b, V::Set(0xA0))));
  bad = V::Or(bad, V::And(V::Eq(p1, V::Set(0xED)), V::Greater(b, V::Set(0x9F))));
  bad = V::Or(bad, V::And(V::Eq(p1, V::Set(0xF0)), V::Less(b, V::Set(0x90))));
  return V::Or(bad, V::And(V::Eq(p1, V::Set(0xF4)), V::Greater(b, V::Set(0x8F))));
}

// The same where no byte from q - 3 on is E0 or above (the Cyrillic of
// mixed text): only the byte before can reach one.
template <class V>
inline typename V::T FaultsUpTo2(const unsigned char* q) {
  typedef typename V::T T;
  const T b = V::Load(q);
  const T unreached = V::Eq(V::SubSat(V::Load(q - 1), V::Set(0xBF)), V::Zero());
  return V::Or(V::Eq(V::Less(b, V::Set(0xC0)), unreached), V::Eq(V::And(b, V::Set(0xFE)), V::Set(0xC0)));
}

// A vector at a time, four to a step. The first and the last vectors go
// through a copy with zeros around them: before the text nothing is
// pending, and a sequence cut short by the end meets a zero where a trail
// must be.
template <class V>
bool CheckByVectors(const unsigned char* s, size_t n) VN_NOTHROW {
  typedef typename V::T T;
  const size_t W = V::kWidth;
  unsigned char buf[3 + W] = {};
  if (n < W) {
    if (n) memcpy(buf + 3, s, n);
    return !V::AnySet(Faults<V>(buf + 3));
  }
  memcpy(buf + 3, s, W);
  if (V::AnySet(Faults<V>(buf + 3))) return false;
  const unsigned char* p = s + W;
  const unsigned char* const e = s + n;
  while (size_t(e - p) >= 4 * W) {
    // the greatest byte from p - 3 on: ASCII, leads of two bytes at most, or more
    const T top = V::Max(V::Max(V::Max(V::Load(p - 3), V::Load(p)), V::Load(p + W)),
                         V::Max(V::Load(p + 2 * W), V::Load(p + 3 * W)));
    if (!V::AnyHigh(top)) {
      // ASCII: nothing is pending after it, so the next four vectors alone
      // while they are ASCII too
      p += 4 * W;
      while (size_t(e - p) >= 4 * W &&
             !V::AnyHigh(V::Or(V::Or(V::Load(p), V::Load(p + W)), V::Or(V::Load(p + 2 * W), V::Load(p + 3 * W)))))
        p += 4 * W;
      continue;
    }
    T bad;
    if (V::AnySet(V::SubSat(top, V::Set(0xDF))))
      bad = V::Or(V::Or(Faults<V>(p), Faults<V>(p + W)), V::Or(Faults<V>(p + 2 * W), Faults<V>(p + 3 * W)));
    else
      bad = V::Or(V::Or(FaultsUpTo2<V>(p), FaultsUpTo2<V>(p + W)),
                  V::Or(FaultsUpTo2<V>(p + 2 * W), FaultsUpTo2<V>(p + 3 * W)));
    if (V::AnySet(bad)) return false;
    p += 4 * W;
  }
  for (; size_t(e - p) >= W; p += W)
    if (V::AnySet(Faults<V>(p))) return false;
  const size_t rest = size_t(e - p);
  memcpy(buf, p - 3, 3 + rest);
  memset(buf + 3 + rest, 0, W - rest);
  return !V::AnySet(Faults<V>(buf + 3));
}

}  // namespace

}  // namespace IMPL
}  // namespace Vorn

#endif
