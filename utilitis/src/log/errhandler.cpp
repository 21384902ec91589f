// Fatal-error handling: the set-up of the first CErrHandlerInit and the four
// handlers that end the process with at most one level-5 record in
// "util.errhnd" and _exit(-1). An end for memory running out also says so
// on stderr, with or without a log.
#include "log/log.h"
#include "log/log_impl.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <exception>
#include <new>
#include <stdexcept>

namespace Vorn {

namespace {

const char kCategory[] = "util.errhnd";

// Entry words: 0 until first entered. Tested and set atomically, so that
// exactly one entry logs also when two threads fail at the same moment.
uint64_t g_nFatalSignalEntered;
uint64_t g_nOutOfMemoryEntries;
uint64_t g_nTerminateEntries;

// Whatever a fatal path runs into from here on (the fault struck inside the
// allocator, a lock held by a stuck thread, a logger that hangs, a log whose
// logging thread is the one that failed), SIGALRM's default action ends the
// process.
void ArmWatchdog() {
  const uint32_t seconds = IMPL::GetFatalWatchdogSeconds();
  if (seconds == 0) return;
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  alarm(seconds);
}

// A program that keeps no log still tells its user why it ended. Written
// without allocating: there is no memory.
void SayNoMemory() VN_NOTHROW {
  static const char kLine[] = "not enough memory, process aborted\n";
  const ssize_t w = write(STDERR_FILENO, kLine, sizeof(kLine) - 1);
  (void)w;
}

const int kFatalSignals[] = {SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP};

void OnFatalSignal(int, siginfo_t* info, void* context) VN_NOTHROW {
  if (__atomic_exchange_n(&g_nFatalSignalEntered, uint64_t(1), __ATOMIC_ACQ_REL) != 0) _exit(-1);
  // A fault of the handler's own work must enter it again (and end at the
  // test above): while its signal stays blocked the kernel would kill the
  // process with that signal instead.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kFatalSignals) sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ArmWatchdog();
  try {
    // described on the stack: no allocation before the log is reached
    char description[512];
    IMPL::DescribeSignal(info, context, description, sizeof(description));
    // the record, then the flush, with every log lock tried for a bounded time
    CLog::_FatalRecordBounded(kCategory, description, IMPL::kFatalLockMs);
  } catch (...) {
    _exit(-1);
  }
  _exit(-1);
}

void OnUnexpectedException() {
  ArmWatchdog();
  try {
    throw;
  } catch (const std::bad_alloc&) {
    SayNoMemory();
  } catch (...) {
  }
  try {
    stringEx text;
    try {
      throw;
    } catch (const vnExp& e) {
      text = e.m_strMsg;
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
      text = "unknown system error";
    }
    CLog::FatalF(kCategory, "an unexpected exception has occured, process aborted\n@ %s",
                 text.terminated().c_str());
    CLog::FlushDefault();
  } catch (...) {
    _exit(-1);
  }
  _exit(-1);
}

// One record on the first entry only; every entry ends the process.
void FatalOnce(uint64_t& entries, const char* message, bool noMemory) {
  if (__atomic_fetch_add(&entries, uint64_t(1), __ATOMIC_ACQ_REL) == 0) {
    ArmWatchdog();
    if (noMemory) SayNoMemory();
    try {
      stringEx category, text;
      category.assign_borrowed(kCategory);
      text.assign_borrowed(message);
      CLog::Fatal(category, text);
      CLog::FlushDefault();
    } catch (...) {
      _exit(-1);
    }
  }
  _exit(-1);
}

void OnOutOfMemory() {
  FatalOnce(g_nOutOfMemoryEntries, "not enough memory, process aborted", true);
}

void OnTerminate() {
  FatalOnce(g_nTerminateEntries, "process has been terminated in an unexpected way", false);
}

}  // namespace

bool IsFatalSignalAction(const struct sigaction& sa) VN_NOTHROW {
  return (sa.sa_flags & SA_SIGINFO) != 0 && sa.sa_sigaction == &OnFatalSignal;
}

void InstallFatalErrorHandlers() VN_NOTHROW {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = SIG_IGN;
  sa.sa_flags = 0;
  const int ignored[] = {SIGPIPE, SIGURG, SIGTTIN, SIGTTOU, SIGXFSZ, SIGXCPU};
  for (int sig : ignored) sigaction(sig, &sa, nullptr);

  sa.sa_sigaction = &OnFatalSignal;
  sa.sa_flags = SA_SIGINFO;
  for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);

  // the first real-time signal glibc leaves to programs
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGRTMIN);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::set_new_handler(&OnOutOfMemory);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // what a violated exception list reaches in gnu++14
  std::set_unexpected(&OnUnexpectedException);
#pragma GCC diagnostic pop
  std::set_terminate(&OnTerminate);
}

void FatalExit(bool flushLog) VN_NOTHROW {
  if (flushLog) {
    ArmWatchdog();
    try {
      CLog::FlushDefault();
    } catch (...) {
      _exit(-1);
    }
  }
  _exit(-1);
}

}  // namespace Vorn
