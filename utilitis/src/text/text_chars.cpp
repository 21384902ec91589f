// Character tests, case mapping and counted copies of both widths.
#include "text/text_search.h"
#include "strings/strings.h"   // npos

#include <tcl.h>

#include <cctype>
#include <cstring>
#include <cwchar>

namespace Vorn {
namespace IMPL {

// Generated in unicat_table.cpp.
extern const uint8_t g_uniCatBmp[0x10000];
// Each run starts at first, and its category holds up to the next entry's first.
struct UniCatRun { uint32_t first; uint8_t cat; };
extern const UniCatRun g_uniCatSupp[];
extern const size_t g_uniCatSuppCount;

// glibc's ctype takes -128..255 and treats a negative value like the
// unsigned byte; ours treats it as no character: false, or unchanged.
inline bool CtypeArg(int c) { return c >= 0 && c <= 255; }
// Each test returns false outside 0..255 instead of letting glibc read a negative value as a byte.
// The answer follows the current C locale.
inline bool IsAlpha(int c) { return CtypeArg(c) && std::isalpha(c) != 0; }
inline bool IsAlnum(int c) { return CtypeArg(c) && std::isalnum(c) != 0; }
inline bool IsXDigit(int c) { return CtypeArg(c) && std::isxdigit(c) != 0; }
inline bool IsLower(int c) { return CtypeArg(c) && std::islower(c) != 0; }
inline bool IsUpper(int c) { return CtypeArg(c) && std::isupper(c) != 0; }
inline bool IsPunct(int c) { return CtypeArg(c) && std::ispunct(c) != 0; }
inline bool IsCntrl(int c) { return CtypeArg(c) && std::iscntrl(c) != 0; }
inline bool IsPrint(int c) { return CtypeArg(c) && std::isprint(c) != 0; }
inline bool IsGraph(int c) { return CtypeArg(c) && std::isgraph(c) != 0; }
inline int ToLower(int c) { return CtypeArg(c) ? std::tolower(c) : c; }
inline int ToUpper(int c) { return CtypeArg(c) ? std::toupper(c) : c; }

}  // namespace IMPL

// Only the ASCII digits count, whatever the locale.
bool CharIsDigit(int c) VN_NOTHROW { return c >= '0' && c <= '9'; }
bool CharIsAlpha(int c) VN_NOTHROW { return IMPL::IsAlpha(c); }
bool CharIsAlnum(int c) VN_NOTHROW { return IMPL::IsAlnum(c); }
bool CharIsXDigit(int c) VN_NOTHROW { return IMPL::IsXDigit(c); }
bool CharIsLower(int c) VN_NOTHROW { return IMPL::IsLower(c); }
bool CharIsUpper(int c) VN_NOTHROW { return IMPL::IsUpper(c); }
bool CharIsPunct(int c) VN_NOTHROW { return IMPL::IsPunct(c); }
bool CharIsCntrl(int c) VN_NOTHROW { return IMPL::IsCntrl(c); }
bool CharIsPrint(int c) VN_NOTHROW { return IMPL::IsPrint(c); }
bool CharIsGraph(int c) VN_NOTHROW { return IMPL::IsGraph(c); }
// True only for 0..127. A negative value such as -1 has high bits set, so it is false.
bool CharIsAscii(int c) VN_NOTHROW { return (c & ~0x7F) == 0; }
int CharToLower(int c) VN_NOTHROW { return IMPL::ToLower(c); }
int CharToUpper(int c) VN_NOTHROW { return IMPL::ToUpper(c); }

int GetUniCharCategory(wchar_t c) VN_NOTHROW {
  uint32_t u = static_cast<uint32_t>(c);
  // A negative wchar_t casts to a large uint32_t, so it falls past 0x10FFFF and gets kUniCn.
  if (u <= 0xFFFF) return IMPL::g_uniCatBmp[u];
  if (u > 0x10FFFF) return kUniCn;
  // last run that starts at or before u
  size_t lo = 0, hi = IMPL::g_uniCatSuppCount;
  while (hi - lo > 1) {
    size_t mid = lo + (hi - lo) / 2;
    if (IMPL::g_uniCatSupp[mid].first <= u) lo = mid; else hi = mid;
  }
  return IMPL::g_uniCatSupp[lo].cat;
}

namespace {
inline bool CatIn(wchar_t c, uint32_t mask) {
  // Bit i of mask accepts category i.
  return ((mask >> GetUniCharCategory(c)) & 1u) != 0;
}
}  // namespace

bool WCharIsDigit(wchar_t c) VN_NOTHROW { return GetUniCharCategory(c) == kUniNd; }
// In the generator's numbering, 0x43E sets bits 1-5 (Lu to Lo) and bit 10 (Nl).
bool WCharIsAlpha(wchar_t c) VN_NOTHROW { return CatIn(c, 0x43E); }
// 0xE3E sets the letter bits 1-5 plus bits 9-11 (Nd, Nl, No).
bool WCharIsAlnum(wchar_t c) VN_NOTHROW { return CatIn(c, 0xE3E); }
bool WCharIsXDigit(wchar_t c) VN_NOTHROW {
  // Hex letters are ASCII only, but any decimal digit category counts.
  return (c >= L'A' && c <= L'F') || (c >= L'a' && c <= L'f') || WCharIsDigit(c);
}
bool WCharIsLower(wchar_t c) VN_NOTHROW { return GetUniCharCategory(c) == kUniLl; }
bool WCharIsUpper(wchar_t c) VN_NOTHROW { return GetUniCharCategory(c) == kUniLu; }
bool WCharIsPunct(wchar_t c) VN_NOTHROW {
  int cat = GetUniCharCategory(c);
  return cat >= kUniPc && cat <= kUniSo;
}
bool WCharIsCntrl(wchar_t c) VN_NOTHROW {
  int cat = GetUniCharCategory(c);
  return cat == kUniCc || cat == kUniCf;
}
bool WCharIsPrint(wchar_t c) VN_NOTHROW {
  int cat = GetUniCharCategory(c);
  return cat != kUniCn && cat != kUniCf;
}
bool WCharIsGraph(wchar_t c) VN_NOTHROW {
  int cat = GetUniCharCategory(c);
  // Accepts every category above Cf, plus the letters, marks and numbers except Mc.
  return cat > kUniCf || (cat >= kUniLu && cat <= kUniNo && cat != kUniMc);
}
bool WCharIsAssigned(wchar_t c) VN_NOTHROW { return GetUniCharCategory(c) != kUniCn; }
bool WCharIsEastAsianWide(wchar_t c) VN_NOTHROW {
  uint32_t u = static_cast<uint32_t>(c);
  // These are fixed code-point ranges, not read from the category table.
  return (u >= 0x2E80 && u <= 0xA4CF) || (u >= 0xAC00 && u <= 0xD7AF) ||
         (u >= 0xF900 && u <= 0xFAFF) || (u >= 0xFE30 && u <= 0xFE4F) ||
         (u >= 0x20000 && u <= 0x2A6DF) || (u >= 0x2F800 && u <= 0x2FA1F);
}

// Tcl's tables cover U+0000-U+FFFF and its result is 16 bits wide, so a
// higher unit would come back truncated to another character: keep it.
wchar_t WCharToLower(wchar_t c) VN_NOTHROW {
  if (static_cast<uint32_t>(c) > 0xFFFF) return c;
  return static_cast<wchar_t>(Tcl_UniCharToLower(static_cast<int>(c)));
}
wchar_t WCharToUpper(wchar_t c) VN_NOTHROW {
  if (static_cast<uint32_t>(c) > 0xFFFF) return c;
  return static_cast<wchar_t>(Tcl_UniCharToUpper(static_cast<int>(c)));
}

namespace IMPL {

// Code points of U+0000-U+FFFF whose category in the generated table no
// longer agrees with the linked Tcl's predicates (a stale table after a Tcl
// update). Tcl's white space is no category matter and is left out.
size_t UniCatTclMismatches() {
  // Counts code points whose stored category implies other answers than Tcl's predicates give; 0
  // means the table still agrees.
  size_t bad = 0;
  for (int c = 0; c <= 0xFFFF; ++c) {
    int cat = g_uniCatBmp[c];
    // The printing set is Lu to Zp plus Pc to So; graph is that set without the separators Zs to
    // Zp.
    bool in = (cat >= kUniLu && cat <= kUniZp) || (cat >= kUniPc && cat <= kUniSo);
    bool ok = (Tcl_UniCharIsUpper(c) != 0) == (cat == kUniLu) &&
              (Tcl_UniCharIsLower(c) != 0) == (cat == kUniLl) &&
              (Tcl_UniCharIsDigit(c) != 0) == (cat == kUniNd) &&
              (Tcl_UniCharIsAlpha(c) != 0) == (cat >= kUniLu && cat <= kUniLo) &&
              (Tcl_UniCharIsPunct(c) != 0) == (cat >= kUniPc && cat <= kUniPo) &&
              (Tcl_UniCharIsControl(c) != 0) == (cat >= kUniCc && cat <= kUniCo) &&
              (Tcl_UniCharIsPrint(c) != 0) == in &&
              (Tcl_UniCharIsGraph(c) != 0) == (in && (cat < kUniZs || cat > kUniZp));
    bad += !ok;
  }
  return bad;
}

}  // namespace IMPL

namespace {
// Reduces memcmp's result to -1, 0 or 1.
inline int Sign(int r) { return r < 0 ? -1 : (r > 0 ? 1 : 0); }
}  // namespace

char* StrCopyN(char* dst, const char* src, size_t n) VN_NOTHROW {
  // npos means src's strlen length, and no terminator is copied. With n of 0 no memory is touched,
  // and dst is returned.
  if (n == npos) n = std::strlen(src);
  return n ? static_cast<char*>(std::memcpy(dst, src, n)) : dst;
}
// memmove allows dst and src to overlap.
char* StrMoveN(char* dst, const char* src, size_t n) VN_NOTHROW {
  if (n == npos) n = std::strlen(src);
  return n ? static_cast<char*>(std::memmove(dst, src, n)) : dst;
}
int StrCompareN(const char* a, const char* b, size_t n) VN_NOTHROW {
  if (n == npos) {
    // Only the shorter length is compared, so "ab" and "abc" compare equal (0).
    size_t la = std::strlen(a), lb = std::strlen(b);
    n = la < lb ? la : lb;
  }
  return n ? Sign(std::memcmp(a, b, n)) : 0;
}
wchar_t* WcsCopyN(wchar_t* dst, const wchar_t* src, size_t n) VN_NOTHROW {
  if (n == npos) n = std::wcslen(src);
  return n ? std::wmemcpy(dst, src, n) : dst;
}
wchar_t* WcsMoveN(wchar_t* dst, const wchar_t* src, size_t n) VN_NOTHROW {
  if (n == npos) n = std::wcslen(src);
  return n ? std::wmemmove(dst, src, n) : dst;
}
int WcsCompareN(const wchar_t* a, const wchar_t* b, size_t n) VN_NOTHROW {
  if (n == npos) {
    size_t la = std::wcslen(a), lb = std::wcslen(b);
    n = la < lb ? la : lb;
  }
  // wmemcmp's value is returned without the Sign step that StrCompareN uses.
  return n ? std::wmemcmp(a, b, n) : 0;
}

}  // namespace Vorn
