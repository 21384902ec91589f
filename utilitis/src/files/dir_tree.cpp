// Moving and copying whole directory trees, and the nesting test of a
// directory object.
#include "files/files.h"
#include "files/dir_impl.h"
#include "files/own_file_impl.h"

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
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  id = DirId(st.st_dev, st.st_ino);
  return true;
}

// The nesting test on the real places: target (links resolved) at or below
// source (links resolved). The textual test misses a target reached
// through a link into the source.
bool RealNesting(const stringEx& source, const stringEx& target) {
  char a[PATH_MAX], b[PATH_MAX];
  if (!::realpath(source.c_str(), a) || !::realpath(target.c_str(), b)) return false;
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

// A target folder a tree operation made, held open. It is born private
// (0700) and gets its source's mode (a move also its owner and group, as
// far as the caller may; a copy the bits less the umask), through the
// descriptor, before anything goes into it. Where that mode keeps its owner,
// the caller, from filling it, the owner's rights alone are added until
// Finish: group and others never get more than the source gives them.
class NewFolder {
 public:
  NewFolder() = default;
  NewFolder(const NewFolder&) = delete;
  NewFolder& operator=(const NewFolder&) = delete;
  ~NewFolder() {
    if (m_fd >= 0) ::close(m_fd);
  }
  // Makes target like source (missing parents as MakeDir makes them); false
  // when target was there already, left as it is.
  bool Make(const stringEx& source, const stringEx& target, IMPL::OwnShape kind) {
    const stringEx t = IMPL::NormalizeNoFinalSep(target);
    stringEx parent(t);
    CDir::GetPathDir(parent);
    if (!parent.empty() && !CDir::IsDir(parent)) CDir::MakeDir(parent, true);
    if (::mkdir(t.c_str(), 0700) != 0) {
      if (errno == EEXIST && CDir::IsDir(t)) return false;
      throw Failed("failed making the target dir", t, errno);
    }
    m_fd = RetryInterrupted(
        [&] { return ::open(t.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (m_fd < 0) throw Failed("failed opening the new target dir", t, errno);
    const stringEx src = IMPL::NormalizeNoFinalSep(source);
    const int from =
        RetryInterrupted([&] { return ::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (from < 0) throw Failed("failed opening the source dir", src, errno);
    struct stat st;
    IMPL::OwnShaped shaped;
    const bool ok = ::fstat(from, &st) == 0 && IMPL::ShapeOwnFile(from, st, m_fd, kind, shaped);
    const int err = errno;
    ::close(from);
    if (!ok) throw Failed("failed giving the target dir its source's mode", t, err);
    if (::geteuid() != 0 && (shaped.mode & S_IRWXU) != S_IRWXU) {
      m_final = shaped.mode;
      m_path = t;
      if (RetryInterrupted([&] { return ::fchmod(m_fd, shaped.mode | S_IRWXU); }) != 0)
        throw Failed("failed giving the target dir its owner's rights", t, errno);
    }
    return true;
  }
  // The final mode, where it had to wait until the folder was filled.
  void Finish() {
    if (m_fd < 0 || m_path.empty()) return;
    if (RetryInterrupted([&] { return ::fchmod(m_fd, m_final); }) != 0)
      throw Failed("failed giving the target dir its source's mode", m_path, errno);
  }

 private:
  // As CDir::MakeDir fails.
  static dirExp Failed(const char* what, const stringEx& dir, int err) {
    return dirExp(CExpMsg("CDir::MakeDir", what).Add("dir", dir).AddSysError(err).Str(),
                  kDirErrMakeDir);
  }
  int m_fd = -1;
  mode_t m_final = 0;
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
  made.Make(source, target, IMPL::OwnShape::kMove);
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
  made.Make(source, target, IMPL::OwnShape::kCopy);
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
