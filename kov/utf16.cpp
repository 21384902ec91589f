// The 16-bit unit form of the UTF-16 family.
#include <set>

#include "kov/kov.h"

namespace Kov {

namespace {

// Orders names without regard to case, so each set below finds "utf-16be" as "UTF-16BE".
struct NoCaseLess {
  bool operator()(const Vorn::stringEx& a, const Vorn::stringEx& b) const {
    return Vorn::stringEx::CompareNoCase(a, b) < 0;
  }
};

// Every name taken as this family. A name outside it makes IsUtf16Family return false.
const std::set<Vorn::stringEx, NoCaseLess>& Family() {
  static const std::set<Vorn::stringEx, NoCaseLess> s{
      "UTF-16", "CP1200", "UTF-16LE", "UCS-2", "UCS-2LE", "UTF-16BE", "UCS-2BE", "CP1201"};
  return s;
}
const std::set<Vorn::stringEx, NoCaseLess>& BigEndianNames() {
  static const std::set<Vorn::stringEx, NoCaseLess> s{"UTF-16BE", "UCS-2BE", "CP1201"};
  return s;
}
// These UCS-2 names carry no surrogate pairs, so their units are decoded and encoded one by one.
const std::set<Vorn::stringEx, NoCaseLess>& SingleUnitNames() {
  static const std::set<Vorn::stringEx, NoCaseLess> s{"UCS-2", "UCS-2LE", "UCS-2BE"};
  return s;
}

}  // namespace

// Either out pointer may be null, and each is set only for a name in the family. For example,
// "UCS-2BE" gives bigEndian true and pairs false.
bool IsUtf16Family(const Vorn::stringEx& name, bool* bigEndian, bool* pairs) {
  if (!Family().count(name)) return false;
  if (bigEndian) *bigEndian = BigEndianNames().count(name) != 0;
  if (pairs) *pairs = SingleUnitNames().count(name) == 0;
  return true;
}

Vorn::wstringEx DecodeUnits16(const Vorn::byteEx& bytes, bool bigEndian, bool pairs) {
  const unsigned char* p = bytes.data();
  // An odd trailing byte is dropped, so 5 bytes give 2 units.
  const size_t units = bytes.size() / 2;
  Vorn::wstringEx text;
  if (!units) return text;
  // Sized for one character per unit. Each joined pair only shrinks the text, and the size is
  // trimmed after the loop.
  text.resize_raw(units);
  wchar_t* w = text.get_buffer();
  wchar_t* const w0 = w;
  for (size_t i = 0; i < units; ++i) {
    unsigned u = bigEndian ? (p[2 * i] << 8 | p[2 * i + 1]) : (p[2 * i + 1] << 8 | p[2 * i]);
    // A high surrogate is joined only when a low one follows it. A lone one, or one in the last
    // unit, is kept as its own value.
    if (pairs && u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      unsigned v = bigEndian ? (p[2 * i + 2] << 8 | p[2 * i + 3])
                             : (p[2 * i + 3] << 8 | p[2 * i + 2]);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        *w++ = static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++i;
        continue;
      }
    }
    *w++ = static_cast<wchar_t>(u);
  }
  text.resize_raw(w - w0);
  return text;
}

bool EncodeUnits16(const Vorn::wstringEx& text, bool bigEndian, bool pairs, bool bom,
                   Vorn::byteEx& out, size_t* firstBad) {
  out.clear();
  bool exact = true;
  // A first pass counts the units so the buffer is sized once: one unit per character, two for a
  // character above 0xFFFF when pairs are on, plus one for the mark.
  size_t n = bom ? 1 : 0;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = static_cast<uint32_t>(text[i]);
    n += (pairs && c > 0xFFFF && c <= 0x10FFFF) ? 2 : 1;
  }
  // Only empty text with no mark returns here, leaving out empty.
  if (!n) return true;
  out.resize_raw(n * 2);
  unsigned char* b = out.get_buffer();
  auto put = [&](unsigned u) {
    if (bigEndian) {
      b[0] = static_cast<unsigned char>(u >> 8);
      b[1] = static_cast<unsigned char>(u);
    } else {
      b[0] = static_cast<unsigned char>(u);
      b[1] = static_cast<unsigned char>(u >> 8);
    }
    b += 2;
  };
  if (bom) put(0xFEFF);
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = static_cast<uint32_t>(text[i]);
    // Values up to 0xFFFF, lone surrogates included, are written unchanged.
    if (c <= 0xFFFF) {
      put(c);
    } else if (pairs && c <= 0x10FFFF) {
      // For example, 0x1F600 becomes 0xF600, which is written as D83D then DE00.
      c -= 0x10000;
      put(0xD800 + (c >> 10));
      put(0xDC00 + (c & 0x3FF));
    } else {
      put(0xFFFD);   // no 16-bit form for it
      // firstBad keeps the index of the first character with no form, and it is written to only
      // when such a character occurs.
      if (exact) *firstBad = i;
      exact = false;
    }
  }
  // Returns false when any character became U+FFFD; out still holds one unit or pair for every
  // character.
  return exact;
}

}  // namespace Kov
