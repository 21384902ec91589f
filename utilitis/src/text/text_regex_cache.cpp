// The per-thread records behind RegExSearch's cache.
#include "text/text_regex_engine.h"

#include "strings/strings.h"
#include "sync/sync.h"

namespace Vorn {
namespace IMPL {

namespace {

// A thread's records, one per class. Plain pointers, so that they can be
// read at every point of the thread's end, after its thread_local
// destructors as well; a thread that never gives them back has them freed
// on its way out (HoldThreadRelease).
thread_local void* t_records[2] = {nullptr, nullptr};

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

void ReleaseThreadRecords() VN_NOTHROW {
  try {
    stringEx::RegExFreeThreadCache();
  } catch (...) {
  }
  try {
    wstringEx::RegExFreeThreadCache();
  } catch (...) {
  }
}

void* CRegExCacheSlot::Get(int cls) { return t_records[cls == 0 ? 0 : 1]; }

void CRegExCacheSlot::Set(int cls, void* value) {
  if (value) HoldThreadRelease();
  t_records[cls == 0 ? 0 : 1] = value;
}

}  // namespace IMPL
}  // namespace Vorn
