// System information and the millisecond tick counter.
//
// Families, in the order of this header:
//   tick counter   GetTickCount64: process-wide 64-bit milliseconds, widened
//                  across the wrap of the clock's 32-bit value
//   CSysInfo       operating system, release numbers, page size, more than
//                  one processor; GetSysInfo builds it once
//   uptime         GetSystemUptime: time since the system started
//   IMPL           the platform layer and the steps behind the above
#ifndef VORN_SYSINFO_SYSINFO_H
#define VORN_SYSINFO_SYSINFO_H

#include "strings/exspec.h"
#include "strings/strings.h"
#include "sync/sync.h"
#include "time/time.h"

#include <stddef.h>
#include <stdint.h>

namespace Vorn {

// ---------------------------------------------------------------------------
// Tick counter
// ---------------------------------------------------------------------------
// Only differences are meaningful; the value never decreases. Throws
// nothing (a failing lock ends the process), but may be cancelled while it
// waits for the lock.
uint64_t GetTickCount64() VN_THROWS(abi::__forced_unwind&);
// Reads the clock once, widens it against *pCounter, stores and returns the
// new value; takes no lock (the caller owns the counter).
uint64_t UpdateTickCount64(uint64_t* pCounter) VN_NOTHROW;
// Clock ticks per second, read once.
int64_t GetClockTicksPerSec() VN_NOTHROW;

// ---------------------------------------------------------------------------
// CSysInfo
// ---------------------------------------------------------------------------
class CSysInfo {
 public:
  // Fills every field; reports nothing (fallbacks are listed per field).
  CSysInfo() VN_NOTHROW;

  uint32_t m_nPlatformId;    // always 4
  uint32_t m_nOsId;          // 0x20000000 | row bit, 1 when unknown
  uint32_t m_nOsSubId;       // always 0
  uint32_t m_nReleaseMajor;  // release text field 0
  uint32_t m_nReleaseMinor;  // field 1
  uint32_t m_nVersionMajor;  // version text field 0
  uint32_t m_nVersionMinor;  // field 1
  stringEx m_strVersion;     // version text as the system gives it
  uint32_t m_nReleaseMicro;  // release text field 2
  size_t m_nPageSize;        // 4096 when the system cannot say
  bool m_bMultiCpu;          // GetCpuCount() > 1

 private:
  CSysInfo(const CSysInfo&) = delete;
  CSysInfo& operator=(const CSysInfo&) = delete;
};

// The one CSysInfo of the process, built on the first call.
const CSysInfo& GetSysInfo();

// Operating-system identifiers of CSysInfo::m_nOsId.
enum : uint32_t {
  kOsUnknown = 1,
  kOsLinux = 0x20000001,
  kOsFreeBSD = 0x20000002,
  kOsOpenBSD = 0x20000004,
  kOsNetBSD = 0x20000008,
  kOsDarwin = 0x20000010,
  kOsKylin = 0x20000020,
  kOsSolaris = 0x20000040,
  kOsSco = 0x20000080,
  kOsBeOS = 0x20000100,
  kOsHpUx = 0x20000200,
  kOsIrix = 0x20000400,
  kOsAix = 0x20000800,
  kOsVms = 0x20001000,
  kOsHurd = 0x20002000,
  kOsQnx = 0x20004000,
  kOsMinix = 0x20008000,
  kOsECos = 0x20010000,
  kOsDragonFly = 0x20020000,
  kOsIntegrity = 0x20040000,
  kOsLynx = 0x20080000,
  kOsCygwin = 0x20100000,
  kOsInterix = 0x20200000,
};

// Time since the system started: the uptime file, else the tick counter.
CTimeSpan GetSystemUptime() VN_THROWS(abi::__forced_unwind&);

// Fixed-value queries kept for programs built on the library.
uint32_t SysInfoStub64A() VN_NOTHROW;   // 64
uint32_t SysInfoStubOneA() VN_NOTHROW;  // 1
uint32_t SysInfoStubOneB() VN_NOTHROW;  // 1
uint32_t SysInfoStub64B() VN_NOTHROW;   // 64

// ---------------------------------------------------------------------------
// Platform layer
// ---------------------------------------------------------------------------
namespace IMPL {
// The clock's current value in milliseconds, low 32 bits (clock ticks of
// times() scaled by the tick rate; the monotonic clock when the system
// gives no usable tick rate or times() fails).
uint32_t ReadTickMs() VN_NOTHROW;
// One widening step: a reading m below the counter's low half means the
// 32-bit value wrapped once.
uint64_t WidenTickCount(uint64_t counter, uint32_t m) VN_NOTHROW;
// The identifier for a system name (trimmed, case ignored).
uint32_t OsIdFromName(const char* sysname) VN_NOTHROW;
// Field n (between "."s) of a release or version text as an unsigned
// decimal number, low 32 bits; 0 without digits.
uint32_t VersionField(const char* text, unsigned n) VN_NOTHROW;
// The page size from the system's answer (4096 for -1).
size_t PageSizeFrom(long answer) VN_NOTHROW;
// Seconds text of the uptime file's first field as milliseconds, truncated;
// false when the text holds no number.
bool UptimeMsFromText(const char* text, size_t len, int64_t* pMs) VN_NOTHROW;
}  // namespace IMPL

}  // namespace Vorn

#endif
