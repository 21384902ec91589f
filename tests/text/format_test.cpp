// printf-style formatting: the narrow members over vsnprintf and the wide
// engine VFormatWide with its bounded buffers.
#include <gtest/gtest.h>

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "strings/strings.h"

using namespace Vorn;

namespace {

std::string S(const stringEx& s) { return std::string(s.c_str(), s.length()); }
std::wstring W(const wstringEx& s) { return std::wstring(s.c_str(), s.length()); }

struct WideResult {
  int ret;
  std::wstring text;  // the units written, up to the capacity
};

// Fills the buffer with cap + 8 '#' units and checks afterwards that none past cap changed. It
// then cuts the text at cap or at the first NUL, whichever comes first.
WideResult Wide(size_t cap, const wchar_t* fmt, ...) {
  std::wstring buf(cap + 8, L'#');
  va_list ap;
  va_start(ap, fmt);
  int r = VFormatWide(&buf[0], cap, fmt, ap);
  va_end(ap);
  for (size_t i = cap; i < buf.size(); ++i) EXPECT_EQ(L'#', buf[i]) << "written past the capacity";
  buf.resize(cap);
  size_t z = buf.find(L'\0');
  if (z != std::wstring::npos) buf.resize(z);
  return WideResult{r, buf};
}

TEST(FormatWide, Engine) {
  WideResult r = Wide(6, L"abc%d", 42);
  EXPECT_EQ(5, r.ret);
  EXPECT_EQ(L"abc42", r.text);
  r = Wide(5, L"abc%d", 42);
  EXPECT_EQ(-1, r.ret);
  EXPECT_EQ(L"abc42", r.text);  // capacity units written, no terminator

  // These cases pin the engine's own conventions. "%n" with a null pointer writes nothing and
  // stores nothing. A trailing "%" or an unfinished directive is dropped. "%c" with 0x1F600 yields
  // one wchar_t.
  struct Case {
    WideResult got;
    const wchar_t* want;
  } cases[] = {
      {Wide(64, L"%.*d", 3, 7), L"007"},
      {Wide(64, L"%*d|", -4, 7), L"7   |"},
      {Wide(64, L"[%5s]", L"ab"), L"[ab]"},
      {Wide(64, L"%p", reinterpret_cast<void*>(0x1234)), L"00001234"},
      {Wide(64, L"%s", static_cast<const wchar_t*>(nullptr)), L"(null)"},
      {Wide(64, L"100%%"), L"100%"},
      {Wide(64, L"%c", 0x1F600), L"\U0001F600"},
      {Wide(64, L"%02hu:%02hu", 7, 5), L"07:05"},
      {Wide(64, L"%#x %o %X", 255, 8, 255), L"0xff 10 FF"},
      {Wide(64, L"%ld %lu", -5L, 18446744073709551615UL), L"-5 18446744073709551615"},
      {Wide(64, L"%lld", -6LL), L"-6"},
      {Wide(64, L"%.2f", 2.5), L"2.50"},
      {Wide(64, L"%g", 0.5), L"0.5"},
      {Wide(64, L"%-3d|", 1), L"1  |"},
      {Wide(64, L"%n|%d", nullptr, 3), L"|3"},
      {Wide(64, L"ab%"), L"ab"},
      {Wide(64, L"ab%-5"), L"ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(std::wstring(c.want), c.got.text) << c.got.ret;
}

TEST(FormatWide, HugeWidthsStayInTheirBuffers) {
  WideResult r = Wide(300, L"%*d", 100000, 1);
  // Width 100000 fills the 255 units with padding, so the digit itself falls outside.
  EXPECT_EQ(255, r.ret);  // one conversion yields at most 255 units
  EXPECT_EQ(std::wstring(255, L' '), r.text);  // the value is cut, never overflowing
  r = Wide(300, L"%.*d", 100000, 1);
  EXPECT_EQ(255, r.ret);
  r = Wide(300, L"%099999999999999999999d", 1);
  EXPECT_LE(r.ret, 255);
  r = Wide(300, L"%0+- #0+- #0+- #0+- #0+- #0+- #0+- #0+- #0+- #0+- #0+- #d", 1);
  EXPECT_GE(r.ret, 1);
  r = Wide(300, L"%*.*f", 100000, 100000, 1.0);
  EXPECT_LE(r.ret, 255);
  // A single 255-unit conversion into a capacity of 10 cannot fit, so -1 is returned.
  r = Wide(10, L"%*d", 100000, 1);
  EXPECT_EQ(-1, r.ret);
}

// What the system formatter makes of a conversion, cut to the 255 units
// that the engine keeps.
std::wstring Narrow255(const char* fmt, ...) {
  // The bytes are widened one by one, which matches the engine only for the ASCII text these
  // conversions produce.
  char buf[8192];
  va_list ap;
  va_start(ap, fmt);
  int r = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  EXPECT_GE(r, 0);
  EXPECT_LT(r, int(sizeof buf));
  std::string s(buf, std::min(size_t(r < 0 ? 0 : r), size_t(255)));
  return std::wstring(s.begin(), s.end());
}

// Widths and precisions past what 255 units can show are cut before the
// system formatter runs (which would otherwise make every digit first);
// the units kept are those of the whole conversion.
TEST(FormatWide, HugePrecisionsKeepTheirFirstUnits) {
  // The time bound checks that huge precisions are not formatted in full. Both sides are longer
  // than 255 units, so precision 2000 on the system side gives the same first 255 units as
  // 2000000000 on the engine side.
  const auto start = std::chrono::steady_clock::now();
  const double third = 1.0 / 3, inf = HUGE_VAL;
  const int big = 2000000000;
  struct Case {
    WideResult got;
    std::wstring want;
  } cases[] = {
      {Wide(300, L"%.*f", 400000000, third), Narrow255("%.*f", 2000, third)},
      {Wide(300, L"%.*f", big, 1e300), Narrow255("%.*f", 2000, 1e300)},
      {Wide(300, L"%*.*f", big, big - 5, third), Narrow255("%*.*f", 2000, 1995, third)},
      {Wide(300, L"%-*.*e", big, big, third), Narrow255("%.*e", 2000, third)},
      {Wide(300, L"%0*.*f", big, big - 100, -third), Narrow255("%0*.*f", 2000, 1900, -third)},
      {Wide(300, L"%*.*g", 100, big, third), Narrow255("%*.*g", 100, 2000, third)},
      {Wide(300, L"%#*.*g", big, big - 40, third), Narrow255("%#*.*g", 2040, 2000, third)},
      {Wide(300, L"%*.*A", big, big - 30, third), Narrow255("%*.*A", 2030, 2000, third)},
      {Wide(300, L"%*.*e", 100, big, inf), Narrow255("%*e", 100, inf)},
      {Wide(300, L"%*.*d", big, big - 10, -7), Narrow255("%*.*d", 2010, 2000, -7)},
      {Wide(300, L"%#*.*lx", big, big - 20, 255L), Narrow255("%#*.*lx", 2020, 2000, 255L)},
      {Wide(300, L"%*d", big, 7), std::wstring(255, L' ')},
      {Wide(300, L"%-*d|", big, 7), L"7" + std::wstring(254, L' ') + L"|"},
      {Wide(300, L"%0*d", big, -7), L"-" + std::wstring(254, L'0')},
      {Wide(300, L"%.2000000000f", third), Narrow255("%.2000f", third)},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    EXPECT_EQ(cases[i].want, cases[i].got.text) << i;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 20.0);
}

TEST(FormatMembers, LimitsAndWindows) {
  stringEx s;
  // The limit counts the terminator: 4 keeps "123". AppendFormat with 4 likewise appends only
  // "wxy".
  EXPECT_EQ("123", S(s.Format(4, "%d", 12345)));
  EXPECT_EQ(3u, s.length());
  wstringEx w;
  EXPECT_EQ(L"123", W(w.Format(4, L"%d", 12345)));
  stringEx ab("ab");
  EXPECT_EQ("abwxy", S(ab.AppendFormat(4, "%s", "wxyz")));
  stringEx hello("hello");
  EXPECT_TRUE(hello.Format("%s", "").empty());
  std::string big(300, 'q');
  // Without a limit, both widths cap the result at 255 units.
  EXPECT_EQ(255u, s.Format("%s", big.c_str()).length());
  EXPECT_EQ(255u, w.Format(L"%s", std::wstring(300, L'q').c_str()).length());
  stringEx orig("keep"), copy(orig);
  copy.Format("%d-%s", 7, "x");
  EXPECT_EQ("7-x", S(copy));
  EXPECT_EQ("keep", S(orig));
  EXPECT_TRUE(copy.has_terminator());
  stringEx huge("h");
  // A limit of npos must throw std::bad_alloc and leave the string as it was.
  EXPECT_THROW(huge.AppendFormat(stringEx::npos, "%d", 1), std::bad_alloc);
  EXPECT_EQ("h", S(huge));
  wstringEx wa(L"t=");
  EXPECT_EQ(L"t=0x1f;", W(wa.AppendFormat(L"%#x;", 31)));
  stringEx p("p=");
  EXPECT_EQ(0u, S(p.AppendFormat(24, "%p", static_cast<void*>(&p))).find("p=0x"));
}

// The string's own text as an argument or as the format: read as it was
// before the call, whether the body grows (and moves) or has room already.
TEST(FormatMembers, ArgumentsFromTheOwnText) {
  // room 0 forces the body to grow and move during the call, while 400 gives it space up front.
  // Both must read the arguments as they were before the call.
  for (size_t room : {size_t(0), size_t(400)}) {
    stringEx s("abc");
    s.reserve(room);
    EXPECT_EQ("<abc|abc>", S(s.Format("<%s|%s>", s.c_str(), s.c_str()))) << room;
    stringEx a("xy");
    a.reserve(room);
    EXPECT_EQ("xy[xy]", S(a.AppendFormat("[%s]", a.c_str()))) << room;
    stringEx f("%s-%s");
    f.reserve(room);
    // f's own text is the format: "%s-%s" with "q" and f's old text gives "q-%s-%s".
    EXPECT_EQ("q-%s-%s", S(f.Format(f.c_str(), "q", f.c_str()))) << room;
    wstringEx w(L"abc");
    w.reserve(room);
    EXPECT_EQ(L"<abc|abc>", W(w.Format(L"<%ls|%ls>", w.c_str(), w.c_str()))) << room;
    wstringEx wa(L"xy");
    wa.reserve(room);
    EXPECT_EQ(L"xy[xy]", W(wa.AppendFormat(L"[%ls]", wa.c_str()))) << room;
  }
}

// The narrow members with a window of limit bytes, and what the system
// formatter gives in the same window.
std::string Narrow(size_t limit, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  stringEx s;
  // FormatV with a limit-byte window; Sys at 819 writes into the same window and stops at the
  // first NUL.
  s.FormatV(limit, fmt, ap);
  va_end(ap);
  return S(s);
}
std::string Sys(size_t limit, const char* fmt, ...) {
  std::string buf(limit, '\0');
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(&buf[0], limit, fmt, ap);
  va_end(ap);
  return std::string(buf.c_str());
}

// A width or precision from '*' or past the caps is cut to what the window
// can show; the text in the window is the system formatter's own.
TEST(FormatNarrow, FiguresTheWindowCanShowAreKept) {
  const double third = 1.0 / 3;
  const long double tiny = 1e-4000L;
  const char* const nul = nullptr;
  int n1 = 0, n2 = 0;
  long long ln1 = 0, ln2 = 0;
  struct Case {
    std::string got, want;
  } cases[] = {
      {Narrow(64, "%*d|%s", 5000, 7, "x"), Sys(64, "%*d|%s", 5000, 7, "x")},
      {Narrow(6000, "%*d|%s", 5000, 7, "x"), Sys(6000, "%*d|%s", 5000, 7, "x")},
      {Narrow(4000, "%-*d|", 3000, 7), Sys(4000, "%-*d|", 3000, 7)},
      {Narrow(4000, "%.*f", 3000, third), Sys(4000, "%.*f", 3000, third)},
      {Narrow(9000, "%0*.*e", 4000, 2500, -third), Sys(9000, "%0*.*e", 4000, 2500, -third)},
      {Narrow(6000, "%.*Lf", 5000, tiny), Sys(6000, "%.*Lf", 5000, tiny)},
      {Narrow(3000, "%*s|%-*s|%.*s|%*s", 1000, "ab", 900, "cd", 2, "xyz", 8, nul),
       Sys(3000, "%*s|%-*s|%.*s|%*s", 1000, "ab", 900, "cd", 2, "xyz", 8, nul)},
      {Narrow(200, "%*lld %zu %jd %td %hhd %hd %c %lc %ls %% %#lx %+.3e %a %G %-5i|", 3, -5LL,
              size_t(6), intmax_t(-7), ptrdiff_t(8), 300, 70000, 'q', wint_t(L'r'), L"wide",
              255L, third, 0.5, 1e-10, 9),
       Sys(200, "%*lld %zu %jd %td %hhd %hd %c %lc %ls %% %#lx %+.3e %a %G %-5i|", 3, -5LL,
           size_t(6), intmax_t(-7), ptrdiff_t(8), 300, 70000, 'q', wint_t(L'r'), L"wide", 255L,
           third, 0.5, 1e-10, 9)},
      {Narrow(64, "%*d%n|%lln", 10, 5, &n1, &ln1), Sys(64, "%*d%n|%lln", 10, 5, &n2, &ln2)},
      {Narrow(64, "%2$*1$d|", 4, 9), Sys(64, "%2$*1$d|", 4, 9)},
      // past any figure the system formatter could build quickly
      {Narrow(64, "%.*f", 2000000000, third), Sys(64, "%.*f", 2000, third)},
      {Narrow(64, "%.2000000000f", third), Sys(64, "%.2000f", third)},
      {Narrow(5000, "%.*f", 2000000000, third), Sys(5000, "%.*f", 6000, third)},
      {Narrow(64, "%*d", 2000000000, 7), std::string(63, ' ')},
      {Narrow(64, "%-*d|", 2000000000, 7), "7" + std::string(62, ' ')},
      {Narrow(64, "%0*d", 2000000000, -7), "-" + std::string(62, '0')},
      {Narrow(64, "%.*d", 2000000000, -7), "-" + std::string(62, '0')},
      {Narrow(64, "%*s", 2000000000, "ab"), std::string(63, ' ')},
      {Narrow(64, "%.*Lf", 2000000000, tiny), Sys(64, "%.*Lf", 20000, tiny)},
      {Narrow(64, "%*.*e", -2000000000, 3, third), Sys(64, "%-*.*e", 100, 3, third)},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    EXPECT_EQ(cases[i].want, cases[i].got) << i;
  // The "%n" and "%lln" stores must equal what vsnprintf stored for the same output.
  EXPECT_EQ(n2, n1);
  EXPECT_EQ(ln2, ln1);
  // "%m" prints the message for errno, so errno is fixed before both sides run.
  errno = EACCES;
  EXPECT_EQ(Sys(64, "%*m|", 30), Narrow(64, "%*m|", 30));
}

// A huge figure costs neither time nor memory: the formatter never builds
// the text the window drops. The child lives under a small address-space
// limit.
TEST(FormatNarrow, HugeFiguresAllocateNothingLarge) {
#if defined(VN_SANITIZE_ADDRESS) || defined(VN_SANITIZE_THREAD)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#endif
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // 256u << 20 is 268435456 bytes of address space. Building the full digits of these figures
    // would not fit, and the child exits 0 only if the result is 63 bytes, the 64-byte window
    // minus the terminator.
    const rlimit lim = {256u << 20, 256u << 20};
    setrlimit(RLIMIT_AS, &lim);
    stringEx s;
    s.Format(size_t(64), "%.1000000000f|%.*d|%*s", 1.5, 900000000, 7, 2000000000, "x");
    _exit(s.length() == 63 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Random directives with figures below, at and far past the caps: within
// the window the text is what snprintf gives for the same directive.
template <class... A>
void SameAsSnprintf(size_t window, const std::string& fmt, A... a) {
  // The reference is cut to window - 1 bytes, since the window includes the terminator.
  std::string want(40000, '\0');
  const int r = snprintf(&want[0], want.size(), fmt.c_str(), a...);
  ASSERT_GE(r, 0) << fmt;
  want.resize(std::min<size_t>(static_cast<size_t>(r), window - 1));
  stringEx got;
  got.Format(window, fmt.c_str(), a...);
  const std::string g = S(got);
  if (g == want) return;
  // where they part, not the whole of two long texts
  size_t at = 0;
  while (at < g.size() && at < want.size() && g[at] == want[at]) ++at;
  ADD_FAILURE() << "Format(" << window << ", \"" << fmt << "\") differs at " << at << " of "
                << want.size() << ": got \"" << g.substr(at, 20) << "\" (length " << g.size()
                << "), want \"" << want.substr(at, 20) << "\"";
}

TEST(FormatNarrow, RandomDirectivesMatchSnprintf) {
  // A fixed seed makes each run draw the same 3000 directives.
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&](uint64_t n) {
    // A linear congruential step; the high bits are taken at 920, reduced modulo n.
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 33) % n;
  };
  // below the caps, at them and past them
  auto figure = [&]() -> long {
    switch (next(4)) {
      case 0: return static_cast<long>(next(12));
      case 1: return static_cast<long>(1090 + next(20));
      case 2: return static_cast<long>(2040 + next(20));
      default: return static_cast<long>(1000 + next(2500));
    }
  };
  const char* const kInts[] = {"d", "i", "o", "u", "x", "X"};
  const char* const kIntLengths[] = {"", "", "l", "ll", "h", "hh"};
  const char* const kFloats[] = {"e", "E", "f", "F", "g", "G", "a", "A"};
  const double kDoubles[] = {0.0, -0.0, 7.0, -1.5, 1.0 / 3, 6.02e23, -1e-300, 1e300,
                             HUGE_VAL, -HUGE_VAL, NAN};
  const long long kIntValues[] = {0, 7, -7, 123456789, -2147483647LL - 1, 4294967295LL,
                                  -9223372036854775807LL - 1};
  for (int i = 0; i < 3000; ++i) {
    std::string f = "[%";
    for (const char* fl = "-+ #0"; *fl; ++fl)
      if (next(3) == 0) f += *fl;
    const int widthKind = static_cast<int>(next(3));  // none, figure, '*'
    const int precKind = static_cast<int>(next(4));   // none, ".", figure, '*'
    if (widthKind == 1) f += std::to_string(figure());
    if (widthKind == 2) f += '*';
    if (precKind == 1) f += '.';
    if (precKind == 2) f += "." + std::to_string(figure());
    if (precKind == 3) f += ".*";
    // A negative '*' width means left justification, and a negative '*' precision counts as
    // absent, so both kinds are drawn.
    const int ws = static_cast<int>(next(2) ? figure() : -figure());
    const int ps = static_cast<int>(next(5) ? figure() : -figure());
    const size_t window = 1 + next(next(2) ? 80 : 3000);
    const int type = static_cast<int>(next(4));
    SCOPED_TRACE(i);
    // Arguments for '*' go before the value, width first, then precision, as the directive
    // consumes them.
    auto run = [&](const std::string& fmt, auto v) {
      if (widthKind == 2 && precKind == 3)
        SameAsSnprintf(window, fmt, ws, ps, v);
      else if (widthKind == 2)
        SameAsSnprintf(window, fmt, ws, v);
      else if (precKind == 3)
        SameAsSnprintf(window, fmt, ps, v);
      else
        SameAsSnprintf(window, fmt, v);
    };
    if (type == 0) {
      const std::string len = kIntLengths[next(6)];
      const std::string fmt = f + len + kInts[next(6)] + "]";
      // The argument type follows the length modifier so that it matches what the directive reads.
      // "h" and "hh" still pass int, since variadic arguments are promoted.
      const long long v = kIntValues[next(7)];
      if (len == "ll")
        run(fmt, v);
      else if (len == "l")
        run(fmt, static_cast<long>(v));
      else
        run(fmt, static_cast<int>(v));
    } else if (type == 1) {
      run(f + kFloats[next(8)] + "]", kDoubles[next(11)]);
    } else if (type == 2) {
      run(f + "L" + kFloats[next(8)] + "]", static_cast<long double>(kDoubles[next(11)]));
    } else {
      const char* const kTexts[] = {"", "ab", "a longer text of some words"};
      run(f + "s]", kTexts[next(3)]);
    }
  }
}

stringEx ViaV(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  stringEx s("x");
  // A limit of 8 appends at most 7 characters, so "x" gains "1234567".
  s.AppendFormatV(8, fmt, ap);
  va_end(ap);
  return s;
}

TEST(FormatMembers, VaListForms) {
  EXPECT_EQ("x1234567", S(ViaV("%d", 123456789)));
  char buf[8];
  // StrSnprintf returns the full length when it fits. WcsSnprintf returns -1 when "hello" cannot
  // fit in 4 units and returns 2 for "42".
  EXPECT_EQ(5, StrSnprintf(buf, sizeof buf, "%s", "hello"));
  wchar_t wbuf[4];
  EXPECT_EQ(-1, WcsSnprintf(wbuf, 4, L"%s", L"hello"));
  EXPECT_EQ(2, WcsSnprintf(wbuf, 4, L"%d", 42));
}

}  // namespace
