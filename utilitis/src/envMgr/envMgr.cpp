// The environment manager: variables and their expansion, the current
// manager, the store of temporary paths and the temporary files.
#include "strings/strings.h"
#include "time/time.h"   // start-up: counts a CTimeInit before the root key and EnvMgrInit
#include "registry/registry.h"
#include "envMgr/envMgr.h"
#include "envMgr/envmgr_impl.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "env/env.h"
#include "files/own_file_internal.h"
#include "files/tree_internal.h"
#include "files/files.h"
#include "sysinfo/sysinfo.h"

namespace Vorn {

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------
namespace {
struct CHolderOwner;
CHolderOwner& HolderOwner() VN_NOTHROW;
}  // namespace

namespace IMPL {

void (*g_pfnStoreStep)(const char* step) = nullptr;

void EnvMgrFirstInit() VN_NOTHROW {
  g_lockGlobalInit();
  GetSysInfo();
  // The holder's owner (not the holder) exists from here on, so it is
  // destroyed after every static object that may use the current manager.
  HolderOwner();
}
}  // namespace IMPL

const stringEx g_strStoreBackupExt = stringEx::attach(".trs");
const char* const CEnvMgr::kRetrySeparator = "//\\\\";
const uint32_t CEnvMgr::kMaxPurgeFailures;
const uint32_t CEnvMgr::kTempFileAttempts;
const uint32_t CEnvMgr::kMaxExpandPasses;
const uint32_t CEnvMgr::kStoreRefused;
static_assert(CEnvMgr::kStoreRefused == kRegErrOpen,
              "the store is refused as an image that cannot be opened");

// ---------------------------------------------------------------------------
// Variables and expansion
// ---------------------------------------------------------------------------
namespace {

// Looks a reference's name up in the manager, then in the process
// environment. Stops the expansion when the text would outgrow its bound.
class CEnvStrMatchCmd : public IStrMatchCmd<stringEx> {
 public:
  CEnvStrMatchCmd(CEnvMgr* mgr, size_t length, size_t limit, size_t delimiters)
      : m_bExpanded(false), m_pMgr(mgr), m_bStopped(false), m_nLength(length),
        m_nLimit(limit), m_nDelimiters(delimiters), m_pName(nullptr) {}
  ~CEnvStrMatchCmd() {}

  int32_t Match(const stringEx& name, stringEx& out) override {
    m_pName = name.data();
    stringEx key(name.data(), name.size());   // the view is not terminated
    bool found = false;
    if (m_pMgr && m_pMgr->GetVarsKey().ValueExists(key)) {
      m_pMgr->GetVarsKey().ReadValue(key, out, false);
      found = true;
    } else {
      out = GetEnvVar(key);
      found = !out.empty();
    }
    if (!found) return 0;
    const size_t removed = name.size() + m_nDelimiters;
    const size_t next = m_nLength - std::min(m_nLength, removed) + out.size();
    if (out.size() > removed && next > m_nLimit) {
      m_bStopped = true;
      return 2;
    }
    m_nLength = next;
    m_bExpanded = true;
    return 1;
  }

  bool m_bExpanded;
  CEnvMgr* m_pMgr;
  bool m_bStopped;
  size_t m_nLength;
  size_t m_nLimit;
  size_t m_nDelimiters;
  const char* m_pName;   // the name of the last reference, inside the source
};

void ExpandVarsPasses(stringEx& text, CEnvMgr* mgr, const stringEx& prefix,
                      const stringEx& suffix, uint32_t depth, size_t limit) {
  // each pass builds a new text: replacing in place would move the rest of
  // the text once per reference
  stringEx next;
  for (; depth < CEnvMgr::kMaxExpandPasses; ++depth) {
    CEnvStrMatchCmd cmd(mgr, text.size(), limit, prefix.size() + suffix.size());
    try {
      text.ExpandTokensTo(next, prefix, suffix, cmd, true);
    } catch (...) {
      // the replacements before the failing reference stay
      const char* begin = text.data();
      if (cmd.m_pName && begin && cmd.m_pName >= begin + prefix.size() &&
          cmd.m_pName <= begin + text.size()) {
        next.append(text, size_t(cmd.m_pName - begin) - prefix.size(), npos);
        text.swap(next);
      }
      throw;
    }
    if (!cmd.m_bExpanded) break;
    text.swap(next);
    if (cmd.m_bStopped) break;
  }
}

}  // namespace

void CEnvMgr::_Init() {
  if (!m_strPrefix.empty()) {
    m_strLead.assign(1, m_strPrefix[0]);
    m_strDoubleLead.assign(2, m_strPrefix[0]);
  }
}

CEnvMgr::CEnvMgr(const stringEx& prefix, const stringEx& suffix)
    : m_pKeyVars(nullptr), m_strPrefix(prefix), m_strSuffix(suffix), m_bModified(0),
      m_pKeyStore(nullptr) {
  _Build(new CFakeRegistry());
}

CEnvMgr::CEnvMgr(const CFakeRegistry& key, const stringEx& prefix, const stringEx& suffix)
    : m_pKeyVars(nullptr), m_strPrefix(prefix), m_strSuffix(suffix), m_bModified(0),
      m_pKeyStore(nullptr) {
  _Build(new CFakeRegistry(key.Clone(true)));
}

void CEnvMgr::_Build(CFakeRegistry* vars) {
  m_pKeyVars = vars;
  try {
    m_pKeyStore = new CFakeRegistry();
    _Init();
  } catch (...) {
    delete m_pKeyStore;
    delete m_pKeyVars;
    throw;
  }
}

CEnvMgr::~CEnvMgr() VN_DTOR_THROWS {
  // closing save; nothing is reported
  try {
    if (!m_strStorePath.empty() && m_pKeyStore->IsModified()) {
      CAutoLock<> l(m_lockStore);
      SaveStore(m_strStorePath, *m_pKeyStore);
    }
  } catch (...) {
    RethrowIfCancel();
  }
  // neither key is bound to a file, so releasing them writes nothing
  try {
    delete m_pKeyStore;
  } catch (...) {
  }
  try {
    delete m_pKeyVars;
  } catch (...) {
  }
}

void CEnvMgr::WriteValue(const stringEx& name, const stringEx& value) {
  m_pKeyVars->WriteValue(name, value, false);
  _SetModified();
}

void CEnvMgr::RemoveValue(const stringEx& name) {
  m_pKeyVars->DeleteValue(name);
  _SetModified();
}

void CEnvMgr::Expand(stringEx& text) {
  text.make_own();
  _ExpandOwn(text);
}

void CEnvMgr::ExpandVars(stringEx& text, CEnvMgr* mgr, const stringEx& prefix,
                         const stringEx& suffix, const stringEx& lead,
                         const stringEx& doubleLead, uint32_t depth) {
  ExpandVarsPasses(text, mgr, prefix, suffix, depth, std::max(text.size(), kEnvExpandLimit));
  text = ExpandEnvStrings(text);
  if (!lead.empty() && lead[0] == GetEnvVarLeadChar()) return;   // "$$" already folded
  if (!lead.empty()) text.FindReplace(doubleLead, lead, 0, true);
}

stringEx CEnvMgr::GetStorePath() {
  CAutoLock<> l(m_lockStore);
  return m_strStorePath;
}

// ---------------------------------------------------------------------------
// The current manager
// ---------------------------------------------------------------------------
namespace {

// Owner of the holder: null until it is made; at exit the holder is taken
// out first, then destroyed (its lock, then the handle, whose last release
// destroys the manager and saves its store).
struct CHolderOwner {
  CEnvMgr::Holder* m_p = nullptr;
  ~CHolderOwner() VN_DTOR_THROWS {
    CEnvMgr::Holder* h = __atomic_exchange_n(&m_p, nullptr, __ATOMIC_SEQ_CST);
    if (!h) return;
    if (std::uncaught_exception()) {
      try {
        delete h;
      } catch (...) {
      }
    } else {
      delete h;   // freed also when the destruction throws
    }
  }
};

CHolderOwner& HolderOwner() VN_NOTHROW {
  static CHolderOwner s_owner;
  return s_owner;
}

}  // namespace

CEnvMgr::Holder* CEnvMgr::GetHolder() VN_THROWS(syncExp, abi::__forced_unwind&) {
  CHolderOwner& owner = HolderOwner();
  Holder* h = __atomic_load_n(&owner.m_p, __ATOMIC_ACQUIRE);
  if (h) return h;
  CAutoLock<> l(g_lockGlobalInit());
  h = __atomic_load_n(&owner.m_p, __ATOMIC_ACQUIRE);
  if (!h) {
    h = new Holder();
    __atomic_store_n(&owner.m_p, h, __ATOMIC_RELEASE);
  }
  return h;
}

CRefPtr<CEnvMgr> CEnvMgr::GetInstance() VN_THROWS(syncExp, abi::__forced_unwind&) {
  Holder* h = GetHolder();
  CAutoLock<> l(h->m_lock);
  return h->m_ptrMgr;
}

void CEnvMgr::SetInstance(const CRefPtr<CEnvMgr>& mgr) VN_THROWS(syncExp, abi::__forced_unwind&) {
  Holder* h = GetHolder();
  CAutoLock<> l(h->m_lock);
  if (mgr.get() == h->m_ptrMgr.get()) return;
  h->m_ptrMgr = mgr;   // the old manager's last release destroys it here
}

bool CEnvMgr::IsModifiedStatic() VN_THROWS(syncExp, abi::__forced_unwind&) {
  Holder* h = GetHolder();
  CAutoLock<> l(h->m_lock);
  return h->m_ptrMgr && h->m_ptrMgr->m_bModified == 1;
}

namespace {
CRefPtr<CEnvMgr> CurrentCopy() {
  CEnvMgr::Holder* h = CEnvMgr::GetHolder();
  CAutoLock<> l(h->m_lock);
  return h->m_ptrMgr;
}

// One change of the store list under its lock: false when no store is
// open or the change fails (a cancellation goes on).
template <class F>
bool StoreChange(FAST_PCLOCK& lock, const stringEx& storePath, F change) {
  try {
    CAutoLock<> l(lock);
    if (storePath.empty()) return false;
    return change();
  } catch (...) {
    RethrowIfCancel();
    return false;
  }
}
}  // namespace

void CEnvMgr::ExpandInPlace(stringEx& text) {
  CRefPtr<CEnvMgr> mgr = CurrentCopy();
  if (!mgr) {
    text = ExpandEnvStrings(text);
    return;
  }
  text.make_own();
  mgr->_ExpandOwn(text);
}

void CEnvMgr::SetVar(const stringEx& name, const stringEx& value) {
  Holder* h = GetHolder();
  CAutoLock<> l(h->m_lock);
  if (!h->m_ptrMgr) return;
  h->m_ptrMgr->m_pKeyVars->WriteValue(name, value, false);
  h->m_ptrMgr->_SetModified();
}

bool CEnvMgr::AddVar(const stringEx& name, const stringEx& value) {
  Holder* h = GetHolder();
  CAutoLock<> l(h->m_lock);
  if (!h->m_ptrMgr) return false;
  if (h->m_ptrMgr->m_pKeyVars->ValueExists(name)) return false;
  h->m_ptrMgr->m_pKeyVars->WriteValue(name, value, false);
  h->m_ptrMgr->_SetModified();
  return true;
}

stringEx CEnvMgr::GetVar(const stringEx& name) {
  Holder* h = GetHolder();
  CAutoLock<> l(h->m_lock);
  if (!h->m_ptrMgr) return g_emptyStringEx;
  stringEx out;
  h->m_ptrMgr->m_pKeyVars->ReadValue(name, out, g_emptyStringEx, false, true);
  return out;
}

void CEnvMgr::RemoveVar(const stringEx& name) {
  Holder* h = GetHolder();
  CAutoLock<> l(h->m_lock);
  if (!h->m_ptrMgr) return;
  h->m_ptrMgr->m_pKeyVars->DeleteValue(name);
  h->m_ptrMgr->_SetModified();
}

// ---------------------------------------------------------------------------
// The store of temporary paths
// ---------------------------------------------------------------------------
namespace {

// A store file's place, seen without following a link there.
enum StoreFileState { kFileAbsent, kFileOwn, kFileForeign, kFileUnreadable };

// Closes a descriptor when it goes.
class FdHold {
 public:
  explicit FdHold(int fd = -1) : m_fd(fd) {}
  ~FdHold() {
    if (m_fd >= 0) close(m_fd);
  }
  int Get() const { return m_fd; }
  void Reset(int fd) {
    if (m_fd >= 0) close(m_fd);
    m_fd = fd;
  }
  int Release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  FdHold(const FdHold&) = delete;
  FdHold& operator=(const FdHold&) = delete;
  int m_fd;
};

// A NUL would end the path where the system reads it: such a path names
// nothing, and is refused wherever it comes in (EINVAL), never cut.
bool HoldsNul(const stringEx& path) {
  return !path.empty() && memchr(path.data(), 0, path.size()) != nullptr;
}

// The folders of an absolute path, opened one after another from "/"
// without following a link: a name made a link by someone who may write
// one of the folders can not lead the work elsewhere. Each is held by its
// place only (O_PATH), as the files module's walk holds them: the way
// needs the right to search a folder, not to list it, as open(2) of the
// file would. The descriptor of the last folder (good for the *at calls
// and fstat, not for reading or changing the folder itself), or -1 with
// errno: ELOOP for a link among them, ENOENT for a missing one (made first
// when create is set), EINVAL for a path that is not absolute, holds "."
// or ".." or a NUL. last gets the final name.
int OpenFolderChain(const stringEx& path, bool create, stringEx& last) {
  if (path.empty() || path[0] != '/' || HoldsNul(path)) {
    errno = EINVAL;
    return -1;
  }
  FdHold dir(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() < 0) return -1;
  size_t pos = 1;
  for (;;) {
    while (pos < path.size() && path[pos] == '/') ++pos;
    size_t end = path.find('/', pos);
    if (end == npos) end = path.size();
    stringEx name = path.substr(pos, end - pos);
    size_t next = end;
    while (next < path.size() && path[next] == '/') ++next;
    if (name == "." || name == "..") {
      errno = EINVAL;
      return -1;
    }
    if (next >= path.size()) {   // the final name
      last = name;
      if (name.empty()) {
        errno = EINVAL;
        return -1;
      }
      return dir.Release();
    }
    struct stat st;
    if (fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !create) return -1;
      if (mkdirat(dir.Get(), name.c_str(), 0777) != 0 && errno != EEXIST) return -1;
    } else if (S_ISLNK(st.st_mode)) {
      errno = ELOOP;
      return -1;
    }
    int fd = openat(dir.Get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    dir.Reset(fd);
    pos = next;
  }
}

// Why a file at a store's place is not the caller's own store: a link (the
// store never makes one), another user's file, or one that others may
// write; null when it is.
const char* ForeignReason(const struct stat& st, bool forReading) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != geteuid()) return "owned by another user";
  if (forReading && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by others";
  return nullptr;
}

StoreFileState ProbeForSave(int dir, const stringEx& name) {
  struct stat st;
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? kFileAbsent : kFileForeign;
  return ForeignReason(st, false) ? kFileForeign : kFileOwn;
}

// Reads a store file without following a link; why is set when the file is
// there but not the caller's own, or the caller's but cannot be read whole
// (kFileUnreadable, err set where the system gave a cause).
StoreFileState ReadStoreFile(int dir, const stringEx& name, byteEx& image, const char*& why,
                             int& err) {
  why = nullptr;
  err = 0;
  const int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    struct stat st;
    if (err == ENOENT) return kFileAbsent;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      why = ForeignReason(st, true);
      if (why) return kFileForeign;
    } else if (errno == ENOENT) {
      return kFileAbsent;   // gone meanwhile
    }
    why = "cannot be opened";
    return kFileUnreadable;
  }
  struct stat st;
  StoreFileState state = kFileAbsent;
  if (fstat(fd, &st) == 0) {
    why = ForeignReason(st, true);
    state = why ? kFileForeign : kFileOwn;
  } else {
    err = errno;
    why = "cannot be examined";
    state = kFileUnreadable;
  }
  if (state == kFileOwn) {
    try {
      // Read to the end the file reports, one byte of room past its size: a
      // failed read is no end of the file, and a file that grows while it
      // is read is no whole list either; both count as unreadable.
      image.resize(size_t(st.st_size) + 1);
      size_t got = 0;
      for (;;) {
        if (got == image.size()) {
          state = kFileUnreadable;
          why = "grew while it was read";
          break;
        }
        const ssize_t r = RetryInterrupted(
            [&] { return read(fd, image.get_buffer() + got, image.size() - got); });
        if (r == 0) break;
        if (r < 0) {
          state = kFileUnreadable;
          why = "cannot be read";
          err = errno;
          break;
        }
        got += size_t(r);
      }
      image.resize(state == kFileOwn ? got : 0);
    } catch (...) {
      close(fd);
      throw;
    }
  }
  close(fd);
  return state;
}

void StoreStep(const char* what) {
  if (IMPL::g_pfnStoreStep) IMPL::g_pfnStoreStep(what);
}

// Writes image to a file of the library's own made beside name in dir
// (never through a link, never over a file; see files/own_file_internal.h), and
// gives it name only when it is whole and on the disk, never replacing
// anything there: a save cut short leaves no part of a store under its
// name for an open to refuse. made gets its status. With old (the file it replaces) >= 0, the new
// file is born 0600, so that no one else opens it on its way, then takes
// old's group, extended attributes and mode, and only then the bytes. A
// group or an attribute that cannot be kept fails the save, so the old file
// stays as it was (there is no writing in place here to fall back on). A
// first store has no mode to keep: it is born with its final one.
// Each call on the store's files and folder waits on no other party: one
// interrupted is made again a bounded number of times (RetryInterrupted), so
// that a run of signals fails the save, the old store kept, rather than hang
// it.
// Renames own to name in dir unless name is taken; a file system that
// cannot refuse in the rename gets a hard link and the removal of own.
bool GiveNameIfFree(int dir, const stringEx& own, const stringEx& name) {
  if (RetryInterrupted([&] {
        return renameat2(dir, own.c_str(), dir, name.c_str(), RENAME_NOREPLACE);
      }) == 0)
    return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (linkat(dir, own.c_str(), dir, name.c_str(), 0) != 0) return false;
  (void)unlinkat(dir, own.c_str(), 0);
  return true;
}

bool WriteNewStoreFile(int dir, const stringEx& name, const byteEx& image, int old,
                       struct stat& made, bool& ours) {
  ours = false;
  stringEx own;
  const int fd = IMPL::MakeOwnFileBeside(dir, name, O_WRONLY, own, made);
  if (fd < 0) return false;
  StoreStep("new file");
  size_t done = 0;
  struct stat st;
  IMPL::OwnShaped shaped;
  bool ok = old < 0 || (fstat(old, &st) == 0 &&
                        IMPL::ShapeOwnFile(old, st, fd, IMPL::OwnShape::kReplace, shaped) &&
                        shaped.groupKept && shaped.attrsKept);
  if (old >= 0) StoreStep("new file's mode");
  StoreStep("new file's bytes");
  while (ok && done < image.size()) {
    const ssize_t r =
        RetryInterrupted([&] { return write(fd, image.data() + done, image.size() - done); });
    if (r <= 0) ok = false;
    else done += size_t(r);
  }
  if (ok && old >= 0) ok = IMPL::FinishOwnFile(old, fd, IMPL::OwnShape::kReplace, shaped);
  // a first store has no mode to keep: the one it would be born with
  if (ok && old < 0 && fchmod(fd, 0644 & ~IMPL::CurrentUmask()) != 0) ok = false;
  if (RetryInterrupted([&] { return fsync(fd); }) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  if (ok && GiveNameIfFree(dir, own, name)) {
    ours = true;   // made now stands under name
    return true;
  }
  (void)IMPL::RemoveOwnAt(dir, own.c_str(), made);
  return false;
}

// Deletes name in dir, and when it is a folder everything in it, by the
// files module's walk: no link followed, a link removed itself.
bool RemoveAt(int dir, const char* name, const stringEx& shown) {
  try {
    IMPL::RemoveTreeAt(dir, name, shown);
    return true;
  } catch (...) {
    RethrowIfCancel();
    return false;
  }
}

// A purge deletes what the listed path names and nothing else: its folders
// are opened without following a link, so a folder that someone replaced
// with a link leads nowhere. True when the path is gone or names nothing.
bool RemoveListedPath(const stringEx& path) {
  stringEx last;
  FdHold dir(OpenFolderChain(path, false, last));
  if (dir.Get() < 0) return errno == ENOENT || errno == ENOTDIR;
  return RemoveAt(dir.Get(), last.c_str(), path);
}

// Deletes the folder that path names with everything in it, by the purge's
// walk (no link on the path followed); anything but a folder there, a link
// included, is left alone.
bool RemoveNamedFolder(const stringEx& path) {
  stringEx last;
  FdHold dir(OpenFolderChain(path, false, last));
  struct stat st;
  if (dir.Get() < 0 || fstatat(dir.Get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(st.st_mode))
    return false;
  return RemoveAt(dir.Get(), last.c_str(), path);
}

}  // namespace

// Every file step works in the store's folder as opened without following
// a link, so a folder of the path replaced with a link can not send the
// store elsewhere.
bool CEnvMgr::SaveStore(const stringEx& path, CFakeRegistry& key) VN_THROWS(abi::__forced_unwind&) {
  int step = 0;
  stringEx name, backup;
  FdHold dir;
  // the old file this call moved to the backup name, the new one it made
  struct stat moved = {}, made = {};
  bool madeHere = false;
  if (HoldsNul(path)) {
    errno = EINVAL;
    return false;
  }
  try {
    // the image of a copy, so that the key stays modified until the file
    // is written
    byteEx image;
    key.Clone(true).Save(image);
    dir.Reset(OpenFolderChain(path, true, name));
    if (dir.Get() < 0) return false;   // a link among the folders, or none to be made
    backup = name + g_strStoreBackupExt;
    const StoreFileState state = ProbeForSave(dir.Get(), name);
    if (state == kFileForeign) return false;   // a planted link or a foreign file
    if (state == kFileOwn) {
      if (unlinkat(dir.Get(), backup.c_str(), 0) != 0 && errno != ENOENT) return false;
      if (fstatat(dir.Get(), name.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0) return false;
      step = 1;
      if (RetryInterrupted([&] {
            return renameat(dir.Get(), name.c_str(), dir.Get(), backup.c_str());
          }) != 0)
        return false;
    }
    step = 2;
    FdHold old(state == kFileOwn ? openat(dir.Get(), backup.c_str(),
                                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                                 : -1);
    if ((state != kFileOwn || old.Get() >= 0) &&
        WriteNewStoreFile(dir.Get(), name, image, old.Get(), made, madeHere)) {
      byteEx written;
      key.Save(written);   // clears the modified flags
      step = 3;
      return IMPL::RemoveOwnAt(dir.Get(), backup.c_str(), moved);
    }
  } catch (...) {
    RethrowIfCancel();
  }
  if (step == 2) {
    // The write failed: the previous list comes back. Only what this call
    // made or moved is touched, by its device and inode: a file someone else
    // put under either name meanwhile stays, and then the previous list
    // stays in the backup, which the next open reads.
    struct stat now;
    if ((!madeHere || IMPL::RemoveOwnAt(dir.Get(), name.c_str(), made)) &&
        fstatat(dir.Get(), backup.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == moved.st_dev && now.st_ino == moved.st_ino)
      (void)RetryInterrupted([&] {
        return renameat2(dir.Get(), backup.c_str(), dir.Get(), name.c_str(), RENAME_NOREPLACE);
      });
  }
  return false;
}

bool CEnvMgr::PurgeEntries(CFakeRegistry& key) VN_THROWS(abi::__forced_unwind&) {
  try {
    key.Lock();
  } catch (...) {
    RethrowIfCancel();
    return false;
  }
  bool result = true;
  try {
    CFakeRegistry::ValueCursor cursor;
    stringEx name;
    const stringEx sep(kRetrySeparator);
    while (key.NextValue(cursor, name)) {
      if (key.GetValueType(name) != T_STRING) continue;
      stringEx text;
      key.ReadValue(name, text, true);
      uint32_t count = uint32_t(text.Field(sep, 1).ToUInt64(0, npos, 10));
      const stringEx path = text.CutField(sep, 0);
      bool failed = false;
      try {
        // a path the system cannot be handed names nothing it could delete
        if (!HoldsNul(path) && RemoveListedPath(path)) {
          key.DeleteValue(name);
        } else {
          failed = true;
        }
      } catch (...) {
        RethrowIfCancel();
        failed = true;
      }
      if (!failed) continue;
      ++count;
      if (count > kMaxPurgeFailures) {
        key.DeleteValue(name);   // given up: the path stays
      } else {
        stringEx entry(path);
        entry.append(sep).AppendUInt(count, 10);
        key.WriteValue(name, entry, false);
      }
      result = false;
    }
  } catch (...) {
    RethrowIfCancel();
    result = false;
  }
  try {
    key.Unlock();
  } catch (...) {
    RethrowIfCancel();
  }
  return result;
}

namespace {
[[noreturn]] void ThrowNulPath(const char* where, const stringEx& path) {
  throw regExp(CExpMsg(where, "refused store file")
                   .Add("file name", path)
                   .Add("reason", "the path holds a NUL")
                   .AddSysError(EINVAL)
                   .Str(),
               CEnvMgr::kStoreRefused);
}

// An entry holding a NUL names no path the purge could delete.
bool RefusedNul(const stringEx& path) {
  if (!HoldsNul(path)) return false;
  errno = EINVAL;
  return true;
}
}  // namespace

void CEnvMgr::OpenStore(const stringEx& path) {
  // A path refused, or one that cannot be expanded or made absolute, is
  // not kept: the store stays closed.
  m_strStorePath.clear();
  stringEx full(path);
  full.make_own();
  if (HoldsNul(full)) ThrowNulPath("CEnvMgr::OpenStore", full);
  _ExpandOwn(full);
  if (full.empty()) return;
  if (HoldsNul(full)) ThrowNulPath("CEnvMgr::OpenStore", full);
  CDir::ConvToFullPath(full);
  if (full.empty()) return;
  m_strStorePath = full;

  CAutoLock<> l(m_lockStore);
  const stringEx backup = m_strStorePath + g_strStoreBackupExt;

  // The folders are opened without following a link: a store behind a
  // link is refused, as a linked store file is.
  stringEx name;
  FdHold dir(OpenFolderChain(m_strStorePath, false, name));
  if (dir.Get() < 0 && errno == ELOOP) {
    const stringEx file = m_strStorePath;
    m_strStorePath.clear();   // the store stays closed
    throw regExp(CExpMsg("CEnvMgr::OpenStore", "refused store file")
                     .Add("file name", file)
                     .Add("reason", "a folder of its path is a symbolic link")
                     .Str(),
                 kStoreRefused);
  }
  // Only a folder that is not there holds no store: one that cannot be
  // looked up (not searchable, EIO) may hold a list, and nothing is known.
  if (dir.Get() < 0 && errno != ENOENT && errno != ENOTDIR && errno != EINVAL) {
    const int err = errno;
    const stringEx file = m_strStorePath;
    m_strStorePath.clear();   // the store stays closed
    throw regExp(CExpMsg("CEnvMgr::OpenStore", "refused store file")
                     .Add("file name", file)
                     .Add("reason", "a folder of its path cannot be looked up")
                     .AddSysError(err)
                     .Str(),
                 kStoreRefused);
  }
  const stringEx backupName = name + g_strStoreBackupExt;

  // Both files are read and parsed before anything they list is touched; a
  // file that someone else could have planted or changed is refused whole,
  // and so is one that cannot be read or parsed: its entries are not known,
  // so neither it nor the other file may be purged, replaced or deleted.
  byteEx images[2];
  CFakeRegistry lists[2];
  bool present[2] = {false, false};
  const stringEx* files[2] = {&backup, &m_strStorePath};
  const stringEx* names[2] = {&backupName, &name};
  for (int f = 0; f < 2 && dir.Get() >= 0; ++f) {
    const char* why = nullptr;
    int err = 0;
    StoreFileState state = kFileUnreadable;
    try {
      state = ReadStoreFile(dir.Get(), *names[f], images[f], why, err);
    } catch (...) {
      RethrowIfCancel();
      why = "cannot be read";
    }
    if (state == kFileOwn) {
      try {
        lists[f].Open(images[f]);
      } catch (...) {
        RethrowIfCancel();
        state = kFileUnreadable;
        why = "cannot be parsed";
      }
    }
    if (state == kFileForeign || state == kFileUnreadable) {
      const stringEx file = *files[f];
      m_strStorePath.clear();   // the store stays closed
      CExpMsg m("CEnvMgr::OpenStore", "refused store file");
      m.Add("file name", file).Add("reason", why ? why : "cannot be examined");
      if (err) m.AddSysError(err);
      throw regExp(m.Str(), kStoreRefused);
    }
    present[f] = state == kFileOwn;
  }

  // A backup is the list before an interrupted save, the store file (when
  // it was written whole) the newer one: their entries are merged, the
  // newer text winning, and purged once.
  try {
    CFakeRegistry list;
    for (int f = 0; f < 2; ++f)
      if (present[f]) list.Merge(lists[f], true, true);
    if (present[0] || present[1]) {
      PurgeEntries(list);
      if (list.GetSubkeyCount() != 0 || list.GetValueCount() != 0) {
        m_pKeyStore->Merge(list, true, true);
        SaveStore(m_strStorePath, *m_pKeyStore);   // also drops the backup
      } else {
        (void)unlinkat(dir.Get(), backupName.c_str(), 0);
        (void)unlinkat(dir.Get(), name.c_str(), 0);
      }
    }
  } catch (...) {
    RethrowIfCancel();
    try {
      m_pKeyStore->Reset();
    } catch (...) {
      RethrowIfCancel();
    }
  }
}

bool CEnvMgr::AddStoreEntry(const stringEx& path) VN_THROWS(abi::__forced_unwind&) {
  if (RefusedNul(path)) return false;
  return StoreChange(m_lockStore, m_strStorePath, [&] {
    stringEx full(path);
    full.make_own();
    _ExpandOwn(full);
    if (RefusedNul(full)) return false;
    CDir::ConvToFullPath(full);
    m_pKeyStore->WriteValue(path, full, false);
    return SaveStore(m_strStorePath, *m_pKeyStore);
  });
}

bool CEnvMgr::RemoveStoreEntry(const stringEx& path, bool save) VN_THROWS(abi::__forced_unwind&) {
  if (RefusedNul(path)) return false;
  return StoreChange(m_lockStore, m_strStorePath, [&] {
    if (!m_pKeyStore->ValueExists(path)) return true;
    m_pKeyStore->DeleteValue(path);
    return save ? SaveStore(m_strStorePath, *m_pKeyStore) : true;
  });
}

bool CEnvMgr::PurgeStore() VN_THROWS(abi::__forced_unwind&) {
  return StoreChange(m_lockStore, m_strStorePath, [this] {
    if (m_pKeyStore->GetSubkeyCount() == 0 && m_pKeyStore->GetValueCount() == 0) return true;
    if (PurgeEntries(*m_pKeyStore)) {
      CDir::RemoveFileFull(m_strStorePath, true);
      return true;
    }
    SaveStore(m_strStorePath, *m_pKeyStore);
    return false;
  });
}

bool CEnvMgr::AddStoreEntryStatic(const stringEx& path) {
  CRefPtr<CEnvMgr> mgr = CurrentCopy();
  return mgr ? mgr->AddStoreEntry(path) : false;
}

bool CEnvMgr::RemoveStoreEntryStatic(const stringEx& path, bool save) {
  CRefPtr<CEnvMgr> mgr = CurrentCopy();
  return mgr ? mgr->RemoveStoreEntry(path, save) : false;
}

bool CEnvMgr::PurgeStoreStatic() {
  CRefPtr<CEnvMgr> mgr = CurrentCopy();
  return mgr ? mgr->PurgeStore() : false;
}

// ---------------------------------------------------------------------------
// Temporary files
// ---------------------------------------------------------------------------
stringEx CEnvMgr::GetStoreDir() VN_THROWS(abi::__forced_unwind&) {
  try {
    CAutoLock<> l(m_lockStoreDir);
    if (m_strStoreDir.empty()) {
      try {
        m_strStoreDir = CDir::GetTempDir();
      } catch (...) {
        RethrowIfCancel();
        m_strStoreDir = "./tmp";
      }
      try {
        CDir::ConvToFullPath(m_strStoreDir);
      } catch (...) {
        RethrowIfCancel();
      }
    }
    return m_strStoreDir;
  } catch (...) {
    RethrowIfCancel();
    return m_strStoreDir;
  }
}

void CEnvMgr::SetStoreDir(const stringEx& folder, bool removeNow) VN_THROWS(abi::__forced_unwind&) {
  try {
    CAutoLock<> l(m_lockStoreDir);
    m_strStoreDir = folder;
    if (m_strStoreDir.empty()) {
      GetStoreDir();
      return;
    }
    m_strStoreDir.make_own();
    // a NUL (EINVAL), also one a variable put in, or a variable that cannot
    // be read: the default takes over and nothing is deleted
    bool nul = HoldsNul(m_strStoreDir), unread = false;
    if (!nul) {
      try {
        _ExpandOwn(m_strStoreDir);
        nul = HoldsNul(m_strStoreDir);
      } catch (...) {
        RethrowIfCancel();
        unread = true;
      }
    }
    if (nul || unread) {
      m_strStoreDir = stringEx();
      GetStoreDir();
      if (nul) errno = EINVAL;
      return;
    }
    if (m_strStoreDir.empty()) return;
    try {
      CDir::ConvToFullPath(m_strStoreDir);
    } catch (...) {
      RethrowIfCancel();
    }
    if (removeNow) {
      stringEx path(m_strStoreDir);
      while (path.size() > 1 && path[path.size() - 1] == '/') path.erase(path.size() - 1);
      (void)RemoveNamedFolder(path);
    }
  } catch (...) {
    RethrowIfCancel();
  }
}

bool CEnvMgr::CreateTempFile(CSysFile& file, uint32_t access, uint32_t extra)
    VN_THROWS(abi::__forced_unwind&) {
  CDir dir;
  try {
    CAutoLock<> l(m_lockStoreDir);
    file.Close();
    if (m_strStoreDir.empty()) GetStoreDir();
    dir.Open(m_strStoreDir, true);
  } catch (...) {
    RethrowIfCancel();
    return false;
  }
  for (uint32_t attempt = 0; attempt < kTempFileAttempts; ++attempt) {
    try {
      const stringEx name = dir.GenTempFileName();
      if (name.empty()) return false;
      file.Open(name, access, O_CREAT | O_EXCL, kShareExclusive, 0, extra);
      return true;
    } catch (...) {
      RethrowIfCancel();
    }
  }
  return false;
}

bool CEnvMgr::CreateTempFileStatic(CSysFile& file, uint32_t access, uint32_t extra) {
  CRefPtr<CEnvMgr> mgr = CurrentCopy();
  return mgr ? mgr->CreateTempFile(file, access, extra) : false;
}

}  // namespace Vorn
