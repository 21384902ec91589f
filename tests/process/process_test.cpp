/*
 * Tests of CProcess and the process-wide exit table from GetExitTbl: how handles reference a
 * child's entry, how children the library started are reaped and their codes recorded without any
 * Wait while children forked elsewhere stay for their own waitpid, how Create builds a child from
 * a command line, folder, environment, pipes, priority, suspension, daemon mode and user, and how
 * failures come back as codes and messages. Helpers at the top read a pipe to its end, poll a
 * condition with a bound, read state letters and fields from /proc/<pid>/stat, and hold a child
 * running behind a FIFO until the test lets it end. Many tests check reference counts in the table
 * around copies, opens, destruction and reaping, so they depend on that table being state shared
 * with every other test in the process.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <atomic>

#include "log/log.h"
#include "process/process.h"
#include "process_test_util.h"
#include "test_support.h"

using namespace Vorn;
using proctest::ExpectCode;
using proctest::S;
using proctest::ThrownMsg;

namespace {

// An empty list of environment entries for Create.
const std::vector<stringEx> kNoEnv;

// Everything the child wrote until it closed its output.
std::string ReadAll(CPipe& r) {
  // Read with false returns after one read, so the loop gathers pieces; it sees 0 only once every
  // write end is closed, which is why callers close their input pipe first.
  std::string out;
  char buf[256];
  for (;;) {
    size_t n = r.Read(buf, sizeof buf, false);
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// A failed Wait is recorded as a test failure, but the exit code is still read and returned.
int32_t Finish(CProcess& p) {
  EXPECT_TRUE(p.Wait());
  return p.GetExitCode();
}

// Polls cond; the bound only ends a hang, and a loaded machine meets it.
bool WaitUntil(const std::function<bool()>& cond, int ms = 120000) {
  // With 5 ms sleeps, the default 120000 ms gives 24000 tries.
  for (int i = 0; i < ms / 5; ++i) {
    if (cond()) return true;
    usleep(5000);
  }
  // One last check, so a condition that became true during the final sleep still counts.
  return cond();
}

// A child that runs until the test lets it end: it reads a FIFO that the
// test opens and closes in Release (the open waits for the child to come).
class GatedChild {
 public:
  // If mkdtemp fails, dir_ stays empty and fifo_ becomes "/gate", whose mkfifo then fails the
  // expectation.
  GatedChild() {
    char t[] = "/tmp/vngate.XXXXXX";
    if (mkdtemp(t)) dir_ = t;
    fifo_ = dir_ + "/gate";
    EXPECT_EQ(0, mkfifo(fifo_.c_str(), 0600));
  }
  ~GatedChild() {
    Release();
    unlink(fifo_.c_str());
    rmdir(dir_.c_str());
  }
  // cat opens the FIFO for reading and blocks until Release opens it for writing; the immediate
  // close gives cat end of file, so it exits with 0.
  stringEx Command() const { return stringEx(("cat " + fifo_).c_str()); }
  void Release() {
    // Release runs at most once: a second open for writing, with no reader left, would block in
    // the destructor.
    if (released_) return;
    released_ = true;
    // A blocking open: it returns only after the child has the FIFO open for reading, so the child
    // has certainly started.
    const int fd = open(fifo_.c_str(), O_WRONLY);
    if (fd >= 0) close(fd);
  }

 private:
  std::string dir_, fifo_;
  bool released_ = false;
};

// The state letter of /proc/<pid>/stat ("T" stopped, "Z" zombie...), empty
// when the process is gone.
std::string ProcState(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  std::getline(f, all);
  // The name in parentheses may hold spaces or ')', so the last ')' is the reliable cut; "123
  // (cat) S ..." gives 'S', two characters past it.
  size_t close = all.rfind(')');
  // An unreadable file, as when the process is gone, leaves all empty, so rfind fails and "" is
  // returned.
  if (close == std::string::npos || close + 2 >= all.size()) return "";
  return all.substr(close + 2, 1);
}

// Field n (from 1) of /proc/<pid>/stat.
long StatField(int pid, int n) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  std::getline(f, all);
  // The stream begins at field 3, the state, and the loop reads fields 3 to n, keeping the last; n
  // = 6 reads fields 3, 4, 5 and 6 and gives the session id.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string v;
  for (int i = 3; i <= n; ++i) rest >> v;
  return std::atol(v.c_str());
}

}  // namespace

// ---- handle and table ---------------------------------------------------------

TEST(ProcessHandle, DefaultIsTheCallerWithoutTableEntry) {
  CProcess self;
  // A default handle is the caller itself; -1 from GetRefCount means no entry at all, unlike 0,
  // which is an entry that no handle references.
  EXPECT_EQ(getpid(), self.GetPID());
  EXPECT_EQ(getpid(), self.ToSysHandle());
  EXPECT_EQ(-1, GetExitTbl().GetRefCount(getpid()));
}

TEST(ProcessHandle, OpenOfNoProcessLeavesTheHandleEmpty) {
  CProcess p;
  // 0 and -1 name groups or everything for kill(): never one process
  for (int pid : {0, -1, 0x7FFFFFF0}) {
    ExpectCode(3, "CProcess::Open - failed opening process\n  process id   = ", [&] { p.Open(pid); });
    EXPECT_FALSE(p.IsValid());
  }
  // After the failed opens the handle stays empty, so GetPID throws code 1 instead of returning an
  // old pid.
  EXPECT_EQ("CProcess::GetPID - invalid object", ThrownMsg<procExp>([&] { p.GetPID(); }, 1));
}

TEST(ProcessHandle, OpenOfOtherProcessesRecordsNothing) {
  CProcess p;
  p.Open(getpid());
  EXPECT_EQ(getpid(), p.GetPID());
  // Opening the caller's own pid leaves the table without an entry.
  EXPECT_EQ(-1, GetExitTbl().GetRefCount(getpid()));
  // a process the library did not start, the caller's own (pid 1 is not
  // every user's to open)
  const pid_t other = fork();
  if (other == 0) {
    // The forked child waits for the SIGKILL below; the test's own waitpid then reaps it, so no
    // zombie is left.
    pause();
    _exit(0);
  }
  ASSERT_LT(0, other);
  p.Open(other);
  EXPECT_EQ(-1, GetExitTbl().GetRefCount(other));
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
}

TEST(ProcessHandle, EmptyHandleMembersNameThemselves) {
  // With the handle empty after the failed Open, every call below must throw code 1 with the
  // expected name; Wait appears twice to cover both overloads, and the wildcard enumeration is
  // expected to report "EnumAllModules".
  CProcess p;
  ASSERT_THROW(p.Open(-1), procExp);
  int64_t a, b;
  uint64_t u, v;
  CPU_MASK m1, m2;
  std::vector<stringEx> mods;
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"TryWait", [&] { p.TryWait(); }},
      {"Wait", [&] { p.Wait(); }},
      {"Wait", [&] { p.Wait(10); }},
      {"GetExitCode", [&] { p.GetExitCode(); }},
      {"WaitForReady", [&] { p.WaitForReady(); }},
      {"SuspendMainThread", [&] { p.SuspendMainThread(); }},
      {"ResumeMainThread", [&] { p.ResumeMainThread(); }},
      {"Terminate", [&] { p.Terminate(); }},
      {"SendSignal", [&] { p.SendSignal(0); }},
      {"QueueSignal", [&] { p.QueueSignal(SIGUSR1, sigval()); }},
      {"GetFileOpenLimits", [&] { p.GetFileOpenLimits(a, b); }},
      {"SetMemSizeLimits", [&] { p.SetMemSizeLimits(-1, -1); }},
      {"GetCpuAffinity", [&] { p.GetCpuAffinity(m1, m2); }},
      {"SetCpuAffinity", [&] { p.SetCpuAffinity(m1, true); }},
      {"GetMemUsage", [&] { p.GetMemUsage(u, v); }},
      {"EnumAllModules", [&] { p.EnumModulesByWildcard(mods, stringEx("*"), false); }},
      {"GetModuleFilePathByAny", [&] { p.GetModuleFilePathByAny(&mods); }},
      {"GetBinFilePath", [&] { p.GetBinFilePath(); }},
      {"GetTimes", [&] { p.GetTimes(nullptr, nullptr, nullptr, nullptr); }},
      {"GetDynamicBoost", [&] { p.GetDynamicBoost(); }},
      {"GetPriority", [&] { p.GetPriority(); }},
      {"SetSchedType", [&] { p.SetSchedType(SCHED_OTHER); }},
  };
  for (const auto& c : cases)
    ExpectCode(1, std::string("CProcess::") + c.first + " - invalid object", c.second);
}

TEST(ProcessHandle, CopiesShareOneTableReference) {
  CProcess child;
  const int pid = child.Create(stringEx("sleep 5"), stringEx(), kNoEnv, -1, false, false);
  // Create registers the child with exactly one reference.
  EXPECT_EQ(1, GetExitTbl().GetRefCount(pid));
  {
    CProcess a = child, b;
    b = a;
    CProcess opened;
    opened.Open(pid);
    // Copies and assignment share the one reference of child; the separate Open of the same pid
    // adds a second, which goes when the inner scope ends.
    EXPECT_EQ(2, GetExitTbl().GetRefCount(pid)) << "Open adds one, copies add none";
  }
  EXPECT_EQ(1, GetExitTbl().GetRefCount(pid));
  EXPECT_TRUE(child.TryWait() == false);
  child.Terminate();
  // A child killed by a signal reports 128 plus its number, here 137.
  EXPECT_EQ(128 + SIGKILL, Finish(child));
  // Attaching another pid releases the child's reference; with the child already reaped and no
  // references left, its entry goes at once.
  child.Attach(getpid());
  EXPECT_EQ(-1, GetExitTbl().GetRefCount(pid)) << "reaped and unreferenced: erased at once";
}

TEST(ProcessHandle, UnreferencedRunningChildIsPurgedOnceReaped) {
  int pid;
  GatedChild gate;
  {
    CProcess child;
    pid = child.Create(gate.Command(), stringEx(), kNoEnv, -1, false, false);
  }
  // The handle was destroyed while the child still ran: its entry stays, with no references and no
  // exit code yet.
  EXPECT_EQ(0, GetExitTbl().GetRefCount(pid));
  EXPECT_FALSE(GetExitTbl().HasExitCode(pid));
  gate.Release();
  // The code appears without any Wait on this pid: the child is reaped as it ends.
  ASSERT_TRUE(WaitUntil([&] { return GetExitTbl().HasExitCode(pid); }));
  EXPECT_EQ("", ProcState(pid)) << "no zombie left";
  CProcess next;
  next.Create(stringEx("true"), stringEx(), kNoEnv, -1, false, false);
  // The next Create leaves no entry for the reaped, unreferenced pid.
  EXPECT_EQ(-1, GetExitTbl().GetRefCount(pid));
  Finish(next);
}

TEST(ProcessHandle, HandlerReapsWithoutAnyWait) {
  CProcess child;
  const int pid = child.Create(stringEx("sh -c \"exit 3\""), stringEx(), kNoEnv, -1, false, false);
  // No Wait is made: the table gets the code of "exit 3" on its own, and every wait form below
  // then succeeds at once.
  ASSERT_TRUE(WaitUntil([&] { return GetExitTbl().HasExitCode(pid); }));
  EXPECT_EQ("", ProcState(pid));
  EXPECT_EQ(3, child.GetExitCode());
  EXPECT_TRUE(child.TryWait());
  EXPECT_TRUE(child.Wait());
  EXPECT_TRUE(child.Wait(0));
}

TEST(ProcessHandle, ChildrenOfOtherCodeAreLeftToTheirWaiters) {
  // Called first so the table and its reaping are in place before the fork.
  GetExitTbl();  // handler installed
  const pid_t pid = fork();
  if (pid == 0) _exit(7);
  ASSERT_GT(pid, 0);
  // By now the child has ended and its SIGCHLD has arrived; the waitpid below still finds it, with
  // status 7, so the library did not reap a child it did not start.
  usleep(100000);  // its SIGCHLD has come and gone
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(7, WEXITSTATUS(status));
  // system() waits for its own child too, and gets its status of 4.
  EXPECT_EQ(4, WEXITSTATUS(system("exit 4")));
}

// ---- creation ------------------------------------------------------------------------

TEST(ProcessCreate, ExitCodes) {
  // A wait status keeps only the low 8 bits, so "exit 257" reads as 1; SIGTERM gives 128 + 15; a
  // command that cannot run, including an empty or blank one, still gets a pid from Create and
  // only fails in the child, with 255.
  const std::pair<const char*, int> cases[] = {
      {"sh -c \"exit 3\"", 3},
      {"sh -c \"exit 257\"", 1},
      {"sh -c \"kill -TERM $$\"", 128 + SIGTERM},
      {"no-such-program-vn-test", 255},
      {"", 255},
      {"   ", 255},
  };
  for (const auto& c : cases) {
    CProcess p;
    EXPECT_GT(p.Create(stringEx(c.first), stringEx(), kNoEnv, -1, false, false), 0);
    EXPECT_EQ(c.second, Finish(p)) << c.first;
  }
}

TEST(ProcessCreate, RunningChildHasNoCodeYet) {
  CProcess p;
  p.Create(stringEx("sleep 5"), stringEx(), kNoEnv, -1, false, false);
  EXPECT_FALSE(p.TryWait());
  // A running child has no code yet: GetExitCode throws code 15.
  ExpectCode(15, "CProcess::GetExitCode - failed getting process' exit code\n  error desc = ",
             [&] { p.GetExitCode(); });
  EXPECT_FALSE(p.Wait(0)) << "one check, one short sleep";
  EXPECT_FALSE(p.Wait(30));
  p.Terminate();
  // After Terminate the wait must succeed well within 5000 ms and report the SIGKILL death.
  EXPECT_TRUE(p.Wait(5000));
  EXPECT_EQ(128 + SIGKILL, p.GetExitCode());
}

TEST(ProcessCreate, NonChildrenNeedNoWait) {
  CProcess self;
  // The caller is not its own child, so every wait succeeds at once, yet it has no exit code to
  // read.
  EXPECT_TRUE(self.TryWait());
  EXPECT_TRUE(self.Wait());
  EXPECT_TRUE(self.Wait(100000));
  ExpectCode(15, "CProcess::GetExitCode", [&] { self.GetExitCode(); });
  EXPECT_TRUE(self.WaitForReady(5));
}

TEST(ProcessCreate, StdoutAndStderrShareAPipeWithoutAStderrPipe) {
  CPipe out, in;
  CProcess p;
  p.Create(&out, &in, stringEx("sh -c \"echo out; echo err 1>&2\""), stringEx(), kNoEnv, -1,
           false, false);
  in.Close();
  // With no stderr pipe the child's stderr shares out, so both lines arrive in one stream, in the
  // order written.
  EXPECT_EQ("out\nerr\n", ReadAll(out));
  EXPECT_EQ(0, Finish(p));
}

TEST(ProcessCreate, ThreePipes) {
  CPipe out, err, in;
  CProcess p;
  p.Create(&out, &err, &in, stringEx("sh -c \"cat; echo oops 1>&2\""), stringEx(), kNoEnv, -1,
           false, false);
  ASSERT_EQ(5u, in.Write("hello", 5));
  in.Close();  // the child sees the end: no copy of the write end leaked into it
  // out reaches its end only when the child exits; "oops" waits in err's pipe meanwhile, so
  // reading out first cannot block.
  EXPECT_EQ("hello", ReadAll(out));
  EXPECT_EQ("oops\n", ReadAll(err));
  EXPECT_EQ(0, Finish(p));
}

TEST(ProcessCreate, NoPipesWithoutBothObjects) {
  CPipe out, err;
  CProcess p;
  // A null input pipe means no pipes are opened at all: out and err stay closed.
  p.Create(&out, &err, nullptr, stringEx("true"), stringEx(), kNoEnv, -1, false, false);
  EXPECT_FALSE(out.IsOpen());
  EXPECT_FALSE(err.IsOpen());
  EXPECT_EQ(0, Finish(p));
}

TEST(ProcessCreate, ChildInheritsNoOtherPipeEnds) {
  CPipe keepR, keepW;
  CPipe::CreatePair(keepR, keepW);
  CPipe out, in;
  CProcess p;
  p.Create(&out, &in, stringEx("sh -c \"ls /proc/$$/fd; true\""), stringEx(), kNoEnv, -1, false, false);
  in.Close();
  std::istringstream list(ReadAll(out));
  std::set<int> fds;
  for (int fd; list >> fd;) fds.insert(fd);
  EXPECT_EQ(0, Finish(p));
  // the shell's descriptors: the three standard ones, and any the parent
  // deliberately leaves inheritable (none of the library's pipe ends)
  for (int fd : fds)
    if (fd > 2) {
      const int flags = fcntl(fd, F_GETFD);
      EXPECT_TRUE(flags != -1 && !(flags & FD_CLOEXEC)) << "descriptor " << fd << " leaked";
    }
  EXPECT_EQ(0u, fds.count(keepW.GetFd()));
  EXPECT_EQ(0u, fds.count(keepR.GetFd()));
  EXPECT_EQ(1u, fds.count(0));
  EXPECT_EQ(1u, fds.count(2));
}

TEST(ProcessCreate, EnvironmentAndFolder) {
  CPipe out, in;
  CProcess p;
  // Of the two VN_PROC_A entries the later value, 42, is the one the child sees; the entry without
  // '=' does not stop the child, and a value holding a space stays whole.
  std::vector<stringEx> env = {stringEx("VN_PROC_A=1"), stringEx("VN_PROC_A=42"),
                               stringEx("no assignment"), stringEx("VN_PROC_B=x y")};
  p.Create(&out, &in, stringEx("sh -c \"echo $VN_PROC_A:$VN_PROC_B:$(pwd)\""), stringEx("/tmp"),
           env, -1, false, false);
  in.Close();
  EXPECT_EQ("42:x y:/tmp\n", ReadAll(out));
  EXPECT_EQ(0, Finish(p));
  EXPECT_EQ(nullptr, getenv("VN_PROC_A")) << "the parent's environment is untouched";
}

// Entries and folder given as fields of a longer list name only themselves.
TEST(ProcessCreate, SlicesNameOnlyThemselves) {
  const stringEx list("VN_PROC_S=1,/tmp,VN_PROC_T=2");
  const stringEx comma(",");
  CPipe out, in;
  CProcess p;
  // Field 1 of the list is "/tmp" and field 0 is "VN_PROC_S=1"; the output "1::/tmp" shows that
  // neither slice carried the rest of the list, so VN_PROC_T stays empty.
  p.Create(&out, &in, stringEx("sh -c \"echo $VN_PROC_S:$VN_PROC_T:$(pwd)\""), list.Field(comma, 1),
           std::vector<stringEx>{list.Field(comma, 0)}, -1, false, false);
  in.Close();
  EXPECT_EQ("1::/tmp\n", ReadAll(out));
  EXPECT_EQ(0, Finish(p));
}

// A text holding a NUL would reach the system cut at it: the creation is
// refused, and nothing runs.
TEST(ProcessCreate, TextsHoldingANulAreRefused) {
  char tmpl[] = "/tmp/vn_proc_nul_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  const std::string dir = tmpl, marker = dir + "/ran";
  const auto nul = [](const std::string& a) {
    // Appends a NUL and 'x', and the length-taking stringEx keeps both, so the NUL sits inside the
    // text rather than ending it.
    const std::string s = a + std::string("\0x", 2);
    return stringEx(s.data(), s.size());
  };
  const stringEx touch(("touch " + marker).c_str());
  const struct passwd* me = getpwuid(geteuid());
  ASSERT_NE(nullptr, me);
  const std::string myName = me->pw_name;
  const struct {
    const char* what;
    std::function<void(CProcess&)> call;
  } rows[] = {
      {"argument",
       [&](CProcess& p) {
         p.Create(nul("touch " + marker), stringEx(), kNoEnv, -1, false, false);
       }},
      {"work folder",
       [&](CProcess& p) { p.Create(stringEx("touch ran"), nul(dir), kNoEnv, -1, false, false); }},
      {"environment entry",
       [&](CProcess& p) {
         p.Create(touch, stringEx(), std::vector<stringEx>{nul("VN_NUL=1")}, -1, false, false);
       }},
      {"user",
       [&](CProcess& p) {
         p.Create(nul(myName), stringEx(), stringEx(), nullptr, nullptr, touch, stringEx(), kNoEnv,
                  -1, false, false);
       }},
  };
  for (const auto& r : rows) {
    CProcess p;
    const std::string m = ThrownMsg<procExp>([&] { r.call(p); }, kProcErrCreate);
    EXPECT_NE(std::string::npos, m.find("the text holds a NUL")) << r.what << ": " << m;
    // If a handle was left anyway, its child is waited for so no process outlives the row.
    if (p.IsValid()) Finish(p);
    struct stat st;
    // lstat fails because the marker does not exist: none of the refused creations ran touch.
    EXPECT_NE(0, ::lstat(marker.c_str(), &st)) << r.what;
    ::unlink(marker.c_str());
  }
  ::rmdir(dir.c_str());
}

TEST(ProcessCreate, UserGivenAsASliceIsThatUser) {
  if (geteuid() != 0) GTEST_SKIP() << "switching user needs root";
  struct passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  const stringEx users("nobody,root");
  CPipe out, in;
  CProcess p;
  // The user is field 0 of "nobody,root"; id -u must print nobody's uid, not root's.
  p.Create(users.Field(stringEx(","), 0), stringEx(), stringEx(), &out, &in, stringEx("id -u"),
           stringEx(), kNoEnv, -1, false, false);
  in.Close();
  EXPECT_EQ(std::to_string(nobody->pw_uid) + "\n", ReadAll(out));
  EXPECT_EQ(0, Finish(p));
}

TEST(ProcessCreate, MissingFolderFailsTheChild) {
  CProcess p;
  p.Create(stringEx("true"), stringEx("/no/such/dir/vn"), kNoEnv, -1, false, false);
  // A missing folder does not make Create throw: the child fails with 255.
  EXPECT_EQ(255, Finish(p));
}

TEST(ProcessCreate, QuotedArgumentStaysOne) {
  CPipe out, in;
  CProcess p;
  // no shell between: ";" and "$" reach the program as they are
  p.Create(&out, &in, stringEx("printf \"%s|\" \"a b\" c;d $HOME"), stringEx(), kNoEnv, -1,
           false, false);
  in.Close();
  // printf repeats "%s|" once per argument: "a b", "c;d" and "$HOME" arrive as three arguments,
  // untouched.
  EXPECT_EQ("a b|c;d|$HOME|", ReadAll(out));
  Finish(p);
}

TEST(ProcessCreate, SuspendedChildRunsAfterResume) {
  CPipe out, in;
  CProcess p;
  // The last two flags are suspended and daemon; the child must stop before running and lead a
  // session of its own.
  const int pid = p.Create(&out, &in, stringEx("sh -c \"echo $VN_SUSP\""), stringEx(),
                           std::vector<stringEx>{stringEx("VN_SUSP=go")}, -1, true, true);
  // State "T": the child is stopped before echo could run.
  ASSERT_TRUE(WaitUntil([&] { return ProcState(pid) == "T"; }));
  EXPECT_EQ(0, out.GetTotalBytesCouldBeReadNow());
  EXPECT_FALSE(p.TryWait());
  // Field 6 of stat is the session id; equal to the pid, the child leads its own session.
  EXPECT_EQ(pid, StatField(pid, 6)) << "daemon: a session of its own";
  EXPECT_TRUE(p.ResumeMainThread());
  in.Close();
  EXPECT_EQ("go\n", ReadAll(out)) << "daemon with pipes: the pipes, not /dev/null";
  EXPECT_EQ(0, Finish(p));
}

TEST(ProcessCreate, DaemonWithoutPipesWritesToNull) {
  const std::string file = std::string(VN_TEST_BINDIR) + "/vn_proc_daemon.txt";
  unlink(file.c_str());
  CProcess p;
  // The shell's stdout goes to the file, so only descriptors 0 and 2 can show where a daemon
  // without pipes points them.
  p.Create(stringEx(("sh -c \"readlink /proc/self/fd/0 /proc/self/fd/2 > " + file + "\"").c_str()), stringEx(),
           kNoEnv, -1, false, true);
  EXPECT_EQ(0, Finish(p));
  std::ifstream f(file);
  std::string in, err;
  std::getline(f, in);
  std::getline(f, err);
  EXPECT_EQ("/dev/null", in);
  EXPECT_EQ("/dev/null", err);
  unlink(file.c_str());
}

TEST(ProcessCreate, PriorityClassSetsNice) {
  errno = 0;
  const int own = getpriority(PRIO_PROCESS, 0);
  // The child's nice value is checked as 10, which holds only when the parent starts from 0.
  if (own != 0) GTEST_SKIP() << "the test runs at nice " << own;
  CProcess p;
  // Priority class 1 with the child suspended, so it is still alive while its nice value and
  // priority are read.
  const int pid = p.Create(stringEx("true"), stringEx(), kNoEnv, 1, true, false);
  ASSERT_TRUE(WaitUntil([&] { return ProcState(pid) == "T"; }));
  EXPECT_EQ(10, getpriority(PRIO_PROCESS, pid));
  EXPECT_EQ(1, p.GetPriority());
  p.ResumeMainThread();
  EXPECT_EQ(0, Finish(p));
}

TEST(ProcessCreate, SwitchesUserAndDropsGroups) {
  if (geteuid() != 0) GTEST_SKIP() << "switching user needs root";
  struct passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  CPipe out, in;
  CProcess p;
  p.Create(stringEx("nobody"), stringEx(), stringEx(), &out, &in, stringEx("sh -c \"id -u; id -G\""),
           stringEx(), kNoEnv, -1, false, false);
  in.Close();
  const std::string text = ReadAll(out);
  EXPECT_EQ(0, Finish(p));
  std::istringstream ids(text);
  long uid;
  ids >> uid;
  EXPECT_EQ(long(nobody->pw_uid), uid);
  // The line after the uid lists the groups; root's group 0 must not be among them.
  EXPECT_EQ(std::string::npos, (" " + text.substr(text.find('\n') + 1)).find(" 0 "))
      << "root's groups kept: " << text;

  CProcess bad;
  bad.Create(stringEx("no-such-user-vn"), stringEx(), stringEx(), stringEx("true"), stringEx(),
             kNoEnv, -1, false, false);
  // An unknown user is not refused by Create: the child fails with 255.
  EXPECT_EQ(255, Finish(bad));
}

TEST(ProcessCreate, WideForms) {
  CPipe out, in;
  CProcess p;
  p.Create(&out, &in, wstringEx(L"sh -c \"echo $VN_W\""), wstringEx(),
           std::vector<wstringEx>{wstringEx(L"VN_W=wide")}, -1, false, false);
  in.Close();
  EXPECT_EQ("wide\n", ReadAll(out));
  EXPECT_EQ(0, Finish(p));

  // A character without a system form would run another command line.
  const wchar_t bad[] = {L't', L'r', L'u', L'e', wchar_t(0xD83B), 0};
  CProcess q;
  // The text cannot be converted, so Create throws code 2 and the handle stays empty: no shortened
  // command line runs.
  ExpectCode(2, "PosixFork - failed convert text to the system encoding",
             [&] { q.Create(wstringEx(bad), wstringEx(), std::vector<wstringEx>(), -1, false, false); });
  EXPECT_FALSE(q.IsValid());
}

// In the C locale an environment entry holding "\u00e9" has no system form:
// the child is not started without it.
TEST(ProcessCreate, WideEntryWithoutASystemFormIsRefused) {
  if (!vntest::InCLocaleChild()) return;
  CPipe out, in;
  CProcess p;
  const std::vector<wstringEx> env{wstringEx(L"VN_W=caf\u00e9"), wstringEx(L"VN_V=1")};
  // One entry that cannot be converted refuses the whole creation, even though the other entry is
  // fine.
  ExpectCode(2, "PosixFork - failed convert text to the system encoding",
             [&] { p.Create(&out, &in, wstringEx(L"true"), wstringEx(), env, -1, false, false); });
  EXPECT_FALSE(p.IsValid());
}

TEST(ProcessCreate, CreateReleasesThePreviousProcess) {
  CProcess p;
  const int first = p.Create(stringEx("sleep 5"), stringEx(), kNoEnv, -1, false, false);
  // keep holds the first child's reference; after p creates again, the first entry still counts 1,
  // so p released only its own.
  CProcess keep = p;
  p.Create(stringEx("true"), stringEx(), kNoEnv, -1, false, false);
  EXPECT_NE(first, p.GetPID());
  EXPECT_EQ(1, GetExitTbl().GetRefCount(first));
  keep.Terminate();
  Finish(keep);
  Finish(p);
}

// ---- child set-up functions on their own ----------------------------------------

TEST(ChildSetup, DupAndClose) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  // Duplicating a descriptor onto itself leaves it open.
  PosixDupAndClose(fds[0], fds[0]);
  EXPECT_NE(-1, fcntl(fds[0], F_GETFD));
  close(fds[0]);
  close(fds[1]);
  // After both ends are closed, duplicating the closed descriptor fails with code 2.
  ExpectCode(2, "PosixDupAndClose - failed duplicate and replace the specified file descriptor\n"
                "  fd to dup  = ",
             [&] { PosixDupAndClose(fds[0], 1000); });
  try {
    PosixDupAndClose(fds[0], 1000);
  } catch (const procExp& e) {
    EXPECT_NE(std::string::npos, S(e.m_strMsg).find("  error desc = invalid file descriptor"));
  }
}

TEST(ChildSetup, ExecRefusals) {
  CCmdLineParser none(stringEx(""), stringEx("-"), stringEx(":="), 1);
  // An empty command line gives nothing to run: code 2 with a short message.
  EXPECT_EQ("PosixExec - nothing to execute", ThrownMsg<procExp>([&] { PosixExec(none); }, 2));
  proctest::SearchablePath path;
  CCmdLineParser missing(stringEx("no-such-program-vn-test -x"), stringEx("-"), stringEx(":="), 1);
  // A program not found gives the full message with ENOENT's number and description.
  EXPECT_EQ("PosixExec - failed execute new image\n"
            "  image path = no-such-program-vn-test\n"
            "  error code = " + std::to_string(ENOENT) + "\n"
            "  error desc = pathname does not exists",
            ThrownMsg<procExp>([&] { PosixExec(missing); }));
}

TEST(ChildSetup, SwitchUserToUnknownName) {
  // An unknown user name fails before any switch, with code 2 and the name in the message.
  ExpectCode(2, "SwitchUser - failed retrive user infomation\n  user name  = no-such-user-vn",
             [] { SwitchUser(stringEx("no-such-user-vn")); });
}

// ---- signals ----------------------------------------------------------------------------

TEST(ProcessSignals, SuspendResumeTerminate) {
  CProcess p;
  const int pid = p.Create(stringEx("sleep 600"), stringEx(), kNoEnv, -1, false, false);
  EXPECT_TRUE(p.SuspendMainThread());
  if (!WaitUntil([&] { return ProcState(pid) == "T"; }, 1000)) {
    // The kernel discards SIGTSTP in an orphaned process group (a CI job, a
    // nohup'ed run): stop the child directly so the resume is still tested.
    ASSERT_EQ(0, kill(pid, SIGSTOP));
    ASSERT_TRUE(WaitUntil([&] { return ProcState(pid) == "T"; }));
  }
  EXPECT_TRUE(p.ResumeMainThread());
  // "S" again: after the resume, sleep waits once more rather than staying stopped.
  ASSERT_TRUE(WaitUntil([&] { return ProcState(pid) == "S"; }));
  // Signal 0 only checks that the process exists.
  EXPECT_TRUE(p.SendSignal(0));
  EXPECT_TRUE(p.Terminate());
  EXPECT_EQ(128 + SIGKILL, Finish(p));
  // Once the child is reaped, signal 0 returns false quietly, while a real signal throws code 31
  // with the no-such-process text.
  EXPECT_FALSE(p.SendSignal(0)) << "gone: signal 0 says so without an exception";
  ExpectCode(31, "PosixKill - failed send signal\n  process id = ", [&] { p.SendSignal(SIGTERM); });
  try {
    p.SendSignal(SIGTERM);
  } catch (const procExp& e) {
    EXPECT_NE(std::string::npos,
              S(e.m_strMsg).find("  error desc = no process or process group can be found"));
  }
}

TEST(ProcessSignals, BadSignalAndQueue) {
  CProcess p;
  p.Create(stringEx("sleep 5"), stringEx(), kNoEnv, -1, false, false);
  // An unknown signal number throws code 31, naming the number.
  const std::string bad = ThrownMsg<procExp>([&] { p.SendSignal(1000); }, 31);
  EXPECT_NE(std::string::npos, bad.find("  signal no  = 1000\n"));
  EXPECT_NE(std::string::npos, bad.find("  error desc = unsupported signal number"));
  sigval v;
  v.sival_int = 5;
  // The queued SIGTERM ends sleep, so the code is 128 + 15; queueing after it is gone throws code
  // 31.
  p.QueueSignal(SIGTERM, v);
  EXPECT_EQ(128 + SIGTERM, Finish(p));
  ExpectCode(31, "CProcess::QueueSignal - failed queue signal to process\n  target pid = ",
             [&] { p.QueueSignal(SIGTERM, v); });
}

TEST(ProcessSignals, HandleOfAGroupNumberSignalsNothing) {
  CProcess p;
  p.Attach(-1);  // kill(-1, ...) would reach every process
  // Refused with code 8, not the 31 given for a process that is gone.
  ExpectCode(8, "PosixKill - failed send signal", [&] { p.Terminate(); });
  // A group number is treated as no child, so TryWait succeeds at once.
  EXPECT_TRUE(p.TryWait()) << "and waits for no child of any kind";
}

TEST(ProcessMisc, SmallFunctions) {
  EXPECT_EQ(getpid(), GetCurrentProcessId());
  CTime a(1), b(2), c(3);
  // The given times become ZeroTime, while b, passed as null, keeps its value.
  GetProcessTimes(&a, nullptr, &c);
  EXPECT_TRUE(a == CTime::ZeroTime);
  EXPECT_TRUE(c == CTime::ZeroTime);
  EXPECT_FALSE(b == CTime::ZeroTime);
  const pid_t pid = fork();
  // In the forked child the process ends at once with code 9, which the parent reads back.
  if (pid == 0) ExitProcessNow(9);
  int st = 0;
  ASSERT_EQ(pid, waitpid(pid, &st, 0));
  EXPECT_EQ(9, WEXITSTATUS(st));
}

// ---- the failure record of a child ----------------------------------------------------

TEST(ProcessCreate, FailedStartWritesOneDebugRecord) {
  proctest::SearchablePath path;
  CRefPtr<CLog> log(new CLog(0, 4096));
  proctest::CCaptureLogger* capture = new proctest::CCaptureLogger;
  log->PushLogger(CRefPtr<ILogger>(capture));
  // The previous log instance is kept and put back at the end, so later tests log as before.
  CRefPtr<CLog> before = CLog::GetInstance();
  CLog::SetInstance(log);
  const std::pair<const char*, std::string> cases[] = {
      {"no-such-program-vn-test a",
       "failed create child process\n@ PosixExec - failed execute new image\n"
       "  image path = no-such-program-vn-test\n  error code = " + std::to_string(ENOENT) +
           "\n  error desc = pathname does not exists"},
      {"", "failed create child process\n@ PosixExec - nothing to execute"},
  };
  for (const auto& c : cases) {
    capture->records.clear();
    CProcess p;
    p.Create(stringEx(c.first), stringEx(), kNoEnv, -1, false, false);
    EXPECT_EQ(255, Finish(p));
    // A failed start writes exactly one record under "util.process", with the PosixExec message
    // after "@ ".
    ASSERT_EQ(1u, capture->records.size()) << c.first;
    EXPECT_EQ("util.process", capture->records[0].first);
    EXPECT_EQ(c.second, capture->records[0].second);
  }
  capture->records.clear();
  CProcess ok;
  ok.Create(stringEx("true"), stringEx(), kNoEnv, -1, false, false);
  EXPECT_EQ(0, Finish(ok));
  // A child that starts fine writes no record.
  EXPECT_TRUE(capture->records.empty());
  CLog::SetInstance(before);
}

TEST(ProcessHandle, EndedChildrenReapedAtTheNextCreationWhenSIGCHLDIsBlocked) {
  GetExitTbl();
  sigset_t chld, old;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  // With SIGCHLD blocked, the child cannot be reaped as it ends and stays a zombie until something
  // waits for it.
  ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &chld, &old));
  // the mask goes back however the test leaves, or later tests would run
  // with SIGCHLD blocked
  struct Restore {
    sigset_t* old;
    ~Restore() { pthread_sigmask(SIG_SETMASK, old, nullptr); }
  } restore{&old};
  int pid;
  GatedChild gate;
  {
    // still running when it is registered, so that it ends unreaped
    CProcess gone;
    pid = gone.Create(gate.Command(), stringEx(), kNoEnv, -1, false, false);
  }
  gate.Release();
  // State "Z": the child has ended but is not yet reaped.
  ASSERT_TRUE(WaitUntil([&] { return ProcState(pid) == "Z"; }));
  CProcess next;
  next.Create(stringEx("true"), stringEx(), kNoEnv, -1, false, false);
  // The next Create reaps the zombie and drops its unreferenced entry.
  EXPECT_EQ("", ProcState(pid));
  EXPECT_EQ(-1, GetExitTbl().GetRefCount(pid));
  EXPECT_EQ(0, Finish(next));
}

TEST(ProcessCreate, ThreadsCreatingAndWaitingTogether) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong(0);
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 8; ++i) {
        CPipe out, in;
        CProcess p;
        // Codes run from 0 to 47, so %200 changes none and each child has its own; an exit code
        // handed to the wrong handle would show as a mismatch.
        const int code = (t * 8 + i) % 200;
        p.Create(&out, &in, stringEx(("sh -c \"cat; exit " + std::to_string(code) + "\"").c_str()),
                 stringEx(), kNoEnv, -1, false, false);
        in.Write("x", 1);
        in.Close();  // only this child's stdin: no other child holds its write end
        char c;
        // Read with true waits for the one byte; cat echoes the 'x' it was sent before exiting
        // with its code.
        if (out.Read(&c, 1, true) != 1 || c != 'x') ++wrong;
        if (!p.Wait() || p.GetExitCode() != code) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, wrong.load());
}
