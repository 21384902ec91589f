// Fatal-error handling: dispositions set before main, signal descriptions,
// and the four fatal ends (death tests).
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "files/files.h"
#include "log/log.h"
#include "log/log_impl.h"

using namespace Vorn;

namespace {

#if defined(VN_SANITIZE_ADDRESS) || defined(VN_SANITIZE_THREAD)
const bool kSanitized = true;
#else
const bool kSanitized = false;
#endif

const char kFatalHead[] = "][Fatal]   (util.errhnd) ";

std::string LogPath(const char* name) {
  // no pid: the dying child is a fresh run of the test binary
  return std::string(VN_TEST_BINDIR) + "/fatal_test_" + name + ".log";
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// In the dying child: a current log with a file logger on path.
void InstallFileLog(const std::string& path, const CRefPtr<ILogger>& extra = CRefPtr<ILogger>()) {
  CSysFile file;
  file.OpenPath(stringEx(path.c_str()), O_WRONLY | O_APPEND, O_CREAT | O_TRUNC, kShareNone, 0600,
                0);
  CRefPtr<CLog> log(new CLog(0, 4096));
  log->PushLogger(CRefPtr<ILogger>(new CSysFileLogger(file)));
  if (extra) log->PushLogger(extra);
  CLog::SetInstance(log);
}

// UBSan stops a store through a null pointer before it faults; a near-null
// address (a field reached through a null pointer) faults the same way
volatile int* volatile g_nullTarget =
    reinterpret_cast<volatile int*>(static_cast<uintptr_t>(kSanitized ? 16 : 0));

void NullWrite() { *g_nullTarget = 1; }

void ThrowOutsideTheList() VN_THROWS(logExp) { throw std::runtime_error("boom"); }

void ThrowLibraryExpOutsideTheList() VN_THROWS(logExp) {
  throw syncExp(stringEx("CSem::P - failed wait"), 4);
}

void ThrowEmptyLibraryExpOutsideTheList() VN_THROWS(logExp) { throw syncExp(stringEx(), 4); }

void ThrowBadAllocOutsideTheList() VN_THROWS(logExp) { throw std::bad_alloc(); }

void FailAllocation() {
  if (kSanitized) {
    // the sanitizers' allocators report a failed allocation themselves; go
    // where operator new goes when malloc refuses
    std::get_new_handler()();
  } else {
    volatile size_t huge = SIZE_MAX / 2;
    void* p = ::operator new(huge);
    ::operator delete(p);
  }
}

// The unexpected-exception handler reached with no exception in flight.
void UnexpectedWithoutException() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  std::get_unexpected()();
#pragma GCC diagnostic pop
}

struct FatalCase {
  const char* name;
  void (*provoke)();
  const char* text;   // the start of the record's text
  bool noMemory;      // says so on stderr, with or without a log
};

// What an end for memory running out writes to stderr.
const char kNoMemoryLine[] = "not enough memory, process aborted\n";

const FatalCase kCases[] = {
    {"segv", &NullWrite,
     "unrecoverable underlaying error ocurred: invalid memory reference\n"
     "  signal number   = 0xB\n"
     "  reason code     = Address not mapped to object (1)\n"
     "  error number    = ", false},
    {"unexpected_std", [] { ThrowOutsideTheList(); },
     "an unexpected exception has occured, process aborted\n@ boom\n", false},
    {"unexpected_vn", [] { ThrowLibraryExpOutsideTheList(); },
     "an unexpected exception has occured, process aborted\n@ CSem::P - failed wait\n", false},
    {"unexpected_empty", [] { ThrowEmptyLibraryExpOutsideTheList(); },
     "an unexpected exception has occured, process aborted\n@ \n", false},
    {"unexpected_bad_alloc", [] { ThrowBadAllocOutsideTheList(); },
     "an unexpected exception has occured, process aborted\n@ std::bad_alloc\n", true},
    {"unexpected_nothing_in_flight", &UnexpectedWithoutException,
     "process has been terminated in an unexpected way\n", false},
    {"terminate", [] { std::terminate(); }, "process has been terminated in an unexpected way\n",
     false},
    {"uncaught_on_thread", [] { std::thread([] { throw 7; }).join(); },
     "process has been terminated in an unexpected way\n", false},
    {"new", &FailAllocation, "not enough memory, process aborted\n", true},
};

class Fatal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#ifdef VN_SANITIZE_THREAD
    // The fatal-signal handler reaches the log on purpose (allocating, under
    // bounded lock waits and a watchdog); ThreadSanitizer would report that
    // as a signal-unsafe call and end the dying child with its own status.
    // The children are fresh runs of this binary and read the options anew.
    const char* old = getenv("TSAN_OPTIONS");
    std::string opts = old && *old ? std::string(old) + ":" : std::string();
    setenv("TSAN_OPTIONS", (opts + "report_signal_unsafe=0").c_str(), 1);
#endif
  }
};

// A logger that blocks for good once it is entered (on a chosen level).
class StuckLogger : public ILogger {
 public:
  explicit StuckLogger(uint32_t level) : m_level(level) {}
  void Write(const CTime&, uint32_t level, const stringEx&, const stringEx&) override {
    if (level != m_level) return;
    s_entered = true;
    for (;;) pause();
  }
  static std::atomic<bool> s_entered;

 private:
  uint32_t m_level;
};
std::atomic<bool> StuckLogger::s_entered(false);

// A logger that ends the process through terminate on a chosen text.
class TerminatingLogger : public ILogger {
 public:
  void Write(const CTime&, uint32_t, const stringEx&, const stringEx& text) override {
    if (text == stringEx("boom")) std::terminate();
  }
};

// A logger that faults while it writes the fatal record.
class FaultingLogger : public ILogger {
 public:
  void Write(const CTime&, uint32_t level, const stringEx&, const stringEx&) override {
    if (level == 5) NullWrite();
  }
};

}  // namespace

// ---- start-up -------------------------------------------------------------------

TEST(StartUp, DispositionsAreSetBeforeMain) {
  const int ignored[] = {SIGPIPE, SIGURG, SIGTTIN, SIGTTOU, SIGXFSZ, SIGXCPU};
  for (int sig : ignored) {
    struct sigaction sa;
    ASSERT_EQ(0, sigaction(sig, nullptr, &sa));
    EXPECT_TRUE(sa.sa_handler == SIG_IGN) << strsignal(sig);
  }
  const int fatal[] = {SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP};
  for (int sig : fatal) {
    struct sigaction sa;
    ASSERT_EQ(0, sigaction(sig, nullptr, &sa));
    EXPECT_TRUE(sa.sa_flags & SA_SIGINFO) << strsignal(sig);
    EXPECT_FALSE(sa.sa_flags & (SA_RESETHAND | SA_NODEFER)) << strsignal(sig);
  }

  // the test body runs on the thread that ran the static initialisers
  sigset_t mask;
  ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, nullptr, &mask));
  EXPECT_EQ(1, sigismember(&mask, SIGRTMIN));

  // a closed pipe answers EPIPE instead of ending the process
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  close(fds[0]);
  errno = 0;
  EXPECT_EQ(-1, write(fds[1], "x", 1));
  EXPECT_EQ(EPIPE, errno);
  close(fds[1]);
}

TEST(StartUp, EveryConstructionCountsAndOnlyTheFirstSetsUp) {
  const uint32_t before = *CErrHandlerInit::GetCounter();
  EXPECT_GE(before, 2u);   // at least this unit and the library's own
  struct sigaction mine;
  memset(&mine, 0, sizeof(mine));
  mine.sa_handler = SIG_DFL;
  struct sigaction saved;
  sigaction(SIGURG, &mine, &saved);
  { CErrHandlerInit again; }
  EXPECT_EQ(before + 1, *CErrHandlerInit::GetCounter());
  struct sigaction now;
  sigaction(SIGURG, &saved, &now);
  EXPECT_TRUE(now.sa_handler == SIG_DFL);   // not set up a second time
}

// ---- signal descriptions ------------------------------------------------------------

TEST(SignalText, DescriptionLayout) {
  siginfo_t info;
  memset(&info, 0, sizeof(info));
  info.si_signo = SIGSEGV;
  info.si_code = SEGV_MAPERR;
  info.si_errno = EINVAL;
  info.si_addr = reinterpret_cast<void*>(0x10);
  EXPECT_STREQ(
      "invalid memory reference\n"
      "  signal number   = 0xB\n"
      "  reason code     = Address not mapped to object (1)\n"
      "  error number    = Invalid argument (22)\n"
      "  roughly address = 0x10\n"
      "  thread context  = 0xabc",
      IMPL::DescribeSignal(&info, reinterpret_cast<void*>(0xabc)).c_str());
  info.si_addr = nullptr;
  EXPECT_NE(std::string::npos,
            std::string(IMPL::DescribeSignal(&info, nullptr).c_str())
                .find("  roughly address = (nil)\n  thread context  = (nil)"));
}

TEST(SignalText, ReasonsByName) {
  const struct {
    int signo, code;
    const char* description;
    const char* reasonLine;
  } cases[] = {
      {SIGILL, ILL_PRVOPC, "illegal instruction", "  reason code     = Privileged opcode ("},
      {SIGFPE, FPE_INTDIV, "arithmetic exception", "  reason code     = Integer divide by zero ("},
      {SIGFPE, FPE_FLTDIV, "arithmetic exception", "  reason code     = Unknown Reason (3)"},
      {SIGBUS, BUS_ADRALN, "hardware fault", "  reason code     = Invalid address alignment ("},
      {SIGBUS, BUS_OBJERR, "hardware fault", "  reason code     = Unknown Reason (3)"},
      {SIGSEGV, SEGV_ACCERR, "invalid memory reference",
       "  reason code     = Invalid permissions for mapped object ("},
      {SIGSEGV, SI_USER, "invalid memory reference", "  reason code     = Unknown Reason (0)"},
      {SIGILL, SI_QUEUE, "illegal instruction", "  reason code     = Unknown Reason (-1)"},
      {SIGTRAP, 77, "a breakpoint has reached", "  reason code     = none (77)"},
      {SIGSYS, 1, "invalid system call", "  reason code     =  (1)"},
      {SIGUSR1, 1, "unknown system error", "  reason code     = unknown (1)"},
  };
  for (const auto& c : cases) {
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    info.si_signo = c.signo;
    info.si_code = c.code;
    const std::string text = IMPL::DescribeSignal(&info, nullptr).c_str();
    EXPECT_EQ(0u, text.find(std::string(c.description) + "\n")) << text;
    EXPECT_NE(std::string::npos, text.find("\n" + std::string(c.reasonLine))) << text;
  }
  // signal numbers in upper-case hexadecimal, whatever this platform numbers
  siginfo_t info;
  memset(&info, 0, sizeof(info));
  info.si_signo = SIGSYS;
  char expected[64];
  snprintf(expected, sizeof(expected), "  signal number   = 0x%X\n", SIGSYS);
  EXPECT_NE(std::string::npos, std::string(IMPL::DescribeSignal(&info, nullptr).c_str()).find(expected));
}

TEST(SignalText, FixedBufferIsCutAndTerminated) {
  siginfo_t info;
  memset(&info, 0, sizeof(info));
  info.si_signo = SIGSEGV;
  char buf[10];
  memset(buf, 'z', sizeof(buf));
  EXPECT_EQ(9u, IMPL::DescribeSignal(&info, nullptr, buf, sizeof(buf)));
  EXPECT_STREQ("invalid m", buf);
}

// ---- fatal ends ---------------------------------------------------------------------

TEST_F(Fatal, EachEndWritesOneRecordAndExits255) {
  for (const FatalCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = LogPath(c.name);
    unlink(path.c_str());
    EXPECT_EXIT(
        {
          InstallFileLog(path);
          c.provoke();
        },
        ::testing::ExitedWithCode(255), "");
    const std::string got = ReadAll(path);
    EXPECT_EQ(1u, Count(got, kFatalHead)) << got;
    const size_t at = got.find(kFatalHead);
    if (at != std::string::npos) {
      EXPECT_EQ(0u, got.compare(at + strlen(kFatalHead), strlen(c.text), c.text)) << got;
    }
    unlink(path.c_str());
  }
}

// Nothing is printed, except that memory ran out: a program without a log
// still tells its user why it ended.
TEST_F(Fatal, WithoutACurrentLogOnlyMemoryRunningOutIsPrinted) {
  for (const FatalCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(c.provoke(), ::testing::ExitedWithCode(255),
                c.noMemory ? std::string("^") + kNoMemoryLine + "$" : std::string("^$"));
  }
  EXPECT_EXIT(FatalExit(true), ::testing::ExitedWithCode(255), "^$");
}

TEST_F(Fatal, FatalExitFlushesOnlyWhenAsked) {
  class CountingLogger : public ILogger {
   public:
    void Write(const CTime&, uint32_t, const stringEx&, const stringEx&) override {}
    void Flush() override { fputs("flushed", stderr); }
  };
  const struct {
    bool flush;
    const char* out;
  } rows[] = {{true, "^flushed$"}, {false, "^$"}};
  for (const auto& r : rows) {
    EXPECT_EXIT(
        {
          CRefPtr<CLog> log(new CLog(0, 64));
          log->PushLogger(CRefPtr<ILogger>(new CountingLogger));
          CLog::SetInstance(log);
          FatalExit(r.flush);
        },
        ::testing::ExitedWithCode(255), r.out)
        << "flush " << r.flush;
  }
}

// A fault inside the handler's own logging enters it again: the process ends
// at once, without a second record.
TEST_F(Fatal, AFaultWhileLoggingTheFaultEndsAtOnce) {
  const std::string path = LogPath("refault");
  unlink(path.c_str());
  EXPECT_EXIT(
      {
        InstallFileLog(path, CRefPtr<ILogger>(new FaultingLogger));
        NullWrite();
      },
      ::testing::ExitedWithCode(255), "");
  // the file logger before the faulting one wrote the only record
  EXPECT_EQ(1u, Count(ReadAll(path), kFatalHead));
  unlink(path.c_str());
}

// Another thread holds the log's lock and never lets go: the handler gives
// up on the log after its bounded wait and still ends the process.
TEST_F(Fatal, AStuckLogLockDoesNotKeepTheProcessAlive) {
  const std::string path = LogPath("stuck_lock");
  unlink(path.c_str());
  EXPECT_EXIT(
      {
        InstallFileLog(path, CRefPtr<ILogger>(new StuckLogger(1)));
        std::thread([] { CLog::InfoF("util.test", "blocks"); }).detach();
        while (!StuckLogger::s_entered) usleep(1000);
        NullWrite();
      },
      ::testing::ExitedWithCode(255), "");
  EXPECT_EQ(0u, Count(ReadAll(path), kFatalHead));
  unlink(path.c_str());
}

// A logger that hangs inside the handler: the watchdog ends the process.
TEST_F(Fatal, AHangingHandlerIsEndedByTheWatchdog) {
  EXPECT_EXIT(
      {
        IMPL::SetFatalWatchdogSeconds(1);
        CRefPtr<CLog> log(new CLog(0, 64));
        log->PushLogger(CRefPtr<ILogger>(new StuckLogger(5)));
        CLog::SetInstance(log);
        NullWrite();
      },
      ::testing::KilledBySignal(SIGALRM), "");
}

// A fatal end reached on the logging thread itself (from inside a logger):
// the record goes to the loggers directly instead of waiting for the
// thread's own queue to drain.
TEST_F(Fatal, AFatalEndOnTheLoggingThreadStillWritesItsRecord) {
  const std::string path = LogPath("on_logging_thread");
  unlink(path.c_str());
  EXPECT_EXIT(
      {
        InstallFileLog(path, CRefPtr<ILogger>(new TerminatingLogger));
        if (!CLog::GetInstance()->SetAsync(true, 8)) _exit(3);
        CLog::InfoF("util.test", "boom");
        for (;;) pause();
      },
      ::testing::ExitedWithCode(255), "");
  const std::string got = ReadAll(path);
  EXPECT_EQ(1u, Count(got, kFatalHead)) << got;
  EXPECT_NE(std::string::npos, got.find("process has been terminated in an unexpected way")) << got;
  unlink(path.c_str());
}
