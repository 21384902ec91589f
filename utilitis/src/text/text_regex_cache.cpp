// The thread-local slots behind RegExSearch's per-thread cache.
#include "text/text_regex_engine.h"

#include <atomic>

#include "strings/strings.h"
#include "sync/sync.h"

namespace Vorn {
namespace IMPL {

namespace {

// Holds one class's slot: created once, under the library-wide lock, by the
// first search of the class. The slot's key has no destructor function: the
// records belong to the threads. Neither holder nor slot is ever destroyed,
// so that a search from a destructor of a static or thread-local object,
// at any point of exit, still finds them.
class CSlotHolder {
 public:
  CTlsSlot& Slot() {
    CTlsSlot* s = m_pSlot.load(std::memory_order_acquire);
    if (!s) {
      CAutoLock<FAST_PCLOCK> guard(g_lockGlobalInit());
      s = m_pSlot.load(std::memory_order_relaxed);
      if (!s) {
        s = new CTlsSlot;
        m_pSlot.store(s, std::memory_order_release);
      }
    }
    return *s;
  }

 private:
  std::atomic<CTlsSlot*> m_pSlot{nullptr};
};

CSlotHolder& Holder(int cls) {
  static CSlotHolder* const s_holders = new CSlotHolder[2];
  return s_holders[cls == 0 ? 0 : 1];
}

void FreeNarrowRegEx() { stringEx::RegExFreeThreadCache(); }
void FreeWideRegEx() { wstringEx::RegExFreeThreadCache(); }

// Registers the caches' releases with the threads at start-up, before any
// thread can have a cache to give back.
struct CRegExReleaserInit {
  CRegExReleaserInit() {
    CAutoLock<FAST_PCLOCK> guard(g_lockGlobalInit());
    ThreadReleasers r = GetThreadCacheReleasers();
    r.narrowRegEx = &FreeNarrowRegEx;
    r.wideRegEx = &FreeWideRegEx;
    SetThreadCacheReleasers(r);
  }
} s_regExReleaserInit;

}  // namespace

void* CRegExCacheSlot::Get(int cls) { return Holder(cls).Slot().GetValue(); }

void CRegExCacheSlot::Set(int cls, void* value) { Holder(cls).Slot().SetValue(value); }

}  // namespace IMPL
}  // namespace Vorn
