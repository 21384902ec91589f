// Shared objects of the string buffers: limits, empty strings, the exception
// message builder.
#include "strings/strings.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace Vorn {

int64_t g_i64Max = INT64_MAX;
int64_t g_i64Min = INT64_MIN;
uint64_t g_u64Max = UINT64_MAX;
uint64_t g_u64Min = 0;

uint32_t* GetLimitsConstantsCounter() VN_NOTHROW {
  static uint32_t s_nCounter = 0;
  return &s_nCounter;
}

namespace IMPL {
static const wchar_t s_zeroUnits[4] = {0, 0, 0, 0};
const char* empty_text(char) noexcept { return reinterpret_cast<const char*>(s_zeroUnits); }
const wchar_t* empty_text(wchar_t) noexcept { return s_zeroUnits; }
const unsigned char* empty_text(unsigned char) noexcept {
  return reinterpret_cast<const unsigned char*>(s_zeroUnits);
}

namespace {
const size_t kHugePage = size_t(2) << 20;
// Smaller blocks gain too little to be worth a system call.
const size_t kLargeBlock = 4 * kHugePage;

// Advice over the whole pages the block spans. A block this large is a
// mapping of its own, and advice over all of it leaves it one mapping: a
// later realloc can still move it with mremap instead of copying it. The
// kernel backs the aligned 2 MiB stretches inside with huge pages. Advice
// only: a kernel without transparent huge pages just says no.
void AdviseHuge(void* p, size_t bytes) noexcept {
  const uintptr_t kPage = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t b = reinterpret_cast<uintptr_t>(p) & ~(kPage - 1);
  const uintptr_t e = (reinterpret_cast<uintptr_t>(p) + bytes + kPage - 1) & ~(kPage - 1);
  madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
}
}  // namespace

void* alloc_block(size_t bytes) noexcept {
  void* p = malloc(bytes);
  if (p && bytes >= kLargeBlock) AdviseHuge(p, bytes);
  return p;
}

void* realloc_block(void* p, size_t bytes) noexcept {
  void* r = realloc(p, bytes);
  if (r && bytes >= kLargeBlock) AdviseHuge(r, bytes);
  return r;
}

bool HasRoom(size_t bytes) noexcept {
  void* p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  munmap(p, bytes);
  return true;
}
}  // namespace IMPL

// Every member of the three buffers is compiled here at least once.
template class basic_buffer<char, std::char_traits<char>, stringEx>;
template class basic_buffer<wchar_t, std::char_traits<wchar_t>, wstringEx>;
template class basic_buffer<unsigned char, std::char_traits<unsigned char>, byteEx>;

// All-zero objects: constant-initialised, usable from any static initialiser.
const stringEx g_emptyStringEx;
const wstringEx g_emptyWStringEx;
const byteEx g_emptyByteEx;

namespace IMPL {
const stringEx& unit_traits<char>::Empty() VN_NOTHROW { return g_emptyStringEx; }
const wstringEx& unit_traits<wchar_t>::Empty() VN_NOTHROW { return g_emptyWStringEx; }
const byteEx& unit_traits<unsigned char>::Empty() VN_NOTHROW { return g_emptyByteEx; }
}  // namespace IMPL

// ---- CExpMsg ------------------------------------------------------------------
CExpMsg::CExpMsg(const char* where, const char* what) : m_bNested(false), m_strSep(" = ") {
  m_strHead.append(where ? where : "").append(" - ").append(what ? what : "");
}

namespace {
// A value as a message shows it. A message is read up to its first NUL, so
// a NUL shows as "\\0"; a wide unit past ASCII shows its whole value,
// "\\uXXXX" or "\\UXXXXXXXX" (as a byte it would read as another character
// in the system's encoding, or as none); a backslash that comes before what
// could read as one of these ("0", "u", "U", another backslash, or such an
// escape) is doubled, so that no two values show alike. Any other unit is
// its own byte: a path's lone backslashes (a registry key's) stay as they
// are.
template <class U>
stringEx Shown(const U* p, size_t n) {
  const uint32_t ownByte = sizeof(U) == 1 ? 0xFFu : 0x7Fu;   // shown as itself up to this
  auto escaped = [ownByte](uint32_t u) { return u == 0 || u > ownByte || u == '\\'; };
  stringEx r;
  r.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t u = uint32_t(p[i]);
    if (u == 0) {
      r.append("\\0");
    } else if (u == '\\') {
      const uint32_t next = i + 1 < n ? uint32_t(p[i + 1]) : 'x';
      r.append(escaped(next) || next == '0' || next == 'u' || next == 'U' ? "\\\\" : "\\");
    } else if (u <= ownByte) {
      r.append(1, char(p[i]));
    } else {
      char buf[16];
      snprintf(buf, sizeof(buf), u <= 0xFFFFu ? "\\u%04X" : "\\U%08X", unsigned(u));
      r.append(buf);
    }
  }
  return r;
}
}  // namespace

CExpMsg& CExpMsg::Add(const char* label, const stringEx& value) {
  m_lines.emplace_back(
      stringEx(label ? label : ""),
      value.empty() ||
              (!memchr(value.data(), 0, value.size()) && !memchr(value.data(), '\\', value.size()))
          ? value
          : Shown(reinterpret_cast<const unsigned char*>(value.data()), value.size()));
  return *this;
}

CExpMsg& CExpMsg::Add(const char* label, const wstringEx& value) {
  m_lines.emplace_back(stringEx(label ? label : ""), Shown(value.data(), value.size()));
  return *this;
}

CExpMsg& CExpMsg::Add(const char* label, const char* value) {
  return Add(label, stringEx(value ? value : ""));
}

CExpMsg& CExpMsg::Add(const char* label, int64_t value) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%lld", static_cast<long long>(value));
  return Add(label, stringEx(buf));
}

CExpMsg& CExpMsg::AddU(const char* label, uint64_t value) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%llu", static_cast<unsigned long long>(value));
  return Add(label, stringEx(buf));
}

CExpMsg& CExpMsg::AddHex(const char* label, uint64_t value, int digits) {
  char buf[48];
  if (digits < 0) digits = 0;
  if (digits > 32) digits = 32;
  snprintf(buf, sizeof(buf), "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return Add(label, stringEx(buf));
}

stringEx CExpMsg::SysErrorDesc(int err, const ErrText* table) {
  if (table) {
    for (const ErrText* e = table; e->text; ++e)
      if (e->err == err) return stringEx(e->text);
  }
  char buf[256];
  // GNU strerror_r: returns the text, not necessarily in buf
  const char* sys = strerror_r(err, buf, sizeof(buf));
  stringEx r("unexpect system error: ");
  r.append(sys ? sys : "");
  return r;
}

CExpMsg& CExpMsg::AddSysError(int err, const ErrText* table) {
  Add("error code", int64_t(err));
  return Add("error desc", SysErrorDesc(err, table));
}

CExpMsg& CExpMsg::Nested(const vnExp& lower) {
  m_strNested = lower.m_strMsg;
  m_bNested = true;
  return *this;
}

CExpMsg& CExpMsg::Separator(const char* sep) {
  m_strSep = sep ? sep : "";
  return *this;
}

stringEx CExpMsg::Str() const {
  size_t width = 0;
  for (const auto& l : m_lines) width = std::max(width, l.first.size());
  stringEx r(m_strHead);
  for (const auto& l : m_lines) {
    r.append("\n  ").append(l.first);
    r.append(width - l.first.size(), ' ');
    r.append(m_strSep).append(l.second);
  }
  if (m_bNested) r.append("\n@ ").append(m_strNested);
  return r;
}

}  // namespace Vorn
