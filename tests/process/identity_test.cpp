// A handle acts on its own process only, waits stay within their bounds,
// and a child starts clean whatever other threads and other code do.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "log/log.h"
#include "process/process.h"
#include "process/process_impl.h"
#include "process_test_util.h"

using namespace Vorn;
using proctest::S;

namespace {

const std::vector<stringEx> kNoEnv;

long long MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

std::string ReadAll(CPipe& r) {
  std::string out;
  char buf[256];
  for (;;) {
    const size_t n = r.Read(buf, sizeof buf, false);
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

bool Gone(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  return !f.good();
}

bool WaitUntil(const std::function<bool()>& cond, int ms = 5000) {
  for (int i = 0; i < ms / 5; ++i) {
    if (cond()) return true;
    usleep(5000);
  }
  return cond();
}

// ---- a private pid namespace, where a pid can be handed out again at will ----

// Makes the next process of the calling process's pid namespace get pid.
bool NextPidIs(int pid) {
  std::ofstream f("/proc/sys/kernel/ns_last_pid");
  f << (pid - 1);
  f.flush();
  return f.good();
}

enum {
  kSkipNoLastPid = 70,
  kSkipNoReuse,
  kOk = 0,
  kSignalReachedNewOwner = 1,
  kWaitReapedNewOwner,
  kTerminateReachedNewOwner,
  kOldCodeLost,
  kWaitSawNewChild,
  kNewChildHurt,
  kOldHandleMisread,
};

// Without pidfds a handled child is kept as a zombie: its pid is not given
// again while the handle lives, which is as good.
bool g_bHeld = false;

// Runs as pid 1 of a fresh pid namespace.
int ReuseScenario() {
  CProcess old;
  const int pid = old.Create(stringEx("true"), stringEx(), kNoEnv, -1, false, false);
  if (!old.Wait() || old.GetExitCode() != 0) return kOldHandleMisread;
  // an unrelated process under the ended child's pid
  if (!NextPidIs(pid)) return kSkipNoLastPid;
  const pid_t stranger = fork();
  if (stranger == 0) {
    pause();
    _exit(0);
  }
  if (stranger != pid && !g_bHeld) return kSkipNoReuse;
  if (stranger == pid && g_bHeld) return kSignalReachedNewOwner;
  try {
    old.SendSignal(SIGTERM);
    return kSignalReachedNewOwner;
  } catch (const procExp&) {
  }
  if (waitpid(stranger, nullptr, WNOHANG) != 0) return kSignalReachedNewOwner;
  if (!old.TryWait() || !old.Wait(50)) return kOldHandleMisread;
  if (waitpid(stranger, nullptr, WNOHANG) != 0) return kWaitReapedNewOwner;
  try {
    old.Terminate();
    return kTerminateReachedNewOwner;
  } catch (const procExp&) {
  }
  if (waitpid(stranger, nullptr, WNOHANG) != 0) return kTerminateReachedNewOwner;
  kill(stranger, SIGKILL);
  waitpid(stranger, nullptr, 0);

  // a new child of the library under the same pid
  if (!NextPidIs(pid)) return kSkipNoLastPid;
  CProcess young;
  if (young.Create(stringEx("sleep 30"), stringEx(), kNoEnv, -1, false, false) != pid &&
      !g_bHeld)
    return kSkipNoReuse;
  if (!old.TryWait() || !old.Wait(20)) return kOldHandleMisread;
  if (young.TryWait()) return kWaitSawNewChild;
  try {
    if (old.GetExitCode() != 0) return kOldCodeLost;
  } catch (const procExp&) {
    return kOldCodeLost;
  }
  try {
    old.Terminate();
    return kTerminateReachedNewOwner;
  } catch (const procExp&) {
  }
  if (young.TryWait()) return kNewChildHurt;
  young.Terminate();
  if (!young.Wait() || young.GetExitCode() != 128 + SIGKILL) return kNewChildHurt;
  return kOk;
}

// The scenario's result; a skip reason when no namespace could be made.
int InPidNamespace(int (*scenario)(), std::string& skip) {
  int st[2];
  if (pipe(st) != 0) return -1;
  const pid_t outer = fork();
  if (outer == 0) {
    close(st[0]);
    int err = 0;
    if (unshare(CLONE_NEWPID) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) err = errno;
    if (write(st[1], &err, sizeof err) != sizeof err || err) _exit(0);
    const pid_t init = fork();
    if (init == 0) _exit(scenario());
    int status = 0;
    if (init < 0 || waitpid(init, &status, 0) != init) _exit(99);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 98);
  }
  close(st[1]);
  int err = -1;
  const bool gotErr = read(st[0], &err, sizeof err) == sizeof err;
  close(st[0]);
  int status = 0;
  waitpid(outer, &status, 0);
  if (!gotErr || err) {
    skip = std::string("no private pid namespace here: ") + std::strerror(gotErr ? err : EIO);
    return -1;
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 97;
  if (code == kSkipNoLastPid) skip = "ns_last_pid cannot be written here";
  if (code == kSkipNoReuse) skip = "the namespace handed out another pid";
  return code;
}

void ExpectOwnProcessOnly() {
  std::string skip;
  const int code = InPidNamespace(ReuseScenario, skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(int(kOk), code) << "1 signal, 2 wait, 3 kill reached the pid's new owner; 4 the old "
                               "code was lost; 5/6 the new child was misread or hurt; 7 the old "
                               "handle misread its own child";
}

}  // namespace

TEST(ProcessIdentity, AHandleNeverReachesTheNextOwnerOfItsPid) { ExpectOwnProcessOnly(); }

TEST(ProcessIdentity, WithoutPidfdsTheChildStaysUnreapedWhileHandled) {
  IMPL::SetPidfdsAllowed(false);
  g_bHeld = true;
  ExpectOwnProcessOnly();
  g_bHeld = false;
  IMPL::SetPidfdsAllowed(true);
}

// ---- exit-table references are counted per handle ----------------------------------

TEST(ProcessIdentity, AttachedHandleTakesNoTableReference) {
  CProcess creator;
  const int pid = creator.Create(stringEx("true"), stringEx(), kNoEnv, -1, false, false);
  ASSERT_TRUE(creator.Wait());
  {
    CProcess other;
    other.Attach(pid);
    EXPECT_EQ(1, GetExitTbl().GetRefCount(pid));
  }
  EXPECT_EQ(1, GetExitTbl().GetRefCount(pid));
  EXPECT_EQ(0, creator.GetExitCode());
  {
    CProcess opened;
    opened.Attach(pid);
    // the child is gone: nothing to open, nothing taken
    EXPECT_THROW(opened.Open(pid), procExp);
  }
  EXPECT_EQ(0, creator.GetExitCode());
}

// ---- waits of a child that someone else reaped ---------------------------------------

TEST(ProcessIdentity, WaitsAnswerWhenOtherCodeReapedTheChild) {
  GetExitTbl();
  struct sigaction ign, old;
  std::memset(&ign, 0, sizeof ign);
  ign.sa_handler = SIG_IGN;  // the kernel reaps every child at once
  sigemptyset(&ign.sa_mask);
  ASSERT_EQ(0, sigaction(SIGCHLD, &ign, &old));
  CProcess p;
  const int pid = p.Create(stringEx("true"), stringEx(), kNoEnv, -1, false, false);
  const bool gone = WaitUntil([&] { return Gone(pid); });
  auto start = std::chrono::steady_clock::now();
  const bool tried = p.TryWait();
  const long long tryMs = MsSince(start);
  start = std::chrono::steady_clock::now();
  const bool waited = p.Wait(100);
  const long long waitMs = MsSince(start);
  sigaction(SIGCHLD, &old, nullptr);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(tried);
  EXPECT_TRUE(waited);
  EXPECT_LT(tryMs, 1000);
  EXPECT_LT(waitMs, 1000);
}

// ---- creation does not wait on other threads' children ------------------------------

TEST(ProcessIdentity, CreateDoesNotWaitForOtherThreadsForks) {
  std::atomic<bool> stop(false), release(false);
  // plain forks that never exec: they end only when released
  std::thread forker([&] {
    std::vector<pid_t> alive;
    auto releaseAll = [&] {
      for (pid_t f : alive) {
        kill(f, SIGKILL);
        waitpid(f, nullptr, 0);
      }
      alive.clear();
    };
    while (!stop) {
      if (release.exchange(false)) releaseAll();
      if (alive.size() >= 100) {
        usleep(5000);  // enough of them: only a back-off
        continue;
      }
      const pid_t f = fork();
      if (f == 0)
        for (;;) pause();
      if (f > 0) alive.push_back(f);
    }
    releaseAll();
  });
  // A Create that waited for those forks would wait for ever: after 5 s
  // the watchdog has them ended, and the Create counts as slow.
  const auto origin = std::chrono::steady_clock::now();
  std::atomic<long long> inCreateSince(-1);
  std::thread watchdog([&] {
    while (!stop) {
      const long long t = inCreateSince;
      if (t >= 0 && MsSince(origin) - t > 5000) release = true;
      usleep(20000);
    }
  });
  int slow = 0;
  long long worst = 0;
  for (int i = 0; i < 40; ++i) {
    CProcess p;
    inCreateSince = MsSince(origin);
    const auto start = std::chrono::steady_clock::now();
    p.Create(stringEx("true"), stringEx(), kNoEnv, -1, false, false);
    const long long ms = MsSince(start);
    inCreateSince = -1;
    if (ms > 4000) ++slow;
    if (ms > worst) worst = ms;
    EXPECT_TRUE(p.Wait());
  }
  stop = true;
  watchdog.join();
  forker.join();
  EXPECT_EQ(0, slow) << "slowest Create: " << worst << " ms";
}

// ---- a child starts with default dispositions and an empty mask ----------------------

TEST(ProcessIdentity, ChildStartsWithDefaultSignals) {
  struct sigaction ign, old;
  std::memset(&ign, 0, sizeof ign);
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ASSERT_EQ(0, sigaction(SIGUSR1, &ign, &old));
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &block, &oldMask);
  CPipe out, in;
  CProcess p;
  p.Create(&out, &in, stringEx("grep -E \"^Sig(Blk|Ign)\" /proc/self/status"), stringEx(), kNoEnv,
           -1, false, false);
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGUSR1, &old, nullptr);
  in.Close();
  EXPECT_EQ("SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n", ReadAll(out));
  EXPECT_TRUE(p.Wait());
  EXPECT_EQ(0, p.GetExitCode());
}

// ---- a suspended child that fails once resumed ---------------------------------------

TEST(ProcessIdentity, SuspendedChildFailingAfterResumeWritesItsRecord) {
  CRefPtr<CLog> log(new CLog(0, 4096));
  proctest::CCaptureLogger* capture = new proctest::CCaptureLogger;
  log->PushLogger(CRefPtr<ILogger>(capture));
  CRefPtr<CLog> before = CLog::GetInstance();
  CLog::SetInstance(log);
  CProcess p;
  const int pid = p.Create(stringEx("no-such-program-vn-test"), stringEx(), kNoEnv, -1, true, false);
  EXPECT_TRUE(capture->records.empty()) << "stopped, nothing failed yet";
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  EXPECT_NE(std::string::npos, line.find(") T ")) << "Create returns once the child has stopped";
  EXPECT_TRUE(p.ResumeMainThread());
  EXPECT_TRUE(p.Wait());
  EXPECT_EQ(255, p.GetExitCode());
  ASSERT_EQ(1u, capture->records.size());
  EXPECT_EQ("util.process", capture->records[0].first);
  EXPECT_EQ("failed create child process\n@ PosixExec - failed execute new image\n"
            "  image path = no-such-program-vn-test\n  error code = " +
                std::to_string(ENOENT) + "\n  error desc = pathname does not exists",
            capture->records[0].second);
  CLog::SetInstance(before);
}

// ---- what a child pins is given back with its last handle ----------------------------

namespace {
int OpenFds() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd)
    if (fcntl(fd, F_GETFD) != -1) ++n;
  return n;
}
}  // namespace

TEST(ProcessIdentity, EndedChildrenLeaveNoDescriptorsBehind) {
  for (bool pidfds : {true, false}) {
    IMPL::SetPidfdsAllowed(pidfds);
    {
      CProcess warm;  // the table and its handler exist before counting
      warm.Create(stringEx("true"), stringEx(), kNoEnv, -1, false, false);
      warm.Wait();
    }
    GetExitTbl().Purge();
    const int before = OpenFds();
    for (int i = 0; i < 10; ++i) {
      CProcess p, copy;
      // stopped until both handles are there
      const int pid = p.Create(stringEx(i % 2 ? "true" : "no-such-program-vn-test"), stringEx(),
                               kNoEnv, -1, true, false);
      copy.Open(pid);
      EXPECT_EQ(2, GetExitTbl().GetRefCount(pid));
      p.ResumeMainThread();
      EXPECT_TRUE(p.Wait());
      EXPECT_EQ(i % 2 ? 0 : 255, copy.GetExitCode());
    }
    GetExitTbl().Purge();
    EXPECT_EQ(before, OpenFds()) << (pidfds ? "with" : "without") << " pidfds";
  }
  IMPL::SetPidfdsAllowed(true);
}
