// Moving and copying whole directory trees, and the nesting test of a
// directory object.
#include "files/files.h"
#include "files/dir_impl.h"
#include "files/own_file_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "sync/sync.h"

namespace Vorn {

namespace {

typedef std::pair<dev_t, ino_t> DirId;
typedef std::vector<DirId> DescentPath;

const char* YesNo(bool b) { return b ? "true" : "false"; }

bool DirIdOf(const stringEx& path, DirId& id) {
  struct stat st;
  if (path.empty() || ::stat(path.terminated().c_str(), &st) != 0) return false;
  id = DirId(st.st_dev, st.st_ino);
  return true;
}

// The nesting test on the real places: target (links resolved) at or below
// source (links resolved). The textual test misses a target reached
// through a link into the source.
bool RealNesting(const stringEx& source, const stringEx& target) {
  char a[PATH_MAX], b[PATH_MAX];
  if (!::realpath(source.terminated().c_str(), a) || !::realpath(target.terminated().c_str(), b))
    return false;
  stringEx s(a), t(b);
  if (s.empty() || s[s.size() - 1] != '/') s += '/';
  if (t.empty() || t[t.size() - 1] != '/') t += '/';
  return t.StartsWith(s);
}

bool IsNested(const CDir& src, const CDir& dst) {
  return src.ContainsPath(dst.m_strPath) || RealNesting(src.m_strPath, dst.m_strPath);
}

// Target path of an entry: its name below the target object.
stringEx TargetOf(const CDir& src, const CDir& dst, const stringEx& entry) {
  stringEx name(entry);
  src.MakeRelativePath(name);
  dst.ResolvePath(name);
  return name;
}

const ErrText kMoveLinkErrs[] = {
    {EACCES, "permission denied"},
    {EEXIST, "the target has been exist"},
    {ENOSPC, "the directory to contain the link cannot be extended"},
    {EROFS, "the requested link requires writing in a directory on a read-only file system"},
    {0, nullptr}};

dirExp MoveLinkError(const stringEx& from, const stringEx& to, int err) {
  return dirExp(CExpMsg("CDir::TransferDir", "error move symbolic link")
                    .Add("from", from)
                    .Add("to", to)
                    .AddSysError(err, kMoveLinkErrs)
                    .Str(),
                kDirErrMoveFile);
}

// Moves the symbolic links of src (dangling ones included) into dst as
// links: the walk below never follows them, so nothing outside the tree is
// moved and a link back into the tree cannot make the walk loop.
void MoveLinks(const CDir& src, const CDir& dst) {
  std::vector<stringEx> links;
  {
    DIR* d = ::opendir(src.m_strPath.c_str());
    if (!d) return;
    CDirCookie cookie;
    cookie.Set(d);
    while (struct dirent* ent = PosixReadDir(cookie.Get())) {
      const char* n = ent->d_name;
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      stringEx full(src.m_strPath);
      full.append(n);
      struct stat st;
      if (::lstat(full.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) links.push_back(full);
    }
    cookie.Release();
  }
  for (size_t i = 0; i < links.size(); ++i) {
    const stringEx& from = links[i];
    const stringEx to = TargetOf(src, dst, from);
    // Nothing at the target is replaced, also an entry made there since it
    // was looked at: the rename itself refuses it, where the file system
    // can tell.
    struct stat st, was;
    if (::lstat(to.c_str(), &st) == 0) throw MoveLinkError(from, to, EEXIST);
    if (::lstat(from.c_str(), &was) != 0) throw MoveLinkError(from, to, errno);
    int err = 0;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) continue;
    err = errno;
    if (err == EINVAL || err == ENOSYS) {
      if (::rename(from.c_str(), to.c_str()) == 0) continue;
      err = errno;
    }
    if (err != EXDEV) throw MoveLinkError(from, to, err);
    // Another file system: the same link made anew (symlink(2) never
    // replaces), then the old one goes, only while it is the link read.
    char text[PATH_MAX];
    const ssize_t n = ::readlink(from.c_str(), text, sizeof text - 1);
    if (n < 0) throw MoveLinkError(from, to, errno);
    text[n] = 0;
    if (::symlink(text, to.c_str()) != 0) throw MoveLinkError(from, to, errno);
    stringEx base;
    const int dir = IMPL::OpenFolderOf(from, base);
    const bool gone = dir >= 0 && IMPL::RemoveOwnAt(dir, base.c_str(), was);
    err = errno;
    if (dir >= 0) ::close(dir);
    if (!gone) throw MoveLinkError(from, to, err);
  }
}

// A tree operation's refusal of one directory; its text ends with a line end.
dirExp DirRefused(const char* where, const char* what, const char* label, const stringEx& dir,
                  uint32_t code) {
  return dirExp(CExpMsg(where, what).Add(label, dir).Str() + "\n", code);
}

// A target folder a tree operation made, held open with its source. It is
// born the caller's own and private (0700) and stays so while it is filled:
// its source's owner could otherwise swap it for a link and have the fill
// go where she points. Finish then gives it, through its descriptor, its
// source's group (a move also its owner, as far as the caller may), ACL and
// mode (a copy the bits less the umask). A tree stopped part-way leaves it
// private.
class NewFolder {
 public:
  NewFolder() = default;
  NewFolder(const NewFolder&) = delete;
  NewFolder& operator=(const NewFolder&) = delete;
  ~NewFolder() {
    if (m_fd >= 0) ::close(m_fd);
    if (m_from >= 0) ::close(m_from);
  }
  // Makes target (missing parents as MakeDir makes them); false when a
  // folder was there already, left as it is.
  bool Make(const stringEx& source, const stringEx& target, IMPL::OwnShape kind) {
    const stringEx t = IMPL::NormalizeNoFinalSep(target);
    stringEx parent(t);
    CDir::GetPathDir(parent);
    if (!parent.empty() && !CDir::IsDir(parent)) CDir::MakeDir(parent, true);
    if (::mkdir(t.c_str(), 0700) != 0) {
      if (errno == EEXIST && CDir::IsDir(t)) return false;
      throw Failed("failed making the target dir", t, errno);
    }
    m_path = t;
    m_kind = kind;
    m_fd = RetryInterrupted(
        [&] { return ::open(t.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (m_fd < 0) throw Failed("failed opening the new target dir", t, errno);
    const stringEx src = IMPL::NormalizeNoFinalSep(source);
    m_from =
        RetryInterrupted([&] { return ::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (m_from < 0) throw Failed("failed opening the source dir", src, errno);
    return true;
  }
  // Once filled: what the source gives it.
  void Finish() {
    if (m_fd < 0) return;
    struct stat st;
    IMPL::OwnShaped shaped;
    if (::fstat(m_from, &st) != 0 || !IMPL::ShapeOwnFile(m_from, st, m_fd, m_kind, shaped))
      throw Failed("failed giving the target dir its source's mode", m_path, errno);
  }
  // Whether the folder at target, which Make found there, is the caller's
  // own (and so is the link to it, if one leads there).
  static bool Mine(const stringEx& target) {
    const stringEx t = IMPL::NormalizeNoFinalSep(target);
    struct stat at, to;
    return ::lstat(t.c_str(), &at) == 0 && ::stat(t.c_str(), &to) == 0 && S_ISDIR(to.st_mode) &&
           at.st_uid == ::geteuid() && to.st_uid == ::geteuid();
  }

 private:
  // As CDir::MakeDir fails.
  static dirExp Failed(const char* what, const stringEx& dir, int err) {
    return dirExp(CExpMsg("CDir::MakeDir", what).Add("dir", dir).AddSysError(err).Str(),
                  kDirErrMakeDir);
  }
  int m_fd = -1;
  int m_from = -1;
  IMPL::OwnShape m_kind = IMPL::OwnShape::kCopy;
  stringEx m_path;
};

void TransferLevel(const stringEx& source, const stringEx& target) {
  if (!CDir::IsDir(source))
    throw DirRefused("CDir::TransferDir", "source dir doesn't exist", "source dir", source,
                     kDirErrMoveTree);
  if (CDir::IsDir(target))
    throw DirRefused("CDir::TransferDir", "target dir already exist", "target dir", target,
                     kDirErrMoveTree);
  CDir src, dst;
  src.Open(source, false, false);
  NewFolder made;
  // One made meanwhile by someone else takes nothing of the tree.
  if (!made.Make(source, target, IMPL::OwnShape::kMove))
    throw DirRefused("CDir::TransferDir", "target dir already exist", "target dir", target,
                     kDirErrMoveTree);
  dst.Open(target, false, false);
  if (IsNested(src, dst)) {
    const stringEx cwd = CDir::GetPwd();
    throw dirExp(CExpMsg("CDir::TransferDir", "dir nesting found in recursive copy mode")
                     .Add("dir to copy", source)
                     .Add("dir to copy to", target)
                     .Add("current working dir", cwd)
                     .Str(),
                 kDirErrMoveTree);
  }
  MoveLinks(src, dst);
  {
    CDirCookie cookie;
    stringEx entry;
    while (CDir::GetNextSubDir(src.m_strPath, cookie, entry, true, false))
      CDir::TransferDir(entry, TargetOf(src, dst, entry));
  }
  {
    CDirCookie cookie;
    stringEx entry;
    while (CDir::GetNextFile(src.m_strPath, cookie, entry, true))
      CDir::TransferFile(entry, TargetOf(src, dst, entry), false);
  }
  made.Finish();
  // Only an empty directory is removed: whatever was not moved (entries that
  // could not be listed, or came in meanwhile) stays, and the removal fails.
  CDir::RemoveDir(src.m_strPath, false, false);
}

void DuplicateInto(const CDir& src, const CDir& dst, bool overwrite, bool recursive,
                   bool copySubFiles, bool flush, DescentPath& way);

void DuplicateLevel(const stringEx& source, const stringEx& target, bool overwrite,
                    bool recursive, bool copySubFiles, bool flush, DescentPath& way) {
  if (!CDir::IsDir(source))
    throw DirRefused("CDir::DuplicateDir", "source dir doesn't exist", "source dir", source,
                     kDirErrCopyTree);
  if (CDir::IsDir(target) && !overwrite) return;
  CDir src, dst;
  src.Open(source, false, false);
  NewFolder made;
  // A folder found now (made since the check) is filled only when the copy
  // overwrites and it is the caller's own.
  if (!made.Make(source, target, IMPL::OwnShape::kCopy) &&
      (!overwrite || !NewFolder::Mine(target)))
    throw DirRefused("CDir::DuplicateDir",
                     overwrite ? "target dir is another user's" : "target dir already exist",
                     "target dir", target, kDirErrCopyTree);
  dst.Open(target, false, false);
  DuplicateInto(src, dst, overwrite, recursive, copySubFiles, flush, way);
  made.Finish();
}

void DuplicateInto(const CDir& src, const CDir& dst, bool overwrite, bool recursive,
                   bool copySubFiles, bool flush, DescentPath& way) {
  const stringEx source = src.m_strPath, target = dst.m_strPath;
  if (recursive) {
    if (IsNested(src, dst)) {
      const int err = GetLastSysError();
      const stringEx cwd = CDir::GetPwd();
      stringEx errNo;
      errNo.AppendUInt(static_cast<uint32_t>(err), 10);
      throw dirExp(CExpMsg("CDir::DuplicateDir", "dir nesting found in recursive copy mode")
                       .Add("dir to copy", source)
                       .Add("dir to copy to", target)
                       .Add("current working dir", cwd)
                       .Add("overwrite exist", YesNo(overwrite))
                       .Add("copy sub files", YesNo(copySubFiles))
                       .Add("system error no", errNo)
                       .Add("system error desc", GetSysErrorDesc(err))
                       .Str(),
                   kDirErrCopyTree);
    }
    CDirCookie cookie;
    stringEx entry;
    while (CDir::GetNextSubDir(src.m_strPath, cookie, entry, true, false)) {
      if (!copySubFiles) {
        NewFolder made;
        made.Make(entry, TargetOf(src, dst, entry), IMPL::OwnShape::kCopy);
        made.Finish();
        continue;
      }
      // A directory already on the way down is a link back into the tree:
      // copying it again would never end.
      DirId id;
      if (!DirIdOf(entry, id) || std::find(way.begin(), way.end(), id) != way.end()) continue;
      way.push_back(id);
      try {
        DuplicateLevel(entry, TargetOf(src, dst, entry), overwrite, true, true, flush, way);
      } catch (...) {
        way.pop_back();
        throw;
      }
      way.pop_back();
    }
  }
  if (copySubFiles) {
    CDirCookie cookie;
    stringEx entry;
    while (CDir::GetNextFile(src.m_strPath, cookie, entry, true))
      CDir::DuplicateFile(entry, TargetOf(src, dst, entry), overwrite, flush);
  }
}

}  // namespace

bool CDir::ContainsPath(stringEx path) const VN_NOTHROW {
  if (m_strPath.empty() || !IsDir(m_strPath)) return false;
  try {
    path = NormalizePath(path);
    ConvToFullPath(path);
    return path.StartsWith(m_strPath);
  } catch (...) {
    RethrowIfCancel();
    return false;
  }
}

void CDir::TransferDir(const stringEx& source, const stringEx& target) VN_THROWS(dirExp) {
  try {
    TransferLevel(source, target);
  } catch (const dirExp& e) {
    if (e.m_nCode == kDirErrMoveTree) throw;
    throw dirExp(CExpMsg("CDir::TransferDir", "failed transfer dir").Nested(e).Str(),
                 kDirErrMoveTree);
  }
}

void CDir::DuplicateDir(const stringEx& source, const stringEx& target, bool overwrite,
                        bool recursive, bool copySubFiles, bool flush) VN_THROWS(dirExp) {
  DescentPath way;
  DirId id;
  if (DirIdOf(source, id)) way.push_back(id);
  DuplicateLevel(source, target, overwrite, recursive, copySubFiles, flush, way);
}

}  // namespace Vorn
