// The thread-local slots behind RegExSearch's per-thread cache.
#include "text/text_regex_engine.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <new>

namespace Vorn {
namespace IMPL {

namespace {

// One key per class, created on first use and deleted at exit; the key has
// no destructor function, the records belong to the threads.
class CSlotHolder {
 public:
  ~CSlotHolder() {
    if (m_bMade.load(std::memory_order_acquire)) pthread_key_delete(m_key);
  }
  pthread_key_t Key() {
    if (!m_bMade.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> g(m_lock);
      if (!m_bMade.load(std::memory_order_relaxed)) {
        if (pthread_key_create(&m_key, nullptr) != 0) throw std::bad_alloc();
        m_bMade.store(true, std::memory_order_release);
      }
    }
    return m_key;
  }

 private:
  std::mutex m_lock;
  std::atomic<bool> m_bMade{false};
  pthread_key_t m_key;
};

CSlotHolder& Holder(int cls) {
  static CSlotHolder s_holders[2];
  return s_holders[cls ? 1 : 0];
}

}  // namespace

void* CRegExCacheSlot::Get(int cls) { return pthread_getspecific(Holder(cls).Key()); }

void CRegExCacheSlot::Set(int cls, void* value) {
  if (pthread_setspecific(Holder(cls).Key(), value) != 0) throw std::bad_alloc();
}

}  // namespace IMPL
}  // namespace Vorn
