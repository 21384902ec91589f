// The tree walk through held folder descriptors, and the opens that go
// with it.
#include "files/files.h"
#include "files/dir_impl.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "sync/sync.h"

namespace Vorn {

namespace {
const int kDirOpen = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

}  // namespace

namespace IMPL {
void (*g_pfnTreeStep)(const char* step, const stringEx& path) = nullptr;
std::atomic<size_t> g_nTrailLooks(0);

stringEx JoinPath(const stringEx& dir, const char* name) {
  stringEx out(dir);
  if (out.empty() || out[out.size() - 1] != '/') out += '/';
  out.append(name);
  return out;
}

// The names in the folder held as fd (not "." and ".."), read whole
// through a listing of its own, which is closed again. 0 or the errno.
int ReadListing(int fd, std::vector<std::string>& names) {
  const int own = RetryInterrupted([&] { return ::openat(fd, ".", kDirOpen); });
  if (own < 0) return errno;
  // fdopendir reads the folder's status, which may be interrupted
  DIR* d = RetryInterrupted([&] { return ::fdopendir(own); }, [](const DIR* p) { return !p; });
  if (!d) {
    const int err = errno;
    ::close(own);
    return err;
  }
  int err = 0;
  try {
    for (;;) {
      struct dirent* ent = RetryInterrupted(
          [&] {
            errno = 0;
            return ::readdir(d);
          },
          [](const struct dirent* e) { return e == nullptr; });
      if (!ent) {
        err = errno;
        break;
      }
      const char* n = ent->d_name;
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      names.push_back(n);
    }
  } catch (...) {
    ::closedir(d);
    throw;
  }
  ::closedir(d);
  return err;
}
}  // namespace IMPL

namespace {

void Step(const char* what, const stringEx& path) {
  if (IMPL::g_pfnTreeStep) IMPL::g_pfnTreeStep(what, path);
}

// An open that must reach the object of dev and ino: fd kept, or closed
// and -1 with errno ESTALE for another object, or the status's own error
// where it could not be read (not a swap: the failure that happened).
int KeptIfSame(int fd, dev_t dev, ino_t ino) {
  struct stat st;
  int err = 0;
  if (RetryInterrupted([&] { return ::fstat(fd, &st); }) != 0)
    err = errno;
  else if (st.st_dev != dev || st.st_ino != ino)
    err = ESTALE;
  if (err == 0) return fd;
  ::close(fd);
  errno = err;
  return -1;
}

bool TrustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

}  // namespace

namespace IMPL {
bool LeadsNowhere(int err) {
  return err == ENOENT || err == ENOTDIR || err == EACCES || err == ELOOP || err == ENAMETOOLONG;
}
}  // namespace IMPL

namespace {

// Told in the open's words, as a listing's failure to open its folder or
// read an entry's status is.
dirExp WalkError(const char* what, const stringEx& path, int err) {
  return dirExp(CExpMsg("CTreeWalk::Walk", what)
                    .Add("folder", path)
                    .AddSysError(err, IMPL::kFilesOpenErrs)
                    .Str(),
                kDirErrReadDir);
}

// One folder of the walk: its listing and how far it is handled.
struct Level {
  std::vector<std::string> names;
  std::vector<char> done;   // handled in the first pass
  size_t next = 0;
  int pass = 0;
  std::string name;         // its own name in its holder
  CTreeEntry self;          // as OnEnter had it, but for m_strPath
  size_t upLen = 0;         // the length of its holder's path
};

// The links one path may follow, as the system allows (MAXSYMLINKS).
const int kMaxLinks = 40;

// Opens text relative to the folder held as dir (from "/" when it starts
// with one) with flags, as openat(2) would, but following on the way, the
// last step too, only links of the caller's or root's: each is held by its
// place and followed by its own text. Another user's link anywhere gives
// ELOOP, as do a ".." out of another user's folder and more than kMaxLinks
// links. -1 with errno set.
int FollowTrusted(int dir, const char* text, int flags, int& followed) {
  if (!*text) {
    errno = ENOENT;
    return -1;
  }
  const int step = O_PATH | O_DIRECTORY | O_CLOEXEC;
  int cur = RetryInterrupted(
      [&] { return *text == '/' ? ::open("/", step) : ::openat(dir, ".", step); });
  if (cur < 0) return -1;
  const char* p = text;
  for (;;) {
    while (*p == '/') ++p;
    if (!*p) {
      // "/", or a last step that ends with "/": the folder reached
      const int fd = RetryInterrupted([&] { return ::openat(cur, ".", flags | O_CLOEXEC); });
      const int err = errno;
      ::close(cur);
      errno = err;
      return fd;
    }
    const char* end = strchr(p, '/');
    if (!end) end = p + strlen(p);
    const std::string part(p, size_t(end - p));
    p = end;
    while (*p == '/') ++p;
    const bool last = !*p;
    const int want = last ? (flags | O_CLOEXEC) : step;
    int next = -1, err = 0;
    // Where ".." leads, whoever may move the folder chooses: another user
    // may move her folder, with a link of root's in it, to climb out of
    // her tree.
    if (part == "..") {
      struct stat here;
      const int got = RetryInterrupted([&] { return ::fstat(cur, &here); });
      const int bad = got != 0 ? errno : TrustedOwner(here.st_uid) ? 0 : ELOOP;
      if (bad) {
        ::close(cur);
        errno = bad;
        return -1;
      }
    }
    const int at = RetryInterrupted(
        [&] { return ::openat(cur, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); });
    struct stat st;
    if (at < 0 || RetryInterrupted([&] { return ::fstat(at, &st); }) != 0) {
      err = errno;
    } else if (S_ISLNK(st.st_mode)) {
      // on the heap: a chain of links would take kMaxLinks of it
      std::unique_ptr<char[]> linkText(new (std::nothrow) char[PATH_MAX]);
      ssize_t n = -1;
      if (linkText)
        n = RetryInterrupted([&] { return ::readlinkat(at, "", linkText.get(), PATH_MAX); });
      if (!TrustedOwner(st.st_uid) || ++followed > kMaxLinks) {
        err = ELOOP;
      } else if (!linkText) {
        err = ENOMEM;
      } else if (n < 0 || n >= PATH_MAX) {
        err = n < 0 ? errno : ENAMETOOLONG;
      } else {
        linkText[size_t(n)] = 0;
        next = FollowTrusted(cur, linkText.get(), want, followed);
        err = errno;
      }
    } else if ((want & O_PATH) && !(want & O_DIRECTORY)) {
      next = at;   // held by its place, as asked
    } else {
      // the object held, opened as asked: the name may lead elsewhere now
      next = RetryInterrupted([&] { return ::openat(cur, part.c_str(), want | O_NOFOLLOW); });
      if (next >= 0) next = KeptIfSame(next, st.st_dev, st.st_ino);
      err = errno;
    }
    if (at >= 0 && at != next) ::close(at);
    ::close(cur);
    if (next < 0) {
      errno = err;
      return -1;
    }
    if (last) return next;
    cur = next;
  }
}

// Judges name in dir: e gets its status, and whether the policy follows it.
// 0, or the errno (ENOENT: gone meanwhile).
int Judge(int dir, const char* name, TreeLinks links, CTreeEntry& e) {
  if (RetryInterrupted([&] { return ::fstatat(dir, name, &e.m_lst, AT_SYMLINK_NOFOLLOW); }) != 0)
    return errno;
  e.m_st = e.m_lst;
  e.m_bFollowed = false;
  if (links == TreeLinks::kTrusted && S_ISLNK(e.m_lst.st_mode) && TrustedOwner(e.m_lst.st_uid)) {
    // a link that leads nowhere, or on through another user's, stays a link;
    // one that could not be followed (no descriptor left, EIO) fails: left
    // out, it would make a part read as the whole
    int followed = 0;
    const int at = FollowTrusted(dir, name, O_PATH, followed);
    struct stat end;
    if (at < 0) {
      const int err = errno;
      if (!IMPL::LeadsNowhere(err)) return err;
    } else {
      const int err = RetryInterrupted([&] { return ::fstat(at, &end); }) == 0 ? 0 : errno;
      ::close(at);
      if (err != 0) return err;
      e.m_st = end;
      e.m_bFollowed = true;
    }
  }
  return 0;
}

}  // namespace


IMPL::FolderTrail::~FolderTrail() {
  for (const Held& h : m_held)
    if (h.fd >= 0) ::close(h.fd);
}

void IMPL::FolderTrail::Push(int fd, const struct stat& st, bool throughLink) {
  Held h;
  h.fd = fd;
  h.dev = st.st_dev;
  h.ino = st.st_ino;
  try {
    m_held.push_back(h);
    try {
      ++m_ways[Way{h.dev, h.ino}];
    } catch (...) {
      m_held.pop_back();
      throw;
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (fd >= 0) ++m_open;
  if (m_held.size() >= 2 && throughLink) m_held[m_held.size() - 2].pinned = true;
  // Only the last two must stay open (an entry and its holder); of the
  // others the highest go first. Below m_from all are closed or pinned: a
  // deep walk looks at each folder a bounded number of times.
  size_t i = m_from;
  for (; m_open > kHeldOpen && i + 2 < m_held.size(); ++i) {
    g_nTrailLooks.fetch_add(1, std::memory_order_relaxed);
    Held& o = m_held[i];
    if (o.fd < 0 || o.pinned) continue;
    ::close(o.fd);
    o.fd = -1;
    --m_open;
  }
  m_from = i;
}

int IMPL::FolderTrail::Pop() {
  // the holder of the new last one must be open too
  if (m_held.size() >= 3 && m_held[m_held.size() - 3].fd < 0) {
    const size_t i = m_held.size() - 3;
    const int child = m_held[i + 1].fd;
    const int fd = RetryInterrupted([&] { return ::openat(child, "..", kDirOpen | O_NOFOLLOW); });
    if (fd < 0 || KeptIfSame(fd, m_held[i].dev, m_held[i].ino) < 0) return errno;
    m_held[i].fd = fd;
    ++m_open;
    m_from = std::min(m_from, i);
  }
  const Held& last = m_held.back();
  if (last.fd >= 0) {
    ::close(last.fd);
    --m_open;
  }
  const auto way = m_ways.find(Way{last.dev, last.ino});
  if (way != m_ways.end() && --way->second == 0) m_ways.erase(way);
  m_held.pop_back();
  if (!m_held.empty()) {
    m_held.back().pinned = false;
    m_from = std::min(m_from, m_held.size() - 1);
  }
  return 0;
}

bool IMPL::FolderTrail::OnTheWay(dev_t dev, ino_t ino) const {
  g_nTrailLooks.fetch_add(1, std::memory_order_relaxed);
  return m_ways.count(Way{dev, ino}) != 0;
}

int CTreeWalk::OpenAt(int dir, const char* name, int flags, TreeLinks links,
                      const struct stat* expect) VN_NOTHROW {
  flags |= O_CLOEXEC;
  int fd = -1;
  if (links == TreeLinks::kTrusted) {
    int followed = 0;
    fd = FollowTrusted(dir, name, flags, followed);
  } else {
    fd = RetryInterrupted([&] { return ::openat(dir, name, flags | O_NOFOLLOW); });
  }
  if (fd < 0 || !expect) return fd;
  return KeptIfSame(fd, expect->st_dev, expect->st_ino);
}

int CTreeWalk::OpenFolderAgain(const stringEx& path, dev_t dev, ino_t ino) VN_NOTHROW {
  stringEx sys;
  if (!path.terminated_name(sys)) {
    errno = EINVAL;
    return -1;
  }
  const int fd = RetryInterrupted([&] { return ::open(sys.c_str(), kDirOpen); });
  return fd < 0 ? -1 : KeptIfSame(fd, dev, ino);
}

void CTreeWalk::Walk(const stringEx& path, CTreeVisitor& visitor,
                     const CTreeWalkOptions& options) VN_THROWS(dirExp) {
  const stringEx sys = CDir::NormalizePath(path);
  const int fd = RetryInterrupted([&] { return ::open(sys.c_str(), kDirOpen); });
  if (fd < 0) throw WalkError("failed open the folder to walk", path, errno);
  try {
    WalkAt(fd, path, visitor, options);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

void CTreeWalk::WalkAt(int dir, const stringEx& shown, CTreeVisitor& visitor,
                       const CTreeWalkOptions& options) VN_THROWS(dirExp) {
  IMPL::FolderTrail trail;
  {
    // a descriptor of the walk's own, which it may close and open again
    const int fd = RetryInterrupted([&] { return ::openat(dir, ".", kDirOpen); });
    if (fd < 0) throw WalkError("failed open the folder to walk", shown, errno);
    struct stat st;
    if (RetryInterrupted([&] { return ::fstat(fd, &st); }) != 0) {
      const int err = errno;
      ::close(fd);
      throw WalkError("failed open the folder to walk", shown, err);
    }
    trail.Push(fd, st, false);
  }
  std::vector<std::unique_ptr<Level>> levels;
  levels.emplace_back(new Level);
  // The path of the folder the walk is in, one for all levels: a path kept
  // per level would take the square of a deep tree's depth.
  stringEx here(shown);
  {
    struct stat st;
    if (RetryInterrupted([&] { return ::fstat(trail.Last(), &st); }) == 0)
      levels.back()->self.m_st = st;
  }
  int err = IMPL::ReadListing(trail.Last(), levels.back()->names);
  if (err != 0) throw WalkError("failed read the folder's listing", shown, err);
  levels.back()->done.assign(levels.back()->names.size(), 0);
  Step("listed", shown);

  CTreeEntry e;
  while (!levels.empty()) {
    Level& at = *levels.back();
    if (at.next == at.names.size()) {
      if (at.pass == 0) {
        at.pass = 1;
        at.next = 0;
        continue;
      }
      if (levels.size() == 1) break;
      // The folder is done: the trail keeps it and its holder open.
      CTreeEntry& self = at.self;
      self.m_pszName = at.name.c_str();
      self.m_nDir = trail.BelowLast();
      self.m_strPath = here;
      visitor.OnLeave(self, trail.Last());
      err = trail.Pop();
      if (err != 0) throw WalkError("failed find the folder again above", here, err);
      here.resize(at.upLen);
      levels.pop_back();
      continue;
    }
    const size_t idx = at.next++;
    if (at.pass == 1 && at.done[idx]) continue;
    const std::string& name = at.names[idx];
    const int dirFd = trail.Last();
    e.m_nDir = dirFd;
    e.m_pszName = name.c_str();
    e.m_nDepth = uint32_t(levels.size() - 1);
    err = Judge(dirFd, name.c_str(), options.m_links, e);
    if (err == ENOENT) continue;  // gone meanwhile
    if (err != 0)
      throw WalkError("failed read the status of an entry", IMPL::JoinPath(here, name.c_str()), err);
    const bool isFolder = S_ISDIR(e.m_st.st_mode);
    if (at.pass == 0) {
      if (isFolder != options.m_bFoldersFirst) continue;
      at.done[idx] = 1;
    }
    trail.LastId(e.m_nDirDev, e.m_nDirIno);
    e.m_strPath = IMPL::JoinPath(here, name.c_str());
    Step("judged", e.m_strPath);
    if (!isFolder) {
      visitor.OnEntry(e);
      continue;
    }
    // A folder already on the way down: a followed link back into the tree.
    if (trail.OnTheWay(e.m_st.st_dev, e.m_st.st_ino)) continue;
    int fd;
    if (e.m_bFollowed)
      fd = OpenAt(dirFd, name.c_str(), kDirOpen, TreeLinks::kTrusted, &e.m_st);
    else
      fd = OpenAt(dirFd, name.c_str(), kDirOpen, TreeLinks::kNone, &e.m_lst);
    if (fd < 0) {
      err = errno;
      if (err == ENOENT) continue;  // gone meanwhile
      if (err == EACCES) {
        // a folder the caller may not read: not entered
        if (visitor.OnEnter(e, -1)) visitor.OnLeave(e, -1);
        continue;
      }
      if (err == ELOOP || err == ENOTDIR || err == ESTALE)
        throw WalkError("the folder is no longer the one listed", e.m_strPath, err);
      throw WalkError("failed open the folder", e.m_strPath, err);
    }
    bool enter;
    try {
      enter = visitor.OnEnter(e, fd);
    } catch (...) {
      ::close(fd);
      throw;
    }
    if (!enter) {
      ::close(fd);
      continue;
    }
    std::unique_ptr<Level> sub(new Level);
    sub->name = name;
    sub->upLen = here.size();
    here.swap(e.m_strPath);
    e.m_strPath = stringEx();
    sub->self = e;
    trail.Push(fd, e.m_st, e.m_bFollowed);
    err = IMPL::ReadListing(fd, sub->names);
    if (err != 0) throw WalkError("failed read the folder's listing", here, err);
    sub->done.assign(sub->names.size(), 0);
    levels.push_back(std::move(sub));
    Step("listed", here);
  }
}

}  // namespace Vorn
