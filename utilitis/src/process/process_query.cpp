// Module and process enumeration, information queries.
#include "process/process.h"
#include "process/process_impl.h"
#include "misc/misc.h"
#include "sysinfo/sysinfo.h"
#include "text/text.h"

#include <pwd.h>
#include <sys/times.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

namespace Vorn {

namespace {

// Byte order with unsigned bytes, a proper prefix first.
struct ByteLess {
  // Compares the bytes as unsigned values, so 0xE9 sorts after 'z'. When one string is a prefix of
  // the other, the shorter sorts first: "ab" comes before "abc". The n check means memcmp is not
  // called when either string is empty.
  bool operator()(const stringEx& a, const stringEx& b) const {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    const int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
    return c != 0 ? c < 0 : a.size() < b.size();
  }
};

bool Matches(const stringEx& path, const stringEx& pattern, bool regex, bool translate,
             bool ignoreCase) {
  // An empty path or an empty pattern never matches, so entries without a path are never selected.
  // Otherwise the pattern is tried as a wildcard, with '?' for one character and '*' for any run,
  // or as an extended regular expression searched within the path.
  if (path.empty() || pattern.empty()) return false;
  if (!regex) return path.WildcardMatch(pattern, 0, '?', '*', ignoreCase);
  RegExGroups groups;
  return path.RegExSearch(groups, pattern, 0, 0, ignoreCase, true, 1 /* REG_EXTENDED */, 0,
                          false, translate, true);
}

// A member that reads /proc by pid: the existence probe's failure, nested
// in the member's own, once the pid is no longer the process's.
void RequireOwn(const IMPL::COwnPid& own, int32_t pid) {
  // Called before and after each /proc read. A false Own() means the pid no longer names the bound
  // process, so the data just read is discarded rather than returned for some other process.
  if (!own.Own()) throw IMPL::ProcessGone(pid, kProcErrProbe);
}

stringEx PointerText(const void* p) {
  char buf[24];
  // "%p" on a 64-bit pointer needs at most "0x" plus 16 hex digits and a NUL, which fits in 24
  // bytes.
  std::snprintf(buf, sizeof buf, "%p", p);
  return stringEx(buf);
}

}  // namespace

// ---------------------------------------------------------------------------
// Modules
// ---------------------------------------------------------------------------

uint32_t CProcess::EnumAllModules(std::vector<stringEx>& modules) VN_THROWS(procExp) {
  const IMPL::CProcRecord& rec = _Rec("EnumAllModules");
  const int32_t pid = rec.m_nPid;
  // A path mapped several times, such as one library's text and data segments, is stored once. The
  // set also puts the paths in ByteLess order.
  std::set<stringEx, ByteLess> found;
  try {
    IMPL::COwnPid own(rec);
    RequireOwn(own, pid);
    std::vector<PROC_MAP_ENTRY> maps;
    IMPL::ReadRawProcMap(maps, pid);
    // This second check rejects a map that was read after the pid passed to another process.
    RequireOwn(own, pid);
    for (const PROC_MAP_ENTRY& e : maps) found.insert(e.m_strPath);
  } catch (const vnExp& e) {
    throw procExp(CExpMsg("CProcess::EnumAllModules", "failed retrive the process' module list")
                      .Nested(e)
                      .Str(),
                  kProcErrListModules);
  }
  // Paths are appended after any entries the caller already has. The return value counts only the
  // distinct paths found here, not the vector's total size.
  modules.insert(modules.end(), found.begin(), found.end());
  return static_cast<uint32_t>(found.size());
}

namespace {

// The modules whose path matches the pattern, appended; their count.
uint32_t PickModules(CProcess& proc, std::vector<stringEx>& modules, const stringEx& pattern,
                     bool regex, bool translate, bool ignoreCase) {
  std::vector<stringEx> all;
  // Failures propagate as EnumAllModules' procExp. Matches are appended in that call's sorted
  // order.
  proc.EnumAllModules(all);
  uint32_t n = 0;
  for (const stringEx& p : all)
    if (Matches(p, pattern, regex, translate, ignoreCase)) {
      modules.push_back(p);
      ++n;
    }
  return n;
}

}  // namespace

uint32_t CProcess::EnumModulesByWildcard(std::vector<stringEx>& modules, const stringEx& pattern,
                                         bool ignoreCase) VN_THROWS(procExp) {
  // Wildcard only, so there is no regex translation.
  return PickModules(*this, modules, pattern, false, false, ignoreCase);
}

uint32_t CProcess::EnumModulesByRegex(std::vector<stringEx>& modules, const stringEx& pattern,
                                      bool translate, bool ignoreCase) VN_THROWS(procExp) {
  // Same selection as the wildcard variant, with the pattern used as a regular expression.
  return PickModules(*this, modules, pattern, true, translate, ignoreCase);
}

namespace {
stringEx ModuleAt(const IMPL::CProcRecord& rec, uint64_t address, bool byBase) {
  const char* where = byBase ? "CProcess::GetModuleFilePathByBase"
                             : "CProcess::GetModuleFilePathByAny";
  std::vector<PROC_MAP_ENTRY> maps;
  try {
    IMPL::COwnPid own(rec);
    RequireOwn(own, rec.m_nPid);
    ReadProcMap(maps, rec.m_nPid);
    RequireOwn(own, rec.m_nPid);
  } catch (const vnExp& e) {
    throw procExp(CExpMsg(where, "failed retrive the module's image path").Nested(e).Str(),
                  kProcErrImagePath);
  }
  // The first map entry in file order that fits wins. By base, the address must equal the start
  // exactly. Otherwise the range is half-open: with start 0x1000 and end 0x2000, 0x1fff matches
  // but 0x2000 does not.
  for (const PROC_MAP_ENTRY& m : maps)
    if (byBase ? m.m_nStart == address : (m.m_nStart <= address && address < m.m_nEnd))
      return m.m_strPath;
  // The message shows the address that was searched for, formatted with %p.
  throw procExp(CExpMsg(where, "failed retrive the module's image path")
                    .Add(byBase ? "base address" : "given address",
                         PointerText(reinterpret_cast<const void*>(address)))
                    .Add("error desc", "module not found")
                    .Str(),
                kProcErrImagePath);
}
}  // namespace

stringEx CProcess::GetModuleFilePathByAny(const void* address) VN_THROWS(procExp) {
  // The pointer's numeric value is compared against map ranges and is never dereferenced.
  return ModuleAt(_Rec("GetModuleFilePathByAny"), reinterpret_cast<uint64_t>(address), false);
}

stringEx CProcess::GetModuleFilePathByBase(const void* base) VN_THROWS(procExp) {
  return ModuleAt(_Rec("GetModuleFilePathByBase"), reinterpret_cast<uint64_t>(base), true);
}

// ---------------------------------------------------------------------------
// Processes
// ---------------------------------------------------------------------------

uint32_t CProcess::EnumAllProc(std::vector<int>& pids) VN_THROWS(procExp) {
  uint32_t n = 0;
  try {
    CDir proc;
    // Each subdirectory of /proc is examined. Only names that parse as a positive base-10 number
    // are kept as pids.
    proc.Open(stringEx("/proc"), false, false);
    CDirCookie cookie;
    stringEx entry;
    while (CDir::GetNextSubDir(proc, cookie, entry, true, false)) {
      const size_t slash = entry.rfind('/');
      // The entry may come back as a full path, so only the part after the last '/' is parsed.
      const stringEx name = slash == npos ? entry : entry.substr(slash + 1);
      const int32_t pid = static_cast<int32_t>(name.ToInt64(0, npos, 10));
      if (pid > 0) {
        pids.push_back(pid);
        ++n;
      }
    }
  } catch (const vnExp& e) {
    throw procExp(CExpMsg("CProcess::EnumAllProc", "failed enum process").Nested(e).Str(),
                  kProcErrListProcs);
  }
  // Pids are appended after existing entries. The return value counts only the pids added by this
  // call.
  return n;
}

namespace {
uint32_t EnumProcMatching(std::vector<PROC_ENTRY>& procs, const stringEx& pattern, bool regex,
                          bool translate, bool ignoreCase) {
  const size_t before = procs.size();
  std::vector<int> pids;
  // A failure to list /proc propagates. Failures for single processes, handled below, do not.
  CProcess::EnumAllProc(pids);
  for (int pid : pids) {
    try {
      PROC_ENTRY e;
      e.m_nPid = pid;
      // Selection goes by the link target ProcFilePath(pid, "file") resolves to, not by a process
      // name.
      PosixReadLink(e.m_strPath, IMPL::ProcFilePath(pid, "file"));
      if (Matches(e.m_strPath, pattern, regex, translate, ignoreCase)) procs.push_back(e);
    } catch (const vnExp&) {
      // ended since the listing, or its link cannot be read: skipped
    }
  }
  // Returns the growth of procs. For example, 3 entries before and 5 after returns 2.
  return static_cast<uint32_t>(procs.size() - before);
}
}  // namespace

uint32_t CProcess::EnumProcByWildcard(std::vector<PROC_ENTRY>& procs, const stringEx& pattern,
                                      bool ignoreCase) VN_THROWS(procExp) {
  return EnumProcMatching(procs, pattern, false, false, ignoreCase);
}

uint32_t CProcess::EnumProcByRegex(std::vector<PROC_ENTRY>& procs, const stringEx& pattern,
                                   bool translate, bool ignoreCase) VN_THROWS(procExp) {
  return EnumProcMatching(procs, pattern, true, translate, ignoreCase);
}

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

stringEx CProcess::GetBinFilePath() VN_THROWS(procExp) {
  const IMPL::CProcRecord& rec = _Rec("GetBinFilePath");
  const int32_t pid = rec.m_nPid;
  stringEx path;
  try {
    IMPL::COwnPid own(rec);
    RequireOwn(own, pid);
    try {
      // When the pid-based link cannot be read, a retry with ProcFilePath(0, ...) is made only if
      // the handle names the calling process. For any other pid, the original error is rethrown.
      PosixReadLink(path, IMPL::ProcFilePath(pid, "file"));
    } catch (...) {
      if (pid != ::getpid()) throw;
      PosixReadLink(path, IMPL::ProcFilePath(0, "file"));
    }
    RequireOwn(own, pid);
  } catch (const vnExp& e) {
    throw procExp(CExpMsg("CProcess::GetBinFilePath", "failed retrive the process' image path")
                      .Nested(e)
                      .Str(),
                  kProcErrImagePath);
  }
  return path;
}

void CProcess::GetMemUsage(uint64_t& peak, uint64_t& current) VN_THROWS(procExp) {
  const IMPL::CProcRecord& rec = _Rec("GetMemUsage");
  const int32_t pid = rec.m_nPid;
  try {
    IMPL::COwnPid own(rec);
    RequireOwn(own, pid);
    stringEx text;
    // The status text is read with a 1024 size argument. The probe runs again before any of the
    // text is used.
    ReadProcFile(text, IMPL::ProcFilePath(pid, "status"), 1024);
    RequireOwn(own, pid);
    // Each value is taken as kB and multiplied by 1024. For example, VmPeak 12345 gives 12,641,280
    // bytes.
    const uint64_t p = StrToUInt64(text.Between(stringEx("VmPeak:"), stringEx("\n"), 0), 10);
    const uint64_t c = StrToUInt64(text.Between(stringEx("VmSize:"), stringEx("\n"), 0), 10);
    peak = p * 1024;
    current = c * 1024;
  } catch (const vnExp& e) {
    throw procExp(CExpMsg("CProcess::GetMemUsage",
                          "failed retrive the process' memory usage status")
                      .Nested(e)
                      .Str(),
                  kProcErrMemUsage);
  }
}

void CProcess::GetTimes(CTimeSpan* first, CTimeSpan* second, CTimeSpan* kernel, CTimeSpan* user)
    VN_THROWS(procExp) {
  _Pid("GetTimes");
  // The tick rate falls back to 100 when sysconf fails or returns a value of 0 or less.
  const long rate = ::sysconf(_SC_CLK_TCK);
  struct tms t;
  if (::times(&t) == clock_t(-1)) {
    const int err = errno;
    throw procExp(CExpMsg("CProcess::GetTimes", "failed opening process")
                      .Add("system error", int64_t(err))
                      .Add("error desc", strerror(err))
                      .Str(),
                  kProcErrTimes);
  }
  const uint64_t r = rate > 0 ? uint64_t(rate) : 100;
  // first and second are always set to zero. Null outputs are skipped.
  if (first) *first = CTimeSpan::ZeroSpan;
  if (second) *second = CTimeSpan::ZeroSpan;
  // Ticks times 1000, divided by the rate, give milliseconds, which are then multiplied by 1000
  // for CTimeSpan. At a rate of 100, 250 ticks give 2500 ms and a span of 2,500,000. Division
  // truncates, so 3 ticks give 30 ms.
  if (kernel) *kernel = CTimeSpan(int64_t(uint64_t(int64_t(t.tms_stime)) * 1000 / r) * 1000);
  if (user) *user = CTimeSpan(int64_t(uint64_t(int64_t(t.tms_utime)) * 1000 / r) * 1000);
}

// GetPID and ToSysHandle return the same bound pid and throw kProcErrInvalid on an unbound handle.
int CProcess::GetPID() const VN_THROWS(procExp) { return _Pid("GetPID"); }
int CProcess::ToSysHandle() const VN_THROWS(procExp) { return _Pid("ToSysHandle"); }
// This only validates the handle. The flag is ignored.
void CProcess::SetDynamicBoost(bool) VN_THROWS(procExp) { _Pid("SetDynamicBoost"); }
bool CProcess::GetDynamicBoost() VN_THROWS(procExp) {
  _Pid("GetDynamicBoost");
  // Always true once the handle is valid.
  return true;
}
// Only validates the handle.
void CProcess::ShrinkMemUsage() VN_THROWS(procExp) { _Pid("ShrinkMemUsage"); }

stringEx CProcess::GetCmdLine() {
  stringEx s;
  GetProcCmdLine(s);
  return s;
}

stringEx CProcess::GetCurrentUserName() VN_THROWS(procExp) {
  // The buffer grows as 65, 131, 263 and so on on each ERANGE. After every growth, the loop starts
  // again with getlogin_r.
  std::vector<char> buf(65);
  for (;;) {
    const int r = ::getlogin_r(buf.data(), buf.size());
    if (r == 0) return stringEx(buf.data());
    if (r == ERANGE) {
      buf.resize(buf.size() * 2 + 1);
      continue;
    }
    // When getlogin_r fails with anything other than ERANGE, the name is looked up from the real
    // user id in the password database, reusing the same buffer.
    passwd pw;
    passwd* found = nullptr;
    const int e = IMPL::RetryInterruptedResult(
        [&] { return ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found); });
    // A uid without a password entry yields an empty name, not an error.
    if (e == 0) return found ? stringEx(pw.pw_name) : stringEx();
    if (e == ERANGE) {
      buf.resize(buf.size() * 2 + 1);
      continue;
    }
    static const ErrText kErrs[] = {
        {EMFILE, "too many file descriptors currently open in the process"},
        {ENFILE, "too many file descriptors currently opened"},
        {EIO, "an i/o error has occured"},
        {0, nullptr}};
    // Any other getpwuid_r error is thrown, with a description when it is one of the listed errno
    // values.
    throw procExp(CExpMsg("CProcess::GetCurrentUserName", "failed retrive user infomation")
                      .Add("process id", int64_t(::getpid()))
                      .AddSysError(e, kErrs)
                      .Str(),
                  kProcErrUserName);
  }
}

void GetPhysicalMemory(uint64_t* total, uint64_t* second, uint64_t* third, uint64_t* fourth)
    VN_THROWS(procExp) {
  if (total) {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    *total = pages == -1 ? ~uint64_t(0) : uint64_t(pages) * GetSysInfo().m_nPageSize;
  }
  // The other three outputs are always set to all ones.
  if (second) *second = ~uint64_t(0);
  if (third) *third = ~uint64_t(0);
  if (fourth) *fourth = ~uint64_t(0);
}

}  // namespace Vorn
