// Listings of the files or sub-directories whose names match a regular
// expression, in one directory or a whole tree.
#include "files/files.h"
#include "files/dir_impl.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "sync/sync.h"

namespace Vorn {

namespace {

// Device and inode name a directory whatever path text reached it, so two paths to one folder, one
// of them through a link, compare equal.
typedef std::pair<dev_t, ino_t> DirId;
// The ids of the directories from the start of the walk down to the one being listed. Each is
// pushed before a descent and popped after it.
typedef std::vector<DirId> DescentPath;

// One name test, by pattern text (through the thread's compile cache) or by
// a compiled handle.
struct NameTest {
  // Used only while handle is null. translate and icase matter only for this pattern form.
  const stringEx* pattern;
  const RegExHandle* handle;
  bool translate;
  bool icase;

  // Only the field right of the last separator is tested, so "/a/b/c.txt" is matched as "c.txt"
  // and the folder names above it never match.
  bool operator()(const stringEx& fullPath) const {
    const stringEx name = fullPath.FieldFromRight(CDir::GetPathSep(), 0);
    // A handle takes precedence: the pattern, translate and icase are then ignored.
    if (handle) return name.RegExTest(*handle, 0, false);
    // The groups are thrown away. Only whether the search found a match is returned.
    RegExGroups groups;
    return name.RegExSearch(groups, *pattern, 0, 0, icase, true, kRegExtended, 0, false,
                            translate, false);
  }
};

// With includeDots, a listed sub-directory whose name ends in end1 or end2 is not descended. A
// null suffix is not checked.
struct WalkFlags {
  bool recursive;
  bool includeHidden;
  bool includeDots;
  bool ignoreErrors;
  const stringEx* end1;
  const stringEx* end2;
};

// Fails on the empty path or a failed stat. stat follows links, so a link to a directory gets its
// target's id.
bool DirIdOf(const stringEx& path, DirId& id) {
  struct stat st;
  if (path.empty() || ::stat(path.terminated().c_str(), &st) != 0) return false;
  id = DirId(st.st_dev, st.st_ino);
  return true;
}

// True when dir is already on the way down: a link back to an ancestor.
bool OnTheWay(const stringEx& dir, const DescentPath& way, DirId& id) {
  if (!DirIdOf(dir, id)) return false;  // vanished: Open reports it
  return std::find(way.begin(), way.end(), id) != way.end();
}

// Lists matching files, then, when recursive, goes on with the same cookie through the
// sub-directories and lists each one below. Returns how many names this call and its descents
// appended to out.
uint32_t ListFiles(const CDir& self, std::vector<stringEx>& out, const NameTest& test,
                   const WalkFlags& f, DescentPath& way) {
  uint32_t count = 0;
  CDirCookie cookie;
  stringEx name;
  // The hidden flag is passed to both the first and the next calls, so one listing never mixes the
  // two rules.
  bool found = IMPL::FirstListedFile(self.m_strPath, cookie, name, f.includeHidden);
  while (found) {
    if (test(name)) {
      out.push_back(name);
      ++count;
    }
    found = CDir::GetNextFile(self.m_strPath, cookie, name, f.includeHidden);
  }
  // A flat listing never opens a sub-directory.
  if (!f.recursive) return count;

  try {
    while (CDir::GetNextSubDir(self.m_strPath, cookie, name, f.includeHidden, false)) {
      DirId id;
      // A directory already on the way is a link back to an ancestor and is skipped. One that
      // cannot be stat'ed is not skipped here, so its Open below raises the error.
      if (OnTheWay(name, way, id)) continue;
      CDir sub;
      sub.Open(name, false, false);
      way.push_back(id);
      const uint32_t n = ListFiles(sub, out, test, f, way);
      way.pop_back();
      count += n;
    }
  } catch (...) {
    // RethrowIfCancel runs before the ignoreErrors test, so whatever it rethrows is never
    // swallowed.
    RethrowIfCancel();
    if (!f.ignoreErrors) throw;
    // The rest of this directory's sub-directories is given up.
    cookie.Release();
  }
  return count;
}

// Each sub-directory is tested and, when recursive, descended at once, so out is filled in
// depth-first pre-order. Only descents whose stat succeeds push onto way.
uint32_t ListSubDirs(const CDir& self, std::vector<stringEx>& out, const NameTest& test,
                     const WalkFlags& f, DescentPath& way) {
  uint32_t count = 0;
  CDirCookie cookie;
  stringEx name;
  while (CDir::GetNextSubDir(self.m_strPath, cookie, name, f.includeHidden, f.includeDots)) {
    if (test(name)) {
      out.push_back(name);
      ++count;
    }
    if (!f.recursive) continue;
    try {
      // The suffix test matters only with includeDots, since only then are "." and ".." entries
      // listed. For example "/x/." ends with "/." and is listed but not entered.
      if (f.includeDots && ((f.end1 && name.EndsWith(*f.end1)) ||
                            (f.end2 && name.EndsWith(*f.end2))))
        continue;
      DirId id;
      if (OnTheWay(name, way, id)) continue;
      CDir sub;
      sub.Open(name, false, false);
      way.push_back(id);
      // way is popped before the rethrow, so an outer catch that ignores the error leaves way as
      // it was for the next sibling.
      try {
        count += ListSubDirs(sub, out, test, f, way);
      } catch (...) {
        way.pop_back();
        throw;
      }
      way.pop_back();
    } catch (...) {
      RethrowIfCancel();
      if (!f.ignoreErrors) throw;
    }
  }
  return count;
}

// The start directory's own id seeds the way, so a link back to it is skipped too. If stat fails,
// the way starts empty.
void StartWay(const stringEx& dir, DescentPath& way) {
  DirId id;
  if (DirIdOf(dir, id)) way.push_back(id);
}

// Built once on first use and kept for the program's life, so the pointers handed to WalkFlags
// stay valid.
const stringEx& DotEnd() {
  static const stringEx s = stringEx::attach("/.");
  return s;
}
const stringEx& DotDotEnd() {
  static const stringEx s = stringEx::attach("/..");
  return s;
}

}  // namespace

uint32_t CDir::GetAllFilesRegEx(std::vector<stringEx>& out, const stringEx& pattern,
                                bool recursive, bool includeHidden, bool translate,
                                bool ignoreSubDirErrors, int32_t caseSensitive) const
    VN_THROWS(dirExp) {
  // An empty pattern is refused before any listing, and out is left untouched.
  if (pattern.empty())
    throw dirExp(CExpMsg("CDir::GetAllFilesRegEx", "nothing to find").Str(), kDirErrEmpty);
  // caseSensitive 0 means the match ignores case. Any other value keeps case.
  const NameTest test = {&pattern, nullptr, translate, caseSensitive == 0};
  // Files take no dot entries and no suffixes.
  const WalkFlags f = {recursive, includeHidden, false, ignoreSubDirErrors, nullptr, nullptr};
  DescentPath way;
  StartWay(m_strPath, way);
  return ListFiles(*this, out, test, f, way);
}

uint32_t CDir::GetAllFilesRegEx(std::vector<stringEx>& out, const RegExHandle& regex,
                                bool recursive, bool includeHidden,
                                bool ignoreSubDirErrors) const VN_THROWS(dirExp) {
  // A handle with no compiled expression is refused like an empty pattern, with the same code.
  if (!regex.get())
    throw dirExp(CExpMsg("CDir::GetAllFilesRegEx", "invalid regex handle").Str(), kDirErrEmpty);
  const NameTest test = {nullptr, &regex, false, false};
  const WalkFlags f = {recursive, includeHidden, false, ignoreSubDirErrors, nullptr, nullptr};
  DescentPath way;
  StartWay(m_strPath, way);
  return ListFiles(*this, out, test, f, way);
}

uint32_t CDir::GetAllSubDirsRegEx(std::vector<stringEx>& out, const stringEx& pattern,
                                  bool recursive, bool includeHidden, bool includeDots,
                                  bool translate, bool ignoreSubDirErrors,
                                  int32_t caseSensitive) const VN_THROWS(dirExp) {
  // The public forms always pass "/." and "/..", so dot entries may be listed but are never
  // descended.
  return _GetAllSubDirsRegEx(out, pattern, recursive, includeHidden, includeDots, translate,
                             ignoreSubDirErrors, caseSensitive, &DotEnd(), &DotDotEnd());
}

uint32_t CDir::GetAllSubDirsRegEx(std::vector<stringEx>& out, const RegExHandle& regex,
                                  bool recursive, bool includeHidden, bool includeDots,
                                  bool ignoreSubDirErrors) const VN_THROWS(dirExp) {
  return _GetAllSubDirsRegEx(out, regex, recursive, includeHidden, includeDots,
                             ignoreSubDirErrors, &DotEnd(), &DotDotEnd());
}

uint32_t CDir::_GetAllSubDirsRegEx(std::vector<stringEx>& out, const stringEx& pattern,
                                   bool recursive, bool includeHidden, bool includeDots,
                                   bool translate, bool ignoreSubDirErrors,
                                   int32_t caseSensitive, const stringEx* noDescend1,
                                   const stringEx* noDescend2) const VN_THROWS(dirExp) {
  if (pattern.empty())
    throw dirExp(CExpMsg("CDir::_GetAllSubDirsRegEx", "nothing to find").Str(), kDirErrEmpty);
  const NameTest test = {&pattern, nullptr, translate, caseSensitive == 0};
  const WalkFlags f = {recursive,          includeHidden, includeDots,
                       ignoreSubDirErrors, noDescend1,    noDescend2};
  DescentPath way;
  StartWay(m_strPath, way);
  return ListSubDirs(*this, out, test, f, way);
}

uint32_t CDir::_GetAllSubDirsRegEx(std::vector<stringEx>& out, const RegExHandle& regex,
                                   bool recursive, bool includeHidden, bool includeDots,
                                   bool ignoreSubDirErrors, const stringEx* noDescend1,
                                   const stringEx* noDescend2) const VN_THROWS(dirExp) {
  if (!regex.get())
    throw dirExp(CExpMsg("CDir::_GetAllSubDirsRegEx", "invalid regex handle").Str(), kDirErrEmpty);
  const NameTest test = {nullptr, &regex, false, false};
  const WalkFlags f = {recursive,          includeHidden, includeDots,
                       ignoreSubDirErrors, noDescend1,    noDescend2};
  DescentPath way;
  StartWay(m_strPath, way);
  return ListSubDirs(*this, out, test, f, way);
}

}  // namespace Vorn
