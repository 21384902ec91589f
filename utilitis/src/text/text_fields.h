#ifndef VORN_TEXT_TEXT_FIELDS_H
#define VORN_TEXT_TEXT_FIELDS_H

// Fields, tails and spans between delimiters; escape and token expansion;
// number text; printf-style formatting; stream I/O of the text classes;
// hex and C-array text of byte buffers.
//
// Result forms of the members that pick a part out of a text: the plain
// name returns a view into the text's body (valid while that body lives
// unchanged), "Copy" an owned string, "To" writes into an output string
// (which may be the text itself). "NoCase" finds delimiters ignoring case,
// "FromRight" counts occurrences from the end. Counts n are signed and
// fields are numbered from 0. Finding nothing is a result: the shared empty
// string, a cleared output, false with npos positions, or 0.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <utility>
#include <vector>

#include "strings/exspec.h"

namespace Vorn {

class stringEx;
class wstringEx;
class byteEx;
template <class T> class IStrMatchCmd;

// One entry of an escape table: the plain text and the name written after
// the escape character. A table ends with an entry whose two strings are
// both empty.
template <class S>
struct ESC_ENTRY {
  S value;
  S key;
};

// (position, length) pieces of one text.
typedef std::vector<std::pair<size_t, size_t> > FieldSpans;

namespace IMPL {
template <class S, class U> class text_fields_unit_ops;
}

// ---------------------------------------------------------------------------
// Members of all three classes (byteEx: the exact ones).
template <class S, class U>
class text_fields_ops : public IMPL::text_fields_unit_ops<S, U> {
 public:
  // -- split, fields, between (delimiters matched exactly)
  bool Split(FieldSpans& parts, const S& delim) const;
  size_t CountFields(const S& delim) const;
  S Field(const S& delim, long n) const;
  S FieldCopy(const S& delim, long n) const;
  S FieldCopy(U c, long n) const;
  void FieldTo(S& out, const S& delim, long n) const;
  S FieldFromRight(const S& delim, long n) const;
  S FieldFromRightCopy(const S& delim, long n) const;
  void FieldFromRightTo(S& out, const S& delim, long n) const;
  bool LocateField(const S& delim, long n, size_t& start, size_t& length) const;
  bool FieldIndexAt(size_t pos, const S& delim, size_t& index, size_t& offset) const;
  S Between(const S& open, const S& close, long n) const;
  S BetweenCopy(const S& open, const S& close, long n) const;
  void BetweenTo(S& out, const S& open, const S& close, long n) const;
  bool LocateBetween(const S& open, const S& close, size_t& start, size_t& length,
                     long n) const;
  bool BetweenAll(FieldSpans& spans, const S& open, const S& close) const;
  size_t CountBetween(const S& open, const S& close) const;

  // -- tail after the n-th delimiter, between counted from the right
  S Tail(const S& delim, long n) const;
  S TailCopy(const S& delim, long n) const;
  void TailTo(S& out, const S& delim, long n) const;
  S TailFromRight(const S& delim, long n) const;
  S TailFromRightCopy(const S& delim, long n) const;
  void TailFromRightTo(S& out, const S& delim, long n) const;
  S BetweenFromRight(const S& open, const S& close, long n) const;
  S BetweenFromRightCopy(const S& open, const S& close, long n) const;
  void BetweenFromRightTo(S& out, const S& open, const S& close, long n) const;

  // -- replacing a tail, field or between-span in place
  S& ReplaceTail(const S& delim, long n, const S& repl);
  S& ReplaceTailFromRight(const S& delim, long n, const S& repl);
  S& ReplaceField(const S& delim, long n, const S& repl);
  S& ReplaceFieldFromRight(const S& delim, long n, const S& repl);
  S& ReplaceBetween(const S& open, const S& close, const S& repl, long n);
  S& ReplaceBetweenFromRight(const S& open, const S& close, const S& repl, long n);

  // -- escape commands and tokens expanded through a callback
  S& ExpandEscapeCmds(U esc, IStrMatchCmd<S>& cmd, bool dropTrailingEsc,
                      bool keepDoubledEsc);
  void ExpandEscapeCmdsTo(S& dest, U esc, IStrMatchCmd<S>& cmd, bool dropTrailingEsc,
                          bool keepDoubledEsc) const;
  S& ExpandTokens(const S& prefix, const S& suffix, IStrMatchCmd<S>& cmd,
                  bool keepDoubledLead);
  void ExpandTokensTo(S& dest, const S& prefix, const S& suffix, IStrMatchCmd<S>& cmd,
                      bool keepDoubledLead) const;

  // -- escape table coding (table ends with an entry of two empty strings)
  S& ExpandEscapes(U esc, const ESC_ENTRY<S>* table, bool dropUnmatchedEsc,
                   bool keepDoubledEsc);
  S& EncodeEscapes(U esc, const ESC_ENTRY<S>* table, bool doubleEsc);
  S& ExpandEscapes(U esc, const S (*table)[2], bool dropUnmatchedEsc, bool keepDoubledEsc) {
    return ExpandEscapes(esc, reinterpret_cast<const ESC_ENTRY<S>*>(table),
                         dropUnmatchedEsc, keepDoubledEsc);
  }
  S& EncodeEscapes(U esc, const S (*table)[2], bool doubleEsc) {
    return EncodeEscapes(esc, reinterpret_cast<const ESC_ENTRY<S>*>(table), doubleEsc);
  }

  // -- names other modules use
  S CutField(const S& delim, long n) const { return FieldCopy(delim, n); }
  S CutFieldChar(U c, long n) const { return FieldCopy(c, n); }
  S CutFieldFromRight(const S& delim, long n) const { return FieldFromRightCopy(delim, n); }
  void CutFieldFromRight(S& out, const S& delim, long n) const {
    FieldFromRightTo(out, delim, n);
  }
  S& ReplaceNth(const S& delim, long n, const S& repl) { return ReplaceField(delim, n, repl); }
  static void ExpandEscapeCmdsTo(const S& src, S& dest, U esc, IStrMatchCmd<S>* cmd,
                                 bool dropTrailingEsc, bool keepDoubledEsc) {
    src.ExpandEscapeCmdsTo(dest, esc, *cmd, dropTrailingEsc, keepDoubledEsc);
  }

 protected:
  S& self() { return static_cast<S&>(*this); }
  const S& self() const { return static_cast<const S&>(*this); }
};

namespace IMPL {

// ---------------------------------------------------------------------------
// Members of the text classes (stringEx, wstringEx).
template <class S, class U>
class text_fields_unit_ops {
 public:
  // -- ignoring case
  bool SplitNoCase(FieldSpans& parts, const S& delim) const;
  size_t CountFieldsNoCase(const S& delim) const;
  S FieldNoCase(const S& delim, long n) const;
  S FieldNoCaseCopy(const S& delim, long n) const;
  void FieldNoCaseTo(S& out, const S& delim, long n) const;
  S FieldFromRightNoCase(const S& delim, long n) const;
  S FieldFromRightNoCaseCopy(const S& delim, long n) const;
  void FieldFromRightNoCaseTo(S& out, const S& delim, long n) const;
  bool LocateFieldNoCase(const S& delim, long n, size_t& start, size_t& length) const;
  bool FieldIndexAtNoCase(size_t pos, const S& delim, size_t& index, size_t& offset) const;
  S BetweenNoCase(const S& open, const S& close, long n) const;
  S BetweenNoCaseCopy(const S& open, const S& close, long n) const;
  void BetweenNoCaseTo(S& out, const S& open, const S& close, long n) const;
  bool LocateBetweenNoCase(const S& open, const S& close, size_t& start, size_t& length,
                           long n) const;
  bool BetweenAllNoCase(FieldSpans& spans, const S& open, const S& close) const;
  size_t CountBetweenNoCase(const S& open, const S& close) const;
  S TailNoCase(const S& delim, long n) const;
  S TailNoCaseCopy(const S& delim, long n) const;
  void TailNoCaseTo(S& out, const S& delim, long n) const;
  S TailFromRightNoCase(const S& delim, long n) const;
  S TailFromRightNoCaseCopy(const S& delim, long n) const;
  void TailFromRightNoCaseTo(S& out, const S& delim, long n) const;
  S BetweenFromRightNoCase(const S& open, const S& close, long n) const;
  S BetweenFromRightNoCaseCopy(const S& open, const S& close, long n) const;
  void BetweenFromRightNoCaseTo(S& out, const S& open, const S& close, long n) const;
  S& ReplaceTailNoCase(const S& delim, long n, const S& repl);
  S& ReplaceTailFromRightNoCase(const S& delim, long n, const S& repl);
  S& ReplaceFieldNoCase(const S& delim, long n, const S& repl);
  S& ReplaceFieldFromRightNoCase(const S& delim, long n, const S& repl);
  S& ReplaceBetweenNoCase(const S& open, const S& close, const S& repl, long n);
  S& ReplaceBetweenFromRightNoCase(const S& open, const S& close, const S& repl, long n);

  // -- number text: radix 2..36, -1 = automatic ("0x", "x", "0b", "b", "0");
  //    ToDouble takes "." as the point in every locale (no locale is read)
  int64_t ToInt64(size_t pos = 0, size_t n = static_cast<size_t>(-1), int radix = 10,
                  size_t* end = nullptr) const VN_NOTHROW;
  uint64_t ToUInt64(size_t pos = 0, size_t n = static_cast<size_t>(-1), int radix = 10,
                    size_t* end = nullptr) const VN_NOTHROW;
  double ToDouble(size_t pos = 0, size_t n = static_cast<size_t>(-1),
                  size_t* end = nullptr) const VN_NOTHROW;
  S& AppendInt(int64_t value, int radix = 10);
  S& AppendUInt(uint64_t value, int radix = 10);
  S& SetInt(int64_t value, int radix = 10);
  S& SetUInt(uint64_t value, int radix = 10);
  S& operator<<(const int64_t& value);  // decimal append

  // -- printf-style formatting; limit counts the terminating zero unit and
  //    longer text is cut at limit - 1 units. Numbers follow LC_NUMERIC, as
  //    printf's do (StrSnprintfC below writes them in the C locale). The
  //    arguments and the format may lie in the string's own text.
  S& Format(size_t limit, const U* format, ...);
  S& Format(const U* format, ...);
  S& FormatV(size_t limit, const U* format, va_list args);
  S& FormatV(const U* format, va_list args);
  S& AppendFormat(size_t limit, const U* format, ...);
  S& AppendFormat(const U* format, ...);
  S& AppendFormatV(size_t limit, const U* format, va_list args);
  S& AppendFormatV(const U* format, va_list args);

 protected:
  S& self() { return static_cast<S&>(*this); }
  const S& self() const { return static_cast<const S&>(*this); }
};

// Members of byteEx only: hex and C-array text, raw appends.
template <class S>
class text_fields_unit_ops<S, unsigned char> {
 public:
  void ToHexTo(stringEx& out, const stringEx& sep, bool upper) const;
  stringEx ToHexString(const stringEx& sep, bool upper) const;
  void ToHexWTo(wstringEx& out, const wstringEx& sep, bool upper) const;
  wstringEx ToHexWString(const wstringEx& sep, bool upper) const;
  S& FromHexString(const stringEx& hex, const stringEx& sep);
  S& FromHexWString(const wstringEx& hex, const wstringEx& sep);
  stringEx ToCArray(const stringEx& name, bool isConst) const;
  S& AppendRaw(const char* text);
  S& AppendRawW(const wchar_t* text);
  S& AppendRawW(const wstringEx& text);

 protected:
  S& self() { return static_cast<S&>(*this); }
  const S& self() const { return static_cast<const S&>(*this); }
};

}  // namespace IMPL

// ---------------------------------------------------------------------------
// Number text.

// Parse flags: bit 0 set = unsigned.
enum : uint32_t { kParseSigned = 0, kParseUnsigned = 1 };

class Int64Value {
 public:
  Int64Value(int64_t v = 0) : m_value(v) {}
  Int64Value(const Int64Value&) = default;
  Int64Value& operator=(const Int64Value&) = default;
  explicit Int64Value(const byteEx& bytes);  // first 8 bytes, memory order
  int64_t GetValue(int64_t& out) const { return out = m_value; }
  operator int64_t() const { return m_value; }
  byteEx UInt64ToBytes() const;  // 8 bytes, little-endian
  int64_t m_value;
};

class UInt64Value {
 public:
  UInt64Value(uint64_t v = 0) : m_value(v) {}
  UInt64Value(const UInt64Value&) = default;
  UInt64Value& operator=(const UInt64Value&) = default;
  explicit UInt64Value(const byteEx& bytes);
  uint64_t GetValue(uint64_t& out) const { return out = m_value; }
  operator uint64_t() const { return m_value; }
  byteEx UInt64ToBytes() const;
  uint64_t m_value;
};

// Integer parsing. Overflow sets errno = ERANGE and clamps; bad arguments
// give 0 with end 0. end (when given) receives the index after the last
// unit taken.
uint64_t StrToInteger(const stringEx& text, size_t maxUnits, int radix, uint32_t flags,
                      size_t* end) VN_NOTHROW;
uint64_t WStrToInteger(const wstringEx& text, size_t maxUnits, int radix, uint32_t flags,
                       size_t* end) VN_NOTHROW;
Int64Value StrToInt64(const stringEx& text, int radix = 10, size_t* end = nullptr) VN_NOTHROW;
UInt64Value StrToUInt64(const stringEx& text, int radix = 10,
                        size_t* end = nullptr) VN_NOTHROW;
Int64Value WStrToInt64(const wstringEx& text, int radix = 10,
                       size_t* end = nullptr) VN_NOTHROW;
UInt64Value WStrToUInt64(const wstringEx& text, int radix = 10,
                         size_t* end = nullptr) VN_NOTHROW;
// radix as 64-bit value: npos = automatic
uint64_t StrToInt64Core(const char* text, size_t n, size_t radix, uint32_t flags,
                        size_t* end) VN_NOTHROW;
uint64_t WcsToInt64Core(const wchar_t* text, size_t n, size_t radix, uint32_t flags,
                        size_t* end) VN_NOTHROW;

// Integer writing: digits 0-9A-Z; a minus sign only in radix 10; a radix
// outside 2..36 writes "0". The To forms replace out.
void Int64ToStrTo(const int64_t& value, stringEx& out, int radix = 10);
void UInt64ToStrTo(const uint64_t& value, stringEx& out, int radix = 10);
void Int64ToWStrTo(const int64_t& value, wstringEx& out, int radix = 10);
void UInt64ToWStrTo(const uint64_t& value, wstringEx& out, int radix = 10);
stringEx Int64ToString(const int64_t& value, int radix = 10);
stringEx UInt64ToString(const uint64_t& value, int radix = 10);

// ---------------------------------------------------------------------------
// printf-style formatting entries. VFormatWide writes at most capacity units
// (terminator included) and returns the units written without the
// terminator, or -1 when the output does not fit.
int VFormatWide(wchar_t* out, size_t capacity, const wchar_t* format, va_list args);
int StrVsnprintf(char* buf, size_t size, const char* format, va_list args);
int StrSnprintf(char* buf, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The same in the C locale, whatever the process's or the thread's: "."
// as the decimal point and no grouping. For numbers written where they are
// read back (files, other programs); the members above and the Format
// members follow LC_NUMERIC, as printf does.
int StrVsnprintfC(char* buf, size_t size, const char* format, va_list args);
int StrSnprintfC(char* buf, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int WcsVsnprintf(wchar_t* buf, size_t size, const wchar_t* format, va_list args);
int WcsSnprintf(wchar_t* buf, size_t size, const wchar_t* format, ...);

// ---------------------------------------------------------------------------
// Stream input and output (width, fill and adjustment honoured).
std::ostream& operator<<(std::ostream& os, const stringEx& s);
std::wostream& operator<<(std::wostream& os, const wstringEx& s);
std::istream& operator>>(std::istream& is, stringEx& s);
std::wistream& operator>>(std::wistream& is, wstringEx& s);
std::istream& getline(std::istream& is, stringEx& s, char delim);
std::istream& getline(std::istream& is, stringEx& s);
std::wistream& getline(std::wistream& is, wstringEx& s, wchar_t delim);
std::wistream& getline(std::wistream& is, wstringEx& s);
std::ostream& operator<<(std::ostream& os, const Int64Value& v);
std::ostream& operator<<(std::ostream& os, const UInt64Value& v);

}  // namespace Vorn

#endif
