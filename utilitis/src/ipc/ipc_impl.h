// Internal: the steps every named object shares.
#ifndef VORN_IPC_IPC_IMPL_H
#define VORN_IPC_IPC_IMPL_H

#include "ipc/ipc.h"
#include "sync/sync_impl.h"

#include <fcntl.h>
#include <sys/types.h>

namespace Vorn {
namespace IMPL {

// A named object's name as the system takes it: an owned copy, terminated
// at its length (a slice's text goes on past its end), with the leading
// "/" the system wants. False, errno EINVAL and name untouched, when it
// holds a NUL, where the system would end it.
bool PrepareSysName(stringEx& name) VN_NOTHROW;
extern const ErrText kNulNameErrs[];
// A wide name in the system encoding; false when it does not convert
// exactly (two names must never reach one object).
bool WideSysName(const wchar_t* name, stringEx& out);
// Polls (1 ms sleeps) until ready() answers true; false once ms have
// passed, by the clock, however long each sleep took. For a block that its
// creator sets up after creating it.
template <class F>
bool PollUntil(F ready, uint32_t ms) {
  const Budget budget(ms);
  for (;;) {
    if (ready()) return true;
    if (budget.Left() == 0) return false;
    SleepMilliseconds(1);
  }
}
// How long an opener waits for a named object's creator to set it up.
enum : uint32_t { kSetUpWaitMs = 10000 };

// What a named object trusts of the object it opened: a regular object of
// the caller's own (effective) user, which no other user can have made,
// truncated or written, and under one name only (a hard link gives the
// caller's own file a second name, which its remover would not remove). 0
// when it is, else the errno to report: EPERM another owner, EINVAL no
// regular object, EMLINK a second name; kForeignErrs says each, and ELOOP,
// a symbolic link under the name, and ENXIO, a FIFO without a reader under
// it, which the open refused (write-only, not waiting).
int ForeignObject(int fd) VN_NOTHROW;
extern const ErrText kForeignErrs[];
// Open flags that never wait: an open for reading or writing alone of a
// FIFO under the name would wait for its other end before anything could
// look at what was opened. Once it is found regular, KeepCallersFlags
// clears O_NONBLOCK again unless the caller's own flags held it (0, or the
// errno of fcntl).
inline int NoWaitFlags(int flags) { return flags | O_NONBLOCK; }
int KeepCallersFlags(int fd, int callersFlags) VN_NOTHROW;
// Mode of a new named object: its owner's only, whatever the umask.
enum : mode_t { kNamedMode = 0600 };

// Locks of one byte at "at" of fd's open file description (the kernel
// drops them when the description's last descriptor closes, so also when
// its process dies). type is F_RDLCK (shared) or F_WRLCK; ms as sync.h
// says (0 one attempt, 0xFFFFFFFF no limit); a timed wait polls with
// pauses that grow to kOfdPollMaxMs and never passes its deadline. False
// when the time ran out; an error is thrown as mutexExp from where.
enum : uint32_t { kOfdPollMaxMs = 8 };
bool OfdLock(int fd, off_t at, short type, uint32_t ms, const char* where)
    VN_THROWS(mutexExp, abi::__forced_unwind&);
void OfdUnlock(int fd, off_t at, const char* where) VN_THROWS(mutexExp);

}  // namespace IMPL
}  // namespace Vorn

#endif
