// A file's new content written in place, once it is known whole: the file
// checked to be the one read, the room reserved, then one pass of writes of
// the bytes that differ. Until then no byte changes, so a kill that cannot
// be caught tears the file only during that pass; any other failure puts
// back the bytes it changed, from the old ones held in memory.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kov/kov.h"
#include "misc/misc.h"

namespace Kov {

namespace IMPL {
void (*beforeCommit)(const Vorn::stringEx& path) = nullptr;
}  // namespace IMPL

namespace {

int TruncateTo(int fd, int64_t size) {
  int rc;
  while ((rc = ::ftruncate(fd, static_cast<off_t>(size))) < 0 && errno == EINTR) {
  }
  return rc;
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

Vorn::sysfileExp WriteFailure(const Vorn::stringEx& path, const char* desc) {
  return Vorn::sysfileExp(Vorn::FilesWriteMsg(path).Add("error desc", desc).Str(),
                          Vorn::kSysFileErrWrite);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

const char kChanged[] = "the file was replaced or changed while it was read";

}  // namespace

void ReadForRewrite(const Vorn::stringEx& path, FileRead& file) {
  // Any change after the status was taken shows in the inode, size or time
  // the commit checks before it writes.
  Vorn::CDir::ReadFile(path, file.bytes, file.st);
  if (static_cast<uint64_t>(file.st.st_size) != file.bytes.size())
    throw Vorn::sysfileExp(Vorn::FilesWriteMsg(path).Add("error desc", kChanged).Str(),
                           Vorn::kSysFileErrRead);
}

// ---- the stage ----

namespace {
const size_t kStageInMemory = size_t(16) << 20;
const size_t kStageBuffer = size_t(1) << 20;

// An unlinked file on the file system of dir; -1 when it takes none.
int UnlinkedFileIn(const std::string& dir) {
  int fd;
  while ((fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)) < 0 && errno == EINTR) {
  }
  return fd;
}
}  // namespace

Stage::Stage(const Vorn::stringEx& path, uint64_t expect) : path_(path), expect_(expect) {}

Stage::~Stage() {
  if (fd_ >= 0) ::close(fd_);
}

// Past the bound in memory, the content goes on in a file: beside the
// target (its file system has the room the target needs anyway), else in
// the temporary folder; with neither it stays in memory.
void Stage::Spill() {
  std::string p(path_.c_str(), path_.size());
  const size_t slash = p.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  fd_ = UnlinkedFileIn(dir);
  if (fd_ < 0) {
    const char* t = getenv("TMPDIR");
    fd_ = UnlinkedFileIn(t && *t ? t : "/tmp");
  }
  if (fd_ < 0) {
    spillFailed_ = true;
    return;
  }
  Flush();
  std::vector<char>().swap(mem_);
  mem_.reserve(kStageBuffer);
}

void Stage::Flush() {
  if (mem_.empty()) return;
  if (!PwriteAll(fd_, mem_.data(), mem_.size(), onDisk_))
    throw Vorn::FilesWriteError(path_, errno);
  onDisk_ += mem_.size();
  mem_.clear();
}

void Stage::Append(const void* data, size_t size) {
  if (!size) return;
  const char* p = static_cast<const char*>(data);
  if (fd_ < 0 && !spillFailed_ &&
      (mem_.size() + size > kStageInMemory || expect_ > kStageInMemory))
    Spill();
  if (fd_ < 0 && mem_.empty())
    mem_.reserve(static_cast<size_t>(std::min<uint64_t>(expect_, kStageInMemory)));
  if (fd_ >= 0 && mem_.size() + size > kStageBuffer) {
    Flush();
    if (size >= kStageBuffer) {
      if (!PwriteAll(fd_, p, size, onDisk_)) throw Vorn::FilesWriteError(path_, errno);
      onDisk_ += size;
      size_ += size;
      return;
    }
  }
  mem_.insert(mem_.end(), p, p + size);
  size_ += size;
}

void Stage::Rewind() {
  if (fd_ >= 0) {
    Flush();
    mem_.resize(kStageBuffer);   // the read buffer, held before any write
  }
  readAt_ = 0;
}

bool Stage::Next(void*& data, size_t& size) {
  if (readAt_ >= size_) return false;
  if (fd_ < 0) {
    data = mem_.data();
    size = mem_.size();
    readAt_ = size_;
    return true;
  }
  const size_t want = static_cast<size_t>(std::min<uint64_t>(kStageBuffer, size_ - readAt_));
  size_t got = 0;
  while (got < want) {
    const ssize_t r = ::pread(fd_, mem_.data() + got, want - got, static_cast<off_t>(readAt_ + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0)
      throw Vorn::sysfileExp(Vorn::FilesWriteMsg(path_)
                                 .Add("error desc", "the staged new content could not be read back")
                                 .Add("errno", strerror(r < 0 ? errno : EIO))
                                 .Str(),
                             Vorn::kSysFileErrWrite);
    got += static_cast<size_t>(r);
  }
  data = mem_.data();
  size = want;
  readAt_ += want;
  return true;
}

// ---- the commit ----

namespace {

const size_t kBuffer = size_t(1) << 20;
const size_t kPage = 4096;      // a write's unit: a page is written whole or not at all
const size_t kSpans = 1 << 16;  // past it the last span grows

// The pass of writes: the new bytes gathered into one buffer and compared
// page by page with the old ones; the pages that differ are written, in
// runs, and recorded for the put-back. Everything is held before the
// first write.
class Committer {
 public:
  // Sized for a new content of size bytes: a small file costs no large
  // buffers, whose fresh pages would dominate a run over many of them.
  Committer(int fd, const Vorn::stringEx& path, const FileRead& file, uint64_t size)
      : fd_(fd), path_(path), old_(reinterpret_cast<const char*>(file.bytes.data())),
        oldSize_(file.bytes.size()),
        buf_(static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(kBuffer, size)))),
        maxSpans_(static_cast<size_t>(std::min<uint64_t>(kSpans, size / kPage + 2))) {
    times_[0] = file.st.st_atim;
    times_[1] = file.st.st_mtim;
    spans_.reserve(maxSpans_);
  }

  void Write(PieceSource& src) {
    void* data = nullptr;
    size_t size = 0;
    while (src.Next(data, size)) {
      const char* p = static_cast<const char*>(data);
      while (size) {
        if (used_ == 0 && size >= kPage) {
          // whole pages are compared and written from where they are
          const size_t k = size - size % kPage;
          Flush(p, k);
          p += k;
          size -= k;
          continue;
        }
        const size_t k = std::min(size, buf_.size() - used_);
        memcpy(buf_.data() + used_, p, k);
        used_ += k;
        p += k;
        size -= k;
        if (used_ == buf_.size()) FlushBuffer();
      }
    }
    FlushBuffer();
  }

  // The changed bytes back, then the old size and times; false with errno.
  bool PutBack() {
    bool ok = true;
    int err = 0;
    for (const Span& s : spans_) {
      if (s.from >= oldSize_) continue;
      const uint64_t to = std::min<uint64_t>(s.to, oldSize_);
      if (!PwriteAll(fd_, old_ + s.from, static_cast<size_t>(to - s.from), s.from)) {
        ok = false;
        err = errno;
      }
    }
    struct stat now;
    if (::fstat(fd_, &now) != 0 || static_cast<uint64_t>(now.st_size) != oldSize_) {
      if (TruncateTo(fd_, static_cast<int64_t>(oldSize_)) != 0) {
        ok = false;
        err = errno;
      }
    }
    ::futimens(fd_, times_);
    errno = err;
    return ok;
  }

 private:
  struct Span {
    uint64_t from, to;
  };

  // The page at p + i (n bytes), due at at_ + i, as the old bytes there.
  bool Same(const char* p, size_t i, size_t n) const {
    const uint64_t at = at_ + i;
    return at + n <= oldSize_ && memcmp(old_ + at, p + i, n) == 0;
  }

  // The next used bytes of the new content, from p.
  void Flush(const char* p, size_t used) {
    for (size_t i = 0; i < used;) {
      size_t n = std::min(kPage, used - i);
      if (Same(p, i, n)) {
        i += n;
        continue;
      }
      size_t j = i + n;
      while (j < used && !Same(p, j, std::min(kPage, used - j))) j += std::min(kPage, used - j);
      Send(p + i, j - i, at_ + i);
      i = j;
    }
    at_ += used;
  }

  void FlushBuffer() {
    Flush(buf_.data(), used_);
    used_ = 0;
  }

  void Send(const char* p, size_t n, uint64_t at) {
    for (size_t done = 0; done < n;) {
      const ssize_t w = ::pwrite(fd_, p + done, n - done, static_cast<off_t>(at + done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) throw Vorn::FilesWriteError(path_, errno);
      if (w == 0) throw WriteFailure(path_, "the file accepted no more bytes");
      Record(at + done, at + done + static_cast<uint64_t>(w));
      done += static_cast<size_t>(w);
    }
  }

  void Record(uint64_t from, uint64_t to) {
    if (!spans_.empty() && spans_.back().to >= from) {
      spans_.back().to = std::max(spans_.back().to, to);
    } else if (spans_.size() == maxSpans_) {
      spans_.back().to = to;   // no allocation: it covers the equal bytes between too
    } else {
      spans_.push_back(Span{from, to});
    }
  }

  const int fd_;
  const Vorn::stringEx path_;
  const char* const old_;
  const uint64_t oldSize_;
  struct timespec times_[2];
  std::vector<char> buf_;
  size_t used_ = 0;
  uint64_t at_ = 0;
  const size_t maxSpans_;
  std::vector<Span> spans_;
};

}  // namespace

void Commit(const Vorn::stringEx& path, const FileRead& file, uint64_t size, PieceSource& src,
            Vorn::stringEx& putBackError) {
  putBackError.clear();
  if (IMPL::beforeCommit) IMPL::beforeCommit(path);
  Vorn::CSysFile f;
  f.Open(path, O_WRONLY | O_NONBLOCK, 0, Vorn::kShareExclusive, 0666, 0);
  const int fd = f.GetFd();
  struct stat now;
  if (::fstat(fd, &now) != 0) throw Vorn::FilesWriteError(f.GetPath(), errno);
  if (!S_ISREG(now.st_mode))
    throw WriteFailure(f.GetPath(), "not a regular file: only regular files are written whole");
  // renamed over, or written, since it was read: its bytes are not the ones read
  if (!SameFile(now, file.st) || static_cast<uint64_t>(now.st_size) != file.bytes.size())
    throw WriteFailure(f.GetPath(), kChanged);
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl != -1 && (fl & O_NONBLOCK)) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);

  Committer c(fd, f.GetPath(), file, size);   // holds all the put-back needs
  Vorn::CHoldTermination hold;
  const uint64_t oldSize = file.bytes.size();
  if (size > oldSize) {
    // Room for the growth before a byte changes; refused, the file keeps
    // its size and times.
    struct rlimit lim;
    int err = 0;
    if (::getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
        size > lim.rlim_cur)
      err = EFBIG;
    else
      err = Vorn::ReserveFileSpace(fd, static_cast<int64_t>(oldSize),
                                   static_cast<int64_t>(size - oldSize));
    if (err != 0 && err != EOPNOTSUPP) {
      struct stat st;
      if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) != oldSize)
        TruncateTo(fd, static_cast<int64_t>(oldSize));
      const struct timespec t[2] = {file.st.st_atim, file.st.st_mtim};
      ::futimens(fd, t);
      throw Vorn::FilesWriteError(f.GetPath(), err);
    }
  }
  try {
    c.Write(src);
    if (size != oldSize && TruncateTo(fd, static_cast<int64_t>(size)) != 0)
      throw Vorn::FilesWriteError(f.GetPath(), errno);
  } catch (...) {
    if (!c.PutBack()) putBackError = strerror(errno);
    throw;
  }
}

}  // namespace Kov
