// A handle acts on its own process only, waits stay within their bounds,
// and a child starts clean whatever other threads and other code do.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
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

// Polls cond; the bound only ends a hang, and a loaded machine meets it.
bool WaitUntil(const std::function<bool()>& cond, int ms = 120000) {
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
  kSkipNoProc,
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
    // a /proc of the namespace's own, so that /proc/<pid> names its processes
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 &&
        unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) != 0)
      err = errno;
    if (write(st[1], &err, sizeof err) != sizeof err || err) _exit(0);
    const pid_t init = fork();
    if (init == 0) {
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        _exit(kSkipNoProc);
      _exit(scenario());
    }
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
  if (code == kSkipNoProc) skip = "no /proc of the namespace's own can be mounted here";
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

// ---- members that name the process by pid, once its pid has a new owner ----------

namespace {

// A running program (not this test's image), returned once it has exec'd.
pid_t StartStranger() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  const pid_t s = fork();
  if (s == 0) {
    execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(p[1]);
  char c;
  while (read(p[0], &c, 1) < 0 && errno == EINTR) {
  }
  close(p[0]);
  return s;
}

// An address mapped in the stranger (its first mapping), for the module
// look-up.
uint64_t g_nStrangerAddr = 0;

uint64_t FirstMapping(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  std::getline(f, line);
  return std::strtoull(line.c_str(), nullptr, 16);
}

struct ByPidMember {
  const char* name;
  uint32_t code;
  void (*call)(CProcess&);
};

const ByPidMember kByPid[] = {
    {"SetPriority", kProcErrGetSched, [](CProcess& h) { h.SetPriority(6); }},
    {"SetSchedType", kProcErrGetSched, [](CProcess& h) { h.SetSchedType(SCHED_BATCH); }},
    {"GetPriority", kProcErrGetSched, [](CProcess& h) { h.GetPriority(); }},
    {"GetSchedType", kProcErrGetSched, [](CProcess& h) { h.GetSchedType(); }},
    {"GetMemUsage", kProcErrMemUsage,
     [](CProcess& h) {
       uint64_t peak, cur;
       h.GetMemUsage(peak, cur);
     }},
    {"GetBinFilePath", kProcErrImagePath, [](CProcess& h) { h.GetBinFilePath(); }},
    {"EnumAllModules", kProcErrListModules,
     [](CProcess& h) {
       std::vector<stringEx> m;
       h.EnumAllModules(m);
     }},
    {"GetModuleFilePathByAny", kProcErrImagePath,
     [](CProcess& h) {
       h.GetModuleFilePathByAny(reinterpret_cast<const void*>(uintptr_t(g_nStrangerAddr)));
     }},
};
const int kByPidCount = int(sizeof kByPid / sizeof kByPid[0]);

// Returns of ByPidScenario past the shared ones: kByPidReached + i when member
// i did not throw, kByPidWrongCode + i when it threw another code.
enum { kByPidReached = 10, kByPidWrongCode = 30, kStrangerChanged = 50 };

// true: the handle that created and waited for the child; false: a handle
// attached to a child whose creating handle was released.
bool g_bByCreator = true;

int ByPidScenario() {
  CProcess h;
  int pid;
  if (g_bByCreator) {
    pid = h.Create(stringEx("true"), stringEx(), kNoEnv, -1, false, false);
    if (!h.Wait() || h.GetExitCode() != 0) return kOldHandleMisread;
  } else {
    {
      CProcess creator;
      pid = creator.Create(stringEx("sleep 0.2"), stringEx(), kNoEnv, -1, false, false);
      h.Attach(pid);
    }
    if (!WaitUntil([&] { return Gone(pid); })) return kSkipNoReuse;
  }
  if (!NextPidIs(pid)) return kSkipNoLastPid;
  const pid_t stranger = StartStranger();
  if (stranger != pid) {
    kill(stranger, SIGKILL);
    return kSkipNoReuse;
  }
  g_nStrangerAddr = FirstMapping(stranger);
  // its own starting values: it inherits the runner's nice
  errno = 0;
  const int nice0 = getpriority(PRIO_PROCESS, id_t(stranger));
  const int policy0 = sched_getscheduler(stranger);
  int result = kOk;
  for (int i = 0; i < kByPidCount && result == kOk; ++i) {
    try {
      kByPid[i].call(h);
      result = kByPidReached + i;
    } catch (const procExp& e) {
      if (e.m_nCode != kByPid[i].code) result = kByPidWrongCode + i;
    }
    errno = 0;
    if (result == kOk && (getpriority(PRIO_PROCESS, id_t(stranger)) != nice0 || errno != 0 ||
                          sched_getscheduler(stranger) != policy0))
      result = kStrangerChanged + i;
  }
  kill(stranger, SIGKILL);
  waitpid(stranger, nullptr, 0);
  return result;
}

void ExpectByPidMembersRefuse(bool pidfds, bool byCreator) {
  IMPL::SetPidfdsAllowed(pidfds);
  g_bByCreator = byCreator;
  std::string skip;
  const int code = InPidNamespace(ByPidScenario, skip);
  IMPL::SetPidfdsAllowed(true);
  if (!skip.empty()) GTEST_SKIP() << skip;
  std::string what = "the old handle misread its own child";
  if (code >= kByPidReached && code < kByPidReached + kByPidCount)
    what = std::string(kByPid[code - kByPidReached].name) + " acted on the pid's new owner";
  if (code >= kByPidWrongCode && code < kByPidWrongCode + kByPidCount)
    what = std::string(kByPid[code - kByPidWrongCode].name) + " failed with another code";
  if (code >= kStrangerChanged && code < kStrangerChanged + kByPidCount)
    what = std::string(kByPid[code - kStrangerChanged].name) + " changed the pid's new owner";
  EXPECT_EQ(int(kOk), code) << what << (pidfds ? " (pidfds)" : " (no pidfds)");
}

}  // namespace

TEST(ProcessIdentity, ByPidMembersRefuseWhenTheChildHasEnded) {
  ExpectByPidMembersRefuse(true, true);
}
TEST(ProcessIdentity, ByPidMembersOfAnAttachedHandleRefuseWhenTheChildHasEnded) {
  ExpectByPidMembersRefuse(true, false);
}
TEST(ProcessIdentity, ByPidMembersRefuseWithoutPidfds) {
  // a creating handle keeps its pid reserved here; an attached one does not
  ExpectByPidMembersRefuse(false, false);
}

// ---- Open and Attach on a process whose pid an ended child had -----------------------

namespace {

enum { kStaleEnd = 10, kStaleCode, kOpenFailed };

// true: the ended child's handle is kept; false: released while it ran.
bool g_bKeepOld = true;

int StaleRecordScenario() {
  CProcess old;
  int pid;
  if (g_bKeepOld) {
    pid = old.Create(stringEx("sh -c \"exit 7\""), stringEx(), kNoEnv, -1, false, false);
    if (!old.Wait() || old.GetExitCode() != 7) return kOldHandleMisread;
  } else {
    {
      CProcess running;
      pid = running.Create(stringEx("sh -c \"sleep 0.2; exit 7\""), stringEx(), kNoEnv, -1, false,
                           false);
    }
    if (!WaitUntil([&] { return Gone(pid); })) return kSkipNoReuse;
  }
  if (!NextPidIs(pid)) return kSkipNoLastPid;
  const pid_t stranger = fork();
  if (stranger == 0) {
    pause();
    _exit(0);
  }
  if (stranger != pid) {
    kill(stranger, SIGKILL);
    return g_bHeld ? kOk : kSkipNoReuse;
  }
  int result = kOk;
  for (bool open : {true, false}) {
    CProcess h;
    try {
      if (open)
        h.Open(stranger);
      else
        h.Attach(stranger);
    } catch (const procExp&) {
      result = kOpenFailed;
      break;
    }
    if (h.TryWait() || h.Wait(100)) {
      result = kStaleEnd;
      break;
    }
    try {
      h.GetExitCode();
      result = kStaleCode;
      break;
    } catch (const procExp& e) {
      if (e.m_nCode != kProcErrNoExitCode) result = kStaleCode;
    }
  }
  kill(stranger, SIGKILL);
  waitpid(stranger, nullptr, 0);
  return result;
}

void ExpectNoStaleRecord(bool pidfds, bool keepOld) {
  IMPL::SetPidfdsAllowed(pidfds);
  g_bKeepOld = keepOld;
  g_bHeld = !pidfds && keepOld;  // the kept zombie reserves the pid
  std::string skip;
  const int code = InPidNamespace(StaleRecordScenario, skip);
  g_bHeld = false;
  IMPL::SetPidfdsAllowed(true);
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(int(kOk), code) << "7 the old handle misread its child; 10 the running process "
                               "counted as ended; 11 it got the old child's exit code; 12 it "
                               "could not be opened";
}

}  // namespace

TEST(ProcessIdentity, OpenOnAPidReusedReportsNothingOld) {
  for (bool pidfds : {true, false})
    for (bool keepOld : {true, false}) {
      SCOPED_TRACE(std::string(pidfds ? "pidfds" : "no pidfds") +
                   (keepOld ? ", old handle kept" : ", old handle released"));
      ExpectNoStaleRecord(pidfds, keepOld);
    }
}

// ---- a stranger's handle on a kernel that refuses pidfd_open --------------------------

namespace {

enum {
  kSkipNoSeccomp = 74,
  kStrangerActed = 20,        // + the member's index
  kStrangerQueried = 40,      // + the member's index
  kStrangerReaped = 60,
  kStrangerHurt = 61,
  kStrangerNotOpened = 62,
};

// pidfd_open fails with ENOSYS from here on, as on kernels before 5.3 or
// under a seccomp profile that refuses it.
bool RefusePidfdOpen() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog;
  prog.len = (unsigned short)(sizeof filter / sizeof filter[0]);
  prog.filter = filter;
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) return false;
  return syscall(SYS_pidfd_open, getpid(), 0) < 0 && errno == ENOSYS;
}

pid_t ForkPaused() {
  const pid_t p = fork();
  if (p == 0) {
    // a signal that reaches it ends it
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (;;) pause();
  }
  return p;
}

struct StrangerAct {
  const char* name;
  bool query;   // a query must fail; an act may also report the end
  void (*call)(CProcess&);
};

const StrangerAct kStrangerActs[] = {
    {"SendSignal", false, [](CProcess& h) { h.SendSignal(SIGTERM); }},
    {"Terminate", false, [](CProcess& h) { h.Terminate(); }},
    {"QueueSignal", false,
     [](CProcess& h) {
       sigval v;
       v.sival_int = 1;
       h.QueueSignal(SIGTERM, v);
     }},
    {"SetPriority", false, [](CProcess& h) { h.SetPriority(6); }},
    {"SetSchedType", false, [](CProcess& h) { h.SetSchedType(SCHED_BATCH); }},
    {"TryWait", false, [](CProcess& h) { h.TryWait(); }},
    {"Wait(ms)", false, [](CProcess& h) { h.Wait(20); }},
    {"Wait", false, [](CProcess& h) { h.Wait(); }},
    {"GetPriority", true, [](CProcess& h) { h.GetPriority(); }},
    {"GetSchedType", true, [](CProcess& h) { h.GetSchedType(); }},
    {"GetMemUsage", true,
     [](CProcess& h) {
       uint64_t peak, cur;
       h.GetMemUsage(peak, cur);
     }},
    {"GetBinFilePath", true, [](CProcess& h) { h.GetBinFilePath(); }},
};
const int kStrangerActCount = int(sizeof kStrangerActs / sizeof kStrangerActs[0]);

bool g_bOpenStranger = true;

// A process the library did not create is opened (or attached), ends and
// is reaped; a new process gets its pid. No member of the handle reaches it.
int StrangerScenario() {
  if (!RefusePidfdOpen()) return kSkipNoSeccomp;
  const pid_t stranger = ForkPaused();
  if (stranger < 0) return kStrangerNotOpened;
  CProcess h;
  try {
    if (g_bOpenStranger)
      h.Open(stranger);
    else
      h.Attach(stranger);
  } catch (const procExp&) {
    return kStrangerNotOpened;
  }
  // start times count clock ticks: the next owner starts ticks later
  usleep(50000);
  kill(stranger, SIGKILL);
  waitpid(stranger, nullptr, 0);
  if (!NextPidIs(stranger)) return kSkipNoLastPid;
  const pid_t next = ForkPaused();
  if (next != stranger) {
    kill(next, SIGKILL);
    waitpid(next, nullptr, 0);
    return kSkipNoReuse;
  }
  // its own starting values, whatever the runner's nice
  errno = 0;
  const int nice0 = getpriority(PRIO_PROCESS, id_t(next));
  const int policy0 = sched_getscheduler(next);
  int result = kOk;
  for (int i = 0; i < kStrangerActCount && result == kOk; ++i) {
    bool threw = false;
    try {
      kStrangerActs[i].call(h);
    } catch (const procExp&) {
      threw = true;
    }
    if (kStrangerActs[i].query && !threw) result = kStrangerQueried + i;
    errno = 0;
    siginfo_t si;
    int r = 0;
    for (int wait = 0; wait < 10; ++wait) {   // a signal sent ends it soon after
      std::memset(&si, 0, sizeof si);
      r = waitid(P_PID, id_t(next), &si, WEXITED | WNOHANG | WNOWAIT);
      if (r != 0 || si.si_pid != 0) break;
      usleep(5000);
    }
    errno = 0;
    if (r != 0)
      result = kStrangerReaped;
    else if (si.si_pid != 0)
      result = kStrangerActed + i;   // it ended: a signal reached it
    else if (getpriority(PRIO_PROCESS, id_t(next)) != nice0 || errno != 0 ||
             sched_getscheduler(next) != policy0)
      result = kStrangerActed + i;
  }
  kill(next, SIGKILL);
  waitpid(next, nullptr, 0);
  return result;
}

void ExpectStrangerUntouched(bool open) {
  g_bOpenStranger = open;
  std::string skip;
  const int code = InPidNamespace(StrangerScenario, skip);
  if (code == kSkipNoSeccomp) skip = "no seccomp filter can refuse pidfd_open here";
  if (!skip.empty()) GTEST_SKIP() << skip;
  std::string what;
  if (code >= kStrangerActed && code < kStrangerActed + kStrangerActCount)
    what = std::string(kStrangerActs[code - kStrangerActed].name) + " reached the pid's new owner";
  if (code >= kStrangerQueried && code < kStrangerQueried + kStrangerActCount)
    what = std::string(kStrangerActs[code - kStrangerQueried].name) +
           " answered for the pid's new owner";
  if (code == kStrangerReaped) what = "the pid's new owner was reaped";
  if (code == kStrangerNotOpened) what = "the stranger could not be opened";
  EXPECT_EQ(int(kOk), code) << what << (open ? " (Open)" : " (Attach)");
}

}  // namespace

TEST(ProcessIdentity, WithoutPidfdsAStrangersHandleNeverReachesTheNextOwnerOfItsPid) {
  ExpectStrangerUntouched(true);
  ExpectStrangerUntouched(false);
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
  // A Create that waited for those forks would wait for ever: after 60 s
  // (a bound a loaded machine meets) the watchdog has them ended, and the
  // Create counts as slow; one is enough.
  const auto origin = std::chrono::steady_clock::now();
  std::atomic<long long> inCreateSince(-1);
  std::thread watchdog([&] {
    while (!stop) {
      const long long t = inCreateSince;
      if (t >= 0 && MsSince(origin) - t > 60000) release = true;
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
    if (ms > worst) worst = ms;
    EXPECT_TRUE(p.Wait());
    if (ms > 50000 && ++slow) break;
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
  proctest::SearchablePath path;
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

// ---- a child that no handle refers to is reaped, and let go, as it ends --------------

TEST(ProcessIdentity, ChildrenNobodyHoldsLeaveNothingWhenTheyEnd) {
  for (bool pidfds : {true, false}) {
    SCOPED_TRACE(pidfds ? "pidfds" : "no pidfds");
    IMPL::SetPidfdsAllowed(pidfds);
    {
      CProcess warm;
      warm.Create(stringEx("true"), stringEx(), kNoEnv, -1, false, false);
      warm.Wait();
    }
    GetExitTbl().Purge();
    const int before = OpenFds();
    std::vector<int> pids;
    for (int i = 0; i < 60; ++i) {
      if (i % 2) {
        pids.push_back(PosixFork(stringEx("true"), stringEx(), kNoEnv, -1, false, false,
                                 stringEx(), nullptr, nullptr, nullptr));
      } else {
        CProcess p;  // released while its child runs
        pids.push_back(p.Create(stringEx("sleep 0.05"), stringEx(), kNoEnv, -1, false, false));
      }
    }
    // no wait, no further creation and no purge: only the children's ends
    auto unreaped = [&] {
      int n = 0;
      for (int pid : pids) n += !Gone(pid);
      return n;
    };
    WaitUntil([&] { return unreaped() == 0; });
    EXPECT_EQ(0, unreaped()) << "children still unreaped (zombies)";
    EXPECT_TRUE(WaitUntil([&] { return OpenFds() == before; }))
        << OpenFds() - before << " descriptors outlived their children";
  }
  IMPL::SetPidfdsAllowed(true);
}

// ---- by-pid members and the child's end, on two threads -----------------------------

TEST(ProcessIdentity, ByPidMembersRacingTheEndLoseNoExitCode) {
  for (bool pidfds : {true, false}) {
    SCOPED_TRACE(pidfds ? "pidfds" : "no pidfds");
    IMPL::SetPidfdsAllowed(pidfds);
    for (int i = 0; i < 10; ++i) {
      CProcess p;
      const int pid = p.Create(stringEx("sh -c \"exit 3\""), stringEx(), kNoEnv, -1, false, false);
      CProcess copy(p);
      int calls = 0;
      // until the child is gone for the handle: then every member refuses
      std::thread asker([&copy, &calls] {
        for (;;) {
          try {
            uint64_t peak, cur;
            copy.GetPriority();
            copy.GetMemUsage(peak, cur);
            ++calls;
          } catch (const procExp& e) {
            EXPECT_TRUE(e.m_nCode == kProcErrGetSched || e.m_nCode == kProcErrMemUsage)
                << proctest::S(e.m_strMsg);
            break;
          }
        }
      });
      EXPECT_TRUE(p.Wait());
      asker.join();
      EXPECT_EQ(3, p.GetExitCode());
      EXPECT_EQ(3, copy.GetExitCode());
      p = CProcess();
      copy = CProcess();
      EXPECT_TRUE(WaitUntil([&] { return Gone(pid); })) << "a pinned child stayed a zombie";
    }
  }
  IMPL::SetPidfdsAllowed(true);
}
