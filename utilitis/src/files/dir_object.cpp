// Directory objects: binding, sub-directories, making and removing
// directories.
#include "files/files.h"
#include "files/dir_impl.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sync/sync.h"

namespace Vorn {

namespace {

const ErrText kMkdirErrs[] = {
    {ENOENT, "a component of the dir prefix specified by path does not name an existing directory"},
    {EACCES, "permission denied"},
    {ENOTDIR, "a component of the path prefix is not a directory"},
    {ENOSPC, "the file system does not contain enough space to hold the new directory"},
    {EROFS, "the parent directory resides on a read-only file system"},
    {EMLINK, "The link count of the parent directory would exceed"},
    {ELOOP, "a loop exists in symbolic links, or links level too deep"},
    {ENAMETOOLONG, "the length of the dir path is too long"},
    {0, nullptr}};

const ErrText kRmdirErrs[] = {
    {EPERM, "permission denied"},
    {EACCES, "permission denied"},
    {EIO, "a physical I/O error has occurred"},
    {EBUSY, "the directory to be removed is currently in use"},
    {EEXIST, "not an empty directory"},
    {ENOTEMPTY, "not an empty directory"},
    {ENOTDIR, "a component of the path is not a directory"},
    {EINVAL, "the path argument contains a last component that is dot"},
    {EROFS, "the directory entry to be removed resides on a read-only file system"},
    {ELOOP, "a loop exists in symbolic links"},
    {ENAMETOOLONG, "the length of the dir path is too long"},
    {0, nullptr}};

const char* YesNo(bool b) { return b ? "true" : "false"; }

bool EndsWithSep(const stringEx& s) { return !s.empty() && s[s.size() - 1] == '/'; }

dirExp RmdirError(const stringEx& dir, bool removeSubFiles, bool removeSubDirs, int err) {
  // the labels line up one blank past the longest one
  return dirExp(CExpMsg("CDir::RemoveDir", "failed remove specified directory")
                    .Add("dir to remove", dir)
                    .Add("remove sub dirs", YesNo(removeSubDirs))
                    .Add("remove sub files ", YesNo(removeSubFiles))
                    .AddSysError(err, kRmdirErrs)
                    .Str(),
                kDirErrRemoveDir);
}

}  // namespace

void IMPL::RemoveEmptyAt(int dir, const char* name, const stringEx& shown, bool removeSubFiles,
                   bool removeSubDirs) {
  if (RetryInterrupted([&] { return ::unlinkat(dir, name, AT_REMOVEDIR); }) == 0 ||
      errno == ENOENT)
    return;
  throw RmdirError(shown, removeSubFiles, removeSubDirs, errno);
}

namespace {

// What RemoveDir removes of a tree: every entry but a folder (a link
// itself, whatever it points to) with removeSubFiles, every sub-folder with
// removeSubDirs once its own entries are gone; a folder the caller may not
// read is removed only when empty.
class Remover : public CTreeVisitor {
 public:
  Remover(bool files, bool dirs) : m_files(files), m_dirs(dirs) {}
  void OnEntry(const CTreeEntry& e) override {
    if (m_files) IMPL::UnlinkAt(e.m_nDir, e.m_pszName, e.m_strPath);
  }
  bool OnEnter(const CTreeEntry&, int) override { return m_dirs; }
  void OnLeave(const CTreeEntry& e, int) override {
    IMPL::RemoveEmptyAt(e.m_nDir, e.m_pszName, e.m_strPath, m_files, m_dirs);
  }

 private:
  bool m_files, m_dirs;
};

// The folder held as fd emptied as the flags say.
void EmptyFolder(int fd, const stringEx& shown, bool removeSubFiles, bool removeSubDirs) {
  Remover remover(removeSubFiles, removeSubDirs);
  CTreeWalk::WalkAt(fd, shown, remover);
}

}  // namespace

namespace IMPL {
void RemoveTreeAt(int dir, const char* name, const stringEx& shown, const struct stat* only) {
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    throw RmdirError(shown, true, true, errno);
  }
  if (only && (st.st_dev != only->st_dev || st.st_ino != only->st_ino)) return;
  if (!S_ISDIR(st.st_mode)) {
    UnlinkAt(dir, name, shown);
    return;
  }
  const struct stat listed = st;
  const int fd = CTreeWalk::OpenAt(dir, name, O_RDONLY | O_DIRECTORY, TreeLinks::kNone, &listed);
  if (fd >= 0) {
    try {
      EmptyFolder(fd, shown, true, true);
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
  } else if (errno == ENOENT) {
    return;
  } else if (errno != EACCES) {
    // EACCES: a folder the caller may not read goes only when empty
    throw RmdirError(shown, true, true, errno);
  }
  // The folder is removed by its name: another user who may write dir can
  // have put an empty folder of the caller's there meanwhile.
  if (only && (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
               st.st_dev != only->st_dev || st.st_ino != only->st_ino))
    return;
  RemoveEmptyAt(dir, name, shown, true, true);
}

stringEx NormalizeNoFinalSep(const stringEx& path) {
  stringEx copy = CDir::NormalizePath(path);
  if (EndsWithSep(copy)) copy.erase(copy.size() - 1);
  return copy;
}
}  // namespace IMPL

// ---- binding ------------------------------------------------------------------------

void CDir::Open(const stringEx& path, bool create, bool noCheck) VN_THROWS(dirExp) {
  m_strPath.clear();
  if (path.empty()) throw dirExp(CExpMsg("CDir::Open", "nothing to open").Str(), kDirErrEmpty);
  stringEx full(path);
  ConvToFullPath(full);
  if (!full.empty() && !EndsWithSep(full)) full += '/';
  IMPL::PathKind kind = IMPL::PathKind::kNone;
  const int err = noCheck ? 0 : IMPL::LookUpPath(full, kind);
  if (!noCheck && kind != IMPL::PathKind::kDir) {
    if (create) {
      MakeDir(full, true);
    } else {
      stringEx cwd = GetPwd();
      // every line of this message, the last one too, ends with a line feed;
      // a folder that could not be looked up may be there: its cause added
      CExpMsg m("CDir::Open", "error open dir, not exist");
      m.Add("dir to open", full).Add("current working dir", cwd);
      if (err != 0) m.AddSysError(err, IMPL::kStatErrs);
      stringEx msg = m.Str();
      msg += '\n';
      throw dirExp(msg, kDirErrOpen);
    }
  }
  m_strPath = full;
}

void CDir::EnterSubDir(const stringEx& subPath, bool create) VN_THROWS(dirExp) {
  stringEx sub = NormalizePath(subPath);
  if (!sub.empty() && !EndsWithSep(sub)) sub += '/';
  stringEx target(m_strPath);
  target += sub;
  Open(target, create, false);
}

CDir CDir::OpenSubDir(const stringEx& subPath, bool create) const VN_THROWS(dirExp) {
  CDir sub;
  sub.Open(m_strPath, false, false);
  sub.EnterSubDir(subPath, create);
  return sub;
}

CDir CDir::GetCommonDir(const stringEx& path) const VN_THROWS(dirExp) {
  CDir common;
  common.Open(GetCommonPath(path), false, false);
  return common;
}

// ---- making and removing ---------------------------------------------------------------

void CDir::MakeDir(const stringEx& path, bool recursive) VN_THROWS(dirExp) {
  if (path.empty()) throw dirExp(CExpMsg("CDir::MakeDir", "nothing to make").Str(), kDirErrEmpty);
  if (IsDir(path)) return;
  stringEx copy = IMPL::NormalizeNoFinalSep(path);
  if (recursive) {
    size_t slash = copy.rfind('/');
    if (slash != npos && slash > 0) {
      stringEx parent = copy.substr(0, slash);
      if (!IsDir(parent)) MakeDir(parent, true);
    }
  }
  if (::mkdir(copy.c_str(), 0777) == 0) return;
  int err = errno;
  if (err == EEXIST) return;
  throw dirExp(CExpMsg("CDir::MakeDir", "failed making directory")
                   .Add("dir to create", copy)
                   .Add("is recursive", YesNo(recursive))
                   .AddSysError(err, kMkdirErrs)
                   .Str(),
               kDirErrMakeDir);
}

void CDir::MakeDirRel(const stringEx& path, bool recursive) const VN_THROWS(dirExp) {
  stringEx resolved(path);
  if (IsRelativePath(resolved)) {
    resolved = m_strPath;
    resolved += path;
    ConvToFullPath(resolved);
  }
  MakeDir(resolved, recursive);
}

void CDir::RemoveDir(const stringEx& path, bool removeSubFiles, bool removeSubDirs)
    VN_THROWS(dirExp) {
  if (path.empty())
    throw dirExp(CExpMsg("CDir::RemoveDir", "nothing to remove").Str(), kDirErrEmpty);
  // refuses a path that holds a NUL
  const stringEx copy = IMPL::NormalizeNoFinalSep(path);
  // A link to a directory is not the directory: nothing is removed through
  // it. Only a path that names nothing is no directory: one that cannot be
  // looked up (too long, EACCES, EIO) may name one, and fails.
  struct stat own;
  if (::lstat(copy.empty() ? "/" : copy.c_str(), &own) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return;
    throw RmdirError(copy, removeSubFiles, removeSubDirs, errno);
  }
  if (!S_ISDIR(own.st_mode)) return;

  if (removeSubFiles || removeSubDirs) {
    // "/" without its final "/": no folder to list
    if (copy.empty())
      throw dirExp(CExpMsg("CDir::RemoveDir", "nothing to remove").Str(), kDirErrEmpty);
    const int fd = RetryInterrupted(
        [&] { return ::open(copy.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd >= 0) {
      try {
        EmptyFolder(fd, copy, removeSubFiles, removeSubDirs);
      } catch (...) {
        ::close(fd);
        throw;
      }
      ::close(fd);
    } else if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) {
      return;  // gone, or a link put in its place
    } else if (errno != EACCES) {
      // EACCES: a folder the caller may not read goes only when empty
      throw RmdirError(copy, removeSubFiles, removeSubDirs, errno);
    }
  }

  if (::rmdir(copy.c_str()) == 0) return;
  const int err = errno;
  if (err == ENOENT) return;
  throw RmdirError(copy, removeSubFiles, removeSubDirs, err);
}

}  // namespace Vorn
