// The path walker of a save or an open: reaches the folder of a path one
// step at a time, following links by hand.
#include "registry/registry_file_impl.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <string>

#include "files/files.h"

namespace Vorn {

namespace IMPL {

bool PlantedByAnother(const struct stat& dir, const struct stat& entry) {
  return (dir.st_mode & S_ISVTX) && (dir.st_mode & (S_IWGRP | S_IWOTH)) &&
         entry.st_uid != geteuid() && entry.st_uid != dir.st_uid;
}

}  // namespace IMPL

using IMPL::PlantedByAnother;

namespace {

// Splits path at its last "/": the folder ("" for none) and the name.
void SplitPath(const stringEx& path, stringEx& dir, stringEx& base) {
  const size_t at = path.rfind('/');
  dir = at == npos ? stringEx() : path.substr(0, at + 1);
  base = at == npos ? path.terminated() : path.substr(at + 1);   // a slice runs on
}

const int kMaxLinks = 40;

// The text of the link at name, read from the very link judged: opened
// without following, judged by its owner, then read through that
// descriptor, so a name swapped in between is never followed. -1 with
// errno: EINVAL not a link, ENOENT nothing there, EACCES a link another
// user planted (PlantedByAnother).
ssize_t ReadJudgedLink(int dirFd, const char* name, char* text, size_t size) {
  const int fd = openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat dir, link;
  ssize_t n = -1;
  if (fstat(fd, &link) != 0 || fstat(dirFd, &dir) != 0) {
  } else if (!S_ISLNK(link.st_mode)) {
    errno = EINVAL;
  } else if (PlantedByAnother(dir, link)) {
    errno = EACCES;
  } else {
    n = readlinkat(fd, "", text, size);
  }
  const int err = errno;
  close(fd);
  errno = err;
  return n;
}

// Opens the folder dir names (from the folder at, or "/" for an absolute
// dir), one step at a time, without letting the kernel follow a link: a link
// among the steps is followed here, only where ReadJudgedLink allows,
// whatever the machine's fs.protected_symlinks. With make, a missing step
// is made in the folder held (mode 0777 less the umask). hops counts the
// links followed. -1 with errno set: EINVAL for a dir holding a NUL, whose
// steps the system would read cut there (and make so).
int OpenFolderByHand(int at, const stringEx& dir, int& hops, bool make = false) {
  if (!dir.empty() && memchr(dir.data(), 0, dir.size())) {
    errno = EINVAL;
    return -1;
  }
  std::deque<std::string> steps;
  auto push = [&steps](const char* text, size_t len) {
    std::deque<std::string> more;
    for (size_t i = 0; i < len;) {
      size_t j = i;
      while (j < len && text[j] != '/') ++j;
      if (j > i && !(j - i == 1 && text[i] == '.')) more.push_back(std::string(text + i, j - i));
      i = j + 1;
    }
    steps.insert(steps.begin(), more.begin(), more.end());
  };
  int cur = dir.size() && dir[0] == '/' ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                        : openat(at, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  push(dir.c_str(), dir.size());
  while (cur >= 0 && !steps.empty()) {
    const std::string name = steps.front();
    steps.pop_front();
    int next = openat(cur, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && make &&
        (mkdirat(cur, name.c_str(), 0777) == 0 || errno == EEXIST))
      next = openat(cur, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && (errno == ENOTDIR || errno == ELOOP)) {
      const int err = errno;
      char text[PATH_MAX];
      const ssize_t n = ReadJudgedLink(cur, name.c_str(), text, sizeof text);
      if (n < 0) {
        if (errno != EACCES) errno = err;   // not a link: not a folder
      } else if (++hops > kMaxLinks || size_t(n) == sizeof text) {
        errno = ELOOP;
      } else {
        push(text, size_t(n));
        next = text[0] == '/' ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                              : openat(cur, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
      }
    }
    const int err = errno;
    close(cur);
    errno = err;
    cur = next;
  }
  return cur;
}

}  // namespace

namespace IMPL {

bool FindFile(const stringEx& path, HeldFolder& folder, stringEx& base, bool& viaLink) {
  stringEx dir;
  SplitPath(path, dir, base);
  viaLink = false;
  if (base.empty()) {
    errno = path.empty() ? ENOENT : EISDIR;
    return false;
  }
  int hops = 0;
  int fd = OpenFolderByHand(AT_FDCWD, dir, hops);
  if (fd < 0) return false;
  stringEx shown(dir);
  char cwd[PATH_MAX];
  if ((shown.empty() || shown[0] != '/') && getcwd(cwd, sizeof cwd))
    shown = stringEx(cwd) + "/" + shown;
  folder.Take(fd, shown);
  for (;; ++hops) {
    char text[PATH_MAX];
    const ssize_t n = ReadJudgedLink(folder.Fd(), base.c_str(), text, sizeof text);
    if (n < 0) return errno == EINVAL || errno == ENOENT;   // no link, or nothing there
    if (hops >= kMaxLinks || size_t(n) == sizeof text) {
      errno = ELOOP;
      return false;
    }
    viaLink = true;
    stringEx target;
    target.append(text, size_t(n));
    SplitPath(target, dir, base);
    if (base.empty()) {
      errno = EISDIR;
      return false;
    }
    fd = OpenFolderByHand(folder.Fd(), dir, hops);
    if (fd < 0) return false;
    folder.Take(fd, target[0] == '/' ? dir : folder.Shown() + dir);
  }
}

void MakePathFolder(const stringEx& path) {
  if (path.empty()) return;
  stringEx dir, base;
  SplitPath(path, dir, base);
  // a NUL in the name too: the path is refused whole, so its folder is not made
  if (memchr(path.data(), 0, path.size()))
    throw dirExp(CExpMsg("MakePathFolder", "the path holds a NUL")
                     .Add("path", path)
                     .AddSysError(EINVAL)
                     .Str(),
                 kDirErrMakeDir);
  int hops = 0;
  const int fd = OpenFolderByHand(AT_FDCWD, dir, hops, true);
  if (fd >= 0) {
    close(fd);
    return;
  }
  const int err = errno;
  throw dirExp(CExpMsg("MakePathFolder", "failed making directory")
                   .Add("dir to create", dir)
                   .AddSysError(err)
                   .Str(),
               kDirErrMakeDir);
}

}  // namespace IMPL
}  // namespace Vorn
