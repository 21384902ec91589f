// Wildcard listings of files and sub-directories, in one directory or a
// whole tree.
#include "files/files.h"
#include "files/dir_impl.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "sync/sync.h"

namespace Vorn {

namespace {

typedef std::pair<dev_t, ino_t> DirId;
typedef std::vector<DirId> DescentPath;

bool EndsWithSep(const stringEx& s) { return !s.empty() && s[s.size() - 1] == '/'; }

// The entry name (the text after the last "/") against the pattern.
bool NameMatches(const stringEx& path, const stringEx& pattern) {
  size_t slash = path.rfind('/');
  return path.WildcardMatch(pattern, slash == npos ? 0 : slash + 1);
}

bool EndsWithDots(const stringEx& path) {
  const size_t n = path.size();
  return (n >= 2 && path[n - 1] == '.' && path[n - 2] == '/') ||
         (n >= 3 && path[n - 1] == '.' && path[n - 2] == '.' && path[n - 3] == '/');
}

// Seeds the descent path with the directory the walk starts in.
void StartDescent(const stringEx& dir, DescentPath& way) {
  struct stat st;
  if (!dir.empty() && ::stat(dir.terminated().c_str(), &st) == 0)
    way.push_back(DirId(st.st_dev, st.st_ino));
}

// Sub-directories of dirPath matching pattern; with recursive, every one is
// descended into (pre-order), except one already on the way down, which is
// a link cycle and is neither listed nor entered again.
void WalkSubDirs(const stringEx& dirPath, std::vector<stringEx>& out, const stringEx& pattern,
                 bool recursive, bool includeHidden, bool includeDots, bool ignoreErrors,
                 DescentPath& way) {
  try {
    CDirCookie cookie;
    stringEx name;
    struct stat st;
    while (IMPL::NextDirEntry(dirPath, cookie, name, true, includeHidden, includeDots, &st)) {
      const bool descend = recursive && !(includeDots && EndsWithDots(name));
      const DirId id(st.st_dev, st.st_ino);
      if (descend && std::find(way.begin(), way.end(), id) != way.end()) continue;
      if (NameMatches(name, pattern)) out.push_back(name);
      if (!descend) continue;
      const size_t depth = way.size();
      try {
        CDir sub;
        sub.Open(name, false, false);
        way.push_back(id);
        WalkSubDirs(sub.m_strPath, out, pattern, recursive, includeHidden, includeDots,
                    ignoreErrors, way);
        way.resize(depth);
      } catch (...) {
        RethrowIfCancel();
        way.resize(depth);
        if (!ignoreErrors) throw;
      }
    }
  } catch (const dirExp& e) {
    throw dirExp(CExpMsg("CDir::GetAllSubDirs", "failed find subdirs")
                     .Add("base dir", dirPath)
                     .Nested(e)
                     .Str(),
                 kDirErrListDirs);
  }
}

// Files of self's directory (and, with recursive, of its tree) matching
// pattern, which holds no directory part.
uint32_t ListFiles(const CDir& self, std::vector<stringEx>& out, const stringEx& pattern,
                   bool recursive, bool includeHidden, bool ignoreSubDirErrors) {
  std::vector<stringEx> dirs;
  dirs.push_back(self.m_strPath);
  if (recursive) {
    DescentPath way;
    StartDescent(self.m_strPath, way);
    WalkSubDirs(self.m_strPath, dirs, stringEx::attach("*"), true, includeHidden, false,
                ignoreSubDirErrors, way);
  }
  for (size_t i = 0; i < dirs.size(); ++i) {
    try {
      CDir dir;
      dir.Open(dirs[i], false, false);
      CDirCookie cookie;
      stringEx name;
      bool found = IMPL::FirstListedFile(dir.m_strPath, cookie, name, includeHidden);
      while (found) {
        if (NameMatches(name, pattern)) out.push_back(name);
        found = CDir::GetNextFile(dir.m_strPath, cookie, name, includeHidden);
      }
    } catch (const dirExp& e) {
      throw dirExp(CExpMsg("CDir::GetAllFiles", "failed find files")
                       .Add("base dir", self.m_strPath)
                       .Nested(e)
                       .Str(),
                   kDirErrListFiles);
    }
  }
  return static_cast<uint32_t>(out.size());
}

// Splits a pattern into the directory to list and the name to match. The
// pattern names a directory when it ends with "/" or when it is one, tested
// relative to the object (not to the process's working directory). Returns
// false when the object's own directory is to be listed.
bool SplitPattern(const CDir& self, stringEx& pattern, stringEx& dirPart, stringEx& namePart) {
  if (pattern.empty()) {
    pattern = stringEx("*");
    namePart = pattern;
    return false;
  }
  stringEx norm = CDir::NormalizePath(pattern);
  stringEx probe(norm);
  if (!CDir::IsAbsolutePath(probe)) {
    probe = self.m_strPath;
    probe += norm;
  }
  if (EndsWithSep(norm) || CDir::IsDir(probe)) {
    dirPart = CDir::NormalizeDirPath(norm);
    namePart = stringEx();
  } else {
    size_t slash = norm.rfind('/');
    if (slash == npos) {
      dirPart = stringEx("./");
      namePart = norm;
    } else {
      dirPart = CDir::NormalizePath(norm.substr(0, slash + 1));
      namePart = norm.substr(slash + 1);
    }
  }
  if (namePart.empty()) namePart = stringEx("*");
  return !(dirPart.size() == 2 && dirPart[0] == '.' && dirPart[1] == '/');
}

// The object that a pattern's directory part names: absolute as it stands,
// else below the object.
CDir BindDirPart(const CDir& self, const stringEx& dirPart) {
  if (CDir::IsAbsolutePath(dirPart)) {
    CDir dir;
    dir.Open(dirPart, false, false);
    return dir;
  }
  return self.OpenSubDir(dirPart, false);
}

}  // namespace

uint32_t CDir::GetAllFiles(std::vector<stringEx>& out, stringEx& pattern, bool recursive,
                           bool includeHidden, bool ignoreSubDirErrors) const VN_THROWS(dirExp) {
  stringEx dirPart, namePart;
  if (!SplitPattern(*this, pattern, dirPart, namePart))
    return ListFiles(*this, out, namePart, recursive, includeHidden, ignoreSubDirErrors);
  CDir dir = BindDirPart(*this, dirPart);
  return ListFiles(dir, out, namePart, recursive, includeHidden, ignoreSubDirErrors);
}

uint32_t CDir::GetAllSubDirs(std::vector<stringEx>& out, stringEx& pattern, bool recursive,
                             bool includeHidden, bool includeDots, bool ignoreErrors) const
    VN_THROWS(dirExp) {
  stringEx dirPart, namePart;
  CDir other;
  const CDir* dir = this;
  if (SplitPattern(*this, pattern, dirPart, namePart)) {
    other = BindDirPart(*this, dirPart);
    dir = &other;
  }
  DescentPath way;
  if (recursive) StartDescent(dir->m_strPath, way);
  WalkSubDirs(dir->m_strPath, out, namePart, recursive, includeHidden, includeDots, ignoreErrors,
              way);
  return static_cast<uint32_t>(out.size());
}

namespace IMPL {

bool FirstListedFile(const stringEx& dirPath, CDirCookie& cookie, stringEx& name,
                     bool includeHidden) {
  return CDir::GetNextFile(dirPath, cookie, name, includeHidden);
}

}  // namespace IMPL

}  // namespace Vorn
