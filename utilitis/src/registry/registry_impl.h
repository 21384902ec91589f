// Internals shared by the registry's sources.
#ifndef VORN_REGISTRY_REGISTRY_IMPL_H
#define VORN_REGISTRY_REGISTRY_IMPL_H

#include "registry/registry.h"

#include <deque>
#include <list>
#include <set>
#include <utility>
#include <vector>

namespace Vorn {

const int64_t kRegDefSizeLimit = 0x40000000;

namespace IMPL {

// A test hook: told of the steps of a save to a path ("opened": the file is
// open and locked; "new file", "new file's group", "new file's attributes",
// "new file's mode": the rename road's new file is made, then given each;
// "written": the new content is whole; "removing": a file the save made is
// about to be removed).
extern void (*g_pfnSaveStep)(const char* step);

// Leading bytes of a fixed-width value; data shorter than the width is
// taken as far as it goes, the rest zero.
template <class T>
T FixedFrom(const byteEx& data) {
  T v;
  memset(&v, 0, sizeof v);
  if (data.size()) memcpy(&v, data.data(), std::min(data.size(), sizeof v));
  return v;
}

regExp EmptyHandle(const char* where);

// Stored text (image, INI, CSV) is UTF-8, a key's text is in the system
// encoding. A stored text that the system encoding cannot write comes in
// as it is, and that text itself is marked (ValueRec::m_vecKept,
// KeyNode::m_setKeptSubkeys) so that it goes out as it came; every other
// text of a key is the program's and goes out converted, whatever its bytes
// look like.
// The key's form of a stored text; true when it came in as it is.
bool StoredToSys(const stringEx& utf8, stringEx& sys);
// The stored form of a text; kept: it came in as it is.
stringEx SysToStored(const stringEx& text, bool kept);
// Whether text i of a value record is marked (0 the name, 1 + i the data's
// i-th), and the mark set.
inline bool KeptAt(const CFakeRegistry::ValueRec& r, size_t i) {
  return i < r.m_vecKept.size() && r.m_vecKept[i];
}
inline void SetKept(CFakeRegistry::ValueRec& r, size_t i) {
  if (r.m_vecKept.size() <= i) r.m_vecKept.resize(i + 1);
  r.m_vecKept[i] = true;
}
// The string-set forms of the data of rec (null: none marked); each entry
// that came in as it is is marked in rec.
byteEx StringSetToMultiSz(const byteEx& data, const CFakeRegistry::ValueRec* rec);
byteEx MultiSzToStringSet(const byteEx& multiSz, CFakeRegistry::ValueRec* rec);

// A name of a key path from a stored form: the key's text, and whether it
// came in as it is.
struct KeyName {
  stringEx name;
  bool kept;
};
// The names of path as every path operation reads them ("\\" between
// names, one at the end closes the path); an empty path has none.
void SplitKeyPath(const stringEx& path, std::vector<stringEx>& out, const char* where);
// The key at names below n (none: n), each missing one created; a name
// that came in as it is is kept by the key that holds it.
CFakeRegistry CreateAt(CFakeRegistry::KeyNode* n, const std::vector<KeyName>& names,
                       const char* where);
// Whether the key at names below n holds a value of that name.
bool ValueAt(CFakeRegistry::KeyNode* n, const std::vector<KeyName>& names, const stringEx& value);

// ObtainSubkey's failure: the step name of path names no subkey.
regExp MissingSubkey(const stringEx& name, const stringEx& path);

// A copy that owns its body: names and data kept in a key never borrow a
// caller's memory.
template <class S>
S Owned(const S& s) {
  S r(s);
  if (r.is_borrowed()) r.make_own();
  return r;
}

// Handles an operation lets go of when it ends. The last handle of a bound,
// modified key writes it back, and that can fail: they are released one by
// one, the first failure passed on as regExp after all are gone (dropped
// while another exception propagates). No container's destructor ever
// releases a handle, as it would end the process on such a failure.
class HandleBin {
 public:
  HandleBin() {}
  ~HandleBin() VN_DTOR_THROWS;
  // Takes h's reference; h ends empty.
  void Take(CFakeRegistry& h);
  // Takes every handle of the map; the map ends empty.
  void Take(CFakeRegistry::SubkeyMap& map);
  void Release() VN_THROWS(regExp);

 private:
  HandleBin(const HandleBin&) = delete;
  HandleBin& operator=(const HandleBin&) = delete;
  std::list<CFakeRegistry> m_handles;
};

// Releases the handles of a map as a HandleBin does.
void ReleaseSubkeys(CFakeRegistry::SubkeyMap& map) VN_THROWS(regExp);

// A tree as it was read, each key under its own lock alone, parent before
// child: an operation on two trees reads one and then works on the other,
// so it never holds a key of one while it waits for a key of the other.
struct TreeSnapshot {
  struct Key {
    CFakeRegistry::KeyNode* node;   // kept alive by held, for identity tests
    CFakeRegistry::ValueMap values;
    CTime time;
    std::vector<std::pair<stringEx, size_t>> subkeys;   // names and indices
    std::set<stringEx, RegNameLess> keptSubkeys;
  };
  std::deque<Key> keys;
  HandleBin held;
};
// root first (index 0); with recursive, every key below it.
void Snapshot(const CFakeRegistry& root, bool recursive, TreeSnapshot& out, const char* where);

// Takes two key locks without a fixed order between them.
void LockBoth(FAST_PCLOCK& a, FAST_PCLOCK& b);

regExp TooDeep(const char* where, const char* what);
regExp Cycle(const char* where);

// from and every key below it; keys shared on several branches are looked
// at once, so the answer comes on any shape.
std::set<CFakeRegistry::KeyNode*> ReachableFrom(CFakeRegistry::KeyNode* from);
bool Reaches(CFakeRegistry::KeyNode* from, CFakeRegistry::KeyNode* target);

// A link to keys that exist (a shared subtree) is checked for cycles before
// it is made, and two links made at once could each pass the check and
// together close one. So a link is made only if no other was made since
// its check began (LinkEpoch); else LinkCommit throws LinkRetry and the
// operation starts again. The links' lock is taken last and held briefly.
struct LinkRetry {};
uint64_t LinkEpoch();
class LinkCommit {
 public:
  explicit LinkCommit(const uint64_t* epoch);   // null: no link is made
  ~LinkCommit();

 private:
  LinkCommit(const LinkCommit&) = delete;
  LinkCommit& operator=(const LinkCommit&) = delete;
  bool m_bHeld;
};
// Before an operation starts again: yields, then sleeps a little when
// the other side is slow.
void LinkBackOff(unsigned& tries);

// Locks held along one branch of a walk, released last first.
class LockChain {
 public:
  LockChain() {}
  ~LockChain() VN_DTOR_THROWS {
    while (!m_held.empty()) {
      try {
        Pop();
      } catch (...) {
        if (!std::uncaught_exception()) throw;
      }
    }
  }
  void Push(CFakeRegistry::KeyNode* n) {
    m_held.reserve(m_held.size() + 1);
    n->m_lock.Lock();
    m_held.push_back(n);
  }
  // For a lock the caller took itself.
  void Adopt(CFakeRegistry::KeyNode* n) {
    try {
      m_held.push_back(n);
    } catch (...) {
      n->m_lock.Unlock();
      throw;
    }
  }
  void Pop() {
    CFakeRegistry::KeyNode* n = m_held.back();
    m_held.pop_back();
    n->m_lock.Unlock();
  }
  size_t Size() const { return m_held.size(); }

 private:
  LockChain(const LockChain&) = delete;
  LockChain& operator=(const LockChain&) = delete;
  std::vector<CFakeRegistry::KeyNode*> m_held;
};

// Depth-first walk of the keys below root, with an explicit stack. W gives:
//   typedef ... State;                       what a level carries
//   bool Enter(State& parent, const stringEx& name, CFakeRegistry::KeyNode* child,
//              LockChain& locks, State& childState)
//                                            locks child (and anything it
//                                            pairs with) into locks; false:
//                                            do not go below it
//   void Leave(State& st, LockChain& locks)  unlocks what Enter locked
//   bool m_bStop                             ends the walk early
// root and its state are entered by the caller. Every key of the current
// branch stays locked; a key met again on its own branch is a cycle and a
// branch deeper than kRegMaxPathDepth is refused.
template <class W>
void WalkTree(CFakeRegistry::KeyNode* root, typename W::State rootState, W& w, LockChain& locks,
              const char* where) {
  struct Frame {
    CFakeRegistry::KeyNode* n;
    CFakeRegistry::SubkeyMap::iterator it;
    typename W::State st;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{root, root->m_mapSubkeys.begin(), rootState});
  while (!stack.empty() && !w.m_bStop) {
    Frame& f = stack.back();
    if (f.it == f.n->m_mapSubkeys.end()) {
      if (stack.size() > 1) w.Leave(f.st, locks);
      stack.pop_back();
      continue;
    }
    auto e = f.it++;
    CFakeRegistry::KeyNode* c = e->second._NodePtr();
    for (const Frame& g : stack)
      if (g.n == c) throw Cycle(where);
    if (stack.size() > kRegMaxPathDepth) throw TooDeep(where, "key tree too deep");
    typename W::State st;
    if (!w.Enter(f.st, e->first, c, locks, st)) continue;
    stack.push_back(Frame{c, c->m_mapSubkeys.begin(), st});
  }
  while (stack.size() > 1) {   // an early stop leaves the branch locked
    w.Leave(stack.back().st, locks);
    stack.pop_back();
  }
}

// Scoped hold of one key node's lock.
class NodeLock {
 public:
  explicit NodeLock(CFakeRegistry::KeyNode* n) : m_n(n) { n->m_lock.Lock(); }
  ~NodeLock() VN_DTOR_THROWS {
    if (std::uncaught_exception()) {
      try {
        m_n->m_lock.Unlock();
      } catch (...) {
      }
    } else {
      m_n->m_lock.Unlock();
    }
  }

 private:
  NodeLock(const NodeLock&) = delete;
  NodeLock& operator=(const NodeLock&) = delete;
  CFakeRegistry::KeyNode* m_n;
};

// The lock of a key off the walk's branch (the tree being linked or
// copied). A walk holds its whole branch, so it must not wait for it: two
// walks linking each other's trees would wait for each other. Busy: throws
// LinkRetry, the walk lets its branch go and starts again.
class TryNodeLock {
 public:
  explicit TryNodeLock(CFakeRegistry::KeyNode* n) : m_n(n) {
    if (!n->m_lock.TimedLock(0)) throw LinkRetry();
  }
  ~TryNodeLock() { m_n->m_lock.Unlock(); }

 private:
  TryNodeLock(const TryNodeLock&) = delete;
  TryNodeLock& operator=(const TryNodeLock&) = delete;
  CFakeRegistry::KeyNode* m_n;
};

// Scoped hold of two key nodes' locks (they may be one node).
class NodeLock2 {
 public:
  NodeLock2(CFakeRegistry::KeyNode* a, CFakeRegistry::KeyNode* b) : m_a(a), m_b(b) {
    if (a == b)
      a->m_lock.Lock();
    else
      LockBoth(a->m_lock, b->m_lock);
  }
  ~NodeLock2() VN_DTOR_THROWS {
    try {
      if (m_a != m_b) m_b->m_lock.Unlock();
      m_a->m_lock.Unlock();
    } catch (...) {
      if (!std::uncaught_exception()) throw;
    }
  }

 private:
  NodeLock2(const NodeLock2&) = delete;
  NodeLock2& operator=(const NodeLock2&) = delete;
  CFakeRegistry::KeyNode* m_a;
  CFakeRegistry::KeyNode* m_b;
};

}  // namespace IMPL
}  // namespace Vorn

#endif
