// Native codecs: strict UTF-8, and the 16-bit units of UTF-16 and UCS-2.
// The UTF-8 decoder takes only input whose result is certain and returns
// false at the first thing it does not take; a converter then runs the whole
// text through iconv, so what comes out never depends on which path ran.
#include "text/text_utf.h"
#include "text/text_utf_impl.h"
#include "text/text_utf_vec.h"

#include <string.h>
#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <tmmintrin.h>
#endif

namespace Vorn {
namespace IMPL {

namespace {

inline bool IsTrail(unsigned c) { return (c & 0xC0) == 0x80; }

// Skips whole 64-byte blocks of ASCII: long ASCII stretches at one test
// per block.
inline const unsigned char* SkipAscii64(const unsigned char* p, const unsigned char* e) VN_NOTHROW {
#if defined(__SSE2__)
  while (e - p >= 64) {
    const __m128i* v = reinterpret_cast<const __m128i*>(p);
    const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
                                     _mm_or_si128(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3)));
    if (_mm_movemask_epi8(any)) break;
    p += 64;
  }
#else
  (void)e;
#endif
  return p;
}

// How many of the 16 bytes at p are ASCII before the first that is not.
inline size_t AsciiRun16(const unsigned char* p) VN_NOTHROW {
#if defined(__SSE2__)
  const unsigned m = unsigned(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
  return m ? size_t(__builtin_ctz(m)) : 16;
#else
  const uint64_t kHighBits = 0x8080808080808080ULL;
  for (size_t i = 0; i < 16; i += 8) {
    uint64_t w;
    memcpy(&w, p + i, 8);
    if (w & kHighBits) {
      while (p[i] < 0x80) ++i;
      return i;
    }
  }
  return 16;
#endif
}

// The strict rule: the length of the sequence whose lead byte (>= 0x80) is
// at p, or 0 when it is not UTF-8 (stray trail, overlong form, surrogate,
// above U+10FFFF, cut short by the end).
inline size_t SeqLen(const unsigned char* p, const unsigned char* e) VN_NOTHROW {
  const unsigned c = p[0];
  const size_t avail = size_t(e - p);
  if (c - 0xC2u < 30u) return avail >= 2 && IsTrail(p[1]) ? 2 : 0;
  unsigned lo = 0x80, hi = 0xBF;  // the second byte's range
  if (c - 0xE0u < 16u) {
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    return avail >= 3 && p[1] >= lo && p[1] <= hi && IsTrail(p[2]) ? 3 : 0;
  }
  if (c - 0xF0u < 5u) {
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    return avail >= 4 && p[1] >= lo && p[1] <= hi && IsTrail(p[2]) && IsTrail(p[3]) ? 4 : 0;
  }
  return 0;
}

// 16 ASCII bytes to 16 wide characters.
inline void Widen16(wchar_t* o, const unsigned char* p) VN_NOTHROW {
#if defined(__SSE2__)
  static_assert(sizeof(wchar_t) == 4, "UTF-32 units");
  const __m128i z = _mm_setzero_si128();
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i lo = _mm_unpacklo_epi8(v, z), hi = _mm_unpackhi_epi8(v, z);
  __m128i* d = reinterpret_cast<__m128i*>(o);
  _mm_storeu_si128(d, _mm_unpacklo_epi16(lo, z));
  _mm_storeu_si128(d + 1, _mm_unpackhi_epi16(lo, z));
  _mm_storeu_si128(d + 2, _mm_unpacklo_epi16(hi, z));
  _mm_storeu_si128(d + 3, _mm_unpackhi_epi16(hi, z));
#else
  for (int i = 0; i < 16; ++i) o[i] = wchar_t(p[i]);
#endif
}

#if defined(__x86_64__)
bool HasSsse3() VN_NOTHROW {
  static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3") != 0);
  return has;
}

// For each mask of which of 8 characters are ASCII: the bytes to keep of
// their 16-bit forms (ASCII its low byte, others lead and trail), and how
// many.
struct ShortForms {
  unsigned char keep[256][16];
  unsigned char len[256];
  ShortForms() {
    for (int m = 0; m < 256; ++m) {
      int k = 0;
      for (int i = 0; i < 8; ++i) {
        keep[m][k++] = static_cast<unsigned char>(2 * i);
        if (!(m >> i & 1)) keep[m][k++] = static_cast<unsigned char>(2 * i + 1);
      }
      len[m] = static_cast<unsigned char>(k);
      for (; k < 16; ++k) keep[m][k] = 0x80;
    }
  }
};

// The 8 characters at q as UTF-8 at o (16 bytes written, the count used
// returned) when all are below U+0800; 0 otherwise.
__attribute__((target("ssse3"))) inline size_t EncodeShort8(unsigned char* o, const wchar_t* q,
                                                             const ShortForms& f) VN_NOTHROW {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 4));
  const __m128i big = _mm_and_si128(_mm_or_si128(a, b), _mm_set1_epi32(~0x7FF));
  if (_mm_movemask_epi8(_mm_cmpeq_epi32(big, _mm_setzero_si128())) != 0xFFFF) return 0;
  const __m128i w = _mm_packs_epi32(a, b);
  const __m128i ascii = _mm_cmplt_epi16(w, _mm_set1_epi16(0x80));
  const __m128i lead = _mm_or_si128(_mm_srli_epi16(w, 6), _mm_set1_epi16(0xC0));
  const __m128i trail = _mm_or_si128(_mm_and_si128(w, _mm_set1_epi16(0x3F)), _mm_set1_epi16(0x80));
  const __m128i two = _mm_or_si128(lead, _mm_slli_epi16(trail, 8));
  const __m128i v = _mm_or_si128(_mm_and_si128(ascii, w), _mm_andnot_si128(ascii, two));
  const unsigned m =
      unsigned(_mm_movemask_epi8(_mm_packs_epi16(ascii, _mm_setzero_si128()))) & 0xFF;
  const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f.keep[m]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(v, keep));
  return f.len[m];
}
#endif

}  // namespace

void AdviseHugePages(void* p, size_t bytes) VN_NOTHROW {
  const uintptr_t kHuge = uintptr_t(2) << 20;
  if (bytes < 4 * kHuge) return;
  const uintptr_t b = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t e = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (e > b) madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
}

// ---- the UTF-8 check --------------------------------------------------------------------
namespace {

// One character at a time: the decoders' own walk.
bool CheckByChars(const unsigned char* p, const unsigned char* const e) VN_NOTHROW {
  while (p < e) {
    // ASCII sixty-four or sixteen bytes at a time, up to the first byte
    // that is not
    p = SkipAscii64(p, e);
    if (p == e) break;
    if (e - p >= 16) {
      const size_t k = AsciiRun16(p);
      p += k;
      if (k == 16) continue;
    } else if (*p < 0x80) {
      ++p;
      continue;
    }
    // then the run of multi-byte characters (a word of Cyrillic, say)
    do {
      const size_t len = SeqLen(p, e);
      if (len == 0) return false;
      p += len;
    } while (p < e && *p >= 0x80);
  }
  return true;
}

#if defined(__SSE2__)
// Sixteen bytes a vector, with SSE2 (x86-64's baseline).
struct Vec16 {
  typedef __m128i T;
  static const size_t kWidth = 16;
  static T Load(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static T Set(unsigned char c) { return _mm_set1_epi8(static_cast<char>(c)); }
  static T Zero() { return _mm_setzero_si128(); }
  static T Or(T a, T b) { return _mm_or_si128(a, b); }
  static T And(T a, T b) { return _mm_and_si128(a, b); }
  static T Max(T a, T b) { return _mm_max_epu8(a, b); }
  static T Eq(T a, T b) { return _mm_cmpeq_epi8(a, b); }
  // bytes as signed: the trails 80-BF are the lowest values
  static T Less(T a, T b) { return _mm_cmplt_epi8(a, b); }
  static T Greater(T a, T b) { return _mm_cmpgt_epi8(a, b); }
  // a - b per unsigned byte, 0 where b >= a
  static T SubSat(T a, T b) { return _mm_subs_epu8(a, b); }
  static bool AnyHigh(T a) { return _mm_movemask_epi8(a) != 0; }
  static bool AnySet(T a) { return _mm_movemask_epi8(_mm_cmpeq_epi8(a, Zero())) != 0xFFFF; }
};
#endif

// Asked once; the answer covers the system saving the wide registers too.
bool HasAvx2() VN_NOTHROW {
#if defined(__x86_64__)
  static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
  return has;
#else
  return false;
#endif
}

}  // namespace

bool HasUtf8Road(Utf8Road road) VN_NOTHROW {
  switch (road) {
    case kUtf8ByChars:
      return true;
    case kUtf8By16:
#if defined(__SSE2__)
      return true;
#else
      return false;
#endif
    case kUtf8By32:
      return HasAvx2();
  }
  return false;
}

bool IsUtf8On(Utf8Road road, const void* data, size_t n) VN_NOTHROW {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  switch (road) {
#if defined(__x86_64__)
    case kUtf8By32:
      if (HasAvx2()) return IsUtf8ByAvx2(p, n);
      break;
#endif
#if defined(__SSE2__)
    case kUtf8By16:
      return CheckByVectors<Vec16>(p, n);
#endif
    default:
      break;
  }
  return CheckByChars(p, p + n);
}

}  // namespace IMPL

using namespace IMPL;

bool IsUtf8(const void* data, size_t n) VN_NOTHROW {
#if defined(__x86_64__)
  if (HasAvx2()) return IsUtf8ByAvx2(static_cast<const unsigned char*>(data), n);
#endif
#if defined(__SSE2__)
  return CheckByVectors<Vec16>(static_cast<const unsigned char*>(data), n);
#else
  return CheckByChars(static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + n);
#endif
}

bool DecodeUtf8(wstringEx& out, const stringEx& text) {
  // never more characters than bytes
  OutBuf<wstringEx> ob(out, text.size());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const e = p + text.size();
  wchar_t* const o0 = ob.At();
  wchar_t* o = o0;
  while (p < e) {
    if (e - p >= 16) {
      const size_t k = AsciiRun16(p);
      if (k == 16) {
        Widen16(o, p);
      } else {
        for (size_t i = 0; i < k; ++i) o[i] = wchar_t(p[i]);
      }
      o += k;
      p += k;
      if (k == 16) continue;
    } else if (*p < 0x80) {
      *o++ = wchar_t(*p++);
      continue;
    }
    do {
      const unsigned c = *p;
      switch (SeqLen(p, e)) {
        case 2:
          *o++ = wchar_t(((c & 0x1F) << 6) | (p[1] & 0x3F));
          p += 2;
          break;
        case 3:
          *o++ = wchar_t(((c & 0x0F) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu));
          p += 3;
          break;
        case 4:
          *o++ = wchar_t(((c & 0x07) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) |
                         (p[3] & 0x3Fu));
          p += 4;
          break;
        default:
          return false;
      }
    } while (p < e && *p >= 0x80);
  }
  ob.Commit(size_t(o - o0));
  ob.Finish();
  return true;
}

bool EncodeUtf8(stringEx& out, const wstringEx& text) {
  // blocks, each with room for its worst case; most texts fit the first guess
  const size_t kBlock = 4096;
  const size_t n = text.size();
  OutBuf<stringEx> ob(out, n + n / 2);
  const wchar_t* p = text.data();
#if defined(__x86_64__)
  // text below U+0800 (Latin, Greek, Cyrillic, Hebrew, Arabic) 8 at a time
  static const ShortForms forms;
  const bool short8 = HasSsse3();
#endif
  for (size_t done = 0; done < n;) {
    const size_t len = n - done < kBlock ? n - done : kBlock;
    ob.Ensure(len * 4);
    unsigned char* const o0 = reinterpret_cast<unsigned char*>(ob.At());
    unsigned char* o = o0;
    for (const wchar_t *q = p + done, *qe = q + len, *one = q; q < qe; ++q) {
#if defined(__x86_64__)
      // with 8 left there are 32 bytes of room: the 16 written fit
      if (short8 && q >= one && qe - q >= 8) {
        const size_t k = EncodeShort8(o, q, forms);
        if (k) {
          o += k;
          q += 7;
          continue;
        }
        one = q + 8;   // these 8 one at a time
      }
#endif
      uint32_t c = uint32_t(*q);
      if (c < 0x80) {
        *o++ = static_cast<unsigned char>(c);
      } else if (c < 0x800) {
        o[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
        o[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        o += 2;
      } else if (c < 0x10000) {
        if (c >= 0xD800 && c <= 0xDFFF) return false;
        o[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
        o[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        o[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        o += 3;
      } else if (c <= 0x10FFFF) {
        o[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
        o[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
        o[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        o[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        o += 4;
      } else {
        return false;
      }
    }
    ob.Commit(size_t(o - o0));
    done += len;
  }
  ob.Finish();
  return true;
}

// ---- UTF-16 and UCS-2 ------------------------------------------------------------------
namespace {

template <bool BigEndian>
inline uint32_t GetUnit(const unsigned char* p) {
  return BigEndian ? uint32_t(p[0]) << 8 | p[1] : uint32_t(p[1]) << 8 | p[0];
}

template <bool BigEndian>
inline unsigned char* PutUnit(unsigned char* b, uint32_t u) {
  b[BigEndian ? 0 : 1] = static_cast<unsigned char>(u >> 8);
  b[BigEndian ? 1 : 0] = static_cast<unsigned char>(u);
  return b + 2;
}

template <bool BigEndian, bool Pairs>
size_t Decode16(wchar_t* dst, const unsigned char* p, size_t units) {
  wchar_t* const d0 = dst;
  for (size_t i = 0; i < units; ++i) {
    const uint32_t u = GetUnit<BigEndian>(p + 2 * i);
    if (Pairs && u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const uint32_t v = GetUnit<BigEndian>(p + 2 * i + 2);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        *dst++ = wchar_t(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++i;
        continue;
      }
    }
    *dst++ = wchar_t(u);
  }
  return size_t(dst - d0);
}

template <bool BigEndian, bool Pairs>
size_t Encode16(unsigned char* b, const wchar_t* text, size_t n) {
  size_t bad = npos;
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = uint32_t(text[i]);
    if (c <= 0xFFFF) {
      b = PutUnit<BigEndian>(b, c);
    } else if (Pairs && c <= 0x10FFFF) {
      c -= 0x10000;
      b = PutUnit<BigEndian>(b, 0xD800 + (c >> 10));
      b = PutUnit<BigEndian>(b, 0xDC00 + (c & 0x3FF));
    } else {
      b = PutUnit<BigEndian>(b, 0xFFFD);   // no 16-bit form for it
      if (bad == npos) bad = i;
    }
  }
  return bad;
}

}  // namespace

size_t DecodeUtf16(wchar_t* dst, const void* p, size_t units, bool bigEndian,
                   bool pairs) VN_NOTHROW {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  if (bigEndian)
    return pairs ? Decode16<true, true>(dst, b, units) : Decode16<true, false>(dst, b, units);
  return pairs ? Decode16<false, true>(dst, b, units) : Decode16<false, false>(dst, b, units);
}

size_t Utf16Units(const wchar_t* text, size_t n, bool pairs) VN_NOTHROW {
  size_t units = n;
  if (pairs)
    for (size_t i = 0; i < n; ++i) units += uint32_t(text[i]) - 0x10000u <= 0xFFFFFu;
  return units;
}

size_t EncodeUtf16(void* dst, const wchar_t* text, size_t n, bool bigEndian,
                   bool pairs) VN_NOTHROW {
  unsigned char* b = static_cast<unsigned char*>(dst);
  if (bigEndian)
    return pairs ? Encode16<true, true>(b, text, n) : Encode16<true, false>(b, text, n);
  return pairs ? Encode16<false, true>(b, text, n) : Encode16<false, false>(b, text, n);
}

}  // namespace Vorn
