// Per-width details of the three string classes (char, wchar_t, unsigned
// char units): what the one buffer template and the one text algorithm
// template each need to know about a unit. Private: included by strings.h
// ahead of basic_buffer, not part of the public interface.
#ifndef VORN_STRINGS_UNIT_TRAITS_IMPL_H
#define VORN_STRINGS_UNIT_TRAITS_IMPL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <wchar.h>

#include "strings/exspec.h"
// the character tests and case maps the fold and white space rest on
#include "text/text_search.h"

namespace Vorn {

class stringEx;
class wstringEx;
class byteEx;

namespace IMPL {

// term          whether the class keeps a zero terminator (1 unit) after the text
// round, max    growth rounding and largest length of the buffer
// prefix_share  whether a substring from 0 may share the body
// len           zero-terminated length; a null pointer counts 0
// cmp           compare of n units, exactly -1, 0 or 1 (bytes unsigned)
// Find, Same    the platform's unit search and equality of n units
// Fold          the case-insensitive key of one unit: ASCII letters in every
//               locale, as names and words must read alike in all of them
// Lower, Upper  the case maps of MakeLower and MakeUpper
// Order         orders folded units (narrow signed 8-bit, wide signed
//               32-bit, bytes unsigned)
// IsSpace       the white space of every trim and number parser
// Empty         the class's shared empty string
template <class U>
struct unit_traits;

template <>
struct unit_traits<char> {
  static constexpr bool term() { return true; }
  static constexpr size_t round() { return 31; }
  static constexpr size_t max() { return size_t(-2); }
  static constexpr bool prefix_share() { return false; }
  static size_t len(const char* p) { return p ? strlen(p) : 0; }
  static int cmp(const char* a, const char* b, size_t n) {
    int r = memcmp(a, b, n);
    return r < 0 ? -1 : r > 0 ? 1 : 0;
  }
  static const char* Find(const char* p, size_t n, char c) VN_NOTHROW {
    return n ? static_cast<const char*>(memchr(p, c, n)) : nullptr;
  }
  static bool Same(const char* a, const char* b, size_t n) VN_NOTHROW {
    return n == 0 || memcmp(a, b, n) == 0;
  }
  static char Fold(char c) VN_NOTHROW { return static_cast<char>(AsciiToLower(c)); }
  static char Lower(char c) VN_NOTHROW {
    return static_cast<char>(CharToLower(static_cast<signed char>(c)));
  }
  static char Upper(char c) VN_NOTHROW {
    return static_cast<char>(CharToUpper(static_cast<signed char>(c)));
  }
  static int Order(char a, char b) VN_NOTHROW {
    signed char x = static_cast<signed char>(a), y = static_cast<signed char>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  static bool IsSpace(char c) VN_NOTHROW { return CharIsSpace(static_cast<unsigned char>(c)); }
  static const stringEx& Empty() VN_NOTHROW;
};

template <>
struct unit_traits<wchar_t> {
  static constexpr bool term() { return true; }
  static constexpr size_t round() { return 7; }
  static constexpr size_t max() { return size_t(0x3ffffffffffffffeULL); }
  static constexpr bool prefix_share() { return false; }
  static size_t len(const wchar_t* p) { return p ? wcslen(p) : 0; }
  static int cmp(const wchar_t* a, const wchar_t* b, size_t n) { return wmemcmp(a, b, n); }
  static const wchar_t* Find(const wchar_t* p, size_t n, wchar_t c) VN_NOTHROW {
    return n ? wmemchr(p, c, n) : nullptr;
  }
  static bool Same(const wchar_t* a, const wchar_t* b, size_t n) VN_NOTHROW {
    return n == 0 || wmemcmp(a, b, n) == 0;
  }
  static wchar_t Fold(wchar_t c) VN_NOTHROW {
    if (static_cast<uint32_t>(c) < 0x80)  // Tcl's mapping of ASCII, inline
      return static_cast<wchar_t>(AsciiToLower(static_cast<int>(c)));
    return WCharToLower(c);
  }
  static wchar_t Lower(wchar_t c) VN_NOTHROW { return Fold(c); }
  static wchar_t Upper(wchar_t c) VN_NOTHROW {
    if (static_cast<uint32_t>(c) < 0x80)
      return static_cast<wchar_t>(AsciiToUpper(static_cast<int>(c)));
    return WCharToUpper(c);
  }
  static int Order(wchar_t a, wchar_t b) VN_NOTHROW {
    int32_t x = a, y = b;
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  static bool IsSpace(wchar_t c) VN_NOTHROW { return WCharIsSpaceOrCtrl(c); }
  static const wstringEx& Empty() VN_NOTHROW;
};

// Bytes keep no terminator and have no case.
template <>
struct unit_traits<unsigned char> {
  static constexpr bool term() { return false; }
  static constexpr size_t round() { return 31; }
  static constexpr size_t max() { return size_t(-2); }
  static constexpr bool prefix_share() { return true; }
  static size_t len(const unsigned char* p) {
    return p ? strlen(reinterpret_cast<const char*>(p)) : 0;
  }
  static int cmp(const unsigned char* a, const unsigned char* b, size_t n) {
    int r = memcmp(a, b, n);
    return r < 0 ? -1 : r > 0 ? 1 : 0;
  }
  static const unsigned char* Find(const unsigned char* p, size_t n, unsigned char c) VN_NOTHROW {
    return n ? static_cast<const unsigned char*>(memchr(p, c, n)) : nullptr;
  }
  static bool Same(const unsigned char* a, const unsigned char* b, size_t n) VN_NOTHROW {
    return n == 0 || memcmp(a, b, n) == 0;
  }
  static unsigned char Fold(unsigned char c) VN_NOTHROW { return c; }
  static int Order(unsigned char a, unsigned char b) VN_NOTHROW {
    return a < b ? -1 : (a > b ? 1 : 0);
  }
  static bool IsSpace(unsigned char c) VN_NOTHROW { return CharIsSpace(c); }
  static const byteEx& Empty() VN_NOTHROW;
};

// Empties an output string. Text classes: clear (a private body with its
// terminator). Byte buffers keep no terminator: a body shared with other
// holders is let go, any other stays at length 0.
template <class S>
void ClearOut(S& s) {
  if (unit_traits<typename S::value_type>::term())
    s.clear();
  else if (s.is_shared())
    s = S();
  else
    s.set_size(0);
}

}  // namespace IMPL
}  // namespace Vorn

#endif
