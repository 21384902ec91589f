// Tick counter and system information.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sysinfo/sysinfo.h"
#include "test_support.h"

using namespace Vorn;

// WidenTickCount keeps the counter's high word while the reading is not below the counter's low
// word, and adds one to it when the reading is lower, which means the clock has wrapped. In the
// first case, 0xFFFFFF00 moves on to 256: the high word goes from 5 to 6, and 512 ms have passed.
// A zero counter simply takes the reading.
TEST(TickCount, WideningAcrossTheWrap) {
  // A high word of 5 lets a wrap show up as 6, without being mistaken for a counter that started
  // at zero.
  const uint64_t kHi = uint64_t(5) << 32;
  struct {
    uint64_t counter;
    uint32_t m;
    uint64_t expected;
  } const cases[] = {
      {kHi | 0xFFFFFF00u, 256, (uint64_t(6) << 32) | 256},  // wrapped: + 512
      {kHi | 100, 150, kHi | 150},
      {kHi | 100, 100, kHi | 100},  // same tick
      {0, 1234, 1234},              // first reading
      {kHi | 0xFFFFFFFFu, 0, uint64_t(6) << 32},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, IMPL::WidenTickCount(c.counter, c.m)) << std::hex << c.counter;
}

// A counter forced past the clock's reading widens through the real clock.
TEST(TickCount, UpdateCarriesOnAcrossTheWrap) {
  // Its low word is 0xFFFFFFFF, so unless the clock reads exactly that value, any reading is lower
  // than it and must be taken as a wrap into high word 4.
  uint64_t counter = (uint64_t(3) << 32) | 0xFFFFFFFFu;
  const uint32_t before = IMPL::ReadTickMs();
  const uint64_t v = UpdateTickCount64(&counter);
  const uint32_t after = IMPL::ReadTickMs();
  // UpdateTickCount64 stores the widened value back through the pointer and also returns it.
  EXPECT_EQ(v, counter);
  // If the low word has not moved off 0xFFFFFFFF, no wrap took place, and the checks that follow
  // would prove nothing.
  ASSERT_NE(0xFFFFFFFFu, uint32_t(v));
  EXPECT_EQ(4u, v >> 32);
  // The low word lies between clock readings taken just before and just after the call, so it
  // comes from the real clock.
  EXPECT_LE(before, uint32_t(v));
  EXPECT_GE(after, uint32_t(v));
  // next readings go on from there
  const uint64_t w = UpdateTickCount64(&counter);
  EXPECT_GE(w, v);
  // A second update soon afterwards stays in the same high word and does not jump by another 2^32.
  EXPECT_LT(w - v, 10000u);
}

TEST(TickCount, ClockRateAndElapsedTime) {
  EXPECT_EQ(int64_t(sysconf(_SC_CLK_TCK)), GetClockTicksPerSec());
  const uint64_t a = GetTickCount64();
  SleepMilliseconds(100);
  const uint64_t b = GetTickCount64();
  // This allows one clock tick of slack; at 100 ticks a second, tick is 10, so the 100 ms sleep
  // must show as at least 90 ms.
  const uint64_t tick = uint64_t(1000 / GetClockTicksPerSec());
  EXPECT_GE(b - a, 100 - tick);
  EXPECT_LT(b - a, 60000u);   // a clock of another unit, not a loaded machine
}

TEST(TickCount, MonotonicAcrossThreads) {
  // Holds the highest reading that any thread has published so far.
  std::atomic<uint64_t> published(0);
  std::atomic<int> violations(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      uint64_t last = 0;
      for (int i = 0; i < 20000; ++i) {
        const uint64_t seen = published.load();
        const uint64_t v = GetTickCount64();
        // A reading counts as a violation if it is lower than a value another thread published
        // before this call started, or lower than this thread's own last reading.
        if (v < seen || v < last) ++violations;
        last = v;
        uint64_t cur = published.load();
        // On failure, compare_exchange_weak reloads cur, so the loop ends once published holds v
        // or some higher value from another thread.
        while (cur < v && !published.compare_exchange_weak(cur, v)) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, violations.load());
}

TEST(SysInfo, OperatingSystemNames) {
  struct {
    const char* name;
    uint32_t id;
  } const cases[] = {
      {"Linux", kOsLinux},          {"  FreeBSD \t", kOsFreeBSD},
      {"freebsd", kOsFreeBSD},      {"OpenVMS", kOsVms},
      {"GNU Hurd", kOsHurd},        {"MySolarisBox", kOsSolaris},
      {"SunOS", kOsSolaris},        {"UnixWare", kOsSco},
      {"DragonFly", kOsDragonFly},  {"NetBSD", kOsNetBSD},
      {"OpenBSD", kOsOpenBSD},      {"CYGWIN_NT-10.0", kOsCygwin},
      {"Windows", kOsUnknown},      {"", kOsUnknown},
      {"   ", kOsUnknown},          {"xLinux", kOsUnknown},
  };
  // The cases show that surrounding blanks are trimmed and ASCII case is folded, and that
  // "MySolarisBox" is found inside longer text while "xLinux" is not.
  for (const auto& c : cases) EXPECT_EQ(c.id, IMPL::OsIdFromName(c.name)) << '"' << c.name << '"';
}

TEST(SysInfo, ReleaseFields) {
  struct {
    const char* text;
    uint32_t f0, f1, f2;
  } const cases[] = {
      {"7.0-RELEASE", 7, 0, 0},
      {"2.6.18-92.el5", 2, 6, 18},
      {"10", 10, 0, 0},
      {"", 0, 0, 0},
      {" 5. 6.x7", 5, 6, 0},
      {"99999999999.1", uint32_t(99999999999ull), 1, 0},
  };
  for (const auto& c : cases) {
    // VersionField returns the dot-separated number at the given index, stopping at the first
    // non-digit. A missing field or a field without digits (such as "x7") gives 0. A number too
    // large for 32 bits keeps its low 32 bits, which is what the uint32_t cast in the table
    // computes.
    EXPECT_EQ(c.f0, IMPL::VersionField(c.text, 0)) << c.text;
    EXPECT_EQ(c.f1, IMPL::VersionField(c.text, 1)) << c.text;
    EXPECT_EQ(c.f2, IMPL::VersionField(c.text, 2)) << c.text;
  }
  // -1, the value sysconf returns on failure, falls back to 4096; a real size is passed through
  // unchanged.
  EXPECT_EQ(4096u, IMPL::PageSizeFrom(-1));
  EXPECT_EQ(16384u, IMPL::PageSizeFrom(16384));
}

TEST(SysInfo, DescribesThisMachine) {
  utsname uts;
  ASSERT_EQ(0, uname(&uts));
  const CSysInfo& info = GetSysInfo();
  // GetSysInfo hands out one shared object, not a fresh copy on each call.
  EXPECT_EQ(&info, &GetSysInfo());
  EXPECT_EQ(4u, info.m_nPlatformId);
  EXPECT_EQ(0u, info.m_nOsSubId);
  // This test expects a Linux host; on other systems it fails here.
  EXPECT_EQ(std::string("Linux"), uts.sysname);
  EXPECT_EQ(kOsLinux, info.m_nOsId);

  unsigned major = 0, minor = 0, micro = 0;
  // sscanf leaves fields it cannot read at 0 (for example "6.1" leaves micro at 0), which matches
  // VersionField's value for a missing field.
  sscanf(uts.release, "%u.%u.%u", &major, &minor, &micro);
  EXPECT_EQ(major, info.m_nReleaseMajor);
  EXPECT_EQ(minor, info.m_nReleaseMinor);
  EXPECT_EQ(micro, info.m_nReleaseMicro);
  EXPECT_STREQ(uts.version, info.m_strVersion.c_str());
  EXPECT_EQ(size_t(sysconf(_SC_PAGESIZE)), info.m_nPageSize);
  EXPECT_EQ(sysconf(_SC_NPROCESSORS_CONF) > 1, info.m_bMultiCpu);
  // After GetSysInfo, the static multi-CPU flags of both lock classes must hold 1 or 0 to agree
  // with m_bMultiCpu.
  EXPECT_EQ(info.m_bMultiCpu ? 1u : 0u, FAST_PCLOCK::s_bMultiCpu);
  EXPECT_EQ(info.m_bMultiCpu ? 1u : 0u, FAST_LOCK::s_bMultiCpu);
}

TEST(SysInfo, Uptime) {
  struct {
    const char* text;
    bool ok;
    int64_t ms;
  } const cases[] = {
      {"12.5 3.0", true, 12500},     {"12345.67 98.1\n", true, 12345670},
      {"0.0019 1", true, 1},         {"7", true, 7000},
      {"abc 1.0", false, 0},         {"", false, 0},
  };
  for (const auto& c : cases) {
    int64_t ms = -1;
    // UptimeMsFromText reads only the first number, as seconds, and truncates to whole
    // milliseconds: 0.0019 s gives 1, and "7" gives 7000. Text that does not start with a number
    // fails. On failure ms is not checked.
    EXPECT_EQ(c.ok, IMPL::UptimeMsFromText(c.text, strlen(c.text), &ms)) << c.text;
    if (c.ok) {
      EXPECT_EQ(c.ms, ms) << c.text;
    }
  }

  FILE* f = fopen("/proc/uptime", "r");
  if (!f) GTEST_SKIP() << "no /proc/uptime";
  double seconds = 0;
  ASSERT_EQ(1, fscanf(f, "%lf", &seconds));
  fclose(f);
  // Dividing GetTimeSpan by 1000 gives milliseconds here, so the span is in microseconds. It is
  // read after the file, so it may be slightly later.
  const int64_t ms = GetSystemUptime().GetTimeSpan() / 1000;
  EXPECT_GE(ms, int64_t(seconds * 1000) - 10);
  EXPECT_LT(ms, int64_t(seconds * 1000) + 5000);
}

// The system's name is matched in ASCII case in every locale, also in a
// Turkish one whose C library has no lower case of 'I'.
TEST(SysInfo, OperatingSystemNamesInATurkishLocale) {
  vntest::TurkishCtype tr;
  // Without a Turkish LC_CTYPE, the test is skipped instead of failing.
  if (!tr.ok()) GTEST_SKIP() << tr.why();
  // "LINUX" contains 'I', which tolower leaves as 'I' in this locale, so a fold that relied on the
  // locale would miss the match.
  EXPECT_EQ(kOsLinux, IMPL::OsIdFromName("LINUX"));
  EXPECT_EQ(kOsSolaris, IMPL::OsIdFromName("MYSOLARISBOX"));
  EXPECT_EQ(kOsCygwin, IMPL::OsIdFromName("CYGWIN_NT-10.0"));
}
