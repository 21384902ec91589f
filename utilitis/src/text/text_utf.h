// Native codecs of Unicode's own forms, beneath every text conversion:
// strict UTF-8, and the 16-bit units of UTF-16 and UCS-2.
#ifndef VORN_TEXT_TEXT_UTF_H
#define VORN_TEXT_TEXT_UTF_H

#include <stddef.h>

#include "strings/strings.h"

namespace Vorn {

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
// Each returns false at the first input it does not take (the output is
// then unspecified), so that the caller can hand the whole text to iconv.
bool DecodeUtf8(wstringEx& out, const stringEx& text);
bool EncodeUtf8(stringEx& out, const wstringEx& text);
// The same strict rule as a check alone: true when all n bytes are UTF-8.
bool IsUtf8(const void* p, size_t n) VN_NOTHROW;

// 16-bit units, two bytes each in the given order: UTF-16 with pairs, UCS-2
// without. DecodeUtf16 reads units units from p into dst (room for as many
// characters) and returns the characters written: with pairs a high
// surrogate followed by a low one is one character; any other unit, a lone
// surrogate too, stands for itself.
size_t DecodeUtf16(wchar_t* dst, const void* p, size_t units, bool bigEndian,
                   bool pairs) VN_NOTHROW;
// The units that n characters take: with pairs, two for each above U+FFFF.
size_t Utf16Units(const wchar_t* text, size_t n, bool pairs) VN_NOTHROW;
// Writes them to dst (room for Utf16Units); a character with no 16-bit form
// becomes U+FFFD. Returns the index of the first such character, else npos.
size_t EncodeUtf16(void* dst, const wchar_t* text, size_t n, bool bigEndian,
                   bool pairs) VN_NOTHROW;

}  // namespace Vorn

#endif
