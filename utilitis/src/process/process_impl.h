// Internal: the platform layer of the process module (what the handle
// records hold, pidfds, the priority mapping, /proc paths).
#ifndef VORN_PROCESS_PROCESS_IMPL_H
#define VORN_PROCESS_PROCESS_IMPL_H

#include "process/process.h"

#include <errno.h>

namespace Vorn {

// ---------------------------------------------------------------------------
// Platform layer of the module
// ---------------------------------------------------------------------------
namespace IMPL {
// What the copies of one handle share: the pid, the process it was bound
// to, and the exit-table entry of that process when it is a table child.
struct CProcRecord {
  int32_t m_nPid;
  int m_fdPid;        // pidfd; -1 none (the caller itself, or no pidfds);
                      // kPidGone: the pid named no process when bound
  uint64_t m_nEntry;  // 0: no entry; the only entry the handle consults
  bool m_bRef;        // holds one of the entry's references
  // Without a pidfd, a process the handle was bound to by Open or Attach:
  // its start time then, which a later owner of the pid does not share.
  bool m_bStart;
  uint64_t m_nStart;
};
const int kPidGone = -2;

// Lets a member act on the record's process by pid and never on a later
// owner of the pid: a table child is kept from being reaped meanwhile, any
// other process is checked through its pidfd.
class COwnPid {
 public:
  explicit COwnPid(const CProcRecord& rec) VN_THROWS(syncExp);
  ~COwnPid() VN_NOTHROW;
  // Before the member acts and, for a read, once more after it: false when
  // the process has ended (or the pid named none when bound).
  bool Own() const VN_NOTHROW;

 private:
  COwnPid(const COwnPid&) = delete;
  COwnPid& operator=(const COwnPid&) = delete;
  const CProcRecord& m_rec;
  bool m_bPinned;
  bool m_bOwn;
};
// The start time of the process with pid (/proc/<pid>/stat, field 22, in
// clock ticks since boot); false when there is none.
bool StartTimeOf(int32_t pid, uint64_t& start) VN_NOTHROW;
// False when the record names a process by start time and the pid's
// process now is another one (or none).
bool SameStart(const CProcRecord& rec) VN_NOTHROW;
// What a member that found its process ended throws or nests: the
// existence probe's failure (ESRCH) with the member's code.
procExp ProcessGone(int32_t pid, int code);

// Priority classes 0..6 against real-time priorities and nice values.
int PriorityForClass(int priorityClass, int minPri, int maxPri) VN_NOTHROW;
int ClassFromPriority(int priority, int minPri, int maxPri) VN_NOTHROW;
int NiceForClass(int priorityClass) VN_NOTHROW;
int ClassFromNice(int nice) VN_NOTHROW;
// Exit code of a wait status: the exit status, or 128 + the signal.
int32_t ExitCodeOfStatus(int status) VN_NOTHROW;
// The exit table when it has been built, else null.
CExitTbl* PeekExitTbl() VN_NOTHROW;
// A pidfd for pid (close-on-exec); -1 when pidfds are not available, and
// kPidGone when pid names no process.
int OpenPidFd(int32_t pid) VN_NOTHROW;
bool PidFdsAvailable() VN_NOTHROW;
// Lets tests run the path of kernels without pidfds.
void SetPidfdsAllowed(bool allowed) VN_NOTHROW;
// True when the record's table child is known to have ended.
bool RecordEnded(const CProcRecord& rec) VN_THROWS(syncExp);
// Blocks until the process of the record has ended (or is not waitable).
void WaitUntilEnded(const CProcRecord& rec) VN_NOTHROW;
// Until the child stops or ends (a suspended start).
void WaitUntilStopped(int32_t pid, int pidFd) VN_NOTHROW;
// The policy without Linux's reset-on-fork flag.
int PlainPolicy(int policy) VN_NOTHROW;
// errno texts of the scheduling calls (also used by the child's set-up).
extern const ErrText g_schedGetErrs[];
extern const ErrText g_schedSetErrs[];
extern const ErrText g_schedRangeErrs[];
// "/proc/<pid>/<name>" for the names of the FreeBSD layout the library was
// written against ("map", "file", "status", "cmdline"), in Linux's: "maps",
// "exe"; pid 0 is the calling process ("self").
stringEx ProcFilePath(int32_t pid, const char* name);
// One line of a Linux maps file: false for a line without a file path
// (anonymous memory, "[heap]"...); the path is the text after the fifth
// field, so a path with blanks stays whole.
bool ParseMapsLine(const stringEx& line, uint64_t& start, uint64_t& end, stringEx& path);
// The file-backed mappings as the maps file spells them: ReadProcMap
// without the path conversion.
void ReadRawProcMap(std::vector<PROC_MAP_ENTRY>& entries, int32_t pid) VN_THROWS(fileExp);
// A call that gives its error as its result (getpwnam_r, getpwuid_r): made
// again while interrupted, within RetryInterrupted's bound; its last result.
template <class Call>
int RetryInterruptedResult(Call call) {
  return RetryInterrupted(
      [&] {
        const int e = call();
        if (e != 0) errno = e;
        return e;
      },
      [](int e) { return e != 0; });
}

}  // namespace IMPL

}  // namespace Vorn

#endif
