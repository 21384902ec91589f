// Copy, move and remove single files.
#include "files/files.h"
#include "files/dir_impl.h"
#include "files/own_file_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

dirExp UnlinkError(const stringEx& shown, int err) {
  return dirExp(CExpMsg("CDir::RemoveFile", "failed remove file")
                    .Add("file", shown)
                    .AddSysError(err, kUnlinkErrs)
                    .Str(),
                kDirErrRemoveFile);
}

dirExp LinkError(const stringEx& source, const stringEx& target, int err) {
  return dirExp(CExpMsg("CDir::TransferFile", "error link file to the target path")
                    .Add("from", source)
                    .Add("to", target)
                    .AddSysError(err, kLinkErrs)
                    .Str(),
                kDirErrMoveFile);
}

dirExp MoveCopyError(const stringEx& src, const stringEx& dst, const vnExp& e) {
  return dirExp(CExpMsg("CDir::TransferFile", "error copy file to the target")
                    .Nested(IMPL::CopyError(src, dst, e))
                    .Str(),
                kDirErrMoveFile);
}

int StatNoIntr(const stringEx& path, struct stat& st) {
  int rc = RetryInterrupted([&] { return ::stat(path.c_str(), &st); });
  return rc;
}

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

dirExp ShapeError(const char* what, const stringEx& path, int err) {
  return dirExp(CExpMsg("CDir::DuplicateFile", what).Add("file path", path).AddSysError(err).Str(),
                kDirErrSetAttr);
}

// IMPL::ShapeOwnFile, throwing its failure.
IMPL::OwnShaped ShapeLikeSource(int from, const struct stat& src, int fd, IMPL::OwnShape kind,
                                const stringEx& path) {
  IMPL::OwnShaped shaped;
  if (!IMPL::ShapeOwnFile(from, src, fd, kind, shaped))
    throw ShapeError("failed giving the copy its source's owner, group, attributes or mode", path,
                     errno);
  return shaped;
}

// Copies the bytes of from, from its start (its own position is left as
// it is), onto out through buffer; every chunk is written whole.
void CopyBytes(int from, const stringEx& fromPath, int out, const stringEx& outPath,
               std::vector<char>& buffer) {
  char* buf = buffer.data();
  off_t at = 0;
  for (;;) {
    const ssize_t got = RetryInterrupted([&] { return ::pread(from, buf, buffer.size(), at); });
    if (got < 0) throw IMPL::FilesReadError(fromPath, errno);
    if (got == 0) break;
    at += got;
    // A write may store part of a chunk: go on until all of it is in.
    size_t done = 0;
    while (done < size_t(got)) {
      const ssize_t n =
          RetryInterrupted([&] { return ::write(out, buf + done, size_t(got) - done); });
      if (n < 0) throw FilesWriteError(outPath, errno);
      if (n == 0) throw FilesWriteError(outPath, ENOSPC);
      done += size_t(n);
    }
  }
}

// Flushed when asked, then closed; either failure is the write's.
void FinishWrite(FdHold& out, bool flush, const stringEx& path) {
  if (flush && RetryInterrupted([&] { return ::fsync(out.fd); }) != 0)
    throw FilesWriteError(path, errno);
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0 && errno != EINTR) throw FilesWriteError(path, errno);
}

// The source's bytes into a new file of the copy's own beside base in dir,
// shaped as kind says; removed again when it cannot be made whole.
void CopyToOwn(int from, const struct stat& st, const stringEx& fromPath, int dir,
               const stringEx& folder, const stringEx& base, IMPL::OwnShape kind, bool flush,
               std::vector<char>& buffer, stringEx& name, struct stat& made) {
  FdHold out(IMPL::MakeOwnFileBeside(dir, base, O_WRONLY, name, made));
  if (out.fd < 0)
    throw dirExp(CExpMsg("CDir::DuplicateFile", "failed creating the copy beside the target")
                     .Add("file path", folder + base)
                     .AddSysError(errno)
                     .Str(),
                 kDirErrCopyFile);
  const stringEx shown = folder + name;
  try {
    const IMPL::OwnShaped shaped = ShapeLikeSource(from, st, out.fd, kind, shown);
    CopyBytes(from, fromPath, out.fd, shown, buffer);
    if (!IMPL::FinishOwnFile(from, out.fd, kind, shaped))
      throw ShapeError("failed giving the copy its mode or capability again", shown, errno);
    FinishWrite(out, flush, shown);
  } catch (...) {
    (void)IMPL::RemoveOwnAt(dir, name.c_str(), made);
    throw;
  }
}

// A link at the target's name (lst its status), opened as a tree walk
// opens an entry: followed only when it is the caller's or root's, and on
// only through such links; another user's, who may write the folder, could
// point at any file of the caller's. Write-only, without waiting, under an
// exclusive lock.
int OpenLinkedTarget(int dir, const stringEx& name, const stringEx& shown,
                     const struct stat& lst) {
  const bool trusted = lst.st_uid == 0 || lst.st_uid == ::geteuid();
  const int fd = trusted ? CTreeWalk::OpenAt(dir, name.c_str(), O_WRONLY | O_NONBLOCK,
                                             TreeLinks::kTrusted)
                         : -1;
  if (fd < 0) {
    const int err = trusted ? errno : ELOOP;
    stringEx uid;
    uid.AppendUInt(static_cast<uint32_t>(lst.st_uid), 10);
    if (err == ELOOP)
      throw dirExp(CExpMsg("CDir::DuplicateFile",
                           trusted ? "the target's link leads through another user's "
                                     "symbolic link, not followed"
                                   : "the target is another user's symbolic link, not followed")
                       .Add("link", shown)
                       .Add("link owner uid", uid)
                       .Str(),
                   kDirErrCopyFile);
    throw dirExp(CExpMsg("CDir::DuplicateFile", "failed opening the target")
                     .Add("file path", shown)
                     .AddSysError(err)
                     .Str(),
                 kDirErrCopyFile);
  }
  SetShareMode(fd, kShareExclusive, shown.c_str());
  return fd;
}

// An existing target, with overwrite: the file name leads to in dir (a
// link to one followed when follow, as OpenLinkedTarget does, else
// refused) is cut and written in place under its exclusive
// lock, so it keeps its inode, its other names, its mode and its owner;
// a copy cut short leaves it cut. False when nothing has the name.
bool CopyInPlace(int from, const stringEx& fromPath, int dir, const stringEx& name,
                 const stringEx& shown, bool flush, bool follow, std::vector<char>& buffer) {
  int fd;
  struct stat lst;
  if (follow && ::fstatat(dir, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(lst.st_mode)) {
    fd = OpenLinkedTarget(dir, name, shown, lst);
  } else {
    try {
      // not a link when judged: one put there since is not followed
      fd = IMPL::OpenFileAt(dir, name.c_str(), shown.c_str(),
                            O_WRONLY | O_NONBLOCK | O_NOFOLLOW, 0, kShareExclusive, 0666, 0);
    } catch (const sysfileExp&) {
      // What is there (a link that leads nowhere too) and cannot be opened
      // fails the copy.
      struct stat st;
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) throw;
      return false;
    }
  }
  FdHold out(fd);
  struct stat old;
  IMPL::RequireRegular(out.fd, shown, old, true, kOnlyRegular);
  // Cut only now that the exclusive lock is held.
  if (RetryInterrupted([&] { return ::ftruncate(out.fd, 0); }) != 0)
    throw FilesWriteError(shown, errno);
  CopyBytes(from, fromPath, out.fd, shown, buffer);
  FinishWrite(out, flush, shown);
  return true;
}

// The copy made as own cannot take the target's name (EEXIST: in use).
dirExp NamingError(const stringEx& folder, const stringEx& own, const stringEx& name, int err) {
  return dirExp(CExpMsg("CDir::DuplicateFile", "failed naming the copy")
                    .Add("file path", folder + own)
                    .Add("target", folder + name)
                    .AddSysError(err)
                    .Str(),
                kDirErrCopyFile);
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
                          bool& made) {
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
      // With overwrite, a file someone made meanwhile is opened as it is.
      if (!overwrite || attempt == IMPL::kOwnNameAttempts) throw;
    }
  }
}

namespace {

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

// A link as the source of a move: the target becomes a second name of the
// file it points to, made first under a name of the move's own beside it.
// 0, or the errno of the failed step.
int LinkOver(const stringEx& src, const stringEx& dst, bool overwrite) {
  stringEx base;
  FdHold dir(IMPL::OpenFolderOf(dst, base));
  if (dir.fd < 0) return errno;
  for (int attempt = 0; attempt < IMPL::kOwnNameAttempts; ++attempt) {
    const stringEx name = IMPL::OwnFileName(base);
    if (::linkat(AT_FDCWD, src.c_str(), dir.fd, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) continue;
      return errno;
    }
    struct stat made;
    const bool known = ::fstatat(dir.fd, name.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0;
    const int err = RenameAt(dir.fd, name.c_str(), dir.fd, base.c_str(), overwrite);
    if (err != 0 && known) (void)IMPL::RemoveOwnAt(dir.fd, name.c_str(), made);
    return err;
  }
  return EEXIST;
}

}  // namespace

void IMPL::CopyToOwnFile(const stringEx& src, int dir, const stringEx& folder,
                         const stringEx& base, OwnShape kind, bool flush, stringEx& name,
                         struct stat& made) {
  CSysFile in;
  in.Open(src, O_RDONLY | O_NONBLOCK, 0, kShareRead, 0666, 0);
  struct stat st;
  IMPL::RequireRegular(in, st, false, kOnlyRegular);
  CopyOpenToOwnFile(in, st, dir, folder, base, kind, flush, name, made);
}

void IMPL::CopyOpenToOwnFile(CSysFile& in, const struct stat& st, int dir,
                             const stringEx& folder, const stringEx& base, OwnShape kind,
                             bool flush, stringEx& name, struct stat& made) {
  std::vector<char> buffer(kCopyChunk);
  CopyToOwn(in.GetFd(), st, in.GetPath(), dir, folder, base, kind, flush, buffer, name, made);
  // A source that fails to close fails the call: the copy goes with it.
  try {
    in.Close();
  } catch (...) {
    (void)IMPL::RemoveOwnAt(dir, name.c_str(), made);
    throw;
  }
}

void IMPL::CopyFileAt(int from, const struct stat& st, const stringEx& fromPath, int dir,
                      const stringEx& folder, const stringEx& name, bool overwrite, bool flush,
                      bool followTarget) {
  std::vector<char> buffer(kCopyChunk);
  const stringEx shown = folder + name;
  for (int attempt = 1;; ++attempt) {
    if (overwrite &&
        CopyInPlace(from, fromPath, dir, name, shown, flush, followTarget, buffer))
      return;
    // A name in use (a folder, a link that leads nowhere) fails before the
    // bytes are copied; one taken meanwhile fails at the naming.
    struct stat there;
    if (!overwrite && ::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0)
      throw dirExp(CExpMsg("CDir::DuplicateFile", "the target's name is in use")
                       .Add("file path", shown)
                       .AddSysError(EEXIST)
                       .Str(),
                   kDirErrCopyFile);
    stringEx own;
    struct stat made;
    CopyToOwn(from, st, fromPath, dir, folder, name, OwnShape::kCopy, flush, buffer, own, made);
    const int err = NameOwnFile(dir, own.c_str(), name.c_str(), made);
    if (err == 0) return;
    (void)RemoveOwnAt(dir, own.c_str(), made);
    // With overwrite, a file someone made there meanwhile is written in
    // place, as one found at the start.
    if (err != EEXIST || !overwrite || attempt == kOwnNameAttempts)
      throw NamingError(folder, own, name, err);
  }
}

void IMPL::MoveOpenByCopy(CSysFile& in, const struct stat& st, int dir, const stringEx& folder,
                          const stringEx& base, bool overwrite, const stringEx& source,
                          const stringEx& target) {
  stringEx name;
  struct stat made;
  try {
    IMPL::CopyOpenToOwnFile(in, st, dir, folder, base, IMPL::OwnShape::kMove, true, name, made);
  } catch (const vnExp& e) {
    throw MoveCopyError(source, target, e);
  }
  const int err = RenameAt(dir, name.c_str(), dir, base.c_str(), overwrite);
  if (err != 0) {
    (void)IMPL::RemoveOwnAt(dir, name.c_str(), made);
    throw LinkError(source, target, err);
  }
}

void IMPL::TransferFileAt(int srcDir, const char* name, const struct stat& lst,
                          const stringEx& srcShown, int dstDir, const stringEx& dstShown) {
  const int err = RenameAt(srcDir, name, dstDir, name, false);
  if (err == 0) return;
  if (err != EXDEV && err != EMLINK) throw LinkError(srcShown, dstShown, err);
  // Another file system: a complete, flushed copy beside the target is
  // named; only then does the source go.
  CSysFile in;
  struct stat st;
  try {
    OpenEntryToCopy(in, srcDir, name, srcShown, TreeLinks::kNone, &lst, st);
  } catch (const vnExp& e) {
    throw MoveCopyError(srcShown, dstShown, e);
  }
  MoveOpenByCopy(in, st, dstDir, dstShown.substr(0, dstShown.size() - strlen(name)),
                 stringEx(name), false, srcShown, dstShown);
  if (!RemoveOwnAt(srcDir, name, lst))
    throw dirExp(CExpMsg("CDir::TransferFile", "error remove (unlink) the source")
                     .Nested(UnlinkError(srcShown, errno))
                     .Str(),
                 kDirErrMoveFile);
}

void IMPL::OpenEntryToCopy(CSysFile& in, int dir, const char* name, const stringEx& shown,
                           TreeLinks links, const struct stat* expect, struct stat& st) {
  const int fd = CTreeWalk::OpenAt(dir, name, O_RDONLY | O_NONBLOCK, links, expect);
  if (fd < 0)
    throw sysfileExp(CExpMsg("PosixOpenFile", "failed open specified file")
                         .Add("file path", shown)
                         .AddSysError(errno)
                         .Str(),
                     kSysFileErrOpen);
  SetShareMode(fd, kShareRead, shown.c_str());
  AdoptOpenFile(in, fd, shown);
  IMPL::RequireRegular(in, st, false, kOnlyRegular);
}

void IMPL::DuplicateFileAt(int srcDir, const char* srcName, const stringEx& srcShown,
                           const struct stat& expect, TreeLinks links, int dstDir,
                           const char* dstName, const stringEx& dstShown, bool overwrite,
                           bool flush) {
  struct stat at;
  if (!overwrite && ::fstatat(dstDir, dstName, &at, AT_SYMLINK_NOFOLLOW) == 0)
    throw dirExp(CExpMsg("CDir::DuplicateFile", "error copy file, dest already exists")
                     .Add("source file", srcShown)
                     .Add("destination file ", dstShown)
                     .Str(),
                 kDirErrCopyFile);
  try {
    CSysFile in;
    struct stat st;
    OpenEntryToCopy(in, srcDir, srcName, srcShown, links, &expect, st);
    // The one copy, never through a link at the target.
    const stringEx folder = dstShown.substr(0, dstShown.size() - strlen(dstName));
    CopyFileAt(in.GetFd(), st, srcShown, dstDir, folder, stringEx(dstName), overwrite, flush,
               false);
  } catch (const vnExp& e) {
    throw CopyError(srcShown, dstShown, e);
  }
}

namespace {

// Another file system: a complete, flushed copy, made under a name of the
// move's own beside the target (born 0600, then the source's owner, group,
// attributes and mode), replaces the target.
void MoveByCopy(const stringEx& source, const stringEx& target, const stringEx& src,
                const stringEx& dst, bool overwrite) {
  stringEx base;
  FdHold dir(IMPL::OpenFolderOf(dst, base));
  if (dir.fd < 0) throw LinkError(source, target, errno);
  CSysFile in;
  struct stat st;
  try {
    in.Open(src, O_RDONLY | O_NONBLOCK, 0, kShareRead, 0666, 0);
    IMPL::RequireRegular(in, st, false, kOnlyRegular);
  } catch (const vnExp& e) {
    throw MoveCopyError(src, dst, e);
  }
  IMPL::MoveOpenByCopy(in, st, dir.fd, dst.substr(0, dst.size() - base.size()), base,
                       overwrite, source, target);
}

// A folder's mode changed through a descriptor. One held by its place only
// (O_PATH), which fchmod refuses, is opened again through itself where it
// may be read, else reached through the process's view of it (/proc), which
// leads to the same folder.
int ModeAt(int fd, mode_t mode) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || !(flags & O_PATH)) return RetryInterrupted([&] { return ::fchmod(fd, mode); });
  const int readable =
      RetryInterrupted([&] { return ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (readable >= 0) {
    const int rc = RetryInterrupted([&] { return ::fchmod(readable, mode); });
    const int err = errno;
    ::close(readable);
    errno = err;
    return rc;
  }
  char self[40];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  return RetryInterrupted([&] { return ::chmod(self, mode); });
}

// The folder of path, held open to have its mode changed through the
// descriptor, never by a name that may meanwhile lead elsewhere: a link
// there is not followed.
struct HeldDir {
  explicit HeldDir(const stringEx& dir) : fd(-1) {
    const stringEx d = IMPL::NormalizeNoFinalSep(dir);
    const int flags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    fd.fd = RetryInterrupted([&] { return ::open(d.c_str(), O_RDONLY | flags); });
    if (fd.fd < 0 && errno == EACCES)
      fd.fd = RetryInterrupted([&] { return ::open(d.c_str(), O_PATH | flags); });
  }
  FdHold fd;
};

dirExp ModeError(const stringEx& dir, int err) {
  return dirExp(CExpMsg("CDir::SetAttributes", "failed set path attributes")
                    .Add("path", dir)
                    .AddSysError(err)
                    .Str(),
                kDirErrSetAttr);
}

// RetryWithOwnerRightsAt on the folder dir, held open once.
template <class F>
void RetryWithOwnerRights(const stringEx& dir, const dirExp& first, F fn) {
  if (::geteuid() == 0) throw first;
  HeldDir held(dir);
  if (held.fd.fd < 0) throw first;   // gone, or a link put in its place
  const int fd = held.fd.fd;
  IMPL::RetryWithOwnerRightsAt(fd, dir, first, [&] { fn(fd); });
}

}  // namespace

namespace IMPL {
void RetryWithOwnerRightsAt(int fd, const stringEx& shown, const dirExp& first,
                            const std::function<void()>& fn) {
  if (::geteuid() == 0) throw first;
  struct stat st;
  if (::fstat(fd, &st) != 0) throw first;
  const mode_t saved = st.st_mode & 07777;
  const mode_t widened = saved | S_IRWXU;
  if (widened == saved) {
    fn();
    return;
  }
  if (ModeAt(fd, widened) != 0) throw ModeError(shown, errno);
  try {
    fn();
  } catch (...) {
    RethrowIfCancel();
    (void)ModeAt(fd, saved);
    throw;
  }
  if (ModeAt(fd, saved) != 0) throw ModeError(shown, errno);
}

dirExp CopyError(const stringEx& source, const stringEx& target, const vnExp& e) {
  return dirExp(CExpMsg("CDir::DuplicateFile", "error copy file")
                    .Add("source file", source)
                    .Add("destination file ", target)
                    .Nested(e)
                    .Str(),
                kDirErrCopyFile);
}

void UnlinkAt(int dir, const char* name, const stringEx& shown) {
  if (RetryInterrupted([&] { return ::unlinkat(dir, name, 0); }) == 0 || errno == ENOENT) return;
  const dirExp first = UnlinkError(shown, errno);
  RetryWithOwnerRightsAt(dir, shown, first, [&] {
    if (RetryInterrupted([&] { return ::unlinkat(dir, name, 0); }) != 0 && errno != ENOENT)
      throw UnlinkError(shown, errno);
  });
}

void UnlinkPath(const stringEx& shown, const stringEx& norm) {
  int rc = RetryInterrupted([&] { return ::unlink(norm.c_str()); });
  if (rc == 0) return;
  int err = errno;
  if (err == ENOENT) return;  // gone meanwhile
  throw UnlinkError(shown, err);
}
}  // namespace IMPL

void CDir::RemoveFile(const stringEx& path) VN_THROWS(dirExp) {
  stringEx norm = NormalizePath(path);
  // Nothing there, a folder, a link that leads nowhere: nothing to remove.
  // A path that cannot be looked up may name a file, and fails.
  IMPL::PathKind kind;
  if (const int err = IMPL::LookUpPath(norm, kind)) throw UnlinkError(path, err);
  if (kind != IMPL::PathKind::kFile) return;
  IMPL::UnlinkPath(path, norm);
}

void CDir::DuplicateFile(const stringEx& source, const stringEx& target, bool overwrite,
                         bool flush) VN_THROWS(dirExp) {
  const stringEx src = NormalizePath(source);
  const stringEx dst = NormalizePath(target);
  // The labels of the copy and move messages line up one blank past the
  // longest one: hence "destination file ".
  if (!overwrite && IsFile(dst))
    throw dirExp(CExpMsg("CDir::DuplicateFile", "error copy file, dest already exists")
                     .Add("source file", source)
                     .Add("destination file ", target)
                     .Str(),
                 kDirErrCopyFile);
  try {
    // Both ends open without waiting (a FIFO's other end never comes), and
    // both must be regular files.
    CSysFile in;
    in.Open(src, O_RDONLY | O_NONBLOCK, 0, kShareRead, 0666, 0);
    struct stat st;
    IMPL::RequireRegular(in, st, false, kOnlyRegular);
    // The target as CSysFile::Open takes a name, in system form and
    // absolute; its folder is held once, and the copy is named or written
    // there.
    stringEx full = IMPL::FilesNarrowToSys(dst);
    ConvToFullPath(full);
    stringEx base;
    FdHold dir(IMPL::OpenFolderOf(full, base));
    if (dir.fd < 0)
      throw dirExp(CExpMsg("CDir::DuplicateFile", "failed opening the target's folder")
                       .Add("file path", full)
                       .AddSysError(errno)
                       .Str(),
                   kDirErrCopyFile);
    const stringEx folder = full.substr(0, full.size() - base.size());
    IMPL::CopyFileAt(in.GetFd(), st, in.GetPath(), dir.fd, folder, base, overwrite, flush,
                     true);
    in.Close();
  } catch (const vnExp& e) {
    throw IMPL::CopyError(source, target, e);
  }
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

  // The source's folder held: what is removed at the end is the source
  // checked here, by its device and inode, never what took its name since.
  stringEx srcBase;
  FdHold srcDir(IMPL::OpenFolderOf(src, srcBase));
  if (srcDir.fd < 0) throw LinkError(source, target, errno);
  struct stat linkSt;
  if (::fstatat(srcDir.fd, srcBase.c_str(), &linkSt, AT_SYMLINK_NOFOLLOW) != 0)
    throw LinkError(source, target, errno);
  const bool srcIsLink = S_ISLNK(linkSt.st_mode);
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

  if (!IMPL::RemoveOwnAt(srcDir.fd, srcBase.c_str(), linkSt))
    throw dirExp(CExpMsg("CDir::TransferFile", "error remove (unlink) the source")
                     .Nested(UnlinkError(source, errno))
                     .Str(),
                 kDirErrMoveFile);
}

void CDir::RemoveFileFull(const stringEx& path, bool ignoreErrors) VN_THROWS(dirExp) {
  try {
    stringEx full(path);
    ConvToFullPath(full);
    try {
      RemoveFile(full);
      return;
    } catch (const dirExp& first) {
      stringEx dir(full), base(full);
      GetPathDir(dir);
      GetPathFilename(base);
      if (!IsDir(dir)) throw;
      // The retry judges the name as RemoveFile does: a link whose end
      // cannot be looked up still fails, nothing there or a folder is left.
      RetryWithOwnerRights(dir, first, [&](int held) {
        IMPL::PathKind kind = IMPL::PathKind::kNone;
        if (!base.empty())
          if (const int err = IMPL::LookUpAt(held, base.c_str(), kind)) throw UnlinkError(full, err);
        if (kind != IMPL::PathKind::kFile) return;
        if (RetryInterrupted([&] { return ::unlinkat(held, base.c_str(), 0); }) != 0 &&
            errno != ENOENT)
          throw UnlinkError(full, errno);
      });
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
    // No source, or a folder: nothing to move. One that cannot be looked
    // up goes on to fail in the move itself.
    IMPL::PathKind kind;
    if (IMPL::LookUpPath(src, kind) == 0 && kind != IMPL::PathKind::kFile) return;
    try {
      TransferFile(src, dst, overwrite);
      return;
    } catch (const dirExp& first) {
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
      RetryWithOwnerRights(dir, first, [&](int) { TransferFile(src, dst, overwrite); });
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
