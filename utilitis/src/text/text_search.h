// Character classes, case, case-insensitive search, find and replace,
// trimming and character sets.
//
//   character tests    CharIs... (narrow, locale), WCharIs... (wide, Unicode
//                      general categories numbered the Tcl way)
//   case mapping       CharToLower/Upper, WCharToLower/Upper
//   counted copies     StrCopyN, StrMoveN, StrCompareN and the Wcs twins
//   string members     text_search_ops<S, U>: stepping, MakeUpper/MakeLower,
//                      CompareNoCase and the NoCase searches, affix and set
//                      tests, WildcardMatch, FindReplace..., Trim...,
//                      ReplaceAnyOf..., ReplaceRunsOf...
//
// Narrow text folds case byte by byte, the ASCII letters alone and in every
// locale alike (a name stored in one locale is the same name in the next);
// bytes 0x80-0xFF are never folded and order before 0x00-0x7F as signed
// chars. Wide text folds ASCII the same way and the rest with Tcl's
// Unicode case tables, code points above U+FFFF unchanged. MakeUpper and
// MakeLower map the ASCII bytes of narrow text with the process locale's
// case and leave bytes 0x80-0xFF as they are (a Latin-1 locale's é stays;
// ISO-8859-9's upper case of 'i' is 0xDD, which MakeLower leaves). byteEx
// has only the exact members (affix and set tests, FindReplace,
// ReplaceAnyOf).
#ifndef VORN_TEXT_TEXT_SEARCH_H
#define VORN_TEXT_TEXT_SEARCH_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <type_traits>

#include "strings/exspec.h"
#include "strings/npos.h"

namespace Vorn {

// ---- narrow character tests (process locale unless noted) ----------------
// c is passed as the caller holds it: 0-255 or a signed char value. Negative
// values (and anything outside -1..255) are no character: the tests say false.
bool CharIsDigit(int c) VN_NOTHROW;   // '0'-'9', no locale
bool CharIsAlpha(int c) VN_NOTHROW;
bool CharIsAlnum(int c) VN_NOTHROW;
bool CharIsXDigit(int c) VN_NOTHROW;
bool CharIsLower(int c) VN_NOTHROW;
bool CharIsUpper(int c) VN_NOTHROW;
bool CharIsPunct(int c) VN_NOTHROW;
bool CharIsCntrl(int c) VN_NOTHROW;
bool CharIsPrint(int c) VN_NOTHROW;
bool CharIsGraph(int c) VN_NOTHROW;
bool CharIsAscii(int c) VN_NOTHROW;   // 0-127, no locale

// NUL, TAB, LF, VT, CR, SPACE; not form feed, nothing above 0x7F. The white
// space of every narrow trim and number parser.
const uint64_t kCharSpaceMask = 0x100002E01ULL;
inline bool CharIsSpace(int c) VN_NOTHROW {
  return static_cast<uint32_t>(c) <= 32 && ((kCharSpaceMask >> c) & 1) != 0;
}

// tolower/toupper of the process locale; negative values come back unchanged.
int CharToLower(int c) VN_NOTHROW;
int CharToUpper(int c) VN_NOTHROW;

// The case of the library's own words, names and numbers: A-Z and a-z
// alone, whatever the locale (in a Turkish one 'I' and 'i' are no pair);
// every other value comes back unchanged.
inline int AsciiToLower(int c) VN_NOTHROW {
  return static_cast<unsigned>(c - 'A') < 26u ? c + ('a' - 'A') : c;
}
inline int AsciiToUpper(int c) VN_NOTHROW {
  return static_cast<unsigned>(c - 'a') < 26u ? c - ('a' - 'A') : c;
}

// ---- wide character tests ---------------------------------------------------
// General categories, numbered as Tcl's Unicode tables number them.
enum UniCategory {
  kUniCn = 0, kUniLu, kUniLl, kUniLt, kUniLm, kUniLo, kUniMn, kUniMe, kUniMc,
  kUniNd, kUniNl, kUniNo, kUniZs, kUniZl, kUniZp, kUniCc, kUniCf, kUniCo,
  kUniCs, kUniPc, kUniPd, kUniPs, kUniPe, kUniPi, kUniPf, kUniPo, kUniSm,
  kUniSc, kUniSk, kUniSo
};

// Category of the full code point: U+0000-U+FFFF from Tcl's data, higher
// planes from the Unicode data the table was generated from; units that are
// no code point (negative, above U+10FFFF) are unassigned.
int GetUniCharCategory(wchar_t c) VN_NOTHROW;
inline int WCharCategory(wchar_t c) VN_NOTHROW { return GetUniCharCategory(c); }

bool WCharIsDigit(wchar_t c) VN_NOTHROW;     // Nd
bool WCharIsAlpha(wchar_t c) VN_NOTHROW;     // L*, Nl
bool WCharIsAlnum(wchar_t c) VN_NOTHROW;     // L*, N*
bool WCharIsXDigit(wchar_t c) VN_NOTHROW;    // Nd, A-F, a-f
bool WCharIsLower(wchar_t c) VN_NOTHROW;     // Ll
bool WCharIsUpper(wchar_t c) VN_NOTHROW;     // Lu
bool WCharIsPunct(wchar_t c) VN_NOTHROW;     // P*, S*
bool WCharIsCntrl(wchar_t c) VN_NOTHROW;     // Cc, Cf
bool WCharIsPrint(wchar_t c) VN_NOTHROW;     // all but Cn and Cf
bool WCharIsGraph(wchar_t c) VN_NOTHROW;     // printing, not a separator, Mc or control
bool WCharIsAssigned(wchar_t c) VN_NOTHROW;  // not Cn
bool WCharIsEastAsianWide(wchar_t c) VN_NOTHROW;

// The white space of every wide trim and number parser: Zs, Zl, Zp and Cc,
// and U+200B (zero width space). Spacing marks (Mc) are letters' parts and
// never white space.
inline bool WCharIsSpaceOrCtrl(wchar_t c) VN_NOTHROW {
  if (static_cast<uint32_t>(c) <= 0x20) return true;  // C0 controls and SPACE
  if (static_cast<uint32_t>(c) < 0x7F) return false;
  int cat = GetUniCharCategory(c);
  return (cat >= kUniZs && cat <= kUniCc) || c == 0x200B;
}

// Tcl_UniCharToLower/Upper; code points above U+FFFF (and non-characters
// such as negative units) come back unchanged.
wchar_t WCharToLower(wchar_t c) VN_NOTHROW;
wchar_t WCharToUpper(wchar_t c) VN_NOTHROW;

// ---- counted copies and compares ----------------------------------------
// n = npos (all bits set) takes the zero-terminated length of src (for the
// compares: the shorter of the two, so a prefix compares equal).
char* StrCopyN(char* dst, const char* src, size_t n) VN_NOTHROW;
char* StrMoveN(char* dst, const char* src, size_t n) VN_NOTHROW;
int StrCompareN(const char* a, const char* b, size_t n) VN_NOTHROW;   // unsigned bytes, -1/0/1
wchar_t* WcsCopyN(wchar_t* dst, const wchar_t* src, size_t n) VN_NOTHROW;
wchar_t* WcsMoveN(wchar_t* dst, const wchar_t* src, size_t n) VN_NOTHROW;
int WcsCompareN(const wchar_t* a, const wchar_t* b, size_t n) VN_NOTHROW;

// ---- string members -----------------------------------------------------------
// Members of all three classes: exact affix and set tests.
template <class S, class U>
class text_search_common {
 public:
  bool StartsWith(const S& affix) const VN_NOTHROW;
  bool EndsWith(const S& affix) const VN_NOTHROW;
  bool FrontCharIn(const S& set) const VN_NOTHROW;   // first unit occurs in set
  bool BackCharIn(const S& set) const VN_NOTHROW;    // last unit occurs in set

 protected:
  S& self() { return static_cast<S&>(*this); }
  const S& self() const { return static_cast<const S&>(*this); }
};

// stringEx and wstringEx. Replacing members return the number of
// replacements. The copy forms (...To) leave the source alone and put the
// whole result in out, which must be another object than the source, the
// find text, the set and the replacement; when nothing can match, out is a
// full copy of the source. The scan resumes after each inserted replacement,
// which is never searched again.
template <class S, class U>
class text_search_text : public text_search_common<S, U> {
 public:
  // -- stepping through characters of several units (UTF-8 / UTF-16 trail
  //    units); positions in units, npos / -1 for none
  size_t CharCount() const VN_NOTHROW;
  size_t NextCharIndex(size_t pos) const VN_NOTHROW;
  size_t PrevCharStart(size_t pos) const VN_NOTHROW;
  int32_t CharLengthAtUnit(size_t pos) const VN_NOTHROW;
  size_t CharToUnitIndex(size_t n) const VN_NOTHROW;   // first unit of character n (from 0)
  int32_t CharLengthAt(size_t n) const VN_NOTHROW;     // units of character n

  // -- case mapping in place of [pos, pos + n); the body is made private
  //    even when nothing changes
  S& MakeUpper(size_t pos = 0, size_t n = npos);
  S& MakeLower(size_t pos = 0, size_t n = npos);

  // -- case-insensitive comparison and search
  int CompareNoCase(const S& other) const VN_NOTHROW;
  int CompareNoCase(size_t pos, size_t n, const S& other) const VN_NOTHROW;
  bool EqualsNoCase(const S& other) const VN_NOTHROW;
  // the same order as a comparator's free form
  static int CompareNoCase(const S& a, const S& b) VN_NOTHROW { return a.CompareNoCase(b); }
  size_t FindNoCase(const S& needle, size_t pos = 0) const VN_NOTHROW;
  // a match must end at or before pos
  size_t RFindNoCase(const S& needle, size_t pos = npos) const VN_NOTHROW;
  size_t FindCharNoCase(U c, size_t pos = 0) const VN_NOTHROW;
  size_t RFindCharNoCase(U c, size_t pos = npos) const VN_NOTHROW;
  size_t FindAnyOfNoCase(const S& set, size_t pos = 0) const;
  size_t FindNotAnyOfNoCase(const S& set, size_t pos = 0) const;
  size_t RFindAnyOfNoCase(const S& set, size_t pos = npos) const;
  size_t RFindNotAnyOfNoCase(const S& set, size_t pos = npos) const;
  bool StartsWithNoCase(const S& affix) const VN_NOTHROW;
  bool EndsWithNoCase(const S& affix) const VN_NOTHROW;
  bool FrontCharInNoCase(const S& set) const VN_NOTHROW;
  bool BackCharInNoCase(const S& set) const VN_NOTHROW;

  // -- wildcards: the text from pos against pattern; anyOne matches one
  //    unit, anyRun any run; escape + u matches u alone. wildStart receives
  //    where the trailing wildcard part of the text begins.
  bool WildcardMatch(const S& pattern, size_t pos = 0, U anyOne = U('?'),
                     U anyRun = U('*'), bool icase = false) const VN_NOTHROW;
  bool WildcardMatch(const S& pattern, size_t pos, U anyOne, U anyRun, U escape,
                     bool icase) const VN_NOTHROW;
  bool WildcardMatch(const S& pattern, size_t& wildStart, size_t pos, U anyOne,
                     U anyRun, bool icase) const VN_NOTHROW;
  bool WildcardMatch(const S& pattern, size_t& wildStart, size_t pos, U anyOne,
                     U anyRun, U escape, bool icase) const VN_NOTHROW;

  // -- find and replace; all = false replaces the first occurrence only
  int64_t FindReplace(const S& find, const S& repl, size_t pos = 0, bool all = true);
  int64_t FindReplaceTo(S& out, const S& find, const S& repl, size_t pos = 0) const;
  int64_t FindReplaceNoCase(const S& find, const S& repl, size_t pos = 0, bool all = true);
  int64_t FindReplaceNoCaseTo(S& out, const S& find, const S& repl, size_t pos = 0) const;

  // -- each unit of set (AnyOf) or each run of such units (RunsOf) replaced
  int64_t ReplaceAnyOf(const S& set, const S& repl, size_t pos = 0, bool all = true);
  int64_t ReplaceAnyOfTo(S& out, const S& set, const S& repl, size_t pos = 0) const;
  int64_t ReplaceAnyOfNoCase(const S& set, const S& repl, size_t pos = 0, bool all = true);
  int64_t ReplaceAnyOfNoCaseTo(S& out, const S& set, const S& repl, size_t pos = 0) const;
  int64_t ReplaceRunsOf(const S& set, const S& repl, size_t pos = 0, bool all = true);
  int64_t ReplaceRunsOfTo(S& out, const S& set, const S& repl, size_t pos = 0) const;
  int64_t ReplaceRunsOfNoCase(const S& set, const S& repl, size_t pos = 0, bool all = true);
  int64_t ReplaceRunsOfNoCaseTo(S& out, const S& set, const S& repl, size_t pos = 0) const;

  // -- trimming white space (CharIsSpace / WCharIsSpaceOrCtrl). The Trimmed
  //    forms return views into this string's body (not terminated).
  S& TrimLeft();
  S& TrimRight();
  S TrimmedLeft() const;
  S TrimmedRight() const;

 protected:
  using text_search_common<S, U>::self;
};

// byteEx: exact find and replace and character sets, no terminator.
template <class S, class U>
class text_search_bytes : public text_search_common<S, U> {
 public:
  int64_t FindReplace(const S& find, const S& repl, bool all = true);   // from 0
  int64_t FindReplace(const S& find, const S& repl, size_t pos, bool all);
  int64_t FindReplaceTo(S& out, const S& find, const S& repl) const;
  int64_t ReplaceAnyOf(const S& set, const S& repl, bool all = true);   // from 0
  int64_t ReplaceAnyOf(const S& set, const S& repl, size_t pos, bool all);
  int64_t ReplaceAnyOfTo(S& out, const S& set, const S& repl) const;

 protected:
  using text_search_common<S, U>::self;
};

// S is the string class (stringEx, wstringEx or byteEx), U its unit.
template <class S, class U>
class text_search_ops
    : public std::conditional<std::is_same<U, char>::value || std::is_same<U, wchar_t>::value,
                              text_search_text<S, U>, text_search_bytes<S, U> >::type {
 protected:
  S& self() { return static_cast<S&>(*this); }
  const S& self() const { return static_cast<const S&>(*this); }
};

}  // namespace Vorn

#endif
