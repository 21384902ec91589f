// Files of the library's own that take the place of another.
#include "files/own_file_internal.h"
#include "files/file_attrs_impl.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include "sync/sync.h"

namespace Vorn {
namespace IMPL {

namespace {

// The attribute of a file capability, which the kernel drops at a write.
const char kCapabilityAttr[] = "security.capability";

// Asks only for the value's size, with no buffer: any non-negative length means the attribute is
// there, and any failure, a missing attribute or otherwise, reads as absent.
bool HasAttr(int fd, const char* name) {
  return fgetxattr(fd, name, nullptr, 0) >= 0;
}

}  // namespace

// Any failure to open, find or parse gives 077, the narrowest mask, and so does a value above
// 0777.
mode_t CurrentUmask() {
  const mode_t kOwnerOnly = 077;
  const int fd =
      RetryInterrupted([] { return ::open("/proc/self/status", O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return kOwnerOnly;
  char buf[2048];
  size_t got = 0;
  // One byte is kept back for the terminator; a status longer than 2047 bytes is cut, and a Umask
  // line past the cut reads as missing.
  while (got < sizeof buf - 1) {
    const ssize_t n =
        RetryInterrupted([&] { return ::read(fd, buf + got, sizeof buf - 1 - got); });
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  buf[got] = 0;
  // The leading newline makes the match start a line, so the text inside another field's value
  // does not match.
  const char* at = strstr(buf, "\nUmask:");
  if (!at) return kOwnerOnly;
  char* end = nullptr;
  // Seven characters skip "\nUmask:"; strtoul passes over the tab and reads octal, so
  // "Umask:\t0022" gives 022.
  const unsigned long mask = strtoul(at + 7, &end, 8);
  return end == at + 7 || mask > 0777 ? kOwnerOnly : mode_t(mask);
}

// Where the system gives no random bits, the clock, the process and a count
// stand in (the file is made exclusively all the same, so a guessed name
// only makes the caller try another).
stringEx OwnFileName(const stringEx& base) {
  uint64_t r;
  if (getrandom(&r, sizeof r, GRND_NONBLOCK) != sizeof r) {
    static uint64_t s_nCount = 0;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Seconds fill the high half and the pid is shifted 20 bits; the count keeps two calls within
    // the same clock tick apart.
    r = (uint64_t(ts.tv_sec) << 32) ^ uint64_t(ts.tv_nsec) ^ (uint64_t(::getpid()) << 20) ^
        __atomic_add_fetch(&s_nCount, 1, __ATOMIC_RELAXED);
  }
  char buf[40];
  // Sixteen hex digits hold all 64 bits; the suffix is 23 characters, well inside buf.
  snprintf(buf, sizeof buf, ".vn%016llx.tmp", static_cast<unsigned long long>(r));
  stringEx name;
  // When base and suffix pass NAME_MAX, base is dropped and the suffix alone is the name: a
  // 240-character base gives 263 > 255.
  if (base.size() + strlen(buf) <= NAME_MAX) name = base;
  name += buf;
  name.make_own();
  return name;
}

int OpenFolderOf(const stringEx& path, stringEx& base) {
  const size_t slash = path.rfind('/');
  // A path ending in "/" leaves no last name and is refused with EISDIR.
  base = slash == npos ? path : path.substr(slash + 1);
  base.make_own();
  if (base.empty()) {
    errno = EISDIR;
    return -1;
  }
  // "a" is looked for in ".", "/a" in "/".
  const stringEx folder =
      slash == npos ? stringEx(".") : slash == 0 ? stringEx("/") : path.substr(0, slash);
  return RetryInterrupted(
      [&] { return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
}

int MakeOwnFileAt(int dir, const char* name, int access, struct stat& made, mode_t perm) {
  const int fd = RetryInterrupted([&] {
    return ::openat(dir, name, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
  });
  if (fd < 0) return -1;
  // Without its status the file could not be recognized later, so the name just made is removed;
  // errno is saved so the cleanup calls do not overwrite it.
  if (::fstat(fd, &made) != 0) {
    const int err = errno;
    (void)::unlinkat(dir, name, 0);   // just made: no one else's yet
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int MakeOwnFileBeside(int dir, const stringEx& base, int access, stringEx& name,
                      struct stat& made) {
  for (int attempt = 0; attempt < kOwnNameAttempts; ++attempt) {
    name = OwnFileName(base);
    const int fd = MakeOwnFileAt(dir, name.c_str(), access, made);
    // Only EEXIST, a name already taken, leads to another name; any other failure is returned at
    // once.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

bool RemoveOwnAt(int dir, const char* name, const struct stat& made) {
  struct stat now;
  // A name already gone, or a path part no longer a folder, counts as removed.
  if (::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT || errno == ENOTDIR;
  // Another file now under the name is left alone and the call still succeeds.
  if (now.st_dev != made.st_dev || now.st_ino != made.st_ino) return true;
  return RetryInterrupted([&] { return ::unlinkat(dir, name, 0); }) == 0 || errno == ENOENT;
}

bool ShapeOwnFile(int from, const struct stat& src, int fd, OwnShape kind, OwnShaped& out) {
  struct stat born;
  if (::fstat(fd, &born) != 0) return false;
  // These errors mean the caller may not make the change; the file is then narrowed rather than
  // the call failing.
  const auto mayNot = [](int err) { return err == EPERM || err == EINVAL; };
  // Only a move tries the owner, and only when it differs; setting both ids also brings the group
  // back.
  bool ownerKept = kind != OwnShape::kMove || born.st_uid == src.st_uid;
  out.groupKept = born.st_gid == src.st_gid;
  if (!ownerKept) {
    if (RetryInterrupted([&] { return ::fchown(fd, src.st_uid, src.st_gid); }) == 0)
      ownerKept = out.groupKept = true;
    else if (!mayNot(errno))
      return false;
  }
  if (!out.groupKept) {
    if (RetryInterrupted([&] { return ::fchown(fd, uid_t(-1), src.st_gid); }) == 0)
      out.groupKept = true;
    else if (!mayNot(errno))
      return false;
  }
  const bool whole = kind == OwnShape::kMove || kind == OwnShape::kReplace;
  // A copy or backup takes the access ACL alone.
  out.attrsKept = CopyExtendedAttributes(from, fd, whole ? nullptr : kAccessAclAttr);
  // A replace or move keeps the set-id and sticky bits; the other kinds keep 0777 at most.
  mode_t mode = src.st_mode & (whole ? 07777 : 0777);
  if (kind == OwnShape::kCopy) mode &= ~CurrentUmask();
  if (!ownerKept) mode &= ~mode_t(S_ISUID);
  if (!out.groupKept) mode &= ~mode_t(S_ISGID);
  // The group is cut to what others get: 0754 has others 04, shifted to 040, so group write and
  // execute (030) go and 0744 is left.
  if (!out.groupKept || !out.attrsKept) mode &= ~(S_IRWXG & ~((mode & S_IRWXO) << 3));
  out.mode = mode;
  // out.mode is set before fchmod, so it holds even when fchmod fails.
  return RetryInterrupted([&] { return ::fchmod(fd, mode); }) == 0;
}

bool FinishOwnFile(int from, int fd, OwnShape kind, const OwnShaped& shaped) {
  // A copy or backup has nothing to give back after the bytes.
  if (kind != OwnShape::kMove && kind != OwnShape::kReplace) return true;
  // The mode is set again only when it holds a set-id bit.
  if ((shaped.mode & (S_ISUID | S_ISGID)) &&
      RetryInterrupted([&] { return ::fchmod(fd, shaped.mode); }) != 0)
    return false;
  // Only an attribute the file got back: one never copied stays off.
  if (!shaped.attrsKept || !HasAttr(from, kCapabilityAttr) || HasAttr(fd, kCapabilityAttr))
    return true;
  return CopyExtendedAttributes(from, fd, kCapabilityAttr);
}

}  // namespace IMPL
}  // namespace Vorn
