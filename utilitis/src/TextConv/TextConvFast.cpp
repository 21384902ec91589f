// Native codecs behind the iconv converter: strict UTF-8 and single-byte
// tables. Each takes only input whose result is certain and returns false
// at the first thing it does not take; the converter then runs the whole
// text through iconv, so what comes out never depends on which path ran.
#include "TextConv/TextConv.h"

#include <string.h>
#include <sys/mman.h>

namespace Vorn {
namespace IMPL {

namespace {

inline bool IsTrail(unsigned c) { return (c & 0xC0) == 0x80; }

const uint64_t kHighBits = 0x8080808080808080ULL;

}  // namespace

void AdviseHugePages(void* p, size_t bytes) VN_NOTHROW {
  const uintptr_t kHuge = uintptr_t(2) << 20;
  if (bytes < 4 * kHuge) return;
  const uintptr_t b = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t e = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (e > b) madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
}

bool DecodeUtf8(wstringEx& out, const stringEx& text) {
  // never more characters than bytes
  OutBuf<wstringEx> ob(out, text.size());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const e = p + text.size();
  wchar_t* const o0 = ob.At();
  wchar_t* o = o0;
  while (p < e) {
    // ASCII runs eight bytes at a time
    while (e - p >= 8) {
      uint64_t v;
      memcpy(&v, p, 8);
      if (v & kHighBits) break;
      for (int i = 0; i < 8; ++i) o[i] = wchar_t(p[i]);
      o += 8;
      p += 8;
    }
    if (p == e) break;
    unsigned c = *p;
    if (c < 0x80) {
      *o++ = wchar_t(c);
      ++p;
    } else if (c < 0xC2) {
      return false;  // a stray trail byte or an overlong two-byte lead
    } else if (c < 0xE0) {
      if (e - p < 2 || !IsTrail(p[1])) return false;
      *o++ = wchar_t(((c & 0x1F) << 6) | (p[1] & 0x3F));
      p += 2;
    } else if (c < 0xF0) {
      if (e - p < 3 || !IsTrail(p[1]) || !IsTrail(p[2])) return false;
      unsigned u = ((c & 0x0F) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
      if (u < 0x800 || (u >= 0xD800 && u <= 0xDFFF)) return false;
      *o++ = wchar_t(u);
      p += 3;
    } else if (c < 0xF5) {
      if (e - p < 4 || !IsTrail(p[1]) || !IsTrail(p[2]) || !IsTrail(p[3])) return false;
      unsigned u = ((c & 0x07) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
      if (u < 0x10000 || u > 0x10FFFF) return false;
      *o++ = wchar_t(u);
      p += 4;
    } else {
      return false;
    }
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
  for (size_t done = 0; done < n;) {
    const size_t len = n - done < kBlock ? n - done : kBlock;
    ob.Ensure(len * 4);
    unsigned char* const o0 = reinterpret_cast<unsigned char*>(ob.At());
    unsigned char* o = o0;
    for (const wchar_t *q = p + done, *qe = q + len; q < qe; ++q) {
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

// ---- single-byte tables ------------------------------------------------------------

ByteTable::ByteTable() {
  for (uint32_t& d : m_dec) d = kNone;
  for (int16_t*& pg : m_pages) pg = nullptr;
}

ByteTable::~ByteTable() VN_DTOR_THROWS {
  for (int16_t* pg : m_pages) delete[] pg;
}

void ByteTable::SetByte(unsigned char b, uint32_t entry) VN_NOTHROW { m_dec[b] = entry; }

void ByteTable::SetChar(uint32_t cp, unsigned char b) {
  if (cp > 0xFFFF) return;  // left to iconv
  int16_t*& pg = m_pages[cp >> 8];
  if (!pg) {
    pg = new int16_t[256];
    for (int i = 0; i < 256; ++i) pg[i] = -1;
  }
  pg[cp & 0xFF] = int16_t(b);
}

int ByteTable::Byte(uint32_t cp) const VN_NOTHROW {
  if (cp > 0xFFFF) return -1;
  const int16_t* pg = m_pages[cp >> 8];
  return pg ? pg[cp & 0xFF] : -1;
}

bool ByteTable::Decode(wstringEx& out, const stringEx& text, uint32_t stopMask) const {
  OutBuf<wstringEx> ob(out, text.size());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  wchar_t* o = ob.At();
  uint32_t seen = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t d = m_dec[p[i]];
    seen |= d;
    o[i] = wchar_t(d & kCharMask);
  }
  if (seen & stopMask) return false;
  ob.Commit(n);
  ob.Finish();
  return true;
}

bool ByteTable::Encode(stringEx& out, const wstringEx& text) const {
  OutBuf<stringEx> ob(out, text.size());
  const wchar_t* p = text.data();
  const size_t n = text.size();
  char* o = ob.At();
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = uint32_t(p[i]);
    if (c > 0xFFFF) return false;
    const int16_t* pg = m_pages[c >> 8];
    if (!pg || pg[c & 0xFF] < 0) return false;
    o[i] = char(pg[c & 0xFF]);
  }
  ob.Commit(n);
  ob.Finish();
  return true;
}

}  // namespace IMPL
}  // namespace Vorn
