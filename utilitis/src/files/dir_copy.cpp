// Copy, move and remove single files.
#include "files/files.h"
#include "files/dir_impl.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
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

// A fresh name beside path for a file that is renamed over it when complete.
stringEx TempNameBeside(const stringEx& path) {
  static uint32_t s_nCounter = 0;
  char buf[48];
  snprintf(buf, sizeof(buf), ".vn%lx%x.tmp", static_cast<unsigned long>(::getpid()),
           __atomic_add_fetch(&s_nCounter, 1, __ATOMIC_RELAXED));
  stringEx name(path);
  name += buf;
  return name;
}

// rename(2); without overwrite an entry that appeared at the target since it
// was tested is not replaced (EEXIST), where the file system can tell.
int RenameOnto(const stringEx& from, const stringEx& to, bool overwrite) {
  if (!overwrite) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
  }
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void UnlinkQuietly(const stringEx& path) {
  (void)RetryInterrupted([&] { return ::unlink(path.c_str()); });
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
  std::vector<char> buffer(kCopyChunk);
  try {
    CSysFile in;
    in.Open(src, O_RDONLY, 0, kShareRead, 0666, 0);
    CSysFile out;
    out.Open(dst, O_WRONLY, O_CREAT, kShareExclusive, 0666, 0);
    // Cut only now that the exclusive lock is held.
    out.ResizeToCurrentPos();
    char* buf = buffer.data();
    for (;;) {
      const size_t got = in.Read(buf, kCopyChunk);
      if (got == 0) break;
      // A write may store part of a chunk: go on until all of it is in.
      size_t done = 0;
      while (done < got) {
        const size_t n = out.Write(buf + done, got - done);
        if (n == 0) throw FilesWriteError(out.GetPath(), ENOSPC);
        done += n;
      }
    }
    if (flush) out.Flush();
    out.Close();
    in.Close();
  } catch (const vnExp& e) {
    throw dirExp(CExpMsg("CDir::DuplicateFile", "error copy file")
                     .Add("source file", source)
                     .Add("destination file ", target)
                     .Nested(e)
                     .Str(),
                 kDirErrCopyFile);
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

  struct stat linkSt;
  const bool srcIsLink = ::lstat(src.c_str(), &linkSt) == 0 && S_ISLNK(linkSt.st_mode);
  int err;
  if (!srcIsLink) {
    // One file system: the file itself changes its name, an existing target
    // is replaced in the same step.
    err = RenameOnto(src, dst, overwrite);
    if (err == 0) return;
  } else {
    // A link as source: the target becomes a second name of the file it
    // points to, then the link goes.
    stringEx tmp = TempNameBeside(dst);
    if (::linkat(AT_FDCWD, src.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      err = RenameOnto(tmp, dst, overwrite);
      if (err != 0) {
        UnlinkQuietly(tmp);
        throw LinkError(source, target, err);
      }
    } else {
      err = errno;
    }
  }

  if (err != 0) {
    if (err != EXDEV && err != EMLINK) throw LinkError(source, target, err);
    // Another file system: a complete, flushed copy beside the target
    // replaces it; only then does the source go.
    stringEx tmp = TempNameBeside(dst);
    try {
      DuplicateFile(src, tmp, false, true);
    } catch (const dirExp& e) {
      UnlinkQuietly(tmp);
      throw dirExp(CExpMsg("CDir::TransferFile", "error copy file to the target").Nested(e).Str(),
                   kDirErrMoveFile);
    }
    err = RenameOnto(tmp, dst, overwrite);
    if (err != 0) {
      UnlinkQuietly(tmp);
      throw LinkError(source, target, err);
    }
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
