/*
 * Tests the scheduling and resource-limit parts of the process module: the table that maps
 * priority classes 0 to 6 onto real-time priorities and nice values, scheduling changes on a live
 * child, the exact text of scheduling errors, file-descriptor and memory limits, and CPU affinity
 * masks. Message catches a procExp and returns its text and code. Sleeper provides a child that
 * lives for the length of one test. Tests that need privilege check for it first and skip when it
 * is missing, so the remaining checks can run as a normal user.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "process/process.h"
#include "process/process_impl.h"
#include "process_test_util.h"
#include "sync/sync.h"

using namespace Vorn;
using proctest::S;

namespace {

// Unlike ThrownMsg, this records no failure when nothing is thrown: it returns a marker string
// that no expected message matches, and it leaves *code untouched.
std::string Message(const std::function<void()>& f, uint32_t* code = nullptr) {
  try {
    f();
  } catch (const procExp& e) {
    if (code) *code = e.m_nCode;
    return S(e.m_strMsg);
  }
  return "(no exception)";
}

// A child that sleeps until killed.
struct Sleeper {
  CProcess p;
  // The destructor terminates the child and then waits for it, so each test reaps its own sleeper
  // before the next one starts.
  Sleeper() { p.Create(stringEx("sleep 10"), stringEx(), std::vector<stringEx>(), -1, false, false); }
  ~Sleeper() {
    p.Terminate();
    p.Wait();
  }
};
}  // namespace

// Below class 6, the priority is min plus class times the truncated step (max - min) / 6, and
// class 6 is always max. For 1..99 the step is 98 / 6 = 16, so class 3 gives 1 + 48 = 49 and class
// 6 gives 99 rather than 97. For 0..31 the step is 5.
TEST(PriorityClasses, RealTimeRanges) {
  struct Case {
    int minPri, maxPri;
    int set[7];
  };
  const Case cases[] = {
      {1, 99, {1, 17, 33, 49, 65, 81, 99}},
      {0, 31, {0, 5, 10, 15, 20, 25, 31}},
  };
  for (const Case& c : cases)
    for (int cls = 0; cls <= 6; ++cls) {
      const int pri = IMPL::PriorityForClass(cls, c.minPri, c.maxPri);
      EXPECT_EQ(c.set[cls], pri) << c.minPri << ".." << c.maxPri << " class " << cls;
      // Each priority set for a class reads back as that same class.
      EXPECT_EQ(cls, IMPL::ClassFromPriority(pri, c.minPri, c.maxPri));
    }
  // narrower than 6: every class below 6 sets min; reading gives 6 for max,
  // 5 for anything else
  for (int cls = 0; cls < 6; ++cls) EXPECT_EQ(1, IMPL::PriorityForClass(cls, 1, 3));
  EXPECT_EQ(6, IMPL::ClassFromPriority(3, 1, 3));
  EXPECT_EQ(5, IMPL::ClassFromPriority(1, 1, 3));
}

// Nice values read back in bands: 19 and 20 give 0, 10 to 18 give 1, 5 to 9 give 2, -4 to 4 give
// 3, -9 to -5 give 4, -19 to -10 give 5, and -20 or 21 give 6. Classes outside 0 to 6 set nice 0.
TEST(PriorityClasses, NiceTable) {
  const int set[] = {20, 10, 5, 0, -5, -10, -20};
  for (int cls = 0; cls <= 6; ++cls) EXPECT_EQ(set[cls], IMPL::NiceForClass(cls));
  EXPECT_EQ(0, IMPL::NiceForClass(7));
  EXPECT_EQ(0, IMPL::NiceForClass(-1));
  const std::pair<int, int> read[] = {{20, 0}, {19, 0}, {18, 1}, {10, 1}, {9, 2}, {5, 2},
                                      {4, 3},  {0, 3},  {-4, 3}, {-5, 4}, {-9, 4}, {-10, 5},
                                      {-19, 5}, {-20, 6}, {21, 6}};
  for (const auto& r : read) EXPECT_EQ(r.second, IMPL::ClassFromNice(r.first)) << r.first;
}

// A new child runs time-sharing at class 3. Class 0 asks for nice 20, which the kernel caps at 19,
// and 19 still reads back as class 0.
TEST(Scheduling, TimeSharingChild) {
  Sleeper s;
  EXPECT_EQ(SCHED_OTHER, s.p.GetSchedType());
  int policy = -1, cls = -1;
  GetSchedParam(s.p.GetPID(), &policy, &cls);
  EXPECT_EQ(SCHED_OTHER, policy);
  EXPECT_EQ(3, cls);
  s.p.SetPriority(1);
  EXPECT_EQ(10, getpriority(PRIO_PROCESS, s.p.GetPID()));
  EXPECT_EQ(1, s.p.GetPriority());
  s.p.SetPriority(0);
  EXPECT_EQ(19, getpriority(PRIO_PROCESS, s.p.GetPID()));
  EXPECT_EQ(0, s.p.GetPriority());
  s.p.SetPriority(9);  // not refused: nice 0 asked for (may need privilege)
  // Lowering nice from 19 back to 0 needs privilege, so the class is checked only when the change
  // took effect.
  if (getpriority(PRIO_PROCESS, s.p.GetPID()) == 0) {
    EXPECT_EQ(3, s.p.GetPriority());
  }
}

TEST(Scheduling, RealTimeNeedsPrivilege) {
  Sleeper s;
  sched_param sp;
  sp.sched_priority = sched_get_priority_min(SCHED_FIFO);
  // Switching the child to FIFO probes for privilege. Back under SCHED_OTHER the priority must
  // then be 0.
  if (sched_setscheduler(s.p.GetPID(), SCHED_FIFO, &sp) != 0)
    GTEST_SKIP() << "real-time scheduling not permitted here";
  sp.sched_priority = 0;
  ASSERT_EQ(0, sched_setscheduler(s.p.GetPID(), SCHED_OTHER, &sp));
  s.p.SetSchedType(SCHED_FIFO);  // keeps class 3
  EXPECT_EQ(SCHED_FIFO, s.p.GetSchedType());
  const int lo = sched_get_priority_min(SCHED_FIFO), hi = sched_get_priority_max(SCHED_FIFO);
  sched_getparam(s.p.GetPID(), &sp);
  // Changing the policy keeps the class, so the new real-time priority is the one class 3 maps to
  // in FIFO's range.
  EXPECT_EQ(IMPL::PriorityForClass(3, lo, hi), sp.sched_priority);
  EXPECT_EQ(3, s.p.GetPriority());
  s.p.SetPriority(6);
  sched_getparam(s.p.GetPID(), &sp);
  EXPECT_EQ(hi, sp.sched_priority);
  EXPECT_EQ(6, s.p.GetPriority());
}

TEST(Scheduling, Failures) {
  uint32_t code = 0;
  // 0x7FFFFFF0, printed in decimal in the message, is used as a pid that no running process should
  // have; GetSchedParam fails with code 9 and SetSchedParam with code 10.
  std::string m = Message([] { GetSchedParam(0x7FFFFFF0, nullptr, nullptr); }, &code);
  EXPECT_EQ(9u, code);
  EXPECT_EQ(0u, m.find("GetSchedParam - failed retrive process' sched type\n"
                       "  process id = 2147483632\n  error code = ")) << m;
  EXPECT_NE(std::string::npos,
            m.find("error desc = the value specified by pid does not refer to an existing process"));
  m = Message([] { SetSchedParam(0x7FFFFFF0, SCHED_OTHER, 3); }, &code);
  EXPECT_EQ(10u, code);
  EXPECT_EQ(0u, m.find("SetSchedParam - failed set process' sched param\n"
                       "  process id = 2147483632\n  sched type = 0\n")) << m;
  Sleeper s;
  // An unknown policy on a live child is also code 10, with its own description.
  m = Message([&] { SetSchedParam(s.p.GetPID(), 12345, 3); }, &code);
  EXPECT_EQ(10u, code);
  EXPECT_NE(std::string::npos, m.find("error desc = invalid scheduling policy")) << m;
}

TEST(Limits, OwnDescriptorLimits) {
  CProcess self;
  int64_t soft = 0, hard = 0;
  self.GetFileOpenLimits(soft, hard);
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  // An unlimited value, RLIM_INFINITY, is reported as -1.
  EXPECT_EQ(rl.rlim_cur == RLIM_INFINITY ? -1 : int64_t(rl.rlim_cur), soft);
  EXPECT_EQ(rl.rlim_max == RLIM_INFINITY ? -1 : int64_t(rl.rlim_max), hard);
  // lowering the soft limit and back needs no privilege
  self.SetFileOpenLimits(soft == -1 ? 4096 : soft - 1, hard);
  getrlimit(RLIMIT_NOFILE, &rl);
  // When the soft limit was unlimited, the test sets 4096 instead of soft - 1.
  EXPECT_EQ(soft == -1 ? 4096 : soft - 1, int64_t(rl.rlim_cur));
  self.SetFileOpenLimits(soft, hard);

  uint32_t code = 0;
  // A soft limit above the hard one fails with code 29, and the message gives the resource number
  // and errno.
  const std::string m = Message([&] { self.SetFileOpenLimits(10, 5); }, &code);
  EXPECT_EQ(29u, code);
  EXPECT_EQ("SetResLimit - failed set resource limit\n"
            "  res type   = " + std::to_string(RLIMIT_NOFILE) + "\n"
            "  soft limit = 10\n  hard limit = 5\n"
            "  error code = " + std::to_string(EINVAL) + "\n"
            "  error desc = invalid resource type, or current usage is already higher than the limit",
            m);
}

TEST(Limits, MemoryLimitsShowUnlimitedAsUnsigned) {
  CProcess self;
  int64_t soft = 0, hard = 0;
  self.GetMemSizeLimits(soft, hard);
  uint32_t code = 0;
  // no limit for the soft side above a finite hard one: refused
  const std::string m = Message([&] { self.SetMemSizeLimits(-1, 1 << 30); }, &code);
  EXPECT_EQ(20u, code);
  EXPECT_NE(std::string::npos, m.find("  soft limit = 18446744073709551615\n")) << m;
  int64_t s2, h2;
  self.GetMemSizeLimits(s2, h2);
  EXPECT_EQ(soft, s2);
  EXPECT_EQ(hard, h2);
}

TEST(Limits, RaisingTheHardLimitNeedsPrivilege) {
  CProcess self;
  int64_t soft, hard;
  self.GetFileOpenLimits(soft, hard);
  if (hard == -1) GTEST_SKIP() << "no hard limit to raise";
  // Without privilege, raising the hard limit fails with code 29 and permission denied; the test
  // skips when there is no finite hard limit or when it runs as root.
  if (geteuid() == 0) GTEST_SKIP() << "root may raise it: the refusal cannot be shown";
  uint32_t code = 0;
  const std::string m = Message([&] { self.SetFileOpenLimits(soft, hard + 1); }, &code);
  EXPECT_EQ(29u, code);
  EXPECT_NE(std::string::npos, m.find("error desc = permission denied")) << m;
}

TEST(Limits, OtherProcessesAreRefused) {
  Sleeper s;
  int64_t a = 7, b = 7;
  const std::pair<uint32_t, std::function<void()>> cases[] = {
      {28, [&] { s.p.GetFileOpenLimits(a, b); }},
      {18, [&] { s.p.GetMemSizeLimits(a, b); }},
      {29, [&] { s.p.SetFileOpenLimits(1, 1); }},
      {20, [&] { s.p.SetMemSizeLimits(1, 1); }},
  };
  // Limits can be read and set only for the calling process: each call on the child throws its own
  // code, names both pids and leaves the outputs at 7.
  for (const auto& c : cases) {
    uint32_t code = 0;
    const std::string m = Message(c.second, &code);
    EXPECT_EQ(c.first, code);
    EXPECT_NE(std::string::npos,
              m.find("\n  calling pid  = " + std::to_string(getpid()) + "\n  proc obj pid = " +
                     std::to_string(s.p.GetPID()) + "\n  error desc   = posix only support"))
        << m;
  }
  EXPECT_EQ(7, a);
  EXPECT_EQ(7, b);
  EXPECT_EQ("CProcess::GetFileOpenLimits - failed getting process' fd limits\n"
            "  calling pid  = " + std::to_string(getpid()) + "\n"
            "  proc obj pid = " + std::to_string(s.p.GetPID()) + "\n"
            "  error desc   = posix only support retrive the process' self info",
            Message(cases[0].second));
}

TEST(Affinity, MasksFollowTheProcessorCount) {
  CProcess self;
  CPU_MASK proc, sys;
  self.GetCpuAffinity(proc, sys);
  const uint32_t n = GetCpuCount();
  // Bit i lives in word i / 64 at position i % 64. Only the first GetCpuCount bits may be set in
  // the system mask, and the process mask must equal it.
  for (uint32_t i = 0; i < CPU_MASK::kBits; ++i) {
    const bool set = (sys.m_bits[i / 64] >> (i % 64)) & 1;
    EXPECT_EQ(i < n, set) << i;
  }
  EXPECT_EQ(0, memcmp(&proc, &sys, sizeof sys));

  CPU_MASK m;
  memset(&m, 0, sizeof m);
  // With true the resulting mask is written back into m, so an empty request comes back as the
  // full system mask.
  self.SetCpuAffinity(m, true);
  EXPECT_EQ(0, memcmp(&m, &sys, sizeof sys)) << "an empty mask becomes all processors";

  memset(&m, 0, sizeof m);
  m.m_bits[0] = 1u << 1;
  // Word 15, bit 40 is processor 15 * 64 + 40 = 1000.
  m.m_bits[15] = uint64_t(1) << 40;  // processor 1000 does not exist
  CPU_MASK before = m;
  // With false, m keeps exactly the value passed in.
  self.SetCpuAffinity(m, false);
  EXPECT_EQ(0, memcmp(&m, &before, sizeof m));
  self.SetCpuAffinity(m, true);
  // The bit for the nonexistent processor is dropped, and bit 1 stays only if processor 1 exists.
  EXPECT_EQ(n > 1 ? uint64_t(2) : uint64_t(0), m.m_bits[0]);
  EXPECT_EQ(0u, m.m_bits[15]);
}
