// Directory objects: binding, sub-directories, making and removing
// directories.
#include "files/files.h"
#include "files/dir_impl.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool IsDotOrDotDot(const char* n) {
  return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0));
}

// The entries of dir whose own type (links not followed) is a directory
// (dirs) or anything else, handed to fn one after the other while the
// directory is read.
template <class F>
void EachEntryNoFollow(const stringEx& dir, bool dirs, F fn) {
  CDir obj;
  obj.Open(dir, false, false);
  CDirCookie cookie;
  DIR* d = ::opendir(obj.m_strPath.c_str());
  if (!d) return;  // unreadable: looks empty, as in every walk
  cookie.Set(d);
  while (struct dirent* ent = PosixReadDir(cookie.Get())) {
    if (IsDotOrDotDot(ent->d_name)) continue;
    stringEx full(obj.m_strPath);
    full.append(ent->d_name);
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) continue;  // gone meanwhile
    if (S_ISDIR(st.st_mode) != dirs) continue;
    fn(full, st);
  }
  cookie.Release();
}

}  // namespace

namespace IMPL {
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
  if (!noCheck && !IsDir(full)) {
    if (create) {
      MakeDir(full, true);
    } else {
      stringEx cwd = GetPwd();
      // every line of this message, the last one too, ends with a line feed
      stringEx msg = CExpMsg("CDir::Open", "error open dir, not exist")
                         .Add("dir to open", full)
                         .Add("current working dir", cwd)
                         .Str();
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
  if (!IsDir(path)) return;
  stringEx copy = IMPL::NormalizeNoFinalSep(path);
  // A link to a directory is not the directory: nothing is removed through it.
  struct stat own;
  if (!copy.empty() && ::lstat(copy.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) return;

  if (removeSubFiles)
    EachEntryNoFollow(copy, false, [](const stringEx& entry, const struct stat& st) {
      if (S_ISLNK(st.st_mode))
        IMPL::UnlinkPath(entry, entry);  // the link itself, whatever it points to
      else
        RemoveFileFull(entry, false);
    });
  if (removeSubDirs)
    EachEntryNoFollow(copy, true, [removeSubFiles](const stringEx& entry, const struct stat&) {
      RemoveDir(entry, removeSubFiles, true);
    });

  if (::rmdir(copy.c_str()) == 0) return;
  int err = errno;
  if (err == ENOENT) return;
  // the labels line up one blank past the longest one
  throw dirExp(CExpMsg("CDir::RemoveDir", "failed remove specified directory")
                   .Add("dir to remove", copy)
                   .Add("remove sub dirs", YesNo(removeSubDirs))
                   .Add("remove sub files ", YesNo(removeSubFiles))
                   .AddSysError(err, kRmdirErrs)
                   .Str(),
               kDirErrRemoveDir);
}

}  // namespace Vorn
