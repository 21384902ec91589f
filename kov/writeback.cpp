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
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <new>

#include "kov/kov.h"
#include "misc/misc.h"

namespace Kov {

namespace IMPL {
void (*beforeCommit)(const Vorn::stringEx& path) = nullptr;
void (*afterWait)(const Vorn::stringEx& path) = nullptr;
}  // namespace IMPL

namespace {

int TruncateTo(int fd, int64_t size) {
  return Vorn::RetryInterrupted([&] { return ::ftruncate(fd, static_cast<off_t>(size)); });
}

// The whole of [p, p + n) at offset at; false with errno set.
bool PwriteAll(int fd, const void* data, size_t n, uint64_t at) {
  const char* p = static_cast<const char*>(data);
  for (size_t done = 0; done < n;) {
    const ssize_t w = Vorn::RetryInterrupted(
        [&] { return ::pwrite(fd, p + done, n - done, static_cast<off_t>(at + done)); });
    if (w <= 0) {
      if (w == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

// n bytes at offset at into p; the count read (short at the end), -1 with errno.
ssize_t PreadAll(int fd, char* p, size_t n, uint64_t at) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = Vorn::RetryInterrupted(
        [&] { return ::pread(fd, p + got, n - got, static_cast<off_t>(at + got)); });
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

Vorn::sysfileExp WriteFailure(const Vorn::stringEx& path, const char* desc) {
  return Vorn::sysfileExp(Vorn::FilesWriteMsg(path).Add("error desc", desc).Str(),
                          Vorn::kSysFileErrWrite);
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The change time too: a save in place that put the old modification time
// back (touch -r, cp -p) moves only that one.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         SameTime(a.st_mtim, b.st_mtim) && SameTime(a.st_ctim, b.st_ctim);
}

const char kChanged[] = "the file was replaced or changed while it was read";

// The old times back where a write or a truncation moved them; false with
// errno when they could not be set (a writer who does not own the file).
bool TimesBack(int fd, const struct stat& old) {
  struct stat now;
  if (StatusOf(fd, now) == 0 && SameTime(now.st_mtim, old.st_mtim)) return true;
  const struct timespec t[2] = {old.st_atim, old.st_mtim};
  return ::futimens(fd, t) == 0;
}

// Whether a write to the file would change what this run could not put
// back. A write, and a preallocation too, counts as one: it drops the
// set-ID bits (for all but root) and the file's capabilities (for
// everyone), and only the owner may put the times back. So on such a file,
// or for such a user, nothing that counts as a write is made before the
// writes of the new content. Only ENODATA says the file has no
// capabilities: a check that fails otherwise may have missed them, so it
// counts as finding some (a file system without extended attributes, which
// can hold none, then takes the careful road too).
bool AWriteLeavesAMark(int fd, const struct stat& st) {
  const uid_t me = ::geteuid();
  return (st.st_mode & (S_ISUID | S_ISGID)) || (me != 0 && me != st.st_uid) ||
         ::fgetxattr(fd, "security.capability", nullptr, 0) >= 0 || errno != ENODATA;
}

// Waits for the writes under way on the file to end, where the file system
// lets it. A buffered write holds the inode's lock to its end, and a search
// for data takes that lock (ext4, tmpfs). ext4 writes a direct overwrite
// under the lock held shared, as the search takes it, so that waits for
// nothing there: a preallocation of one byte already written takes the lock
// whole and waits for the direct writes in flight too, even those whose
// call has returned (asynchronous I/O). It changes no byte, size or block,
// only the times, as the write that follows would. Where a write leaves a
// mark, the wait is a write of no bytes, which changes nothing and takes the
// lock whole too, so it waits for every direct write still in its call. A
// file refused as changed keeps the later time: putting one back could set
// it behind another program's write. A failure leaves the compare to
// decide: past the lock it has waited, before it no wait can be had here.
void WaitForWritesInFlight(int fd, bool leavesAMark) {
  if (leavesAMark) {
    (void)!::pwrite(fd, "", 0, 0);
    return;
  }
  const off_t data = ::lseek(fd, 0, SEEK_DATA);
  // no block written: a direct write took the lock whole
  if (data < 0 && errno == ENXIO) return;
  (void)Vorn::RetryInterrupted(
      [&] { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, data < 0 ? 0 : data, 1); });
}

// The room a pass of writes from offset from on may take, by the file
// system's count of the blocks free to all: 0, ENOSPC, or the errno of a
// call. A replacement that shifts the bytes writes every page from its first
// change on, so each hole from there to the new end may take blocks, then
// the growth, and a few blocks for the maps of the extents. The count
// changes nothing, and reserves nothing.
int RoomCounted(int fd, uint64_t from, uint64_t oldSize, uint64_t size) {
  const uint64_t end = std::min(oldSize, size);
  off_t hole = from < end ? ::lseek(fd, static_cast<off_t>(from), SEEK_HOLE)
                          : static_cast<off_t>(end);
  if (hole < 0) return errno;
  if (static_cast<uint64_t>(hole) >= end && size <= oldSize) return 0;
  struct statfs fs;
  if (Vorn::RetryInterrupted([&] { return ::fstatfs(fd, &fs); }) != 0) return errno;
  if (fs.f_blocks == 0) return 0;   // no count kept (a tmpfs without a size)
  const uint64_t block = fs.f_bsize ? static_cast<uint64_t>(fs.f_bsize) : 4096;
  uint64_t need = 0, runs = 0;
  while (static_cast<uint64_t>(hole) < end) {
    const off_t data = ::lseek(fd, hole, SEEK_DATA);
    if (data < 0 && errno != ENXIO) return errno;
    const uint64_t to = data < 0 ? end : std::min<uint64_t>(end, static_cast<uint64_t>(data));
    need += (to + block - 1) / block - static_cast<uint64_t>(hole) / block;
    ++runs;
    if (to == end) break;
    hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) return errno;
  }
  if (size > oldSize) need += (size - oldSize + block - 1) / block;
  // The blocks free to all: the free count also holds the blocks ext4 keeps
  // for its own maps, which no file's bytes may take (so root forgoes those
  // kept for it here). The maps: at worst a new leaf of extents for each
  // (block - 12) / 12 runs filled, and a few for the tree and a new end.
  need += 4 + 2 * runs / ((block - 12) / 12 + 1);
  return need <= static_cast<uint64_t>(fs.f_bavail) ? 0 : ENOSPC;
}

// A status that could not be read again after the wait: the proof is
// incomplete, and the message says which step failed.
Vorn::sysfileExp StatusFailure(const Vorn::stringEx& path, const char* what, int err) {
  return Vorn::sysfileExp(
      Vorn::FilesWriteMsg(path).Add("error desc", what).Add("errno", strerror(err)).Str(),
      Vorn::kSysFileErrWrite);
}

bool SizeIs(int fd, const Vorn::stringEx& path, uint64_t size) {
  struct stat st;
  if (StatusOf(fd, st) != 0)
    throw StatusFailure(path, "the file's size could not be read again to check it", errno);
  return static_cast<uint64_t>(st.st_size) == size;
}

// After the wait and the compare: the name in the folder still names the
// file (a link there followed: a check, not an open).
bool SameFileAtName(int fd, const FileAt& at) {
  struct stat open, named;
  if (StatusOf(fd, open) != 0)
    throw StatusFailure(at.path, "the file's status could not be read again to check it", errno);
  if (StatusAt(at.dir, at.name.c_str(), named, 0) != 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return false;
    throw StatusFailure(at.path, "the file's name could not be looked up again to check it", errno);
  }
  return named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// Closes a descriptor on the way out.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The file at its name in its folder, opened with flags: a link there only
// when it is the caller's own or root's (followed by its own text), and with
// expect only that very file. A link not followed throws LinkNotFollowed; -1
// with errno otherwise.
int OpenInFolder(const FileAt& at, int flags, const struct stat* expect) {
  // a name that is no link takes one open, as it did by path
  int fd = Vorn::CTreeWalk::OpenAt(at.dir, at.name.c_str(), flags, Vorn::TreeLinks::kNone, expect);
  if (fd >= 0 || errno != ELOOP) return fd;
  fd = Vorn::CTreeWalk::OpenAt(at.dir, at.name.c_str(), flags, Vorn::TreeLinks::kTrusted, expect);
  if (fd >= 0 || errno != ELOOP) return fd;
  struct stat lst;
  if (StatusAt(at.dir, at.name.c_str(), lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode))
    throw LinkNotFollowed{lst.st_uid};
  errno = ELOOP;
  return -1;
}

// An open of the file at its name that failed with err, said as an open
// of its path says it.
Vorn::sysfileExp OpenFailure(const char* where, const Vorn::stringEx& path, int err) {
  return Vorn::IMPL::FilesSysError(where, "failed open specified file", path, err,
                                   Vorn::IMPL::kFilesOpenErrs, Vorn::kSysFileErrOpen);
}

Vorn::sysfileExp NotRegularForRead(const Vorn::stringEx& path) {
  return Vorn::sysfileExp(
      Vorn::IMPL::FilesReadMsg(path)
          .Add("error desc", "not a regular file: only regular files are read whole")
          .Str(),
      Vorn::kSysFileErrRead);
}

}  // namespace

void ReadForRewrite(const FileAt& at, FileRead& file) {
  file.bytes.clear();
  const int fd = OpenInFolder(at, O_RDONLY | O_NONBLOCK, nullptr);
  if (fd < 0) {
    const int err = errno;
    // a socket, or a device without its driver, takes no open: refused as
    // the special file it is, as one that opens is
    struct stat st;
    if (err == ENXIO && StatusAt(at.dir, at.name.c_str(), st, 0) == 0 && !S_ISREG(st.st_mode))
      throw NotRegularForRead(at.path);
    throw OpenFailure("ReadForRewrite", at.path, err);
  }
  Vorn::SetShareMode(fd, Vorn::kShareRead, at.path.c_str());   // closes it when refused
  const FdCloser closer{fd};
  if (StatusOf(fd, file.st) != 0) throw Vorn::IMPL::FilesReadError(at.path, errno);
  if (!S_ISREG(file.st.st_mode)) throw NotRegularForRead(at.path);
  const size_t size = static_cast<size_t>(file.st.st_size);
  if (size == 0) return;
  // no room is memory running out, not a fault of the file: std::bad_alloc passes
  file.bytes.alloc(size + 1);
  char* buf = reinterpret_cast<char*>(file.bytes.get_buffer());
  const ssize_t got = PreadAll(fd, buf, size, 0);
  if (got < 0) throw Vorn::IMPL::FilesReadError(at.path, errno);
  buf[got] = 0;
  file.bytes.set_length(static_cast<size_t>(got));
  // A change after the status was taken shows in the inode, size or times
  // the commit checks before it writes, and in any case in the bytes.
  if (static_cast<uint64_t>(got) != size)
    throw Vorn::sysfileExp(Vorn::FilesWriteMsg(at.path).Add("error desc", kChanged).Str(),
                           Vorn::kSysFileErrRead);
}

// ---- the stage ----

namespace {
const size_t kStageInMemory = size_t(16) << 20;
const size_t kStageBuffer = size_t(1) << 20;
const uint64_t kStageMemoryBase = uint64_t(48) << 20;

// An unlinked file on the file system of the folder held as at, else of
// dir; -1 with errno when it takes none.
int UnlinkedFileIn(int at, const std::string& dir) {
  return Vorn::RetryInterrupted([&] {
    return ::openat(at < 0 ? AT_FDCWD : at, at < 0 ? dir.c_str() : ".",
                    O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  });
}
}  // namespace

Stage::Stage(const FileAt& at, uint64_t expect) : path_(at.path), dir_(at.dir), expect_(expect) {}

Stage::~Stage() {
  if (fd_ >= 0) ::close(fd_);
}

uint64_t Stage::MemoryBound() const { return expect_ / 4 + kStageMemoryBase; }

// Past the bound in memory, the content goes on in the first place that
// takes a file.
void Stage::Spill() {
  std::string p(path_.c_str(), path_.size());
  const size_t slash = p.rfind('/');
  places_.push_back(Place{"beside the file",
                          slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash),
                          dir_, 0});
  const char* t = getenv("TMPDIR");
  if (t && *t) places_.push_back(Place{"in TMPDIR", t, -1, 0});
  places_.push_back(Place{"in /tmp", "/tmp", -1, 0});
  if (!OpenNext()) {
    inMemory_ = true;
    mem_.reserve(static_cast<size_t>(MemoryBound()));   // once: no doubling past it
    return;
  }
  Flush();
  if (fd_ < 0) return;   // no place took it: all of it is in memory
  std::vector<char>().swap(mem_);
  mem_.reserve(kStageBuffer);
}

// The next place that takes a file (and not on the device to avoid): fd_
// and at_ set; false when none is left.
bool Stage::OpenNext() {
  while (next_ < places_.size()) {
    Place& pl = places_[next_++];
    const int fd = UnlinkedFileIn(pl.at, pl.dir);
    struct stat st;
    if (fd >= 0 && growth_ && StatusOf(fd, st) == 0 && st.st_dev == avoid_) {
      ::close(fd);
      pl.err = ENOSPC;   // the room there is the file's
      continue;
    }
    if (fd >= 0) {
      fd_ = fd;
      at_ = next_ - 1;
      return true;
    }
    pl.err = errno;
  }
  return false;
}

bool Stage::LeaveDevice(dev_t dev, uint64_t growth) {
  struct stat st;
  if (fd_ < 0 || StatusOf(fd_, st) != 0 || st.st_dev != dev) return false;
  avoid_ = dev;
  growth_ = growth;
  mem_.clear();   // the read buffer: all of it is on disk
  MoveOn(ENOSPC);
  Rewind();
  return true;
}

// The place in use took no more (err): what it holds goes on in the next
// place that takes it all, else in memory within the bound, else the refusal.
void Stage::MoveOn(int err) {
  places_[at_].err = err ? err : EIO;
  const size_t fromPlace = at_;
  FdCloser from{fd_};
  fd_ = -1;
  while (OpenNext()) {
    if (CopyInto(from.fd, fromPlace)) return;
  }
  const uint64_t all = onDisk_ + mem_.size();
  if (all > MemoryBound()) Refuse();
  std::vector<char> whole;
  whole.reserve(static_cast<size_t>(MemoryBound()));
  whole.resize(static_cast<size_t>(onDisk_));
  ReadBack(from.fd, fromPlace, whole.data(), whole.size(), 0);
  whole.insert(whole.end(), mem_.begin(), mem_.end());
  mem_.swap(whole);
  onDisk_ = 0;
  inMemory_ = true;
}

// The bytes on disk at from copied into the place just opened; false, that
// place closed with its error noted, when it takes them not.
bool Stage::CopyInto(int from, size_t fromPlace) {
  std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(kStageBuffer, onDisk_ + 1)));
  for (uint64_t at = 0; at < onDisk_;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), onDisk_ - at));
    ReadBack(from, fromPlace, buf.data(), n, at);
    if (!PwriteAll(fd_, buf.data(), n, at)) {
      places_[at_].err = errno;
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    at += n;
  }
  return true;
}

void Stage::ReadBack(int fd, size_t place, char* to, size_t n, uint64_t at) const {
  const ssize_t got = PreadAll(fd, to, n, at);
  if (got == static_cast<ssize_t>(n)) return;
  const int err = got < 0 ? errno : EIO;
  std::string where = places_[place].dir;
  where += " (an unlinked temporary file)";
  throw Vorn::sysfileExp(Vorn::FilesWriteMsg(path_)
                             .Add("error desc", "the staged new content could not be read back")
                             .Add("staged in", where.c_str())
                             .Add("errno", strerror(err))
                             .Str(),
                         Vorn::kSysFileErrWrite);
}

void Stage::Refuse() const {
  Vorn::CExpMsg m = Vorn::FilesWriteMsg(path_);
  if (growth_) {
    char need[256];
    snprintf(need, sizeof need,
             "no room for the file to grow by %llu bytes beside a temporary copy of the new "
             "content (%llu bytes), and no other place for the copy",
             static_cast<unsigned long long>(growth_), static_cast<unsigned long long>(size_));
    m.Add("error desc", need);
  } else {
    m.Add("error desc", "no room for a temporary copy of the new content");
  }
  for (const Place& pl : places_) {
    std::string why = pl.dir + ": " + strerror(pl.err ? pl.err : EIO);
    m.Add(pl.label, why.c_str());
  }
  char mem[96];
  snprintf(mem, sizeof mem,
           "more than the %llu MiB allowed (a quarter of the file's size and 48 MiB)",
           static_cast<unsigned long long>(MemoryBound() >> 20));
  m.Add("in memory", mem);
  throw Vorn::sysfileExp(m.Str(), Vorn::kSysFileErrWrite);
}

// The bytes in passing to the place in use, or on in the next.
void Stage::Flush() {
  while (fd_ >= 0 && !mem_.empty()) {
    if (PwriteAll(fd_, mem_.data(), mem_.size(), onDisk_)) {
      onDisk_ += mem_.size();
      mem_.clear();
      return;
    }
    MoveOn(errno);
  }
}

// [p, p + size) to the place in use, or on in the next; false when it is to
// be kept in memory.
bool Stage::WriteOut(const char* p, size_t size) {
  while (fd_ >= 0) {
    if (PwriteAll(fd_, p, size, onDisk_)) {
      onDisk_ += size;
      size_ += size;
      return true;
    }
    MoveOn(errno);
  }
  return false;
}

void Stage::Keep(const char* p, size_t size) {
  if (fd_ < 0) {
    if (inMemory_ && mem_.size() + size > MemoryBound()) Refuse();
    if (mem_.empty())
      mem_.reserve(static_cast<size_t>(std::min<uint64_t>(expect_, kStageInMemory)));
  }
  mem_.insert(mem_.end(), p, p + size);
  size_ += size;
}

void Stage::Append(const void* data, size_t size) {
  if (!size) return;
  const char* p = static_cast<const char*>(data);
  if (fd_ < 0 && !inMemory_ &&
      (mem_.size() + size > kStageInMemory || expect_ > kStageInMemory))
    Spill();
  if (fd_ >= 0 && mem_.size() + size > kStageBuffer) {
    Flush();
    if (size >= kStageBuffer && WriteOut(p, size)) return;
  }
  Keep(p, size);
}

void Stage::Rewind() {
  Flush();
  if (fd_ >= 0) mem_.resize(kStageBuffer);   // the read buffer, held before any write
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
  ReadBack(fd_, at_, mem_.data(), want, readAt_);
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
  // countRoom: the room for the pass is counted before its first write.
  Committer(int fd, const Vorn::stringEx& path, const FileRead& file, uint64_t size,
            bool countRoom)
      : fd_(fd), path_(path), old_(reinterpret_cast<const char*>(file.bytes.data())),
        oldSize_(file.bytes.size()), size_(size), countRoom_(countRoom), oldStatus_(file.st),
        buf_(static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(kBuffer, size)))),
        maxSpans_(static_cast<size_t>(std::min<uint64_t>(kSpans, size / kPage + 2))) {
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

  // Whether any byte was written.
  bool Wrote() const { return !spans_.empty(); }

  // The file still holds the old bytes (its size is known to be theirs).
  bool HoldsTheOldBytes() const {
    std::vector<char> buf(
        static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(kBuffer, oldSize_))));
    for (uint64_t at = 0; at < oldSize_;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), oldSize_ - at));
      const ssize_t got = PreadAll(fd_, buf.data(), n, at);
      if (got < 0)
        throw Vorn::sysfileExp(Vorn::FilesWriteMsg(path_)
                                   .Add("error desc",
                                        "the file could not be read again to compare it")
                                   .Add("errno", strerror(errno))
                                   .Str(),
                               Vorn::kSysFileErrWrite);
      if (static_cast<size_t>(got) != n || memcmp(old_ + at, buf.data(), n) != 0) return false;
      at += n;
    }
    return true;
  }

  // The changed bytes back, then the old size and times; what could not be
  // restored goes into out, as errno values.
  void PutBack(PutBackErrors& out) {
    for (const Span& s : spans_) {
      if (s.from >= oldSize_) continue;
      const uint64_t to = std::min<uint64_t>(s.to, oldSize_);
      if (!PwriteAll(fd_, old_ + s.from, static_cast<size_t>(to - s.from), s.from))
        out.bytes = errno;
    }
    struct stat now;
    if (StatusOf(fd_, now) != 0 || static_cast<uint64_t>(now.st_size) != oldSize_) {
      if (TruncateTo(fd_, static_cast<int64_t>(oldSize_)) != 0) out.bytes = errno;
    }
    if (!TimesBack(fd_, oldStatus_)) out.times = errno;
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
    if (countRoom_) {
      // every byte before at is as it was: the holes from there on may be
      // filled, and a write that then found no room would leave its mark
      countRoom_ = false;
      const int err = RoomCounted(fd_, at - at % kPage, oldSize_, size_);
      if (err != 0) throw Vorn::FilesWriteError(path_, err);
    }
    for (size_t done = 0; done < n;) {
      const ssize_t w = Vorn::RetryInterrupted(
          [&] { return ::pwrite(fd_, p + done, n - done, static_cast<off_t>(at + done)); });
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
  const uint64_t oldSize_, size_;
  bool countRoom_;
  const struct stat oldStatus_;
  std::vector<char> buf_;
  size_t used_ = 0;
  uint64_t at_ = 0;
  const size_t maxSpans_;
  std::vector<Span> spans_;
};

}  // namespace

void TerminationHold::Begin() {
  if (held_) return;
  new (room_) Vorn::CHoldTermination;
  held_ = true;
}

void TerminationHold::End() {
  if (!held_) return;
  held_ = false;
  reinterpret_cast<Vorn::CHoldTermination*>(room_)->~CHoldTermination();
}

void TerminationHold::EndUnlessEnding() {
  if (held_ && !reinterpret_cast<Vorn::CHoldTermination*>(room_)->EndingSignalPending()) End();
}

void Commit(const FileAt& at, const FileRead& file, uint64_t size, PieceSource& src,
            PutBackErrors& putBack, TerminationHold& hold) {
  putBack = PutBackErrors();
  const Vorn::stringEx& path = at.path;
  if (IMPL::beforeCommit) IMPL::beforeCommit(path);
  // read as well: the bytes are compared; only the very file read
  int opened = -1;
  try {
    opened = OpenInFolder(at, O_RDWR | O_NONBLOCK, &file.st);
  } catch (const LinkNotFollowed& l) {
    throw WriteFailure(path, (Vorn::stringEx(kChanged) + ": now " + NotFollowedReason(l.owner)).c_str());
  }
  if (opened < 0) {
    // the name leads elsewhere, or nowhere, or to what takes no open (a
    // socket: the file read was a regular one)
    if (errno == ESTALE || errno == ENOENT || errno == ELOOP || errno == ENXIO)
      throw WriteFailure(path, kChanged);
    throw OpenFailure("Commit", path, errno);
  }
  Vorn::SetShareMode(opened, Vorn::kShareExclusive, path.c_str());   // closes it when refused
  const FdCloser closer{opened};
  const int fd = opened;
  struct stat now;
  if (StatusOf(fd, now) != 0) throw Vorn::FilesWriteError(path, errno);
  if (!S_ISREG(now.st_mode))
    throw WriteFailure(path, "not a regular file: only regular files are written whole");
  // renamed over, or written, since it was read: its bytes are not the ones read
  if (!SameFile(now, file.st) || static_cast<uint64_t>(now.st_size) != file.bytes.size())
    throw WriteFailure(path, kChanged);
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl != -1 && (fl & O_NONBLOCK)) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);

  const bool leavesAMark = AWriteLeavesAMark(fd, now);
  // holds all the put-back needs
  Committer c(fd, path, file, size, leavesAMark);
  // No status proves the file unchanged: the kernel stamps the times when a
  // write begins, and one still under way while the file was read left them
  // as they were, and its size too while no byte of it had landed. The lock
  // is held, so the bytes and the size can tell, once every write under way
  // has ended. The wait may move the times: from it on, a signal that
  // would end the run acts once the times are the old ones again, or the
  // file is saved, and what could not be put back is reported.
  hold.Begin();
  WaitForWritesInFlight(fd, leavesAMark);
  if (IMPL::afterWait) IMPL::afterWait(path);
  // the size too: a write past the end changes no byte compared
  bool asRead = false, same = false;
  try {
    asRead = c.HoldsTheOldBytes() && SizeIs(fd, path, file.bytes.size());
    same = asRead && SameFileAtName(fd, at);
  } catch (...) {
    (void)TimesBack(fd, now);
    throw;
  }
  if (!same) {
    // only the path moved on: the times are the wait's
    if (asRead) (void)TimesBack(fd, now);
    throw WriteFailure(path, kChanged);
  }
  const uint64_t oldSize = file.bytes.size();
  if (size > oldSize) {
    // Room for the growth before a byte changes; refused, the file keeps
    // its size and times, and, where a write leaves a mark, all the rest:
    // there the room is counted, not taken.
    const auto undo = [&] {
      struct stat st;
      if (StatusOf(fd, st) == 0 && static_cast<uint64_t>(st.st_size) != oldSize &&
          TruncateTo(fd, static_cast<int64_t>(oldSize)) != 0)
        putBack.bytes = errno;
      if (!TimesBack(fd, file.st)) putBack.times = errno;
    };
    const auto reserve = [&] {
      return leavesAMark ? RoomCounted(fd, oldSize, oldSize, size)
                         : Vorn::ReserveFileSpace(fd, static_cast<int64_t>(oldSize),
                                                  static_cast<int64_t>(size - oldSize));
    };
    struct rlimit lim;
    int err = 0;
    if (::getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
        size > lim.rlim_cur)
      err = EFBIG;
    else
      err = reserve();
    try {
      // the new content staged beside the file may take the room it needs
      if (err == ENOSPC && src.LeaveDevice(now.st_dev, size - oldSize)) err = reserve();
    } catch (...) {
      undo();
      throw;
    }
    if (err != 0 && err != EOPNOTSUPP) {
      undo();
      throw Vorn::FilesWriteError(path, err);
    }
  }
  try {
    c.Write(src);
    // only where the writes did not make the size (a shrink): a call not made
    // cannot fail
    struct stat st;
    if (size != oldSize && (StatusOf(fd, st) != 0 || static_cast<uint64_t>(st.st_size) != size) &&
        TruncateTo(fd, static_cast<int64_t>(size)) != 0)
      throw Vorn::FilesWriteError(path, errno);
    // written with no byte changed: its times move as a write's would
    if (size == oldSize && !c.Wrote() && ::futimens(fd, nullptr) != 0)
      throw Vorn::FilesWriteError(path, errno);
  } catch (...) {
    c.PutBack(putBack);
    throw;
  }
}

}  // namespace Kov
