// The temporary folder, free temporary file names and their exclusive
// creation, and cutting extensions off paths.
#include "files/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "env/env.h"
#include "sync/sync.h"

namespace Vorn {

namespace {

bool EndsWithSep(const stringEx& s) { return !s.empty() && s[s.size() - 1] == '/'; }

bool NameTaken(const stringEx& path) { return !IMPL::TempNameFree(path); }

// dir + "vn" + the clock's low 24 bits in upper-case hex + ".tmp", until the
// name is free.
stringEx FreeNameIn(const stringEx& dir) {
  for (;;) {
    const uint64_t us = static_cast<uint64_t>(CTime::GetCurrentTime().GetTime());
    stringEx path(dir);
    path.append("vn");
    path.append(Int64ToString(static_cast<int64_t>(us & 0xFFFFFFu), 16));
    path.append(".tmp");
    if (!NameTaken(path)) return path;
  }
}

stringEx WithSep(const stringEx& dir) {
  stringEx d(dir);
  if (!EndsWithSep(d)) d += '/';
  return d;
}

// "/" runs at the end cut to one, backslashes made "/".
void CutSeps(stringEx& path) {
  path.ReplaceAnyOf(g_strPathSepSet, g_strPathSep);
  while (path.size() >= 2 && path[path.size() - 1] == '/' && path[path.size() - 2] == '/')
    path.erase(path.size() - 1);
}

}  // namespace

namespace IMPL {
// A link counts as taken whatever it points to: a caller that opens the
// name must never be led elsewhere by one.
bool TempNameFree(const stringEx& path) {
  if (CDir::IsFile(path)) return false;
  struct stat st;
  return !(::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode));
}
}  // namespace IMPL

stringEx CDir::GetTempDir() {
  stringEx env = GetEnvVar(stringEx::attach("TMPDIR"));
  if (!env.empty()) return env;
  if (IsDir(stringEx::attach("/tmp"))) return stringEx("/tmp/");
  if (IsDir(stringEx::attach("/var/tmp"))) return stringEx("/var/tmp/");
  if (IsDir(stringEx::attach("/usr/tmp"))) return stringEx("/usr/tmp/");
  return stringEx("./tmp/");
}

stringEx CDir::GenTempFilePath() VN_THROWS(dirExp) { return FreeNameIn(WithSep(GetTempDir())); }

stringEx CDir::GenTempFileName() const VN_THROWS(dirExp) {
  if (m_strPath.empty() || !IsDir(m_strPath))
    throw dirExp(CExpMsg("CDir::GenTempFileName", "invalid obj, or the base dir has been removed")
                     .Add("base dir", m_strPath)
                     .Str(),
                 kDirErrInvalid);
  return FreeNameIn(m_strPath);
}

stringEx CDir::CreateTempFile(CSysFile& file, const stringEx& dir) VN_THROWS(dirExp) {
  const stringEx folder = WithSep(dir.empty() ? GetTempDir() : NormalizePath(dir));
  // A lost race (the name taken between the check and the open) is tried
  // again with a new name; any other failure is reported at once.
  const int kAttempts = 1000;
  for (int attempt = 1;; ++attempt) {
    const stringEx path = FreeNameIn(folder);
    try {
      file.OpenPath(path, O_RDWR, O_CREAT | O_EXCL, kShareNone, 0600, 0);
      return path;
    } catch (const sysfileExp& e) {
      if (attempt < kAttempts && NameTaken(path)) continue;
      throw dirExp(CExpMsg("CDir::CreateTempFile", "failed create temporary file")
                       .Add("temp dir", folder)
                       .Nested(e)
                       .Str(),
                   kDirErrTempFile);
    }
  }
}

void CDir::GetPathWithoutExt(stringEx& path) VN_THROWS(dirExp) {
  CutSeps(path);
  if (EndsWithSep(path) || IsDir(path)) {
    CutSeps(path);
    if (!path.empty() && !EndsWithSep(path)) path += '/';
    return;
  }
  const size_t dot = path.rfind('.');
  if (dot == npos) return;
  const size_t slash = path.rfind('/');
  if (slash == npos || dot > slash) path.erase(dot);
}

}  // namespace Vorn
