// Number text: integer parsing in radix 2..36 with automatic prefixes,
// range errors, doubles, and integer writing.
#include <gtest/gtest.h>

#include <errno.h>
#include <locale.h>
#include <math.h>

#include <chrono>
#include <sstream>
#include <string>

#include "strings/strings.h"
#include "test_support.h"

using namespace Vorn;

namespace {

std::string S(const stringEx& s) { return std::string(s.c_str(), s.length()); }

// A radix of -1 asks the parsers to detect a 0x, 0b or 0 prefix themselves.
const int kAuto = -1;

TEST(NumberParse, IntegerRule) {
  struct Case {
    const char* text;
    int radix;
    bool isUnsigned;
    uint64_t want;
    size_t end;
    bool erange;
  } cases[] = {
      {"0x1F", kAuto, false, 31, 4, false},
      {"x1F", kAuto, false, 31, 3, false},
      {"0b101", kAuto, false, 5, 5, false},
      {"b101", kAuto, false, 5, 4, false},
      {"017", kAuto, false, 15, 3, false},
      {"19", kAuto, false, 19, 2, false},
      {"09", kAuto, false, 0, 1, false},
      {"0", kAuto, false, 0, 1, false},  // a lone zero is the number 0
      {"+0", kAuto, false, 0, 2, false},
      {"-0", kAuto, false, 0, 2, false},
      {"0x", kAuto, false, 0, 0, false},
      {"  -42abc", 10, false, uint64_t(-42), 5, false},
      {"ff", 16, false, 255, 2, false},
      {"FF", 16, false, 255, 2, false},
      {"12", 37, false, 0, 0, false},
      {"12", 1, false, 0, 0, false},
      {"\t\n", 10, false, 0, 0, false},
      {"-", 10, false, 0, 0, false},
      {"9223372036854775807", 10, false, 0x7fffffffffffffffULL, 19, false},
      {"9223372036854775808", 10, false, 0x7fffffffffffffffULL, 19, true},
      {"-9223372036854775808", 10, false, 0x8000000000000000ULL, 20, false},
      {"-9223372036854775809", 10, false, 0x8000000000000000ULL, 20, true},
      {"99999999999999999999999", 10, false, 0x7fffffffffffffffULL, 23, true},
      {"18446744073709551615", 10, true, ~0ULL, 20, false},
      {"18446744073709551616", 10, true, ~0ULL, 20, true},
      {"-18446744073709551616", 10, true, ~0ULL, 21, true},
      {"-1", 10, true, ~0ULL, 2, false},
      {"zz", 36, true, 35 * 36 + 35, 2, false},
  };
  // Going by the table: under kAuto, "09" reads the octal "0" and stops, so end is 1. "0x" and a
  // radix of 1 or 37 consume nothing, so end is 0. Overflow saturates at the type's limit and sets
  // ERANGE, with end still past every digit. For unsigned, "-1" wraps to ~0 without an error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t flags = c.isUnsigned ? kParseUnsigned : kParseSigned;
    size_t n = strlen(c.text);
    // 77 is a sentinel: the cases that expect 0 show that end is written even when nothing is
    // parsed.
    size_t end = 77;
    // errno is cleared first because the parsers only set it on overflow.
    errno = 0;
    // size_t(int64_t(-1)) turns kAuto into SIZE_MAX, the form the core entry receives for
    // automatic detection.
    EXPECT_EQ(c.want, StrToInt64Core(c.text, n, size_t(int64_t(c.radix)), flags, &end));
    EXPECT_EQ(c.end, end);
    EXPECT_EQ(c.erange ? ERANGE : 0, errno);
    // the other entries apply the same rule
    errno = 0;
    EXPECT_EQ(c.want, StrToInteger(stringEx(c.text), n, c.radix, flags, &end));
    EXPECT_EQ(c.end, end);
    EXPECT_EQ(c.erange ? ERANGE : 0, errno);
    wstringEx w;
    w.AppendCast(c.text);
    EXPECT_EQ(c.want, WcsToInt64Core(w.c_str(), n, size_t(int64_t(c.radix)), flags, &end));
    EXPECT_EQ(c.end, end);
    // These wrappers report no end position, so only the value is compared.
    if (c.isUnsigned)
      EXPECT_EQ(c.want, uint64_t(WStrToUInt64(w, c.radix)));
    else
      EXPECT_EQ(c.want, uint64_t(int64_t(WStrToInt64(w, c.radix))));
  }
}

TEST(NumberParse, RangesOfAString) {
  size_t end = 0;
  // Parsing starts at index 2 and reads "12". end is a position in the whole string (4), not
  // relative to the start.
  EXPECT_EQ(12, stringEx("ab12").ToInt64(2, stringEx::npos, 10, &end));
  EXPECT_EQ(4u, end);
  end = 99;
  // A start past the length returns 0 and leaves end at its sentinel 99.
  EXPECT_EQ(0, stringEx("ab12").ToInt64(9, stringEx::npos, 10, &end));
  EXPECT_EQ(99u, end);
  // A length of 1 limits the parse to "1".
  EXPECT_EQ(1u, stringEx("1234").ToUInt64(0, 1, 10, nullptr));
  // Starting at index 2, automatic detection sees the "0x" prefix. The requested length of 10 runs
  // past the 6-character string, and the parse still reads "0x1f".
  EXPECT_EQ(0x1f, stringEx("..0x1f").ToInt64(2, 10, kAuto, nullptr));
  EXPECT_EQ(-7, wstringEx(L"  -7").ToInt64());
  EXPECT_EQ(255u, uint64_t(StrToUInt64("ff", 16)));
  int64_t got = 0;
  // GetValue returns the value and also stores it into got.
  EXPECT_EQ(-3, StrToInt64("-3").GetValue(got));
  EXPECT_EQ(-3, got);
}

TEST(NumberParse, Doubles) {
  struct Case {
    const char* text;
    double want;
    size_t end;
    bool erange;
  } cases[] = {
      {"1.5e3", 1500.0, 5, false},  {"-.25", -0.25, 4, false},
      {"1e400", HUGE_VAL, 5, true}, {"1e-400", 0.0, 6, true},
      {"0e-5", 0.0, 4, false},      {"0e99999999999", 0.0, 13, false},
      {"abc", 0.0, 0, false},       {"  +", 0.0, 0, false},
      {".", 0.0, 1, false},         {".x", 0.0, 0, false},
      {"2e", 2.0, 2, false},        {"2e+x", 2.0, 3, false},
      {"1e99999999999", HUGE_VAL, 13, true}, {"12.5kg", 12.5, 4, false},
  };
  // Going by the table: "1e-400" underflows to 0 with ERANGE, while a zero mantissa under a huge
  // exponent gives 0 with no error. "2e" stops before the dangling e, and "12.5kg" stops at the
  // unit.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    size_t end = 99;
    errno = 0;
    double v = stringEx(c.text).ToDouble(0, stringEx::npos, &end);
    EXPECT_DOUBLE_EQ(c.want, v);
    EXPECT_EQ(c.end, end);
    EXPECT_EQ(c.erange ? ERANGE : 0, errno);
  }
  size_t end = 0;
  // The parse begins at index 2, and end = 5 is measured from the start of the string.
  EXPECT_DOUBLE_EQ(2.5, wstringEx(L"x=2.5").ToDouble(2, 10, &end));
  EXPECT_EQ(5u, end);
}

// Digits past the accumulator's reach count into the scale, and the scaling
// stops once the result is settled. The bound is a guard, not a timing.
TEST(NumberParse, LongMantissasAndHugeExponents) {
  const auto start = std::chrono::steady_clock::now();
  const std::string nines(5000, '9'), zeros(5000, '0');
  struct Case {
    std::string text;
    double want;
    bool erange;
  } cases[] = {
      {nines + "e-4800", 1e200, false},
      {"1" + zeros + "e-5000", 1.0, false},
      {"0." + zeros + "25e5001", 2.5, false},
      {"-" + nines + "." + nines + "e-4999", -10.0, false},
      {nines, HUGE_VAL, true},
      {nines + "e-2147483647", 0.0, true},
      {"1e-2147483647", 0.0, true},
      {"0." + zeros + "1e-2147483647", 0.0, true},
      {nines + "e2147483647", HUGE_VAL, true},
  };
  // Worked values: 5000 nines e-4800 is about 10^5000 × 10^-4800 = 1e200. "0.", 5000 zeros,
  // "25e5001" is 25 × 10^-5002 × 10^5001 = 2.5.
  for (const Case& c : cases) {
    // The subjects run past 5000 characters, so the trace shows only their first and last 12.
    SCOPED_TRACE(c.text.substr(0, 12) + "..." + c.text.substr(c.text.size() - 12));
    size_t end = 0;
    errno = 0;
    double v = stringEx(c.text.c_str()).ToDouble(0, stringEx::npos, &end);
    // Zero and infinity are compared exactly. Other results are compared by ratio to 1 within
    // 1e-15, since thousands of digits round.
    if (c.want == 0.0 || isinf(c.want)) {
      EXPECT_EQ(c.want, v);
    } else {
      EXPECT_NEAR(1.0, v / c.want, 1e-15);
    }
    // Even on overflow or underflow, the whole text counts as consumed.
    EXPECT_EQ(c.text.size(), end);
    EXPECT_EQ(c.erange ? ERANGE : 0, errno);
  }
  const std::wstring wide = std::wstring(5000, L'9') + L"e-4800";
  EXPECT_NEAR(1.0, wstringEx(wide.c_str()).ToDouble(0, wstringEx::npos, nullptr) / 1e200, 1e-15);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The loose 20-second limit only catches per-digit or per-exponent-step work that grows without
  // bound.
  EXPECT_LT(seconds, 20.0);
}

TEST(NumberFormat, Radixes) {
  struct Case {
    int64_t value;
    bool isSigned;
    int radix;
    const char* want;
  } cases[] = {
      {0, true, 16, "0"},
      {0, false, 2, "0"},
      {255, true, 16, "FF"},
      {255, false, 2, "11111111"},
      {-255, true, 16, "FF"},
      {-255, true, 10, "-255"},
      {int64_t(0x8000000000000000ULL), true, 10, "-9223372036854775808"},
      {-1, false, 10, "18446744073709551615"},
      {35, true, 36, "Z"},
      {12, true, 1, "0"},
      {12, true, 37, "0"},
  };
  // Going by the table: a signed negative value in a radix other than 10 is written as its
  // magnitude without a sign (-255 in radix 16 gives "FF"), and a radix outside 2..36 writes "0".
  for (const Case& c : cases) {
    stringEx s("old");
    if (c.isSigned)
      Int64ToStrTo(c.value, s, c.radix);
    else
      UInt64ToStrTo(uint64_t(c.value), s, c.radix);
    // Each case starts from "old", so a match shows that the To-forms replace the content.
    EXPECT_EQ(c.want, S(s)) << c.value << " radix " << c.radix;
    wstringEx w(L"old");
    if (c.isSigned)
      Int64ToWStrTo(c.value, w, c.radix);
    else
      UInt64ToWStrTo(uint64_t(c.value), w, c.radix);
    // CastCopy narrows the wide result, so one expected string serves both forms.
    EXPECT_EQ(c.want, S(w.CastCopy()));
  }
  stringEx x("x=");
  EXPECT_EQ("x=-12", S(x.AppendInt(-12)));
  // share holds the same text as abc, and the checks that follow show that SetUInt leaves share's
  // "abc" intact.
  stringEx abc("abc"), share(abc);
  EXPECT_EQ("7", S(abc.SetUInt(7)));
  EXPECT_EQ("abc", S(share));
  EXPECT_EQ("n=42", S(stringEx("n=") << 42));
  EXPECT_EQ("1F", S(UInt64ToString(31, 16)));
  EXPECT_EQ("-5", S(Int64ToString(-5)));
  wstringEx w(L"#");
  EXPECT_EQ(L"#-3", std::wstring(w.AppendInt(-3).c_str()));
}

// In a decimal-comma locale: the C form for files writes a point, and
// leaves the thread's locale as it was; ToDouble reads a point; the
// printf-style members write the locale's comma, as printf does.
TEST(NumberLocale, TheCFormsHoldInADecimalCommaLocale) {
  // The test is skipped when no decimal-comma locale can be set up on this system.
  vntest::CommaNumeric comma;
  if (!comma.ok()) GTEST_SKIP() << comma.why();
  char buf[64];
  // StrSnprintfC returns the count of characters written, here 3 for "2.5".
  EXPECT_EQ(3, StrSnprintfC(buf, sizeof buf, "%g", 2.5));
  EXPECT_STREQ("2.5", buf);
  StrSnprintfC(buf, sizeof buf, "%.3f|%e|%'d", -1234.5, 0.25, 1234567);
  // In this C form, the grouping flag ' adds no separators.
  EXPECT_STREQ("-1234.500|2.500000e-01|1234567", buf);
  // uselocale(locale_t(0)) only queries the current setting. LC_GLOBAL_LOCALE shows that the
  // thread was put back on the global locale.
  EXPECT_EQ(LC_GLOBAL_LOCALE, uselocale(locale_t(0)));
  snprintf(buf, sizeof buf, "%g", 2.5);
  // Plain snprintf still writes a comma, so the process's locale was left in place.
  EXPECT_STREQ("2,5", buf) << "the process's locale changed";
  EXPECT_EQ(2.5, stringEx("2.5").ToDouble());
  EXPECT_EQ(2.5, wstringEx(L"2.5").ToDouble());
  // A comma is not a decimal point here: parsing stops after "2".
  EXPECT_EQ(2.0, stringEx("2,5").ToDouble());
  EXPECT_EQ("2,5", S(stringEx().Format("%g", 2.5)));
}

// Digits above 9 are the ASCII letters in every locale: in a Turkish one,
// whose C library has no upper case of 'i', "i" is still the digit 18.
TEST(NumberLocale, LetterDigitsHoldInATurkishLocale) {
  vntest::TurkishCtype tr;
  if (!tr.ok()) GTEST_SKIP() << tr.why();
  size_t end = 0;
  for (const char* t : {"i", "I"}) {
    // "i" and "I" both read as digit 18, regardless of the locale's case tables.
    EXPECT_EQ(18u, StrToInteger(stringEx(t), 1, 36, kParseUnsigned, &end)) << t;
    EXPECT_EQ(1u, end) << t;
  }
  // Two digits of 18 give 18 × 36 + 18 = 666.
  EXPECT_EQ(18u * 36 + 18, StrToInteger(stringEx("iI"), 2, 36, kParseUnsigned, &end));
  // The two UTF-8 bytes of the dotless i are not digits: the value is 0 and end is 0.
  EXPECT_EQ(0u, StrToInteger(stringEx("\xC4\xB1"), 2, 36, kParseUnsigned, &end));   // dotless i
  EXPECT_EQ(0u, end);
}

TEST(NumberValues, BytesAndStreams) {
  UInt64Value v(0x0102030405060708ULL);
  byteEx b = v.UInt64ToBytes();
  ASSERT_EQ(8u, b.length());
  // The bytes are stored low byte first: index 0 holds 0x08 and index 7 holds 0x01.
  EXPECT_EQ(0x08, b[0]);
  EXPECT_EQ(0x01, b[7]);
  EXPECT_EQ(0x0102030405060708ULL, uint64_t(UInt64Value(b)));
  // Two bytes, 08 07, read as 0x0708. Missing high bytes count as zero.
  EXPECT_EQ(0x0708, int64_t(Int64Value(byteEx(b, 0, 2))));  // short buffers read what is there
  std::ostringstream os;
  // The stream output writes hex digits in upper case, as "FF" shows.
  os << std::hex << UInt64Value(255) << " " << std::dec << Int64Value(-9);
  EXPECT_EQ("FF -9", os.str());
}

}  // namespace
