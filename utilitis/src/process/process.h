// Process control and pipes.
//
// Families, in the order of this header:
//   exceptions        pipeExp (under sysfileExp), procExp (under syssrvExp)
//   pipes             CPipe: pair creation, duplicate, reads; SystemPoll
//   exit table        EXIT_RECORD, CExitTbl, GetExitTbl, ChildTerminateHandler
//   process handle    CProcess: default (self), Attach, Open, copies, release
//   creation          CProcess::Create (six forms, narrow and wide), PosixFork
//   child set-up      PosixDupAndClose, SwitchUser, PosixExec
//   waiting           TryWait, Wait, GetExitCode, WaitForReady
//   signals           PosixKill, PosixProcessExists, SendSignal, QueueSignal...
//   scheduling        SetSchedParam, GetSchedParam, priority classes 0..6
//   limits, affinity  descriptor and address-space limits of the caller
//   enumeration       modules of a process (/proc maps), processes (/proc)
//   queries           image path, memory use, times, user, physical memory
//   /proc readers     ReadProcFile, ReadProcMap (PROC_MAP_ENTRY),
//                     PosixReadLink, GetProcCmdLine, GetSelfImagePath
//
// The platform layer (pidfds, priority mapping, /proc paths) is in
// process_impl.h.
//
// Children are reaped by the SIGCHLD handler as soon as they end, and their
// exit codes kept in the exit table for every handle that names them. Only
// children this module created are reaped: children that other code starts
// are left to their own waiters.
//
// A handle acts only on the process it was bound to, never on a later
// process that the system gave the same pid: it holds a pidfd and signals
// and waits through it; a member that can only name the process by pid
// (scheduling, /proc queries) first makes sure the pid is still its own and
// keeps a child of the table from being reaped while it acts. Where the
// kernel has no pidfds, a created child is kept as a zombie (its pid
// reserved) while handles to it remain, and any other process that Open or
// Attach binds is known by its start time (/proc/<pid>/stat): every
// signal, scheduling change, query and wait first checks that the pid's
// process still has it, and otherwise fails as for an ended process. What
// remains there: the check and the act are two steps, so a process that
// ends and whose pid is given again between them can still be reached; and
// start times count clock ticks, so a pid given again within the tick its
// first process started in passes the check. A child that no handle names
// is reaped as soon as it ends, and nothing of it but its table entry
// (until the next purge) stays open.
#ifndef VORN_PROCESS_PROCESS_H
#define VORN_PROCESS_PROCESS_H

#include <signal.h>
#include <stdint.h>
#include <cxxabi.h>

#include <map>
#include <vector>

#include "strings/strings.h"
#include "strings/exspec.h"
#include "time/time.h"
#include "sync/sync.h"
#include "files/files.h"
#include "cmdline/cmdline.h"

namespace Vorn {

// ---------------------------------------------------------------------------
// Exceptions
// ---------------------------------------------------------------------------

// CPipe and SystemPoll; a failed read passes on CSysFile's code.
VN_DECLARE_EXP(pipeExp, sysfileExp);
enum : uint32_t {
  kPipeErrCreate = 3,
  kPipeErrPeek = 11,
  kPipeErrPoll = 35,       // poll, or the count of bytes waiting
  kPipeErrDup = 36
};

// CProcess, CExitTbl and the free process functions.
VN_DECLARE_EXP(procExp, syssrvExp);
enum : uint32_t {
  kProcErrProbe = 0,           // existence probe; never reaches a caller
  kProcErrInvalid = 1,         // empty handle
  kProcErrCreate = 2,          // creating or starting a child
  kProcErrOpen = 3,
  kProcErrClose = 4,           // releasing a record
  kProcErrSuspend = 6,
  kProcErrResume = 7,
  kProcErrKill = 8,
  kProcErrGetSched = 9,
  kProcErrSetSched = 10,
  kProcErrNoExitCode = 15,
  kProcErrImagePath = 17,
  kProcErrGetMemLimit = 18,
  kProcErrMemUsage = 19,
  kProcErrSetMemLimit = 20,
  kProcErrListProcs = 23,
  kProcErrListModules = 24,
  kProcErrUserName = 25,
  kProcErrTimes = 26,
  kProcErrGetFileLimit = 28,
  kProcErrSetFileLimit = 29,
  kProcErrWait = 30,
  kProcErrSignal = 31,         // queueing or sending a signal
  kProcErrChildHandler = 34    // installing the SIGCHLD handler
};

// ---------------------------------------------------------------------------
// Pipes
// ---------------------------------------------------------------------------

// One end of an anonymous pipe, a counted descriptor handle like CSysFile.
// Ends are made close-on-exec: a child gets a pipe only on the standard
// descriptor that process creation puts it on.
class CPipe : public CSysFile {
 public:
  CPipe() VN_NOTHROW {}

  // readEnd receives the read side ("unnamed pipe for receiving"), writeEnd
  // the write side ("unnamed pipe for sending"); what they held before is
  // released. The two integers are not examined.
  static void CreatePair(CPipe& readEnd, CPipe& writeEnd, int reserved1 = 0,
                         int reserved2 = 1) VN_THROWS(pipeExp);
  // A second, independent descriptor for the same side, with this end's name.
  CPipe Duplicate() const VN_THROWS(pipeExp);
  // Bytes that a read would get now without blocking (FIONREAD).
  int GetTotalBytesCouldBeReadNow() const VN_THROWS(pipeExp);
  // One read (all false), or reads until count bytes or end of data.
  // 0: end of data.
  size_t Read(void* buffer, size_t count, bool all) VN_THROWS(pipeExp);
  using CSysFile::Read;
  // Not available on this platform: always pipeExp 11.
  void Peek(void* buffer, size_t count) VN_THROWS(pipeExp);
};

// Reads from the end, waiting at most timeout for data (a negative timeout
// waits without limit, one under a millisecond does not wait; signals that
// interrupt the wait do not lengthen it). With all set, once data came, the
// rest up to count is read without a time limit.
size_t SystemPoll(CPipe& end, void* buffer, size_t count, const CTimeSpan& timeout,
                  bool all) VN_THROWS(pipeExp, abi::__forced_unwind&);

// ---------------------------------------------------------------------------
// Exit table
// ---------------------------------------------------------------------------

struct EXIT_RECORD {
  int32_t m_nRefs;      // bound handle records naming the pid
  int32_t m_nExitCode;  // -1 until the child is reaped
};

namespace IMPL {
struct CReapSlot;
struct CProcRecord;  // process_impl.h

// Children started by one of this process's creations are told apart from
// later children with the same pid by the serial of their entry.
enum ChildState { kChildRunning, kChildEnded };
}  // namespace IMPL

// Exit codes of the children this module created, one table per process
// (GetExitTbl). Each operation holds the table's lock from start to end.
// The members that take only a pid work on the pid's newest entry; the
// pid's older entries belong to ended children whose pid was given again.
class CExitTbl {
 public:
  CExitTbl() VN_THROWS(procExp);
  ~CExitTbl() VN_DTOR_THROWS;
  // Unblocks SIGCHLD in the calling thread and installs the handler.
  static void SetupChildTerminateHandler() VN_THROWS(procExp);

  // A new child: an entry (exit code -1) with one more reference.
  void Register(int32_t pid) VN_THROWS(syncExp);
  // A new child of this process's creation: a new entry with one reference,
  // owning pidFd (to reap through; -1 reaps by pid) and reportFd (the read
  // end of the child's failure report; -1 none). Returns the entry's serial.
  uint64_t Register(int32_t pid, int pidFd, int reportFd) VN_THROWS(syncExp);
  void AddRef(int32_t pid) VN_THROWS(syncExp);
  // true while the entry's child has not ended; then, with addRef, one
  // more reference.
  bool Hold(int32_t pid, uint64_t serial, bool addRef) VN_THROWS(syncExp);
  // Keeps the entry's child from being reaped here, so that its pid stays
  // its own, until Unpin; false when it has ended.
  bool Pin(int32_t pid, uint64_t serial) VN_THROWS(syncExp);
  void Unpin(int32_t pid, uint64_t serial) VN_THROWS(syncExp);
  // One reference less; a reaped entry without references is erased.
  void Release(int32_t pid) VN_THROWS(syncExp);
  void Release(int32_t pid, uint64_t serial) VN_THROWS(syncExp);
  void SetExitCode(int32_t pid, int32_t code) VN_THROWS(syncExp);
  bool HasExitCode(int32_t pid) VN_THROWS(syncExp);
  // 0 when the pid has no entry.
  int32_t GetExitCode(int32_t pid) VN_THROWS(syncExp);
  // One look at the entry (serial 0: the pid's newest): true with its code
  // when the child was reaped here.
  bool FindExitCode(int32_t pid, uint64_t serial, int32_t& code) VN_THROWS(syncExp);
  // Reaps the entry's child when it has ended, without blocking (not while
  // it is pinned); an entry gone or a child reaped by other code also
  // counts as ended.
  IMPL::ChildState Reap(int32_t pid, uint64_t serial) VN_THROWS(syncExp);
  // The serial of the pid's newest entry while its child runs, else 0.
  uint64_t RunningSerial(int32_t pid) VN_THROWS(syncExp);
  // Erases reaped entries without references.
  void Purge() VN_THROWS(syncExp);
  // References of the pid's entry, -1 without one (diagnostics and tests).
  int32_t GetRefCount(int32_t pid) VN_THROWS(syncExp);

 private:
  struct Entry {
    EXIT_RECORD m_rec;
    IMPL::CReapSlot* m_pSlot;  // where the SIGCHLD handler leaves the code
    bool m_bEnded;             // reaped, here or by other code
  };
  typedef std::map<std::pair<int32_t, uint64_t>, Entry> EntryMap;
  EntryMap::iterator _Newest(int32_t pid) VN_NOTHROW;
  void _Sync(Entry& e) VN_NOTHROW;
  void _Erase(EntryMap::iterator it) VN_NOTHROW;
  void _ReleaseAt(EntryMap::iterator it) VN_NOTHROW;
  void _ReapNow(Entry& e) VN_NOTHROW;
  // One more reference; the first keeps an ended child as a zombie again.
  void _Keep(Entry& e) VN_NOTHROW;
  // Writes the failure reports read under the lock, after it is released.
  void _LogReports() VN_NOTHROW;
  friend struct CExitTblReports;

  CExitTbl(const CExitTbl&) = delete;
  CExitTbl& operator=(const CExitTbl&) = delete;

  EntryMap m_entries;
  uint64_t m_nNextSerial;
  std::vector<stringEx> m_reports;
  FAST_PCLOCK m_lock;
};

// The process's table, built on first use (a failure, procExp 34, passes on
// and the next call tries again). It is never torn down, so handles released
// by late static destructors still find it.
CExitTbl& GetExitTbl();
// The SIGCHLD handler: reaps the ended children of the table, nothing else.
void ChildTerminateHandler(int sig);
// Held only while the exit table is fetched or built.
extern FAST_PCLOCK g_lockProcess;

// ---------------------------------------------------------------------------
// Process handle
// ---------------------------------------------------------------------------

class CProcess;

// A process whose executable path matched a pattern.
struct PROC_ENTRY {
  int32_t m_nPid;
  stringEx m_strPath;
};

// Processor mask: bit i stands for processor i.
struct CPU_MASK {
  enum { kBits = 1024 };
  uint64_t m_bits[kBits / 64];
};

class CProcess {
 public:
  // The calling process; no exit-table reference.
  CProcess();
  CProcess(const CProcess& other) VN_NOTHROW;
  CProcess& operator=(const CProcess& other) VN_THROWS(procExp);
  ~CProcess() VN_DTOR_THROWS;

  // Binds a fresh record to pid; the exit table is not touched.
  void Attach(int32_t pid) VN_THROWS(procExp);
  // Binds to an existing process (procExp 3 when it cannot be signalled);
  // a running child created here gains a table reference.
  void Open(int32_t pid) VN_THROWS(procExp);
  bool IsValid() const VN_NOTHROW { return m_pRec != nullptr; }
  static void __CloseProcess(IMPL::CProcRecord* record) VN_THROWS(procExp);

  // -- creation: the handle is released first and bound to the child --
  // Forms 1-3 take a user name and two arguments this platform never reads.
  int Create(const stringEx& user, const stringEx& reserved1, const stringEx& reserved2,
             CPipe* stdoutPipe, CPipe* stdinPipe, const stringEx& cmdLine,
             const stringEx& workDir, const std::vector<stringEx>& env, int priorityClass,
             bool suspended, bool daemon) VN_THROWS(fileExp, procExp, abi::__forced_unwind&);
  int Create(const stringEx& user, const stringEx& reserved1, const stringEx& reserved2,
             CPipe* stdoutPipe, CPipe* stderrPipe, CPipe* stdinPipe, const stringEx& cmdLine,
             const stringEx& workDir, const std::vector<stringEx>& env, int priorityClass,
             bool suspended, bool daemon) VN_THROWS(fileExp, procExp, abi::__forced_unwind&);
  int Create(const stringEx& user, const stringEx& reserved1, const stringEx& reserved2,
             const stringEx& cmdLine, const stringEx& workDir,
             const std::vector<stringEx>& env, int priorityClass, bool suspended,
             bool daemon) VN_THROWS(procExp, abi::__forced_unwind&);
  int Create(CPipe* stdoutPipe, CPipe* stdinPipe, const stringEx& cmdLine,
             const stringEx& workDir, const std::vector<stringEx>& env, int priorityClass,
             bool suspended, bool daemon) VN_THROWS(fileExp, procExp, abi::__forced_unwind&);
  int Create(CPipe* stdoutPipe, CPipe* stderrPipe, CPipe* stdinPipe, const stringEx& cmdLine,
             const stringEx& workDir, const std::vector<stringEx>& env, int priorityClass,
             bool suspended, bool daemon) VN_THROWS(fileExp, procExp, abi::__forced_unwind&);
  int Create(const stringEx& cmdLine, const stringEx& workDir,
             const std::vector<stringEx>& env, int priorityClass, bool suspended,
             bool daemon) VN_THROWS(procExp, abi::__forced_unwind&);
  int Create(const wstringEx& user, const wstringEx& reserved1, const wstringEx& reserved2,
             CPipe* stdoutPipe, CPipe* stdinPipe, const wstringEx& cmdLine,
             const wstringEx& workDir, const std::vector<wstringEx>& env, int priorityClass,
             bool suspended, bool daemon) VN_THROWS(fileExp, procExp, abi::__forced_unwind&);
  int Create(const wstringEx& user, const wstringEx& reserved1, const wstringEx& reserved2,
             CPipe* stdoutPipe, CPipe* stderrPipe, CPipe* stdinPipe,
             const wstringEx& cmdLine, const wstringEx& workDir,
             const std::vector<wstringEx>& env, int priorityClass, bool suspended,
             bool daemon) VN_THROWS(fileExp, procExp, abi::__forced_unwind&);
  int Create(const wstringEx& user, const wstringEx& reserved1, const wstringEx& reserved2,
             const wstringEx& cmdLine, const wstringEx& workDir,
             const std::vector<wstringEx>& env, int priorityClass, bool suspended,
             bool daemon) VN_THROWS(procExp, abi::__forced_unwind&);
  int Create(CPipe* stdoutPipe, CPipe* stdinPipe, const wstringEx& cmdLine,
             const wstringEx& workDir, const std::vector<wstringEx>& env, int priorityClass,
             bool suspended, bool daemon) VN_THROWS(fileExp, procExp, abi::__forced_unwind&);
  int Create(CPipe* stdoutPipe, CPipe* stderrPipe, CPipe* stdinPipe, const wstringEx& cmdLine,
             const wstringEx& workDir, const std::vector<wstringEx>& env, int priorityClass,
             bool suspended, bool daemon) VN_THROWS(fileExp, procExp, abi::__forced_unwind&);
  int Create(const wstringEx& cmdLine, const wstringEx& workDir,
             const std::vector<wstringEx>& env, int priorityClass, bool suspended,
             bool daemon) VN_THROWS(procExp, abi::__forced_unwind&);

  // -- waiting: true once the process has ended or cannot be waited for --
  bool TryWait() VN_THROWS(procExp, abi::__forced_unwind&);
  bool Wait() VN_THROWS(procExp, abi::__forced_unwind&);
  // false when ms passed first; checks about every 10 ms.
  bool Wait(uint32_t ms) VN_THROWS(procExp, abi::__forced_unwind&);
  // The recorded exit code (128 + signal for a child ended by a signal);
  // procExp 15 while none is recorded.
  int32_t GetExitCode() VN_THROWS(procExp);
  // Nothing to wait for on this platform: only the handle is checked.
  bool WaitForReady() VN_THROWS(procExp);
  bool WaitForReady(uint32_t ms) VN_THROWS(procExp);
  bool WaitForReady(const CTime& deadline) VN_THROWS(procExp);

  // -- signals (kill once, never retried) --
  // false only for signal 0 to a process that no longer exists.
  bool SendSignal(int sig) VN_THROWS(procExp);
  bool Terminate() VN_THROWS(procExp);           // SIGKILL
  bool SuspendMainThread() VN_THROWS(procExp);   // SIGTSTP
  bool ResumeMainThread() VN_THROWS(procExp);    // SIGCONT
  void QueueSignal(int sig, const sigval& value) VN_THROWS(procExp);

  // -- scheduling: policy and priority class 0 (lowest) .. 6 (highest) --
  void SetSchedType(int policy) VN_THROWS(procExp);
  int GetSchedType() VN_THROWS(procExp);
  void SetPriority(int priorityClass) VN_THROWS(procExp);
  int GetPriority() VN_THROWS(procExp);

  // -- limits of the calling process only; -1 is no limit --
  void GetFileOpenLimits(int64_t& soft, int64_t& hard) VN_THROWS(procExp);
  void SetFileOpenLimits(int64_t soft, int64_t hard) VN_THROWS(procExp);
  void GetMemSizeLimits(int64_t& soft, int64_t& hard) VN_THROWS(procExp);
  void SetMemSizeLimits(int64_t soft, int64_t hard) VN_THROWS(procExp);
  // Both masks: every configured processor (nothing is asked of the system).
  void GetCpuAffinity(CPU_MASK& process, CPU_MASK& system) VN_THROWS(procExp);
  // With adjust, fits mask to the processors (an empty mask becomes all of
  // them); nothing is applied to the process.
  void SetCpuAffinity(CPU_MASK& mask, bool adjust) VN_THROWS(procExp);

  // -- modules: files mapped into the process (appended, ascending, once) --
  uint32_t EnumAllModules(std::vector<stringEx>& modules) VN_THROWS(procExp);
  uint32_t EnumModulesByWildcard(std::vector<stringEx>& modules, const stringEx& pattern,
                                 bool ignoreCase) VN_THROWS(procExp);
  uint32_t EnumModulesByRegex(std::vector<stringEx>& modules, const stringEx& pattern,
                              bool translate, bool ignoreCase) VN_THROWS(procExp);
  stringEx GetModuleFilePathByAny(const void* address) VN_THROWS(procExp);
  stringEx GetModuleFilePathByBase(const void* base) VN_THROWS(procExp);
  // -- processes of the system (appended) --
  static uint32_t EnumAllProc(std::vector<int>& pids) VN_THROWS(procExp);
  static uint32_t EnumProcByWildcard(std::vector<PROC_ENTRY>& procs, const stringEx& pattern,
                                     bool ignoreCase) VN_THROWS(procExp);
  static uint32_t EnumProcByRegex(std::vector<PROC_ENTRY>& procs, const stringEx& pattern,
                                  bool translate, bool ignoreCase) VN_THROWS(procExp);

  // -- queries --
  stringEx GetBinFilePath() VN_THROWS(procExp);
  // Bytes: peak and current size of the address space.
  void GetMemUsage(uint64_t& peak, uint64_t& current) VN_THROWS(procExp);
  // The calling process's times whatever the handle names; the first two
  // are always zero.
  void GetTimes(CTimeSpan* first, CTimeSpan* second, CTimeSpan* kernel, CTimeSpan* user)
      VN_THROWS(procExp);
  int GetPID() const VN_THROWS(procExp);
  int ToSysHandle() const VN_THROWS(procExp);
  void SetDynamicBoost(bool boost) VN_THROWS(procExp);
  bool GetDynamicBoost() VN_THROWS(procExp);
  void ShrinkMemUsage() VN_THROWS(procExp);
  // Arguments of the calling process separated by NUL; never throws.
  static stringEx GetCmdLine();
  static stringEx GetCurrentUserName() VN_THROWS(procExp);

 private:
  // The pid, or procExp 1 "CProcess::<member> - invalid object".
  int32_t _Pid(const char* member) const VN_THROWS(procExp);
  const IMPL::CProcRecord& _Rec(const char* member) const VN_THROWS(procExp);
  // Takes ownership of pidFd.
  void _Bind(int32_t pid, int pidFd, uint64_t entry, bool ref);
  void _Release();
  // kill through the record's pidfd when it has one.
  bool _Signal(const char* member, int sig, int code) VN_THROWS(procExp);

  IMPL::CProcRecord* m_pRec;
  int64_t* m_pnRefCount;
};

// ---------------------------------------------------------------------------
// Creation and child set-up
// ---------------------------------------------------------------------------

// Starts a child: priority class (-1 keeps it), working folder, daemon mode,
// pipes (made only when stdoutPipe and stdinPipe are both given; without a
// stderr pipe, standard error shares standard output's), a stopped start,
// environment strings, user, then the command line split by CCmdLineParser
// and run with execvp (never through a shell). Returns the child's pid
// without waiting for its exec; a suspended child is returned once it has
// stopped, so that a resume cannot come before the stop. No handle names
// the child: it is reaped as it ends, and its exit code is kept for the
// handles that Open bound to it while it ran. A child whose
// set-up or exec fails ends with status 255 and leaves one debug record in
// "util.process", written when this process learns of the child's end (a
// wait, an exit-code query, a release, the next creation). The child starts
// its program with default signal dispositions and an empty signal mask.
// It runs only async-signal-safe code: all look-ups and conversions happen
// here before the fork. A wide command line, folder, user or environment
// entry without an exact form in the system encoding is refused (procExp 2)
// before anything starts.
int PosixFork(const stringEx& cmdLine, const stringEx& workDir,
              const std::vector<stringEx>& env, int priorityClass, bool suspended,
              bool daemon, const stringEx& user, CPipe* stdoutPipe, CPipe* stderrPipe,
              CPipe* stdinPipe) VN_THROWS(pipeExp, procExp, abi::__forced_unwind&);
int PosixFork(const wstringEx& cmdLine, const wstringEx& workDir,
              const std::vector<wstringEx>& env, int priorityClass, bool suspended,
              bool daemon, const wstringEx& user, CPipe* stdoutPipe, CPipe* stderrPipe,
              CPipe* stdinPipe) VN_THROWS(pipeExp, procExp, abi::__forced_unwind&);

// dup2 (EINTR retried); the source stays open.
void PosixDupAndClose(int source, int target);
// Runs the calling process as the named user (groups, group id, user id).
void SwitchUser(const stringEx& user) VN_THROWS(procExp);
// Replaces the process image with the parser's records as argv (execvp);
// returns only by throwing.
void PosixExec(const CCmdLineParser& parser) VN_THROWS(procExp);

// Writes CTime::ZeroTime into each pointer given.
void GetProcessTimes(CTime* creation, CTime* kernel, CTime* user) VN_NOTHROW;
int GetCurrentProcessId() VN_NOTHROW;
void ExitProcessNow(int status) VN_NOTHROW __attribute__((noreturn));

// ---------------------------------------------------------------------------
// Signals and scheduling (free functions)
// ---------------------------------------------------------------------------

// kill once; false only for signal 0 to a missing process; else procExp
// with the caller's code.
bool PosixKill(int32_t pid, int sig, int code) VN_THROWS(procExp);
bool PosixProcessExists(int32_t pid) VN_NOTHROW;

void SetSchedParam(int pid, int policy, int priorityClass) VN_THROWS(procExp);
void GetSchedParam(int pid, int* policy, int* priorityClass) VN_THROWS(procExp);

// Fills each figure given: total physical memory in bytes (all bits set
// when unknown); the other three are always all bits set.
void GetPhysicalMemory(uint64_t* total, uint64_t* second, uint64_t* third,
                       uint64_t* fourth) VN_THROWS(procExp);

// ---------------------------------------------------------------------------
// /proc readers (fileExp comes from misc.h)
// ---------------------------------------------------------------------------
// (Linux layout: /proc/self, /proc/<pid>/maps and /proc/<pid>/exe.)

// One file-backed mapping of a process.
struct PROC_MAP_ENTRY {
  uint64_t m_nStart;  // first address
  uint64_t m_nEnd;    // address just past the mapping
  stringEx m_strPath;
};

// The whole file, read into a buffer of startSize bytes that doubles while
// the file fills it; fileExp 7 past 128 MiB. Open and read failures come as
// CSysFile throws them.
void ReadProcFile(stringEx& out, const stringEx& path, size_t startSize) VN_THROWS(fileExp);
void ReadProcFile(byteEx& out, const stringEx& path, size_t startSize) VN_THROWS(fileExp);
// The file-backed mappings of a process (pid 0: the calling one), in the
// order of its maps file.
void ReadProcMap(std::vector<PROC_MAP_ENTRY>& entries, int pid) VN_THROWS(fileExp);
// The link's target as an absolute path; a target longer than 1024 bytes is
// cut there without an error, and the cut text is what is resolved. fileExp
// 35 when readlink fails. A relative target is joined to the folder holding
// the link (the path's part up to its last "/"; the working folder for a
// path without "/"), then "." and ".." are folded as text, as
// CDir::ConvToFullPath does: a ".." after a linked folder, in the path or
// the target, steps back in the text, not out of the folder the link leads
// to. Neither the working folder nor PATH is searched, and nothing need be
// at the result. The dirExp of the path resolution comes out unchanged (hence
// ioExp, the common base).
void PosixReadLink(stringEx& target, const stringEx& path) VN_THROWS(ioExp);
// Arguments of the calling process separated by NUL (outer NUL and blanks
// trimmed); empty on any failure, the wide form also when the text has no
// exact wide form.
void GetProcCmdLine(stringEx& out) VN_NOTHROW;
void GetProcCmdLine(wstringEx& out) VN_NOTHROW;
// The running executable: the process's image link, else the first argument
// (or argv0) resolved against the working directory and PATH; empty when
// nothing is found.
stringEx GetSelfImagePath(const stringEx& argv0) VN_NOTHROW;
stringEx GetSelfImagePath(const char* argv0) VN_NOTHROW;

}  // namespace Vorn

#endif
