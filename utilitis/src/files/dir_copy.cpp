// Copy, move and remove single files.
#include "files/files.h"
#include "files/dir_impl.h"
#include "files/file_attrs_impl.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "sync/sync.h"

namespace Vorn {

namespace {

const size_t kCopyChunk = 262144;

const ErrText kUnlinkErrs[] = {
    {EPERM, "permission denied"},
    {EACCES, "permission denied"},
    {EBUSY, "file is in use"},
    {ETXTBSY, "file is in use"},
    {ENOTDIR, "a component of the pathname is not a directory"},
    {EINVAL, "the value of the attribute argument is invalid"},
    {EROFS, "the named file resides on a read-only file system"},
    {ELOOP, "a loop exists in symbolic links "},
    {ENAMETOOLONG, "pathname is too long"},
    {0, nullptr}};

const ErrText kLinkErrs[] = {
    {EPERM, "permission denied"},
    {EACCES, "permission denied"},
    {ENOENT, "source file does not exist"},
    {EEXIST, "the target has been exist"},
    {ENOTDIR, "a component of the pathname is not a directory"},
    {ENOSPC, "the directory to contain the link cannot be extended"},
    {EROFS, "the requested link requires writing in a directory on a read-only file system"},
    {ELOOP, "a loop exists in symbolic links "},
    {ENAMETOOLONG, "pathname is too long"},
    {0, nullptr}};

dirExp LinkError(const stringEx& source, const stringEx& target, int err) {
  return dirExp(CExpMsg("CDir::TransferFile", "error link file to the target path")
                    .Add("from", source)
                    .Add("to", target)
                    .AddSysError(err, kLinkErrs)
                    .Str(),
                kDirErrMoveFile);
}

int StatNoIntr(const stringEx& path, struct stat& st) {
  int rc = RetryInterrupted([&] { return ::stat(path.c_str(), &st); });
  return rc;
}

// Names tried for a file of the library's own, each taken meanwhile by
// someone else, before it gives up.
const int kNameAttempts = 16;

const char kOnlyRegular[] = "not a regular file: only regular files are copied";

// A descriptor closed at the end of its scope.
struct FdHold {
  explicit FdHold(int f) : fd(f) {}
  ~FdHold() {
    if (fd >= 0) ::close(fd);
  }
  FdHold(const FdHold&) = delete;
  FdHold& operator=(const FdHold&) = delete;
  int fd;
};

// The umask, read without setting it (umask(2) would change it for every
// thread meanwhile); 077 where it cannot be read, so that a copy is then
// its owner's only.
mode_t CurrentUmask() {
  const mode_t kOwnerOnly = 077;
  FdHold f(RetryInterrupted([] { return ::open("/proc/self/status", O_RDONLY | O_CLOEXEC); }));
  if (f.fd < 0) return kOwnerOnly;
  char buf[2048];
  size_t got = 0;
  while (got < sizeof buf - 1) {
    const ssize_t n = RetryInterrupted([&] { return ::read(f.fd, buf + got, sizeof buf - 1 - got); });
    if (n <= 0) break;
    got += size_t(n);
  }
  buf[got] = 0;
  const char* at = strstr(buf, "\nUmask:");
  if (!at) return kOwnerOnly;
  char* end = nullptr;
  const unsigned long mask = strtoul(at + 7, &end, 8);
  return end == at + 7 || mask > 0777 ? kOwnerOnly : mode_t(mask);
}

dirExp ShapeError(const char* what, const stringEx& path, int err) {
  return dirExp(CExpMsg("CDir::DuplicateFile", what).Add("file path", path).AddSysError(err).Str(),
                kDirErrSetAttr);
}

// Makes fd, a file this call made (born 0600, still empty), like its source
// (from, with status src) as kind asks, before a byte goes in: its group
// (for a move its owner too), then its ACL (one the folder's default ACL
// gave it removed; a move takes every extended attribute), then its mode.
// What cannot be kept narrows the mode, never widens it: the set-id bits go
// with an owner or group not kept, and a group that is not the source's
// (or whose ACL did not come along) gets no more than others. A copy, like
// cp, takes neither set-id bits nor file capabilities. The mode given is
// returned.
mode_t ShapeLikeSource(int from, const struct stat& src, int fd, IMPL::CopyKind kind,
                       const stringEx& path) {
  struct stat born;
  if (::fstat(fd, &born) != 0) throw ShapeError("failed reading the copy's state", path, errno);
  const auto mayNot = [](int err) { return err == EPERM || err == EINVAL; };
  bool ownerKept = kind != IMPL::CopyKind::kMove || born.st_uid == src.st_uid;
  bool groupKept = born.st_gid == src.st_gid;
  if (!ownerKept) {
    if (RetryInterrupted([&] { return ::fchown(fd, src.st_uid, src.st_gid); }) == 0)
      ownerKept = groupKept = true;
    else if (!mayNot(errno))
      throw ShapeError("failed giving the copy its source's owner", path, errno);
  }
  if (!groupKept) {
    if (RetryInterrupted([&] { return ::fchown(fd, uid_t(-1), src.st_gid); }) == 0)
      groupKept = true;
    else if (!mayNot(errno))
      throw ShapeError("failed giving the copy its source's group", path, errno);
  }
  const bool attrsKept = IMPL::CopyExtendedAttributes(
      from, fd, kind == IMPL::CopyKind::kMove ? nullptr : IMPL::kAccessAclAttr);
  mode_t mode = src.st_mode & (kind == IMPL::CopyKind::kMove ? 07777 : 0777);
  if (kind == IMPL::CopyKind::kCopy) mode &= ~CurrentUmask();
  if (!ownerKept) mode &= ~mode_t(S_ISUID);
  if (!groupKept) mode &= ~mode_t(S_ISGID);
  if (!groupKept || !attrsKept) mode &= ~(S_IRWXG & ~((mode & S_IRWXO) << 3));
  if (RetryInterrupted([&] { return ::fchmod(fd, mode); }) != 0)
    throw ShapeError("failed giving the copy its mode", path, errno);
  return mode;
}

// Copies in, from where it stands, onto out through buffer; every chunk is
// written whole.
void CopyBytes(CSysFile& in, int out, const stringEx& outPath, std::vector<char>& buffer) {
  char* buf = buffer.data();
  for (;;) {
    const size_t got = in.Read(buf, buffer.size());
    if (got == 0) break;
    // A write may store part of a chunk: go on until all of it is in.
    size_t done = 0;
    while (done < got) {
      const ssize_t n = RetryInterrupted([&] { return ::write(out, buf + done, got - done); });
      if (n < 0) throw FilesWriteError(outPath, errno);
      if (n == 0) throw FilesWriteError(outPath, ENOSPC);
      done += size_t(n);
    }
  }
}

// Whether anything (a dangling link too) has the name that CSysFile::Open
// would open for path.
bool NameInUse(const stringEx& path) {
  try {
    stringEx full(path);
    CDir::ConvToFullPath(full);
    struct stat st;
    return ::lstat(full.c_str(), &st) == 0;
  } catch (const dirExp&) {
    return false;
  }
}

}  // namespace

bool IMPL::OpenForWriting(CSysFile& out, const stringEx& dst, uint32_t perm, bool overwrite,
                          bool reportTaken, bool& made) {
  for (int attempt = 1;; ++attempt) {
    if (overwrite) {
      try {
        out.Open(dst, O_WRONLY | O_NONBLOCK, 0, kShareExclusive, 0666, 0);
        made = false;
        return true;
      } catch (const sysfileExp&) {
        if (NameInUse(dst)) throw;  // what is there cannot be opened
      }
    }
    try {
      out.Open(dst, O_WRONLY | O_NONBLOCK, O_CREAT | O_EXCL | O_NOFOLLOW, kShareExclusive, perm,
               0);
      made = true;
      return true;
    } catch (const sysfileExp&) {
      if (!NameInUse(dst)) throw;
      if (reportTaken) return false;
      // With overwrite, a file someone made meanwhile is opened as it is.
      if (!overwrite || attempt == kNameAttempts) throw;
    }
  }
}

namespace {

dirExp CopyError(const stringEx& source, const stringEx& target, const vnExp& e) {
  return dirExp(CExpMsg("CDir::DuplicateFile", "error copy file")
                    .Add("source file", source)
                    .Add("destination file ", target)
                    .Nested(e)
                    .Str(),
                kDirErrCopyFile);
}

// rename(2) in folders held open; without overwrite an entry that appeared
// at the target since it was tested is not replaced (EEXIST), where the
// file system can tell.
int RenameAt(int fromDir, const char* from, int toDir, const char* to, bool overwrite) {
  if (!overwrite) {
    if (::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
  }
  return ::renameat(fromDir, from, toDir, to) == 0 ? 0 : errno;
}

// The folder of path (its text up to the last "/"), opened so that the
// entries a move makes there are reached through it; base gets the last
// name. -1 with errno set when it cannot be opened.
int OpenFolderOf(const stringEx& path, stringEx& base) {
  const size_t slash = path.rfind('/');
  base = slash == npos ? path : path.substr(slash + 1);
  if (base.empty()) {
    errno = EISDIR;
    return -1;
  }
  const stringEx folder =
      slash == npos ? stringEx(".") : slash == 0 ? stringEx("/") : path.substr(0, slash);
  return RetryInterrupted(
      [&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
}

// A name for a file of the move's own beside base, that no one can
// foretell; where the system gives no random bits, the clock, the process
// and a count stand in (the file is made exclusively all the same, so a
// guessed name only makes the move try another).
stringEx OwnName(const stringEx& base) {
  uint64_t r;
  if (getrandom(&r, sizeof r, GRND_NONBLOCK) != sizeof r) {
    static uint64_t s_nCount = 0;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    r = (uint64_t(ts.tv_sec) << 32) ^ uint64_t(ts.tv_nsec) ^ (uint64_t(::getpid()) << 20) ^
        __atomic_add_fetch(&s_nCount, 1, __ATOMIC_RELAXED);
  }
  char buf[40];
  snprintf(buf, sizeof buf, ".vn%016llx.tmp", static_cast<unsigned long long>(r));
  stringEx name;
  if (base.size() + strlen(buf) <= NAME_MAX) name = base;
  name += buf;
  return name;
}

// Removes name from dir when it is still the file this call made there.
void RemoveOwn(int dir, const stringEx& name, const struct stat& made) {
  struct stat now;
  if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == made.st_dev &&
      now.st_ino == made.st_ino)
    (void)RetryInterrupted([&] { return ::unlinkat(dir, name.c_str(), 0); });
}

// A link as the source of a move: the target becomes a second name of the
// file it points to, made first under a name of the move's own beside it.
// 0, or the errno of the failed step.
int LinkOver(const stringEx& src, const stringEx& dst, bool overwrite) {
  stringEx base;
  FdHold dir(OpenFolderOf(dst, base));
  if (dir.fd < 0) return errno;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const stringEx name = OwnName(base);
    if (::linkat(AT_FDCWD, src.c_str(), dir.fd, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) continue;
      return errno;
    }
    struct stat made;
    const bool known = ::fstatat(dir.fd, name.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0;
    const int err = RenameAt(dir.fd, name.c_str(), dir.fd, base.c_str(), overwrite);
    if (err != 0 && known) RemoveOwn(dir.fd, name, made);
    return err;
  }
  return EEXIST;
}

// Another file system: a complete, flushed copy, made under a name of the
// move's own beside the target (born 0600, then the source's owner, group,
// attributes and mode), replaces the target.
void MoveByCopy(const stringEx& source, const stringEx& target, const stringEx& src,
                const stringEx& dst, bool overwrite) {
  stringEx base;
  FdHold dir(OpenFolderOf(dst, base));
  if (dir.fd < 0) throw LinkError(source, target, errno);
  std::vector<char> buffer(kCopyChunk);
  stringEx name, shown;
  struct stat made;
  bool ours = false;
  try {
    CSysFile in;
    in.Open(src, O_RDONLY | O_NONBLOCK, 0, kShareRead, 0666, 0);
    struct stat st;
    IMPL::RequireRegular(in, st, false, kOnlyRegular);
    const stringEx folder = dst.substr(0, dst.size() - base.size());
    int fd = -1, err = EEXIST;
    for (int attempt = 0; fd < 0 && err == EEXIST && attempt < kNameAttempts; ++attempt) {
      name = OwnName(base);
      shown = folder + name;
      fd = RetryInterrupted([&] {
        return ::openat(dir.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600);
      });
      if (fd < 0) err = errno;
    }
    if (fd < 0)
      throw dirExp(CExpMsg("CDir::TransferFile", "failed creating the copy beside the target")
                       .Add("file path", shown)
                       .AddSysError(err)
                       .Str(),
                   kDirErrMoveFile);
    FdHold out(fd);
    if (::fstat(fd, &made) != 0) throw ShapeError("failed reading the copy's state", shown, errno);
    ours = true;
    const mode_t mode = ShapeLikeSource(in.GetFd(), st, fd, IMPL::CopyKind::kMove, shown);
    CopyBytes(in, fd, shown, buffer);
    // A write by anyone but root takes the set-id bits off: they come back.
    if ((mode & (S_ISUID | S_ISGID)) && RetryInterrupted([&] { return ::fchmod(fd, mode); }) != 0)
      throw ShapeError("failed giving the copy its mode", shown, errno);
    if (RetryInterrupted([&] { return ::fsync(fd); }) != 0) throw FilesWriteError(shown, errno);
    out.fd = -1;
    if (::close(fd) != 0 && errno != EINTR) throw FilesWriteError(shown, errno);
    in.Close();
  } catch (const vnExp& e) {
    if (ours) RemoveOwn(dir.fd, name, made);
    throw dirExp(CExpMsg("CDir::TransferFile", "error copy file to the target")
                     .Nested(CopyError(src, shown, e))
                     .Str(),
                 kDirErrMoveFile);
  }
  const int err = RenameAt(dir.fd, name.c_str(), dir.fd, base.c_str(), overwrite);
  if (err != 0) {
    RemoveOwn(dir.fd, name, made);
    throw LinkError(source, target, err);
  }
}

// Runs fn once more with the owner's rights added to dir; the saved mode is
// written back whatever fn does. Rights of group and others are never added.
template <class F>
void RetryWithOwnerRights(const stringEx& dir, F fn) {
  const uint32_t saved = CDir::GetAttributes(dir) & 07777u;
  const uint32_t widened = saved | S_IRWXU;
  if (widened == saved) {
    fn();
    return;
  }
  CDir::SetAttributes(dir, widened);
  try {
    fn();
  } catch (...) {
    RethrowIfCancel();
    try {
      CDir::SetAttributes(dir, saved);
    } catch (...) {
      RethrowIfCancel();
    }
    throw;
  }
  CDir::SetAttributes(dir, saved);
}

}  // namespace

namespace IMPL {
void UnlinkPath(const stringEx& shown, const stringEx& norm) {
  int rc = RetryInterrupted([&] { return ::unlink(norm.c_str()); });
  if (rc == 0) return;
  int err = errno;
  if (err == ENOENT) return;  // gone meanwhile
  throw dirExp(CExpMsg("CDir::RemoveFile", "failed remove file")
                   .Add("file", shown)
                   .AddSysError(err, kUnlinkErrs)
                   .Str(),
               kDirErrRemoveFile);
}
}  // namespace IMPL

void CDir::RemoveFile(const stringEx& path) VN_THROWS(dirExp) {
  stringEx norm = NormalizePath(path);
  if (!IsFile(norm)) return;
  IMPL::UnlinkPath(path, norm);
}

void IMPL::CopyFileAs(const stringEx& source, const stringEx& target, bool overwrite,
                      bool flush, CopyKind kind, bool* taken) {
  const stringEx src = CDir::NormalizePath(source);
  const stringEx dst = CDir::NormalizePath(target);
  // The labels of the copy and move messages line up one blank past the
  // longest one: hence "destination file ".
  if (!taken && !overwrite && CDir::IsFile(dst))
    throw dirExp(CExpMsg("CDir::DuplicateFile", "error copy file, dest already exists")
                     .Add("source file", source)
                     .Add("destination file ", target)
                     .Str(),
                 kDirErrCopyFile);
  std::vector<char> buffer(kCopyChunk);
  // the file this call made, removed again when the copy fails: a cut
  // backup would be restored as whole
  struct stat made = {};
  bool madeHere = false;
  try {
    // Both ends open without waiting (a FIFO's other end never comes), and
    // both must be regular files.
    CSysFile in;
    in.Open(src, O_RDONLY | O_NONBLOCK, 0, kShareRead, 0666, 0);
    struct stat st;
    RequireRegular(in, st, false, kOnlyRegular);
    CSysFile out;
    bool fresh = false;
    if (!OpenForWriting(out, dst, 0600, overwrite && !taken, taken != nullptr, fresh)) {
      *taken = true;
      return;
    }
    if (fresh) {
      madeHere = fstat(out.GetFd(), &made) == 0;
      ShapeLikeSource(in.GetFd(), st, out.GetFd(), kind, out.GetPath());
    } else {
      struct stat old;
      RequireRegular(out, old, true, kOnlyRegular);
      // Cut only now that the exclusive lock is held.
      out.ResizeToCurrentPos();
    }
    CopyBytes(in, out.GetFd(), out.GetPath(), buffer);
    if (flush) out.Flush();
    out.Close();
    in.Close();
  } catch (const vnExp& e) {
    if (madeHere) RemoveOwn(AT_FDCWD, dst, made);
    throw CopyError(source, target, e);
  }
}

void CDir::DuplicateFile(const stringEx& source, const stringEx& target, bool overwrite,
                         bool flush) VN_THROWS(dirExp) {
  IMPL::CopyFileAs(source, target, overwrite, flush, IMPL::CopyKind::kCopy, nullptr);
}

void CDir::TransferFile(const stringEx& source, const stringEx& target, bool overwrite)
    VN_THROWS(dirExp) {
  const stringEx src = NormalizePath(source);
  const stringEx dst = NormalizePath(target);

  // The source first: nothing at the target is touched for a move that
  // cannot happen.
  struct stat srcSt;
  if (StatNoIntr(src, srcSt) != 0) throw LinkError(source, target, errno);
  if (S_ISDIR(srcSt.st_mode)) throw LinkError(source, target, EISDIR);

  struct stat dstSt;
  if (StatNoIntr(dst, dstSt) == 0 && !S_ISDIR(dstSt.st_mode)) {
    if (!overwrite)
      throw dirExp(CExpMsg("CDir::TransferFile", "error move file, dest already exists")
                       .Add("source file", source)
                       .Add("destination file ", target)
                       .Str(),
                   kDirErrMoveFile);
    if (dstSt.st_dev == srcSt.st_dev && dstSt.st_ino == srcSt.st_ino)
      throw dirExp(CExpMsg("CDir::TransferFile", "error move file, source and destination are one file")
                       .Add("source file", source)
                       .Add("destination file ", target)
                       .Str(),
                   kDirErrMoveFile);
  }

  struct stat linkSt;
  const bool srcIsLink = ::lstat(src.c_str(), &linkSt) == 0 && S_ISLNK(linkSt.st_mode);
  int err;
  if (!srcIsLink) {
    // One file system: the file itself changes its name, an existing target
    // is replaced in the same step.
    err = RenameAt(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), overwrite);
    if (err == 0) return;
  } else {
    // A link as source: the target becomes a second name of the file it
    // points to, then the link goes.
    err = LinkOver(src, dst, overwrite);
  }
  if (err != 0) {
    if (err != EXDEV && err != EMLINK) throw LinkError(source, target, err);
    // Another file system: a complete, flushed copy beside the target
    // replaces it; only then does the source go.
    MoveByCopy(source, target, src, dst, overwrite);
  }

  try {
    RemoveFile(source);
  } catch (const dirExp& e) {
    throw dirExp(CExpMsg("CDir::TransferFile", "error remove (unlink) the source").Nested(e).Str(),
                 kDirErrMoveFile);
  }
}

void CDir::RemoveFileFull(const stringEx& path, bool ignoreErrors) VN_THROWS(dirExp) {
  try {
    stringEx full(path);
    ConvToFullPath(full);
    try {
      RemoveFile(full);
      return;
    } catch (const dirExp&) {
      stringEx dir(full);
      GetPathDir(dir);
      if (!IsDir(dir)) throw;
      RetryWithOwnerRights(dir, [&full]() { RemoveFile(full); });
    }
  } catch (const dirExp&) {
    if (!ignoreErrors) throw;
  }
}

void CDir::TransferFileFull(const stringEx& source, const stringEx& target, bool ignoreErrors,
                            bool overwrite) VN_THROWS(dirExp) {
  try {
    stringEx src(source);
    ConvToFullPath(src);
    stringEx dst(target);
    ConvToFullPath(dst);
    if (!IsFile(src)) return;
    try {
      TransferFile(src, dst, overwrite);
      return;
    } catch (const dirExp&) {
      if (!overwrite && IsFile(dst)) throw;
      // One file under both names: a retry would change nothing.
      struct stat a, b;
      if (StatNoIntr(src, a) == 0 && StatNoIntr(dst, b) == 0 && a.st_dev == b.st_dev &&
          a.st_ino == b.st_ino)
        throw;
      stringEx dir(src);
      GetPathDir(dir);
      if (!IsDir(dir)) throw;
      // The target is replaced by the move itself, never removed ahead of it.
      RetryWithOwnerRights(dir, [&]() { TransferFile(src, dst, overwrite); });
    }
  } catch (const dirExp&) {
    if (!ignoreErrors) throw;
  }
}

void CDir::CloseAndRemoveFile(CSysFile& file, bool ignoreErrors) VN_THROWS(dirExp, sysfileExp) {
  if (!file.IsOpen()) return;
  try {
    stringEx path = file.GetPath();
    file.Close();
    RemoveFileFull(path, ignoreErrors);
  } catch (const sysfileExp&) {
    if (!ignoreErrors) throw;
  } catch (const dirExp&) {
    if (!ignoreErrors) throw;
  }
}

}  // namespace Vorn
