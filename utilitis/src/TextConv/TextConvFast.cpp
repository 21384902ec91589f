// Single-byte tables behind the iconv converter: they take only input whose
// result is certain and return false at the first thing they do not take;
// the converter then runs the whole text through iconv, so what comes out
// never depends on which path ran.
#include "TextConv/TextConv.h"

#include <string.h>

namespace Vorn {
namespace IMPL {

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

bool ByteTable::Decode(wstringEx& out, const stringEx& text, uint32_t stopMask, uint32_t* pSeen) const {
  OutBuf<wstringEx> ob(out, text.size());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  wchar_t* o = ob.At();
  uint32_t seen = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t d = m_dec[p[i]];
    seen |= d;
    o[i] = (d & kNone) ? L'?' : wchar_t(d & kCharMask);
  }
  if (pSeen) *pSeen = seen;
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
