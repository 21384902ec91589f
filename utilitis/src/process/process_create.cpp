// Process creation and the child's set-up.
//
// Everything that allocates, converts, locks or consults a database (the
// command-line split, the environment, the user look-up, messages) happens
// in the parent before the fork: in a program with other threads the child
// could otherwise block on a lock that a thread held at the fork. The child
// runs only async-signal-safe calls on what was prepared, and tells the
// parent why it failed through a close-on-exec pipe. Nothing waits on that
// pipe (a fork of another thread may hold its write end for as long as it
// likes): the exit table reads it once the child has ended and writes the
// debug record then.
#include "process/process.h"
#include "process/process_impl.h"
#include "misc/misc.h"
#include "TextConv/TextConv.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

extern char** environ;

namespace Vorn {

namespace {

// Each table pairs an errno value with a text and ends at the entry whose text is null; SysError
// scans one until that end and falls back to strerrordesc_np for a code it does not list.
const ErrText kDupErrs[] = {{EBADF, "invalid file descriptor"}, {0, nullptr}};
const ErrText kUserLookupErrs[] = {
    {EIO, "an i/o error has occured"},
    {EMFILE, "too many file descriptors currently open in the process"},
    {ENFILE, "too many file descriptors currently opened"},
    {0, nullptr}};
const ErrText kSetGidErrs[] = {
    {EPERM, "permission denied"}, {EINVAL, "invalid group id"}, {0, nullptr}};
const ErrText kSetUidErrs[] = {
    {EPERM, "permission denied"}, {EINVAL, "invalid user id"}, {0, nullptr}};
// Shared by the child after a failed execvp and by PosixExec, so both report the same texts for
// the same errno.
const ErrText kExecErrs[] = {
    {ENOENT, "pathname does not exists"},
    {E2BIG, "the argument list and / or environment list is too big"},
    {ENOEXEC, "the pathname is not a executable file"},
    {ENOMEM, "insufficient system memory"},
    {EACCES, "permission denied"},
    {ENOTDIR, "a prefix directory within the pathname is not exist"},
    {EINVAL, "the system does not support execution of a file with this format"},
    {ETXTBSY, "the new process image file is currently open for writing by some process"},
    {ELOOP, "a loop exists in symbolic links"},
    {ENAMETOOLONG, "pathname is too long"},
    {0, nullptr}};
const ErrText kForkErrs[] = {
    {ENOMEM, "insufficient storage space is available"},
    {EAGAIN,
     "the system lack the necessary resources to create another process or max child limit "
     "is exceeded"},
    {0, nullptr}};
const ErrText kChdirErrs[] = {
    {ENOENT, "path does not exists"},
    {EACCES, "permission denied"},
    {ENOTDIR, "a component of the pathname is not a directory"},
    {ELOOP, "a loop exists in symbolic links "},
    {ENAMETOOLONG, "path is too long"},
    {0, nullptr}};

// ---- the child's message: a fixed buffer, no allocation ----------------------
class CChildMsg {
 public:
  // Keeps its text in a fixed 2048-byte member and never allocates, so a message can be built in
  // the child after the fork; m_n is always the index of the terminating NUL.
  CChildMsg() : m_n(0) { m_buf[0] = 0; }
  // Copies until the source ends or only the terminator's byte is left, so long text is cut rather
  // than overflowing: with m_n at 2046, Put("abc") stores only 'a' and the NUL at 2047. A null
  // pointer appends nothing.
  CChildMsg& Put(const char* s) {
    while (s && *s && m_n + 1 < sizeof m_buf) m_buf[m_n++] = *s++;
    m_buf[m_n] = 0;
    return *this;
  }
  // Digits come out least significant first into tmp and are reversed into out. The magnitude is
  // taken as 0 - v in unsigned arithmetic, so the most negative value does not overflow. For
  // example, -305 gives tmp "503-" and out "-305". Twenty digits, a sign and the NUL fit in 24
  // bytes.
  CChildMsg& PutInt(long long v) {
    char tmp[24];
    int i = 0;
    const bool neg = v < 0;
    unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(v) : v;
    do {
      tmp[i++] = char('0' + u % 10);
      u /= 10;
    } while (u);
    if (neg) tmp[i++] = '-';
    char out[24];
    int j = 0;
    while (i > 0) out[j++] = tmp[--i];
    out[j] = 0;
    return Put(out);
  }
  // Appends the code and then a description: the table's text for a listed code, otherwise the
  // system's description. A null table goes straight to the system lookup, and a null result from
  // it is shown as "Unknown error".
  CChildMsg& SysError(int err, const ErrText* table) {
    Put("\n  error code = ").PutInt(err).Put("\n  error desc = ");
    for (const ErrText* e = table; e && e->text; ++e)
      if (e->err == err) return Put(e->text);
    const char* d = strerrordesc_np(err);
    return Put("unexpect system error: ").Put(d ? d : "Unknown error");
  }
  const char* Text() const { return m_buf; }
  size_t Size() const { return m_n; }

 private:
  char m_buf[2048];
  size_t m_n;
};

// What the child does, prepared by the parent.
struct ChildPlan {
  // -1 leaves scheduling and the nice value untouched; any other value is a class that the IMPL
  // helpers map to a priority and a nice value.
  int m_nPriorityClass = -1;
  const char* m_pszWorkDir = nullptr;
  bool m_bDaemon = false;
  int m_fdOut = -1, m_fdErr = -1, m_fdIn = -1;  // -1: no pipes
  bool m_bSuspended = false;
  // Every pointer here points into a PlanStore built by the parent; the forked child has its own
  // copy of that memory, so the pointers stay valid there until the exec.
  char** m_ppEnv = nullptr;  // null: keep the environment
  bool m_bSwitchUser = false;
  const char* m_pszUser = nullptr;
  // Set only when the look-up failed. The child sends this text through the report pipe instead of
  // running as the wrong user.
  const char* m_pszUserFailure = nullptr;  // the look-up failed: this message
  uid_t m_uid = 0;
  gid_t m_gid = 0;
  const gid_t* m_pGroups = nullptr;
  size_t m_nGroups = 0;
  // NULL-terminated as execvp needs; m_nArgc counts the entries before that terminator.
  char** m_ppArgv = nullptr;
  size_t m_nArgc = 0;
  // Write end of the close-on-exec report pipe. A successful exec closes it with nothing written;
  // ChildFail writes into it.
  int m_fdReport = -1;
};

// Writes until all n bytes are out, resuming after partial writes and EINTR. It returns quietly on
// any other error, because the child has no other channel left to report on.
void WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += w;
    n -= size_t(w);
  }
}

// Sends the marker byte 'E' and then the text, with no terminator, and ends the child with _exit.
// The status is the low byte of -1, which is 255. _exit runs no atexit handlers and flushes none
// of the stdio buffers inherited from the parent.
__attribute__((noreturn)) void ChildFail(int reportFd, const char* msg) {
  if (reportFd >= 0) {
    WriteAll(reportFd, "E", 1);
    WriteAll(reportFd, msg, std::strlen(msg));
  }
  ::_exit(-1);
}

// Moves a descriptor that sits on 0, 1 or 2 to 3 or above, with close-on-exec set. Without this, a
// later dup2 onto a standard descriptor would replace it: if the stdin pipe end were fd 1,
// dup2(fdOut, 1) would close it before dup2(fdIn, 0) could run. If the move fails, the original
// number is kept.
int MoveAbove2(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int n = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  return n < 0 ? fd : n;
}

// Only FIFO and round-robin carry a priority range; every other policy is given priority 0 below.
bool IsRealTime(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }

// The C library's own signals (between the classic ones and SIGRTMIN) can
// only be reset through the kernel. One left ignored by whoever started us
// (make does that) would survive the exec; one still pending from the
// library's own set-id broadcast would end the child once unblocked: ignoring
// first drops it, then the default is put back.
void ResetLibcSignals() {
  // Laid out like the kernel's own sigaction record (handler, flags, restorer, mask), not like the
  // C library's struct. The raw system call is passed the mask's size as the kernel's sigset size.
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
  } act = {SIG_IGN, 0, nullptr, 0};
  for (int sig = 32; sig < SIGRTMIN; ++sig) {
    act.handler = SIG_IGN;
    ::syscall(SYS_rt_sigaction, sig, &act, nullptr, sizeof act.mask);
    act.handler = SIG_DFL;
    ::syscall(SYS_rt_sigaction, sig, &act, nullptr, sizeof act.mask);
  }
}

// Async-signal-safe from here to the exec.
__attribute__((noreturn)) void RunChild(const ChildPlan& plan) {
  // No handler of the parent runs in the child; the program gets default
  // dispositions (ignored ones would survive the exec) and an empty mask.
  sigset_t all;
  // Every signal is blocked before the dispositions are reset, so no inherited handler can run in
  // the child. The mask stays full until just before the exec.
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    // The kernel refuses any change to these two.
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);  // the C library's own signals refuse: see below
  }

  // Every descriptor the child will still use is moved off 0 to 2 before the daemon branch closes
  // those numbers and before the dup2 calls overwrite them.
  int report = MoveAbove2(plan.m_fdReport);
  int fdOut = MoveAbove2(plan.m_fdOut);
  // When stderr shares the stdout pipe, the descriptor already moved is reused, so both standard
  // outputs get the same end.
  int fdErr = plan.m_fdErr == plan.m_fdOut ? fdOut : MoveAbove2(plan.m_fdErr);
  int fdIn = MoveAbove2(plan.m_fdIn);
  // Taken once, for the error messages and for the SIGSTOP below.
  const pid_t self = ::getpid();

  if (plan.m_nPriorityClass != -1) {
    int policy = ::sched_getscheduler(0);
    if (policy == -1) {
      CChildMsg m;
      m.Put("GetSchedParam - failed retrive process' sched type\n  process id = ").PutInt(self);
      ChildFail(report, m.SysError(errno, IMPL::g_schedGetErrs).Text());
    }
    // The policy is normalised by IMPL::PlainPolicy before it is compared or passed back to
    // sched_setscheduler.
    policy = IMPL::PlainPolicy(policy);
    sched_param sp;
    if (::sched_getparam(0, &sp) == -1) {
      CChildMsg m;
      m.Put("GetSchedParam - failed retrive process' sched info\n  process id = ").PutInt(self);
      m.Put("\n  sched type = ").PutInt(policy);
      ChildFail(report, m.SysError(errno, IMPL::g_schedGetErrs).Text());
    }
    // For a policy that is not real-time, the class keeps this initial value; the priority is then
    // left at 0 when the scheduler is set again.
    int cls = 3;
    int minPri = 0, maxPri = 0;
    if (IsRealTime(policy)) {
      minPri = ::sched_get_priority_min(policy);
      maxPri = ::sched_get_priority_max(policy);
      if (minPri == -1 || maxPri == -1) {
        CChildMsg m;
        m.Put("GetSchedParam - failed retrive sched's pri range\n  sched type = ").PutInt(policy);
        ChildFail(report, m.SysError(errno, IMPL::g_schedRangeErrs).Text());
      }
      cls = IMPL::ClassFromPriority(sp.sched_priority, minPri, maxPri);
    }
    // sched_setscheduler runs only when the class derived from the current priority differs from
    // the one asked for. The nice value below is set in both cases.
    if (cls != plan.m_nPriorityClass) {
      sp.sched_priority =
          IsRealTime(policy) ? IMPL::PriorityForClass(plan.m_nPriorityClass, minPri, maxPri) : 0;
      if (::sched_setscheduler(0, policy, &sp) == -1) {
        CChildMsg m;
        m.Put("SetSchedParam - failed set process' sched param\n  process id = ").PutInt(self);
        m.Put("\n  sched type = ").PutInt(policy);
        ChildFail(report, m.SysError(errno, IMPL::g_schedSetErrs).Text());
      }
    }
    ::setpriority(PRIO_PROCESS, 0, IMPL::NiceForClass(plan.m_nPriorityClass));
  }

  // A relative folder is resolved against the current directory inherited from the parent.
  if (plan.m_pszWorkDir && ::chdir(plan.m_pszWorkDir) != 0) {
    CChildMsg m;
    m.Put("CDir::SetPwd - failed set current working dir\n  dir to set = ").Put(plan.m_pszWorkDir);
    ChildFail(report, m.SysError(errno, kChdirErrs).Text());
  }

  // setsid starts a new session without a controlling terminal. The standard descriptors are then
  // pointed at /dev/null. open returns the lowest free number, which is normally 0 because 0 was
  // just closed. If open fails, the dup2 calls from 0 fail too and the three descriptors stay
  // closed.
  if (plan.m_bDaemon) {
    ::setsid();
    ::close(0);
    ::close(1);
    ::close(2);
    const int nul = ::open("/dev/null", O_RDWR);
    if (nul >= 0 && nul != 0) {
      ::dup2(nul, 0);
      ::close(nul);
    }
    ::dup2(0, 1);
    ::dup2(0, 2);
  }

  // ForkWithPlan sets all three pipe descriptors together, so checking fdOut is enough. They are
  // applied after the daemon branch and override its /dev/null.
  if (fdOut >= 0) {
    const int pairs[3][2] = {{fdOut, 1}, {fdErr, 2}, {fdIn, 0}};
    for (const auto& p : pairs) {
      const int r = RetryInterrupted([&] { return ::dup2(p[0], p[1]); });
      if (r != p[1]) {
        CChildMsg m;
        m.Put("PosixDupAndClose - failed duplicate and replace the specified file descriptor");
        m.Put("\n  fd to dup  = ").PutInt(p[0]).Put("\n  fd to rep  = ").PutInt(p[1]);
        ChildFail(report, m.SysError(errno, kDupErrs).Text());
      }
    }
  }

  // SIGSTOP cannot be blocked, so the child stops here despite the full mask, before the
  // environment, user switch and exec. ForkWithPlan waits for this stop so that a later resume is
  // not lost.
  if (plan.m_bSuspended && ::kill(self, SIGSTOP) != 0) {
    CChildMsg m;
    m.Put("PosixKill - failed send signal\n  process id = ").PutInt(self);
    m.Put("\n  signal no  = ").PutInt(SIGSTOP);
    ChildFail(report, m.SysError(errno, nullptr).Text());
  }

  // execvp passes on the environ array, so the prepared array becomes the new program's
  // environment.
  if (plan.m_ppEnv) environ = plan.m_ppEnv;

  if (plan.m_bSwitchUser) {
    if (plan.m_pszUserFailure) ChildFail(report, plan.m_pszUserFailure);
    // Supplementary groups first: a child switched from root to a user
    // must not keep root's groups.
    if (::geteuid() == 0 && ::setgroups(plan.m_nGroups, plan.m_pGroups) != 0) {
      CChildMsg m;
      m.Put("SwitchUser - failed set user id\n  user name  = ").Put(plan.m_pszUser);
      m.Put("\n  group id   = ").PutInt(static_cast<long long>(plan.m_gid));
      ChildFail(report, m.SysError(errno, kSetGidErrs).Text());
    }
    // The group is set before the user: once setuid has dropped root, a later setgid would be
    // refused.
    if (::setgid(plan.m_gid) != 0 && ::setegid(plan.m_gid) != 0) {
      CChildMsg m;
      m.Put("SwitchUser - failed set user id\n  user name  = ").Put(plan.m_pszUser);
      m.Put("\n  group id   = ").PutInt(static_cast<long long>(plan.m_gid));
      ChildFail(report, m.SysError(errno, kSetGidErrs).Text());
    }
    if (::setuid(plan.m_uid) != 0 && ::seteuid(plan.m_uid) != 0) {
      CChildMsg m;
      m.Put("SwitchUser - failed set user id\n  user name  = ").Put(plan.m_pszUser);
      m.Put("\n  user id    = ").PutInt(static_cast<long long>(plan.m_uid));
      ChildFail(report, m.SysError(errno, kSetUidErrs).Text());
    }
  }

  // Checked only after the other set-up steps, so their failures are reported first.
  if (plan.m_nArgc == 0) ChildFail(report, "PosixExec - nothing to execute");

  // execvp keeps the signal mask, so emptying it here gives the new program an empty mask; the
  // dispositions were already reset to default.
  ResetLibcSignals();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  ::execvp(plan.m_ppArgv[0], plan.m_ppArgv);
  // errno is saved before the message is built, because the calls that build it could change it.
  const int err = errno;
  CChildMsg m;
  m.Put("PosixExec - failed execute new image\n  image path = ").Put(plan.m_ppArgv[0]);
  ChildFail(report, m.SysError(err, kExecErrs).Text());
}

// ---- the parent's preparation -------------------------------------------------

// Owns the texts the plan points into.
struct PlanStore {
  // Every pointer in ChildPlan points into these members. m_envp and m_argv hold c_str pointers
  // into m_env and m_args, so those vectors must not change after the pointer arrays are built.
  stringEx m_strWorkDir;
  std::vector<stringEx> m_env;
  std::vector<char*> m_envp;
  stringEx m_strUser;
  stringEx m_strUserFailure;
  std::vector<gid_t> m_groups;
  std::vector<stringEx> m_args;
  std::vector<char*> m_argv;
};

// A text the child hands to the system (an argument, an environment entry,
// the work folder, the user) is terminated; one holding a NUL, which the
// system would read as its end, is refused.
stringEx SysText(const stringEx& text, const char* what) {
  // Thrown in the parent before any fork, so a refused text starts nothing.
  stringEx out;
  if (text.terminated_name(out)) return out;
  throw procExp(CExpMsg("PosixFork", "failed create new process")
                    .Add("refused text", what)
                    .Add("reason", "the text holds a NUL")
                    .AddSysError(EINVAL)
                    .Str(),
                kProcErrCreate);
}

// Returns the position of the first '=', or 0 when there is none. A name that begins with '=' also
// gives 0, so BuildEnv skips both kinds: "PATH=/bin" gives 4, while "=x" and "x" give 0.
size_t NameLength(const stringEx& assignment) {
  const size_t eq = assignment.find('=');
  return eq == npos ? 0 : eq;
}

// The child's environment: this process's, with each assignment applied in
// order as putenv would (texts that are no assignment are left out).
void BuildEnv(PlanStore& st, const std::vector<stringEx>& assignments) {
  // Starts from a copy of the current environment. An entry is replaced only when its name has the
  // same length and the same bytes, so "PATH=..." replaces "PATH=/bin" but leaves "PATHX=1" alone.
  // A later assignment of the same name replaces an earlier one. Only the first matching entry is
  // replaced.
  for (char** e = environ; e && *e; ++e) st.m_env.push_back(stringEx(*e));
  for (const stringEx& given : assignments) {
    const stringEx a = SysText(given, "environment entry");
    const size_t n = NameLength(a);
    if (n == 0) continue;
    bool replaced = false;
    for (stringEx& cur : st.m_env)
      if (NameLength(cur) == n && std::memcmp(cur.data(), a.data(), n) == 0) {
        cur = a;
        replaced = true;
        break;
      }
    if (!replaced) st.m_env.push_back(a);
  }
  // The pointer array is built only after the last push_back, because growing the vector may move
  // the strings and invalidate earlier c_str pointers.
  for (stringEx& e : st.m_env) st.m_envp.push_back(const_cast<char*>(e.c_str()));
  st.m_envp.push_back(nullptr);
}

// m_bSwitchUser is set before the look-up, so a failed look-up still ends the child with its
// message instead of running it as the current user.
void LookUpUser(PlanStore& st, ChildPlan& plan, const stringEx& user) {
  plan.m_bSwitchUser = true;
  st.m_strUser = SysText(user, "user name");
  plan.m_pszUser = st.m_strUser.c_str();
  std::vector<char> buf(257);
  passwd pw;
  passwd* found = nullptr;
  int r;
  for (;;) {
    r = IMPL::RetryInterruptedResult(
        [&] { return ::getpwnam_r(st.m_strUser.c_str(), &pw, buf.data(), buf.size(), &found); });
    // On ERANGE the buffer grows from 257 to 515 to 1031 bytes and so on, and the look-up is
    // repeated.
    if (r == ERANGE) {
      buf.resize(buf.size() * 2 + 1);
      continue;
    }
    break;
  }
  // A nonzero r is an error code; r of 0 with no record means the user does not exist. The message
  // is stored rather than thrown, so Create still forks and the child reports it, while SwitchUser
  // throws it at once.
  if (r != 0 || !found) {
    CExpMsg m("SwitchUser", "failed retrive user infomation");
    m.Add("user name", MBToSys(user));
    if (r != 0)
      m.AddSysError(r, kUserLookupErrs);
    else
      m.Add("error desc", "no such user");
    st.m_strUserFailure = m.Str();
    plan.m_pszUserFailure = st.m_strUserFailure.c_str();
    return;
  }
  plan.m_uid = pw.pw_uid;
  plan.m_gid = pw.pw_gid;
  int n = 32;
  // getgrouplist returns -1 when the array is too small and sets got to the count it needs. With
  // 40 groups, the call with 32 slots fails, reports 40, and the second call fits exactly. When no
  // count is reported, the size doubles.
  for (;;) {
    st.m_groups.resize(size_t(n));
    int got = n;
    if (::getgrouplist(pw.pw_name, pw.pw_gid, st.m_groups.data(), &got) >= 0) {
      st.m_groups.resize(size_t(got));
      break;
    }
    n = got > n ? got : n * 2;
  }
  plan.m_pGroups = st.m_groups.data();
  plan.m_nGroups = st.m_groups.size();
}

// Closes its descriptor on destruction unless Release has handed it on. Close sets the field to
// -1, so a second Close or the destructor does nothing.
class CFdCloser {
 public:
  explicit CFdCloser(int fd) : m_fd(fd) {}
  ~CFdCloser() { Close(); }
  void Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  int Get() const { return m_fd; }
  void Release() { m_fd = -1; }

 private:
  int m_fd;
};

// Held from the making of a child's pipes to the parent's closing of the
// child's ends: a child forked meanwhile by another thread would hold copies
// of them until its own exec (for a suspended start, until it is resumed),
// and this child's reader would not see the end of its output.
FAST_PCLOCK g_lockFork;

// The child, the pidfd that pins it (-1 without pidfds) and its entry.
struct ForkResult {
  int m_nPid;
  int m_fdPid;
  // The exit table's identifier for the child, which PidOnly and _Bind need alongside the pid.
  uint64_t m_nEntry;
};

// Every conversion, allocation, user look-up and parse happens here, before the lock and the fork.
// The child only reads the finished plan.
ForkResult ForkWithPlan(const stringEx& cmdSys, const stringEx& workDirSys,
                        const PlanStore& envStore, bool haveEnv, int priorityClass,
                        bool suspended, bool daemon, const stringEx& userSys, CPipe* stdoutPipe,
                        CPipe* stderrPipe, CPipe* stdinPipe) {
  // Purges the exit table's stale entries before each new child is registered.
  GetExitTbl().Purge();

  PlanStore st = envStore;
  ChildPlan plan;
  plan.m_nPriorityClass = priorityClass;
  plan.m_bDaemon = daemon;
  plan.m_bSuspended = suspended;
  if (!workDirSys.empty()) {
    st.m_strWorkDir = SysText(workDirSys, "work folder");
    plan.m_pszWorkDir = st.m_strWorkDir.c_str();
  }
  // haveEnv is false when no entries were given; m_ppEnv then stays null and the child keeps the
  // inherited environment.
  if (haveEnv) plan.m_ppEnv = st.m_envp.data();
  if (!userSys.empty()) LookUpUser(st, plan, userSys);
  {
    // the line too: a parser may drop a NUL and join what it parted
    CCmdLineParser parser(SysText(cmdSys, "command line"), stringEx("-"), stringEx(":="), 1);
    for (uint32_t i = 0; i < parser.GetRecordCount(); ++i)
      st.m_args.push_back(SysText(parser.GetRawAt(i), "argument"));
    for (stringEx& a : st.m_args) st.m_argv.push_back(const_cast<char*>(a.c_str()));
    st.m_argv.push_back(nullptr);
    plan.m_ppArgv = st.m_argv.data();
    plan.m_nArgc = st.m_args.size();
  }

  CAutoLock<> forkGuard(g_lockFork);
  CPipe childOut, childErr, childIn;
  // Pipes are made only when both stdout and stdin pipes are given. When no stderr pipe is given,
  // the child's stderr shares the stdout pipe.
  if (stdoutPipe && stdinPipe) {
    CPipe::CreatePair(*stdoutPipe, childOut, 0, 1);
    CPipe::CreatePair(childIn, *stdinPipe, 0, 1);
    if (stderrPipe) CPipe::CreatePair(*stderrPipe, childErr, 0, 1);
    plan.m_fdOut = childOut.GetFd();
    plan.m_fdErr = stderrPipe ? childErr.GetFd() : childOut.GetFd();
    plan.m_fdIn = childIn.GetFd();
  }

  int rep[2];
  // With close-on-exec, a successful exec closes the child's write end, so the read end reaches
  // end-of-file with nothing written.
  if (::pipe2(rep, O_CLOEXEC) != 0) {
    const int err = errno;
    throw procExp(CExpMsg("PosixFork", "failed create new process").AddSysError(err, kForkErrs).Str(),
                  kProcErrCreate);
  }
  CFdCloser repRead(rep[0]), repWrite(rep[1]);
  plan.m_fdReport = rep[1];

  const pid_t pid = ::fork();
  // RunChild never returns: it either execs or calls _exit.
  if (pid == 0) RunChild(plan);
  if (pid < 0) {
    const int err = errno;
    throw procExp(CExpMsg("PosixFork", "failed create new process").AddSysError(err, kForkErrs).Str(),
                  kProcErrCreate);
  }
  // The parent drops its own write end at once, so end-of-file on the read end depends only on the
  // child's copy and any copies held by other forks.
  repWrite.Close();
  // Not yet registered, so not yet reaped by the table: the pid is still
  // this child's when its pidfd is opened.
  ForkResult res;
  res.m_nPid = pid;
  res.m_fdPid = IMPL::OpenPidFd(pid);
  int slotFd = -1;
  // slotFd is a second pidfd that goes to the exit table, while m_fdPid is left to the caller;
  // _Bind takes it, or PidOnly closes it.
  if (res.m_fdPid >= 0) slotFd = ::fcntl(res.m_fdPid, F_DUPFD_CLOEXEC, 3);
  // Without a second descriptor, neither pidfd is kept and the child is tracked by pid alone.
  if (res.m_fdPid >= 0 && slotFd < 0) {
    ::close(res.m_fdPid);  // no descriptor left: reaped by pid, kept a zombie while handled
    res.m_fdPid = -1;
  }
  ::fcntl(repRead.Get(), F_SETFL, O_NONBLOCK);
  try {
    res.m_nEntry = GetExitTbl().Register(pid, slotFd, repRead.Get());
  } catch (...) {
    // The read end is still owned by repRead here, so its destructor closes it as the exception
    // leaves.
    if (slotFd >= 0) ::close(slotFd);
    if (res.m_fdPid >= 0) ::close(res.m_fdPid);
    throw;
  }
  // From here on, the exit table owns the read end.
  repRead.Release();
  try {
    childOut.Close();
    childErr.Close();
    childIn.Close();
  } catch (const sysfileExp&) {
    // the parent's copies of the child's ends: nothing to report about them
  }
  // The child's ends are closed now, so other threads may fork again; the wait for the stop below
  // runs outside the lock.
  forkGuard.Unlock();
  // A resume sent before the child has stopped would be lost.
  if (suspended) IMPL::WaitUntilStopped(pid, res.m_fdPid);
  return res;
}

// The exception names only which field failed to convert, not its text.
stringEx ExactSys(const wstringEx& text, const char* what) {
  stringEx out;
  if (!IMPL::WCToSysExact(text, out))
    throw procExp(CExpMsg("PosixFork", "failed convert text to the system encoding")
                      .Add("text", what)
                      .Str(),
                  kProcErrCreate);
  return out;
}

ForkResult ForkNarrow(const stringEx& cmdLine, const stringEx& workDir,
                      const std::vector<stringEx>& env, int priorityClass, bool suspended,
                      bool daemon, const stringEx& user, CPipe* stdoutPipe, CPipe* stderrPipe,
                      CPipe* stdinPipe) {
  PlanStore envStore;
  // An empty list builds no environment, so the child inherits the parent's environment unchanged;
  // an empty list cannot clear it.
  if (!env.empty()) BuildEnv(envStore, env);
  return ForkWithPlan(MBToSys(cmdLine), workDir.empty() ? stringEx() : MBToSys(workDir), envStore,
                      !env.empty(), priorityClass, suspended, daemon, user, stdoutPipe,
                      stderrPipe, stdinPipe);
}

ForkResult ForkWide(const wstringEx& cmdLine, const wstringEx& workDir,
                    const std::vector<wstringEx>& env, int priorityClass, bool suspended,
                    bool daemon, const wstringEx& user, CPipe* stdoutPipe, CPipe* stderrPipe,
                    CPipe* stdinPipe) {
  // A text that does not convert exactly would name another program, folder,
  // user or value, or start the child without an entry asked for: refused
  // before anything starts.
  const stringEx cmd = ExactSys(cmdLine, "command line");
  // Each text is converted exactly before anything is forked, so a refusal leaves no child behind.
  const stringEx dir = ExactSys(workDir, "working folder");
  const stringEx usr = ExactSys(user, "user name");
  std::vector<stringEx> sysEnv;
  for (const wstringEx& w : env) sysEnv.push_back(ExactSys(w, "environment entry"));
  PlanStore envStore;
  if (!env.empty()) BuildEnv(envStore, sysEnv);
  return ForkWithPlan(cmd, dir, envStore, !env.empty(), priorityClass, suspended, daemon, usr,
                      stdoutPipe, stderrPipe, stdinPipe);
}

// Without a handle nobody names the child: the reference that registration
// gave goes, so that the child is reaped, and its descriptors closed, as it
// ends.
int PidOnly(const ForkResult& res) {
  // The caller gets only the pid, so the pidfd kept for a handle is closed here.
  if (res.m_fdPid >= 0) ::close(res.m_fdPid);
  GetExitTbl().Release(res.m_nPid, res.m_nEntry);
  return res.m_nPid;
}

}  // namespace

// Unlike CProcess::Create, this binds no handle: the child is left to the exit table, and only its
// pid comes back.
int PosixFork(const stringEx& cmdLine, const stringEx& workDir,
              const std::vector<stringEx>& env, int priorityClass, bool suspended, bool daemon,
              const stringEx& user, CPipe* stdoutPipe, CPipe* stderrPipe, CPipe* stdinPipe)
    VN_THROWS(pipeExp, procExp, abi::__forced_unwind&) {
  return PidOnly(ForkNarrow(cmdLine, workDir, env, priorityClass, suspended, daemon, user,
                            stdoutPipe, stderrPipe, stdinPipe));
}

int PosixFork(const wstringEx& cmdLine, const wstringEx& workDir,
              const std::vector<wstringEx>& env, int priorityClass, bool suspended, bool daemon,
              const wstringEx& user, CPipe* stdoutPipe, CPipe* stderrPipe, CPipe* stdinPipe)
    VN_THROWS(pipeExp, procExp, abi::__forced_unwind&) {
  return PidOnly(ForkWide(cmdLine, workDir, env, priorityClass, suspended, daemon, user,
                          stdoutPipe, stderrPipe, stdinPipe));
}

// ---- CProcess::Create ----------------------------------------------------------

// The three-pipe form with a user is the one body; the others pass it no
// user or no pipes. Without pipes no pipe can fail, so a pipeExp there
// becomes a procExp.
int CProcess::Create(const stringEx& user, const stringEx&, const stringEx&, CPipe* stdoutPipe,
                     CPipe* stderrPipe, CPipe* stdinPipe, const stringEx& cmdLine,
                     const stringEx& workDir, const std::vector<stringEx>& env, int priorityClass,
                     bool suspended, bool daemon)
    VN_THROWS(fileExp, procExp, abi::__forced_unwind&) {
  // Any child this object was bound to is released first, so the object refers only to the new
  // one.
  _Release();
  const ForkResult res = ForkNarrow(cmdLine, workDir, env, priorityClass, suspended, daemon, user,
                                    stdoutPipe, stderrPipe, stdinPipe);
  _Bind(res.m_nPid, res.m_fdPid, res.m_nEntry, true);
  return res.m_nPid;
}
// Passes a null stderr pipe, so the child's stderr shares the stdout pipe.
int CProcess::Create(const stringEx& user, const stringEx& reserved1, const stringEx& reserved2,
                     CPipe* stdoutPipe, CPipe* stdinPipe, const stringEx& cmdLine,
                     const stringEx& workDir, const std::vector<stringEx>& env, int priorityClass,
                     bool suspended, bool daemon)
    VN_THROWS(fileExp, procExp, abi::__forced_unwind&) {
  return Create(user, reserved1, reserved2, stdoutPipe, nullptr, stdinPipe, cmdLine, workDir, env,
                priorityClass, suspended, daemon);
}
// All three pipes are passed as null, so the pipe-creation block in ForkWithPlan never runs.
int CProcess::Create(const stringEx& user, const stringEx& reserved1, const stringEx& reserved2,
                     const stringEx& cmdLine, const stringEx& workDir,
                     const std::vector<stringEx>& env, int priorityClass, bool suspended,
                     bool daemon) VN_THROWS(procExp, abi::__forced_unwind&) {
  try {
    return Create(user, reserved1, reserved2, nullptr, nullptr, nullptr, cmdLine, workDir, env,
                  priorityClass, suspended, daemon);
  } catch (const pipeExp& e) {
    throw procExp(e.m_strMsg, kProcErrCreate);
  }
}
// An empty user makes ForkWithPlan skip the look-up, so the child keeps the caller's identity.
int CProcess::Create(CPipe* stdoutPipe, CPipe* stdinPipe, const stringEx& cmdLine,
                     const stringEx& workDir, const std::vector<stringEx>& env, int priorityClass,
                     bool suspended, bool daemon)
    VN_THROWS(fileExp, procExp, abi::__forced_unwind&) {
  return Create(g_emptyStringEx, g_emptyStringEx, g_emptyStringEx, stdoutPipe, nullptr, stdinPipe,
                cmdLine, workDir, env, priorityClass, suspended, daemon);
}
int CProcess::Create(CPipe* stdoutPipe, CPipe* stderrPipe, CPipe* stdinPipe,
                     const stringEx& cmdLine, const stringEx& workDir,
                     const std::vector<stringEx>& env, int priorityClass, bool suspended,
                     bool daemon) VN_THROWS(fileExp, procExp, abi::__forced_unwind&) {
  return Create(g_emptyStringEx, g_emptyStringEx, g_emptyStringEx, stdoutPipe, stderrPipe,
                stdinPipe, cmdLine, workDir, env, priorityClass, suspended, daemon);
}
int CProcess::Create(const stringEx& cmdLine, const stringEx& workDir,
                     const std::vector<stringEx>& env, int priorityClass, bool suspended,
                     bool daemon) VN_THROWS(procExp, abi::__forced_unwind&) {
  return Create(g_emptyStringEx, g_emptyStringEx, g_emptyStringEx, cmdLine, workDir, env,
                priorityClass, suspended, daemon);
}

int CProcess::Create(const wstringEx& user, const wstringEx&, const wstringEx&, CPipe* stdoutPipe,
                     CPipe* stderrPipe, CPipe* stdinPipe, const wstringEx& cmdLine,
                     const wstringEx& workDir, const std::vector<wstringEx>& env, int priorityClass,
                     bool suspended, bool daemon)
    VN_THROWS(fileExp, procExp, abi::__forced_unwind&) {
  // The same flow as the narrow form, except that ForkWide first converts each text exactly to the
  // system encoding.
  _Release();
  const ForkResult res = ForkWide(cmdLine, workDir, env, priorityClass, suspended, daemon, user,
                                  stdoutPipe, stderrPipe, stdinPipe);
  _Bind(res.m_nPid, res.m_fdPid, res.m_nEntry, true);
  return res.m_nPid;
}
int CProcess::Create(const wstringEx& user, const wstringEx& reserved1, const wstringEx& reserved2,
                     CPipe* stdoutPipe, CPipe* stdinPipe, const wstringEx& cmdLine,
                     const wstringEx& workDir, const std::vector<wstringEx>& env, int priorityClass,
                     bool suspended, bool daemon)
    VN_THROWS(fileExp, procExp, abi::__forced_unwind&) {
  return Create(user, reserved1, reserved2, stdoutPipe, nullptr, stdinPipe, cmdLine, workDir, env,
                priorityClass, suspended, daemon);
}
int CProcess::Create(const wstringEx& user, const wstringEx& reserved1, const wstringEx& reserved2,
                     const wstringEx& cmdLine, const wstringEx& workDir,
                     const std::vector<wstringEx>& env, int priorityClass, bool suspended,
                     bool daemon) VN_THROWS(procExp, abi::__forced_unwind&) {
  try {
    return Create(user, reserved1, reserved2, nullptr, nullptr, nullptr, cmdLine, workDir, env,
                  priorityClass, suspended, daemon);
  } catch (const pipeExp& e) {
    throw procExp(e.m_strMsg, kProcErrCreate);
  }
}
int CProcess::Create(CPipe* stdoutPipe, CPipe* stdinPipe, const wstringEx& cmdLine,
                     const wstringEx& workDir, const std::vector<wstringEx>& env, int priorityClass,
                     bool suspended, bool daemon)
    VN_THROWS(fileExp, procExp, abi::__forced_unwind&) {
  return Create(g_emptyWStringEx, g_emptyWStringEx, g_emptyWStringEx, stdoutPipe, nullptr,
                stdinPipe, cmdLine, workDir, env, priorityClass, suspended, daemon);
}
int CProcess::Create(CPipe* stdoutPipe, CPipe* stderrPipe, CPipe* stdinPipe,
                     const wstringEx& cmdLine, const wstringEx& workDir,
                     const std::vector<wstringEx>& env, int priorityClass, bool suspended,
                     bool daemon) VN_THROWS(fileExp, procExp, abi::__forced_unwind&) {
  return Create(g_emptyWStringEx, g_emptyWStringEx, g_emptyWStringEx, stdoutPipe, stderrPipe,
                stdinPipe, cmdLine, workDir, env, priorityClass, suspended, daemon);
}
int CProcess::Create(const wstringEx& cmdLine, const wstringEx& workDir,
                     const std::vector<wstringEx>& env, int priorityClass, bool suspended,
                     bool daemon) VN_THROWS(procExp, abi::__forced_unwind&) {
  return Create(g_emptyWStringEx, g_emptyWStringEx, g_emptyWStringEx, cmdLine, workDir, env,
                priorityClass, suspended, daemon);
}

// ---- child set-up operations (callable on their own) ----------------------------

void PosixDupAndClose(int source, int target) {
  // dup2 closes target first if it is open. source stays open; it is retried while interrupted,
  // and any other result becomes an exception.
  const int r = RetryInterrupted([&] { return ::dup2(source, target); });
  if (r == target) return;
  const int err = errno;
  throw procExp(
      CExpMsg("PosixDupAndClose", "failed duplicate and replace the specified file descriptor")
          .Add("fd to dup", int64_t(source))
          .Add("fd to rep", int64_t(target))
          .AddSysError(err, kDupErrs)
          .Str(),
      kProcErrCreate);
}

// Runs the same look-up and the same order of steps as the child (groups when root, then group,
// then user), but on the calling process, and it throws instead of writing to a pipe.
void SwitchUser(const stringEx& user) VN_THROWS(procExp) {
  PlanStore st;
  ChildPlan plan;
  LookUpUser(st, plan, user);
  if (plan.m_pszUserFailure) throw procExp(st.m_strUserFailure, kProcErrCreate);
  // Used only for the messages; the look-up itself uses the text as LookUpUser prepared it.
  const stringEx shown = MBToSys(user);
  if (::geteuid() == 0 && ::setgroups(plan.m_nGroups, plan.m_pGroups) != 0) {
    const int err = errno;
    throw procExp(CExpMsg("SwitchUser", "failed set user id")
                      .Add("user name", shown)
                      .AddU("group id", plan.m_gid)
                      .AddSysError(err, kSetGidErrs)
                      .Str(),
                  kProcErrCreate);
  }
  if (::setgid(plan.m_gid) != 0 && ::setegid(plan.m_gid) != 0) {
    const int err = errno;
    throw procExp(CExpMsg("SwitchUser", "failed set user id")
                      .Add("user name", shown)
                      .AddU("group id", plan.m_gid)
                      .AddSysError(err, kSetGidErrs)
                      .Str(),
                  kProcErrCreate);
  }
  if (::setuid(plan.m_uid) != 0 && ::seteuid(plan.m_uid) != 0) {
    const int err = errno;
    throw procExp(CExpMsg("SwitchUser", "failed set user id")
                      .Add("user name", shown)
                      .AddU("user id", plan.m_uid)
                      .AddSysError(err, kSetUidErrs)
                      .Str(),
                  kProcErrCreate);
  }
}

// Replaces the calling process's image. It returns only by throwing, either when there is no
// record or when execvp fails. execvp searches PATH when the first argument has no slash.
void PosixExec(const CCmdLineParser& parser) VN_THROWS(procExp) {
  const uint32_t n = parser.GetRecordCount();
  if (n == 0) throw procExp(stringEx("PosixExec - nothing to execute"), kProcErrCreate);
  std::vector<stringEx> args;
  std::vector<char*> argv;
  for (uint32_t i = 0; i < n; ++i) args.push_back(SysText(parser.GetRawAt(i), "argument"));
  for (stringEx& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  const int err = errno;
  throw procExp(CExpMsg("PosixExec", "failed execute new image")
                    .Add("image path", args[0])
                    .AddSysError(err, kExecErrs)
                    .Str(),
                kProcErrCreate);
}

// ---- small module functions --------------------------------------------------------

void GetProcessTimes(CTime* creation, CTime* kernel, CTime* user) VN_NOTHROW {
  // Each output that is given is set to zero; a null pointer is skipped.
  if (creation) *creation = CTime::ZeroTime;
  if (kernel) *kernel = CTime::ZeroTime;
  if (user) *user = CTime::ZeroTime;
}

int GetCurrentProcessId() VN_NOTHROW { return ::getpid(); }

// _exit skips atexit handlers and does not flush stdio buffers.
void ExitProcessNow(int status) VN_NOTHROW { ::_exit(status); }

}  // namespace Vorn
