// The reader/writer protocol's timed steps share one deadline: the token is
// given what the entry lock left of the count, never the count again.
#include <gtest/gtest.h>

#include <unistd.h>

#include "sync/sync.h"
#include "sync/sync_impl.h"

using namespace Vorn;

namespace {

// Steps that record the counts they are given; the entry step spends
// spentMs of the count before it succeeds, and the token is another
// holder's (the count is 1), so a write acquisition has to wait for it.
struct RecordingOps {
  uint32_t spentMs = 0;
  uint32_t entryMs = 0, tokenMs = 0;
  bool entryTimed = false, tokenTimed = false;
  int64_t count = 1;
  void LockState() {}
  void UnlockState() {}
  void LockEntry() {}
  bool TimedLockEntry(uint32_t ms) {
    entryTimed = true;
    entryMs = ms;
    usleep(useconds_t(spentMs) * 1000);
    return true;
  }
  void UnlockEntry() {}
  void TakeToken() {}
  bool TimedTakeToken(uint32_t ms) {
    tokenTimed = true;
    tokenMs = ms;
    return false;
  }
  void GiveToken() {}
  int64_t& Count() { return count; }
  bool IsWriter() { return false; }
  void SetWriter() {}
};

}  // namespace

TEST(RWLockDeadline, TokenGetsWhatTheEntryLeft) {
  struct Case {
    uint32_t ms, spentMs;
    uint32_t tokenAtMost, tokenAtLeast;
  } cases[] = {
      {1000, 300, 700, 0},                   // the rest of the count
      {200, 300, 0, 0},                      // spent: one attempt, no wait
      {0, 0, 0, 0},                          // one attempt stays one attempt
      {0xFFFFFFFFu, 50, 0xFFFFFFFFu, 0xFFFFFFFFu},   // no limit stays so
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    RecordingOps ops;
    ops.spentMs = c.spentMs;
    bool locked = true;
    IMPL::Acquire(ops, locked, true, true, c.ms);
    EXPECT_FALSE(locked);
    ASSERT_TRUE(ops.entryTimed && ops.tokenTimed);
    EXPECT_LE(ops.entryMs, c.ms);
    EXPECT_LE(ops.tokenMs, c.tokenAtMost);
    EXPECT_GE(ops.tokenMs, c.tokenAtLeast);
  }
}
