/*
 * Checks what the process class reports about the test process itself and about a short-lived
 * child: its modules, the process list, its executable path, memory, times, command line and user,
 * plus the machine's physical memory. SelfExe and LibraryPath work out the expected paths on their
 * own, from /proc/self/exe and dladdr, so the class's answers are compared against an independent
 * source. Several enumerators are given vectors that already hold entries, to show that results
 * are appended after those entries and that the count returned covers only what was added.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "process/process.h"
#include "process_test_util.h"

using namespace Vorn;
using proctest::ExpectCode;
using proctest::S;
using proctest::ThrownMsg;

namespace {

// readlink writes no terminating NUL, so only the n bytes it reports are used; one byte of the
// buffer is spare, and a failure gives an empty string.
std::string SelfExe() {
  char buf[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// The path of the library that holds the process module.
std::string LibraryPath() {
  Dl_info info;
  // dladdr on a function's address names the shared object that holds it; realpath then resolves
  // symlinks so the result can match the module list, falling back to the raw name if that fails.
  if (!dladdr(reinterpret_cast<void*>(&GetCurrentProcessId), &info) || !info.dli_fname) return "";
  char real[PATH_MAX];
  return realpath(info.dli_fname, real) ? real : info.dli_fname;
}
}  // namespace

// The strict less-than check from index 3 onward compares only the appended entries with each
// other, proving they are sorted with no duplicates, while the two preloaded entries stay in front
// untouched.
TEST(Modules, AllModulesOnceInByteOrderAfterWhatWasThere) {
  CProcess self;
  std::vector<stringEx> mods = {stringEx("zz-first"), stringEx("aa-second")};
  const uint32_t n = self.EnumAllModules(mods);
  ASSERT_EQ(n + 2, mods.size());
  EXPECT_EQ("zz-first", S(mods[0]));
  EXPECT_EQ("aa-second", S(mods[1]));
  for (size_t i = 3; i < mods.size(); ++i) EXPECT_LT(S(mods[i - 1]), S(mods[i]));
  std::vector<std::string> paths;
  for (size_t i = 2; i < mods.size(); ++i) paths.push_back(S(mods[i]));
  EXPECT_NE(paths.end(), std::find(paths.begin(), paths.end(), SelfExe()));
  EXPECT_NE(paths.end(), std::find(paths.begin(), paths.end(), LibraryPath()));
  for (const std::string& p : paths) EXPECT_EQ('/', p[0]) << p;
}

// The third argument of the wildcard form, and the fourth of the regex form, turn on
// case-insensitive matching; an empty pattern matches nothing.
TEST(Modules, PatternForms) {
  CProcess self;
  std::vector<stringEx> all, got;
  self.EnumAllModules(all);
  EXPECT_EQ(all.size(), self.EnumModulesByWildcard(got, stringEx("*"), false));
  got.clear();
  EXPECT_EQ(0u, self.EnumModulesByWildcard(got, stringEx(""), false));
  EXPECT_EQ(0u, self.EnumModulesByWildcard(got, stringEx("*libutilitis.so"), false))
      << "the whole path must match: the file name carries a version";
  EXPECT_EQ(1u, self.EnumModulesByWildcard(got, stringEx("*LIBUTILITIS.SO*"), true));
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(LibraryPath(), S(got[0]));
  got.clear();
  EXPECT_EQ(1u, self.EnumModulesByRegex(got, stringEx("/libutilitis\\.so[.0-9]*$"), false, false));
  EXPECT_EQ(0u, self.EnumModulesByRegex(got, stringEx("LIBUTILITIS"), false, false));
  EXPECT_EQ(1u, self.EnumModulesByRegex(got, stringEx("LIBUTILITIS"), false, true));
  // A regex that fails to compile gives zero matches instead of an exception.
  EXPECT_EQ(0u, self.EnumModulesByRegex(got, stringEx("("), false, false)) << "no compile: no match";
}

// Any address inside a module resolves to that module, but the by-base lookup needs the module's
// exact load address, so a function address fails with code 17.
TEST(Modules, ModuleByAddress) {
  CProcess self;
  const void* fn = reinterpret_cast<const void*>(&GetCurrentProcessId);
  EXPECT_EQ(LibraryPath(), S(self.GetModuleFilePathByAny(fn)));
  try {
    self.GetModuleFilePathByBase(fn);
    FAIL();
  } catch (const procExp& e) {
    EXPECT_EQ(17u, e.m_nCode);
    char addr[32];
    snprintf(addr, sizeof addr, "%p", fn);
    EXPECT_EQ(std::string("CProcess::GetModuleFilePathByBase - failed retrive the module's "
                          "image path\n  base address = ") + addr +
                  "\n  error desc   = module not found",
              S(e.m_strMsg));
  }
  // A stack address lies in no module, so the by-any lookup throws; its message aligns its fields
  // one column wider than the by-base message does.
  int onStack = 0;
  const std::string notFound = ThrownMsg<procExp>([&] { self.GetModuleFilePathByAny(&onStack); });
  EXPECT_NE(std::string::npos, notFound.find("\n  given address = "));
  EXPECT_NE(std::string::npos, notFound.find("\n  error desc    = module not found"));
}

// The child exits at once and is reaped by Wait, so the module list fails with code 24 and adds
// nothing to mods.
TEST(Modules, EndedProcess) {
  CProcess p;
  p.Create(stringEx("true"), stringEx(), std::vector<stringEx>(), -1, false, false);
  p.Wait();
  std::vector<stringEx> mods;
  ExpectCode(24, "CProcess::EnumAllModules - failed retrive the process' module list\n@ ",
             [&] { p.EnumAllModules(mods); });
  EXPECT_TRUE(mods.empty());
  // an ended child's pid may name another process by now: not read at all
  ExpectCode(
      17, "CProcess::GetBinFilePath - failed retrive the process' image path\n@ PosixKill - ",
      [&] { p.GetBinFilePath(); });
}

// Process ids are appended after the preloaded -5, and every appended id is positive.
TEST(Processes, ListAndMatch) {
  std::vector<int> pids = {-5};
  const uint32_t n = CProcess::EnumAllProc(pids);
  EXPECT_EQ(n + 1, pids.size());
  EXPECT_EQ(-5, pids[0]);
  EXPECT_NE(pids.end(), std::find(pids.begin(), pids.end(), getpid()));
  for (size_t i = 1; i < pids.size(); ++i) EXPECT_GT(pids[i], 0);

  std::vector<PROC_ENTRY> procs;
  const std::string exe = SelfExe();
  // The full executable path used as a pattern matches only processes running this same binary, so
  // every entry's path must equal it.
  const uint32_t m = CProcess::EnumProcByWildcard(procs, stringEx(exe.c_str()), false);
  EXPECT_EQ(procs.size(), m);
  bool found = false;
  for (const PROC_ENTRY& e : procs) {
    EXPECT_EQ(exe, S(e.m_strPath));
    if (e.m_nPid == getpid()) found = true;
  }
  EXPECT_TRUE(found);

  procs.clear();
  // If the path held no '/', rfind would give npos, and npos + 1 wraps to 0, keeping the whole
  // string.
  const std::string base = exe.substr(exe.rfind('/') + 1);
  CProcess::EnumProcByRegex(procs, stringEx((base + "$").c_str()), false, false);
  found = false;
  for (const PROC_ENTRY& e : procs)
    if (e.m_nPid == getpid()) found = true;
  EXPECT_TRUE(found);
}

// Memory use is reported in multiples of 1024. The time outputs start at 5 and -1 so the test can
// see that GetTimes overwrites them: for the calling process the first two come back as zero.
TEST(Queries, SelfFacts) {
  CProcess self;
  EXPECT_EQ(SelfExe(), S(self.GetBinFilePath()));
  uint64_t peak = 0, cur = 0;
  self.GetMemUsage(peak, cur);
  EXPECT_GT(cur, 0u);
  EXPECT_GE(peak, cur);
  EXPECT_EQ(0u, cur % 1024);

  CTimeSpan a(5), b(5), k(-1), u(-1);
  self.GetTimes(&a, &b, &k, &u);
  EXPECT_TRUE(a == CTimeSpan::ZeroSpan);
  EXPECT_TRUE(b == CTimeSpan::ZeroSpan);
  EXPECT_GE(k.GetTimeSpan(), 0);
  EXPECT_GE(u.GetTimeSpan(), 0);
  EXPECT_EQ(0, u.GetTimeSpan() % 1000) << "whole milliseconds";
  // Null pointers are accepted for every time output.
  self.GetTimes(nullptr, nullptr, nullptr, nullptr);

  // Dynamic boost reads as on; setting it and shrinking memory are only checked not to throw.
  EXPECT_TRUE(self.GetDynamicBoost());
  self.SetDynamicBoost(false);
  self.ShrinkMemUsage();

  const std::string cmd = S(CProcess::GetCmdLine());
  EXPECT_FALSE(cmd.empty());
  EXPECT_NE(0, cmd.back());
  EXPECT_NE(std::string::npos, cmd.find(SelfExe().substr(SelfExe().rfind('/') + 1)));
}

// The name must equal getlogin_r when that succeeds, otherwise the passwd entry of the real uid;
// with neither available nothing is checked.
TEST(Queries, UserName) {
  const std::string name = S(CProcess::GetCurrentUserName());
  struct passwd* pw = getpwuid(getuid());
  char login[256];
  const bool hasLogin = getlogin_r(login, sizeof login) == 0;
  if (hasLogin) {
    EXPECT_EQ(std::string(login), name);
  } else if (pw) {
    EXPECT_EQ(std::string(pw->pw_name), name);
  }
}

// Total memory equals the page count times the page size; the other three outputs are filled with
// all ones, and each may be null.
TEST(Queries, PhysicalMemory) {
  uint64_t total = 0, x = 0, y = 0, z = 0;
  GetPhysicalMemory(&total, nullptr, nullptr, nullptr);
  EXPECT_EQ(uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE)), total);
  GetPhysicalMemory(nullptr, &x, &y, &z);
  EXPECT_EQ(~uint64_t(0), x);
  EXPECT_EQ(~uint64_t(0), y);
  EXPECT_EQ(~uint64_t(0), z);
}
