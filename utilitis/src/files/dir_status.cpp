// Path status and attributes: stat with the module's texts, mode bits, and
// the never-failing type tests.
#include "files/files.h"
#include "files/dir_impl.h"

#include <errno.h>
#include <sys/stat.h>

namespace Vorn {

// Maps errno values to texts for stat failures. The table ends with the {0, nullptr} entry, and
// PosixStat passes it to AddSysError.
const ErrText IMPL::kStatErrs[] = {
    {ENOENT, "path does not exists"},
    {EIO, "an error occurred while reading from the file system"},
    {EACCES, "search permission is denied for a component of the path prefix"},
    {ENOTDIR, "a component of the path prefix is not a directory"},
    {ELOOP, "a loop exists in symbolic links, or too many links levels"},
    {ENAMETOOLONG, "path name is too long"},
    {EOVERFLOW, "file size out-of-range"},
    {0, nullptr}};

namespace {

// Maps errno values to texts for chmod failures in SetAttributes, ending with {0, nullptr}.
const ErrText kChmodErrs[] = {
    {EPERM, "permission denied"},
    {ENOENT, "path does not exists"},
    {EACCES, "permission denied"},
    {ENOTDIR, "a component of the pathname is not a directory"},
    {EINVAL, "the value of the attribute argument is invalid"},
    {EROFS, "the named file resides on a read-only file system"},
    {ELOOP, "a loop exists in symbolic links "},
    {ENAMETOOLONG, "path is too long"},
    {0, nullptr}};

// stat of the path with its separators normalised, without a message: 0,
// or the errno (ENOENT for the empty path, which is not queried).
int QuietStat(const stringEx& path, struct stat& st) {
  if (path.empty()) return ENOENT;
  const stringEx norm = CDir::NormalizePath(path);
  // errno is read right after the retried call, before anything else can change it.
  return RetryInterrupted([&] { return ::stat(norm.c_str(), &st); }) == 0 ? 0 : errno;
}

}  // namespace

namespace {
// The one reading of a look-up: only nothing there is no error.
int KindOf(int err, const struct stat& st, IMPL::PathKind& kind) {
  kind = IMPL::PathKind::kNone;
  // ENOENT and ENOTDIR mean nothing is there, which gives 0 with kNone. Any other errno, for
  // example EACCES, is returned with the kind left kNone.
  if (err != 0) return err == ENOENT || err == ENOTDIR ? 0 : err;
  // Anything that is not a directory counts as a file, fifos and devices included. stat follows
  // links, so a link to a folder is kDir.
  kind = S_ISDIR(st.st_mode) ? IMPL::PathKind::kDir : IMPL::PathKind::kFile;
  return 0;
}
}  // namespace

int IMPL::LookUpPath(const stringEx& path, PathKind& kind) {
  struct stat st;
  return KindOf(QuietStat(path, st), st, kind);
}

// Looks name up relative to the folder held as dir, following links because the flags are 0.
int IMPL::LookUpAt(int dir, const char* name, PathKind& kind) {
  struct stat st;
  const int rc = RetryInterrupted([&] { return ::fstatat(dir, name, &st, 0); });
  return KindOf(rc == 0 ? 0 : errno, st, kind);
}

void PosixStat(const char* path, struct stat& st) VN_THROWS(dirExp) {
  int rc = RetryInterrupted([&] { return ::stat(path, &st); });
  if (rc == 0) return;
  int err = errno;
  throw dirExp(CExpMsg("PosixStat", "failed retrive the status of giving path")
                   .Add("path", IMPL::FilesNarrowToSys(stringEx(path)))
                   .AddSysError(err, IMPL::kStatErrs)
                   .Str(),
               kDirErrStat);
}

uint32_t CDir::GetAttributes(const stringEx& path) VN_THROWS(dirExp) {
  struct stat st;
  try {
    // The path is normalised first. A failure is nested inside a new error whose code is
    // kDirErrGetAttr, not kDirErrStat.
    PosixStat(NormalizePath(path).c_str(), st);
  } catch (const dirExp& e) {
    throw dirExp(CExpMsg("CDir::GetAttributes", "failed getting path attributes")
                     .Nested(e)
                     .Str(),
                 kDirErrGetAttr);
  }
  // Only the low 16 bits of st_mode are kept, so the type and permission bits.
  return static_cast<uint32_t>(st.st_mode & 0xFFFFu);
}

void CDir::SetAttributes(const stringEx& path, uint32_t mode) VN_THROWS(dirExp) {
  stringEx norm = NormalizePath(path);
  // Bits above the low 16 of the caller's mode are dropped before chmod.
  const mode_t m = static_cast<mode_t>(mode & 0xFFFFu);
  int rc = RetryInterrupted([&] { return ::chmod(norm.c_str(), m); });
  if (rc == 0) return;
  int err = errno;
  // The message shows the caller's path, not the normalised one.
  throw dirExp(CExpMsg("CDir::SetAttributes", "failed set path attributes")
                   .Add("path", path)
                   .AddSysError(err, kChmodErrs)
                   .Str(),
               kDirErrSetAttr);
}

// A path that cannot be looked up is neither: the type tests never fail.
bool CDir::IsFile(const stringEx& path) VN_NOTHROW {
  IMPL::PathKind kind;
  try {
    // A lookup error other than nothing-there also gives false, because the errno is not 0.
    return IMPL::LookUpPath(path, kind) == 0 && kind == IMPL::PathKind::kFile;
  } catch (...) {
    return false;
  }
}

bool CDir::IsDir(const stringEx& path) VN_NOTHROW {
  IMPL::PathKind kind;
  try {
    return IMPL::LookUpPath(path, kind) == 0 && kind == IMPL::PathKind::kDir;
  } catch (...) {
    return false;
  }
}

bool CDir::IsExecutable(const stringEx& path) VN_NOTHROW {
  struct stat st;
  try {
    // True when any owner, group or other execute bit is set, directories included.
    return QuietStat(path, st) == 0 && (st.st_mode & 0111) != 0;
  } catch (...) {
    return false;
  }
}

}  // namespace Vorn
