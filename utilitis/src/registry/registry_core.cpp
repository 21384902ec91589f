// Key nodes, handles, the key lock, paths and whole-tree operations.
#include "registry/registry_impl.h"

#include <unistd.h>

#include <deque>
#include <list>
#include <mutex>
#include <set>

namespace Vorn {

// ---------------------------------------------------------------------------
// Key node
// ---------------------------------------------------------------------------
CFakeRegistry::KeyNode::KeyNode()
    : m_tmLastWrite(CTime::GetCurrentTime()),
      m_bModified(false),
      m_nSizeLimit(kRegDefSizeLimit),
      m_nChanges(0) {}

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
  return regExp(CExpMsg(where, "the handle refers to no key").Str(), kRegErrInvalid);
}

regExp MissingSubkey(const stringEx& name, const stringEx& path) {
  return regExp(CExpMsg("CFakeRegistry::ObtainSubkey", "can not find specified subkey")
                    .Add("next subkey", name)
                    .Add("full path", path)
                    .Str(),
                kRegErrMissing);
}

namespace {

// The handles that the teardown running on this thread still has to let go.
// A key destroyed inside it hands its subkeys over instead of releasing them
// itself, so a tree of any depth goes without recursion.
thread_local std::list<CFakeRegistry>* t_pTeardown = nullptr;

void HandOver(CFakeRegistry::SubkeyMap& map, std::list<CFakeRegistry>& work) {
  while (!map.empty()) {
    work.emplace_back(CFakeRegistry::EmptyTag{});
    work.back()._TakeFrom(map.begin()->second);
    map.erase(map.begin());
  }
}

}  // namespace

HandleBin::~HandleBin() VN_DTOR_THROWS {
  if (std::uncaught_exception()) {
    try {
      Release();
    } catch (regExp&) {
    }
  } else {
    Release();
  }
}

void HandleBin::Take(CFakeRegistry& h) {
  m_handles.emplace_back(CFakeRegistry::EmptyTag{});
  m_handles.back()._TakeFrom(h);
}

void HandleBin::Take(CFakeRegistry::SubkeyMap& map) { HandOver(map, m_handles); }

void HandleBin::Release() VN_THROWS(regExp) {
  if (t_pTeardown) {
    t_pTeardown->splice(t_pTeardown->end(), m_handles);
    return;
  }
  struct Scope {
    explicit Scope(std::list<CFakeRegistry>* w) { t_pTeardown = w; }
    ~Scope() { t_pTeardown = nullptr; }
  } scope(&m_handles);
  bool failed = false;
  regExp first(stringEx(), 0);
  while (!m_handles.empty()) {
    try {
      CFakeRegistry h(CFakeRegistry::EmptyTag{});
      h._TakeFrom(m_handles.back());
      m_handles.pop_back();
    } catch (regExp& e) {   // the released key's write-back failed
      if (!failed) {
        failed = true;
        first = e;
      }
    }
  }
  if (failed) throw first;
}

void ReleaseSubkeys(CFakeRegistry::SubkeyMap& map) VN_THROWS(regExp) {
  HandleBin bin;
  bin.Take(map);
  bin.Release();
}

regExp TooDeep(const char* where, const char* what) {
  return regExp(CExpMsg(where, what).Add("depth limit", int64_t(kRegMaxPathDepth)).Str(),
                kRegErrTooDeep);
}

regExp Cycle(const char* where) {
  return regExp(CExpMsg(where, "a key can not become its own ancestor").Str(), kRegErrCycle);
}

std::set<CFakeRegistry::KeyNode*> ReachableFrom(CFakeRegistry::KeyNode* from) {
  std::set<CFakeRegistry::KeyNode*> seen;
  // Handles keep the keys alive unlocked. A handle copy takes its key's
  // lock, so the pending ones are never copied again: a deque does not move
  // them when it grows (a vector would, under some other key's lock).
  std::deque<CFakeRegistry> todo;
  seen.insert(from);
  {
    NodeLock l(from);
    for (auto& e : from->m_mapSubkeys) todo.push_back(e.second);
  }
  while (!todo.empty()) {
    CFakeRegistry k(CFakeRegistry::EmptyTag{});
    k._TakeFrom(todo.back());
    todo.pop_back();
    CFakeRegistry::KeyNode* n = k._NodePtr();
    if (!seen.insert(n).second) continue;
    NodeLock l(n);
    for (auto& e : n->m_mapSubkeys) todo.push_back(e.second);
  }
  return seen;
}

bool Reaches(CFakeRegistry::KeyNode* from, CFakeRegistry::KeyNode* target) {
  return ReachableFrom(from).count(target) != 0;
}

namespace {
std::mutex g_linkLock;
uint64_t g_linkEpoch = 0;   // links made so far
}  // namespace

uint64_t LinkEpoch() {
  std::lock_guard<std::mutex> l(g_linkLock);
  return g_linkEpoch;
}

LinkCommit::LinkCommit(const uint64_t* epoch) : m_bHeld(epoch != nullptr) {
  if (!m_bHeld) return;
  g_linkLock.lock();
  if (g_linkEpoch != *epoch) {
    g_linkLock.unlock();
    throw LinkRetry();
  }
}

LinkCommit::~LinkCommit() {
  if (!m_bHeld) return;
  ++g_linkEpoch;
  g_linkLock.unlock();
}

void LinkBackOff(unsigned& tries) {
  if (++tries < 64)
    YieldCpu();
  else
    usleep(100);
}

namespace {

struct SnapshotWalk {
  typedef size_t State;   // index of the key in the snapshot
  bool m_bStop = false;
  TreeSnapshot* m_pOut;
  bool Enter(State& parent, const stringEx& name, CFakeRegistry::KeyNode* c, LockChain& locks,
             State& st) {
    CFakeRegistry::KeyNode* p = m_pOut->keys[parent].node;
    locks.Push(c);
    st = m_pOut->keys.size();
    CFakeRegistry h(p->m_mapSubkeys.find(name)->second);
    m_pOut->held.Take(h);
    m_pOut->keys.push_back(
        TreeSnapshot::Key{c, c->m_mapValues, c->m_tmLastWrite, {}, c->m_setKeptSubkeys});
    m_pOut->keys[parent].subkeys.emplace_back(name, st);
    return true;
  }
  void Leave(State&, LockChain& locks) { locks.Pop(); }
};

}  // namespace

void Snapshot(const CFakeRegistry& root, bool recursive, TreeSnapshot& out, const char* where) {
  CFakeRegistry::KeyNode* n = root._Node(where);
  LockChain locks;
  locks.Push(n);
  CFakeRegistry h(root);
  out.held.Take(h);
  out.keys.push_back(TreeSnapshot::Key{n, n->m_mapValues, n->m_tmLastWrite, {}, n->m_setKeptSubkeys});
  if (recursive) {
    SnapshotWalk w;
    w.m_pOut = &out;
    WalkTree(n, size_t(0), w, locks, where);
  }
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

namespace {

struct ModifiedWalk {
  struct State {};
  bool m_bStop = false;
  bool Enter(State&, const stringEx&, CFakeRegistry::KeyNode* c, IMPL::LockChain& locks, State&) {
    locks.Push(c);
    if (c->m_bModified) m_bStop = true;
    return true;
  }
  void Leave(State&, IMPL::LockChain& locks) { locks.Pop(); }
};

}  // namespace

bool CFakeRegistry::IsModified() const VN_THROWS(regExp) {
  KeyNode* n = _Node("CFakeRegistry::IsModified");
  IMPL::LockChain locks;
  locks.Push(n);
  if (n->m_bModified) return true;
  ModifiedWalk w;
  IMPL::WalkTree(n, ModifiedWalk::State(), w, locks, "CFakeRegistry::IsModified");
  return w.m_bStop;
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
    n->m_setKeptSubkeys.clear();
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
                 kRegErrInvalid);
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

// The names of a key path one after another, by position: "\\" separates
// them, one "\\" at the end closes the path, an empty path is one empty name.
class PathNames {
 public:
  PathNames(const stringEx& path, const char* where) : m_path(path), m_pos(0), m_bDone(false) {
    size_t names = 1, p = 0;
    while ((p = path.find('\\', p)) != npos) {
      if (p + 1 < path.size()) ++names;
      ++p;
      if (names > kRegMaxPathDepth) throw IMPL::TooDeep(where, "key path too deep");
    }
    m_nCount = names;
  }
  size_t Count() const { return m_nCount; }
  bool Next(stringEx& name) {
    if (m_bDone) return false;
    m_nStart = m_pos;
    size_t p = m_path.find('\\', m_pos);
    if (p == npos || p + 1 == m_path.size()) {
      name.assign(m_path.data() + m_pos, (p == npos ? m_path.size() : p) - m_pos);
      m_bDone = true;
    } else {
      name.assign(m_path.data() + m_pos, p - m_pos);
      m_pos = p + 1;
    }
    return true;
  }
  bool AtLast() const { return m_bDone; }
  // The path from the name last taken on.
  stringEx Rest() const { return m_path.substr(m_nStart); }
  bool Kept() const { return false; }

 private:
  const stringEx& m_path;
  size_t m_pos, m_nStart = 0, m_nCount;
  bool m_bDone;
};

// Names from a stored form, one by one, as PathNames gives those of a path.
class NameList {
 public:
  explicit NameList(const std::vector<IMPL::KeyName>& names) : m_names(names) {}
  bool Next(stringEx& name) {
    if (m_next == m_names.size()) return false;
    name = m_names[m_next++].name;
    return true;
  }
  bool AtLast() const { return m_next == m_names.size(); }
  bool Kept() const { return m_next && m_names[m_next - 1].kept; }

 private:
  const std::vector<IMPL::KeyName>& m_names;
  size_t m_next = 0;
};

bool ExistsIn(CFakeRegistry::KeyNode* n, const stringEx& path) {
  PathNames names(path, "CFakeRegistry::SubkeyExists");
  IMPL::LockChain locks;
  stringEx name;
  while (names.Next(name)) {
    locks.Push(n);
    auto it = n->m_mapSubkeys.find(name);
    if (it == n->m_mapSubkeys.end()) return false;
    n = it->second._NodePtr();
  }
  return true;
}

// The key at the first count names of path (all when count is 0).
CFakeRegistry ObtainIn(CFakeRegistry::KeyNode* n, const stringEx& path, size_t count = 0) {
  PathNames names(path, "CFakeRegistry::ObtainSubkey");
  if (count == 0) count = names.Count();
  IMPL::LockChain locks;
  stringEx name;
  for (size_t i = 0; i < count && names.Next(name); ++i) {
    locks.Push(n);
    auto it = n->m_mapSubkeys.find(name);
    if (it == n->m_mapSubkeys.end()) throw IMPL::MissingSubkey(name, names.Rest());
    if (i + 1 == count) return it->second;
    n = it->second._NodePtr();
  }
  return CFakeRegistry(CFakeRegistry::EmptyTag{});
}

// The walk that creates missing names, marking each key that gets a new
// entry; last runs on the final entry with the key that holds it while
// every key of the path is held. A path past the limit creates nothing.
// A key of the path in forbidden (the keys a linked or copied tree
// reaches) is refused before anything is created in it.
template <class F, class N>
void WalkNames(CFakeRegistry::KeyNode* n, N& names, F& last, const char* where,
               const std::set<CFakeRegistry::KeyNode*>* forbidden) {
  IMPL::LockChain locks;
  stringEx name;
  while (names.Next(name)) {
    locks.Push(n);
    if (forbidden && forbidden->count(n)) throw IMPL::Cycle(where);
    auto it = n->m_mapSubkeys.lower_bound(name);
    if (it == n->m_mapSubkeys.end() || RegNameLess()(name, it->first)) {
      it = n->m_mapSubkeys.emplace_hint(it, IMPL::Owned(name), CFakeRegistry());
      n->Mark();
      // an entry that was there keeps its own name and mark
      if (names.Kept()) n->m_setKeptSubkeys.insert(it->first);
    }
    if (names.AtLast()) {
      last(it->second, locks);
      return;
    }
    n = it->second._NodePtr();
  }
}

template <class F>
void WalkCreate(CFakeRegistry::KeyNode* n, const stringEx& path, F& last, const char* where,
                const std::set<CFakeRegistry::KeyNode*>* forbidden = nullptr) {
  PathNames names(path, where);
  WalkNames(n, names, last, where, forbidden);
}

}  // namespace

namespace IMPL {

void SplitKeyPath(const stringEx& path, std::vector<stringEx>& out, const char* where) {
  out.clear();
  if (path.empty()) return;
  PathNames names(path, where);
  stringEx name;
  while (names.Next(name)) out.push_back(name);
}

CFakeRegistry CreateAt(CFakeRegistry::KeyNode* n, const std::vector<KeyName>& names,
                       const char* where) {
  if (names.size() > kRegMaxPathDepth) throw TooDeep(where, "key path too deep");
  CFakeRegistry result(CFakeRegistry::EmptyTag{});
  auto last = [&](CFakeRegistry& entry, LockChain&) {
    CFakeRegistry copy(entry);
    result._TakeFrom(copy);
  };
  NameList list(names);
  WalkNames(n, list, last, where, nullptr);
  return result;
}

bool ValueAt(CFakeRegistry::KeyNode* n, const std::vector<KeyName>& names, const stringEx& value) {
  LockChain locks;
  for (const KeyName& k : names) {
    locks.Push(n);
    auto it = n->m_mapSubkeys.find(k.name);
    if (it == n->m_mapSubkeys.end()) return false;
    n = it->second._NodePtr();
  }
  NodeLock l(n);
  return n->m_mapValues.count(value) != 0;
}

}  // namespace IMPL

bool CFakeRegistry::SubkeyExists(const stringEx& path) const {
  if (!m_pNode) return false;
  return ExistsIn(m_pNode, path);
}

CFakeRegistry CFakeRegistry::ObtainSubkey(const stringEx& path) const VN_THROWS(regExp) {
  return ObtainIn(_Node("CFakeRegistry::ObtainSubkey"), path);
}

CFakeRegistry CFakeRegistry::CreateSubkey(const stringEx& path) VN_THROWS(regExp) {
  CFakeRegistry result(EmptyTag{});
  auto last = [&](CFakeRegistry& entry, IMPL::LockChain&) {
    CFakeRegistry copy(entry);
    result._TakeFrom(copy);
  };
  WalkCreate(_Node("CFakeRegistry::CreateSubkey"), path, last, "CFakeRegistry::CreateSubkey");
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
                   kRegErrNotEmpty);
  }
  PathNames names(path, "CFakeRegistry::RemoveSubkey");
  CFakeRegistry parent(EmptyTag{});
  KeyNode* pn = self;
  if (names.Count() > 1) {
    CFakeRegistry p = ObtainIn(self, path, names.Count() - 1);
    parent._TakeFrom(p);
    pn = parent.m_pNode;
  }
  stringEx lastName;
  while (names.Next(lastName)) {
  }
  CFakeRegistry removed(EmptyTag{});
  {
    IMPL::NodeLock l(pn);
    auto it = pn->m_mapSubkeys.find(lastName);
    if (it == pn->m_mapSubkeys.end()) return;
    removed._TakeFrom(it->second);
    pn->m_setKeptSubkeys.erase(it->first);
    pn->m_mapSubkeys.erase(it);
    pn->Mark();
  }
  // removed goes now, outside the parent's lock
}

namespace {

// What a copy takes from its source, read under the source's lock alone:
// the target is written after that lock is let go, so two copies or
// merges with their roles swapped never wait for each other.
// Its subkeys (the source's, or the target's old ones after PutContent)
// go as a key's do, never in the map's destructor.
struct KeyContent {
  CFakeRegistry::ValueMap values;
  CFakeRegistry::SubkeyMap subkeys;
  std::set<stringEx, RegNameLess> keptSubkeys;
  int64_t sizeLimit = 0;
  KeyContent() {}
  ~KeyContent() VN_DTOR_THROWS {
    IMPL::HandleBin bin;
    bin.Take(subkeys);
  }

 private:
  KeyContent(const KeyContent&) = delete;
  KeyContent& operator=(const KeyContent&) = delete;
};

void ContentOf(CFakeRegistry::KeyNode* s, bool withSubkeys, KeyContent& c) {
  IMPL::NodeLock l(s);
  c.values = s->m_mapValues;
  if (withSubkeys) {
    c.subkeys = s->m_mapSubkeys;
    c.keptSubkeys = s->m_setKeptSubkeys;
  }
  c.sizeLimit = s->m_nSizeLimit;
}

// Puts content into t; with epoch, sharing the subkeys is a link, made only
// if no other was made since the caller's check began. The handles t held
// before are left in c.subkeys for the caller to let go unlocked.
void PutContent(CFakeRegistry::KeyNode* t, KeyContent& c, const uint64_t* epoch) {
  IMPL::NodeLock l(t);
  IMPL::LinkCommit commit(epoch);
  t->m_mapValues.swap(c.values);
  t->m_mapSubkeys.swap(c.subkeys);
  t->m_setKeptSubkeys.swap(c.keptSubkeys);
  t->m_nSizeLimit = c.sizeLimit;
  t->Mark();
}

}  // namespace

// A link to tree, or a copy of its subkeys, below a key that tree reaches
// would close a cycle: each key of the path is tested before anything is
// created in it (the keys a walk creates are new and unreachable).
void CFakeRegistry::LinkSubkey(const stringEx& path, const CFakeRegistry& tree) VN_THROWS(regExp) {
  KeyNode* t = tree._Node("CFakeRegistry::LinkSubkey");
  KeyNode* self = _Node("CFakeRegistry::LinkSubkey");
  PathNames(path, "CFakeRegistry::LinkSubkey");   // the limit, before the reach is gathered
  unsigned tries = 0;
  for (;;) {
    const uint64_t epoch = IMPL::LinkEpoch();
    std::set<KeyNode*> reach = IMPL::ReachableFrom(t);
    CFakeRegistry replaced(EmptyTag{});   // goes after the links' lock is left
    auto last = [&](CFakeRegistry& entry, IMPL::LockChain&) {
      IMPL::TryNodeLock l(t);
      IMPL::LinkCommit c(&epoch);
      replaced._TakeFrom(entry);
      entry = tree;
    };
    try {
      WalkCreate(self, path, last, "CFakeRegistry::LinkSubkey", &reach);
      return;
    } catch (const IMPL::LinkRetry&) {
      IMPL::LinkBackOff(tries);
    }
  }
}

void CFakeRegistry::CopySubkey(const stringEx& path, const CFakeRegistry& tree, bool withSubkeys)
    VN_THROWS(regExp) {
  KeyNode* t = tree._Node("CFakeRegistry::CopySubkey");
  KeyNode* self = _Node("CFakeRegistry::CopySubkey");
  PathNames(path, "CFakeRegistry::CopySubkey");
  unsigned tries = 0;
  for (;;) {
    const uint64_t epoch = IMPL::LinkEpoch();
    std::set<KeyNode*> reach;
    if (withSubkeys) reach = IMPL::ReachableFrom(t);
    KeyContent content;   // holds the old entries afterwards
    ContentOf(t, withSubkeys, content);
    auto last = [&](CFakeRegistry& entry, IMPL::LockChain&) {
      KeyNode* e = entry._NodePtr();
      if (reach.count(e)) throw IMPL::Cycle("CFakeRegistry::CopySubkey");
      if (e != t) PutContent(e, content, withSubkeys ? &epoch : nullptr);
    };
    try {
      WalkCreate(self, path, last, "CFakeRegistry::CopySubkey", withSubkeys ? &reach : nullptr);
      return;
    } catch (const IMPL::LinkRetry&) {
      IMPL::LinkBackOff(tries);
    }
  }
}

void CFakeRegistry::CopyFrom(const CFakeRegistry& source, bool withSubkeys) VN_THROWS(regExp) {
  KeyNode* t = _Node("CFakeRegistry::CopyFrom");
  KeyNode* s = source._Node("CFakeRegistry::CopyFrom");
  if (t == s) return;
  unsigned tries = 0;
  for (;;) {
    const uint64_t epoch = IMPL::LinkEpoch();
    // the target takes the source's subkeys: none of them may reach it
    if (withSubkeys && IMPL::Reaches(s, t)) throw IMPL::Cycle("CFakeRegistry::CopyFrom");
    KeyContent content;
    ContentOf(s, withSubkeys, content);
    try {
      PutContent(t, content, withSubkeys ? &epoch : nullptr);
      return;   // content now holds the target's old subkeys, let go here
    } catch (const IMPL::LinkRetry&) {
      IMPL::LinkBackOff(tries);
    }
  }
}

namespace {

// Builds the copy of each source key beside the walk.
struct CloneWalk {
  typedef CFakeRegistry::KeyNode* State;   // the copy
  bool m_bStop = false;
  bool Enter(State& parent, const stringEx& name, CFakeRegistry::KeyNode* c,
             IMPL::LockChain& locks, State& st) {
    locks.Push(c);
    CFakeRegistry r;
    st = r._NodePtr();
    st->Touch();
    st->m_mapValues = c->m_mapValues;
    st->m_setKeptSubkeys = c->m_setKeptSubkeys;
    st->m_tmLastWrite = c->m_tmLastWrite;
    st->m_nSizeLimit = c->m_nSizeLimit;
    parent->m_mapSubkeys.emplace_hint(parent->m_mapSubkeys.end(), name, r);
    return true;
  }
  void Leave(State&, IMPL::LockChain& locks) { locks.Pop(); }
};

}  // namespace

CFakeRegistry CFakeRegistry::Clone(bool recursive) const VN_THROWS(regExp) {
  KeyNode* s = _Node("CFakeRegistry::Clone");
  IMPL::LockChain locks;
  locks.Push(s);
  CFakeRegistry r;
  KeyNode* n = r.m_pNode;
  n->Touch();
  n->m_mapValues = s->m_mapValues;
  if (recursive) n->m_setKeptSubkeys = s->m_setKeptSubkeys;
  n->m_tmLastWrite = s->m_tmLastWrite;
  n->m_nSizeLimit = s->m_nSizeLimit;
  if (recursive) {
    CloneWalk w;
    IMPL::WalkTree(s, n, w, locks, "CFakeRegistry::Clone");
  }
  return r;
}

namespace {

// The values of source go into target (held by the caller).
void MergeValues(CFakeRegistry::KeyNode* t, const IMPL::TreeSnapshot::Key& source,
                 bool overwrite) {
  const CFakeRegistry::ValueMap& values = source.values;
  const CTime& time = source.time;
  bool merged = false;
  for (auto& v : values) {
    if (overwrite) {
      t->m_mapValues[v.first] = v.second;
      merged = true;
    } else if (t->m_mapValues.emplace(v.first, v.second).second) {
      merged = true;
    }
  }
  if (merged) {
    t->Touch();
    if (t->m_tmLastWrite.GetTime() < time.GetTime()) t->m_tmLastWrite = time;
  }
}

}  // namespace

void CFakeRegistry::Merge(const CFakeRegistry& source, bool recursive, bool overwrite)
    VN_THROWS(regExp) {
  KeyNode* t = _Node("CFakeRegistry::Merge");
  KeyNode* s = source._Node("CFakeRegistry::Merge");
  if (t == s) return;
  // a recursive merge into the source's own subtree would never end
  if (recursive && IMPL::Reaches(s, t)) throw IMPL::Cycle("CFakeRegistry::Merge");
  // read first, written after: a merge never holds a source key while it
  // waits for a target key
  IMPL::TreeSnapshot src;
  IMPL::Snapshot(source, recursive, src, "CFakeRegistry::Merge");
  // The target's branch is held from the top down, as any walk holds it.
  struct Frame {
    KeyNode* target;
    size_t key;
    size_t next;
  };
  IMPL::LockChain locks;
  locks.Push(t);
  MergeValues(t, src.keys[0], overwrite);
  std::vector<Frame> stack{Frame{t, 0, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    const IMPL::TreeSnapshot::Key& k = src.keys[f.key];
    if (f.next == k.subkeys.size()) {
      stack.pop_back();
      locks.Pop();
      continue;
    }
    const auto& sub = k.subkeys[f.next++];
    const IMPL::TreeSnapshot::Key& sk = src.keys[sub.second];
    const bool made = f.target->m_mapSubkeys.find(sub.first) == f.target->m_mapSubkeys.end();
    KeyNode* c = KeyMapAt(f.target->m_mapSubkeys, sub.first)._NodePtr();
    if (made && k.keptSubkeys.count(sub.first)) f.target->m_setKeptSubkeys.insert(sub.first);
    if (c == sk.node) continue;   // the same key on both sides
    locks.Push(c);
    MergeValues(c, sk, overwrite);
    stack.push_back(Frame{c, sub.second, 0});
  }
}

}  // namespace Vorn
