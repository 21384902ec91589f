// Directory enumeration: the counted cursor over a directory stream and the
// file and sub-directory steps.
#include "files/files.h"
#include "files/dir_impl.h"

#include <errno.h>
#include <fcntl.h>
#include <dirent.h>
#include <sys/stat.h>

#include <exception>

#include "sync/sync.h"

namespace Vorn {

namespace {

const ErrText kReadDirErrs[] = {
    {EBADF, "the argument does not refer to an open directory stream"},
    {EOVERFLOW, "one of the values in the structure to be returned cannot be represented correctly"},
    {ENOENT, "the current position of the directory stream is invalid"},
    {0, nullptr}};

const ErrText kCloseDirErrs[] = {{EBADF, "invalid dir descriptor"}, {0, nullptr}};

// The status of a listed entry, read in the listed folder itself, so that
// no path length stops it: the entry's own, and a link's end's as the tree
// walk judges one (first the entry, then only a link followed, so that a
// name swapped meanwhile is read as what it was when read). 0, or the
// errno; -1 for nothing to list there: an entry gone meanwhile, or a link
// that leads nowhere.
int EntryStatus(DIR* dir, const char* name, struct stat& st) {
  const int fd = ::dirfd(dir);
  if (RetryInterrupted([&] { return ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW); }) != 0)
    return errno == ENOENT || errno == ENOTDIR ? -1 : errno;
  if (!S_ISLNK(st.st_mode)) return 0;
  if (RetryInterrupted([&] { return ::fstatat(fd, name, &st, 0); }) == 0) return 0;
  return IMPL::LeadsNowhere(errno) ? -1 : errno;
}

// The listing step that failed, as its messages name it.
const char* StepName(bool wantDirs) {
  return wantDirs ? "CDir::GetNextSubDir" : "CDir::GetNextFile";
}

// The failure of a listing to read an entry's status, as the tree walk
// words it (the open's words).
dirExp EntryStatusError(bool wantDirs, const stringEx& dirPath, const char* name, int err) {
  return dirExp(CExpMsg(StepName(wantDirs), "failed read the status of an entry")
                    .Add("folder", dirPath)
                    .Add("entry", name)
                    .AddSysError(err, IMPL::kFilesOpenErrs)
                    .Str(),
                kDirErrReadDir);
}

}  // namespace

// readdir once (no retry): null at the end, dirExp 18 on a read error.
struct dirent* PosixReadDir(DIR* dir) {
  errno = 0;
  struct dirent* ent = ::readdir(dir);
  if (ent || errno == 0) return ent;
  int err = errno;
  throw dirExp(CExpMsg("PosixReadDir", "error enum entries in the directory")
                   .AddSysError(err, kReadDirErrs)
                   .Str(),
               kDirErrReadDir);
}

void CDir::__ReleaseCookie(DIR* dir) {
  // Made once: the stream is freed even when closing it is interrupted.
  if (::closedir(dir) == 0 || errno == EINTR) return;
  int err = errno;
  throw dirExp(CExpMsg("CDir::__ReleaseCookie", "error release cookie")
                   .AddSysError(err, kCloseDirErrs)
                   .Str(),
               kDirErrReadDir);
}

// ---- cursor ----------------------------------------------------------------------

CDirCookie::CDirCookie(const CDirCookie& other) VN_NOTHROW
    : m_pDir(other.m_pDir), m_pnRefCount(other.m_pnRefCount) {
  if (m_pnRefCount) __atomic_add_fetch(m_pnRefCount, 1, __ATOMIC_ACQ_REL);
}

CDirCookie& CDirCookie::operator=(const CDirCookie& other) VN_THROWS(dirExp) {
  if (this == &other || m_pDir == other.m_pDir) return *this;
  if (other.m_pnRefCount) __atomic_add_fetch(other.m_pnRefCount, 1, __ATOMIC_ACQ_REL);
  DIR* oldDir = m_pDir;
  int64_t* oldCount = m_pnRefCount;
  m_pDir = other.m_pDir;
  m_pnRefCount = other.m_pnRefCount;
  if (oldCount && __atomic_sub_fetch(oldCount, 1, __ATOMIC_ACQ_REL) == 0) {
    delete oldCount;
    CDir::__ReleaseCookie(oldDir);
  }
  return *this;
}

CDirCookie::~CDirCookie() VN_DTOR_THROWS {
  try {
    Release();
  } catch (const dirExp&) {
    if (!std::uncaught_exception()) throw;
  }
}

void CDirCookie::Release() VN_THROWS(dirExp) {
  DIR* dir = m_pDir;
  int64_t* count = m_pnRefCount;
  m_pDir = nullptr;
  m_pnRefCount = nullptr;
  if (count && __atomic_sub_fetch(count, 1, __ATOMIC_ACQ_REL) == 0) {
    delete count;
    CDir::__ReleaseCookie(dir);
  }
}

void CDirCookie::Set(DIR* dir) VN_THROWS(dirExp) {
  int64_t* count = nullptr;
  try {
    count = new int64_t(1);
  } catch (...) {
    RethrowIfCancel();
    ::closedir(dir);
    throw;
  }
  try {
    Release();
  } catch (...) {
    m_pDir = dir;
    m_pnRefCount = count;
    throw;
  }
  m_pDir = dir;
  m_pnRefCount = count;
}

// ---- steps -----------------------------------------------------------------------

namespace IMPL {

bool NextDirEntry(const stringEx& dirPath, CDirCookie& cookie, stringEx& name, bool wantDirs,
                  bool includeHidden, bool includeDots, struct stat* stOut) {
  name.clear();
  if (cookie.IsEmpty()) {
    const char* const step = StepName(wantDirs);
    const stringEx sys = TerminatedPath(dirPath, step);
    DIR* dir = ::opendir(sys.c_str());
    if (!dir) {
      // Only a folder the caller may not read, or none there, lists
      // nothing: any other failure (no descriptor or memory left, a read
      // error) is no empty folder.
      const int err = errno;
      if (err == EACCES || err == ENOENT || err == ENOTDIR) return false;
      throw dirExp(CExpMsg(step, "error open the directory to enum entries")
                       .Add("dir", dirPath)
                       .AddSysError(err, IMPL::kFilesOpenErrs)
                       .Str(),
                   kDirErrReadDir);
    }
    cookie.Set(dir);
  }
  for (;;) {
    struct dirent* ent = PosixReadDir(cookie.Get());
    if (!ent) {
      cookie.Release();
      return false;
    }
    const char* entName = ent->d_name;
    // The listing's own type spares a status query per entry: an entry not
    // of the kind asked for is passed over at once, and only links, unknown
    // types and a caller who wants the status get one.
    const unsigned char type = ent->d_type;
    const bool typed = type != DT_UNKNOWN && type != DT_LNK;
    if (typed && (type == DT_DIR) != wantDirs) continue;
    const bool query = !typed || stOut;
    struct stat st;
    if (query) {
      const int err = EntryStatus(cookie.Get(), entName, st);
      if (err < 0) continue;
      // Any other failure would list the folder without an entry it holds.
      if (err != 0) throw EntryStatusError(wantDirs, dirPath, entName, err);
    }
    const bool isDir = query ? S_ISDIR(st.st_mode) : type == DT_DIR;
    const bool dotName = entName[0] == '.';
    if (!wantDirs) {
      if (isDir) continue;
      if (dotName && !includeHidden) continue;
    } else {
      if (!isDir) continue;
      const bool dots = dotName && (entName[1] == 0 || (entName[1] == '.' && entName[2] == 0));
      if (dots ? !includeDots : (dotName && !includeHidden)) continue;
    }
    const stringEx sysName = FilesNarrowToSys(stringEx::attach(entName));
    name.reserve(dirPath.size() + sysName.size());
    name.append(dirPath).append(sysName);
    if (stOut) *stOut = st;
    return true;
  }
}

}  // namespace IMPL

bool CDir::GetNextFile(const stringEx& dir, CDirCookie& cookie, stringEx& name,
                       bool includeHidden) VN_THROWS(dirExp) {
  return IMPL::NextDirEntry(dir, cookie, name, false, includeHidden, false, nullptr);
}

bool CDir::GetNextSubDir(const stringEx& dir, CDirCookie& cookie, stringEx& name,
                         bool includeHidden, bool includeDots) VN_THROWS(dirExp) {
  return IMPL::NextDirEntry(dir, cookie, name, true, includeHidden, includeDots, nullptr);
}

}  // namespace Vorn
