// Enumeration, key information, binding, comparison and search.
#include "registry/registry_impl.h"

#include "files/files.h"

#include <errno.h>

namespace Vorn {

namespace {

// Builds the index error under kRegErrIndex, giving the last valid index (count - 1) and the
// requested one, both in decimal; for example, count 3 and index 5 report max index 2 and
// specified index 5.
regExp OutOfIndex(const char* where, size_t count, uint32_t index) {
  stringEx maxIdx, idx;
  maxIdx.AppendUInt(uint32_t(uint32_t(count) - 1), 10);
  idx.AppendUInt(index, 10);
  return regExp(CExpMsg(where, "out of index")
                    .Add("max index", maxIdx)
                    .Add("specified index", idx)
                    .Str(),
                kRegErrIndex);
}

// The name at a position of one of a key's two maps.
template <class Map>
void NameAt(const Map& m, uint32_t index, const char* where, stringEx& name) {
  // The index is widened before it is compared, so no index is cut down to fit the size. An index
  // at or past the end throws before std::advance runs, so the iterator never moves past end().
  if (uint64_t(index) >= m.size()) throw OutOfIndex(where, m.size(), index);
  // The walk from begin() costs index steps on every call. Reading all n names by index therefore
  // costs about n²/2 steps, while NextName's cursor costs one step per name.
  auto it = m.begin();
  std::advance(it, index);
  name = it->first;
}

// One step of a caller's cursor through one of a key's two maps.
template <class Cell, class Map>
bool NextName(CRefPtr<Cell>& cursor, Map& m, stringEx& name) {
  // An empty cursor starts at the first entry. The cell keeps the map iterator between calls, and
  // each call runs under the key's lock.
  if (!cursor) {
    cursor.reset(new Cell);
    cursor->it = m.begin();
  }
  // At the end the cursor is reset and the name cleared. A call after that starts again from the
  // first name. For a map {a, b}, calls give a, b, then false, and then a again.
  if (cursor->it == m.end()) {
    cursor.reset();
    name.clear();
    return false;
  }
  name = cursor->it->first;
  ++cursor->it;
  return true;
}

}  // namespace

// The count is read under the key's lock and narrowed to uint32_t.
uint32_t CFakeRegistry::GetValueCount() const VN_THROWS(regExp) {
  KeyNode* n = _Node("CFakeRegistry::GetValueCount");
  IMPL::NodeLock l(n);
  return uint32_t(n->m_mapValues.size());
}

uint32_t CFakeRegistry::GetSubkeyCount() const VN_THROWS(regExp) {
  KeyNode* n = _Node("CFakeRegistry::GetSubkeyCount");
  IMPL::NodeLock l(n);
  return uint32_t(n->m_mapSubkeys.size());
}

// Positions follow the map's iteration order, the same order that NextValue and EnumAllValues
// visit.
void CFakeRegistry::stValueName(uint32_t index, stringEx& name) const VN_THROWS(regExp) {
  KeyNode* n = _Node("CFakeRegistry::stValueName");
  IMPL::NodeLock l(n);
  NameAt(n->m_mapValues, index, "CFakeRegistry::stValueName", name);
}

void CFakeRegistry::EnumSubkey(uint32_t index, stringEx& name) const VN_THROWS(regExp) {
  KeyNode* n = _Node("CFakeRegistry::EnumSubkey");
  IMPL::NodeLock l(n);
  NameAt(n->m_mapSubkeys, index, "CFakeRegistry::EnumSubkey", name);
}

bool CFakeRegistry::NextValue(ValueCursor& cursor, stringEx& name) const VN_THROWS(regExp) {
  KeyNode* n = _Node("CFakeRegistry::NextValue");
  IMPL::NodeLock l(n);
  return NextName(cursor, n->m_mapValues, name);
}

bool CFakeRegistry::NextSubkey(SubkeyCursor& cursor, stringEx& name) const VN_THROWS(regExp) {
  KeyNode* n = _Node("CFakeRegistry::NextSubkey");
  IMPL::NodeLock l(n);
  return NextName(cursor, n->m_mapSubkeys, name);
}

// All the counts and maximums come from one hold of the lock, so they describe a single state of
// the key. A key with no subkeys or values reports maximum lengths of 0.
void CFakeRegistry::QueryKeyInfo(KeyInfo& info) const VN_THROWS(regExp) {
  KeyNode* n = _Node("CFakeRegistry::QueryKeyInfo");
  IMPL::NodeLock l(n);
  info.m_nMaxSubkeyLen = info.m_nMaxValueLen = info.m_nMaxValueNameLen = 0;
  info.m_nSubkeys = uint32_t(n->m_mapSubkeys.size());
  info.m_nValues = uint32_t(n->m_mapValues.size());
  info.m_tmLastWrite = n->m_tmLastWrite;
  for (auto& e : n->m_mapSubkeys)
    info.m_nMaxSubkeyLen = std::max(info.m_nMaxSubkeyLen, uint32_t(e.first.size()));
  for (auto& e : n->m_mapValues) {
    info.m_nMaxValueNameLen = std::max(info.m_nMaxValueNameLen, uint32_t(e.first.size()));
    // The value length is the byte size of the stored data. The name lengths are the stringEx
    // sizes of the map keys.
    info.m_nMaxValueLen = std::max(info.m_nMaxValueLen, uint32_t(e.second.m_data.size()));
  }
}

void CFakeRegistry::GetSubkeyInfo(const stringEx& path, KeyInfo& info) const VN_THROWS(regExp) {
  // _Node is called only for its check of this key. The existence test and the key information are
  // then taken in two separate steps.
  _Node("CFakeRegistry::GetSubkeyInfo");
  if (!SubkeyExists(path))
    throw regExp(CExpMsg("CFakeRegistry::GetSubkeyInfo", "specified subkey doesn't exist")
                     .Add("subkey", path)
                     .Str(),
                 kRegErrKeyInfo);
  ObtainSubkey(path).QueryKeyInfo(info);
}

stringEx CFakeRegistry::GetFilePath() const VN_THROWS(regExp) {
  KeyNode* n = _Node("CFakeRegistry::GetFilePath");
  IMPL::NodeLock l(n);
  return n->m_strFilePath;
}

void CFakeRegistry::SetFilePath(const stringEx& path) VN_THROWS(regExp) {
  // The NUL check runs before the lock is taken, so a refused path leaves m_strFilePath unchanged.
  KeyNode* n = _Node("CFakeRegistry::SetFilePath");
  // a path holding a NUL names no file a later save could write: refused,
  // the binding kept as it was
  stringEx whole;
  if (!path.terminated_name(whole))
    throw regExp(CExpMsg("CFakeRegistry::SetFilePath", "the path holds a NUL")
                     .Add("file name", path)
                     .AddSysError(EINVAL)
                     .Str(),
                 kRegErrSave);
  IMPL::NodeLock l(n);
  n->m_strFilePath = whole;
  try {
    // If the conversion to a full path fails, the exception is swallowed and the path stays
    // exactly as it was given.
    CDir::ConvToFullPath(n->m_strFilePath);
  } catch (vnExp&) {
  }
}

bool CFakeRegistry::IsFileBound() const {
  // Unlike the other accessors, an unbound key gives false here instead of going through _Node.
  if (!m_pNode) return false;
  IMPL::NodeLock l(m_pNode);
  return !m_pNode->m_strFilePath.empty();
}

int64_t CFakeRegistry::GetSizeLimit() const VN_THROWS(regExp) {
  KeyNode* n = _Node("CFakeRegistry::GetSizeLimit");
  IMPL::NodeLock l(n);
  return n->m_nSizeLimit;
}

void CFakeRegistry::SetSizeLimit(const int64_t& limit) VN_THROWS(regExp) {
  KeyNode* n = _Node("CFakeRegistry::SetSizeLimit");
  IMPL::NodeLock l(n);
  // A negative limit is ignored. For example, -1 leaves the previous limit in place.
  if (limit >= 0) n->m_nSizeLimit = limit;
}

namespace {

// Two value maps equal (names ignoring case, types and bytes).
bool SameValues(const CFakeRegistry::ValueMap& a, const CFakeRegistry::ValueMap& b) {
  // Both maps are walked in step, so entries are paired by their position in each map's order. A
  // value that sits at a different position makes the maps unequal.
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (!i->first.EqualsNoCase(j->first) || i->second.m_nType != j->second.m_nType) return false;
    if (!(i->second.m_data == j->second.m_data)) return false;
  }
  return true;
}

}  // namespace

// A deep comparison reads one tree and then the other, each key under its
// own lock alone: holding a key of one tree while waiting for a key of the
// other would deadlock with a comparison the other way round.
bool CFakeRegistry::IsEqual(const CFakeRegistry& other, bool deep) const {
  // Two unbound keys are equal. An unbound key and a bound one are not.
  if (!m_pNode) return !other.m_pNode;
  if (!other.m_pNode) return false;
  KeyNode* a = m_pNode;
  KeyNode* b = other.m_pNode;
  {
    // The shallow check holds both roots at once through NodeLock2. The braces release those locks
    // before the snapshots are taken, each under its own locks.
    IMPL::NodeLock2 l(a, b);
    if (!SameValues(a->m_mapValues, b->m_mapValues)) return false;
    if (!deep) return true;
    if (a->m_mapSubkeys.size() != b->m_mapSubkeys.size()) return false;
  }
  IMPL::TreeSnapshot sa, sb;
  IMPL::Snapshot(*this, true, sa, "CFakeRegistry::IsEqual");
  IMPL::Snapshot(other, true, sb, "CFakeRegistry::IsEqual");
  // The stack holds pairs of indices into sa.keys and sb.keys, and it starts from the two roots at
  // index 0. Keys are compared depth first.
  std::vector<std::pair<size_t, size_t>> todo{{0, 0}};
  while (!todo.empty()) {
    const IMPL::TreeSnapshot::Key& x = sa.keys[todo.back().first];
    const IMPL::TreeSnapshot::Key& y = sb.keys[todo.back().second];
    todo.pop_back();
    // When the same node is reached from both sides, it is equal by identity. Its subtree is not
    // pushed.
    if (x.node == y.node) continue;   // one key, read twice
    if (x.subkeys.size() != y.subkeys.size() || !SameValues(x.values, y.values)) return false;
    for (size_t i = 0; i < x.subkeys.size(); ++i) {
      // Subkeys are paired by position, and their names are compared without regard to case.
      if (!x.subkeys[i].first.EqualsNoCase(y.subkeys[i].first)) return false;
      todo.emplace_back(x.subkeys[i].second, y.subkeys[i].second);
    }
  }
  return true;
}

bool CFakeRegistry::IsEqual(const stringEx& path, const CFakeRegistry& other, bool deep) const {
  if (path.empty()) return IsEqual(other, deep);
  // A missing subkey equals only an unbound other key.
  bool exists = SubkeyExists(path);
  if (exists && other.m_pNode) {
    try {
      return ObtainSubkey(path).IsEqual(other, deep);
    } catch (...) {
      // RethrowIfCancel lets a cancellation propagate. Any other failure to obtain or compare the
      // subkey counts as unequal.
      RethrowIfCancel();
      return false;
    }
  }
  return !exists && !other.m_pNode;
}

// ---------------------------------------------------------------------------
// Search
// ---------------------------------------------------------------------------
namespace {

// One name test of the eight members; the two listings match every name.
struct NameTest {
  enum Kind { kAll, kPlain, kWild, kRegex } kind;
  const stringEx* pattern;
  bool icase, whole, extended, translate;

  // In kPlain mode, whole compares the entire name; otherwise the pattern is searched for as a
  // substring. In the case-sensitive branch, an empty pattern matches every name.
  bool operator()(const stringEx& name) const {
    switch (kind) {
      case kAll:
        return true;
      case kPlain:
        if (whole) return icase ? name.EqualsNoCase(*pattern) : name == *pattern;
        if (icase) return name.FindNoCase(*pattern, 0) != npos;
        return pattern->empty() || name.find(*pattern) != npos;
      case kWild:
        // '?' stands for one character and '*' for any run of characters.
        return name.WildcardMatch(*pattern, 0, '?', '*', icase);
      case kRegex: {
        // A fresh groups object and a fresh copy of the pattern are made for each name tested.
        RegExGroups groups;
        return name.RegExSearch(groups, stringEx(*pattern), 0, 0, icase, true,
                                extended ? 1 : 0, 0, false, translate, true);
      }
    }
    return false;
  }
};

stringEx ChildPrefix(const stringEx& prefix, const stringEx& name) {
  stringEx p;
  // For example, prefix "Root/" and name "Sub", with "/" as the separator, give "Root/Sub/".
  p.reserve(prefix.size() + name.size() + g_strRegPathSep.size());
  p.append(prefix).append(name).append(g_strRegPathSep);
  return p;
}

// The listings and searches: prefix is the path of the key, with a
// separator after it.
struct SearchWalk {
  // The state handed down the walk is the prefix of the key being entered.
  typedef stringEx State;
  bool m_bStop = false;
  const NameTest* test;
  uint32_t filter;
  bool recursive;
  RegValuePaths* values;   // the value search, or
  RegKeyPaths* keys;       // the subkey search
  void Values(const CFakeRegistry::KeyNode* n, const stringEx& prefix) {
    if (!values) return;
    for (auto& v : n->m_mapValues) {
      // A filter of 0xFFFFFFFF accepts every type; any other filter keeps only values of exactly
      // that type.
      if (filter != 0xFFFFFFFFu && v.second.m_nType != filter) continue;
      // Each hit is stored as a pair of the key's prefix (ending in a separator) and the value's
      // name.
      if ((*test)(v.first)) values->push_back(std::make_pair(prefix, v.first));
    }
  }
  bool Enter(State& parent, const stringEx& name, CFakeRegistry::KeyNode* c,
             IMPL::LockChain& locks, State& st) {
    // A subkey's path is the parent prefix plus the name, with no trailing separator. For example,
    // "Root/" and "Sub" give "Root/Sub".
    if (keys && (*test)(name)) {
      stringEx p;
      p.reserve(parent.size() + name.size());
      p.append(parent).append(name);
      keys->push_back(p);
    }
    // Returning false keeps the walk from descending. When it does descend, the child is pushed
    // onto the lock chain before its values are read, so its map is read under its own lock.
    if (!recursive) return false;
    locks.Push(c);
    st = ChildPrefix(parent, name);
    Values(c, st);
    return true;
  }
  // Pops the child locked in Enter. This relies on each Enter that returned true being matched by
  // exactly one Leave.
  void Leave(State&, IMPL::LockChain& locks) { locks.Pop(); }
};

void Search(const CFakeRegistry& k, SearchWalk& w, const stringEx& prefix, const char* where) {
  CFakeRegistry::KeyNode* n = k._Node(where);
  IMPL::LockChain locks;
  // The root stays locked for the whole walk, and its values are collected before any subkey is
  // visited.
  locks.Push(n);
  w.Values(n, prefix);
  // A non-recursive value search needs only the root's values, so it returns here without entering
  // any child.
  if (!w.keys && !w.recursive) return;
  IMPL::WalkTree(n, prefix, w, locks, where);
}

void WalkValues(const CFakeRegistry& k, RegValuePaths& out, const NameTest& test,
                uint32_t filter, bool recursive, const stringEx& prefix) {
  SearchWalk w;
  // The NameTest is held by address, so the test and the pattern it points to must outlive the
  // walk. Every caller passes objects that live through the whole call.
  w.test = &test;
  w.filter = filter;
  w.recursive = recursive;
  w.values = &out;
  w.keys = nullptr;
  Search(k, w, prefix, "CFakeRegistry::FindValue");
}

void WalkSubkeys(const CFakeRegistry& k, RegKeyPaths& out, const NameTest& test, bool recursive,
                 const stringEx& prefix) {
  SearchWalk w;
  w.test = &test;
  // This filter value means any type. It is not used here, since values is null for a subkey
  // search.
  w.filter = 0xFFFFFFFFu;
  w.recursive = recursive;
  w.values = nullptr;
  w.keys = &out;
  Search(k, w, prefix, "CFakeRegistry::FindSubkey");
}

NameTest Test(NameTest::Kind kind, const stringEx* pattern, bool icase, bool whole,
              bool extended, bool translate) {
  // Test is a plain aggregate with no constructor, so every field is set here, including those the
  // chosen kind ignores.
  NameTest t;
  t.kind = kind;
  t.pattern = pattern;
  t.icase = icase;
  t.whole = whole;
  t.extended = extended;
  t.translate = translate;
  return t;
}

}  // namespace

bool CFakeRegistry::EnumAllValues(RegValuePaths& out, bool recursive, const stringEx& prefix) const
    VN_THROWS(regExp) {
  // kAll ignores the pattern and the flags, so a null pattern pointer is never read.
  WalkValues(*this, out, Test(NameTest::kAll, nullptr, false, false, false, false), 0xFFFFFFFFu,
             recursive, prefix);
  // Results are appended to out, which is not cleared first. Every path that returns gives true,
  // and failures arrive as regExp.
  return true;
}

bool CFakeRegistry::FindValue(RegValuePaths& out, const stringEx& pattern, uint32_t typeFilter,
                              bool recursive, bool ignoreCase, bool wholeName,
                              const stringEx& prefix) const VN_THROWS(regExp) {
  // The whole-name option applies only to the plain test; the wildcard and regex forms pass false
  // for it.
  WalkValues(*this, out, Test(NameTest::kPlain, &pattern, ignoreCase, wholeName, false, false),
             typeFilter, recursive, prefix);
  return true;
}

bool CFakeRegistry::FindValueWildcard(RegValuePaths& out, const stringEx& pattern,
                                      uint32_t typeFilter, bool recursive, bool ignoreCase,
                                      const stringEx& prefix) const VN_THROWS(regExp) {
  WalkValues(*this, out, Test(NameTest::kWild, &pattern, ignoreCase, false, false, false),
             typeFilter, recursive, prefix);
  return true;
}

bool CFakeRegistry::FindValueRegex(RegValuePaths& out, const stringEx& pattern,
                                   uint32_t typeFilter, bool recursive, bool ignoreCase,
                                   bool extended, bool translate, const stringEx& prefix) const
    VN_THROWS(regExp) {
  // extended and translate are used only by the regex test.
  WalkValues(*this, out, Test(NameTest::kRegex, &pattern, ignoreCase, false, extended, translate),
             typeFilter, recursive, prefix);
  return true;
}

bool CFakeRegistry::EnumAllSubkeys(RegKeyPaths& out, bool recursive, const stringEx& prefix) const
    VN_THROWS(regExp) {
  // With recursive set, the paths of nested subkeys come out in the order the walk enters them,
  // each built from its parent's prefix.
  WalkSubkeys(*this, out, Test(NameTest::kAll, nullptr, false, false, false, false), recursive,
              prefix);
  return true;
}

bool CFakeRegistry::FindSubkey(RegKeyPaths& out, const stringEx& pattern, bool recursive,
                               bool ignoreCase, bool wholeName, const stringEx& prefix) const
    VN_THROWS(regExp) {
  // Subkey searches collect no values; Values returns at once because values is null.
  WalkSubkeys(*this, out, Test(NameTest::kPlain, &pattern, ignoreCase, wholeName, false, false),
              recursive, prefix);
  return true;
}

bool CFakeRegistry::FindSubkeyWildcard(RegKeyPaths& out, const stringEx& pattern, bool recursive,
                                       bool ignoreCase, const stringEx& prefix) const
    VN_THROWS(regExp) {
  WalkSubkeys(*this, out, Test(NameTest::kWild, &pattern, ignoreCase, false, false, false),
              recursive, prefix);
  return true;
}

bool CFakeRegistry::FindSubkeyRegex(RegKeyPaths& out, const stringEx& pattern, bool recursive,
                                    bool ignoreCase, bool extended, bool translate,
                                    const stringEx& prefix) const VN_THROWS(regExp) {
  // The type filter does not apply to subkeys, so the regex subkey search takes none.
  WalkSubkeys(*this, out, Test(NameTest::kRegex, &pattern, ignoreCase, false, extended, translate),
              recursive, prefix);
  return true;
}

}  // namespace Vorn
