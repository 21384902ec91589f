// Key nodes, handles, the key lock, paths and whole-tree operations.
#include "registry/registry_impl.h"

namespace Vorn {

// ---------------------------------------------------------------------------
// Key node
// ---------------------------------------------------------------------------
CFakeRegistry::KeyNode::KeyNode()
    : m_tmLastWrite(CTime::GetCurrentTime()), m_bModified(false), m_nSizeLimit(kRegDefSizeLimit) {}

CFakeRegistry::KeyNode::~KeyNode() VN_DTOR_THROWS {
  // Subkeys first, one at a time: a failing write-back of one neither stops
  // the others nor leaves the map half torn down.
  bool failed = false;
  regExp first(stringEx(), 0);
  try {
    IMPL::ReleaseSubkeys(m_mapSubkeys);
  } catch (regExp& e) {
    failed = true;
    first = e;
  }
  m_mapValues.clear();
  if (failed && !std::uncaught_exception()) throw first;
}

namespace IMPL {

regExp EmptyHandle(const char* where) {
  return regExp(CExpMsg(where, "the handle refers to no key").Str(), 1);
}

regExp MissingSubkey(const stringEx& name, const stringEx& path) {
  return regExp(CExpMsg("CFakeRegistry::ObtainSubkey", "can not find specified subkey")
                    .Add("next subkey", name)
                    .Add("full path", path)
                    .Str(),
                0x13);
}

void ReleaseSubkeys(CFakeRegistry::SubkeyMap& map) VN_THROWS(regExp) {
  bool failed = false;
  regExp first(stringEx(), 0);
  while (!map.empty()) {
    try {
      CFakeRegistry h(CFakeRegistry::EmptyTag{});
      h._TakeFrom(map.begin()->second);
      map.erase(map.begin());
    } catch (regExp& e) {   // the released key's write-back failed
      if (!failed) {
        failed = true;
        first = e;
      }
    }
  }
  if (failed) throw first;
}

void LockBoth(FAST_PCLOCK& a, FAST_PCLOCK& b) {
  // Neither order is fixed by the roles of the keys: take one, try the
  // other, and back off when it is busy.
  for (;;) {
    a.Lock();
    if (b.TimedLock(0)) return;
    a.Unlock();
    YieldCpu();
    b.Lock();
    if (a.TimedLock(0)) return;
    b.Unlock();
    YieldCpu();
  }
}

}  // namespace IMPL

// ---------------------------------------------------------------------------
// Handle life
// ---------------------------------------------------------------------------
CFakeRegistry::CFakeRegistry() : m_pNode(nullptr), m_pRefCount(nullptr) {
  KeyNode* n = new KeyNode();
  try {
    m_pRefCount = new int64_t(1);
  } catch (...) {
    delete n;
    throw;
  }
  m_pNode = n;
}

CFakeRegistry::CFakeRegistry(const CFakeRegistry& other) VN_THROWS(regExp)
    : m_pNode(nullptr), m_pRefCount(nullptr) {
  KeyNode* n = other._Node("CFakeRegistry::CFakeRegistry");
  IMPL::NodeLock l(n);
  __atomic_add_fetch(other.m_pRefCount, 1, __ATOMIC_SEQ_CST);
  m_pRefCount = other.m_pRefCount;
  m_pNode = n;
}

CFakeRegistry::~CFakeRegistry() VN_DTOR_THROWS {
  if (!m_pNode) return;
  if (std::uncaught_exception()) {
    try {
      _ReleaseRef(true);
    } catch (regExp&) {
    }
  } else {
    _ReleaseRef(true);
  }
}

void CFakeRegistry::_TakeFrom(CFakeRegistry& other) VN_NOTHROW {
  m_pNode = other.m_pNode;
  m_pRefCount = other.m_pRefCount;
  other.m_pNode = nullptr;
  other.m_pRefCount = nullptr;
}

CFakeRegistry::KeyNode* CFakeRegistry::_Node(const char* where) const VN_THROWS(regExp) {
  if (!m_pNode) throw IMPL::EmptyHandle(where);
  return m_pNode;
}

// Gives up this handle's reference. The one release that finds the count at
// 1 is the last, whichever thread runs it, so a key shared by two handles
// released at once is written back exactly once. The last release destroys
// the key even when its write-back fails, and then passes the failure on.
void CFakeRegistry::_ReleaseRef(bool flushIfLast) VN_THROWS(regExp) {
  KeyNode* n = m_pNode;
  int64_t* c = m_pRefCount;
  if (!n) return;
  for (;;) {
    int64_t v = __atomic_load_n(c, __ATOMIC_SEQ_CST);
    if (v <= 1) break;
    if (__atomic_compare_exchange_n(c, &v, v - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
      m_pNode = nullptr;
      m_pRefCount = nullptr;
      return;
    }
  }
  bool failed = false;
  regExp first(stringEx(), 0);
  if (flushIfLast) {
    try {
      Flush();
    } catch (regExp& e) {
      failed = true;
      first = e;
    }
  }
  m_pNode = nullptr;
  m_pRefCount = nullptr;
  delete c;
  try {
    delete n;
  } catch (regExp& e) {
    if (!failed) {
      failed = true;
      first = e;
    }
  }
  if (failed) throw first;
}

void CFakeRegistry::Close(bool flush) VN_THROWS(regExp) {
  if (!m_pNode) return;
  if (flush) Flush();
  _ReleaseRef(false);
}

void CFakeRegistry::Reset() VN_THROWS(regExp) {
  Close(true);
  CFakeRegistry fresh;
  _TakeFrom(fresh);
}

CFakeRegistry& CFakeRegistry::operator=(const CFakeRegistry& other) VN_THROWS(regExp) {
  if (other.m_pNode == m_pNode) return *this;
  if (!other.m_pNode) {
    Close(true);
    return *this;
  }
  if (!m_pNode) {
    IMPL::NodeLock l(other.m_pNode);
    __atomic_add_fetch(other.m_pRefCount, 1, __ATOMIC_SEQ_CST);
    m_pNode = other.m_pNode;
    m_pRefCount = other.m_pRefCount;
    return *this;
  }
  if (__atomic_load_n(m_pRefCount, __ATOMIC_SEQ_CST) == 1) Flush();
  CFakeRegistry old(EmptyTag{});
  {
    KeyNode* src = other.m_pNode;
    int64_t* srcCount = other.m_pRefCount;
    IMPL::NodeLock2 l(m_pNode, src);
    old._TakeFrom(*this);
    __atomic_add_fetch(srcCount, 1, __ATOMIC_SEQ_CST);
    m_pNode = src;
    m_pRefCount = srcCount;
  }
  return *this;   // old goes now: the last reference is flushed and destroyed
}

bool CFakeRegistry::IsModified() const VN_THROWS(regExp) {
  KeyNode* n = _Node("CFakeRegistry::IsModified");
  IMPL::NodeLock l(n);
  if (n->m_bModified) return true;
  for (auto& e : n->m_mapSubkeys)
    if (e.second.IsModified()) return true;
  return false;
}

void CFakeRegistry::Flush() VN_THROWS(regExp) {
  KeyNode* n = _Node("CFakeRegistry::Flush");
  IMPL::NodeLock l(n);
  if (!n->m_strFilePath.empty() && IsModified()) {
    stringEx path(n->m_strFilePath);
    _SaveToPath(path, 0);
  }
}

void CFakeRegistry::Clear() VN_THROWS(regExp) {
  KeyNode* n = _Node("CFakeRegistry::Clear");
  SubkeyMap old;
  {
    IMPL::NodeLock l(n);
    n->m_mapValues.clear();
    old.swap(n->m_mapSubkeys);
  }
  IMPL::ReleaseSubkeys(old);
}

void CFakeRegistry::DeleteAllSubkeys() VN_THROWS(regExp) {
  KeyNode* n = _Node("CFakeRegistry::DeleteAllSubkeys");
  SubkeyMap old;
  {
    IMPL::NodeLock l(n);
    old.swap(n->m_mapSubkeys);
  }
  IMPL::ReleaseSubkeys(old);
}

// ---------------------------------------------------------------------------
// Key lock
// ---------------------------------------------------------------------------
void CFakeRegistry::Lock() const VN_THROWS(regExp, abi::__forced_unwind&) {
  _Node("CFakeRegistry::Lock")->m_lock.Lock();
}

void CFakeRegistry::Unlock() const VN_THROWS(regExp, abi::__forced_unwind&) {
  KeyNode* n = _Node("CFakeRegistry::Unlock");
  // A release by a thread that holds nothing would corrupt the counters.
  if (n->m_lock.GetOwner() != GetCurrentThreadId() || n->m_lock.GetRecursion() == 0)
    throw regExp(CExpMsg("CFakeRegistry::Unlock", "the calling thread does not hold the key lock")
                     .Str(),
                 1);
  n->m_lock.Unlock();
}

bool CFakeRegistry::TryLock(uint32_t ms) const {
  if (!m_pNode) return false;
  try {
    return m_pNode->m_lock.TimedLock(ms);
  } catch (...) {
    RethrowIfCancel();
    return false;
  }
}

int64_t CFakeRegistry::GetLockCount() const VN_NOTHROW {
  return m_pNode ? m_pNode->m_lock.GetLockCount() : -1;
}

const char* CFakeRegistry::GetTypeName(uint32_t type) VN_NOTHROW {
  static const char* const kNames[] = {"none",  "string",     "expandable string",
                                       "blob",  "dword",      "qword",
                                       "string set", "float8", "bool"};
  return type <= T_BOOL ? kNames[type] : "unknown";
}

// ---------------------------------------------------------------------------
// Subkey map helpers
// ---------------------------------------------------------------------------
CFakeRegistry& CFakeRegistry::KeyMapAt(SubkeyMap& map, const stringEx& name) {
  auto it = map.lower_bound(name);
  if (it != map.end() && !RegNameLess()(name, it->first)) return it->second;
  return map.emplace_hint(it, IMPL::Owned(name), CFakeRegistry())->second;
}

bool CFakeRegistry::QueryInSubKey(const stringEx& path, const stringEx& valueName) const {
  if (path.empty()) return ValueExists(valueName);
  try {
    if (!SubkeyExists(path)) return false;
    return ObtainSubkey(path).ValueExists(valueName);
  } catch (...) {
    RethrowIfCancel();
    return false;
  }
}

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------
void SplitRegPath(stringEx& path, stringEx& rest) {
  size_t p = path.find('\\');   // the separator, usable before the statics exist
  if (p == npos) {
    rest.clear();
  } else if (p + 1 == path.size()) {
    rest.clear();
    path.erase(p);
  } else {
    rest = path.substr(p + 1);
    path.erase(p);
  }
}

namespace {

bool ExistsIn(CFakeRegistry::KeyNode* n, const stringEx& path) {
  stringEx name(path), rest;
  SplitRegPath(name, rest);
  IMPL::NodeLock l(n);
  auto it = n->m_mapSubkeys.find(name);
  if (it == n->m_mapSubkeys.end()) return false;
  if (rest.empty()) return true;
  return ExistsIn(it->second._NodePtr(), rest);
}

CFakeRegistry ObtainIn(CFakeRegistry::KeyNode* n, const stringEx& path) {
  stringEx name(path), rest;
  SplitRegPath(name, rest);
  IMPL::NodeLock l(n);
  auto it = n->m_mapSubkeys.find(name);
  if (it == n->m_mapSubkeys.end()) throw IMPL::MissingSubkey(name, path);
  if (rest.empty()) return it->second;
  return ObtainIn(it->second._NodePtr(), rest);
}

// The walk that creates missing names, marking each key that gets a new
// entry; last runs on the final entry while every key of the path is held.
template <class F>
void WalkCreate(CFakeRegistry::KeyNode* n, const stringEx& path, F& last) {
  stringEx name(path), rest;
  SplitRegPath(name, rest);
  IMPL::NodeLock l(n);
  auto it = n->m_mapSubkeys.lower_bound(name);
  if (it == n->m_mapSubkeys.end() || RegNameLess()(name, it->first)) {
    it = n->m_mapSubkeys.emplace_hint(it, IMPL::Owned(name), CFakeRegistry());
    n->Mark();
  }
  if (rest.empty())
    last(it->second);
  else
    WalkCreate(it->second._NodePtr(), rest, last);
}

// Names of a path by the walk rules.
std::vector<stringEx> PathNames(const stringEx& path) {
  std::vector<stringEx> names;
  stringEx cur(path);
  for (;;) {
    stringEx rest;
    SplitRegPath(cur, rest);
    names.push_back(cur);
    if (rest.empty()) break;
    cur = rest;
  }
  return names;
}

CFakeRegistry ObtainByNames(CFakeRegistry::KeyNode* n, const std::vector<stringEx>& names,
                            size_t i, size_t count) {
  IMPL::NodeLock l(n);
  auto it = n->m_mapSubkeys.find(names[i]);
  if (it == n->m_mapSubkeys.end())
    throw regExp(CExpMsg("CFakeRegistry::ObtainSubkey", "can not find specified subkey")
                     .Add("next subkey", names[i])
                     .Str(),
                 0x13);
  if (i + 1 == count) return it->second;
  return ObtainByNames(it->second._NodePtr(), names, i + 1, count);
}

}  // namespace

bool CFakeRegistry::SubkeyExists(const stringEx& path) const {
  if (!m_pNode) return false;
  return ExistsIn(m_pNode, path);
}

CFakeRegistry CFakeRegistry::ObtainSubkey(const stringEx& path) const VN_THROWS(regExp) {
  return ObtainIn(_Node("CFakeRegistry::ObtainSubkey"), path);
}

CFakeRegistry CFakeRegistry::CreateSubkey(const stringEx& path) VN_THROWS(regExp) {
  CFakeRegistry result(EmptyTag{});
  auto last = [&](CFakeRegistry& entry) {
    CFakeRegistry copy(entry);
    result._TakeFrom(copy);
  };
  WalkCreate(_Node("CFakeRegistry::CreateSubkey"), path, last);
  return result;
}

void CFakeRegistry::EnsureSubkey(const stringEx& path) VN_THROWS(regExp) {
  CreateSubkey(path);
}

// Existence and erasure read the path by the same walk rules, so a path
// with an empty name ("a\\\\", "\\a") names one key in both steps.
void CFakeRegistry::RemoveSubkey(const stringEx& path, bool recursive) VN_THROWS(regExp) {
  KeyNode* self = _Node("CFakeRegistry::RemoveSubkey");
  if (!SubkeyExists(path)) return;
  if (!recursive) {
    CFakeRegistry k = ObtainSubkey(path);
    size_t subkeys, values;
    {
      IMPL::NodeLock l(k.m_pNode);
      subkeys = k.m_pNode->m_mapSubkeys.size();
      values = k.m_pNode->m_mapValues.size();
    }
    if (subkeys != 0 || values != 0)
      throw regExp(CExpMsg("CFakeRegistry::RemoveSubkey",
                           "failed remove subkey, trying to removing a not empty subkey with out "
                           "recursive")
                       .Add("subkey name", path)
                       .Str(),
                   8);
  }
  std::vector<stringEx> names = PathNames(path);
  CFakeRegistry parent(EmptyTag{});
  KeyNode* pn = self;
  if (names.size() > 1) {
    CFakeRegistry p = ObtainByNames(self, names, 0, names.size() - 1);
    parent._TakeFrom(p);
    pn = parent.m_pNode;
  }
  CFakeRegistry removed(EmptyTag{});
  {
    IMPL::NodeLock l(pn);
    auto it = pn->m_mapSubkeys.find(names.back());
    if (it == pn->m_mapSubkeys.end()) return;
    removed._TakeFrom(it->second);
    pn->m_mapSubkeys.erase(it);
    pn->Mark();
  }
  // removed goes now, outside the parent's lock
}

void CFakeRegistry::LinkSubkey(const stringEx& path, const CFakeRegistry& tree) VN_THROWS(regExp) {
  KeyNode* t = tree._Node("CFakeRegistry::LinkSubkey");
  auto last = [&](CFakeRegistry& entry) {
    IMPL::NodeLock l(t);
    entry = tree;
  };
  WalkCreate(_Node("CFakeRegistry::LinkSubkey"), path, last);
}

void CFakeRegistry::CopySubkey(const stringEx& path, const CFakeRegistry& tree, bool withSubkeys)
    VN_THROWS(regExp) {
  KeyNode* t = tree._Node("CFakeRegistry::CopySubkey");
  auto last = [&](CFakeRegistry& entry) {
    IMPL::NodeLock l(t);
    entry.CopyFrom(tree, withSubkeys);
  };
  WalkCreate(_Node("CFakeRegistry::CopySubkey"), path, last);
}

void CFakeRegistry::CopyFrom(const CFakeRegistry& source, bool withSubkeys) VN_THROWS(regExp) {
  KeyNode* t = _Node("CFakeRegistry::CopyFrom");
  KeyNode* s = source._Node("CFakeRegistry::CopyFrom");
  if (t == s) return;
  SubkeyMap old;
  {
    IMPL::NodeLock2 l(t, s);
    t->m_mapValues = s->m_mapValues;
    old.swap(t->m_mapSubkeys);
    if (withSubkeys) t->m_mapSubkeys = s->m_mapSubkeys;
    t->m_nSizeLimit = s->m_nSizeLimit;
    t->Mark();
  }
  IMPL::ReleaseSubkeys(old);
}

CFakeRegistry CFakeRegistry::Clone(bool recursive) const VN_THROWS(regExp) {
  KeyNode* s = _Node("CFakeRegistry::Clone");
  IMPL::NodeLock l(s);
  CFakeRegistry r;
  KeyNode* n = r.m_pNode;
  n->m_bModified = true;
  n->m_mapValues = s->m_mapValues;
  n->m_tmLastWrite = s->m_tmLastWrite;
  n->m_nSizeLimit = s->m_nSizeLimit;
  if (recursive) {
    for (auto& e : s->m_mapSubkeys) {
      CFakeRegistry child = e.second.Clone(true);
      n->m_mapSubkeys.emplace_hint(n->m_mapSubkeys.end(), e.first, child);
    }
  }
  return r;
}

void CFakeRegistry::Merge(const CFakeRegistry& source, bool recursive, bool overwrite)
    VN_THROWS(regExp) {
  KeyNode* t = _Node("CFakeRegistry::Merge");
  KeyNode* s = source._Node("CFakeRegistry::Merge");
  if (t == s) return;
  IMPL::NodeLock2 l(t, s);
  bool merged = false;
  for (auto& v : s->m_mapValues) {
    if (overwrite) {
      t->m_mapValues[v.first] = v.second;
      merged = true;
    } else if (t->m_mapValues.emplace(v.first, v.second).second) {
      merged = true;
    }
  }
  if (merged) {
    t->m_bModified = true;
    if (t->m_tmLastWrite.GetTime() < s->m_tmLastWrite.GetTime()) t->m_tmLastWrite = s->m_tmLastWrite;
  }
  if (recursive) {
    for (auto& e : s->m_mapSubkeys) KeyMapAt(t->m_mapSubkeys, e.first).Merge(e.second, true, overwrite);
  }
}

}  // namespace Vorn
