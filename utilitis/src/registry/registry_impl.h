// Internals shared by the registry's sources.
#ifndef VORN_REGISTRY_REGISTRY_IMPL_H
#define VORN_REGISTRY_REGISTRY_IMPL_H

#include "registry/registry.h"

namespace Vorn {

const int64_t kRegDefSizeLimit = 0x40000000;

namespace IMPL {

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

// Releases the handles of a map one by one; the first write-back failure is
// passed on after all are gone.
void ReleaseSubkeys(CFakeRegistry::SubkeyMap& map) VN_THROWS(regExp);

// Takes two key locks without a fixed order between them.
void LockBoth(FAST_PCLOCK& a, FAST_PCLOCK& b);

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
