// System information and uptime.
#include "sysinfo/sysinfo.h"
#include "time/time.h"

#include <stdio.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>

namespace Vorn {

namespace {

// How a rule's word is compared with the trimmed, lower-cased system name.
enum Match { kStarts, kEnds, kContains };

struct OsRule {
  Match how;
  const char* word;  // lower case
  uint32_t id;
};

// In test order (not bit order): the first match decides.
const OsRule kOsRules[] = {
    {kStarts, "linux", kOsLinux},       {kStarts, "freebsd", kOsFreeBSD},
    {kStarts, "netbsd", kOsNetBSD},     {kStarts, "openbsd", kOsOpenBSD},
    {kStarts, "dragonfly", kOsDragonFly}, {kStarts, "darwin", kOsDarwin},
    {kStarts, "kylin", kOsKylin},       {kStarts, "sunos", kOsSolaris},
    {kContains, "solaris", kOsSolaris}, {kStarts, "hp-ux", kOsHpUx},
    {kEnds, "vms", kOsVms},             {kStarts, "aix", kOsAix},
    {kStarts, "irix", kOsIrix},         {kStarts, "sco", kOsSco},
    {kStarts, "unixware", kOsSco},      {kStarts, "beos", kOsBeOS},
    {kStarts, "minix", kOsMinix},       {kStarts, "qnx", kOsQnx},
    {kStarts, "integrity", kOsIntegrity}, {kStarts, "lynx", kOsLynx},
    {kStarts, "ecos", kOsECos},         {kEnds, "hurd", kOsHurd},
    {kStarts, "cygwin", kOsCygwin},     {kStarts, "interix", kOsInterix},
};

// The library's white space: NUL, TAB, LF, VT, CR and blank (not FF).
bool IsSpace(char ch) {
  // Counting NUL as space lets UptimeMsFromText skip NUL bytes at the start of the raw buffer read
  // from the uptime file.
  return ch == '\0' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\r' || ch == ' ';
}

}  // namespace

CSysInfo::CSysInfo() VN_NOTHROW : m_strVersion() {
  utsname uts;
  // uname's result is not checked. Zeroing first keeps the fields read below NUL-terminated even
  // if uname fills nothing in.
  memset(&uts, 0, sizeof(uts));
  uname(&uts);
  m_nPlatformId = 4;
  m_nOsId = IMPL::OsIdFromName(uts.sysname);
  m_nOsSubId = 0;
  // For example, release "5.15.0-91-generic" gives major 5, minor 15 and micro 0. In field 2 the
  // digit scan stops at the '-'.
  m_nReleaseMajor = IMPL::VersionField(uts.release, 0);
  m_nReleaseMinor = IMPL::VersionField(uts.release, 1);
  m_nReleaseMicro = IMPL::VersionField(uts.release, 2);
  m_nVersionMajor = IMPL::VersionField(uts.version, 0);
  m_nVersionMinor = IMPL::VersionField(uts.version, 1);
  m_strVersion = stringEx(uts.version);
  m_nPageSize = IMPL::PageSizeFrom(sysconf(_SC_PAGESIZE));
  m_bMultiCpu = GetCpuCount() > 1;
}

const CSysInfo& GetSysInfo() {
  // This function-local static is built on the first call, and C++11 makes that initialisation
  // thread-safe. The class cannot be copied, so callers share this one object by reference.
  static const CSysInfo s_info;
  return s_info;
}

// The uptime file's content is read at most 512 bytes at once; a file that
// cannot be read or holds no number gives the tick counter's time instead.
CTimeSpan GetSystemUptime() VN_THROWS(abi::__forced_unwind&) {
  char buf[512];
  size_t got = 0;
  // One fread of at most 512 bytes. The buffer is not NUL-terminated, so its length travels with
  // it, and a read error discards even a partial read.
  if (FILE* f = fopen("/proc/uptime", "rb")) {
    got = fread(buf, 1, sizeof(buf), f);
    if (ferror(f)) got = 0;
    fclose(f);
  }
  int64_t ms;
  // Used when the file is missing, empty or unreadable, or when its text holds no number.
  if (got == 0 || !IMPL::UptimeMsFromText(buf, got, &ms)) ms = int64_t(GetTickCount64());
  return CTimeSpan(0, 0, 0, 0, ms, 0);
}

uint32_t SysInfoStub64A() VN_NOTHROW { return 64; }
uint32_t SysInfoStubOneA() VN_NOTHROW { return 1; }
uint32_t SysInfoStubOneB() VN_NOTHROW { return 1; }
uint32_t SysInfoStub64B() VN_NOTHROW { return 64; }

namespace IMPL {

// The name is trimmed from the end first, then from the front, before it is lowered.
uint32_t OsIdFromName(const char* sysname) VN_NOTHROW {
  size_t begin = 0, end = strlen(sysname);
  while (end > begin && IsSpace(sysname[end - 1])) --end;
  while (begin < end && IsSpace(sysname[begin])) ++begin;
  std::string lowered(sysname + begin, sysname + end);
  for (char& ch : lowered) ch = char(AsciiToLower(ch));   // the same in every locale
  const char* name = lowered.c_str();
  const size_t len = lowered.size();

  // Rules are tried in table order. "SunOS" matches the "sunos" start rule before the "solaris"
  // contains rule. "OpenVMS" lowers to "openvms", which ends with "vms", so it gives kOsVms.
  for (const OsRule& r : kOsRules) {
    const size_t wl = strlen(r.word);
    bool hit = false;
    switch (r.how) {
      case kStarts: hit = len >= wl && memcmp(name, r.word, wl) == 0; break;
      case kEnds: hit = len >= wl && memcmp(name + len - wl, r.word, wl) == 0; break;
      case kContains: hit = strstr(name, r.word) != nullptr; break;
    }
    if (hit) return r.id;
  }
  return kOsUnknown;
}

// Skips n dots first. For "2.6" with n = 2 the second strchr finds none, and the result is 0.
uint32_t VersionField(const char* text, unsigned n) VN_NOTHROW {
  const char* p = text;
  for (unsigned i = 0; i < n; ++i) {
    p = strchr(p, '.');
    if (!p) return 0;  // a field beyond the last "." is empty
    ++p;
  }
  const char* end = strchr(p, '.');
  if (!end) end = p + strlen(p);
  while (p < end && IsSpace(*p)) ++p;
  // Blanks and one leading '+' are allowed before the digits; any other character ends the number.
  if (p < end && *p == '+') ++p;
  uint64_t v = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    const unsigned d = unsigned(*p - '0');
    // The value saturates at UINT64_MAX instead of wrapping. The final cast then keeps only the
    // low 32 bits, so "4294967296" gives 0.
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
  }
  return uint32_t(v);
}

// sysconf answers -1 when it cannot give the page size.
size_t PageSizeFrom(long answer) VN_NOTHROW { return answer == -1 ? 4096 : size_t(answer); }

bool UptimeMsFromText(const char* text, size_t len, int64_t* pMs) VN_NOTHROW {
  size_t i = 0;
  while (i < len && text[i] != ' ' && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < len && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t whole = 0;
  bool digits = false;
  for (; i < len && text[i] >= '0' && text[i] <= '9'; ++i, digits = true) {
    // Once whole reaches INT64_MAX / 10000, further digits are dropped rather than multiplied in,
    // so whole * 1000 cannot overflow.
    if (whole < INT64_MAX / 10000) whole = whole * 10 + (text[i] - '0');
  }
  int64_t frac = 0;  // milliseconds of the fraction, truncated
  if (i < len && text[i] == '.') {
    // Fraction digits are weighted 100, 10 and 1, and then scale becomes 0. "12.345678" gives 12 *
    // 1000 + 345 = 12345 ms.
    int scale = 100;
    for (++i; i < len && text[i] >= '0' && text[i] <= '9'; ++i, digits = true) {
      frac += (text[i] - '0') * scale;
      scale /= 10;
    }
  }
  // A text of only a sign or only "." yields false, while ".5" is accepted as 500 ms.
  if (!digits) return false;
  const int64_t ms = whole * 1000 + frac;
  *pMs = negative ? -ms : ms;
  return true;
}

}  // namespace IMPL

}  // namespace Vorn
