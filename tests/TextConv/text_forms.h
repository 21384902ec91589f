// Library strings to and from standard ones (wide text as UTF-32), and bytes as hexadecimal, for the
// tests' cases and messages.
#ifndef VORN_TESTS_TEXTCONV_TEXT_FORMS_H
#define VORN_TESTS_TEXTCONV_TEXT_FORMS_H

#include <stdio.h>

#include <string>

#include "strings/strings.h"

namespace {

inline std::string S(const Vorn::stringEx& s) { return std::string(s.c_str(), s.size()); }

inline Vorn::wstringEx W(const std::u32string& u) {
  Vorn::wstringEx r;
  for (char32_t c : u) r += wchar_t(c);
  return r;
}

inline std::u32string U(const Vorn::wstringEx& w) {
  std::u32string r;
  for (size_t i = 0; i < w.size(); ++i) r += char32_t(uint32_t(w[i]));
  return r;
}

inline std::string HexBytes(const char* p, size_t n) {
  std::string r;
  char b[8];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof(b), "%02X ", unsigned(static_cast<unsigned char>(p[i])));
    r += b;
  }
  return r;
}
inline std::string HexBytes(const Vorn::stringEx& s) { return HexBytes(s.data(), s.size()); }
inline std::string HexBytes(const std::string& s) { return HexBytes(s.data(), s.size()); }

}  // namespace

#endif
