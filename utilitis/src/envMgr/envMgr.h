// Environment store.
//
//   EnvMgrInit        counting initialiser, one per including unit, after
//                     CErrHandlerInit, CLimitsInit and CTimeInit; the first
//                     construction builds g_lockGlobalInit and the CSysInfo
//                     singleton, so both exist before main (envmgr_init.h)
//   start-up order    startup.cpp: the library's initialisers, in order,
//                     ahead of every other static object of the library
//   CEnvMgr           a program's own text variables, expanded inside other
//                     texts between a prefix and a suffix (names the manager
//                     does not hold come from the process environment), and
//                     a store of temporary paths to delete, saved in a file
//                     and purged when a later manager opens that file:
//     variables         WriteValue, RemoveValue, Expand, ExpandVars
//     current manager   GetHolder, GetInstance, SetInstance,
//                       IsModifiedStatic, ExpandInPlace; SetVar, AddVar,
//                       GetVar, RemoveVar on the current manager
//     store             OpenStore, AddStoreEntry, RemoveStoreEntry,
//                       PurgeStore, SaveStore, PurgeEntries; the static
//                       twins ...Static act on the current manager
//     temporary files   SetStoreDir, GetStoreDir, CreateTempFile(Static)
//
// Lock order: g_lockGlobalInit (only while the holder is made), the holder
// lock, then a manager's store or store-directory lock, then registry key
// locks.
#ifndef VORN_ENVMGR_ENVMGR_H
#define VORN_ENVMGR_ENVMGR_H

#include <stdint.h>

#include "strings/exspec.h"
#include "strings/strings.h"
#include "time/time.h"
#include "sync/sync.h"
#include "envMgr/envmgr_init.h"

namespace Vorn {

class CFakeRegistry;   // registry/registry.h
class CSysFile;        // files/files.h

// Suffix of the store's backup file, ".trs" (borrowed, owns no memory).
extern const stringEx g_strStoreBackupExt;

class CEnvMgr {
 public:
  // The current manager of the process (one holder, made on first use).
  struct Holder {
    CRefPtr<CEnvMgr> m_ptrMgr;
    FAST_PCLOCK m_lock;
  };

  // Store entries: path, then after failed purges the separator and the
  // failure count; the entry is given up after kMaxPurgeFailures.
  static const char* const kRetrySeparator;   // "//\\"
  static const uint32_t kMaxPurgeFailures = 99;
  static const uint32_t kTempFileAttempts = 32;
  // Passes of the variable expansion of one call. A text grows to at most
  // kEnvExpandLimit characters (env/env.h; its own length when larger), so
  // that variables referring to themselves cannot exhaust memory.
  static const uint32_t kMaxExpandPasses = 64;
  // regExp code of OpenStore refusing a store or backup file that is a
  // link, that another user owns, that others may write or that cannot be
  // read or parsed: the registry's kRegErrOpen (this header stays below registry.h).
  static const uint32_t kStoreRefused = 4;

  // A reference is prefix + name + suffix; either empty makes none.
  CEnvMgr(const stringEx& prefix, const stringEx& suffix);
  // Variables: a deep copy of key (values and subkeys), bound to no file.
  CEnvMgr(const CFakeRegistry& key, const stringEx& prefix, const stringEx& suffix);
  // Saves a modified store to the store path first; reports nothing.
  ~CEnvMgr() VN_DTOR_THROWS;

  // ---- variables (names ignore case) ----
  void WriteValue(const stringEx& name, const stringEx& value);
  void RemoveValue(const stringEx& name);
  void Expand(stringEx& text);
  static void ExpandVars(stringEx& text, CEnvMgr* mgr, const stringEx& prefix,
                         const stringEx& suffix, const stringEx& lead,
                         const stringEx& doubleLead, uint32_t depth);

  // ---- current manager ----
  static Holder* GetHolder() VN_THROWS(syncExp, abi::__forced_unwind&);
  static CRefPtr<CEnvMgr> GetInstance() VN_THROWS(syncExp, abi::__forced_unwind&);
  // An empty handle clears it; the replaced manager may be destroyed here.
  static void SetInstance(const CRefPtr<CEnvMgr>& mgr)
      VN_THROWS(syncExp, abi::__forced_unwind&);
  static bool IsModifiedStatic() VN_THROWS(syncExp, abi::__forced_unwind&);
  // Through the current manager, else from the process environment only.
  static void ExpandInPlace(stringEx& text);
  // Without a current manager: nothing, false, or an empty string.
  static void SetVar(const stringEx& name, const stringEx& value);
  static bool AddVar(const stringEx& name, const stringEx& value);
  static stringEx GetVar(const stringEx& name);
  static void RemoveVar(const stringEx& name);

  // ---- store of temporary paths ----
  // Expands and normalises the path, then deletes what the file and a
  // backup left by an interrupted save list (merged, the file's entries
  // winning); survivors stay listed. A store or backup file that is a link,
  // another user's or writable by others, or that cannot be read whole (a
  // failed open or read, a size that grows while it is read) or parsed (a
  // file cut short or damaged, even with a backup beside it), is refused
  // (regExp kStoreRefused) before anything is deleted, and the store stays
  // closed: such a file is never deleted, nor its entries taken as gone.
  // So is a store whose folder cannot be looked up (a folder of its path
  // not searchable, EIO: only one that is not there holds no store). The
  // folders of the path need the right to be searched, not to be listed:
  // the store opens and saves where every folder of its path may be
  // searched and none is a symbolic link.
  // A path holding a NUL, as given or expanded, is refused the same way
  // (EINVAL), never cut; a path refused or not expanded is not kept.
  void OpenStore(const stringEx& path);
  // The instance operations report every failure as false. An entry
  // holding a NUL, as given or (AddStoreEntry) expanded, is refused (false,
  // errno EINVAL), never cut, and the store is left as it was.
  bool AddStoreEntry(const stringEx& path) VN_THROWS(abi::__forced_unwind&);
  bool RemoveStoreEntry(const stringEx& path, bool save) VN_THROWS(abi::__forced_unwind&);
  bool PurgeStore() VN_THROWS(abi::__forced_unwind&);
  static bool AddStoreEntryStatic(const stringEx& path);
  static bool RemoveStoreEntryStatic(const stringEx& path, bool save);
  static bool PurgeStoreStatic();
  // The key's image at path; the previous file is kept as path + ".trs"
  // until the new one is written. Never writes through a link or over
  // another user's file; the key stays modified unless the file was saved.
  // A path holding a NUL is refused (false, errno EINVAL), never cut.
  static bool SaveStore(const stringEx& path, CFakeRegistry& key)
      VN_THROWS(abi::__forced_unwind&);
  // Deletes what the key lists; true when every deletion succeeded. A
  // listed path holding a NUL names nothing it may delete: it counts as a
  // failed deletion.
  static bool PurgeEntries(CFakeRegistry& key) VN_THROWS(abi::__forced_unwind&);

  // ---- temporary files ----
  // "vn" + hex digits + ".tmp" in the store directory, created new with
  // mode 0 under an exclusive lock; the file is not entered in the store.
  bool CreateTempFile(CSysFile& file, uint32_t access, uint32_t extra)
      VN_THROWS(abi::__forced_unwind&);
  static bool CreateTempFileStatic(CSysFile& file, uint32_t access, uint32_t extra);
  // Empty: back to the default. removeNow deletes the named folder tree.
  // A folder holding a NUL, as given or expanded, is refused (errno EINVAL),
  // never cut: the default takes over and nothing is deleted.
  void SetStoreDir(const stringEx& folder, bool removeNow) VN_THROWS(abi::__forced_unwind&);
  // The temporary folder (or "./tmp") made absolute, until set otherwise.
  stringEx GetStoreDir() VN_THROWS(abi::__forced_unwind&);

  // ---- state ----
  const stringEx& GetPrefix() const VN_NOTHROW { return m_strPrefix; }
  const stringEx& GetSuffix() const VN_NOTHROW { return m_strSuffix; }
  CFakeRegistry& GetVarsKey() VN_NOTHROW { return *m_pKeyVars; }
  CFakeRegistry& GetStoreKey() VN_NOTHROW { return *m_pKeyStore; }
  stringEx GetStorePath();
  bool IsModified() const VN_NOTHROW { return __atomic_load_n(&m_bModified, __ATOMIC_ACQUIRE) == 1; }

 private:
  CEnvMgr(const CEnvMgr&) = delete;
  CEnvMgr& operator=(const CEnvMgr&) = delete;
  void _Init();
  // Both constructors: takes vars, makes the store key, then _Init; on a
  // failure both keys are freed.
  void _Build(CFakeRegistry* vars);
  void _SetModified() VN_NOTHROW { __atomic_exchange_n(&m_bModified, 1u, __ATOMIC_SEQ_CST); }
  void _ExpandOwn(stringEx& text) {
    ExpandVars(text, this, m_strPrefix, m_strSuffix, m_strLead, m_strDoubleLead, 0);
  }

  // The keys are held through pointers so that this header need not pull
  // in the registry.
  CFakeRegistry* m_pKeyVars;
  stringEx m_strPrefix;
  stringEx m_strSuffix;
  stringEx m_strLead;
  stringEx m_strDoubleLead;
  uint32_t m_bModified;
  stringEx m_strStorePath;
  CFakeRegistry* m_pKeyStore;
  FAST_PCLOCK m_lockStore;
  stringEx m_strStoreDir;
  FAST_PCLOCK m_lockStoreDir;
};

}  // namespace Vorn

#endif
