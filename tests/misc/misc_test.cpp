#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <string>

#include "misc/misc.h"

using namespace Vorn;

namespace {
std::string S(const stringEx& s) { return std::string(s.data() ? s.data() : "", s.size()); }

// Runs a test body under a C or UTF-8 LC_CTYPE.
class ScopedLocale {
 public:
  explicit ScopedLocale(const char* name) : m_old(setlocale(LC_CTYPE, nullptr)) {
    m_ok = setlocale(LC_CTYPE, name) != nullptr;
  }
  ~ScopedLocale() { setlocale(LC_CTYPE, m_old.c_str()); }
  bool ok() const { return m_ok; }

 private:
  std::string m_old;
  bool m_ok;
};
}  // namespace

TEST(Misc, FileExpIsAnIoExp) {
  try {
    throw fileExp("ReadProcFile - failed", 7);
  } catch (const ioExp& e) {
    EXPECT_EQ(7u, e.m_nCode);
  }
}

TEST(Misc, ErrorTexts) {
  EXPECT_EQ(std::string(strerror(ENOENT)), S(GetSysErrorDesc(ENOENT)));
  EXPECT_FALSE(GetSysErrorDesc(EACCES).empty());
  errno = EPERM;
  EXPECT_EQ(EPERM, GetLastSysError());
}

TEST(Misc, UserSignalsIgnored) {
  struct sigaction old1, old2, now;
  sigaction(SIGUSR1, nullptr, &old1);
  sigaction(SIGUSR2, nullptr, &old2);
  IgnoreUserSignals(true, false);
  sigaction(SIGUSR1, nullptr, &now);
  EXPECT_EQ(SIG_IGN, now.sa_handler);
  sigaction(SIGUSR2, nullptr, &now);
  EXPECT_EQ(old2.sa_handler, now.sa_handler);
  EXPECT_EQ(0, raise(SIGUSR1));  // ignored: the test goes on
  IgnoreUserSignals(false, true);
  sigaction(SIGUSR2, nullptr, &now);
  EXPECT_EQ(SIG_IGN, now.sa_handler);
  sigaction(SIGUSR1, &old1, nullptr);
  sigaction(SIGUSR2, &old2, nullptr);
}

TEST(Misc, ShellRunner) {
  int st = SystemExec(stringEx("exit 3"));
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(3, WEXITSTATUS(st));
  st = SystemExec(wstringEx(L"exit 4"));
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(4, WEXITSTATUS(st));
  st = SystemExec(stringEx());
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

  // U+013B narrowed to its low byte would be ";" and run a second command.
  ScopedLocale c("C");
  const std::string marker = std::string(VN_TEST_BINDIR) + "/misc_marker";
  unlink(marker.c_str());
  std::wstring cmd = L"true \u013B touch ";
  cmd.append(marker.begin(), marker.end());
  errno = 0;
  EXPECT_EQ(-1, SystemExec(wstringEx(cmd.c_str())));
  EXPECT_EQ(EILSEQ, errno);
  EXPECT_NE(0, access(marker.c_str(), F_OK));
}

TEST(Misc, StrictWideConversion) {
  stringEx out("keep");
  {
    ScopedLocale c("C");  // ASCII only
    EXPECT_FALSE(IMPL::WCToSysExact(wstringEx(L"a\u013Bb"), out));
    EXPECT_EQ("keep", S(out));
    EXPECT_TRUE(IMPL::WCToSysExact(wstringEx(L"abc"), out));
    EXPECT_EQ("abc", S(out));
  }

  ScopedLocale utf8("C.UTF-8");
  if (!utf8.ok()) GTEST_SKIP() << "no C.UTF-8 locale";
  ASSERT_TRUE(IMPL::WCToSysExact(wstringEx(L"a\u013Bb"), out));
  EXPECT_EQ("a\xC4\xBB" "b", S(out));
  const wchar_t surrogate[] = {L'a', wchar_t(0xD800), 0};
  EXPECT_FALSE(IMPL::WCToSysExact(wstringEx(surrogate), out));
  const wstringEx back = IMPL::SysToWCLenient(stringEx("a\xC4\xBB" "b"));
  EXPECT_EQ(std::wstring(L"a\u013Bb"), std::wstring(back.data(), back.size()));
  // Bytes that do not decode are widened as they are.
  const wstringEx raw = IMPL::SysToWCLenient(stringEx("x\xFF"));
  ASSERT_EQ(2u, raw.size());
  EXPECT_EQ(wchar_t(0xFF), raw[1]);
}
