#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "TextConv/TextConv.h"
#include "misc/misc.h"

using namespace Vorn;

namespace {
std::string S(const stringEx& s) { return std::string(s.data() ? s.data() : "", s.size()); }

// A lone surrogate has no form in any system encoding; its low byte is ";".
const wchar_t kNoSysForm = wchar_t(0xD83B);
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

  // Narrowed to its low byte the character would be ";" and run a second
  // command.
  const std::string marker = std::string(VN_TEST_BINDIR) + "/misc_marker";
  unlink(marker.c_str());
  std::wstring cmd = L"true ";
  cmd += kNoSysForm;
  cmd += L" touch ";
  cmd.append(marker.begin(), marker.end());
  errno = 0;
  EXPECT_EQ(-1, SystemExec(wstringEx(cmd.c_str())));
  EXPECT_EQ(EILSEQ, errno);
  EXPECT_NE(0, access(marker.c_str(), F_OK));

  // The shell would run the part before a NUL and report its status.
  const std::string nul = std::string("true", 4) + std::string("\0; touch ", 9) + marker;
  errno = 0;
  EXPECT_EQ(-1, SystemExec(stringEx(nul.data(), nul.size())));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_NE(0, access(marker.c_str(), F_OK));
}

TEST(Misc, StrictWideConversion) {
  stringEx out("keep");
  const wchar_t bad[] = {L'a', kNoSysForm, L'b', 0};
  EXPECT_FALSE(IMPL::WCToSysExact(wstringEx(bad), out));
  EXPECT_EQ("keep", S(out));
  EXPECT_TRUE(IMPL::WCToSysExact(wstringEx(L"abc"), out));
  EXPECT_EQ("abc", S(out));
  EXPECT_TRUE(IMPL::WCToSysExact(wstringEx(), out));
  EXPECT_TRUE(out.empty());
  wstringEx back;
  EXPECT_TRUE(IMPL::SysToWCExact(stringEx("x=1"), back));
  EXPECT_EQ(std::wstring(L"x=1"), std::wstring(back.data(), back.size()));
  // the plain forms come back whole through the helpers, but name no text:
  // a unit that is no character, and bytes that do not decode
  const wchar_t widened[] = {L'a', wchar_t(-1), 0};
  EXPECT_EQ("a\xFF", S(WCToSys(wstringEx(widened))));
  out = "keep";
  EXPECT_FALSE(IMPL::WCToSysExact(wstringEx(widened), out));
  EXPECT_EQ("keep", S(out));
  const stringEx undecoded("a\xFF");
  if (uint32_t(SysToWC(undecoded)[1]) > 0x10FFFF) {
    back = wstringEx(L"keep");
    EXPECT_FALSE(IMPL::SysToWCExact(undecoded, back));
    EXPECT_EQ(std::wstring(L"keep"), std::wstring(back.data(), back.size()));
  }
}

// What a hold says of a signal pending inside it: only one that ends the
// process as the hold ends counts.
void OnSignal(int) {}

TEST(Misc, HoldTerminationTellsASignalPendingThatEndsTheProcess) {
  enum Way { kDefault, kIgnored, kCaught, kHeldBefore };
  const struct {
    int sig;
    Way way;
    char ends;
  } cases[] = {{0, kDefault, 'n'},        {SIGTERM, kDefault, 'y'},  {SIGINT, kDefault, 'y'},
               {SIGRTMIN + 3, kDefault, 'y'}, {SIGWINCH, kDefault, 'n'}, {SIGCHLD, kDefault, 'n'},
               {SIGURG, kDefault, 'n'},   {SIGTSTP, kDefault, 'n'},  {SIGUSR1, kIgnored, 'n'},
               {SIGUSR2, kCaught, 'n'},   {SIGHUP, kHeldBefore, 'n'}};
  for (const auto& c : cases) {
    const std::string what = std::string(c.sig ? strsignal(c.sig) : "none") + " way " + std::to_string(c.way);
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (c.sig) signal(c.sig, c.way == kIgnored ? SIG_IGN : c.way == kCaught ? &OnSignal : SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      if (c.sig) sigaddset(&one, c.sig);
      pthread_sigmask(c.way == kHeldBefore ? SIG_BLOCK : SIG_UNBLOCK, &one, nullptr);
      CHoldTermination hold;
      if (c.sig) kill(getpid(), c.sig);
      const char said = hold.EndingSignalPending() ? 'y' : 'n';
      _exit(write(fds[1], &said, 1) == 1 ? 0 : 3);   // before the hold ends
    }
    close(fds[1]);
    char said = 0;
    EXPECT_EQ(1, read(fds[0], &said, 1)) << what;
    close(fds[0]);
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    EXPECT_EQ(c.ends, said) << what;
  }
}

// Every signal that ends a process by default, a fault's sent with kill
// too, waits while the hold lasts and ends the process once it is over; a
// real fault ends it at once.
TEST(Misc, HoldTerminationHoldsEverySignalThatEndsTheProcess) {
  const int held[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGABRT, SIGUSR1, SIGUSR2,  SIGPIPE,
                      SIGALRM, SIGTERM,   SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
                      SIGIO,   SIGPWR,    SIGRTMIN, SIGRTMIN + 7, SIGRTMAX, SIGSEGV,
                      SIGBUS,  SIGFPE,    SIGILL,  SIGTRAP, SIGSYS};
  for (int sig : held) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const struct rlimit noCore = {0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
      signal(sig, SIG_DFL);
      sigset_t one;   // (the library's start-up blocks SIGRTMIN)
      sigemptyset(&one);
      sigaddset(&one, sig);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      {
        CHoldTermination hold;
        kill(getpid(), sig);
        sigset_t pending;
        sigpending(&pending);
        const char said = sigismember(&pending, sig) ? 'h' : '?';
        if (write(fds[1], &said, 1) != 1) _exit(3);
      }
      _exit(0);   // the signal, acting once the hold is over, ends it first
    }
    close(fds[1]);
    char said = 0;
    EXPECT_EQ(1, read(fds[0], &said, 1)) << strsignal(sig) << ": ended inside the hold";
    close(fds[0]);
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    EXPECT_EQ('h', said) << strsignal(sig);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << strsignal(sig) << ": status " << st;
  }
  // a real fault inside the hold still ends the process at once
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    signal(SIGSEGV, SIG_DFL);
    CHoldTermination hold;
    *static_cast<volatile int*>(nullptr) = 1;
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(pid, waitpid(pid, &st, 0));
  // by the signal, or by a sanitizer's report, which takes SIGSEGV for its own
  EXPECT_TRUE((WIFSIGNALED(st) && WTERMSIG(st) == SIGSEGV) || (WIFEXITED(st) && WEXITSTATUS(st) != 0))
      << "status " << st;
}
