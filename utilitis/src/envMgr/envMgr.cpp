// The environment manager: variables and their expansion, the current
// manager, the store of temporary paths and the temporary files.
#include "strings/strings.h"
#include "time/time.h"
#include "registry/registry.h"
#include "envMgr/envMgr.h"

#include <fcntl.h>

#include <algorithm>

#include "env/env.h"
#include "files/files.h"
#include "sysinfo/sysinfo.h"

namespace Vorn {

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------
namespace IMPL {
void EnvMgrFirstInit() VN_NOTHROW {
  g_lockGlobalInit();
  GetSysInfo();
}
}  // namespace IMPL

const stringEx g_strStoreBackupExt = stringEx::attach(".trs");
const char* const CEnvMgr::kRetrySeparator = "//\\\\";
const uint32_t CEnvMgr::kMaxPurgeFailures;
const uint32_t CEnvMgr::kTempFileAttempts;
const uint32_t CEnvMgr::kMaxExpandPasses;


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
        m_nLimit(limit), m_nDelimiters(delimiters) {}
  ~CEnvStrMatchCmd() {}

  int32_t Match(const stringEx& name, stringEx& out) override {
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
};

void ExpandVarsPasses(stringEx& text, CEnvMgr* mgr, const stringEx& prefix,
                      const stringEx& suffix, uint32_t depth, size_t limit) {
  for (; depth < CEnvMgr::kMaxExpandPasses; ++depth) {
    CEnvStrMatchCmd cmd(mgr, text.size(), limit, prefix.size() + suffix.size());
    text.ExpandTokens(prefix, suffix, cmd, true);
    if (!cmd.m_bExpanded || cmd.m_bStopped) break;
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

}  // namespace

CEnvMgr::Holder* CEnvMgr::GetHolder() VN_THROWS(syncExp, abi::__forced_unwind&) {
  static CHolderOwner s_owner;
  Holder* h = __atomic_load_n(&s_owner.m_p, __ATOMIC_ACQUIRE);
  if (h) return h;
  CAutoLock<> l(g_lockGlobalInit());
  h = __atomic_load_n(&s_owner.m_p, __ATOMIC_ACQUIRE);
  if (!h) {
    h = new Holder();
    __atomic_store_n(&s_owner.m_p, h, __ATOMIC_RELEASE);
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
bool CEnvMgr::SaveStore(const stringEx& path, CFakeRegistry& key) VN_THROWS(abi::__forced_unwind&) {
  int step = 0;
  stringEx backup;
  try {
    backup = path + g_strStoreBackupExt;
    if (CDir::IsFile(path)) {
      CDir::RemoveFileFull(backup, true);
      step = 1;
      CDir::TransferFileFull(path, backup, false, true);
    }
    step = 2;
    key.Save(path, 0);
    step = 3;
    CDir::RemoveFileFull(backup, false);
    return true;
  } catch (...) {
    RethrowIfCancel();
  }
  if (step == 2) {
    // the write failed: the previous list comes back
    try {
      CDir::RemoveFileFull(path, true);
      CDir::TransferFileFull(backup, path, true, true);
    } catch (...) {
      RethrowIfCancel();
    }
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
        if (CDir::IsFile(path)) {
          CDir::RemoveFileFull(path, false);
        } else if (CDir::IsDir(path)) {
          CDir::RemoveDir(path, true, true);
        }
        key.DeleteValue(name);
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

void CEnvMgr::OpenStore(const stringEx& path) {
  m_strStorePath = path;
  m_strStorePath.make_own();
  _ExpandOwn(m_strStorePath);
  if (m_strStorePath.empty()) return;
  CDir::ConvToFullPath(m_strStorePath);
  if (m_strStorePath.empty()) return;

  CAutoLock<> l(m_lockStore);
  const stringEx backup = m_strStorePath + g_strStoreBackupExt;
  CFakeRegistry temp;

  // Reads a left-over list file into temp, unbound from the file; true when
  // purging it wrote it back empty and removed it: nothing is left to merge.
  auto readList = [&temp](const stringEx& file) -> bool {
    try {
      if (CDir::IsFile(file)) {
        temp.Open(file, 0);
        if (PurgeEntries(temp)) {
          temp.Reset();   // writes the purged list back first
          CDir::RemoveFileFull(file, false);
          return true;
        }
        temp.SetFilePath(g_emptyStringEx);
      }
    } catch (...) {
      RethrowIfCancel();
      try {
        temp.SetFilePath(g_emptyStringEx);
        temp.Reset();
      } catch (...) {
        RethrowIfCancel();
      }
    }
    return false;
  };
  // Drops the list file and merges what temp holds into the store, saved.
  auto mergeList = [this, &temp](const stringEx& file, bool clearTemp) {
    try {
      CDir::RemoveFileFull(file, true);
      if (temp.GetSubkeyCount() != 0 || temp.GetValueCount() != 0) {
        m_pKeyStore->Merge(temp, true, true);
        SaveStore(m_strStorePath, *m_pKeyStore);
        if (clearTemp) temp.Reset();
      }
    } catch (...) {
      RethrowIfCancel();
      try {
        m_pKeyStore->Reset();
        if (clearTemp) temp.Reset();
      } catch (...) {
        RethrowIfCancel();
      }
    }
  };

  // a backup left by an interrupted save is the last complete list
  if (!readList(backup)) mergeList(backup, true);
  // the store file itself
  if (!readList(m_strStorePath)) mergeList(m_strStorePath, false);
}

bool CEnvMgr::AddStoreEntry(const stringEx& path) VN_THROWS(abi::__forced_unwind&) {
  return StoreChange(m_lockStore, m_strStorePath, [&] {
    stringEx full(path);
    full.make_own();
    _ExpandOwn(full);
    CDir::ConvToFullPath(full);
    m_pKeyStore->WriteValue(path, full, false);
    return SaveStore(m_strStorePath, *m_pKeyStore);
  });
}

bool CEnvMgr::RemoveStoreEntry(const stringEx& path, bool save) VN_THROWS(abi::__forced_unwind&) {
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
    try {
      _ExpandOwn(m_strStoreDir);
    } catch (...) {
      RethrowIfCancel();
      // a variable that cannot be read: the default takes over
      m_strStoreDir = stringEx();
      GetStoreDir();
      return;
    }
    if (m_strStoreDir.empty()) return;
    try {
      CDir::ConvToFullPath(m_strStoreDir);
    } catch (...) {
      RethrowIfCancel();
    }
    if (removeNow) {
      try {
        CDir::RemoveDir(m_strStoreDir, true, true);
      } catch (...) {
        RethrowIfCancel();
      }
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
