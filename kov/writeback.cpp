// A file's new content written in place: from pieces (runs of its old bytes,
// held in memory and never read back, and the texts between them), or as it
// is made, so no second copy of the whole content is built. The guarantees
// are those of the whole-file write: room reserved before a byte changes,
// the same inode and links, an exclusive lock that does not wait.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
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
  return Vorn::sysfileExp(Vorn::FilesWriteMsg(path)
                              .Add("error desc",
                                   "not a regular file: only regular files are written whole")
                              .Str(),
                          Vorn::kSysFileErrWrite);
}

Vorn::sysfileExp NoMoreBytes(const Vorn::stringEx& path, uint64_t done, uint64_t size) {
  return Vorn::sysfileExp(Vorn::FilesWriteMsg(path)
                              .AddU("written", done)
                              .AddU("to write", size)
                              .Add("error desc", "the file accepted no more bytes")
                              .Str(),
                          Vorn::kSysFileErrWrite);
}

// The whole of [p, p + n) at offset at; false with errno set.
bool PwriteAll(int fd, const void* data, size_t n, uint64_t at) {
  const char* p = static_cast<const char*>(data);
  for (size_t done = 0; done < n;) {
    const ssize_t w = ::pwrite(fd, p + done, n - done, static_cast<off_t>(at + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

HoldTermination::HoldTermination() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, &old_);
}

HoldTermination::~HoldTermination() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

FileSink::FileSink(const Vorn::stringEx& path, const struct stat& st)
    : old_(nullptr), callerPutsBack_(true) {
  f_.Open(path, O_WRONLY | O_NONBLOCK, 0, Vorn::kShareExclusive, 0666, 0);
  fd_ = f_.GetFd();
  struct stat now;
  if (::fstat(fd_, &now) != 0) throw Vorn::FilesWriteError(f_.GetPath(), errno);
  // renamed over or replaced since it was read: its bytes are not the ones read
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino || !S_ISREG(now.st_mode))
    throw Vorn::sysfileExp(Vorn::FilesWriteMsg(f_.GetPath())
                               .Add("error desc", "the file was replaced while it was read")
                               .Str(),
                           Vorn::kSysFileErrWrite);
  const int fl = ::fcntl(fd_, F_GETFL);
  if (fl != -1 && (fl & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, fl & ~O_NONBLOCK);
  oldSize_ = static_cast<int64_t>(st.st_size);
  times_[0] = st.st_atim;
  times_[1] = st.st_mtim;
}

FileSink::FileSink(const Vorn::stringEx& path, const Vorn::byteEx* old) : old_(old) {
  f_.Open(path, O_WRONLY | O_NONBLOCK, O_CREAT, Vorn::kShareExclusive, 0666, 0);
  fd_ = f_.GetFd();
  struct stat st;
  if (::fstat(fd_, &st) != 0) throw Vorn::FilesWriteError(f_.GetPath(), errno);
  if (!S_ISREG(st.st_mode)) throw NotRegular(f_.GetPath());
  const int fl = ::fcntl(fd_, F_GETFL);
  if (fl != -1 && (fl & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, fl & ~O_NONBLOCK);
  oldSize_ = static_cast<int64_t>(st.st_size);
  times_[0] = st.st_atim;
  times_[1] = st.st_mtim;
}

void FileSink::Reserve(uint64_t size) {
  // A full device fails here, with the old content intact.
  const int err = Vorn::ReserveFileSpace(fd_, 0, static_cast<int64_t>(size));
  if (err != 0 && err != EOPNOTSUPP) {
    struct stat now;
    if (::fstat(fd_, &now) == 0 && now.st_size != oldSize_) TruncateTo(fd_, oldSize_);
    throw Vorn::FilesWriteError(f_.GetPath(), err);
  }
  if (size > reserved_) reserved_ = size;
  total_ = size;
}

// Room up to end before the bytes are written; refused after bytes changed,
// the old content goes back first, so the file is as it was.
void FileSink::Room(uint64_t end) {
  if (end <= reserved_) return;
  const int err = Vorn::ReserveFileSpace(fd_, static_cast<int64_t>(reserved_),
                                               static_cast<int64_t>(end - reserved_));
  if (err != 0 && err != EOPNOTSUPP) {
    if (!callerPutsBack_ && (done_ == 0 || !old_ || !PutBack())) TruncateTo(fd_, oldSize_);
    throw Vorn::FilesWriteError(f_.GetPath(), err);
  }
  reserved_ = end;
}

void FileSink::Write(const void* data, size_t size) {
  if (!size) return;
  struct iovec v = {const_cast<void*>(data), size};
  WriteV(&v, 1);
}

void FileSink::WriteV(struct iovec* v, int n) {
  uint64_t want = 0;
  for (int i = 0; i < n; ++i) want += v[i].iov_len;
  Room(done_ + want);
  const uint64_t end = done_ + want;
  try {
    while (n > 0) {
      const ssize_t w = ::pwritev(fd_, v, n, static_cast<off_t>(done_));
      if (w < 0) {
        if (errno == EINTR) continue;
        throw Vorn::FilesWriteError(f_.GetPath(), errno);
      }
      if (w == 0) throw NoMoreBytes(f_.GetPath(), done_, total_ ? total_ : end);
      done_ += static_cast<uint64_t>(w);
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
  } catch (const Vorn::sysfileExp&) {
    // nothing written yet: the file is as it was (less the room reserved)
    if (done_ == 0 && !callerPutsBack_) TruncateTo(fd_, oldSize_);
    throw;
  }
}

void FileSink::Finish() {
  f_.SeekFromBegin(static_cast<int64_t>(done_));
  f_.ResizeToCurrentPos();
}

bool FileSink::PutBack() {
  if (!old_) return false;
  if (!PutBackAt(0, old_->data(), old_->size(), old_->size())) return false;
  done_ = 0;
  return true;
}

void FileSink::StartAt(uint64_t offset) { done_ = reserved_ = offset; }

bool FileSink::PutBackAt(uint64_t offset, const void* data, size_t size, uint64_t fileSize) {
  if (!PwriteAll(fd_, data, size, offset)) return false;
  int rc;
  while ((rc = ::ftruncate(fd_, static_cast<off_t>(fileSize))) < 0 && errno == EINTR) {
  }
  if (rc < 0) return false;
  ::futimens(fd_, times_);
  return true;
}

void WritePieces(const Vorn::stringEx& path, uint64_t size, PieceSource& src) {
  FileSink sink(path, nullptr);
  sink.Reserve(size);
  // Batches of pieces, each written with one call where the system takes it.
  const int kBatch = 1024;   // IOV_MAX on Linux
  struct iovec iov[kBatch];
  bool more = true;
  while (more) {
    int n = 0;
    while (n < kBatch && (more = src.Next(iov[n].iov_base, iov[n].iov_len)))
      if (iov[n].iov_len) ++n;
    if (n) sink.WriteV(iov, n);
  }
  sink.Finish();
}

}  // namespace Kov
