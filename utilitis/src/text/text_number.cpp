// Number text: 64-bit integers in radix 2..36 and doubles, parsed from and
// written to narrow and wide text.
#include <errno.h>
#include <float.h>
#include <math.h>

#include <ostream>

#include "text/text_fields_impl.h"

namespace Vorn {
namespace {

using IMPL::unit_traits;

// This is the bit pattern of the smallest int64_t. A signed parse uses it both as the magnitude
// limit for a negative value and as its saturated result.
const uint64_t kSignBit = 0x8000000000000000ULL;

// Digit value of a unit, or 99 for none.
struct AsciiDigits {
  template <class U>
  static unsigned Value(U c) {
    // The unit is widened before comparing, so wide units above the letters give 99.
    uint32_t u = static_cast<uint32_t>(c);
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'A' && u <= 'Z') return u - 'A' + 10;
    if (u >= 'a' && u <= 'z') return u - 'a' + 10;
    return 99;
  }
};

// The character classes of the text: a digit, or a letter taken upper case.
// Narrow letters are ASCII ones in every locale: a Turkish locale has no
// upper case of 'i', and one of its single-byte forms gives 'I' for the
// dotless i, so a number would read otherwise there.
struct LocaleDigits {
  static unsigned Value(char ch) { return AsciiDigits::Value(ch); }
  // The wide path uses the WChar classification helpers rather than AsciiDigits.
  static unsigned Value(wchar_t c) {
    int64_t v;
    if (WCharIsDigit(c))
      v = static_cast<int64_t>(c) - '0';
    else if (WCharIsAlpha(c))
      v = static_cast<int64_t>(WCharToUpper(c)) - 55;
    else
      return 99;
    // Values outside 0..98 are treated as no digit, and digits at or above the radix stop the
    // parse later.
    return v >= 0 && v < 99 ? static_cast<unsigned>(v) : 99;
  }
};

// The one integer parsing rule. radix: 2..36, or npos for automatic.
template <class D, class U>
uint64_t ParseInteger(const U* t, size_t n, size_t radix, uint32_t flags, size_t* end) {
  typedef unit_traits<U> P;
  // *end stays 0 unless digits are read, or a lone "0" is read in automatic mode.
  if (end) *end = 0;
  if (n == 0 || !t) return 0;
  size_t i = 0;
  while (i < n && P::IsSpace(t[i])) ++i;
  if (i == n) return 0;
  bool neg = false;
  if (t[i] == U('-')) {
    neg = true;
    ++i;
  } else if (t[i] == U('+')) {
    ++i;
  }
  if (i == n) return 0;
  // In automatic mode, "0x1F" is read in radix 16 as 31, "0b101" in radix 2 as 5, "017" in radix 8
  // as 15, and "x1F" or "b101" work without the zero. "09" reads 0 with *end 1, because '9' is no
  // octal digit.
  if (radix == npos) {
    bool loneZero = false;
    if (t[i] == U('0')) {
      if (i + 1 < n && (t[i + 1] == U('b') || t[i + 1] == U('B'))) {
        radix = 2;
        i += 2;
      } else if (i + 1 < n && (t[i + 1] == U('x') || t[i + 1] == U('X'))) {
        radix = 16;
        i += 2;
      } else {
        radix = 8;  // the "0" is taken but is no digit
        ++i;
        loneZero = true;
      }
    } else if (t[i] == U('b') || t[i] == U('B')) {
      radix = 2;
      ++i;
    } else if (t[i] == U('x') || t[i] == U('X')) {
      radix = 16;
      ++i;
    } else {
      radix = 10;
    }
    if (i == n) {
      // a lone "0" is the number 0; a bare prefix is nothing
      if (loneZero && end) *end = i;
      return 0;
    }
  } else if (radix < 2 || radix > 36) {
    return 0;
  }
  // The cutoff test finds overflow before the multiply. For radix 10, the cutoff is
  // 1844674407370955161 with a limit of 5, so v may grow only while v*10+d stays at or below
  // UINT64_MAX.
  const uint64_t cutoff = UINT64_MAX / radix;
  const unsigned cutlim = static_cast<unsigned>(UINT64_MAX % radix);
  uint64_t v = 0;
  bool any = false, overflow = false;
  for (; i < n; ++i) {
    unsigned d = D::Value(t[i]);
    if (d >= radix) break;
    any = true;
    // After overflow, digits are still consumed so that *end lands past the whole number.
    if (overflow) continue;
    if (v < cutoff || (v == cutoff && d <= cutlim))
      v = v * radix + d;
    else
      overflow = true;
  }
  if (end) *end = i;
  if (!any) return 0;
  const bool isUnsigned = (flags & kParseUnsigned) != 0;
  if (overflow) {
    errno = ERANGE;
    // Out-of-range values saturate and set ERANGE. An unsigned parse gives UINT64_MAX. A signed
    // parse gives the int64_t minimum or maximum as a bit pattern.
    if (isUnsigned) return UINT64_MAX;
    return neg ? kSignBit : kSignBit - 1;
  }
  if (!isUnsigned) {
    // A negative value may reach a magnitude of 2^63, so "-9223372036854775808" is accepted while
    // the same digits without the minus sign are not.
    if ((neg && v > kSignBit) || (!neg && v >= kSignBit)) {
      errno = ERANGE;
      return neg ? kSignBit : kSignBit - 1;
    }
  }
  // The two's complement negation returns a negative value as its uint64_t bit pattern.
  return neg ? (~v + 1) : v;
}

// Digits taken into the extended accumulator: far past its 64-bit
// precision, so a further digit cannot change it, and far below its range.
const size_t kMaxMantissaDigits = 4000;
// Below this a fraction step would soon leave the accumulator's range.
const long double kSmallestStep = 1e-4000L;

// v times ten to the power scale, one step at a time; stops as soon as the
// result leaves the range of a double (ERANGE), so a huge scale costs no
// more than the few thousand steps that settle it.
long double Scale(long double v, int64_t scale) {
  // This is 2^-1075, half the smallest subnormal double. Anything smaller would round to zero as a
  // double.
  const long double tiny = 0x1p-1075L;
  for (; scale < 0; ++scale) {
    v *= 0.1L;
    if (v < tiny) {
      errno = ERANGE;
      return 0;
    }
  }
  for (; scale > 0; --scale) {
    v *= 10;
    if (v > static_cast<long double>(DBL_MAX)) {
      errno = ERANGE;
      return static_cast<long double>(HUGE_VAL);
    }
  }
  return v;
}

template <class U>
double ParseDouble(const U* t, size_t n, size_t* end) {
  typedef unit_traits<U> P;
  size_t i = 0;
  while (i < n && P::IsSpace(t[i])) ++i;
  if (i == n) return 0.0;
  bool neg = false;
  if (t[i] == U('-') || t[i] == U('+')) {
    neg = t[i] == U('-');
    ++i;
  }
  if (i == n) return 0.0;
  // The unsigned subtraction wraps for units below '0', so a single compare tests for 0..9.
  auto digit = [](U c) { return static_cast<uint32_t>(c) - '0' < 10u; };
  long double v = 0;
  // Powers of ten of the digits not taken into v: integer digits past the
  // accumulator's reach, and leading fraction zeros past the step's reach.
  int64_t scale = 0;
  size_t taken = 0;   // significant digits in v
  bool outOfRange = false;
  bool any = false;
  while (i < n && digit(t[i])) {
    if (taken < kMaxMantissaDigits) {
      v = v * 10 + (static_cast<uint32_t>(t[i]) - '0');
      // Leading zeros do not count, so they never use up the digit budget.
      if (v != 0) ++taken;
    } else {
      // Integer digits past the budget are only counted as powers of ten.
      ++scale;
    }
    any = true;
    ++i;
  }
  if (i < n && t[i] == U('.')) {
    ++i;
    long double s = 0.1L;
    while (i < n && digit(t[i])) {
      const uint32_t d = static_cast<uint32_t>(t[i]) - '0';
      // Once the step is too small, further leading fraction zeros move the scale instead. The
      // step stays where it is for the first nonzero digit.
      if (v == 0 && d == 0 && s < kSmallestStep) {
        --scale;
      } else if (taken < kMaxMantissaDigits) {
        v += d * s;
        s *= 0.1L;
        if (v != 0) ++taken;
      }
      any = true;
      ++i;
    }
    if (!any) {
      // For ".", *end moves past the point only when the point ends the range. Otherwise *end
      // keeps its prior value.
      if (i == n && end) *end = i;  // a lone point ending the range is taken
      return 0.0;
    }
  }
  if (!any) return 0.0;
  if (i < n && (t[i] == U('e') || t[i] == U('E'))) {
    ++i;
    bool eneg = false;
    if (i < n && (t[i] == U('-') || t[i] == U('+'))) {
      eneg = t[i] == U('-');
      ++i;
    }
    uint64_t k = 0;
    bool big = false;
    while (i < n && digit(t[i])) {
      if (!big) {
        k = k * 10 + (static_cast<uint32_t>(t[i]) - '0');
        // Past 2^31-1 the exponent is only consumed, and it marks the result as out of range.
        if (k > 0x7fffffffULL) big = true;
      }
      ++i;
    }
    if (v == 0) {
      // a zero mantissa stays an exact 0, whatever the exponent
    } else if (big) {
      errno = ERANGE;
      v = eneg ? 0.0L : static_cast<long double>(HUGE_VAL);
      outOfRange = true;
    } else {
      // For example, "1.5e3" leaves v = 1.5 and scale = 3, and Scale gives 1500.
      scale += eneg ? -static_cast<int64_t>(k) : static_cast<int64_t>(k);
    }
  }
  if (v != 0 && scale != 0 && !outOfRange) v = Scale(v, scale);
  if (end) *end = i;
  return static_cast<double>(neg ? -v : v);
}

// Appends the digits of v (signed when isSigned) and reverses them in place.
template <class S>
void AppendNumber(S& out, uint64_t bits, int radix, bool isSigned) {
  typedef typename S::value_type U;
  if (radix < 2 || radix > 36) {
    out.push_back(U('0'));
    return;
  }
  const size_t start = out.length();
  auto digit = [](unsigned d) { return U(d < 10 ? '0' + d : 'A' + d - 10); };
  if (isSigned) {
    int64_t x = static_cast<int64_t>(bits);
    const bool neg = x < 0;
    do {
      // The remainder of a negative x is negative and its magnitude is taken, so x is never
      // negated. For example, -255 in radix 10 pushes 5, 5, 2 and then '-', which are reversed to
      // "-255".
      int64_t d = x % radix;  // truncates toward zero: no special minimum
      x /= radix;
      out.push_back(digit(static_cast<unsigned>(d < 0 ? -d : d)));
    } while (x != 0);
    if (neg && radix == 10) out.push_back(U('-'));
  } else {
    uint64_t x = bits;
    do {
      out.push_back(digit(static_cast<unsigned>(x % static_cast<unsigned>(radix))));
      x /= static_cast<unsigned>(radix);
    } while (x != 0);
  }
  // Digits are produced from the least significant end, so the appended part is reversed. Text
  // already present before start is left as it was.
  U* b = out.get_buffer();
  std::reverse(b + start, b + out.length());
}

template <class S>
uint64_t MemberToInteger(const S& t, size_t pos, size_t n, int radix, uint32_t flags,
                         size_t* end) {
  // A position at or past the end returns 0 and leaves *end untouched.
  if (pos >= t.length()) return 0;
  size_t cnt = std::min(n, t.length() - pos);
  // The int radix is sign-extended, so a negative radix becomes a huge size_t. Only a value equal
  // to npos selects the automatic radix; any other falls outside 2..36 and yields 0.
  size_t r = static_cast<size_t>(static_cast<int64_t>(radix));
  uint64_t v = ParseInteger<AsciiDigits>(t.c_str() + pos, cnt, r, flags, end);
  // The parse reports its end relative to pos, so pos is added to make it an index into the whole
  // text.
  if (end) *end += pos;
  return v;
}

template <class S>
uint64_t WholeToInteger(const S& text, size_t maxUnits, int radix, uint32_t flags, size_t* end) {
  if (end) *end = 0;
  if (text.empty()) return 0;
  size_t r = static_cast<size_t>(static_cast<int64_t>(radix));
  // Parses from the start of the text, at most maxUnits units, with the locale-aware digit
  // classes.
  return ParseInteger<LocaleDigits>(text.c_str(), std::min(maxUnits, text.length()), r, flags,
                                    end);
}

}  // namespace

// ---- free parsing entries ------------------------------------------------------------
uint64_t StrToInteger(const stringEx& text, size_t maxUnits, int radix, uint32_t flags,
                      size_t* end) VN_NOTHROW {
  return WholeToInteger(text, maxUnits, radix, flags, end);
}
uint64_t WStrToInteger(const wstringEx& text, size_t maxUnits, int radix, uint32_t flags,
                       size_t* end) VN_NOTHROW {
  return WholeToInteger(text, maxUnits, radix, flags, end);
}
Int64Value StrToInt64(const stringEx& text, int radix, size_t* end) VN_NOTHROW {
  // A signed parse returns a bit pattern, which is cast back to int64_t for the value class.
  return Int64Value(static_cast<int64_t>(StrToInteger(text, npos, radix, kParseSigned, end)));
}
UInt64Value StrToUInt64(const stringEx& text, int radix, size_t* end) VN_NOTHROW {
  return UInt64Value(StrToInteger(text, npos, radix, kParseUnsigned, end));
}
Int64Value WStrToInt64(const wstringEx& text, int radix, size_t* end) VN_NOTHROW {
  return Int64Value(static_cast<int64_t>(WStrToInteger(text, npos, radix, kParseSigned, end)));
}
UInt64Value WStrToUInt64(const wstringEx& text, int radix, size_t* end) VN_NOTHROW {
  return UInt64Value(WStrToInteger(text, npos, radix, kParseUnsigned, end));
}
uint64_t StrToInt64Core(const char* text, size_t n, size_t radix, uint32_t flags,
                        size_t* end) VN_NOTHROW {
  // These raw-pointer entries use the ASCII digit classes.
  return ParseInteger<AsciiDigits>(text, n, radix, flags, end);
}
uint64_t WcsToInt64Core(const wchar_t* text, size_t n, size_t radix, uint32_t flags,
                        size_t* end) VN_NOTHROW {
  return ParseInteger<AsciiDigits>(text, n, radix, flags, end);
}

// ---- free writing entries ---------------------------------------------------------------
void Int64ToStrTo(const int64_t& value, stringEx& out, int radix) {
  // The output is cleared first, so the result holds only the number.
  out.clear();
  AppendNumber(out, static_cast<uint64_t>(value), radix, true);
}
void UInt64ToStrTo(const uint64_t& value, stringEx& out, int radix) {
  out.clear();
  AppendNumber(out, value, radix, false);
}
void Int64ToWStrTo(const int64_t& value, wstringEx& out, int radix) {
  out.clear();
  AppendNumber(out, static_cast<uint64_t>(value), radix, true);
}
void UInt64ToWStrTo(const uint64_t& value, wstringEx& out, int radix) {
  out.clear();
  AppendNumber(out, value, radix, false);
}
stringEx Int64ToString(const int64_t& value, int radix) {
  stringEx s;
  AppendNumber(s, static_cast<uint64_t>(value), radix, true);
  return s;
}
stringEx UInt64ToString(const uint64_t& value, int radix) {
  stringEx s;
  AppendNumber(s, value, radix, false);
  return s;
}

// ---- value classes ----------------------------------------------------------------------
namespace {
uint64_t FromBytes(const byteEx& b) {
  uint64_t v = 0;
  // Up to 8 bytes are copied in memory order, so the host's byte order decides the value. Missing
  // bytes stay zero, and an empty or data-less buffer gives 0.
  if (b.data()) memcpy(&v, b.data(), std::min<size_t>(8, b.length()));
  return v;
}
byteEx ToBytes(uint64_t v) {
  // Always yields 8 bytes in the host's byte order, which the byte constructors above read back.
  return byteEx(reinterpret_cast<const unsigned char*>(&v), 8);
}
template <class V>
std::ostream& PutValue(std::ostream& os, V v, bool isSigned) {
  // The sentry checks the stream state first, and nothing is written if it fails.
  std::ostream::sentry ok(os);
  if (!ok) return os;
  std::ios_base::fmtflags base = os.flags() & std::ios_base::basefield;
  // The stream's basefield chooses radix 16 or 8, and decimal is used otherwise.
  int radix = base == std::ios_base::hex ? 16 : base == std::ios_base::oct ? 8 : 10;
  stringEx s;
  AppendNumber(s, static_cast<uint64_t>(v), radix, isSigned);
  return os << s;
}
}  // namespace

Int64Value::Int64Value(const byteEx& bytes) : m_value(static_cast<int64_t>(FromBytes(bytes))) {}
byteEx Int64Value::UInt64ToBytes() const { return ToBytes(static_cast<uint64_t>(m_value)); }
UInt64Value::UInt64Value(const byteEx& bytes) : m_value(FromBytes(bytes)) {}
byteEx UInt64Value::UInt64ToBytes() const { return ToBytes(m_value); }

std::ostream& operator<<(std::ostream& os, const Int64Value& v) {
  return PutValue(os, v.m_value, true);
}
std::ostream& operator<<(std::ostream& os, const UInt64Value& v) {
  return PutValue(os, v.m_value, false);
}

// ---- members ---------------------------------------------------------------------------------
namespace IMPL {

template <class S, class U>
int64_t text_fields_unit_ops<S, U>::ToInt64(size_t pos, size_t n, int radix, size_t* end) const
    VN_NOTHROW {
  return static_cast<int64_t>(MemberToInteger(self(), pos, n, radix, kParseSigned, end));
}
template <class S, class U>
uint64_t text_fields_unit_ops<S, U>::ToUInt64(size_t pos, size_t n, int radix, size_t* end) const
    VN_NOTHROW {
  return MemberToInteger(self(), pos, n, radix, kParseUnsigned, end);
}
template <class S, class U>
double text_fields_unit_ops<S, U>::ToDouble(size_t pos, size_t n, size_t* end) const VN_NOTHROW {
  const S& t = self();
  if (pos >= t.length()) return 0.0;
  size_t e = 0;
  // As with the integer members, the parse is clipped to the text after pos, and its end is
  // shifted back by pos.
  double v = ParseDouble(t.c_str() + pos, std::min(n, t.length() - pos), &e);
  if (end) *end = e + pos;
  return v;
}
template <class S, class U>
S& text_fields_unit_ops<S, U>::AppendInt(int64_t value, int radix) {
  AppendNumber(self(), static_cast<uint64_t>(value), radix, true);
  return self();
}
template <class S, class U>
S& text_fields_unit_ops<S, U>::AppendUInt(uint64_t value, int radix) {
  AppendNumber(self(), value, radix, false);
  return self();
}
template <class S, class U>
S& text_fields_unit_ops<S, U>::SetInt(int64_t value, int radix) {
  // SetInt and SetUInt clear the text first, so they replace rather than append.
  self().clear();
  return AppendInt(value, radix);
}
template <class S, class U>
S& text_fields_unit_ops<S, U>::SetUInt(uint64_t value, int radix) {
  self().clear();
  return AppendUInt(value, radix);
}
template <class S, class U>
S& text_fields_unit_ops<S, U>::operator<<(const int64_t& value) {
  S tmp;
  // The digits are built in a separate string and then appended in decimal.
  AppendNumber(tmp, static_cast<uint64_t>(value), 10, true);
  return self().append(tmp);
}

// These explicit instantiations emit the numeric members for narrow and wide strings, so other
// units can link against them.
#define VN_NUMBER_INST(S, U)                                                             \
  template int64_t text_fields_unit_ops<S, U>::ToInt64(size_t, size_t, int, size_t*) const; \
  template uint64_t text_fields_unit_ops<S, U>::ToUInt64(size_t, size_t, int, size_t*) const; \
  template double text_fields_unit_ops<S, U>::ToDouble(size_t, size_t, size_t*) const;   \
  template S& text_fields_unit_ops<S, U>::AppendInt(int64_t, int);                       \
  template S& text_fields_unit_ops<S, U>::AppendUInt(uint64_t, int);                     \
  template S& text_fields_unit_ops<S, U>::SetInt(int64_t, int);                          \
  template S& text_fields_unit_ops<S, U>::SetUInt(uint64_t, int);                        \
  template S& text_fields_unit_ops<S, U>::operator<<(const int64_t&);

VN_NUMBER_INST(stringEx, char)
VN_NUMBER_INST(wstringEx, wchar_t)

}  // namespace IMPL
}  // namespace Vorn
