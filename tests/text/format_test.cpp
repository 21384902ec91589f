// printf-style formatting: the narrow members over vsnprintf and the wide
// engine VFormatWide with its bounded buffers.
#include <gtest/gtest.h>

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
  r = Wide(10, L"%*d", 100000, 1);
  EXPECT_EQ(-1, r.ret);
}

TEST(FormatMembers, LimitsAndWindows) {
  stringEx s;
  EXPECT_EQ("123", S(s.Format(4, "%d", 12345)));
  EXPECT_EQ(3u, s.length());
  wstringEx w;
  EXPECT_EQ(L"123", W(w.Format(4, L"%d", 12345)));
  stringEx ab("ab");
  EXPECT_EQ("abwxy", S(ab.AppendFormat(4, "%s", "wxyz")));
  stringEx hello("hello");
  EXPECT_TRUE(hello.Format("%s", "").empty());
  std::string big(300, 'q');
  EXPECT_EQ(255u, s.Format("%s", big.c_str()).length());
  EXPECT_EQ(255u, w.Format(L"%s", std::wstring(300, L'q').c_str()).length());
  stringEx orig("keep"), copy(orig);
  copy.Format("%d-%s", 7, "x");
  EXPECT_EQ("7-x", S(copy));
  EXPECT_EQ("keep", S(orig));
  EXPECT_TRUE(copy.has_terminator());
  stringEx huge("h");
  EXPECT_THROW(huge.AppendFormat(stringEx::npos, "%d", 1), std::bad_alloc);
  EXPECT_EQ("h", S(huge));
  wstringEx wa(L"t=");
  EXPECT_EQ(L"t=0x1f;", W(wa.AppendFormat(L"%#x;", 31)));
  stringEx p("p=");
  EXPECT_EQ(0u, S(p.AppendFormat(24, "%p", static_cast<void*>(&p))).find("p=0x"));
}

stringEx ViaV(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  stringEx s("x");
  s.AppendFormatV(8, fmt, ap);
  va_end(ap);
  return s;
}

TEST(FormatMembers, VaListForms) {
  EXPECT_EQ("x1234567", S(ViaV("%d", 123456789)));
  char buf[8];
  EXPECT_EQ(5, StrSnprintf(buf, sizeof buf, "%s", "hello"));
  wchar_t wbuf[4];
  EXPECT_EQ(-1, WcsSnprintf(wbuf, 4, L"%s", L"hello"));
  EXPECT_EQ(2, WcsSnprintf(wbuf, 4, L"%d", 42));
}

}  // namespace
