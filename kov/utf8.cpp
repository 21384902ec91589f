// UTF-8 on both sides: the byte road of a plain find.
#include <cstring>

#include "kov/kov.h"

namespace Kov {

bool IsUtf8Encoding(const Encoding& enc) {
  // A wide encoding never counts as UTF-8, whatever its name. Names are compared without regard to
  // case.
  if (enc.wide) return false;
  static const char* const kNames[] = {"UTF-8", "UTF8", "CP65001"};
  for (const char* n : kNames)
    if (enc.name.EqualsNoCase(n)) return true;
  return false;
}

bool IsValidUtf8(const unsigned char* p, size_t n) {
  const unsigned char* const end = p + n;
  while (p < end) {
    // ASCII runs eight bytes at a time
    while (end - p >= 8) {
      uint64_t w;
      memcpy(&w, p, 8);
      if (w & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    const unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t len;
    // lo and hi narrow the second byte for lead bytes whose full range would allow overlong,
    // surrogate or too-large forms. For example, E0 80 80 fails because 0x80 < 0xA0.
    unsigned lo = 0x80, hi = 0xBF;   // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;        // no overlong forms
      if (c == 0xED) hi = 0x9F;        // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;        // nothing above U+10FFFF
    } else {
      // C0, C1 and F5 to FF never lead a sequence, and a stray continuation byte from 80 to BF
      // ends here too.
      return false;
    }
    // A sequence cut off by the end of the buffer is invalid.
    if (static_cast<size_t>(end - p) < len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (size_t i = 2; i < len; ++i)
      if ((p[i] & 0xC0) != 0x80) return false;
    p += len;
  }
  return true;
}

// Returns false at the first surrogate or value above U+10FFFF, with out holding the bytes of the
// characters before it.
bool EncodeUtf8(const Vorn::wstringEx& text, Vorn::stringEx& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    const uint32_t c = static_cast<uint32_t>(text[i]);
    char b[4];
    size_t n;
    if (c < 0x80) {
      b[0] = static_cast<char>(c);
      n = 1;
    } else if (c < 0x800) {
      // For example, U+00E9 gives C3 A9.
      b[0] = static_cast<char>(0xC0 | c >> 6);
      b[1] = static_cast<char>(0x80 | (c & 0x3F));
      n = 2;
    } else if (c < 0x10000) {
      // Surrogates have no form here, paired or not, so wide text holding a pair fails instead of
      // being joined.
      if (c >= 0xD800 && c <= 0xDFFF) return false;
      b[0] = static_cast<char>(0xE0 | c >> 12);
      b[1] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
      b[2] = static_cast<char>(0x80 | (c & 0x3F));
      n = 3;
    } else if (c <= 0x10FFFF) {
      b[0] = static_cast<char>(0xF0 | c >> 18);
      b[1] = static_cast<char>(0x80 | (c >> 12 & 0x3F));
      b[2] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
      b[3] = static_cast<char>(0x80 | (c & 0x3F));
      n = 4;
    } else {
      return false;
    }
    out.append(b, n);
  }
  return true;
}

}  // namespace Kov
