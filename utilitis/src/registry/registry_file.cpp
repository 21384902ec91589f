// The save and the open of a registry file at a path: the file found and
// locked, replaced by rename or written in place over durable backups.
#include "registry/registry_file_impl.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <fcntl.h>
#include <limits.h>
#include <paths.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <string>

#include "TextConv/TextConv.h"
#include "files/own_file_internal.h"
#include "files/files.h"
#include "misc/misc.h"
#include "serial/serial.h"

namespace Vorn {

void (*IMPL::g_pfnSaveStep)(const char* step) = nullptr;

using IMPL::FindFile;
using IMPL::HeldFolder;
using IMPL::kFileBuffer;
using IMPL::MakePathFolder;
using IMPL::ParseInto;
using IMPL::PlantedByAnother;
using IMPL::RegCompile;
using IMPL::RegParse;
using IMPL::SaveScope;
using IMPL::Wrap;

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------
void CFakeRegistry::Save(const stringEx& path, int32_t offset) VN_THROWS(regExp) {
  _Node("CFakeRegistry::Save");
  IMPL::NodeLock l(m_pNode);
  _SaveToPath(path, offset);
}

namespace {

// A file failure of a save (or, with its code, of an open).
[[noreturn]] void ThrowSys(const char* where, const char* what, const stringEx& path, int err,
                           uint32_t code = kRegErrSave) {
  throw sysfileExp(CExpMsg(where, what).Add("file path", path).AddSysError(err).Str(), code);
}

// Every call of a save on a regular file or a folder (reads, writes,
// copies, syncs, size changes, renames, mode and group, the flocks that do
// not wait, the open of the file, which does not wait on a FIFO) waits on no
// other party: one interrupted is made again, a bounded number of times
// (RetryInterrupted), so that a run of signals fails the save, which keeps
// the old content, rather than hang it with the key's lock held.

// Writes all of data at offset; false with errno set on failure.
bool WriteAllAt(int fd, const unsigned char* data, size_t size, off_t offset) {
  while (size) {
    const ssize_t w = RetryInterrupted([&] { return pwrite(fd, data, size, offset); });
    if (w < 0) return false;
    if (w == 0) {
      errno = EIO;
      return false;
    }
    data += w;
    size -= size_t(w);
    offset += w;
  }
  return true;
}

// The whole content of a file open for reading.
bool ReadAll(int fd, byteEx& out) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  out = byteEx(size_t(st.st_size), static_cast<unsigned char>(0));
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t r = RetryInterrupted(
        [&] { return pread(fd, out.get_buffer() + got, out.size() - got, off_t(got)); });
    if (r < 0) return false;
    if (r == 0) break;
    got += size_t(r);
  }
  out.set_size(got);
  return true;
}

// The files a save makes are named "." stem "." random suffix: a temporary
// file beside the file (stem: its name), renamed over it, and for a save in
// place backups of the old content (stem: kBackupStem and the file's
// identity), beside the file and in /var/tmp, where every name of the file
// finds them. The random part has a fixed width, so a name of another width
// is not the library's. The save that made one holds an exclusive flock on
// it until it is done with it, so a file of that form that is not locked
// was left by a killed save.
const char kBackupStem[] = "registry-backup-";
const size_t kRandomWidth = 13;   // 36^13 > 2^64
// the digits of the random part, ASCII whatever the locale calls a letter
const char kRandomDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Until the image is whole, a save in place keeps in the place of its first
// kTornHead bytes a mark and a token: kTorn and the random part of the
// names of the backups of the old content (or of the last whole tree, over
// a file a killed save left) or, over the empty tree, kTornOverEmpty and a
// token made from the file's identity. Only the whole head counts: a file
// that merely begins with a mark is other content. Every image is longer
// than the head (magic, value count, time, subkey count).
const unsigned char kTorn[2] = {0, 0};
const unsigned char kTornOverEmpty[2] = {0, 'E'};
const size_t kTornHead = 10;

// What binds a backup to its file: device, inode and, where the file system
// gives it, birth time in its name, and the token that only the torn head
// of the file it was made for holds, written there before the file changes.
// A file made later on a freed inode (with the same birth time, or where
// there is none) never holds that token unless it is a copy of the torn
// file, for which the backup holds the right tree.
struct SaveFileState {
  dev_t dev;
  ino_t ino;
  bool born;
  struct statx_timestamp birth;
};

bool StateOf(int fd, SaveFileState& st) {
  struct statx sx;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) != 0) return false;
  st.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.ino = sx.stx_ino;
  st.born = (sx.stx_mask & STATX_BTIME) != 0;
  st.birth = sx.stx_btime;
  return true;
}

uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The token of the torn head over the empty tree: the file's identity, so
// that no other content passes for that head by its first bytes.
uint64_t EmptyTreeToken(const SaveFileState& st) {
  uint64_t h = Mix(Mix(uint64_t(st.dev)) ^ uint64_t(st.ino));
  if (st.born) h = Mix(h ^ uint64_t(st.birth.tv_sec) ^ (uint64_t(st.birth.tv_nsec) << 34));
  return h;
}

// The token of a torn head (kTornHead bytes from its mark on).
uint64_t TokenOf(const unsigned char* head) {
  uint64_t r = 0;
  for (size_t i = kTornHead; i-- > 2;) r = r << 8 | head[i];
  return r;
}

void PutHead(unsigned char* head, const unsigned char* mark, uint64_t token) {
  memcpy(head, mark, 2);
  for (size_t i = 2; i < kTornHead; ++i, token >>= 8) head[i] = static_cast<unsigned char>(token);
}

// The head a save in place over the empty tree of the file (st) writes.
bool IsTornOverEmpty(const unsigned char* head, size_t size, const SaveFileState& st) {
  unsigned char mine[kTornHead];
  PutHead(mine, kTornOverEmpty, EmptyTreeToken(st));
  return size >= kTornHead && memcmp(head, mine, kTornHead) == 0;
}

// Undoes the escapes of a field of /proc/self/mountinfo ("\040" for a space).
std::string MountField(const std::string& f) {
  std::string r;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '\\' && i + 3 < f.size() && isdigit((unsigned char)f[i + 1])) {
      r += char((f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0'));
      i += 3;
    } else {
      r += f[i];
    }
  }
  return r;
}

// /var/tmp keeps what is put there after the process and its service end:
// it is not volatile (tmpfs, ramfs) and not a service's private folder,
// which systemd's PrivateTmp mounts there from a folder of its own (a mount
// whose root is not its file system's). Unknown (no /proc): no.
bool VarTmpOutlivesTheProcess() {
  char real[PATH_MAX];
  if (!realpath(_PATH_VARTMP, real)) return false;
  const std::string where(real);
  FILE* f = fopen("/proc/self/mountinfo", "re");
  if (!f) return false;
  std::string point, root, type;   // the mount that holds /var/tmp: the last
  char* line = nullptr;             // one listed of the longest prefix
  size_t cap = 0;
  bool any = false;
  while (getline(&line, &cap, f) > 0) {
    std::vector<std::string> fields;
    char* save = nullptr;
    for (char* t = strtok_r(line, " \n", &save); t; t = strtok_r(nullptr, " \n", &save))
      fields.push_back(t);
    size_t dash = 0;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (fields.size() < 5 || dash + 1 >= fields.size()) continue;
    const std::string mp = MountField(fields[4]);
    const bool holds = mp == "/" || where == mp ||
                       (where.compare(0, mp.size(), mp) == 0 && where[mp.size()] == '/');
    if (holds && mp.size() >= point.size()) {
      point = mp;
      root = MountField(fields[3]);
      type = fields[dash + 1];
      any = true;
    }
  }
  free(line);
  fclose(f);
  if (!any || type == "tmpfs" || type == "ramfs") return false;
  return !(point == where && root != "/");
}

// The places of a file's backups: beside it, that is in the folder that
// holds its name (a symbolic link's target's), and /var/tmp, where every
// name of the file finds them. A place counts for a new backup only where
// the backup lasts as long as the file: beside it when that folder lies on
// the file's own file system (not so for a file mounted on its own, whose
// folder may be a container's layer or a service's runtime tmpfs), and
// /var/tmp when it outlives the process.
struct BackupPlaces {
  const HeldFolder* beside = nullptr;   // null when unknown
  HeldFolder varTmp;                    // closed when it is the folder beside
  bool besideLasts = false;
  std::vector<const HeldFolder*> All() const {
    std::vector<const HeldFolder*> r;
    if (beside) r.push_back(beside);
    if (varTmp.Fd() >= 0) r.push_back(&varTmp);
    return r;
  }
};

void FindPlaces(const HeldFolder* beside, int fileFd, BackupPlaces& p) {
  p.beside = beside;
  struct stat f, b, v;
  const bool known = fstat(fileFd, &f) == 0;
  const bool besideKnown = beside && fstat(beside->Fd(), &b) == 0;
  p.besideLasts = known && besideKnown && b.st_dev == f.st_dev;
  const int fd = open(_PATH_VARTMP, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (besideKnown && fstat(fd, &v) == 0 && v.st_dev == b.st_dev && v.st_ino == b.st_ino) {
    close(fd);
    return;
  }
  p.varTmp.Take(fd, stringEx(_PATH_VARTMP));
}

// kBackupStem, device, inode and, where known, birth time:
// "registry-backup-2049-1234-1765800000.123456789".
stringEx BackupStem(const SaveFileState& st) {
  stringEx stem(kBackupStem);
  stem.AppendUInt(uint64_t(st.dev), 10).append("-").AppendUInt(uint64_t(st.ino), 10);
  if (st.born) {
    char ns[16];
    snprintf(ns, sizeof ns, ".%09u", unsigned(st.birth.tv_nsec));
    stem.append("-").AppendInt(int64_t(st.birth.tv_sec), 10).append(ns);
  }
  return stem;
}

bool SameFile(int dfd, const char* name, int fd) {
  struct stat a, b;
  return fstatat(dfd, name, &a, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A file the caller's save could have made: a regular file of its own; a
// backup also closed to group and others.
bool OwnSaveFile(const struct stat& st, bool backup) {
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (!backup || (st.st_mode & 077) == 0);
}

// Where the image starts in content of size bytes read or written at offset.
size_t ImageAt(size_t size, int64_t offset) {
  if (offset >= 0) return size_t(offset);
  return int64_t(size) + offset > 0 ? size_t(int64_t(size) + offset) : 0;
}

// What content holds from at on: the empty tree (nothing), a whole tree,
// or no tree.
enum class Held { kEmptyTree, kTree, kNoTree };
Held WhatItHolds(const byteEx& content, size_t at) {
  if (content.size() <= at) return Held::kEmptyTree;
  const size_t left = content.size() - at;
  CFakeRegistry scratch;
  try {
    scratch.Open(static_cast<const void*>(content.data() + at), uint64_t(left));
  } catch (regExp&) {
    return Held::kNoTree;
  }
  return Held::kTree;
}

bool NewToken(uint64_t& r) { return getrandom(&r, sizeof r, 0) == sizeof r; }

// "." stem "." the random part r spells suffix.
stringEx SaveFileName(const stringEx& stem, uint64_t r, const char* suffix) {
  char digits[kRandomWidth];
  for (size_t i = kRandomWidth; i-- > 0; r /= 36)
    digits[i] = kRandomDigits[r % 36];
  stringEx name(".");
  name.append(stem).append(".").append(digits, kRandomWidth).append(suffix);
  return name;
}

// A fresh file "." stem "." random suffix in dir, made as a file of the
// library's own (files/own_file_internal.h: no file left by anyone else is ever
// reused or followed, born mode) and locked; the
// name is checked once locked, as a clean-up may have taken the lock and
// removed the file in between. The random part is r when fixed (one
// attempt), else a new one, left in r; name gets the entry's name. -1 with
// errno set when the folder takes no new file.
int CreateLocked(const HeldFolder& dir, const stringEx& stem, const char* suffix, mode_t mode,
                 stringEx& name, uint64_t& r, bool fixed = false) {
  for (int attempt = 0; attempt < (fixed ? 1 : 8); ++attempt) {
    if (!fixed && !NewToken(r)) return -1;
    name = SaveFileName(stem, r, suffix);
    struct stat made;
    int fd = IMPL::MakeOwnFileAt(dir.Fd(), name.c_str(), O_RDWR, made, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    const int rc = RetryInterrupted([&] { return flock(fd, LOCK_EX | LOCK_NB); });
    // busy: a clean-up (or anyone who could open it) holds it; another name
    if (rc != 0 && errno == EWOULDBLOCK) {
      close(fd);
      continue;
    }
    if (rc != 0 && errno != EOPNOTSUPP && errno != EINVAL && errno != EBADF) {
      const int err = errno;
      close(fd);
      unlinkat(dir.Fd(), name.c_str(), 0);
      errno = err;
      return -1;
    }
    if (SameFile(dir.Fd(), name.c_str(), fd)) return fd;
    close(fd);
  }
  errno = EEXIST;
  return -1;
}

// Makes the entries of a folder durable; a folder that cannot be opened or
// synced is left as it is.
void SyncFolder(const HeldFolder& dir) {
  int fd = openat(dir.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)RetryInterrupted([&] { return fsync(fd); });
    close(fd);
  }
}

// The step of a save the test hook is told of.
void Step(const char* what) {
  if (IMPL::g_pfnSaveStep) IMPL::g_pfnSaveStep(what);
}

// Copies n bytes (fewer where from ends first) of from at fromAt to to at
// toAt, descriptor to descriptor, never the whole in memory: by the kernel
// (copy_file_range) or, between files it does not copy, through a bounded
// buffer. How many; -1 with errno set on failure.
int64_t CopyRange(int from, off_t fromAt, int to, off_t toAt, uint64_t n) {
  uint64_t done = 0;
  bool kernel = true;
  std::vector<unsigned char> buf;
  while (done < n) {
    const size_t want = size_t(std::min<uint64_t>(n - done, uint64_t(1) << 30));
    ssize_t r;
    if (kernel) {
      loff_t a = loff_t(fromAt) + loff_t(done), b = loff_t(toAt) + loff_t(done);
      r = RetryInterrupted([&] { return copy_file_range(from, &a, to, &b, want, 0); });
      if (r < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        kernel = false;
        continue;
      }
    } else {
      buf.resize(kFileBuffer * 8);
      r = RetryInterrupted(
          [&] { return pread(from, buf.data(), std::min(want, buf.size()), fromAt + off_t(done)); });
      if (r > 0 && !WriteAllAt(to, buf.data(), size_t(r), toAt + off_t(done))) return -1;
    }
    if (r < 0) return -1;
    if (r == 0) break;
    done += uint64_t(r);
  }
  return int64_t(done);
}

// The file's content when the save began, through a descriptor of its own
// for reading on the file held, opened once, when first needed. It is never
// read whole into memory: bounded reads, and copies descriptor to
// descriptor.
class OldContent {
 public:
  explicit OldContent(int fd) : m_fd(fd) {}
  ~OldContent() {
    if (m_rfd >= 0) close(m_rfd);
  }
  // The descriptor for reading; -1 with errno set when it cannot be read.
  int Reader() {
    if (m_rfd < 0 && m_err == 0) {
      stringEx self("/proc/self/fd/");
      self.AppendUInt(uint64_t(m_fd), 10);
      m_rfd = open(self.c_str(), O_RDONLY | O_CLOEXEC);
      if (m_rfd < 0) m_err = errno;
    }
    errno = m_err;
    return m_rfd;
  }
  // ... or the save fails.
  int Need(const stringEx& path) {
    if (Reader() < 0) ThrowSys("CFakeRegistry::Save", "failed reading the old content", path, m_err);
    return m_rfd;
  }
  // Up to n bytes at offset at into out: how many, or -1 when it cannot be
  // read.
  ssize_t ReadAt(size_t at, unsigned char* out, size_t n) {
    if (Reader() < 0) return -1;
    size_t got = 0;
    while (got < n) {
      const ssize_t r =
          RetryInterrupted([&] { return pread(m_rfd, out + got, n - got, off_t(at + got)); });
      if (r < 0) return -1;
      if (r == 0) break;
      got += size_t(r);
    }
    return ssize_t(got);
  }

 private:
  int m_fd;
  int m_rfd = -1;
  int m_err = 0;
};

// A durable copy of the old content in a place, kept open and locked until
// the save is done with it. fd -1 when the place takes no new file.
struct Backup {
  explicit Backup(const HeldFolder& at) : dir(at) {}
  const HeldFolder& dir;
  int fd = -1;
  stringEx name;
  ~Backup() { Keep(); }   // a save cut short by an exception leaves it
  void Drop() {
    if (fd < 0) return;
    unlinkat(dir.Fd(), name.c_str(), 0);
    close(fd);
    fd = -1;
  }
  void Keep() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// token: the random part of the name, the one given when fixed.
// old: the old content's reader, of size bytes (the size judged: no more is
// copied). false when the file's size changed meanwhile, so that the copy
// is not its old content (b is dropped); else b.fd is -1, with errno set,
// when the place takes no backup.
bool WriteBackup(const SaveFileState& st, int old, uint64_t size, Backup& b, uint64_t& token,
                 bool fixed) {
  b.fd = CreateLocked(b.dir, BackupStem(st), ".bak", 0600, b.name, token, fixed);
  if (b.fd < 0) return true;
  const int64_t copied = CopyRange(old, 0, b.fd, 0, size);
  struct stat now;
  if (copied >= 0 && (uint64_t(copied) != size ||
                      (fstat(old, &now) == 0 && uint64_t(now.st_size) != size))) {
    b.Drop();
    return false;
  }
  if (copied < 0 || RetryInterrupted([&] { return fsync(b.fd); }) != 0) {
    const int err = errno;
    b.Drop();
    errno = err;
    return true;
  }
  SyncFolder(b.dir);
  return true;
}

// What the file at a path is opened for: a save writes it under an
// exclusive flock, an open reads it under a shared one.
struct FileUse {
  const char* where;
  const char* refused;
  int access;
  uint32_t share;
  uint32_t code;
};
const FileUse kToSave = {"CFakeRegistry::Save", "refused to write the file", O_WRONLY,
                         kShareExclusive, kRegErrSave};
const FileUse kToOpen = {"CFakeRegistry::Open", "refused to read the file", O_RDONLY, kShareRead,
                         kRegErrOpen};

// The file a save writes or an open reads: its folder, held from the
// start, its name there, and the file, open under its flock.
struct SaveTarget {
  HeldFolder folder;
  stringEx base;
  int fd = -1;
  bool viaLink = false;   // the path named a symbolic link to it
  bool created = false;   // the file did not exist and this open made it
  SaveTarget() {}
  ~SaveTarget() {
    if (fd >= 0) close(fd);   // the new content is durable: a failing close loses nothing
  }
  stringEx Shown() const { return folder.Name(base); }

 private:
  SaveTarget(const SaveTarget&) = delete;
  SaveTarget& operator=(const SaveTarget&) = delete;
};

// Refuses an existing file st in the folder dirFd that a save must not
// write nor an open read: anything but a regular file (a FIFO would hold
// the call, and the key's lock, as long as its other end likes), and a file
// another user planted in a folder others share (PlantedByAnother): the
// caller's tree would otherwise go into a file she reads, or hers into the
// caller's keys (and a tree opened from a path is saved back there).
void RefuseTarget(int dirFd, const struct stat& st, const stringEx& path, const FileUse& use) {
  const char* why = nullptr;
  struct stat dir;
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (fstat(dirFd, &dir) != 0) {
    ThrowSys(use.where, "failed reading the folder's state", path, errno, use.code);
  } else if (PlantedByAnother(dir, st)) {
    why = "a file of another user in a sticky folder a group or others may write to";
  }
  if (why)
    throw sysfileExp(
        CExpMsg(use.where, use.refused).Add("file path", path).Add("reason", why).Str(),
        use.code);
}

// Opens the file path names for use (so a file the caller may not write,
// or read, is refused), under its lock, through the folder found once,
// never following a link at its name afterwards: a name made a link
// meanwhile is looked up again from the start, before anything is done.
// Once locked, the name must still be the file locked (a save that renamed
// a new file over it meanwhile leaves this one unlinked).
void OpenTarget(const stringEx& path, SaveTarget& t, const FileUse& use) {
  stringEx sys;  // a NUL would end the name the system reads
  if (!path.terminated_name(sys))
    ThrowSys(use.where, "failed open specified file", stringEx(), EINVAL, use.code);
  for (int attempt = 0;; ++attempt) {
    if (!FindFile(path, t.folder, t.base, t.viaLink))
      ThrowSys(use.where, "failed open specified file", path, errno, use.code);
    struct stat named;
    const bool listed =
        fstatat(t.folder.Fd(), t.base.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0;
    if (!listed && errno != ENOENT)
      ThrowSys(use.where, "failed open specified file", path, errno, use.code);
    if (listed) RefuseTarget(t.folder.Fd(), named, path, use);
    // a missing name is created exclusively, so the file is known as ours;
    // an existing one is opened without waiting (a FIFO swapped in), and is
    // judged again as opened before a byte is written or read
    t.created = !listed;
    int fd = RetryInterrupted([&] {
      return openat(t.folder.Fd(), t.base.c_str(),
                    use.access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                        (t.created ? O_CREAT | O_EXCL : 0),
                    0666);
    });
    if (fd >= 0) {
      struct stat opened;
      const int flags = fcntl(fd, F_GETFL);
      if (fstat(fd, &opened) != 0 || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int err = errno;
        close(fd);
        ThrowSys(use.where, "failed open specified file", path, err, use.code);
      }
      try {
        RefuseTarget(t.folder.Fd(), opened, path, use);
      } catch (...) {
        close(fd);
        throw;
      }
    }
    if (fd < 0) {
      // made, removed or made a link by someone else meanwhile
      const int err = errno;
      if (attempt < 100 && (err == EEXIST || err == ENOENT || err == ELOOP)) {
        YieldCpu();
        continue;
      }
      ThrowSys(use.where, "failed open specified file", path, err, use.code);
    }
    SetShareMode(fd, use.share, path.terminated().c_str());   // closes it when refused
    t.fd = fd;
    if (SameFile(t.folder.Fd(), t.base.c_str(), fd)) return;
    close(fd);
    t.fd = -1;
    if (attempt == 100)
      ThrowSys(use.where, "the file is replaced again and again", path, EAGAIN, use.code);
    YieldCpu();
  }
}

// The most a save writes over: its old content is copied to backups (and
// a kept head to the new file), so a file larger than the largest image
// (the key's size limit, at least the default one, and the magic) and the
// room the offset gives a head (as much again for an offset from the end)
// is refused before a byte of it is read or written: another user's sparse
// file of many GiB would otherwise be copied out whole.
void RefuseHugeFile(uint64_t fileSize, int64_t limit, int32_t offset, const stringEx& path) {
  const uint64_t image = uint64_t(std::max<int64_t>(limit, kRegDefSizeLimit)) + 2;
  const uint64_t most = image + (offset < 0 ? image : 0) + uint64_t(std::abs(int64_t(offset)));
  if (fileSize <= most) return;
  stringEx size, bound;
  size.AppendUInt(fileSize, 10);
  bound.AppendUInt(most, 10);
  throw sysfileExp(CExpMsg("CFakeRegistry::Save", "the file is larger than a save writes over")
                       .Add("file path", path)
                       .Add("file size", size)
                       .Add("largest", bound)
                       .Str(),
                   kRegErrSave);
}

// The size of the file as a copy of its old content is about to use it,
// judged against the bound again: whoever may write the file can grow it
// after the first check, the lock notwithstanding. Every copy of old
// content takes its size from here, and copies no more than that.
uint64_t SizeToCopy(const SaveTarget& t, int64_t limit, int32_t offset) {
  struct stat st;
  if (fstat(t.fd, &st) != 0)
    ThrowSys("CFakeRegistry::Save", "failed reading the file's state", t.Shown(), errno);
  RefuseHugeFile(uint64_t(st.st_size), limit, offset, t.Shown());
  return uint64_t(st.st_size);
}

// Where the image at offset starts in a file of size bytes: for a save, how
// many of its old bytes stay before the image (a shorter file is padded
// with zeros up to there); for an open, where the image is read from (past
// the end: nothing). An offset from the end past the start is refused, as
// the seek to it would be.
uint64_t ImageStart(uint64_t size, int64_t offset, const stringEx& path) {
  const int64_t keep = offset >= 0 ? offset : int64_t(size) + offset;
  if (keep < 0) ThrowSys("CSysFile::SeekFromEnd", "failed seek file", path, EINVAL);
  return uint64_t(keep);
}

// A data sink over a descriptor, through a buffer; every write is checked.
class FdSink : public TDataSink {
 public:
  FdSink(int fd, const stringEx& path, uint64_t at) : m_fd(fd), m_path(path), m_pos(at) {}
  bool IsOpen() override { return true; }
  uint64_t Write(const void* data, uint64_t count) override {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    if (m_buf.size() + count > kFileBuffer * 8) Flush();
    if (count >= kFileBuffer * 8) {
      Put(p, count);
    } else {
      m_buf.append(p, size_t(count));
    }
    return count;
  }
  void Flush() override {
    if (m_buf.empty()) return;
    Put(m_buf.data(), m_buf.size());
    m_buf.set_size(0);
  }

 private:
  void Put(const unsigned char* p, uint64_t n) {
    if (!WriteAllAt(m_fd, p, size_t(n), off_t(m_pos)))
      ThrowSys("CFakeRegistry::Save", "failed writing file", m_path, errno);
    m_pos += n;
  }
  int m_fd;
  stringEx m_path;
  byteEx m_buf;
  uint64_t m_pos;
};

// A data source over a descriptor from at on, through a buffer of size
// bytes (no more than is to be read). Buffered bytes go first, then one
// read: straight into the caller's memory for a rest of at least the
// buffer's size, else a refill; every read is checked.
class FdSource : public TDataSource {
 public:
  FdSource(int fd, const stringEx& path, uint64_t at, uint64_t size)
      : m_fd(fd), m_path(path), m_pos(at), m_buf(size_t(size)) {}
  bool IsOpen() override { return true; }
  bool IsEof() override {
    struct stat st;
    if (m_at < m_len) return false;
    if (fstat(m_fd, &st) != 0)
      ThrowSys("CFakeRegistry::Open", "failed reading the file's state", m_path, errno,
               kRegErrOpen);
    return uint64_t(st.st_size) <= m_pos;
  }
  uint64_t Read(void* buffer, uint64_t count) override {
    unsigned char* out = static_cast<unsigned char*>(buffer);
    uint64_t served = Serve(out, count);
    if (served < count) {
      const uint64_t rest = count - served;
      if (rest >= m_buf.size()) return served + Get(out + served, rest);
      m_len = m_at = 0;   // a failed refill leaves nothing stale
      m_len = size_t(Get(m_buf.data(), m_buf.size()));
      served += Serve(out + served, rest);
    }
    return served;
  }

 private:
  uint64_t Serve(unsigned char* out, uint64_t count) {
    const size_t n = size_t(std::min<uint64_t>(count, m_len - m_at));
    memcpy(out, m_buf.data() + m_at, n);
    m_at += n;
    return n;
  }
  uint64_t Get(unsigned char* out, uint64_t n) {
    const ssize_t r = RetryInterrupted([&] { return pread(m_fd, out, size_t(n), off_t(m_pos)); });
    if (r < 0) ThrowSys("CFakeRegistry::Open", "failed reading file", m_path, errno, kRegErrOpen);
    m_pos += uint64_t(r);
    return uint64_t(r);
  }
  int m_fd;
  stringEx m_path;
  uint64_t m_pos;
  std::vector<unsigned char> m_buf;
  size_t m_len = 0, m_at = 0;
};


// Replaces the file by a new one beside it: the new file is born 0600, so
// that no one else opens it on its way (a descriptor opened then would
// outlast every later change), then gets the old one's group (a setgid
// folder gives it the folder's), extended attributes (its access ACL among
// them, an ACL a default ACL gave it removed) and mode, then the kept head
// and the image that compile streams in are written, made durable, and
// renamed over it. Where that cannot be done but
// writing in place can, nothing changed and the save goes in place:
// kNoNewFile (nothing compiled) when the folder takes no new file, its name
// leaves no room for the temporary name's, or the new file cannot get the
// old one's group (a group the caller is not in) or its attributes;
// kNoRename (compiled) when the name cannot be replaced (a file mounted on
// its own). Any other failure removes the new file and leaves the old one
// untouched. Once the new file is durable, durable(where the image starts)
// is called, before the rename.
enum class Replaced { kDone, kNoNewFile, kNoRename };
template <class F, class G>
Replaced ReplaceByRename(SaveTarget& t, const struct stat& st, int64_t limit, int32_t offset,
                         OldContent& old, F compile, G durable) {
  const stringEx full = t.Shown();
  stringEx tmp;
  uint64_t r;
  const int fd = CreateLocked(t.folder, t.base, ".tmp", 0600, tmp, r);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM || errno == EROFS || errno == EEXIST ||
        errno == ENAMETOOLONG)
      return Replaced::kNoNewFile;
    ThrowSys("CFakeRegistry::Save", "failed creating a file beside it", full, errno);
  }
  Replaced done = Replaced::kDone;
  try {
    Step("new file");
    // the old one's group (not the one a setgid folder chose), attributes
    // and mode; where a group or an attribute cannot be kept, writing in
    // place keeps them
    IMPL::OwnShaped shaped;
    if (!IMPL::ShapeOwnFile(t.fd, st, fd, IMPL::OwnShape::kReplace, shaped))
      ThrowSys("CFakeRegistry::Save", "failed giving the new file the old one's group or mode",
               t.folder.Name(tmp), errno);
    if (!shaped.groupKept || !shaped.attrsKept) {
      done = Replaced::kNoNewFile;
    } else {
      Step("new file's mode");
      // the kept head, copied (a shorter file's padding is left a hole)
      const uint64_t head = ImageStart(SizeToCopy(t, limit, offset), offset, full);
      if (head && CopyRange(old.Need(full), 0, fd, 0, head) < 0)
        ThrowSys("CFakeRegistry::Save", "failed writing file", t.folder.Name(tmp), errno);
      FdSink sink(fd, t.folder.Name(tmp), head);
      compile(static_cast<TDataSink&>(sink));
      sink.Flush();
      if (!IMPL::FinishOwnFile(t.fd, fd, IMPL::OwnShape::kReplace, shaped))
        ThrowSys("CFakeRegistry::Save", "failed giving the new file the old one's mode",
                 t.folder.Name(tmp), errno);
      if (RetryInterrupted([&] { return fsync(fd); }) != 0)
        ThrowSys("CFakeRegistry::Save", "failed writing file", t.folder.Name(tmp), errno);
      durable(size_t(head));
      Step("replacing");
      if (RetryInterrupted([&] {
            return renameat(t.folder.Fd(), tmp.c_str(), t.folder.Fd(), t.base.c_str());
          }) != 0) {
        if (errno != EBUSY) ThrowSys("rename", "failed replacing file", full, errno);
        done = Replaced::kNoRename;
      }
    }
  } catch (...) {
    close(fd);
    unlinkat(t.folder.Fd(), tmp.c_str(), 0);
    throw;
  }
  close(fd);
  if (done != Replaced::kDone) {
    unlinkat(t.folder.Fd(), tmp.c_str(), 0);
    return done;
  }
  SyncFolder(t.folder);
  Step("written");
  return done;
}

// "." stem "." random suffix, the random part as CreateLocked spells it.
bool IsSaveFile(const stringEx& stem, const char* name, const char* suffix) {
  size_t len = strlen(name), blen = stem.size(), slen = strlen(suffix);
  if (len != blen + 2 + kRandomWidth + slen || name[0] != '.' ||
      memcmp(name + 1, stem.data(), blen) != 0 || name[blen + 1] != '.' ||
      strcmp(name + len - slen, suffix) != 0)
    return false;
  for (size_t i = blen + 2; i < len - slen; ++i)
    if (!strchr(kRandomDigits, name[i]) || !name[i]) return false;
  return true;
}

// Calls f(folder fd, entry name) for each entry of dir named as a save
// names its files.
template <class F>
void ForEachSaveFile(const HeldFolder& dir, const stringEx& stem, const char* suffix, F f) {
  const int fd = openat(dir.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return;
  }
  while (struct dirent* e = readdir(d))
    if (IsSaveFile(stem, e->d_name, suffix)) f(dir.Fd(), e->d_name);
  closedir(d);
}

// A file of a save of the caller's that no save holds: its own lock is
// free, and it is still the file of that name once locked.
bool Abandoned(int dfd, const char* name, bool backup, int& fd) {
  fd = -1;
  struct stat named;
  if (fstatat(dfd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !OwnSaveFile(named, backup))
    return false;
  fd = openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !OwnSaveFile(st, backup) ||
      RetryInterrupted([&] { return flock(fd, LOCK_EX | LOCK_NB); }) != 0 ||
      !SameFile(dfd, name, fd)) {
    close(fd);
    fd = -1;
    return false;
  }
  return true;
}

// Once the file is whole (under its lock, so no other save of it runs),
// what saves of it left is removed: temporary files beside it, and every
// backup of the file (st: its state when the save began) in both places,
// matched by its identity and a token's form, the caller's own, closed to
// others and held by no save. Nothing names a backup once the file is
// whole, so none may outlive the save. Called only then, or while a new
// whole file waits to replace it, with spare: the backup a torn head of the
// file names, which stays.
void RemoveStale(const SaveTarget& t, const SaveFileState& st, const BackupPlaces& places,
                 const stringEx& spare) {
  ForEachSaveFile(t.folder, t.base, ".tmp", [](int dfd, const char* name) {
    int fd;
    if (!Abandoned(dfd, name, false, fd)) return;
    (void)unlinkat(dfd, name, 0);
    close(fd);
  });
  for (const HeldFolder* dir : places.All())
    ForEachSaveFile(*dir, BackupStem(st), ".bak", [&](int dfd, const char* name) {
      int fd;
      if (spare == name) return;
      if (!Abandoned(dfd, name, true, fd)) return;
      (void)unlinkat(dfd, name, 0);
      close(fd);
    });
}

// The backup of the file (state) that holds the token and a whole tree at
// offset, by its path; empty when none.
stringEx StaleBackup(const BackupPlaces& places, const SaveFileState& state, int64_t offset,
                     uint64_t token) {
  const stringEx name = SaveFileName(BackupStem(state), token, ".bak");
  for (const HeldFolder* dir : places.All()) {
    int fd = openat(dir->Fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    byteEx bytes;
    const bool whole = fstat(fd, &st) == 0 && OwnSaveFile(st, true) && ReadAll(fd, bytes) &&
                       WhatItHolds(bytes, ImageAt(bytes.size(), offset)) == Held::kTree;
    close(fd);
    if (whole) return dir->Name(name);
  }
  return stringEx();
}

// Writes the image over the file itself, after the kept head (offset):
// every hard link and the target of a symbolic link see it, owner and mode
// stay. Old content other than the empty tree is first copied, descriptor
// to descriptor, into durable backups, in each place that counts; with none
// the save is refused. Over a file a killed save left (a torn head whose
// token names a backup of a whole tree) no backup is made, that one stays
// and its token is carried over. Room for the new content is reserved
// before anything is overwritten, and a failed write puts the old content
// back from the backup (or, with none, the old torn head and size, which
// open as before). The image's head is replaced by the torn head first and
// written last, so a file cut off by a kill between opens to an error
// naming the backup, or, over the empty tree, as the empty tree; never a
// mixed tree. The kept head is never rewritten: a file shorter than it is
// padded by the hole the image leaves.
void OverwriteInPlace(SaveTarget& t, const SaveFileState& st, int64_t limit, int32_t offset,
                      const byteEx& image, OldContent& oldContent, BackupPlaces& places) {
  const stringEx full = t.Shown();
  const int fd = t.fd;
  const int old = oldContent.Need(full);
  Step("backing up");
  const uint64_t oldSize = SizeToCopy(t, limit, offset);
  const size_t magicAt = size_t(ImageStart(oldSize, offset, full));
  const uint64_t newSize = magicAt + image.size();
  if (RetryInterrupted([&] { return fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(newSize)); }) !=
          0 &&
      errno != EOPNOTSUPP &&
      errno != ENOSYS && errno != EINVAL)
    ThrowSys("fallocate", "failed reserving room for the image", full, errno);
  // what the old content holds from the image's place on, by its head alone:
  // nothing or a killed save's over the empty tree (the empty tree), a
  // killed save's torn head, or anything else, all backed up
  unsigned char was[kTornHead];
  const ssize_t got = oldSize > magicAt ? oldContent.ReadAt(magicAt, was, kTornHead) : 0;
  if (got < 0) ThrowSys("CFakeRegistry::Save", "failed reading the old content", full, errno);
  const bool emptyTree = oldSize <= magicAt || IsTornOverEmpty(was, size_t(got), st);
  const bool torn = !emptyTree && size_t(got) == kTornHead && memcmp(was, kTorn, 2) == 0;
  uint64_t token = 0;
  bool carried = false;
  if (torn) {
    token = TokenOf(was);
    carried = !StaleBackup(places, st, offset, token).empty();
  }
  static const HeldFolder none;
  Backup beside(places.beside ? *places.beside : none), shared(places.varTmp);
  if (!emptyTree && !carried) {
    int err = EXDEV;
    bool same = true;
    if (places.besideLasts) {
      same = WriteBackup(st, old, oldSize, beside, token, false);
      err = errno;
    }
    const bool varTmpLasts = places.varTmp.Fd() >= 0 && VarTmpOutlivesTheProcess();
    if (same && varTmpLasts) {
      same = WriteBackup(st, old, oldSize, shared, token, beside.fd >= 0);
      if (shared.fd < 0) err = errno;
    }
    if (!same) {
      beside.Drop();
      shared.Drop();
      throw sysfileExp(CExpMsg("CFakeRegistry::Save", "the file changed size while it was backed up")
                           .Add("file path", full)
                           .Str(),
                       kRegErrSave);
    }
    if (beside.fd < 0 && shared.fd < 0) {
      CExpMsg m("CFakeRegistry::Save", "no place for a backup of the old content");
      m.Add("file path", full);
      if (!places.besideLasts)
        m.Add("reason", "the file's folder lies on another file system than the file");
      else if (!varTmpLasts)
        m.Add("reason", "the file's folder takes no new file, and /var/tmp is private to this "
                        "service or volatile");
      throw sysfileExp(m.AddSysError(err).Str(), kRegErrSave);
    }
  }
  Backup& backup = beside.fd >= 0 ? beside : shared;
  unsigned char head[kTornHead];
  PutHead(head, emptyTree ? kTornOverEmpty : kTorn, emptyTree ? EmptyTreeToken(st) : token);
  auto sync = [fd] { return RetryInterrupted([fd] { return fsync(fd); }) == 0; };
  auto resize = [fd](uint64_t size) {
    return RetryInterrupted([&] { return ftruncate(fd, off_t(size)); }) == 0;
  };
  CHoldTermination hold;
  bool ok = true;
  if (image.size() >= kTornHead) {
    ok = WriteAllAt(fd, head, kTornHead, off_t(magicAt)) &&
         RetryInterrupted([fd] { return fdatasync(fd); }) == 0 &&
         WriteAllAt(fd, image.data() + kTornHead, image.size() - kTornHead,
                    off_t(magicAt + kTornHead));
  } else {
    ok = WriteAllAt(fd, image.data(), image.size(), off_t(magicAt));
  }
  ok = ok && resize(newSize) && sync();
  if (ok && image.size() >= kTornHead)
    ok = WriteAllAt(fd, image.data(), kTornHead, off_t(magicAt)) && sync();
  if (!ok) {
    int err = errno;
    bool restored;
    if (backup.fd >= 0) {
      restored = CopyRange(backup.fd, 0, fd, 0, oldSize) == int64_t(oldSize);
    } else {
      // nothing past the kept head, or a head that alone tells what it holds
      restored = got < ssize_t(kTornHead) || WriteAllAt(fd, was, kTornHead, off_t(magicAt));
    }
    restored = restored && resize(oldSize) && sync();
    CExpMsg m("CFakeRegistry::Save", "failed writing file");
    m.Add("file path", full);
    if (restored) {
      beside.Drop();
      shared.Drop();
      // a torn file put back is still not whole: the backup its head names stays
      if (!torn) RemoveStale(t, st, places, stringEx());
    } else if (backup.fd >= 0) {
      m.Add("old content kept in", backup.dir.Name(backup.name));
      beside.Keep();
      shared.Keep();
    }
    throw sysfileExp(m.AddSysError(err).Str(), kRegErrSave);
  }
  Step("written");
  beside.Drop();
  shared.Drop();
}

// A file that the save created and then refused is removed, so that it
// leaves nothing behind; only while its name in the folder held is still
// the empty file it made.
class CreatedFile {
 public:
  explicit CreatedFile(const SaveTarget& t) : m_t(t), m_bArmed(t.created) {}
  void Keep() { m_bArmed = false; }
  ~CreatedFile() {
    if (!m_bArmed || m_t.fd < 0) return;
    struct stat held, named;
    if (fstat(m_t.fd, &held) != 0 || held.st_size != 0 ||
        fstatat(m_t.folder.Fd(), m_t.base.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != held.st_dev || named.st_ino != held.st_ino)
      return;
    Step("removing");
    (void)unlinkat(m_t.folder.Fd(), m_t.base.c_str(), 0);
  }

 private:
  const SaveTarget& m_t;
  bool m_bArmed;
};

}  // namespace

// The file is opened for writing as any writer would (so a file the caller
// may not write is refused), under an exclusive flock, through its folder
// opened once. A plain file of the caller's with one name is replaced by a
// new file renamed over it; any other (several names, reached through a
// symbolic link, another owner) is overwritten in place, so that every name
// sees the new content, and so is one that no new file can replace (see
// ReplaceByRename). Either way a failed save leaves the old content, and a
// file the save created, none.
void CFakeRegistry::_SaveToPath(const stringEx& path, int32_t offset) VN_THROWS(regExp) {
  KeyNode* n = m_pNode;
  try {
    MakePathFolder(path);
  } catch (dirExp& e) {
    throw Wrap("CFakeRegistry::Save", "failed manipulate file path", e, 5, &path);
  }
  SaveScope scope;
  try {
    SaveTarget t;
    OpenTarget(path, t, kToSave);
    CreatedFile unmade(t);
    Step("opened");
    struct stat st = {};
    const bool plain = fstat(t.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                       st.st_uid == geteuid() && !t.viaLink;
    SaveFileState state;
    if (!StateOf(t.fd, state))
      ThrowSys("CFakeRegistry::Save", "failed reading the file's state", path, errno);
    RefuseHugeFile(uint64_t(st.st_size), n->m_nSizeLimit, offset, path);
    OldContent old(t.fd);
    BackupPlaces places;
    FindPlaces(&t.folder, t.fd, places);
    auto compile = [&](TDataSink& sink) { RegCompile(sink, n, scope); };
    // The old file's backups go before the new file is renamed over it: after,
    // nothing would name them again. A backup its torn head names stays
    // until then; old content that cannot be read keeps them all till then.
    auto durable = [&](size_t magicAt) {
      unsigned char head[kTornHead];
      const ssize_t got = old.ReadAt(magicAt, head, kTornHead);
      if (got < 0) return;
      const bool torn = size_t(got) == kTornHead && memcmp(head, kTorn, 2) == 0;
      RemoveStale(t, state, places,
                  torn ? SaveFileName(BackupStem(state), TokenOf(head), ".bak") : stringEx());
    };
    if (!plain || ReplaceByRename(t, st, n->m_nSizeLimit, offset, old, compile, durable) != Replaced::kDone) {
      // the whole image first: a failure to compile leaves the file untouched
      byteEx image;
      {
        CByteIO io(&image, 0);
        RegCompile(io, n, scope);
      }
      OverwriteInPlace(t, state, n->m_nSizeLimit, offset, image, old, places);
    }
    unmade.Keep();
    RemoveStale(t, state, places, stringEx());
  } catch (regExp&) {
    throw;
  } catch (dirExp& e) {
    throw Wrap("CFakeRegistry::Save", "failed manipulate file path", e, 5, &path);
  } catch (ioExp& e) {
    throw Wrap("CFakeRegistry::Save", "failed open file", e, 5, &path);
  }
  scope.Done();
  n->m_bModified = false;
  if (offset == 0) {
    n->m_strFilePath = path;
    try {
      CDir::ConvToFullPath(n->m_strFilePath);
    } catch (dirExp& e) {
      throw Wrap("CFakeRegistry::Save", "failed manipulate file path", e, 5, &path);
    }
  } else {
    n->m_strFilePath.clear();
  }
}

// The file is opened as a save opens it (SaveTarget), for reading under a
// shared flock: a link at the name or above it and the file judged by the
// same rules, a FIFO refused before it is waited on.
void CFakeRegistry::Open(const stringEx& path, int64_t offset) VN_THROWS(regExp) {
  Reset();
  KeyNode* n = m_pNode;
  IMPL::NodeLock l(n);
  try {
    MakePathFolder(path);
  } catch (dirExp& e) {
    throw Wrap("CFakeRegistry::Open", "unable to create the path folder", e, 4, &path);
  }
  SaveTarget t;
  int64_t count, at;
  try {
    OpenTarget(path, t, kToOpen);
    struct stat file;
    if (fstat(t.fd, &file) != 0)
      ThrowSys("CFakeRegistry::Open", "failed reading the file's state", path, errno, kRegErrOpen);
    if (offset == 0) {
      n->m_strFilePath = path;
      try {
        CDir::ConvToFullPath(n->m_strFilePath);
      } catch (dirExp& e) {
        n->m_strFilePath.clear();
        throw Wrap("CFakeRegistry::Open", "unable to create the path folder", e, 4, &path);
      }
    }
    at = int64_t(ImageStart(uint64_t(file.st_size), offset, path));
    count = int64_t(file.st_size) - at;
  } catch (regExp&) {
    throw;
  } catch (ioExp& e) {
    throw Wrap("CFakeRegistry::Open", "failed open file", e, 4, &path);
  }
  if (count <= 0) return;
  // a save in place over the empty tree, killed: the file holds that tree
  unsigned char head[kTornHead] = {'F', 'R'};
  const bool headRead = count >= int64_t(kTornHead) &&
                     RetryInterrupted([&] {
                       return pread(t.fd, head, kTornHead, off_t(at));
                     }) == ssize_t(kTornHead);
  SaveFileState st;
  const bool known = headRead && head[0] == 0 && StateOf(t.fd, st);
  if (known && IsTornOverEmpty(head, kTornHead, st)) return;
  FdSource src(t.fd, path, uint64_t(at), std::min<uint64_t>(uint64_t(count), kFileBuffer));
  try {
    ParseInto(n, [&] {
      RegParse(static_cast<TDataSource&>(src), count, n);
    });
  } catch (regExp& e) {
    // a save killed while it wrote in place leaves a torn head with the
    // token of the backup of the last whole tree, which any name of the
    // file finds in /var/tmp, and the name it was saved through beside it
    if (!known || memcmp(head, kTorn, 2) != 0) throw;
    BackupPlaces places;
    FindPlaces(&t.folder, t.fd, places);
    stringEx backup = StaleBackup(places, st, offset, TokenOf(head));
    if (backup.empty()) throw;
    throw regExp(CExpMsg("CFakeRegistry::Open", "the file holds an unfinished save")
                     .Add("file name", path)
                     .Add("old content kept in", backup)
                     .Nested(e)
                     .Str(),
                 kRegErrOpen);
  }
}

void CFakeRegistry::Open(const char* path, int64_t offset) VN_THROWS(regExp) {
  Open(stringEx(path), offset);
}

void CFakeRegistry::OpenInHomeDir(const stringEx& name) VN_THROWS(regExp) {
  Open(CDir::GetHomeDir() + name, 0);
}

void CFakeRegistry::OpenInSysConfDir(const stringEx& name) VN_THROWS(regExp) {
  Open(CDir::GetSysConfDir() + name, 0);
}

}  // namespace Vorn