// The steps every named object shares: its system name, the check of what
// was opened, and the kernel's byte locks.
#include "ipc/ipc.h"
#include "ipc/ipc_impl.h"
#include "misc/misc.h"   // the refusing wide-to-system conversion
#include "sync/sync_impl.h"
#include "time/time.h"   // start-up: counts a CTimeInit, as the module's other units do

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Vorn {
namespace IMPL {

namespace {

const ErrText kOfdErrs[] = {{EBADF, "invalid descriptor"},
                            {EINVAL, "the system does not support these locks"},
                            {ENOLCK, "too many locks"},
                            {0, nullptr}};

int OfdCall(int fd, int cmd, off_t at, short type) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  return fcntl(fd, cmd, &fl);
}

[[noreturn]] void ThrowOfd(const char* where, const char* what, int err, uint32_t code) {
  throw mutexExp(CExpMsg(where, what).AddSysError(err, kOfdErrs).Str(), code);
}

}  // namespace

const ErrText kNulNameErrs[] = {{EINVAL, "the name holds a NUL"}, {0, nullptr}};

bool PrepareSysName(stringEx& name) VN_NOTHROW {
  stringEx whole;
  if (!name.terminated_name(whole)) return false;
  stringEx sys;
  sys.reserve(whole.size() + 2);
  if (whole.empty() || whole[0] != '/') sys.append(1, '/');
  sys.append(whole.data(), whole.size());
  name = sys;
  return true;
}

bool WideSysName(const wchar_t* name, stringEx& out) {
  return WCToSysExact(wstringEx(name), out);
}

const ErrText kForeignErrs[] = {{EPERM, "the object belongs to another user"},
                                {EINVAL, "the object is no regular file"},
                                {EMLINK, "the object has a second name (a hard link)"},
                                {ELOOP, "the name is a symbolic link"},
                                {ENXIO, "the object is no regular file (a FIFO without a reader, a socket)"},
                                {ESTALE, "the name was replaced while it was opened"},
                                {0, nullptr}};

int ForeignObject(int fd) VN_NOTHROW {
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (st.st_uid != geteuid()) return EPERM;
  // 0 is a name removed since the open: what to do is the caller's.
  return st.st_nlink > 1 ? EMLINK : 0;
}

int KeepCallersFlags(int fd, int callersFlags) VN_NOTHROW {
  if (callersFlags & O_NONBLOCK) return 0;
  const int now = fcntl(fd, F_GETFL);
  if (now == -1 || fcntl(fd, F_SETFL, now & ~O_NONBLOCK) == -1) return errno;
  return 0;
}

bool OfdLock(int fd, off_t at, short type, uint32_t ms, const char* where)
    VN_THROWS(mutexExp, abi::__forced_unwind&) {
  if (ms == 0xFFFFFFFFu) {
    // A wait on another party: an interruption waits again.
    if (RetryInterruptedWait([&] { return OfdCall(fd, F_OFD_SETLKW, at, type); }) == 0) return true;
    ThrowOfd(where, "failed lock", errno, kMutexErrLock);
  }
  // No timed form in the kernel: tries with pauses that grow, each cut to
  // what is left of the count.
  const Budget budget(ms);
  uint32_t pause = 1;
  for (;;) {
    if (RetryInterrupted([&] { return OfdCall(fd, F_OFD_SETLK, at, type); }) == 0) return true;
    const int err = errno;
    if (err != EAGAIN && err != EACCES) ThrowOfd(where, "failed lock", err, kMutexErrLock);
    const uint32_t left = budget.Left();
    if (left == 0) return false;
    SleepMilliseconds(left < pause ? left : pause);
    if (pause < kOfdPollMaxMs) pause *= 2;
  }
}

void OfdUnlock(int fd, off_t at, const char* where) VN_THROWS(mutexExp) {
  if (RetryInterrupted([&] { return OfdCall(fd, F_OFD_SETLK, at, F_UNLCK); }) != 0)
    ThrowOfd(where, "failed unlock", errno, kMutexErrUnlock);
}

}  // namespace IMPL
}  // namespace Vorn
