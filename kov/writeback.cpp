// A file's new content written from pieces: runs of its old bytes (held in
// memory, never read back) and the texts between them, so no second copy of
// the whole content is built. The guarantees are those of the whole-file
// write: room reserved before a byte changes, the same inode and links, an
// exclusive lock that does not wait.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "kov/kov.h"

namespace Kov {

namespace {

void TruncateTo(int fd, int64_t size) {
  while (::ftruncate(fd, static_cast<off_t>(size)) < 0 && errno == EINTR) {
  }
}

Vorn::sysfileExp NotRegular(const Vorn::stringEx& path) {
  return Vorn::sysfileExp(Vorn::CExpMsg("CSysFile::Write", "failed writing file")
                              .Add("file path", path)
                              .Add("error desc",
                                   "not a regular file: only regular files are written whole")
                              .Str(),
                          Vorn::kSysFileErrWrite);
}

Vorn::sysfileExp NoMoreBytes(const Vorn::stringEx& path, uint64_t done, uint64_t size) {
  return Vorn::sysfileExp(Vorn::CExpMsg("CSysFile::Write", "failed writing file")
                              .Add("file path", path)
                              .AddU("written", done)
                              .AddU("to write", size)
                              .Add("error desc", "the file accepted no more bytes")
                              .Str(),
                          Vorn::kSysFileErrWrite);
}

}  // namespace

void WritePieces(const Vorn::stringEx& path, uint64_t size, PieceSource& src) {
  Vorn::CSysFile f;
  f.Open(path, O_WRONLY | O_NONBLOCK, O_CREAT, Vorn::kShareExclusive, 0666, 0);
  const int fd = f.GetFd();
  struct stat st;
  if (::fstat(fd, &st) != 0) throw Vorn::FilesWriteError(f.GetPath(), errno);
  if (!S_ISREG(st.st_mode)) throw NotRegular(f.GetPath());
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl != -1 && (fl & O_NONBLOCK)) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  const int64_t oldSize = static_cast<int64_t>(st.st_size);

  // A full device fails here, with the old content intact.
  const int err = Vorn::ReserveFileSpace(fd, 0, static_cast<int64_t>(size));
  if (err != 0 && err != EOPNOTSUPP) {
    struct stat now;
    if (::fstat(fd, &now) == 0 && now.st_size != oldSize) TruncateTo(fd, oldSize);
    throw Vorn::FilesWriteError(f.GetPath(), err);
  }

  // Batches of pieces, each written with one call where the system takes it.
  const int kBatch = 1024;   // IOV_MAX on Linux
  struct iovec iov[kBatch];
  uint64_t done = 0;
  bool more = true;
  try {
    while (more) {
      int n = 0;
      while (n < kBatch && (more = src.Next(iov[n].iov_base, iov[n].iov_len)))
        if (iov[n].iov_len) ++n;
      struct iovec* v = iov;
      while (n > 0) {
        const ssize_t w = ::pwritev(fd, v, n, static_cast<off_t>(done));
        if (w < 0) {
          if (errno == EINTR) continue;
          throw Vorn::FilesWriteError(f.GetPath(), errno);
        }
        if (w == 0) throw NoMoreBytes(f.GetPath(), done, size);
        done += static_cast<uint64_t>(w);
        for (size_t left = static_cast<size_t>(w); left;) {
          if (left >= v->iov_len) {
            left -= v->iov_len;
            ++v;
            --n;
          } else {
            v->iov_base = static_cast<char*>(v->iov_base) + left;
            v->iov_len -= left;
            left = 0;
          }
        }
      }
    }
  } catch (const Vorn::sysfileExp&) {
    // nothing written yet: the file is as it was (less the room reserved)
    if (done == 0) TruncateTo(fd, oldSize);
    throw;
  }
  f.SeekFromBegin(static_cast<int64_t>(done));
  f.ResizeToCurrentPos();
}

}  // namespace Kov
