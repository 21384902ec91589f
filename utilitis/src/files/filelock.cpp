// Byte-range record locks of CSysFile (fcntl; they belong to the process).
#include "files/files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>

namespace Vorn {

namespace {

// Texts that AddSysError attaches for the errno of a failed lock request; a {0, nullptr} row ends
// each table. EACCES and EAGAIN have no row, as PosixLockFile turns them into false before any
// text is needed.
const ErrText kLockErrs[] = {
    {EBADF, "invalid file descriptor or wrong access mode, or the open mode does not match "
            "the lock type"},
    {EDEADLK, "deadlock detected"},
    {EINVAL, "invalid arguments or file does not support locking"},
    {ENOLCK, "lock number exceed the system limit"},
    {EOVERFLOW, "offset out-of-range"},
    {0, nullptr}};

// The unlock's texts; EDEADLK has no row, since only a lock request may be refused for a deadlock.
const ErrText kUnlockErrs[] = {
    {EBADF, "invalid file descriptor or wrong access mode"},
    {EINVAL, "invalid arguments"},
    {ENOLCK, "lock number exceed the system limit"},
    {EOVERFLOW, "offset out-of-range"},
    {0, nullptr}};

// Returns 0 when fcntl succeeds, else its errno. The range is counted from the start of the file
// (SEEK_SET), so start is an absolute offset. The struct is zeroed first, so fields fcntl reads
// but this code does not set hold zero.
int SetLock(int fd, int cmd, const int64_t& start, const int64_t& length, int16_t type) {
  struct flock req;
  memset(&req, 0, sizeof(req));
  req.l_type = type;
  req.l_whence = SEEK_SET;
  req.l_start = static_cast<off_t>(start);
  req.l_len = static_cast<off_t>(length);
  // A waiting lock request waits for the holder, however long it takes.
  auto call = [&] { return ::fcntl(fd, cmd, &req); };
  // Only a waiting request for a read or write lock takes the unbounded retry; a non-waiting
  // request and every unlock, even one sent as F_SETLKW, take the bounded RetryInterrupted.
  int rc = cmd == F_SETLKW && type != F_UNLCK ? RetryInterruptedWait(call)
                                               : RetryInterrupted(call);
  return rc < 0 ? errno : 0;
}

}  // namespace

// Three outcomes: true when the lock is taken; false for EACCES or EAGAIN, which a non-waiting
// F_SETLK gives for a conflicting lock of another process; any other errno throws kSysFileErrLock
// naming the range.
bool PosixLockFile(int fd, const int64_t& start, const int64_t& length, int16_t type,
                   bool wait) VN_THROWS(sysfileExp) {
  int err = SetLock(fd, wait ? F_SETLKW : F_SETLK, start, length, type);
  if (err == 0) return true;
  if (err == EACCES || err == EAGAIN) return false;
  throw sysfileExp(CExpMsg("PosixLockFile", "failed lock file")
                       .Add("from", start)
                       .Add("length", length)
                       .AddSysError(err, kLockErrs)
                       .Str(),
                   kSysFileErrLock);
}

// No false case: every failure of the unlock throws kSysFileErrUnlock.
void PosixUnlockFile(int fd, const int64_t& start, const int64_t& length)
    VN_THROWS(sysfileExp) {
  int err = SetLock(fd, F_SETLKW, start, length, F_UNLCK);
  if (err == 0) return;
  throw sysfileExp(CExpMsg("PosixUnlockFile", "failed unlock file")
                       .Add("from", start)
                       .Add("length", length)
                       .AddSysError(err, kUnlockErrs)
                       .Str(),
                   kSysFileErrUnlock);
}

// Uses the waiting form, so it returns only once the lock is granted, or throws; the true result
// is dropped.
void CSysFile::Lock(const int64_t& start, const int64_t& length, int16_t type)
    VN_THROWS(sysfileExp) {
  PosixLockFile(static_cast<int>(m_nFd), start, length, type, true);
}

bool CSysFile::TryLock(const int64_t& start, const int64_t& length, int16_t type)
    VN_THROWS(sysfileExp) {
  return PosixLockFile(static_cast<int>(m_nFd), start, length, type, false);
}

// Releases this process's locks in the range; fcntl splits a larger lock that covers only part of
// it.
void CSysFile::Unlock(const int64_t& start, const int64_t& length) VN_THROWS(sysfileExp) {
  PosixUnlockFile(static_cast<int>(m_nFd), start, length);
}

}  // namespace Vorn
