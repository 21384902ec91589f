// Moving and copying whole directory trees, and the nesting test of a
// directory object.
#include "files/files.h"
#include "files/dir_impl.h"
#include "files/own_file_internal.h"

#include <dirent.h>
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

const char* YesNo(bool b) { return b ? "true" : "false"; }

// The nesting test on the real places: target (links resolved; a target
// not made yet by its folder) at or below source (links resolved). The
// textual test misses a target reached through a link into the source.
bool RealNesting(const stringEx& source, const stringEx& target) {
  char a[PATH_MAX], b[PATH_MAX];
  if (!::realpath(source.terminated().c_str(), a)) return false;
  stringEx t;
  if (::realpath(target.terminated().c_str(), b)) {
    t = b;
  } else {
    stringEx parent = IMPL::NormalizeNoFinalSep(target), base(parent);
    CDir::GetPathDir(parent);
    CDir::GetPathFilename(base);
    if (parent.empty() || !::realpath(parent.terminated().c_str(), b)) return false;
    t = b;
    if (t.empty() || t[t.size() - 1] != '/') t += '/';
    t += base;
  }
  stringEx s(a);
  if (s.empty() || s[s.size() - 1] != '/') s += '/';
  if (t.empty() || t[t.size() - 1] != '/') t += '/';
  return t.StartsWith(s);
}

bool IsNested(const CDir& src, const stringEx& target) {
  return src.ContainsPath(target) || RealNesting(src.m_strPath, target);
}

// A tree operation's refusal of one directory; its text ends with a line end.
dirExp DirRefused(const char* where, const char* what, const char* label, const stringEx& dir,
                  uint32_t code) {
  return dirExp(CExpMsg(where, what).Add(label, dir).Str() + "\n", code);
}

// A tree operation's source that is no folder: "doesn't exist" only when
// nothing is there; one that cannot be looked up (a folder of its path not
// searchable, a loop of links, EIO) may be a folder, and its cause is named.
void RequireSourceDir(const char* where, const stringEx& source, uint32_t code) {
  IMPL::PathKind kind;
  const int err = IMPL::LookUpPath(source, kind);
  if (kind == IMPL::PathKind::kDir) return;
  if (err == 0) throw DirRefused(where, "source dir doesn't exist", "source dir", source, code);
  throw dirExp(CExpMsg(where, "failed look up the source dir")
                       .Add("source dir", source)
                       .AddSysError(err, IMPL::kStatErrs)
                       .Str() +
                   "\n",
               code);
}

// A symbolic link (of owner) where a copy would fill a folder: not
// followed below the target the caller named.
dirExp LinkAtTarget(const stringEx& to, uid_t owner) {
  stringEx uid;
  uid.AppendUInt(static_cast<uint32_t>(owner), 10);
  return dirExp(CExpMsg("CDir::DuplicateDir", "target dir is a symbolic link, not followed")
                        .Add("target dir", to)
                        .Add("link owner uid", uid)
                        .Str() +
                    "\n",
                kDirErrCopyTree);
}

// As CDir::MakeDir fails.
dirExp MakeFailed(const char* what, const stringEx& dir, int err) {
  return dirExp(CExpMsg("CDir::MakeDir", what).Add("dir", dir).AddSysError(err).Str(),
                kDirErrMakeDir);
}

const int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Whether the folder held as fd (st gets its status) is as
// MakeTargetFolder makes one: 0, EEXIST when it is not, or the errno of a
// failed look.
int CheckMade(int fd, struct stat& st) {
  if (::fstat(fd, &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return EEXIST;
  std::vector<std::string> names;
  const int err = IMPL::ReadListing(fd, names);
  return err ? err : names.empty() ? 0 : EEXIST;
}

// A target folder a tree operation makes in the folder held as dir: born
// the caller's own and private (0700), and so it stays while it is filled:
// its source's owner could otherwise swap it for a link and have the fill
// go where she points. A copy's is made under a name of its own beside its
// final one, which it gets only when whole. The descriptor, or -1 with
// errno set (EEXIST: the name is taken). own gets the name made, st the
// folder's status.
int MakeTargetFolder(int dir, const stringEx& name, const stringEx& shown, bool privately,
                     stringEx& own, struct stat& st) {
  for (int attempt = 0; attempt < IMPL::kOwnNameAttempts; ++attempt) {
    own = privately ? IMPL::OwnFileName(name) : name;
    if (::mkdirat(dir, own.c_str(), 0700) == 0) break;
    if (errno != EEXIST || !privately || attempt + 1 == IMPL::kOwnNameAttempts) return -1;
  }
  if (IMPL::g_pfnTreeStep) IMPL::g_pfnTreeStep("made", shown);
  const int fd = RetryInterrupted([&] { return ::openat(dir, own.c_str(), kDirFlags); });
  if (fd < 0) {
    // Not opened (no descriptor left, EIO): the folder made goes again,
    // only when still empty; one gone or swapped for a link is left.
    const int err = errno;
    if (err != ENOENT && err != ELOOP && err != ENOTDIR) ::unlinkat(dir, own.c_str(), AT_REMOVEDIR);
    errno = err;
    return -1;
  }
  // Between the birth and the open another user who may write dir can put a
  // folder of hers under the name: only one as made (the caller's, private,
  // empty) is filled.
  const int err = CheckMade(fd, st);
  if (err != 0) {
    // not looked at (EMFILE, EIO): the folder goes again while it is the one held
    struct stat held, named;
    if (err != EEXIST && ::fstat(fd, &held) == 0 &&
        ::fstatat(dir, own.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      ::unlinkat(dir, own.c_str(), AT_REMOVEDIR);
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Once filled, what the source folder (held as from) gives the target
// folder (held as fd): its group (a move also its owner, as far as the
// caller may), ACL and mode (a copy the bits less the umask).
void FinishTargetFolder(int from, int fd, IMPL::OwnShape kind, const stringEx& shown) {
  struct stat st;
  IMPL::OwnShaped shaped;
  if (::fstat(from, &st) != 0 || !IMPL::ShapeOwnFile(from, st, fd, kind, shaped))
    throw MakeFailed("failed giving the target dir its source's mode", shown, errno);
}

// Gives a copy's folder own, whole, its name in the folder held as dir,
// never over anything there. 0, or the errno.
int GiveFolderName(int dir, const char* own, const char* name) {
  if (RetryInterrupted([&] { return ::renameat2(dir, own, dir, name, RENAME_NOREPLACE); }) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // no refusal in the rename here: the name is tested just before
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(dir, own, dir, name) == 0 ? 0 : errno;
}

// The target folders of a walk, beside its source folders: the last one
// is the target of the source folder the walk is in.
class Targets {
 public:
  struct Level {
    stringEx own;      // a copy's name of its own until it is whole
    bool made = false; // made by this call (else found there and kept)
    size_t upLen = 0;  // the length of its holder's path
    struct stat st;    // the folder held
  };
  // path: the folder's as shown, under its final name; known: its status,
  // when read already (a folder made must be known: a failure here would
  // leave it unknown to Abandon)
  void Push(int fd, const stringEx& path, const stringEx& own, bool made,
            const struct stat* known = nullptr) {
    struct stat st;
    if (known) {
      st = *known;
    } else if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      throw MakeFailed("failed opening the new target dir", path, err);
    }
    m_trail.Push(fd, st, false);
    Level l;
    l.own = own;
    l.made = made;
    l.upLen = m_path.size();
    l.st = st;
    m_levels.push_back(l);
    m_path = path;
  }
  void Pop() {
    const int err = m_trail.Pop();
    if (err != 0) throw MakeFailed("failed finding the target dir again", m_path, err);
    m_path.resize(m_levels.back().upLen);
    m_levels.pop_back();
  }
  int Fd() const { return m_trail.Last(); }
  // The holder of the last one (open too), -1 for the first.
  int HolderFd() const { return m_trail.BelowLast(); }
  size_t Size() const { return m_levels.size(); }
  const Level& At(size_t i) const { return m_levels[i]; }
  const Level& Top() const { return m_levels.back(); }
  const stringEx& Path() const { return m_path; }
  stringEx PathOf(const char* name) const { return IMPL::JoinPath(m_path, name); }

 private:
  IMPL::FolderTrail m_trail;
  std::vector<Level> m_levels;
  // the last one's path, one for all: a path kept per level would take the
  // square of a deep tree's depth
  stringEx m_path;
};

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

// A move of the tree: each folder made anew in the target, its entries
// moved into it (a link as the link, replacing nothing), then given its
// source folder's mode and owner, and the emptied source folder removed.
class Mover : public CTreeVisitor {
 public:
  Mover(int top, const struct stat& st, const stringEx& path) {
    m_targets.Push(top, path, stringEx(), true, &st);
  }
  void OnEntry(const CTreeEntry& e) override {
    const stringEx to = m_targets.PathOf(e.m_pszName);
    if (S_ISLNK(e.m_lst.st_mode))
      MoveLink(e, to);
    else
      IMPL::TransferFileAt(e.m_nDir, e.m_pszName, e.m_lst, e.m_strPath, m_targets.Fd(), to);
  }
  bool OnEnter(const CTreeEntry& e, int fd) override {
    const stringEx to = m_targets.PathOf(e.m_pszName);
    if (fd < 0) throw MakeFailed("failed opening the source dir", e.m_strPath, EACCES);
    stringEx own;
    struct stat st;
    const int made =
        MakeTargetFolder(m_targets.Fd(), stringEx(e.m_pszName), to, false, own, st);
    if (made < 0) {
      if (errno == EEXIST)
        throw DirRefused("CDir::TransferDir", "target dir already exist", "target dir", to,
                         kDirErrMoveTree);
      throw MakeFailed("failed making the target dir", to, errno);
    }
    m_targets.Push(made, to, own, true, &st);
    return true;
  }
  void OnLeave(const CTreeEntry& e, int fd) override {
    FinishTargetFolder(fd, m_targets.Fd(), IMPL::OwnShape::kMove, m_targets.Path());
    m_targets.Pop();
    // Only an empty folder goes: whatever was not moved (came in meanwhile)
    // stays, and the removal fails.
    IMPL::RemoveEmptyAt(e.m_nDir, e.m_pszName, e.m_strPath, false, false);
  }
  // The top folder, once filled (the trail holds it, maybe opened again).
  void FinishTop(int from) {
    FinishTargetFolder(from, m_targets.Fd(), IMPL::OwnShape::kMove, m_targets.Path());
  }

 private:
  // Never followed, nothing at the target replaced, where the file system
  // can tell.
  void MoveLink(const CTreeEntry& e, const stringEx& to) {
    const int dst = m_targets.Fd();
    const char* n = e.m_pszName;
    struct stat st;
    if (::fstatat(dst, n, &st, AT_SYMLINK_NOFOLLOW) == 0)
      throw MoveLinkError(e.m_strPath, to, EEXIST);
    if (::renameat2(e.m_nDir, n, dst, n, RENAME_NOREPLACE) == 0) return;
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
      if (::renameat(e.m_nDir, n, dst, n) == 0) return;
      err = errno;
    }
    if (err != EXDEV) throw MoveLinkError(e.m_strPath, to, err);
    // Another file system: the same link made anew (symlinkat(2) never
    // replaces), then the old one goes, only while it is the link read.
    char text[PATH_MAX];
    const ssize_t len = ::readlinkat(e.m_nDir, n, text, sizeof text - 1);
    if (len < 0) throw MoveLinkError(e.m_strPath, to, errno);
    text[len] = 0;
    if (::symlinkat(text, dst, n) != 0) throw MoveLinkError(e.m_strPath, to, errno);
    if (!IMPL::RemoveOwnAt(e.m_nDir, n, e.m_lst)) throw MoveLinkError(e.m_strPath, to, errno);
  }
  Targets m_targets;
};

// A copy of the tree, or of the parts the flags pick. A folder made is
// built under a name of its own and named only when whole; a folder of the
// caller's own found at a target (with overwrite) is filled as it is.
// Links are followed only when they are the caller's or root's: another
// user's link, or one that leads nowhere, is not copied.
class Copier : public CTreeVisitor {
 public:
  Copier(int top, const struct stat& st, const stringEx& path, bool made, const stringEx& own,
         bool overwrite, bool recursive, bool copySubFiles, bool flush)
      : m_overwrite(overwrite), m_recursive(recursive), m_files(copySubFiles), m_flush(flush) {
    m_targets.Push(top, path, own, made, &st);
  }
  void OnEntry(const CTreeEntry& e) override {
    if (!m_files || (S_ISLNK(e.m_lst.st_mode) && !e.m_bFollowed)) return;
    IMPL::DuplicateFileAt(e.m_nDir, e.m_pszName, e.m_strPath, e.m_st, TreeLinks::kTrusted,
                          m_targets.Fd(), e.m_pszName, m_targets.PathOf(e.m_pszName),
                          m_overwrite, m_flush);
  }
  bool OnEnter(const CTreeEntry& e, int fd) override {
    if (!m_recursive) return false;
    const stringEx to = m_targets.PathOf(e.m_pszName);
    if (fd < 0) throw MakeFailed("failed opening the source dir", e.m_strPath, EACCES);
    const int dir = m_targets.Fd();
    stringEx own;
    struct stat st;
    if (::fstatat(dir, e.m_pszName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (IMPL::g_pfnTreeStep) IMPL::g_pfnTreeStep("judged", to);
      if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
        throw MakeFailed("failed making the target dir", to, EEXIST);
      if (!m_overwrite) return false;
      // Filled only when it is a folder of the caller's own, never a link,
      // and the very one judged: whoever may write the target's folder can
      // swap it meanwhile.
      if (S_ISLNK(st.st_mode)) throw LinkAtTarget(to, st.st_uid);
      const int found = CTreeWalk::OpenAt(dir, e.m_pszName, O_RDONLY | O_DIRECTORY,
                                          TreeLinks::kNone, &st);
      if (found < 0) {
        const int err = errno;
        if (err == ESTALE || err == ELOOP || err == ENOTDIR || err == ENOENT)
          throw DirRefused("CDir::DuplicateDir", "target dir is no longer the one judged",
                           "target dir", to, kDirErrCopyTree);
        throw MakeFailed("failed opening the target dir", to, err);
      }
      if (st.st_uid != ::geteuid()) {
        ::close(found);
        throw DirRefused("CDir::DuplicateDir", "target dir is another user's", "target dir", to,
                         kDirErrCopyTree);
      }
      if (!m_files) {
        ::close(found);
        return false;
      }
      m_targets.Push(found, to, stringEx(), false);
      return true;
    }
    const int made = MakeTargetFolder(dir, stringEx(e.m_pszName), to, true, own, st);
    if (made < 0) throw MakeFailed("failed making the target dir", to, errno);
    m_targets.Push(made, to, own, true, &st);
    if (m_files) return true;
    // copy sub files off: the folder alone, empty
    Finish(fd, e.m_pszName);
    return false;
  }
  void OnLeave(const CTreeEntry& e, int fd) override { Finish(fd, e.m_pszName); }
  // After a failure: the highest folder still under a name of the copy's
  // own goes, and all in it, but only that folder (by device and inode):
  // what another user put under the name since stays. top: the holder of
  // the first target. Best effort, the failure goes on.
  void Abandon(int top) {
    try {
      size_t i = 0;
      while (i < m_targets.Size() && !(m_targets.At(i).made && !m_targets.At(i).own.empty())) ++i;
      if (i == m_targets.Size()) return;
      while (m_targets.Size() > i + 1) m_targets.Pop();
      const Targets::Level l = m_targets.Top();
      stringEx folder(m_targets.Path());
      CDir::GetPathDir(folder);
      IMPL::RemoveTreeAt(i == 0 ? top : m_targets.HolderFd(), l.own.c_str(),
                         IMPL::JoinPath(folder, l.own.c_str()), &l.st);
    } catch (...) {
      RethrowIfCancel();
    }
  }
  // The top folder, once filled.
  void FinishTop(int from, int dir, const char* name) {
    if (!m_targets.Top().made) return;
    FinishTargetFolder(from, m_targets.Fd(), IMPL::OwnShape::kCopy, m_targets.Path());
    Name(dir, name);
  }

 private:
  void Finish(int from, const char* name) {
    const bool made = m_targets.Top().made;
    if (made) FinishTargetFolder(from, m_targets.Fd(), IMPL::OwnShape::kCopy, m_targets.Path());
    const Targets::Level top = m_targets.Top();
    const stringEx path = m_targets.Path();
    m_targets.Pop();
    if (made) Name(m_targets.Fd(), name, top, path);
  }
  void Name(int dir, const char* name) { Name(dir, name, m_targets.Top(), m_targets.Path()); }
  // The whole folder gets its name; one made there meanwhile takes none of
  // it, and the copy goes again: only the folder made, since another user
  // who may write dir can put anything under its own name.
  void Name(int dir, const char* name, const Targets::Level& made, const stringEx& path) {
    const int err = GiveFolderName(dir, made.own.c_str(), name);
    if (err == 0) return;
    try {
      stringEx folder(path);
      CDir::GetPathDir(folder);
      IMPL::RemoveTreeAt(dir, made.own.c_str(), IMPL::JoinPath(folder, made.own.c_str()),
                         &made.st);
    } catch (...) {
      RethrowIfCancel();
    }
    if (err == EEXIST || err == ENOTEMPTY)
      throw DirRefused("CDir::DuplicateDir", "target dir already exist", "target dir", path,
                       kDirErrCopyTree);
    throw MakeFailed("failed naming the target dir", path, err);
  }
  bool m_overwrite, m_recursive, m_files, m_flush;
  Targets m_targets;
};

// The source folder the caller named, held open (a link there followed).
int OpenSource(const stringEx& source) {
  const stringEx src = IMPL::NormalizeNoFinalSep(source);
  const int fd = RetryInterrupted(
      [&] { return ::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) throw MakeFailed("failed opening the source dir", src, errno);
  return fd;
}

// The folder that holds target, its missing parents made as MakeDir makes
// them; base gets target's last name.
int TargetParent(const stringEx& target, stringEx& base) {
  const stringEx t = IMPL::NormalizeNoFinalSep(target);
  stringEx parent(t);
  CDir::GetPathDir(parent);
  if (!parent.empty() && !CDir::IsDir(parent)) CDir::MakeDir(parent, true);
  const int dir = IMPL::OpenFolderOf(t, base);
  if (dir < 0) throw MakeFailed("failed making the target dir", t, errno);
  return dir;
}

struct Fd {
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
};

void TransferTree(const stringEx& source, const stringEx& target) {
  RequireSourceDir("CDir::TransferDir", source, kDirErrMoveTree);
  if (CDir::IsDir(target))
    throw DirRefused("CDir::TransferDir", "target dir already exist", "target dir", target,
                     kDirErrMoveTree);
  CDir src;
  src.Open(source, false, false);
  stringEx base, own;
  Fd parent(TargetParent(target, base));
  // One made meanwhile by someone else takes nothing of the tree.
  struct stat st;
  const int made =
      MakeTargetFolder(parent.fd, base, IMPL::NormalizeNoFinalSep(target), false, own, st);
  if (made < 0) {
    if (errno == EEXIST)
      throw DirRefused("CDir::TransferDir", "target dir already exist", "target dir", target,
                       kDirErrMoveTree);
    throw MakeFailed("failed making the target dir", target, errno);
  }
  Mover mover(made, st, IMPL::NormalizeNoFinalSep(target));
  if (IsNested(src, target)) {
    const stringEx cwd = CDir::GetPwd();
    throw dirExp(CExpMsg("CDir::TransferDir", "dir nesting found in recursive copy mode")
                     .Add("dir to copy", source)
                     .Add("dir to copy to", target)
                     .Add("current working dir", cwd)
                     .Str(),
                 kDirErrMoveTree);
  }
  Fd from(OpenSource(source));
  CTreeWalkOptions options;
  options.m_bFoldersFirst = true;
  CTreeWalk::WalkAt(from.fd, IMPL::NormalizeNoFinalSep(source), mover, options);
  mover.FinishTop(from.fd);
  // Only an empty directory is removed: whatever was not moved (entries that
  // came in meanwhile) stays, and the removal fails.
  CDir::RemoveDir(src.m_strPath, false, false);
}

void DuplicateTree(const stringEx& source, const stringEx& target, bool overwrite, bool recursive,
                   bool copySubFiles, bool flush) {
  RequireSourceDir("CDir::DuplicateDir", source, kDirErrCopyTree);
  if (CDir::IsDir(target) && !overwrite) return;
  CDir src;
  src.Open(source, false, false);
  Fd from(OpenSource(source));
  stringEx base, own;
  Fd parent(TargetParent(target, base));
  if (recursive && IsNested(src, target)) {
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
  const stringEx shown = IMPL::NormalizeNoFinalSep(target);
  struct stat st;
  int top;
  bool made = false;
  if (::fstatat(parent.fd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (IMPL::g_pfnTreeStep) IMPL::g_pfnTreeStep("judged", shown);
    // A folder found there (made since the check) is filled only when the
    // copy overwrites and it is the caller's own (a link of the caller's to
    // it too), and only the one judged: another user who may write the
    // target's folder can swap it for her link to any folder meanwhile.
    top = S_ISLNK(st.st_mode)
              ? CTreeWalk::OpenAt(parent.fd, base.c_str(), O_RDONLY | O_DIRECTORY,
                                  TreeLinks::kTrusted)
              : CTreeWalk::OpenAt(parent.fd, base.c_str(), O_RDONLY | O_DIRECTORY,
                                  TreeLinks::kNone, &st);
    struct stat at;
    const bool mine = top >= 0 && ::fstat(top, &at) == 0 && at.st_uid == ::geteuid() &&
                      st.st_uid == ::geteuid();
    if (!overwrite || !mine) {
      if (top >= 0) ::close(top);
      throw DirRefused("CDir::DuplicateDir",
                       overwrite ? "target dir is another user's" : "target dir already exist",
                       "target dir", target, kDirErrCopyTree);
    }
    st = at;  // the folder held, not a link to it
  } else {
    top = MakeTargetFolder(parent.fd, base, shown, true, own, st);
    if (top < 0) throw MakeFailed("failed making the target dir", target, errno);
    made = true;
  }
  Copier copier(top, st, shown, made, own, overwrite, recursive, copySubFiles, flush);
  CTreeWalkOptions options;
  options.m_links = TreeLinks::kTrusted;
  options.m_bFoldersFirst = true;
  try {
    CTreeWalk::WalkAt(from.fd, IMPL::NormalizeNoFinalSep(source), copier, options);
    copier.FinishTop(from.fd, parent.fd, base.c_str());
  } catch (...) {
    // a kill leaves them; a failure takes them along
    copier.Abandon(parent.fd);
    throw;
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
    TransferTree(source, target);
  } catch (const dirExp& e) {
    if (e.m_nCode == kDirErrMoveTree) throw;
    throw dirExp(CExpMsg("CDir::TransferDir", "failed transfer dir").Nested(e).Str(),
                 kDirErrMoveTree);
  }
}

void CDir::DuplicateDir(const stringEx& source, const stringEx& target, bool overwrite,
                        bool recursive, bool copySubFiles, bool flush) VN_THROWS(dirExp) {
  DuplicateTree(source, target, overwrite, recursive, copySubFiles, flush);
}

}  // namespace Vorn
