// Member forms of the directory operations that take paths relative to the
// object's directory.
#include "files/files.h"

#include "sync/sync.h"

namespace Vorn {

namespace {

// Empty gives false, and only '/' counts as a separator.
bool EndsWithSep(const stringEx& s) { return !s.empty() && s[s.size() - 1] == '/'; }

}  // namespace

// An empty or absolute path is left as it is. Otherwise m_strPath and path are joined with no
// separator added, so "a/b" under "/home/u/" becomes "/home/u/a/b" before ConvToFullPath.
void CDir::ResolvePath(stringEx& path) const VN_THROWS(dirExp) {
  if (path.empty() || IsAbsolutePath(path)) return;
  stringEx full(m_strPath);
  full += path;
  ConvToFullPath(full);
  path = full;
}

// Opens the directory part of path, through GetPathDir, not the path itself.
void CDir::OpenPathDir(const stringEx& path) VN_THROWS(dirExp) {
  stringEx dir(path);
  GetPathDir(dir);
  Open(dir, false, false);
}

// Unlike ResolvePath, the path is always joined to m_strPath, even when absolute. Any exception
// that RethrowIfCancel lets pass gives false.
bool CDir::IsFileRel(const stringEx& path) const VN_NOTHROW {
  if (path.empty()) return false;
  try {
    stringEx full(m_strPath);
    full += NormalizePath(path);
    return IsFile(full);
  } catch (...) {
    RethrowIfCancel();
    return false;
  }
}

bool CDir::IsDirRel(const stringEx& path) const VN_NOTHROW {
  if (path.empty()) return false;
  try {
    stringEx norm = NormalizePath(path);
    // A final '/' is added so that "." and ".." compare equal to "./" and "../".
    if (!EndsWithSep(norm)) norm += '/';
    // The current and parent entries always count as directories, without a lookup.
    if (norm == stringEx::attach("./") || norm == stringEx::attach("../")) return true;
    stringEx full(m_strPath);
    full += norm;
    return IsDir(full);
  } catch (...) {
    RethrowIfCancel();
    return false;
  }
}

// Both paths are resolved before either is used, so a failure in resolving either throws before
// anything is moved.
void CDir::TransferDirRel(const stringEx& source, const stringEx& target) const
    VN_THROWS(dirExp) {
  stringEx src(source), dst(target);
  ResolvePath(src);
  ResolvePath(dst);
  TransferDir(src, dst);
}

void CDir::RemoveDirRel(const stringEx& path, bool removeSubFiles, bool removeSubDirs) const
    VN_THROWS(dirExp) {
  stringEx p(path);
  ResolvePath(p);
  RemoveDir(p, removeSubFiles, removeSubDirs);
}

void CDir::DuplicateDirRel(const stringEx& source, const stringEx& target, bool overwrite,
                           bool recursive, bool copySubFiles, bool flush) const
    VN_THROWS(dirExp) {
  stringEx src(source), dst(target);
  ResolvePath(src);
  ResolvePath(dst);
  DuplicateDir(src, dst, overwrite, recursive, copySubFiles, flush);
}

void CDir::SetAttributesRel(const stringEx& path, uint32_t mode) const VN_THROWS(dirExp) {
  stringEx p(path);
  ResolvePath(p);
  SetAttributes(p, mode);
}

uint32_t CDir::GetAttributesRel(const stringEx& path) const VN_THROWS(dirExp) {
  stringEx p(path);
  ResolvePath(p);
  return GetAttributes(p);
}

void CDir::RemoveFileRel(const stringEx& path) const VN_THROWS(dirExp) {
  stringEx p(path);
  ResolvePath(p);
  RemoveFile(p);
}

// With ignoreErrors, a path that failed to resolve goes to RemoveFileFull as the caller's own
// text.
void CDir::RemoveFileRel(const stringEx& path, bool ignoreErrors) const VN_THROWS(dirExp) {
  stringEx p(path);
  try {
    ResolvePath(p);
  } catch (...) {
    RethrowIfCancel();
    if (!ignoreErrors) throw;
  }
  RemoveFileFull(p, ignoreErrors);
}

void CDir::TransferFileRel(const stringEx& source, const stringEx& target, bool overwrite) const
    VN_THROWS(dirExp) {
  stringEx src(source), dst(target);
  ResolvePath(src);
  ResolvePath(dst);
  TransferFile(src, dst, overwrite);
}

// If resolving source fails with errors ignored, target is not resolved either, and both go on
// unresolved.
void CDir::TransferFileRel(const stringEx& source, const stringEx& target, bool ignoreErrors,
                           bool overwrite) const VN_THROWS(dirExp) {
  stringEx src(source), dst(target);
  try {
    ResolvePath(src);
    ResolvePath(dst);
  } catch (...) {
    RethrowIfCancel();
    if (!ignoreErrors) throw;
  }
  TransferFileFull(src, dst, ignoreErrors, overwrite);
}

void CDir::DuplicateFileRel(const stringEx& source, const stringEx& target, bool overwrite,
                            bool flush) const VN_THROWS(dirExp) {
  stringEx src(source), dst(target);
  ResolvePath(src);
  ResolvePath(dst);
  DuplicateFile(src, dst, overwrite, flush);
}

// The read and write forms differ only in the buffer type: resolve, then delegate to the static
// form.
void CDir::ReadFileRel(const stringEx& path, byteEx& out) const
    VN_THROWS(dirExp, fileExp, std::bad_alloc) {
  stringEx p(path);
  ResolvePath(p);
  ReadFile(p, out);
}

void CDir::ReadFileRel(const stringEx& path, wstringEx& out) const
    VN_THROWS(dirExp, fileExp, std::bad_alloc) {
  stringEx p(path);
  ResolvePath(p);
  ReadFile(p, out);
}

void CDir::ReadFileRel(const stringEx& path, stringEx& out) const
    VN_THROWS(dirExp, fileExp, std::bad_alloc) {
  stringEx p(path);
  ResolvePath(p);
  ReadFile(p, out);
}

void CDir::WriteFileRel(const stringEx& path, const byteEx& data, bool flush, bool append) const
    VN_THROWS(dirExp, fileExp) {
  stringEx p(path);
  ResolvePath(p);
  WriteFile(p, data, flush, append);
}

void CDir::WriteFileRel(const stringEx& path, const wstringEx& data, bool flush,
                        bool append) const VN_THROWS(dirExp, fileExp) {
  stringEx p(path);
  ResolvePath(p);
  WriteFile(p, data, flush, append);
}

void CDir::WriteFileRel(const stringEx& path, const stringEx& data, bool flush,
                        bool append) const VN_THROWS(dirExp, fileExp) {
  stringEx p(path);
  ResolvePath(p);
  WriteFile(p, data, flush, append);
}

}  // namespace Vorn
