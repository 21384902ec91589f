// File-backed registry.
//
// Families, in the order of this header:
//   regExp              the registry's exception class and its codes
//   value types         T_NONE ... T_BOOL and their names
//   CFakeRegistry       counted handle to a shared key node:
//     key lock            Lock, Unlock, TryLock (recursive, per key)
//     handle life         copy, assignment, Close, Reset, Flush, IsModified,
//                         Clear, DeleteAllSubkeys
//     paths               SubkeyExists, ObtainSubkey, CreateSubkey,
//                         RemoveSubkey, LinkSubkey, CopySubkey, CopyFrom,
//                         Clone, Merge ("\" between names; names ignore
//                         the case of ASCII letters, in every locale alike)
//     writing values      WriteRawValue, WriteBinValue, WriteValue...,
//                         DeleteValue, DeleteAllValues, ValueExists
//     reading values      ReadValue / ReadValueEx (plain, with a default,
//                         at a subkey path), ReadRawValue, GetValueType
//     enumeration         counts, names by index, cursors, KeyInfo, the
//                         bound file path, the image size limit, IsEqual
//     search              EnumAll..., Find... (plain, wildcard, regex)
//     image               Save / Open: byte buffers, cursors, memory,
//                         streams, open files, paths ("FR" + ISXF fields)
//     text forms          ImportIni / ExportIni, ImportCsv / ExportCsv
//   CRegAutoLock        scoped guard over one key's lock
//   string sets         EncodeStringSet, DecodeStringSet, StringSetToMultiSz,
//                       MultiSzToStringSet
//   globals             g_strRegPathSep, g_nRegExpandMode, g_emptyStringSet,
//                       the "~" escape tables, g_globalRegistry
//   start-up            InitGlobalRegistry: the root key's counting
//                       initialiser, one per including unit (registry_init.h)
#ifndef VORN_REGISTRY_REGISTRY_H
#define VORN_REGISTRY_REGISTRY_H

#include "strings/exspec.h"
#include "strings/strings.h"
#include "sync/sync.h"
#include "time/time.h"
#include "registry/registry_init.h"

#include <stdint.h>

#include <list>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace Vorn {

class CSysFile;
class CByteIO;
class TDataSink;
class TDataSource;
class CCsvParser;
class CCsvWriter;

VN_DECLARE_EXP(regExp, syssrvExp);

// Names on one key path, and levels below the key where a tree walk starts
// (searches, copies, comparisons, images); teardown has no limit.
const uint32_t kRegMaxPathDepth = 512;

enum : uint32_t {
  kRegErrInvalid = 1,      // a handle without key, or a lock released by a non-holder
  kRegErrIndex = 2,        // index out of range
  kRegErrType = 3,         // invalid value type or image tag
  kRegErrOpen = 4,         // failed open or read of an image
  kRegErrSave = 5,         // failed save or write
  kRegErrNotEmpty = 8,     // removing a key with subkeys, not recursively
  kRegErrValue = 11,       // value missing or of another type
  kRegErrKeyInfo = 13,     // key information of a missing path
  kRegErrExport = 17,
  kRegErrImport = 18,
  kRegErrMissing = 19,     // no key on a path; GetValueType of no value
  kRegErrTooDeep = 20,     // a path or walked tree deeper than kRegMaxPathDepth
  kRegErrCycle = 21,       // a key that would be, or is, its own ancestor
  kRegErrSetEntry = 22     // a string-set entry with a NUL byte
};

// Value type numbers (ValueRec::m_nType).
enum : uint32_t {
  T_NONE = 0,
  T_STRING = 1,
  T_EXP_STR = 2,
  T_BLOB = 3,
  T_DWORD = 4,
  T_QWORD = 5,
  T_STRING_SET = 6,
  T_FLOAT8 = 7,
  T_BOOL = 8
};

// Order of both maps of a key: stringEx::CompareNoCase, which folds ASCII
// letters alone and in every locale alike, so that a file holds the same
// names wherever it is read; bytes above 0x7F keep their case.
// A file whose writer told apart names that differ in ASCII case alone
// (one that folded by the locale) holds twins that read as one name. Every
// form reads them alike (image, INI, CSV): twin subkeys merge, twins
// within them too, so neither loses a value; of two values of one name the
// later one's type and data stay (an import without overwrite keeps the
// first, as it keeps any value there); each keeps the spelling read first
// and its mark. No name that differs in more than ASCII case is joined,
// but for two stored names the system encoding reads as one (a raw "\xE9"
// and UTF-8 "\xC3\xA9" under Latin-1), which read as twins alike.
struct RegNameLess {
  bool operator()(const stringEx& a, const stringEx& b) const VN_NOTHROW {
    return a.CompareNoCase(b) < 0;
  }
};

typedef std::list<stringEx> RegStringList;
typedef std::vector<std::pair<stringEx, stringEx> > RegValuePaths;   // (key path, name)
typedef std::vector<stringEx> RegKeyPaths;

class CFakeRegistry {
 public:
  struct KeyNode;
  struct ValueRec {
    ValueRec() : m_nType(T_NONE) {}
    uint32_t m_nType;
    byteEx m_data;
    // Which texts of this value came in from a stored form as UTF-8 that
    // the system encoding cannot write, and so go out as they came: [0] the
    // name, [1 + i] the data's i-th text (a string's one, a string set's
    // entries). Empty when none did; a write of the data drops the marks of
    // its texts, a copy of the record carries them.
    std::vector<bool> m_vecKept;
  };
  typedef std::map<stringEx, ValueRec, RegNameLess> ValueMap;
  typedef std::map<stringEx, CFakeRegistry, RegNameLess> SubkeyMap;

  struct KeyInfo {
    uint32_t m_nSubkeys;
    uint32_t m_nMaxSubkeyLen;
    uint32_t m_nValues;
    uint32_t m_nMaxValueNameLen;
    uint32_t m_nMaxValueLen;
    CTime m_tmLastWrite;
  };

  // Caller-held enumeration cursors: one shared position cell in one key's
  // map; empty before a walk and after the call that reports its end.
  struct ValueCell {
    ValueMap::iterator it;
  };
  struct SubkeyCell {
    SubkeyMap::iterator it;
  };
  typedef CRefPtr<ValueCell> ValueCursor;
  typedef CRefPtr<SubkeyCell> SubkeyCursor;

  // An empty handle (no node), as Close leaves one; constant-initialised,
  // so the root key's storage is empty before any initialiser runs.
  struct EmptyTag {};
  constexpr explicit CFakeRegistry(EmptyTag) VN_NOTHROW : m_pNode(nullptr), m_pRefCount(nullptr) {}

  // ---- handle life ----
  // A handle to a new empty key.
  CFakeRegistry();
  // Shares the source's key (taken under its lock); the source must hold one.
  CFakeRegistry(const CFakeRegistry& other) VN_THROWS(regExp);
  // The last handle of a key flushes it, then destroys it.
  ~CFakeRegistry() VN_DTOR_THROWS;
  CFakeRegistry& operator=(const CFakeRegistry& other) VN_THROWS(regExp);

  // Optionally flushes, then lets the key go; the handle ends empty.
  void Close(bool flush) VN_THROWS(regExp);
  // Close with flush, then a new empty key that only this handle holds.
  void Reset() VN_THROWS(regExp);
  // The key or a key below it has unsaved changes.
  bool IsModified() const VN_THROWS(regExp);
  // Saves a bound, modified key to its file.
  void Flush() VN_THROWS(regExp);
  // Erase values and subkeys (Clear) or subkeys only; neither marks the key.
  void Clear() VN_THROWS(regExp);
  void DeleteAllSubkeys() VN_THROWS(regExp);
  bool IsEmptyHandle() const VN_NOTHROW { return m_pNode == nullptr; }

  // ---- key lock ----
  // A semaphore failure ends the process; a thread cancellation passes.
  void Lock() const VN_THROWS(regExp, abi::__forced_unwind&);
  void Unlock() const VN_THROWS(regExp, abi::__forced_unwind&);
  // 0: one attempt; from 0x7FFFFFFF up: Lock; else at least 10 ms of
  // attempts. Every failure is false.
  bool TryLock(uint32_t ms) const;
  // The key lock's snapshot for diagnostics: counter (-1 when free).
  int64_t GetLockCount() const VN_NOTHROW;

  static const char* GetTypeName(uint32_t type) VN_NOTHROW;
  bool IsSameKey(const CFakeRegistry& other) const VN_NOTHROW {
    return this == &other || m_pNode == other.m_pNode;
  }

  // Find-or-insert of a subkey by name; the caller holds the owner's lock.
  static CFakeRegistry& KeyMapAt(SubkeyMap& map, const stringEx& name);
  // A value of that name in the key at path (this key for an empty path).
  bool QueryInSubKey(const stringEx& path, const stringEx& valueName) const;

  // ---- paths ----
  bool SubkeyExists(const stringEx& path) const;
  CFakeRegistry ObtainSubkey(const stringEx& path) const VN_THROWS(regExp);
  CFakeRegistry CreateSubkey(const stringEx& path) VN_THROWS(regExp);
  void EnsureSubkey(const stringEx& path) VN_THROWS(regExp);
  void RemoveSubkey(const stringEx& path, bool recursive) VN_THROWS(regExp);
  void LinkSubkey(const stringEx& path, const CFakeRegistry& tree) VN_THROWS(regExp);
  void CopySubkey(const stringEx& path, const CFakeRegistry& tree, bool withSubkeys)
      VN_THROWS(regExp);
  // Copies and merges read the source (each key under its own lock) before
  // they write the target, so two of them with the roles swapped never wait
  // for each other; a change to the source meanwhile may or may not be seen.
  void CopyFrom(const CFakeRegistry& source, bool withSubkeys) VN_THROWS(regExp);
  CFakeRegistry Clone(bool recursive) const VN_THROWS(regExp);
  void Merge(const CFakeRegistry& source, bool recursive, bool overwrite) VN_THROWS(regExp);

  // ---- writing values ----
  void WriteRawValue(const stringEx& name, const byteEx& data, uint32_t type) VN_THROWS(regExp);
  void WriteBinValue(const stringEx& name, const void* data, uint64_t size, uint32_t type)
      VN_THROWS(regExp);
  void WriteValue(const stringEx& name, const RegStringList& list) VN_THROWS(regExp);
  void WriteValue(const stringEx& name, const byteEx& blob) VN_THROWS(regExp);
  void WriteValue(const stringEx& name, const stringEx& text, bool expandable) VN_THROWS(regExp);
  // A literal or a char pointer is text (without it, it would pick the bool form).
  void WriteValue(const stringEx& name, const char* text, bool expandable = false)
      VN_THROWS(regExp);
  void WriteValue(const stringEx& name, bool value) VN_THROWS(regExp);
  void WriteValue(const stringEx& name, double value) VN_THROWS(regExp);
  void WriteValue(const stringEx& name, uint64_t value) VN_THROWS(regExp);
  void WriteValue(const stringEx& name, uint32_t value) VN_THROWS(regExp);
  void DeleteValue(const stringEx& name) VN_THROWS(regExp);
  void DeleteAllValues() VN_THROWS(regExp);
  bool ValueExists(const stringEx& name) const;

  // ---- reading values ----
  // The stored bytes; valid only while nobody replaces or erases the value.
  const byteEx& ReadInternalValue(const stringEx& name, uint32_t& type) const VN_THROWS(regExp);
  void ReadRawValue(const stringEx& name, byteEx& data, uint32_t& type) const VN_THROWS(regExp);
  uint32_t GetValueType(const stringEx& name) const VN_THROWS(regExp);

  void ReadValueEx(const stringEx& name, bool& out) const VN_THROWS(regExp);
  void ReadValueEx(const stringEx& name, double& out) const VN_THROWS(regExp);
  void ReadValue(const stringEx& name, RegStringList& out) const VN_THROWS(regExp);
  void ReadValue(const stringEx& name, uint64_t& out) const VN_THROWS(regExp);
  void ReadValue(const stringEx& name, uint32_t& out) const VN_THROWS(regExp);
  void ReadValue(const stringEx& name, byteEx& out) const VN_THROWS(regExp);
  void ReadValue(const stringEx& name, stringEx& out, bool expand) const VN_THROWS(regExp);

  void ReadValueEx(const stringEx& name, bool& out, bool def) const VN_THROWS(regExp);
  void ReadValueEx(const stringEx& name, double& out, double def) const VN_THROWS(regExp);
  void ReadValue(const stringEx& name, RegStringList& out, const RegStringList& def) const
      VN_THROWS(regExp);
  void ReadValue(const stringEx& name, uint64_t& out, uint64_t def) const VN_THROWS(regExp);
  void ReadValue(const stringEx& name, uint32_t& out, uint32_t def) const VN_THROWS(regExp);
  void ReadValue(const stringEx& name, byteEx& out, const byteEx& def) const VN_THROWS(regExp);
  void ReadValue(const stringEx& name, stringEx& out, const stringEx& def, bool defExpandable,
                 bool expand) const VN_THROWS(regExp);

  void ReadValueEx(const stringEx& path, const stringEx& name, bool& out, bool def) const
      VN_THROWS(regExp);
  void ReadValueEx(const stringEx& path, const stringEx& name, double& out, double def) const
      VN_THROWS(regExp);
  void ReadValue(const stringEx& path, const stringEx& name, RegStringList& out,
                 const RegStringList& def) const VN_THROWS(regExp);
  void ReadValue(const stringEx& path, const stringEx& name, uint64_t& out, uint64_t def) const
      VN_THROWS(regExp);
  void ReadValue(const stringEx& path, const stringEx& name, uint32_t& out, uint32_t def) const
      VN_THROWS(regExp);
  void ReadValue(const stringEx& path, const stringEx& name, byteEx& out, const byteEx& def) const
      VN_THROWS(regExp);
  void ReadValue(const stringEx& path, const stringEx& name, stringEx& out, const stringEx& def,
                 bool defExpandable, bool expand) const VN_THROWS(regExp);

  // ---- enumeration, key information, comparison ----
  uint32_t GetValueCount() const VN_THROWS(regExp);
  uint32_t GetSubkeyCount() const VN_THROWS(regExp);
  void stValueName(uint32_t index, stringEx& name) const VN_THROWS(regExp);
  void EnumValueName(uint32_t index, stringEx& name) const VN_THROWS(regExp) {
    stValueName(index, name);
  }
  void EnumSubkey(uint32_t index, stringEx& name) const VN_THROWS(regExp);
  bool NextValue(ValueCursor& cursor, stringEx& name) const VN_THROWS(regExp);
  bool NextSubkey(SubkeyCursor& cursor, stringEx& name) const VN_THROWS(regExp);
  void QueryKeyInfo(KeyInfo& info) const VN_THROWS(regExp);
  void GetSubkeyInfo(const stringEx& path, KeyInfo& info) const VN_THROWS(regExp);
  stringEx GetFilePath() const VN_THROWS(regExp);
  // A path holding a NUL is refused (EINVAL), the binding kept as it was.
  void SetFilePath(const stringEx& path) VN_THROWS(regExp);
  bool IsFileBound() const;
  int64_t GetSizeLimit() const VN_THROWS(regExp);
  void SetSizeLimit(const int64_t& limit) VN_THROWS(regExp);
  // Deep: reads one tree, then the other, each key under its own lock.
  bool IsEqual(const CFakeRegistry& other, bool deep) const;
  bool IsEqual(const stringEx& path, const CFakeRegistry& other, bool deep) const;

  // ---- search (always true) ----
  bool EnumAllValues(RegValuePaths& out, bool recursive, const stringEx& prefix) const
      VN_THROWS(regExp);
  bool FindValue(RegValuePaths& out, const stringEx& pattern, uint32_t typeFilter, bool recursive,
                 bool ignoreCase, bool wholeName, const stringEx& prefix) const VN_THROWS(regExp);
  bool FindValueWildcard(RegValuePaths& out, const stringEx& pattern, uint32_t typeFilter,
                         bool recursive, bool ignoreCase, const stringEx& prefix) const
      VN_THROWS(regExp);
  bool FindValueRegex(RegValuePaths& out, const stringEx& pattern, uint32_t typeFilter,
                      bool recursive, bool ignoreCase, bool extended, bool translate,
                      const stringEx& prefix) const VN_THROWS(regExp);
  bool EnumAllSubkeys(RegKeyPaths& out, bool recursive, const stringEx& prefix) const
      VN_THROWS(regExp);
  bool FindSubkey(RegKeyPaths& out, const stringEx& pattern, bool recursive, bool ignoreCase,
                  bool wholeName, const stringEx& prefix) const VN_THROWS(regExp);
  bool FindSubkeyWildcard(RegKeyPaths& out, const stringEx& pattern, bool recursive,
                          bool ignoreCase, const stringEx& prefix) const VN_THROWS(regExp);
  bool FindSubkeyRegex(RegKeyPaths& out, const stringEx& pattern, bool recursive,
                       bool ignoreCase, bool extended, bool translate,
                       const stringEx& prefix) const VN_THROWS(regExp);

  // ---- image: save and open ----
  // Stored text (image, INI, CSV) is UTF-8: names, string values and the
  // strings of sets are converted from the system encoding one by one, and
  // so is each name of a key path. A stored text that the system encoding
  // cannot write comes in as it is and is marked, that text alone (the name
  // of its value or subkey entry, the string, the set's entry), so that it
  // goes out as it came. The mark goes when the text is replaced or
  // removed; a copy, clone or merge of a tree carries each text's own mark.
  // Every other text of a key is the program's, in the system encoding, and
  // goes out converted, whatever its bytes look like: so is a marked text
  // the program reads and writes again (into this or another key), which
  // then goes out as its bytes read in the system encoding. An entry that
  // is already there when an import brings the same name keeps its own
  // name and mark.
  void Save(byteEx& image) VN_THROWS(regExp);
  void Save(CByteIO& cursor) VN_THROWS(regExp);
  void Save(TDataSink& sink) VN_THROWS(regExp);
  void Save(CSysFile& file) VN_THROWS(regExp);
  // Opened for writing as any writer would, under an exclusive flock. The
  // file's folder is opened once, at the start (a symbolic link at the
  // path's last step followed then, once), and every name the save makes,
  // reads or removes there is reached through it, never through the path
  // again: a folder of the path swapped for a link meanwhile leads nothing
  // elsewhere. An existing file is opened without waiting and refused
  // (code 5) unless it is a regular file. In a sticky folder that a group
  // or others may write to, a file, or a symbolic link at the last step or
  // at a folder's step above it, owned neither by the caller nor by the
  // folder's owner was planted by another user: the file is refused and
  // the link not followed, whatever the machine's fs.protected_* settings;
  // the folders of the path that are missing are made by the same rules,
  // one at a time in the folder above, held open (mode 0777 less the
  // umask), so her link leads none into her folder.
  // Limits: beyond that rule a save or an open trusts the folders of its
  // path. A folder that another user owns, or that she may write to
  // without the sticky bit (one she made under /tmp with her link inside, a
  // group's folder, root's own included), lets her replace the file or put
  // a link in its place between two calls: root's save then writes any file
  // root may write, and an open reads it. A root-owned file that a group
  // may write, planted by a member as a hard link in a shared sticky
  // folder, is root's own and passes the owner rule. Never save as root
  // under a folder another user owns or may write to. A plain file of
  // the caller's with one name is replaced by a new file (".<name>.<13
  // random letters and digits>.tmp" beside it), born 0600, that then gets
  // its group, extended attributes (its access ACL among them, and none it
  // lacks) and mode, before a byte, and is then renamed over it; any other
  // is written in place, so that every hard link and the target of a
  // symbolic link see the new content, and so is a file no new file can
  // replace (its name leaves no room for the temporary name, the new file
  // cannot get its group or its extended attributes, or its name is a mount
  // of its own): owner, group, mode and attributes stay. A file capability
  // (security.capability) is not kept on either road: the system takes it
  // away at the first write to the file. A first save of a
  // missing file that fails removes the file it made, only while its name
  // in the folder held is still that file.
  //
  // Backups. Before a file that holds anything but the empty tree is
  // written in place, its content goes to durable backups, mode 0600, named
  // ".registry-backup-<device>-<inode>-<birth s>.<birth ns>.<13 random>.bak"
  // (without the birth part where the file system gives no birth time), in
  // each place where a backup lasts as long as the file: beside it (beside
  // a symbolic link's target) when that folder lies on the file's own file
  // system (not so for a file mounted on its own), and /var/tmp when it
  // outlives the process and its service (not a tmpfs, nor a service's
  // private folder mounted there, as systemd's PrivateTmp does, per
  // /proc/self/mountinfo), where every name of the file finds it. With no
  // such place the save is refused (code 5) before the file changes. A
  // backup is matched to its file by device, inode and birth time in its
  // name, and by a random token, the rest of its name, that the file's torn
  // head holds: a file made later on a freed inode is never offered it,
  // also where the file system gives no birth time. Where a backup does not
  // last: a file bind-mounted on its own in a container keeps its only
  // backup in the container's own /var/tmp (an overlay, which passes for
  // lasting from inside), which goes with the container.
  // An old file larger than a save writes over (the key's size limit, at
  // least 0x40000000, plus the magic, the offset and, for an offset from
  // the end, as much again) is refused (code 5) before a byte of it is read
  // or written; the old content is copied to its backups descriptor to
  // descriptor, never held in memory.
  //
  // A failed save leaves the old content; a failure to close the file once
  // the new content is durable fails no save. A save killed while it writes
  // in place leaves in place of the image's first bytes a torn head of 10
  // bytes, a mark and a token. Over the empty tree the token is made from
  // the file's identity, and the file opens as the empty tree. Otherwise
  // the file fails to open (code 4); through the name it was saved by, and
  // through any name where /var/tmp holds a copy, the failure names the
  // backup of the caller's own with that token that holds a whole tree: the
  // last whole tree the file held. Copying that backup over the file
  // restores it. Only the whole head counts: a file that merely begins with
  // a mark's bytes is other content (an error on opening, a backup before a
  // save in place). A save over a torn file whose backup is there makes no
  // backup and carries its token over, so repeated kills keep the backup of
  // the last whole tree named. A save holds a lock on each file it makes
  // until it is done with it; a save that leaves the file whole removes,
  // under the file's lock, the caller's files of the file's saves that no
  // save holds (left by killed saves) from both places: temporary files,
  // and every backup of the file. Only a backup a torn head names outlives
  // a save; a failed save that puts a torn file back removes none, and the
  // rename road removes the old file's backups before its rename (only the
  // one a torn head names waits till after it). A copy of a file torn over
  // the empty tree (another inode) is other content: its token is the
  // first file's. A save killed over other content (no tree) leaves a
  // backup of it that Open does not name (it names only a whole tree) and
  // that the next save that leaves the file whole removes.
  void Save(const stringEx& path, int32_t offset) VN_THROWS(regExp);
  void Open(const byteEx& image) VN_THROWS(regExp);
  void Open(CByteIO& cursor) VN_THROWS(regExp);
  void Open(const void* data, uint64_t size) VN_THROWS(regExp);
  void Open(CSysFile& file) VN_THROWS(regExp);
  void Open(TDataSource& source, const int64_t& size) VN_THROWS(regExp);
  void Open(TDataSource& source) VN_THROWS(regExp);
  // The file is opened as the path save opens it, for reading under a
  // shared flock: a missing one is made empty (mode 0666 less the umask), a
  // symbolic link is followed by the same rules, and an existing file is
  // refused (code 4) unless it is a regular file (a FIFO at once, never
  // waited on) and, in a sticky folder that a group or others may write
  // to, the caller's or the folder owner's: another user's tree would
  // otherwise fill the caller's keys, bound to her file.
  void Open(const stringEx& path, int64_t offset) VN_THROWS(regExp);
  // A literal or a char pointer is a path (without it, it would pick the
  // memory-block form).
  void Open(const char* path, int64_t offset) VN_THROWS(regExp);
  // A writable char buffer with a length reads as an image in memory as well
  // as a path: refused. An image goes as const void* or byteEx, a path as a
  // stringEx or a literal.
  void Open(char* data, int64_t size) = delete;
  void OpenInHomeDir(const stringEx& name) VN_THROWS(regExp);
  void OpenInSysConfDir(const stringEx& name) VN_THROWS(regExp);

  // ---- text forms ----
  // A key below the exported one is named by its path: its names, each
  // "~"-escaped and converted on its own, with "\" between them. A path
  // whose last name is empty takes one more "\" at its end, as a path read
  // back without it names the parent: "\" is the exported key's subkey
  // named by the empty string, "a\\" that of a.
  //
  // A FLOAT value's text: the exports write it as "%g" does in the C locale,
  // whatever the program's locale ("2.5", "1.23457e+06", "inf", "-inf",
  // "nan"), so with six significant digits rounded from the binary value: a
  // value comes back that close, and a decimal with a 5 in its seventh digit
  // may come back one unit off in its sixth (0.1234565 reads 0.123456). The
  // imports read a number with "." as its point; a text that is one number
  // with one decimal comma and no point reads with the comma as the point
  // ("2,5" is 2.5, "1,000,5" is 1, "2,5x" is 2); "inf", "infinity" and
  // "nan", with a sign or none, read as those values. White space round
  // the text (space, tab, CR, LF, VT, NUL; form feeds too round "inf" and
  // "nan") is passed over in every form; any other text without a leading
  // number reads 0. Type words, "inf" and "nan" match in ASCII case in
  // every locale.
  void ImportIni(TDataSource& source, bool subkeys, bool overwrite, const stringEx& lineSep)
      VN_THROWS(regExp);
  void ExportIni(TDataSink& sink, bool recursive, const stringEx& lineEnd) const
      VN_THROWS(regExp);
  void ImportCsv(CCsvParser& parser, bool subkeys, bool overwrite) VN_THROWS(regExp);
  void ExportCsv(CCsvWriter& writer, bool recursive) const VN_THROWS(regExp);

  // ---- internals shared by the module's sources ----
  KeyNode* _Node(const char* where) const VN_THROWS(regExp);
  KeyNode* _NodePtr() const VN_NOTHROW { return m_pNode; }
  // Moves other's reference into this empty handle.
  void _TakeFrom(CFakeRegistry& other) VN_NOTHROW;

 private:
  void _ReleaseRef(bool flushIfLast) VN_THROWS(regExp);
  void _ImportIniWorker(TDataSource& source, bool subkeys, bool overwrite,
                        const stringEx& lineSep);
  void _ImportCsvWorker(CCsvParser& parser, bool subkeys, bool overwrite);
  void _SaveToPath(const stringEx& path, int32_t offset) VN_THROWS(regExp);

  KeyNode* m_pNode;
  int64_t* m_pRefCount;
};

struct CFakeRegistry::KeyNode {
  KeyNode();
  ~KeyNode() VN_DTOR_THROWS;

  ValueMap m_mapValues;
  SubkeyMap m_mapSubkeys;
  // The subkey entries of this key whose names came in from a stored form
  // as UTF-8 that the system encoding cannot write (they go out as they
  // came); a mark goes when its entry goes.
  std::set<stringEx, RegNameLess> m_setKeptSubkeys;
  CTime m_tmLastWrite;
  stringEx m_strFilePath;
  bool m_bModified;
  int64_t m_nSizeLimit;
  FAST_PCLOCK m_lock;
  // Counts the changes: a save clears the flag of a key it wrote only when
  // no change came after the key was written.
  uint64_t m_nChanges;

  // Sets the modified flag.
  void Touch() VN_NOTHROW {
    m_bModified = true;
    ++m_nChanges;
  }
  // Sets the modified flag and the last-write time.
  void Mark() VN_NOTHROW {
    Touch();
    m_tmLastWrite = CTime::GetCurrentTime();
  }

 private:
  KeyNode(const KeyNode&) = delete;
  KeyNode& operator=(const KeyNode&) = delete;
};

// The scoped guard reaches a key through its handle.
template <>
struct CLockOps<CFakeRegistry> {
  static void Lock(CFakeRegistry& k) { k.Lock(); }
  static bool TimedLock(CFakeRegistry& k, uint32_t ms) { return k.TryLock(ms); }
  static void Unlock(CFakeRegistry& k) { k.Unlock(); }
};
typedef CAutoLock<CFakeRegistry> CRegAutoLock;

// ---- string sets ----
byteEx EncodeStringSet(const RegStringList& list);
// Malformed data (a count or length past the end) yields the strings that
// lie wholly inside it.
void DecodeStringSet(const byteEx& data, RegStringList& out);
byteEx StringSetToMultiSz(const byteEx& data);
byteEx MultiSzToStringSet(const byteEx& multiSz);

// Expands an expandable-string text: through the environment store when
// g_nRegExpandMode is 1, else from the process environment.
void ExpandRegString(stringEx& text);

// Cuts the first name off a key path: path keeps the name, rest the others.
void SplitRegPath(stringEx& path, stringEx& rest);

// ---- globals ----
extern const stringEx g_strRegPathSep;
extern uint32_t g_nRegExpandMode;
extern const byteEx g_emptyStringSet;
extern const ESC_ENTRY<stringEx> g_csvEscTable[];
extern const ESC_ENTRY<stringEx> g_iniNameEscTable[];
extern const ESC_ENTRY<stringEx> g_iniValueEscTable[];
extern CFakeRegistry g_globalRegistry;

}  // namespace Vorn

#endif
