// Dated backups of a file in a directory object, pruned to a count, and
// their restore.
#include "files/files.h"
#include "files/dir_impl.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace Vorn {

namespace {

// The stamp part of a backup name: the local time as "%Y%M%d_%H%T%S" (a year
// without leading zeros), then, for the further backups of one second,
// "_" and a number from 2 on.
struct Stamp {
  stringEx time;   // up to the seconds
  uint64_t seq;    // 1 for the first backup of its second
};

bool Digits(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

uint32_t Two(const char* p) { return uint32_t(p[0] - '0') * 10 + uint32_t(p[1] - '0'); }

// Whether text is a stamp as BackupFile writes it.
bool ParseStamp(const char* p, size_t n, Stamp& out) {
  size_t d = 0;
  while (d < n && p[d] >= '0' && p[d] <= '9') ++d;
  // year (at least one digit, no leading zero), month and day, "_", six digits
  if (d < 5 || p[0] == '0' || d + 7 > n || p[d] != '_' || !Digits(p + d + 1, 6)) return false;
  const uint32_t month = Two(p + d - 4), day = Two(p + d - 2);
  const uint32_t hour = Two(p + d + 1), minute = Two(p + d + 3), second = Two(p + d + 5);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return false;
  out.time.assign(p, d + 7);
  out.seq = 1;
  if (d + 7 == n) return true;
  // "_" and a number from 2, no leading zero, at most 9 digits
  const char* q = p + d + 8;
  const size_t k = n - d - 8;
  if (p[d + 7] != '_' || k == 0 || k > 9 || q[0] == '0' || !Digits(q, k)) return false;
  uint64_t seq = 0;
  for (size_t i = 0; i < k; ++i) seq = seq * 10 + uint64_t(q[i] - '0');
  if (seq < 2) return false;
  out.seq = seq;
  return true;
}

// p starts with the units of s (an empty s has no data to compare).
bool StartsWithText(const char* p, const stringEx& s) {
  return s.empty() || memcmp(p, s.data(), s.size()) == 0;
}

struct Backup {
  stringEx path;
  Stamp stamp;
};

// Unsigned bytes; a shorter text before a longer one that starts with it.
bool ByteLess(const stringEx& a, const stringEx& b) {
  const size_t n = std::min(a.size(), b.size());
  const int c = n ? memcmp(a.data(), b.data(), n) : 0;
  return c != 0 ? c < 0 : a.size() < b.size();
}

// Oldest first: by the stamp's bytes, then by the number within its second.
bool Older(const Backup& a, const Backup& b) {
  if (ByteLess(a.stamp.time, b.stamp.time)) return true;
  if (ByteLess(b.stamp.time, a.stamp.time)) return false;
  return a.stamp.seq < b.stamp.seq;
}

// The backup set of path in self's directory: the files named base + "@" +
// stamp + "." + ext. Another name that the wildcard matches (a user's
// notes@draft.txt beside notes.txt) is no backup and is never touched. Nor
// is a name that is no regular file of the caller's or of path's owner: in
// a shared folder another user could plant a newer stamp, to have the
// caller's backups pruned and her file restored in their place.
void ListBackups(const CDir& self, const stringEx& path, std::vector<Backup>& set) {
  struct stat file;
  const uid_t me = geteuid();
  const uid_t owner = ::stat(CDir::NormalizePath(path).c_str(), &file) == 0 ? file.st_uid : me;
  stringEx base(path), ext(path);
  CDir::GetFileBaseName(base);
  CDir::GetFileExt(ext);
  stringEx pattern(base);
  pattern.append("@*.").append(ext);
  std::vector<stringEx> found;
  self.GetAllFiles(found, pattern, false, true, false);
  const size_t fixed = base.size() + 1 + 1 + ext.size();   // "@" and "."
  for (const stringEx& f : found) {
    const size_t slash = f.rfind('/');
    const size_t start = slash == npos ? 0 : slash + 1;
    const size_t len = f.size() - start;
    if (len <= fixed) continue;
    const char* name = f.data() + start;
    if (!StartsWithText(name, base) || name[base.size()] != '@' ||
        name[len - ext.size() - 1] != '.' || !StartsWithText(name + len - ext.size(), ext))
      continue;
    Backup b;
    if (!ParseStamp(name + base.size() + 1, len - fixed, b.stamp)) continue;
    struct stat st;
    if (::lstat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_uid != me && st.st_uid != owner))
      continue;
    b.path = f;
    set.push_back(b);
  }
}

stringEx BackupName(const stringEx& base, const stringEx& stamp, uint64_t seq,
                    const stringEx& ext) {
  stringEx name(base);
  name += '@';
  name += stamp;
  if (seq > 1) {
    name += '_';
    name.AppendInt(int64_t(seq), 10);
  }
  name += '.';
  name += ext;
  return name;
}

// The backup is copied whole under a name of the call's own in the folder,
// and only then given a backup name (IMPL::NameOwnFile), which never
// replaces anything: a name in use (a backup
// of the same second, a link, anything else) is left alone and the next
// number taken. So a backup name never holds a cut copy, whatever ends the
// process, and no lock on the new file is needed on the way.
void MakeBackup(const CDir& self, const stringEx& path, const stringEx& base,
                const stringEx& ext, bool flush) {
  const stringEx stamp =
      CTime::GetCurrentTime().ToString(stringEx::attach("%Y%M%d_%H%T%S"), CTime::kLocalZone);
  const stringEx first = self.m_strPath + BackupName(base, stamp, 1, ext);
  struct FdHold {
    int fd;
    ~FdHold() {
      if (fd >= 0) ::close(fd);
    }
  } dir{RetryInterrupted(
      [&] { return ::open(self.m_strPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); })};
  stringEx own;
  struct stat made;
  try {
    if (dir.fd < 0)
      throw dirExp(CExpMsg("CDir::BackupFile", "failed opening the backup folder")
                       .Add("folder", self.m_strPath)
                       .AddSysError(errno)
                       .Str(),
                   kDirErrOpen);
    IMPL::CopyToOwnFile(CDir::NormalizePath(path), dir.fd, self.m_strPath, base,
                        IMPL::OwnShape::kBackup, flush, own, made);
  } catch (const vnExp& e) {
    throw IMPL::CopyError(path, first, e);
  }
  int err = 0;
  for (uint64_t seq = 1;; ++seq) {
    err = IMPL::NameOwnFile(dir.fd, own.c_str(), BackupName(base, stamp, seq, ext).c_str(), made);
    if (err != EEXIST) break;
  }
  if (err == 0) return;
  (void)IMPL::RemoveOwnAt(dir.fd, own.c_str(), made);
  throw IMPL::CopyError(path, first,
                    dirExp(CExpMsg("CDir::BackupFile", "failed naming the backup")
                               .Add("file path", self.m_strPath + own)
                               .AddSysError(err)
                               .Str(),
                           kDirErrCopyFile));
}

}  // namespace

void CDir::BackupFile(const stringEx& path, uint32_t keep, bool flush) const
    VN_THROWS(dirExp, abi::__forced_unwind&) {
  stringEx base(path), ext(path);
  GetFileBaseName(base);
  GetFileExt(ext);
  if (keep != 0) MakeBackup(*this, path, base, ext, flush);
  std::vector<Backup> set;
  ListBackups(*this, path, set);
  if (set.size() <= keep) return;
  std::sort(set.begin(), set.end(), [](const Backup& a, const Backup& b) {
    return Older(b, a);  // newest first
  });
  while (set.size() > keep) {
    try {
      RemoveFileFull(set.back().path, false);
    } catch (const dirExp& e) {
      IMPL::FilesDebugLog("util.dir.backup", "failed remove backup file\n@ %s",
                          e.m_strMsg.c_str());
    }
    set.pop_back();
  }
}

bool CDir::RestoreBackupFile(const stringEx& path) const
    VN_THROWS(dirExp, abi::__forced_unwind&) {
  std::vector<Backup> set;
  ListBackups(*this, path, set);
  if (set.empty()) return false;
  std::sort(set.begin(), set.end(), Older);  // oldest first
  for (size_t i = 0; i < set.size(); ++i) {
    // The move replaces the file in one step, so the file is kept until a
    // backup really stands in its place.
    try {
      TransferFile(set[i].path, path, true);
      return true;
    } catch (const dirExp& e) {
      IMPL::FilesDebugLog("util.dir.restore",
                          "failed restore the backup file\n  from = %s\n  to   = %s\n@ %s",
                          set[i].path.c_str(), path.c_str(), e.m_strMsg.c_str());
    }
  }
  return false;
}

}  // namespace Vorn
