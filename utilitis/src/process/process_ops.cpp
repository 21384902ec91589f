// Waiting, signals, scheduling, limits and affinity.
#include "process/process.h"
#include "process/process_impl.h"
#include "misc/misc.h"
#include "sysinfo/sysinfo.h"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Vorn {

// ---------------------------------------------------------------------------
// Waiting
// ---------------------------------------------------------------------------

namespace {

// Builds the exception for a failed waitid: the pid, errno, and the text for EINVAL, under
// kProcErrWait.
procExp WaitError(int32_t pid, int err) {
  static const ErrText kErrs[] = {{EINVAL, "invalid option(s)"}, {0, nullptr}};
  return procExp(CExpMsg("PosixWait", "failed waiting the specified process")
                     .Add("process id", int64_t(pid))
                     .AddSysError(err, kErrs)
                     .Str(),
                 kProcErrWait);
}

// A process that is no table child of the record: waited for through its
// pidfd, or by pid where there is none. true when ended or not waitable.
// Its exit code is nobody's: no table entry describes this process.
bool WaitOther(const IMPL::CProcRecord& rec, bool block) {
  const int32_t pid = rec.m_nPid;
  // 0 and negative pids would wait for any child: a handle never does.
  if (pid <= 0 || rec.m_fdPid == IMPL::kPidGone) return true;
  // by pid: only while the pid is still the process's (an unreaped child
  // keeps it, so a blocking wait stays on it)
  if (rec.m_fdPid < 0 && !IMPL::SameStart(rec)) return true;
  // Filled by waitid. With WNOHANG and no ended process, waitid returns 0 but leaves si_pid 0, so
  // the memset below is what makes si_pid a reliable "something ended" flag.
  siginfo_t si;
  const int opts = WEXITED | (block ? 0 : WNOHANG);
  // Each retry clears si again. A pidfd names exactly the bound process; the pid form is reached
  // only after SameStart confirmed the pid is still that process.
  auto look = [&] {
    std::memset(&si, 0, sizeof si);
    return rec.m_fdPid >= 0 ? ::waitid(idtype_t(P_PIDFD), id_t(rec.m_fdPid), &si, opts)
                            : ::waitid(P_PID, id_t(pid), &si, opts);
  };
  // Only the blocking wait lasts as long as the child decides.
  const int r = block ? RetryInterruptedWait(look) : RetryInterrupted(look);
  // Success with si_pid set means the process was reaped now. Success with si_pid 0 means it is
  // still running, which only a WNOHANG wait can report.
  if (r == 0) return si.si_pid != 0;
  // ECHILD: the process is not the caller's child, or it is already reaped elsewhere. Both count
  // as ended (not waitable).
  if (errno == ECHILD) return true;
  throw WaitError(pid, errno);
}

// true when ended (or not waitable), false while it runs.
bool WaitOnce(const IMPL::CProcRecord& rec, bool block) {
  // Reap, Pin and Unpin take the pid together with the handle's entry serial, so they act only on
  // the child this handle was bound to.
  CExitTbl& tbl = GetExitTbl();
  const int32_t pid = rec.m_nPid;
  const uint64_t entry = rec.m_nEntry;
  // Entry 0 means this is not a table child, so the wait goes through pidfd or pid instead of the
  // table.
  if (!entry) return WaitOther(rec, block);
  // The table's reapers store the code (or learn that other code reaped
  // the child): no wait here depends on anyone else's timing.
  if (tbl.Reap(pid, entry) == IMPL::kChildEnded) return true;
  // A non-blocking call ends here. Reap has already reported that the child was not seen ended.
  if (!block) return false;
  // Waiting and reaping are separate steps, so the loop repeats until Reap records the end. If Pin
  // fails, no wait happens and the loop goes straight back to Reap.
  for (;;) {
    // A pidfd stays bound to the process, so this path needs no pin to keep the pid from being
    // reused.
    if (rec.m_fdPid >= 0) {
      IMPL::WaitUntilEnded(rec);
    } else if (tbl.Pin(pid, entry)) {
      // by pid: unreaped while this waits, so the pid is the child's
      IMPL::WaitUntilEnded(rec);
      // The pin is released before Reap, so the reaper can collect the child and store its code in
      // the table.
      tbl.Unpin(pid, entry);
    }
    if (tbl.Reap(pid, entry) == IMPL::kChildEnded) return true;
  }
}

}  // namespace

// A single non-blocking check. It is false while the process runs.
bool CProcess::TryWait() VN_THROWS(procExp, abi::__forced_unwind&) {
  return WaitOnce(_Rec("TryWait"), false);
}

// Blocks until the process ends or turns out not to be waitable.
bool CProcess::Wait() VN_THROWS(procExp, abi::__forced_unwind&) {
  return WaitOnce(_Rec("Wait"), true);
}

// Polls with non-blocking checks every 10 ms. With ms=25, checks happen at about 0, 10 and 20 ms,
// and false comes at about 30 ms with no further check. With ms=0 there is still one check and one
// 10 ms sleep.
bool CProcess::Wait(uint32_t ms) VN_THROWS(procExp, abi::__forced_unwind&) {
  const IMPL::CProcRecord& rec = _Rec("Wait");
  // The start and each reading are scaled the same way, so only their difference matters in the
  // comparison below.
  const CTimeSpan start(int64_t(GetTickCount64()) * 1000);
  const CTimeSpan limit(int64_t(ms) * 1000);
  for (;;) {
    if (WaitOnce(rec, false)) return true;
    SleepMilliseconds(10);
    const CTimeSpan now(int64_t(GetTickCount64()) * 1000);
    if (!(limit > now - start)) return false;
  }
}

int32_t CProcess::GetExitCode() VN_THROWS(procExp) {
  const IMPL::CProcRecord& rec = _Rec("GetExitCode");
  int32_t code = 0;
  // Only the entry of the process the handle was bound to: serial 0 would
  // be the pid's newest, maybe an ended child's that had the pid before.
  if (!rec.m_nEntry || !GetExitTbl().FindExitCode(rec.m_nPid, rec.m_nEntry, code))
    throw procExp(CExpMsg("CProcess::GetExitCode", "failed getting process' exit code")
                      .Add("error desc", "the specified process' dose not exists in the exit code table")
                      .Str(),
                  kProcErrNoExitCode);
  // This is the code the table's reapers stored when they collected the child.
  return code;
}

// No readiness is observed. All three overloads only resolve the handle's pid through _Pid and
// report true; the timeout and the deadline are ignored.
bool CProcess::WaitForReady() VN_THROWS(procExp) {
  _Pid("WaitForReady");
  return true;
}
bool CProcess::WaitForReady(uint32_t) VN_THROWS(procExp) {
  _Pid("WaitForReady");
  return true;
}
bool CProcess::WaitForReady(const CTime&) VN_THROWS(procExp) {
  _Pid("WaitForReady");
  return true;
}

// ---------------------------------------------------------------------------
// Signals
// ---------------------------------------------------------------------------

bool CProcess::SendSignal(int sig) VN_THROWS(procExp) {
  // _Signal receives the member's name and its own error code, so each sender's failure names
  // itself.
  return _Signal("SendSignal", sig, kProcErrSignal);
}
bool CProcess::Terminate() VN_THROWS(procExp) {
  // SIGKILL cannot be caught or ignored by the target.
  return _Signal("Terminate", SIGKILL, kProcErrKill);
}
bool CProcess::SuspendMainThread() VN_THROWS(procExp) {
  // SIGTSTP, unlike SIGSTOP, can be caught or ignored, so the target may decline to stop.
  return _Signal("SuspendMainThread", SIGTSTP, kProcErrSuspend);
}
bool CProcess::ResumeMainThread() VN_THROWS(procExp) {
  // SIGCONT resumes a process stopped by SIGTSTP or SIGSTOP.
  return _Signal("ResumeMainThread", SIGCONT, kProcErrResume);
}

// Sends through the pidfd when there is one. Otherwise it uses sigqueue by pid, guarded by
// COwnPid. A table child with a pidfd that is already known ended falls through both branches and
// throws ESRCH with nothing sent.
void CProcess::QueueSignal(int sig, const sigval& value) VN_THROWS(procExp) {
  const IMPL::CProcRecord& rec = _Rec("QueueSignal");
  const int32_t pid = rec.m_nPid;
  int err = ESRCH;  // a group or every process is never meant
  if (rec.m_fdPid >= 0 && !IMPL::RecordEnded(rec)) {
    // what sigqueue sends, through the pidfd
    siginfo_t si;
    std::memset(&si, 0, sizeof si);
    // These fields mirror what sigqueue fills in. SI_QUEUE makes the receiver see a queued signal
    // carrying value in si_value.
    si.si_signo = sig;
    si.si_code = SI_QUEUE;
    si.si_pid = ::getpid();
    si.si_uid = ::getuid();
    si.si_value = value;
    if (::syscall(SYS_pidfd_send_signal, rec.m_fdPid, sig, &si, 0u) == 0) return;
    err = errno;
  } else if (pid > 0 && rec.m_fdPid == -1) {
    IMPL::COwnPid own(rec);
    // If the pid no longer belongs to the bound process, nothing is sent and err stays ESRCH.
    if (own.Own()) {
      if (::sigqueue(pid, sig, value) == 0) return;
      err = errno;
    }
  }
  static const ErrText kErrs[] = {{ESRCH, "invalid process id"},
                                  {EPERM, "permission denied"},
                                  {EINVAL, "invalid signal"},
                                  {EAGAIN, "signal queue overflow"},
                                  {0, nullptr}};
  throw procExp(CExpMsg("CProcess::QueueSignal", "failed queue signal to process")
                    .Add("target pid", int64_t(pid))
                    .AddSysError(err, kErrs)
                    .Str(),
                kProcErrSignal);
}

// ---------------------------------------------------------------------------
// Scheduling
// ---------------------------------------------------------------------------

namespace IMPL {

// Spreads classes 0..6 over the real-time range in integer steps. With min 1 and max 99, step =
// 98/6 = 16, so class 0 gives 1, class 3 gives 49 and class 5 gives 81. Class 6 is pinned to max
// (99) rather than 97.
int PriorityForClass(int priorityClass, int minPri, int maxPri) VN_NOTHROW {
  if (priorityClass == 6) return maxPri;
  return minPri + priorityClass * ((maxPri - minPri) / 6);
}

// The thresholds are multiples of step counted from zero, not from minPri. With 1..99 and step 16:
// priority 49 ≥ 48 gives class 3, priority 17 ≥ 16 gives class 1, priority 1 gives class 0, and
// only 99 itself gives class 6.
int ClassFromPriority(int priority, int minPri, int maxPri) VN_NOTHROW {
  const int step = (maxPri - minPri) / 6;
  if (priority == maxPri) return 6;
  for (int k = 5; k >= 1; --k)
    if (priority >= k * step) return k;
  return 0;
}

// Class 0 is the lowest priority (nice 20; the kernel clamps to 19) and class 6 the highest (nice
// -20). Any class outside 0..6 gives nice 0.
int NiceForClass(int priorityClass) VN_NOTHROW {
  static const int kNice[] = {20, 10, 5, 0, -5, -10, -20};
  return priorityClass >= 0 && priorityClass <= 6 ? kNice[priorityClass] : 0;
}

// sched_getscheduler may OR SCHED_RESET_ON_FORK into its result. Masking it out keeps the
// IsRealTime comparisons and the reported policy to the plain values.
int PlainPolicy(int policy) VN_NOTHROW { return policy & ~SCHED_RESET_ON_FORK; }

// ErrText tables map errno values to texts for AddSysError. Each ends with {0, nullptr}.
const ErrText g_schedGetErrs[] = {
    {EPERM, "permission denied"},
    {ESRCH, "the value specified by pid does not refer to an existing process"},
    {0, nullptr}};
const ErrText g_schedSetErrs[] = {
    {ESRCH, "the value specified by pid does not refer to an existing process"},
    {EINVAL, "invalid scheduling policy"},
    {EPERM, "permission denied"},
    {0, nullptr}};
const ErrText g_schedRangeErrs[] = {{EINVAL, "invalid scheduling policy"}, {0, nullptr}};

// Inverts NiceForClass band by band. Nice 0 gives 3, nice 12 gives 1, nice -7 gives 4. Anything
// outside the bands, including -20, gives 6.
int ClassFromNice(int nice) VN_NOTHROW {
  if (nice >= 19 && nice <= 20) return 0;
  if (nice >= 10 && nice <= 18) return 1;
  if (nice >= 5 && nice <= 9) return 2;
  if (nice >= -4 && nice <= 4) return 3;
  if (nice >= -9 && nice <= -5) return 4;
  if (nice >= -19 && nice <= -10) return 5;
  return 6;
}

}  // namespace IMPL

namespace {

// Only these two policies use a static priority range. The others take priority 0 and are ranked
// by nice.
bool IsRealTime(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }

}  // namespace

// Non-real-time policies keep sched_priority at 0 from the memset, which sched_setscheduler
// requires for them.
void SetSchedParam(int pid, int policy, int priorityClass) VN_THROWS(procExp) {
  sched_param sp;
  std::memset(&sp, 0, sizeof sp);
  if (IsRealTime(policy)) {
    const int minPri = ::sched_get_priority_min(policy);
    const int maxPri = ::sched_get_priority_max(policy);
    if (minPri == -1 || maxPri == -1) {
      const int err = errno;
      throw procExp(CExpMsg("SetSchedParam", "failed retrive sched's pri range")
                        .Add("process id", int64_t(pid))
                        .Add("sched type", int64_t(policy))
                        .AddSysError(err, IMPL::g_schedRangeErrs)
                        .Str(),
                    kProcErrSetSched);
    }
    sp.sched_priority = IMPL::PriorityForClass(priorityClass, minPri, maxPri);
  }
  if (::sched_setscheduler(pid, policy, &sp) == -1) {
    const int err = errno;
    throw procExp(CExpMsg("SetSchedParam", "failed set process' sched param")
                      .Add("process id", int64_t(pid))
                      .Add("sched type", int64_t(policy))
                      .AddSysError(err, IMPL::g_schedSetErrs)
                      .Str(),
                  kProcErrSetSched);
  }
}

namespace {
procExp SchedTypeError(int pid, int err) {
  return procExp(CExpMsg("GetSchedParam", "failed retrive process' sched type")
                     .Add("process id", int64_t(pid))
                     .AddSysError(err, IMPL::g_schedGetErrs)
                     .Str(),
                 kProcErrGetSched);
}

// The scheduling members fail for an ended process as GetSchedParam does
// for a missing one.
void RequireOwn(const IMPL::COwnPid& own, int pid) {
  // ESRCH gives the same text as sched_getscheduler's own failure for a missing pid.
  if (!own.Own()) throw SchedTypeError(pid, ESRCH);
}
}  // namespace

// Either output pointer may be null, and its value is then skipped. The policy is written before
// sched_getparam, so it can be set even when the call later throws.
void GetSchedParam(int pid, int* policy, int* priorityClass) VN_THROWS(procExp) {
  int pol = ::sched_getscheduler(pid);
  int err;
  if (pol == -1) throw SchedTypeError(pid, errno);
  pol = IMPL::PlainPolicy(pol);
  if (policy) *policy = pol;
  sched_param sp;
  if (::sched_getparam(pid, &sp) == -1) {
    err = errno;
    throw procExp(CExpMsg("GetSchedParam", "failed retrive process' sched info")
                      .Add("process id", int64_t(pid))
                      .Add("sched type", int64_t(pol))
                      .AddSysError(err, IMPL::g_schedGetErrs)
                      .Str(),
                  kProcErrGetSched);
  }
  // Non-real-time policies report the middle class. GetPriority then refines it from the nice
  // value.
  int cls = 3;
  if (IsRealTime(pol)) {
    const int minPri = ::sched_get_priority_min(pol);
    const int maxPri = ::sched_get_priority_max(pol);
    if (minPri == -1 || maxPri == -1) {
      err = errno;
      throw procExp(CExpMsg("GetSchedParam", "failed retrive sched's pri range")
                        .Add("sched type", int64_t(pol))
                        .AddSysError(err, IMPL::g_schedRangeErrs)
                        .Str(),
                    kProcErrGetSched);
    }
    cls = IMPL::ClassFromPriority(sp.sched_priority, minPri, maxPri);
  }
  if (priorityClass) *priorityClass = cls;
}

// Keeps the current class across the policy change. A SCHED_OTHER process (class 3) moved to
// SCHED_FIFO with range 1..99 gets priority 49.
void CProcess::SetSchedType(int policy) VN_THROWS(procExp) {
  const IMPL::CProcRecord& rec = _Rec("SetSchedType");
  const int32_t pid = rec.m_nPid;
  IMPL::COwnPid own(rec);
  RequireOwn(own, pid);
  int cls = 3;
  GetSchedParam(pid, nullptr, &cls);
  SetSchedParam(pid, policy, cls);
}

// Ownership is checked both before and after the read, so a policy read from a later owner of the
// pid is never returned.
int CProcess::GetSchedType() VN_THROWS(procExp) {
  const IMPL::CProcRecord& rec = _Rec("GetSchedType");
  IMPL::COwnPid own(rec);
  RequireOwn(own, rec.m_nPid);
  int policy = 0;
  GetSchedParam(rec.m_nPid, &policy, nullptr);
  RequireOwn(own, rec.m_nPid);
  return policy;
}

// Reapplies the current policy with the class's real-time priority, then sets the matching nice.
// Under SCHED_OTHER, class 6 sets priority 0 and nice -20.
void CProcess::SetPriority(int priorityClass) VN_THROWS(procExp) {
  const IMPL::CProcRecord& rec = _Rec("SetPriority");
  const int32_t pid = rec.m_nPid;
  IMPL::COwnPid own(rec);
  RequireOwn(own, pid);
  int policy = SCHED_OTHER;
  GetSchedParam(pid, &policy, nullptr);
  SetSchedParam(pid, policy, priorityClass);
  ::setpriority(PRIO_PROCESS, id_t(pid), IMPL::NiceForClass(priorityClass));
}

int CProcess::GetPriority() VN_THROWS(procExp) {
  const IMPL::CProcRecord& rec = _Rec("GetPriority");
  const int32_t pid = rec.m_nPid;
  IMPL::COwnPid own(rec);
  RequireOwn(own, pid);
  int policy = SCHED_OTHER, cls = 3;
  GetSchedParam(pid, &policy, &cls);
  // A class of 3 under a real-time policy is a real real-time class. Only non-real-time policies
  // fall back to the nice value.
  if (cls == 3 && !IsRealTime(policy)) {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, id_t(pid));
    // -1 is both getpriority's error result and a valid nice value, and both map to class 3, so
    // the two need not be told apart.
    cls = nice == -1 ? 3 : IMPL::ClassFromNice(nice);
  }
  RequireOwn(own, pid);
  return cls;
}

// ---------------------------------------------------------------------------
// Limits and affinity
// ---------------------------------------------------------------------------

namespace {

// getrlimit reads the calling process's limits only. RLIM_INFINITY is reported as -1.
void GetResLimit(int resource, int64_t& soft, int64_t& hard, int code) {
  rlimit rl;
  if (::getrlimit(resource, &rl) != 0) {
    static const ErrText kErrs[] = {
        {EPERM, "permission denied"}, {EINVAL, "invalid resource type"}, {0, nullptr}};
    const int err = errno;
    throw procExp(CExpMsg("GetResLimit", "failed get resource limit")
                      .Add("res type", int64_t(resource))
                      .AddSysError(err, kErrs)
                      .Str(),
                  code);
  }
  soft = rl.rlim_cur == RLIM_INFINITY ? -1 : int64_t(rl.rlim_cur);
  hard = rl.rlim_max == RLIM_INFINITY ? -1 : int64_t(rl.rlim_max);
}

// -1 means unlimited in either argument. The hard limit caps the soft one, and raising the hard
// limit needs privilege.
void SetResLimit(int resource, int64_t soft, int64_t hard, int code) {
  rlimit rl;
  rl.rlim_cur = soft == -1 ? RLIM_INFINITY : rlim_t(soft);
  rl.rlim_max = hard == -1 ? RLIM_INFINITY : rlim_t(hard);
  if (::setrlimit(resource, &rl) != 0) {
    static const ErrText kErrs[] = {
        {EPERM, "permission denied"},
        {EINVAL, "invalid resource type, or current usage is already higher than the limit"},
        {0, nullptr}};
    const int err = errno;
    throw procExp(CExpMsg("SetResLimit", "failed set resource limit")
                      .Add("res type", int64_t(resource))
                      .AddU("soft limit", uint64_t(soft))
                      .AddU("hard limit", uint64_t(hard))
                      .AddSysError(err, kErrs)
                      .Str(),
                  code);
  }
}

// The rlimit calls act only on the caller, so a handle for any other pid is refused. For the
// caller's own pid it returns without doing anything.
void RefuseOther(int32_t pid, const char* where, const char* what, const char* desc, int code) {
  if (pid == ::getpid()) return;
  throw procExp(CExpMsg(where, what)
                    .Add("calling pid", int64_t(::getpid()))
                    .Add("proc obj pid", int64_t(pid))
                    .Add("error desc", desc)
                    .Str(),
                code);
}

const char kSelfOnlyGet[] = "posix only support retrive the process' self info";
const char kSelfOnlySet[] = "posix only support setup the process' self options";

}  // namespace

// RLIMIT_NOFILE bounds the file descriptor numbers the process may open.
void CProcess::GetFileOpenLimits(int64_t& soft, int64_t& hard) VN_THROWS(procExp) {
  RefuseOther(_Pid("GetFileOpenLimits"), "CProcess::GetFileOpenLimits",
              "failed getting process' fd limits", kSelfOnlyGet, kProcErrGetFileLimit);
  GetResLimit(RLIMIT_NOFILE, soft, hard, kProcErrGetFileLimit);
}

void CProcess::SetFileOpenLimits(int64_t soft, int64_t hard) VN_THROWS(procExp) {
  RefuseOther(_Pid("SetFileOpenLimits"), "CProcess::SetFileOpenLimits",
              "failed setting process' fd limits", kSelfOnlySet, kProcErrSetFileLimit);
  SetResLimit(RLIMIT_NOFILE, soft, hard, kProcErrSetFileLimit);
}

// RLIMIT_AS limits the size of the virtual address space in bytes.
void CProcess::GetMemSizeLimits(int64_t& soft, int64_t& hard) VN_THROWS(procExp) {
  RefuseOther(_Pid("GetMemSizeLimits"), "CProcess::GetMemSizeLimits",
              "failed getting process' working size", kSelfOnlyGet, kProcErrGetMemLimit);
  GetResLimit(RLIMIT_AS, soft, hard, kProcErrGetMemLimit);
}

void CProcess::SetMemSizeLimits(int64_t soft, int64_t hard) VN_THROWS(procExp) {
  RefuseOther(_Pid("SetMemSizeLimits"), "CProcess::SetMemSizeLimits",
              "failed setting process' working size", kSelfOnlySet, kProcErrSetMemLimit);
  SetResLimit(RLIMIT_AS, soft, hard, kProcErrSetMemLimit);
}

// The kernel's affinity is not queried. Both masks are set to the first n CPUs, with n capped at
// kBits. With n = 70, word 0 is all ones and word 1 holds bits 0..5.
void CProcess::GetCpuAffinity(CPU_MASK& process, CPU_MASK& system) VN_THROWS(procExp) {
  _Pid("GetCpuAffinity");
  uint32_t n = GetCpuCount();
  if (n > CPU_MASK::kBits) n = CPU_MASK::kBits;
  std::memset(&system, 0, sizeof system);
  for (uint32_t i = 0; i < n; ++i) system.m_bits[i / 64] |= uint64_t(1) << (i % 64);
  process = system;
}

// Nothing is applied to the process. Without adjust the mask is returned untouched. With adjust,
// an all-zero mask becomes every CPU, and any other mask is cut down to the existing CPUs.
void CProcess::SetCpuAffinity(CPU_MASK& mask, bool adjust) VN_THROWS(procExp) {
  _Pid("SetCpuAffinity");
  if (!adjust) return;
  CPU_MASK all, unused;
  GetCpuAffinity(unused, all);
  bool empty = true;
  for (uint64_t w : mask.m_bits)
    if (w) empty = false;
  if (empty) {
    mask = all;
    return;
  }
  for (size_t i = 0; i < CPU_MASK::kBits / 64; ++i) mask.m_bits[i] &= all.m_bits[i];
}

}  // namespace Vorn
