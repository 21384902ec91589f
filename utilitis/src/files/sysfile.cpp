// CSysFile: the counted descriptor handle, its open family and its release.
#include "files/files.h"
#include "files/dir_impl.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <exception>

namespace Vorn {

const ErrText IMPL::kFilesOpenErrs[] = {
    {ENOENT, "file dose not exists or can't be created"},
    {EIO, "stream io error"},
    {ENXIO, "the device associated with this special file does not exist, or fifo "
            "opened without reading peer"},
    {ENOMEM, "unable to allocate the necessary system resource"},
    {EACCES, "permission denied or confilct flags compination"},
    {EEXIST, "file already exists"},
    {ENOTDIR, "path is not a directory"},
    {EISDIR, "the file is a directory and write permission is specified"},
    {EINVAL, "invalid arguments or synchronized io for this file does not supported"},
    {ENFILE, "the maximum allowable number of files is currently open in the system"},
    {EMFILE, "the maximum file descriptors are currently open in the calling process"},
    {ETXTBSY, "try to open a pure procedure file that is being executed in writable mode"},
    {ENOSPC, "device or directory not ready file can not be created"},
    {EROFS, "open file in read-only media with write permission"},
    {EAGAIN, "the pseudo-terminal device is locked"},
    {ELOOP, "a loop exists in symbolic links, or too many level of links"},
    {ENAMETOOLONG, "file or path name is too long"},
    {EOVERFLOW, "file too big"},
    {0, nullptr}};

namespace {

const ErrText kFlockErrs[] = {
    {EWOULDBLOCK, "sharing mode conflict"},
    {ENOLCK, "sharing lock number exceed the system limit"},
    {0, nullptr}};

// The lock is taken as a step of the open: a cause flock's own texts do not
// name is told in the open's words.
const ErrText* ShareErrs(int err) {
  for (const ErrText* e = kFlockErrs; e->text; ++e)
    if (e->err == err) return kFlockErrs;
  return IMPL::kFilesOpenErrs;
}

const ErrText kEmptyErrs[] = {
    {EIO, "io error to the file system"},
    {EINVAL, "the file cannot be emptied through this descriptor"},
    {EPERM, "the file is append-only or immutable"},
    {0, nullptr}};

const ErrText kCloseErrs[] = {
    {EIO, "io error occurred"}, {EBADF, "invalid file descriptor"}, {0, nullptr}};

// The open of a FIFO or a device waits for the other party; the name is
// looked at only once an open was interrupted.
int OpenRetrying(int dir, const char* path, int flags, mode_t perm) {
  return RetryInterruptedIf([&] { return ::openat(dir, path, flags, perm); }, [&] {
    const int saved = errno;
    struct stat st;
    const bool waits =
        ::fstatat(dir, path, &st, 0) == 0 && IMPL::FilesModeMayWait(st.st_mode);
    errno = saved;
    return waits;
  });
}

// O_TRUNC's work once the share lock is held: only a regular file with
// bytes is emptied (open(2) leaves a FIFO or a terminal as it is, and a file
// just made is empty). A shared lock lets readers in beside it, so the cut
// is made under the exclusive one, shared again afterwards: a reader's
// lock refuses the open and nothing is emptied. Closes fd before it throws.
void EmptyOpened(int fd, uint32_t share, const char* path) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && (!S_ISREG(st.st_mode) || st.st_size == 0)) return;
  if (share == kShareRead) SetShareMode(fd, kShareExclusive, path);
  if (RetryInterrupted([&] { return ::ftruncate(fd, 0); }) == 0) {
    if (share == kShareRead) SetShareMode(fd, kShareRead, path);
    return;
  }
  const int err = errno;
  ::close(fd);
  throw IMPL::FilesSysError("PosixOpenFile", "failed empty the opened file", path, err,
                            kEmptyErrs, kSysFileErrOpen);
}

}  // namespace

// ---- free functions ---------------------------------------------------------

void SetShareMode(int fd, uint32_t share, const char* path) {
  int op;
  if (share == kShareRead)
    op = LOCK_SH | LOCK_NB;
  else if (share == kShareExclusive)
    op = LOCK_EX | LOCK_NB;
  else
    return;
  int rc = RetryInterrupted([&] { return ::flock(fd, op); });
  if (rc == 0) return;
  int err = errno;
  // File systems without flock: the file stays open, unlocked.
  if (err == EBADF || err == EINVAL || err == EOPNOTSUPP) return;
  ::close(fd);
  throw sysfileExp(CExpMsg("SetShareMode", "failed set file sharing mode")
                       .Add("file path", path)
                       .Add("sharing mode", share == kShareRead ? "shared" : "exclusive")
                       .AddSysError(err, ShareErrs(err))
                       .Str(),
                   kSysFileErrOpen);
}

int PosixOpenFile(const char* path, uint32_t access, uint32_t create, uint32_t share,
                  uint32_t perm, uint32_t extra) VN_THROWS(sysfileExp) {
  return IMPL::OpenFileAt(AT_FDCWD, path, path, access, create, share, perm, extra);
}

int IMPL::OpenFileAt(int dir, const char* path, const char* shown, uint32_t access,
                     uint32_t create, uint32_t share, uint32_t perm, uint32_t extra) {
  // Close-on-exec from the open itself: no window in which a child started by
  // another thread inherits the descriptor.
  const int flags = static_cast<int>(access | create) | O_CLOEXEC;
  // Nothing is emptied before its lock: an open the lock refuses must leave
  // the holder's bytes alone, so O_TRUNC waits until the lock is taken. A
  // read-only open the system would cut at the open, which no lock stops,
  // and its descriptor could not cut later: it is refused.
  if ((flags & O_TRUNC) && (flags & O_ACCMODE) == O_RDONLY)
    throw sysfileExp(CExpMsg("PosixOpenFile", "a read-only open cannot empty the file")
                         .Add("file path", shown)
                         .Str(),
                     kSysFileErrOpen);
  const bool locks = share == kShareRead || share == kShareExclusive;
  const bool emptyLater = locks && (flags & O_TRUNC);
  // Linux wants aligned buffers for direct i/o, which no caller promises, so
  // a direct-i/o request takes the buffered fallback at once.
  int fd = OpenRetrying(dir, path, emptyLater ? flags & ~O_TRUNC : flags,
                        static_cast<mode_t>(perm));
  if (fd >= 0 && (extra & O_DIRECT))
    IMPL::FilesDebugLog("util.sysfile",
                        "PosixOpenFile - failed set direct io (no buffer) access mode\n"
                        "  file path = %s\n",
                        shown);
  if (fd < 0) {
    int err = errno;
    throw sysfileExp(CExpMsg("PosixOpenFile", "failed open specified file")
                         .Add("file path", shown)
                         .AddSysError(err, IMPL::kFilesOpenErrs)
                         .Str(),
                     kSysFileErrOpen);
  }
  SetShareMode(fd, share, shown);
  if (emptyLater) EmptyOpened(fd, share, shown);
  return fd;
}

// ---- CSysFile -----------------------------------------------------------------

CSysFile::CSysFile() VN_NOTHROW : m_nFd(-1), m_pnRefCount(nullptr) {}

CSysFile::CSysFile(const CSysFile& other) VN_NOTHROW : m_nFd(other.m_nFd),
                                                        m_pnRefCount(other.m_pnRefCount),
                                                        m_strPath(other.m_strPath) {
  if (m_pnRefCount) __atomic_add_fetch(m_pnRefCount, 1, __ATOMIC_RELAXED);
}

CSysFile::CSysFile(const stringEx& name, uint32_t access, uint32_t share, uint32_t extra)
    VN_THROWS(sysfileExp)
    : m_nFd(-1), m_pnRefCount(nullptr), m_strPath(name) {
  Open(name, access, 0, share, 0666, extra);
}

CSysFile::~CSysFile() VN_DTOR_THROWS {
  m_strPath = stringEx();
  try {
    Release();
  } catch (const sysfileExp&) {
    if (!std::uncaught_exception()) throw;
  }
}

CSysFile& CSysFile::operator=(const CSysFile& other) VN_THROWS(sysfileExp) {
  if (this == &other) return *this;
  if (other.m_pnRefCount) __atomic_add_fetch(other.m_pnRefCount, 1, __ATOMIC_RELAXED);
  int64_t* count = other.m_pnRefCount;
  int64_t fd = other.m_nFd;
  stringEx path = other.m_strPath;
  try {
    Release();
  } catch (...) {
    // The old descriptor is gone either way; take the new one, then report.
    m_nFd = fd;
    m_pnRefCount = count;
    m_strPath = path;
    throw;
  }
  m_nFd = fd;
  m_pnRefCount = count;
  m_strPath = path;
  return *this;
}

// Drops this holder's reference; the last one closes the descriptor. The
// handle is left without a count; m_nFd is cleared only when it was closed.
void CSysFile::Release() {
  if (!m_pnRefCount) return;
  int64_t* count = m_pnRefCount;
  m_pnRefCount = nullptr;
  if (__atomic_sub_fetch(count, 1, __ATOMIC_ACQ_REL) == 0) {
    delete count;
    int fd = static_cast<int>(m_nFd);
    m_nFd = -1;
    __Close(fd);
  }
}

namespace IMPL {

const ErrText kFilesDupErrs[] = {
    {EBADF, "invalid file descriptor"},
    {EMFILE, "the number of file descriptors in use by this process would exceed"},
    {0, nullptr}};

int FilesDup(int fd) {
  int dup = RetryInterrupted([&] { return ::dup(fd); });
  return dup;
}

}  // namespace IMPL

void CSysFile::_ReleaseAndHold(int64_t fd) {
  try {
    Release();
  } catch (...) {
    m_pnRefCount = nullptr;
    m_nFd = fd;
    throw;
  }
  m_pnRefCount = nullptr;
  m_nFd = fd;
}

void CSysFile::Attach(int fd) {
  if (fd == m_nFd) {
    // The number was free again (a console or disclaimed descriptor closed
    // behind the handle's back): the new descriptor is ours to close.
    if (fd >= 0 && !m_pnRefCount) m_pnRefCount = new int64_t(1);
    return;
  }
  int64_t* count = fd >= 0 ? new int64_t(1) : nullptr;
  try {
    Release();
  } catch (...) {
    // The old descriptor failed to close: the handle is left closed, and the
    // new descriptor is not leaked.
    delete count;
    if (fd >= 0) ::close(fd);
    m_nFd = -1;
    m_pnRefCount = nullptr;
    throw;
  }
  m_pnRefCount = count;
  m_nFd = fd;
}

void CSysFile::__Close(int fd) VN_THROWS(sysfileExp) {
  if (fd < 0) return;
  // Linux releases the descriptor even when close fails with EINTR, so a
  // retry could close a descriptor another thread has just been given.
  if (::close(fd) == 0) return;
  int err = errno;
  if (err == EINTR) return;
  if (std::uncaught_exception()) return;
  throw sysfileExp(CExpMsg("CSysFile::__Close", "error close file descriptor")
                       .Add("sys error", static_cast<int64_t>(err))
                       .Add("error desc", CExpMsg::SysErrorDesc(err, kCloseErrs))
                       .Str(),
                   kSysFileErrClose);
}

void CSysFile::_OpenSys(const stringEx& sysName, bool makeFull, uint32_t access, uint32_t create,
                        uint32_t share, uint32_t perm, uint32_t extra) VN_THROWS(sysfileExp) {
  stringEx full = sysName;
  if (makeFull) {
    try {
      CDir::ConvToFullPath(full);
    } catch (const dirExp& e) {
      throw sysfileExp(CExpMsg("CSysFile::Open", "failed determine the file path to open")
                           // the label keeps the column of the handle's other messages
                           .Add("file name ", sysName)
                           .Nested(e)
                           .Str(),
                       kSysFileErrOpen);
    }
  }
  Attach(PosixOpenFile(full.c_str(), access, create, share, perm, extra));
  m_strPath = full;
}

void IMPL::AdoptOpenFile(CSysFile& file, int fd, const stringEx& path) {
  file.m_strPath = stringEx();
  file.Attach(fd);
  file.m_strPath = path;
}

// Each form lets go of the old name before converting the new one.
void CSysFile::Open(const stringEx& name, uint32_t access, uint32_t create, uint32_t share,
                    uint32_t perm, uint32_t extra) VN_THROWS(sysfileExp) {
  m_strPath = stringEx();
  _OpenSys(IMPL::FilesNarrowToSys(name), true, access, create, share, perm, extra);
}

void CSysFile::Open(const wstringEx& name, uint32_t access, uint32_t create, uint32_t share,
                    uint32_t perm, uint32_t extra) VN_THROWS(sysfileExp) {
  m_strPath = stringEx();
  _OpenSys(IMPL::FilesWideToSys(name), true, access, create, share, perm, extra);
}

void CSysFile::OpenPath(const stringEx& path, uint32_t access, uint32_t create,
                        uint32_t share, uint32_t perm, uint32_t extra) VN_THROWS(sysfileExp) {
  m_strPath = stringEx();
  _OpenSys(IMPL::FilesNarrowToSys(path), false, access, create, share, perm, extra);
}

void CSysFile::OpenPath(const wstringEx& path, uint32_t access, uint32_t create,
                        uint32_t share, uint32_t perm, uint32_t extra) VN_THROWS(sysfileExp) {
  m_strPath = stringEx();
  _OpenSys(IMPL::FilesWideToSys(path), false, access, create, share, perm, extra);
}

void CSysFile::Open(int consoleType) VN_THROWS(sysfileExp) {
  m_strPath = stringEx();
  if (consoleType >= kConsoleIn && consoleType <= kConsoleErr) {
    if (m_nFd != consoleType) {
      _ReleaseAndHold(consoleType);
    } else if (m_pnRefCount && __atomic_load_n(m_pnRefCount, __ATOMIC_ACQUIRE) == 1) {
      // Sole holder of this very descriptor: stop owning it.
      delete m_pnRefCount;
      m_pnRefCount = nullptr;
    }
    return;
  }
  if (m_nFd != -1) _ReleaseAndHold(-1);
  char what[48];
  snprintf(what, sizeof what, "unknown console type: %d", consoleType);
  throw sysfileExp(CExpMsg("CSysFile::Open", what).Str(), kSysFileErrOpen);
}

void CSysFile::Close() VN_THROWS(sysfileExp) {
  m_strPath = stringEx();
  if (m_nFd != -1) _ReleaseAndHold(-1);
}

int CSysFile::Disclaim() VN_THROWS(sysfileExp) {
  if (!m_pnRefCount || __atomic_load_n(m_pnRefCount, __ATOMIC_ACQUIRE) != 1)
    throw sysfileExp(CExpMsg("CSysFile::Disclaim", "ownership check failed").Str(),
                     kSysFileErrDisclaim);
  delete m_pnRefCount;
  m_pnRefCount = nullptr;
  return static_cast<int>(m_nFd);
}

CSysFile CSysFile::Duplicate() const VN_THROWS(sysfileExp) {
  int fd = IMPL::FilesDup(static_cast<int>(m_nFd));
  if (fd < 0)
    throw IMPL::FilesSysError("CSysFile::Duplicate", "failed duplicate file descriptor",
                              m_strPath, errno, IMPL::kFilesDupErrs, kSysFileErrDup);
  CSysFile dup;
  dup.m_nFd = fd;
  dup.m_pnRefCount = new int64_t(1);
  dup.m_strPath = m_strPath;
  return dup;
}

stringEx CSysFile::GetPath() const VN_NOTHROW { return m_strPath; }

}  // namespace Vorn
