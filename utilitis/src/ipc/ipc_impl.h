// Internal: the steps every named object shares.
#ifndef VORN_IPC_IPC_IMPL_H
#define VORN_IPC_IPC_IMPL_H

#include "ipc/ipc.h"

namespace Vorn {
namespace IMPL {

// A named object's name with the leading "/" the system wants.
void PrepareSysName(stringEx& name) VN_NOTHROW;
// Polls (1 ms sleeps, up to ms) until ready() answers true; false on
// timeout. For a block that its creator sets up after creating it.
template <class F>
bool PollUntil(F ready, uint32_t ms) {
  for (uint32_t waited = 0;; ++waited) {
    if (ready()) return true;
    if (waited >= ms) return false;
    SleepMilliseconds(1);
  }
}
// How long an opener waits for a named object's creator to set it up.
enum : uint32_t { kSetUpWaitMs = 10000 };
}  // namespace IMPL
}  // namespace Vorn

#endif
