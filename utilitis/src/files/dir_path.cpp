// CDir frame and path algebra; working, home and system directories.
#include "files/files.h"
#include "files/dir_impl.h"
#include "env/env.h"

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <vector>

namespace Vorn {

const stringEx g_strPathSep = stringEx::attach("/");
const stringEx g_strDoublePathSep = stringEx::attach("//");
// Both separators, backslash first, then slash.
const stringEx g_strPathSepSet = stringEx::attach("\\/");

namespace {

const ErrText kGetCwdErrs[] = {
    {EACCES, "permission denied"},
    {ENOMEM, "insufficient memory"},
    {EINVAL, "invalid argument"},
    {ERANGE, "size of buffer is too short"},
    {0, nullptr}};

const ErrText kChdirErrs[] = {
    {ENOENT, "path does not exists"},
    {EACCES, "permission denied"},
    {ENOTDIR, "a component of the pathname is not a directory"},
    {ELOOP, "a loop exists in symbolic links "},
    {ENAMETOOLONG, "path is too long"},
    {0, nullptr}};

// An empty prefix always matches. Paths stored by Open end with "/", so in the frame tests below a
// match falls on whole segments: "/a/bc/" is not within "/a/b/".
bool StartsWith(const stringEx& s, const stringEx& prefix) {
  return prefix.empty() ||
         (s.size() >= prefix.size() && memcmp(s.data(), prefix.data(), prefix.size()) == 0);
}

bool EndsWithSep(const stringEx& s) { return !s.empty() && s[s.size() - 1] == '/'; }

// (start, length) of each "/"-separated segment, empty ones included.
void SplitSegments(const stringEx& s, std::vector<std::pair<size_t, size_t> >& segs) {
  // "/a/b/" gives (0,0), (1,1), (3,1), (5,0); the empty first and last segments mark the leading
  // and final "/".
  segs.clear();
  const char* p = s.data();
  const size_t n = s.size();
  size_t start = 0;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == '/') {
      segs.push_back(std::make_pair(start, i - start));
      start = i + 1;
    }
  }
  segs.push_back(std::make_pair(start, n - start));
}

// Absolute with no empty, "." or ".." segment (a final "/" allowed).
bool IsCanonical(const stringEx& path) {
  const char* p = path.data();
  const size_t n = path.size();
  // "/" is canonical. "/a//b", "/a/./b" and "relative" are not.
  if (n == 0 || p[0] != '/') return false;
  size_t i = 1;
  while (i < n) {
    size_t start = i;
    while (i < n && p[i] != '/') ++i;
    size_t len = i - start;
    if (len == 0) return false;
    if (p[start] == '.' && (len == 1 || (len == 2 && p[start + 1] == '.'))) return false;
    // Reaching the last byte on a "/" means the path ends with one, which is allowed: "/a/" is
    // canonical.
    if (i == n - 1) return true;  // a final "/"
    ++i;
  }
  return true;
}

}  // namespace

// ---- frame ----------------------------------------------------------------------

bool CDir::IsSameDir(const CDir& other) const VN_NOTHROW {
  // Equal sizes plus a prefix match is byte equality of the two stored paths.
  return m_strPath.size() == other.m_strPath.size() && StartsWith(m_strPath, other.m_strPath);
}
bool CDir::IsOtherDir(const CDir& other) const VN_NOTHROW { return !IsSameDir(other); }
bool CDir::IsWithin(const CDir& other) const VN_NOTHROW {
  return StartsWith(m_strPath, other.m_strPath);
}
bool CDir::IsStrictlyWithin(const CDir& other) const VN_NOTHROW {
  return m_strPath.size() > other.m_strPath.size() && StartsWith(m_strPath, other.m_strPath);
}
bool CDir::Contains(const CDir& other) const VN_NOTHROW { return other.IsWithin(*this); }
bool CDir::StrictlyContains(const CDir& other) const VN_NOTHROW {
  return other.IsStrictlyWithin(*this);
}

stringEx CDir::GetPathSep() { return g_strPathSep; }

// ---- path algebra ---------------------------------------------------------------

stringEx IMPL::TerminatedPath(const stringEx& path, const char* where) {
  stringEx out;
  // Every failure throws kDirErrNulInName with the caller's name from where and EINVAL.
  if (!path.terminated_name(out))
    throw dirExp(CExpMsg(where, "the path holds a NUL").Add("path", path).AddSysError(EINVAL).Str(),
                 kDirErrNulInName);
  return out;
}

stringEx CDir::NormalizePath(const stringEx& path) {
  // Every path reaches the system through here or TerminatedPath.
  stringEx out = IMPL::TerminatedPath(path, "CDir::NormalizePath");
  const char* p = out.data();
  size_t n = out.size();
  // Only backslashes and a final run of slashes are rewritten; an inner "//" stays, so "a\b//"
  // gives "a/b/" while "a//b" is returned unchanged.
  bool backslash = n && memchr(p, '\\', n) != nullptr;
  // Returns without writing when there is nothing to rewrite.
  if (!backslash && !(n >= 2 && p[n - 1] == '/' && p[n - 2] == '/')) return out;
  if (backslash) {
    char* w = out.get_buffer();
    for (size_t i = 0; i < n; ++i)
      if (w[i] == '\\') w[i] = '/';
  }
  while (n >= 2 && out[n - 1] == '/' && out[n - 2] == '/') --n;
  if (n != out.size()) out.erase(n);
  return out;
}

// An empty path stays empty; any other gets exactly one final "/".
stringEx CDir::NormalizeDirPath(const stringEx& path) {
  stringEx out = NormalizePath(path);
  if (!out.empty() && !EndsWithSep(out)) out += '/';
  return out;
}

// "/" becomes an empty string.
void CDir::TrimPathSep(stringEx& path) {
  path = NormalizePath(path);
  if (EndsWithSep(path)) path.erase(path.size() - 1);
}

bool CDir::IsAbsolutePath(const stringEx& path) {
  // A backslash counts too, so this holds before NormalizePath has run.
  return !path.empty() && (path[0] == '/' || path[0] == '\\');
}

bool CDir::IsRelativePath(const stringEx& path) {
  // An empty path is neither absolute nor relative.
  return !path.empty() && !IsAbsolutePath(path);
}

stringEx CDir::ExpandHome() {
  stringEx home = GetEnvVar(stringEx::attach("HOME"));
  // An unset or empty HOME gives "/".
  if (home.empty()) return g_strPathSep;
  return NormalizeDirPath(home);
}

// A relative path is put after the working directory, or after HOME for "~/", with a leading "./"
// or "~/" dropped. A bare "~" or "~user/" is not expanded.
void CDir::ConvToFullPath(stringEx& path) VN_THROWS(dirExp) {
  if (path.empty())
    throw dirExp(CExpMsg("CDir::ConvToFullPath", "nothing to convert").Str(), kDirErrEmpty);
  path = NormalizePath(path);
  if (path[0] != '/') {
    const size_t n = path.size();
    const bool dotSlash = n >= 2 && path[0] == '.' && path[1] == '/';
    const bool homeSlash = n >= 2 && path[0] == '~' && path[1] == '/';
    if (dotSlash || homeSlash) path.erase(0, 2);
    stringEx base = homeSlash ? ExpandHome() : GetPwd();
    base += path;
    path = base;
  }
  // Otherwise "." and empty segments are dropped and ".." removes the last kept one: "/a/./b/../c"
  // gives "/a/c". At the root ".." is dropped, so "/../x" gives "/x".
  if (IsCanonical(path)) return;  // the common case: nothing to rebuild
  const bool trailing = EndsWithSep(path);
  const char* p = path.data();
  const size_t n = path.size();
  stringEx out;
  out.reserve(n + 1);
  // Erasing out back to the saved length removes the segment together with its "/".
  std::vector<size_t> kept;  // length of out before each kept segment
  size_t i = 0;
  while (i < n) {
    while (i < n && p[i] == '/') ++i;
    size_t start = i;
    while (i < n && p[i] != '/') ++i;
    size_t len = i - start;
    if (len == 0 || (len == 1 && p[start] == '.')) continue;
    if (len == 2 && p[start] == '.' && p[start + 1] == '.') {
      if (!kept.empty()) {
        out.erase(kept.back());
        kept.pop_back();
      }
      continue;
    }
    kept.push_back(out.size());
    out += '/';
    out.append(p + start, len);
  }
  // A final "/" is kept, and a path with no segment left becomes "/".
  if (trailing || kept.empty()) out += '/';
  path = out;
}

// Segments are compared in order, and the object's path is cut at the start of the first one that
// differs. For "/a/b/c/" against "/a/x/" the third segment differs at offset 3, giving "/a/".
stringEx CDir::GetCommonPath(const stringEx& path) const VN_THROWS(dirExp) {
  stringEx full(path);
  ConvToFullPath(full);
  std::vector<std::pair<size_t, size_t> > mine, theirs;
  SplitSegments(m_strPath, mine);
  SplitSegments(full, theirs);
  const size_t common = mine.size() < theirs.size() ? mine.size() : theirs.size();
  for (size_t k = 0; k < common; ++k) {
    if (mine[k].second != theirs[k].second ||
        (mine[k].second != 0 && memcmp(m_strPath.data() + mine[k].first, full.data() + theirs[k].first,
               mine[k].second) != 0))
      return m_strPath.substr(0, mine[k].first);
  }
  // All shared segments matched, so the path with fewer segments is returned. Against "/a/b" the
  // object "/a/b/" has one more, an empty one, so "/a/b" is returned.
  return theirs.size() >= mine.size() ? m_strPath : full;
}

// first is stored as it stands, without ConvToFullPath or a final "/"; only second is made full.
stringEx CDir::GetCommonPath(const stringEx& first, const stringEx& second)
    VN_THROWS(dirExp) {
  CDir dir;
  dir.m_strPath = first;
  return dir.GetCommonPath(second);
}

void CDir::ConvToRelativePath(stringEx& path) const VN_THROWS(dirExp) {
  // A relative path is returned as given, not rebased.
  if (path.empty() || IsRelativePath(path)) return;
  ConvToFullPath(path);
  // Under the object's directory only the rest is kept: "/a/b/c" against "/a/b/" gives "c".
  if (StartsWith(path, m_strPath)) {
    path.erase(0, m_strPath.size());
    return;
  }
  // The object's directory or an ancestor written without its final "/":
  // read it as the directory it names, so /a/b against /a/b/ is "".
  if (!EndsWithSep(path) && m_strPath.size() > path.size() &&
      m_strPath[path.size()] == '/' && StartsWith(m_strPath, path)) {
    path += '/';
    if (path.size() == m_strPath.size()) {
      path = stringEx();
      return;
    }
  }
  stringEx common = GetCommonPath(path);
  const size_t cl = common.size();
  size_t ups = 0;
  // One "../" per "/" in the object's path past the common part. Against "/a/b/", "/a/x/y" has
  // common part "/a/"; "b/" holds one "/", so the result is "../x/y".
  for (size_t k = cl < m_strPath.size() ? cl : m_strPath.size(); k < m_strPath.size(); ++k)
    if (m_strPath[k] == '/') ++ups;
  stringEx out;
  out.reserve(ups * 3 + (path.size() > cl ? path.size() - cl : 0));
  for (size_t k = 0; k < ups; ++k) out += "../";
  if (path.size() > cl) out.append(path.data() + cl, path.size() - cl);
  path = out;
}

// True for "a.txt" and ".bashrc". False for "a." and for a path that names a directory.
bool CDir::HasFileExt(const stringEx& path) VN_THROWS(dirExp) {
  stringEx name(path);
  GetPathFilename(name);
  return !name.empty() && memchr(name.data(), '.', name.size()) != nullptr &&
         name[name.size() - 1] != '.';
}

// ---- working, home and system directories --------------------------------------

stringEx CDir::GetPwd() VN_THROWS(dirExp) {
  // Cleared so the error number reported comes from pathconf alone.
  errno = 0;
  long max = ::pathconf(".", _PC_PATH_MAX);
  if (max == -1) {
    int err = errno;
    throw dirExp(CExpMsg("CDir::GetPwd", "error get the path length of current working dir")
                     .AddU("system error no", static_cast<uint32_t>(err))
                     .Add("system error desc", GetSysErrorDesc(err))
                     .Str(),
                 kDirErrGetPwd);
  }
  // The buffer is capped at 65536 bytes; getcwd fails with ERANGE when the path is longer than the
  // size given.
  size_t size = max > 65536 ? 65536 : static_cast<size_t>(max);
  stringEx dir;
  dir.reserve(size + 1);
  char* buf = dir.get_buffer();
  if (!::getcwd(buf, size)) {
    int err = errno;
    throw dirExp(CExpMsg("CDir::GetPwd", "failed getting current working dir")
                     .AddSysError(err, kGetCwdErrs)
                     .Str(),
                 kDirErrGetPwd);
  }
  // getcwd wrote into the raw buffer, so the length is set from the text it ended with a NUL.
  dir.set_length(strlen(buf));
  // The result is passed through FilesNarrowToSys, normalized, and given a final "/", as Open
  // expects.
  dir = NormalizePath(IMPL::FilesNarrowToSys(dir));
  if (!dir.empty() && !EndsWithSep(dir)) dir += '/';
  return dir;
}

void CDir::SetPwd(const stringEx& dir) VN_THROWS(dirExp) {
  // NormalizePath throws for a path it reports as holding a NUL, before chdir is reached.
  if (::chdir(NormalizePath(dir).c_str()) == 0) return;
  int err = errno;
  throw dirExp(CExpMsg("CDir::SetPwd", "failed set current working dir")
                   .Add("dir to set", dir)
                   .AddSysError(err, kChdirErrs)
                   .Str(),
               kDirErrSetPwd);
}

stringEx CDir::GetHomeDir() {
  stringEx home = GetEnvVar(stringEx::attach("HOME"));
  // Without HOME the working directory is used, and "./" when even that cannot be read.
  if (!home.empty()) return NormalizeDirPath(home);
  try {
    return GetPwd();
  } catch (...) {
    return stringEx("./");
  }
}

stringEx CDir::GetSysConfDir() {
  // Uses the same fallbacks as GetHomeDir when "/etc/" is not a directory.
  if (IsDir(stringEx::attach("/etc/"))) return stringEx("/etc/");
  try {
    return GetPwd();
  } catch (...) {
    return stringEx("./");
  }
}

}  // namespace Vorn
