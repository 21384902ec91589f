// CSysFile input and output: one system call per member, short counts
// handed back to the caller.
#include "files/files.h"

#include <errno.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace Vorn {

namespace {

// Maps errno values to the text that AddSysError reports for a failed read; the {0, nullptr} entry
// ends the table, so every table here must keep it last.
const ErrText kReadErrs[] = {
    {EIO, "physical io error, or background process attempt to read from console terminal"},
    {ENXIO, "device not exist, or the request was outside the capabilities of the device"},
    {EBADF, "invalid file descriptor"},
    {ENOMEM, "insufficient memory was available to fulfill the request"},
    {EISDIR, "the file refers to a directory"},
    {EINVAL, "the stream is linked (directly or indirectly) downstream from a multiplexer"},
    {EAGAIN, "the thread would be delayed in non block mode"},
    {ENOBUFS, "insufficient resources were available in the system to perform the operation"},
    {EOVERFLOW, "offset or length is out-of-range"},
    {EBADMSG, "reading control message on a stream file"},
    {0, nullptr}};

// Write failures use this table; EPIPE is also checked on its own in FilesWriteError to choose the
// error code.
const ErrText kWriteErrs[] = {
    {EIO, "physical io error, or background process attempt to write to its console terminal"},
    {ENXIO, "device not exist, or the request was outside the capabilities of the device"},
    {EBADF, "invalid file descriptor"},
    {ENOMEM, "insufficient memory was available to fulfill the request"},
    {EINVAL, "the stream is linked (directly or indirectly) downstream from a multiplexer"},
    {EFBIG, "no room for write, or offset out-of-range"},
    {ENOSPC, "there was no free space remaining on the device containing the file"},
    {EPIPE, "error writing pipe, pipe has been broken"},
    {ERANGE, "the transfer request size was outside the range supported by the streams file"},
    {EAGAIN, "the thread would be delayed in non block mode"},
    {ENOBUFS, "insufficient resources were available in the system to perform the operation"},
    {0, nullptr}};

// Descriptions for ftruncate failures in ResizeToCurrentPos, ended by the same {0, nullptr}
// sentinel.
const ErrText kResizeErrs[] = {
    {EIO, "io error to the file system"},
    {EBADF, "invalid file descriptor"},
    {EINVAL, "invalid size or there is no write permission"},
    {EFBIG, "size too big"},
    {EROFS, "the file resides on a read-only file system"},
    {0, nullptr}};

// Descriptions for fsync failures in Flush.
const ErrText kFlushErrs[] = {
    {EIO, "io error occurred to the file system"},
    {EBADF, "invalid file descriptor"},
    {EINVAL, "the file is not support this operation"},
    {EFBIG, "size too big"},
    {0, nullptr}};

// Descriptions for lseek failures, looked up in SeekFd through CExpMsg::SysErrorDesc rather than
// AddSysError.
const ErrText kSeekErrs[] = {
    {EBADF, "invalid file descriptor"},
    {EINVAL, "invalide argument, or the resulting file offset would be negative for the file"},
    {ESPIPE, "the fildes argument is associated with a pipe, fifo, or socket"},
    {EOVERFLOW, "the new file offset is too big"},
    {0, nullptr}};

}  // namespace

// Builds and returns the exception rather than throwing it, so each caller throws at its own site
// with its own code; the message carries where, what, the path and the errno text from table.
sysfileExp IMPL::FilesSysError(const char* where, const char* what, const stringEx& path,
                               int err, const ErrText* table, uint32_t code) {
  return sysfileExp(
      CExpMsg(where, what).Add("file path", path).AddSysError(err, table).Str(), code);
}

// Starts a write-failure message with the path only; FilesWriteError appends the system error to
// it.
CExpMsg FilesWriteMsg(const stringEx& path) {
  CExpMsg m("CSysFile::Write", "failed writing file");
  m.Add("file path", path);
  return m;
}

CExpMsg IMPL::FilesReadMsg(const stringEx& path) {
  CExpMsg m("CSysFile::Read", "failed reading file");
  m.Add("file path", path);
  return m;
}

sysfileExp FilesWriteError(const stringEx& path, int err) {
  // A broken pipe gets its own code so a caller can tell a closed reader from other write
  // failures; every other errno maps to kSysFileErrWrite.
  return sysfileExp(FilesWriteMsg(path).AddSysError(err, kWriteErrs).Str(),
                    err == EPIPE ? kSysFileErrBrokenPipe : kSysFileErrWrite);
}

sysfileExp IMPL::FilesReadError(const stringEx& path, int err) {
  return sysfileExp(IMPL::FilesReadMsg(path).AddSysError(err, kReadErrs).Str(), kSysFileErrRead);
}

namespace {
// A file's seeks name it (path given), as its reads and writes do: a FIFO
// or a socket refused for want of a position is known by its name.
int64_t SeekFd(int fd, int64_t offset, int origin, const stringEx* path) {
  // lseek returns the resulting offset, so a seek of 0 from SEEK_CUR reads the position without
  // moving it.
  off_t pos = ::lseek(fd, static_cast<off_t>(offset), origin);
  if (pos == static_cast<off_t>(-1)) {
    // errno is captured before the message is built, because that work could change it.
    int err = errno;
    CExpMsg m("PosixSeekFile", "error seek file pointer");
    // PosixSeekFile passes no path, and then the message simply has no file path entry.
    if (path) m.Add("file path", *path);
    throw sysfileExp(m.Add("sys error", static_cast<int64_t>(err))
                         .Add("error desc", CExpMsg::SysErrorDesc(err, kSeekErrs))
                         .Str(),
                     kSysFileErrSeek);
  }
  return static_cast<int64_t>(pos);
}
}  // namespace

// Seeks a bare descriptor and returns the new offset; failures throw kSysFileErrSeek.
int64_t PosixSeekFile(int fd, int64_t offset, int origin) VN_THROWS(sysfileExp) {
  return SeekFd(fd, offset, origin, nullptr);
}

// Chooses what retry an interrupted read or write is owed: kRetryBounded by default, kRetryWait
// for modes FilesModeMayWait accepts, and kRetryNone for the process's own terminal used from a
// background group.
InterruptedRetry IMPL::FilesRetryOf(int fd, bool writing) {
  // fstat and the terminal queries can overwrite errno, and the caller reads errno after the retry
  // loop, so it is restored at the end.
  const int saved = errno;
  InterruptedRetry owed = kRetryBounded;
  struct stat st;
  if (::fstat(fd, &st) == 0 && FilesModeMayWait(st.st_mode)) {
    owed = kRetryWait;
    // Only the process's own terminal stops a background group's call:
    // tcgetpgrp fails on another's slave side, but answers for a master,
    // which stops no one, with its slave's group; the session tells them
    // apart. 0 is a terminal without a foreground group.
    const pid_t foreground = S_ISCHR(st.st_mode) ? ::tcgetpgrp(fd) : -1;
    // foreground > 0 excludes both -1 (not a character device, or tcgetpgrp failed) and 0.
    if (foreground > 0 && foreground != ::getpgrp() && ::tcgetsid(fd) == ::getsid(0)) {
      struct termios t;
      // A background read always counts; a background write counts only when TOSTOP is set. If
      // tcgetattr fails, kRetryWait stays.
      if (!writing || (::tcgetattr(fd, &t) == 0 && (t.c_lflag & TOSTOP))) owed = kRetryNone;
    }
  }
  errno = saved;
  return owed;
}

// A read or write of a pipe, FIFO, socket or terminal waits for the other
// end; one of the process's terminal from the background does not.
size_t CSysFile::Read(void* buffer, size_t count) VN_THROWS(sysfileExp) {
  const int fd = static_cast<int>(m_nFd);
  // FilesRetryOf is asked only when read was interrupted; errno is then still read's own.
  ssize_t n = RetryInterruptedIf([&] { return ::read(fd, buffer, count); },
                                 [&] { return IMPL::FilesRetryOf(fd, false); });
  if (n < 0) throw IMPL::FilesReadError(m_strPath, errno);
  // A short count or 0 is returned as is; looping to fill the buffer is the caller's job.
  return static_cast<size_t>(n);
}

size_t CSysFile::Write(const void* data, size_t count) VN_THROWS(sysfileExp) {
  const int fd = static_cast<int>(m_nFd);
  ssize_t n = RetryInterruptedIf([&] { return ::write(fd, data, count); },
                                 [&] { return IMPL::FilesRetryOf(fd, true); });
  // errno is read right away, before anything else can change it.
  if (n < 0) throw FilesWriteError(m_strPath, errno);
  return static_cast<size_t>(n);
}

int64_t CSysFile::GetPosition() VN_THROWS(sysfileExp) {
  return SeekFd(static_cast<int>(m_nFd), 0, SEEK_CUR, &m_strPath);
}

void CSysFile::SeekFromBegin(const int64_t& offset) VN_THROWS(sysfileExp) {
  SeekFd(static_cast<int>(m_nFd), offset, SEEK_SET, &m_strPath);
}

void CSysFile::SeekFromCurrent(const int64_t& offset) VN_THROWS(sysfileExp) {
  SeekFd(static_cast<int>(m_nFd), offset, SEEK_CUR, &m_strPath);
}

void CSysFile::SeekFromEnd(const int64_t& offset) VN_THROWS(sysfileExp) {
  SeekFd(static_cast<int>(m_nFd), offset, SEEK_END, &m_strPath);
}

// Saves the position, seeks to the end, and seeks back. A file of 100 bytes read up to 10 returns
// 100 and is left at 10. If the end seek throws, nothing has moved yet.
int64_t CSysFile::GetSize() VN_THROWS(sysfileExp) {
  const int fd = static_cast<int>(m_nFd);
  int64_t pos = SeekFd(fd, 0, SEEK_CUR, &m_strPath);
  int64_t size = SeekFd(fd, 0, SEEK_END, &m_strPath);
  SeekFd(fd, pos, SEEK_SET, &m_strPath);
  return size;
}

// Sets the file's length to the current offset, so at position 40 the file becomes exactly 40
// bytes, whether it was longer or shorter.
void CSysFile::ResizeToCurrentPos() VN_THROWS(sysfileExp) {
  int64_t pos = GetPosition();
  int rc = RetryInterrupted(
      [&] { return ::ftruncate(static_cast<int>(m_nFd), static_cast<off_t>(pos)); });
  if (rc < 0) {
    int err = errno;
    throw sysfileExp(
        CExpMsg("CSysFile::ResizeToCurrentPos", "failed set the size of shared memory object")
            .Add("file path", m_strPath)
            .Add("resize to", pos)
            .AddSysError(err, kResizeErrs)
            .Str(),
        kSysFileErrTruncate);
  }
}

void CSysFile::Flush() VN_THROWS(sysfileExp) {
  // fsync is retried when interrupted; any other failure throws kSysFileErrFlush.
  int rc = RetryInterrupted([&] { return ::fsync(static_cast<int>(m_nFd)); });
  if (rc < 0) {
    int err = errno;
    throw IMPL::FilesSysError("CSysFile::Flush", "failed flush the file", m_strPath, err,
                              kFlushErrs, kSysFileErrFlush);
  }
}

}  // namespace Vorn
