// Dated backups of a file in a directory object, pruned to a count, and
// their restore.
#include "files/files.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "log/log.h"

namespace Vorn {

namespace {

// Unsigned bytes; a shorter text before a longer one that starts with it.
bool ByteLess(const stringEx& a, const stringEx& b) {
  const size_t n = std::min(a.size(), b.size());
  const int c = n ? memcmp(a.data(), b.data(), n) : 0;
  return c != 0 ? c < 0 : a.size() < b.size();
}

// The backup set of path in self's directory: base + "@*." + ext.
void ListBackups(const CDir& self, const stringEx& path, std::vector<stringEx>& set) {
  stringEx base(path), ext(path);
  CDir::GetFileBaseName(base);
  CDir::GetFileExt(ext);
  stringEx pattern(base);
  pattern.append("@*.").append(ext);
  self.GetAllFiles(set, pattern, false, true, false);
}

}  // namespace

void CDir::BackupFile(const stringEx& path, uint32_t keep, bool flush) const
    VN_THROWS(dirExp, abi::__forced_unwind&) {
  stringEx base(path), ext(path);
  GetFileBaseName(base);
  GetFileExt(ext);
  if (keep != 0) {
    stringEx name(base);
    name += '@';
    name += CTime::GetCurrentTime().ToString(stringEx::attach("%Y%M%d_%H%T%S"),
                                             CTime::kLocalZone);
    name += '.';
    name += ext;
    ResolvePath(name);
    if (!IsFile(name)) DuplicateFile(path, name, true, flush);
  }
  std::vector<stringEx> set;
  ListBackups(*this, path, set);
  if (set.size() <= keep) return;
  std::sort(set.begin(), set.end(), [](const stringEx& a, const stringEx& b) {
    return ByteLess(b, a);  // newest first
  });
  while (set.size() > keep) {
    try {
      RemoveFileFull(set.back(), false);
    } catch (const dirExp& e) {
      CLog::DebugF("util.dir.backup", "failed remove backup file\n@ %s", e.m_strMsg.c_str());
    }
    set.pop_back();
  }
}

bool CDir::RestoreBackupFile(const stringEx& path) const
    VN_THROWS(dirExp, abi::__forced_unwind&) {
  std::vector<stringEx> set;
  ListBackups(*this, path, set);
  if (set.empty()) return false;
  std::sort(set.begin(), set.end(), ByteLess);  // oldest first
  for (size_t i = 0; i < set.size(); ++i) {
    // The move replaces the file in one step, so the file is kept until a
    // backup really stands in its place.
    try {
      TransferFile(set[i], path, true);
      return true;
    } catch (const dirExp& e) {
      CLog::DebugF("util.dir.restore",
                   "failed restore the backup file\n  from = %s\n  to   = %s\n@ %s",
                   set[i].c_str(), path.c_str(), e.m_strMsg.c_str());
    }
  }
  return false;
}

}  // namespace Vorn
