// Platform layer of the fatal-error handlers: descriptions of fatal signals,
// keyed by the <signal.h> names, written without allocating.
#include "log/log.h"
#include "log/log_impl.h"

#include <string.h>

namespace Vorn {
namespace IMPL {

namespace {

// One row of a reason table; each table ends with a row whose text is null, and that row is what
// stops Lookup.
struct CodeText {
  int code;
  const char* text;
};

const CodeText kIllCodes[] = {
    {ILL_ILLOPC, "Illegal opcode"},          {ILL_ILLOPN, "Illegal operand"},
    {ILL_ILLADR, "Illegal addressing mode"}, {ILL_ILLTRP, "Illegal trap"},
    {ILL_PRVOPC, "Privileged opcode"},       {ILL_PRVREG, "Privileged register"},
    {ILL_COPROC, "Coprocessor error"},       {ILL_BADSTK, "Internal stack error"},
    {0, nullptr}};

// FPE_FLTDIV has no row of its own
const CodeText kFpeCodes[] = {{FPE_INTOVF, "Integer overflow"},
                              {FPE_INTDIV, "Integer divide by zero"},
                              {FPE_FLTOVF, "Floating-point overflow"},
                              {FPE_FLTUND, "Floating-point underflow"},
                              {FPE_FLTRES, "Floating-point inexact result"},
                              {FPE_FLTINV, "Invalid floating-point operation"},
                              {FPE_FLTSUB, "Subscript out of range"},
                              {0, nullptr}};

const CodeText kSegvCodes[] = {{SEGV_MAPERR, "Address not mapped to object"},
                               {SEGV_ACCERR, "Invalid permissions for mapped object"},
                               {0, nullptr}};

// BUS_OBJERR has no row of its own
const CodeText kBusCodes[] = {{BUS_ADRALN, "Invalid address alignment"},
                              {BUS_ADRERR, "Nonexistent physical address"},
                              {0, nullptr}};

// Scans rows up to the null-text terminator; a code without a row, such as FPE_FLTDIV or
// BUS_OBJERR, yields "Unknown Reason".
const char* Lookup(const CodeText* table, int code) {
  for (; table->text; ++table)
    if (table->code == code) return table->text;
  return "Unknown Reason";
}

// Appends into a fixed buffer; everything past its end is dropped.
class FixedText {
 public:
  // Terminates the buffer at once, so even a description that adds nothing leaves an empty string;
  // with size 0 nothing is ever written.
  FixedText(char* buf, size_t size) : m_buf(buf), m_size(size), m_len(0) {
    if (m_size) m_buf[0] = '\0';
  }
  FixedText& Add(const char* s) {
    for (; *s; ++s) Put(*s);
    return *this;
  }
  FixedText& AddUnsigned(uint64_t v, unsigned radix, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Twenty-four places hold any 64-bit value: 20 decimal or 16 hex digits at most. Digits come
    // out least significant first and are put back in reverse; for example 26 in radix 16 gives
    // 'a' then '1', written as "1a".
    char tmp[24];
    size_t n = 0;
    do {
      tmp[n++] = digits[v % radix];
      v /= radix;
    } while (v);
    while (n) Put(tmp[--n]);
    return *this;
  }
  FixedText& AddSigned(int64_t v) {
    if (v < 0) {
      Put('-');
      // Negating in unsigned arithmetic gives the magnitude even for the most negative int64_t,
      // whose signed negation would overflow.
      return AddUnsigned(0 - static_cast<uint64_t>(v), 10, false);
    }
    return AddUnsigned(static_cast<uint64_t>(v), 10, false);
  }
  // as printf's %p prints it
  FixedText& AddPointer(const void* p) {
    if (!p) return Add("(nil)");
    Add("0x");
    return AddUnsigned(reinterpret_cast<uintptr_t>(p), 16, false);
  }
  size_t Length() const { return m_len; }

 private:
  void Put(char c) {
    // One byte is always kept for the terminator: with size 4 only three characters are stored,
    // later ones are dropped, and Length counts only those stored.
    if (m_len + 1 < m_size) {
      m_buf[m_len++] = c;
      m_buf[m_len] = '\0';
    }
  }
  char* m_buf;
  size_t m_size;
  size_t m_len;
};

// Read and written only through the relaxed atomic accessors below.
uint32_t g_nWatchdogSeconds = 5;

}  // namespace

const char* SignalDescription(int signo) VN_NOTHROW {
  switch (signo) {
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "a breakpoint has reached";
    case SIGFPE: return "arithmetic exception";
    case SIGBUS: return "hardware fault";
    case SIGSEGV: return "invalid memory reference";
    case SIGSYS: return "invalid system call";
    default: return "unknown system error";
  }
}

const char* SignalReason(int signo, int code) VN_NOTHROW {
  switch (signo) {
    case SIGILL: return Lookup(kIllCodes, code);
    case SIGFPE: return Lookup(kFpeCodes, code);
    case SIGSEGV: return Lookup(kSegvCodes, code);
    case SIGBUS: return Lookup(kBusCodes, code);
    case SIGTRAP: return "none";
    case SIGSYS: return "";
    default: return "unknown";
  }
}

size_t DescribeSignal(const siginfo_t* info, void* context, char* buf, size_t size) VN_NOTHROW {
  FixedText t(buf, size);
  // With no siginfo there is nothing to describe, so only the fallback line is written.
  if (!info) return t.Add("unknown system error").Length();
  t.Add(SignalDescription(info->si_signo));
  // The number is printed in uppercase hex; for example signal 11 shows as "0xB".
  t.Add("\n  signal number   = 0x").AddUnsigned(static_cast<uint32_t>(info->si_signo), 16, true);
  t.Add("\n  reason code     = ").Add(SignalReason(info->si_signo, info->si_code));
  // si_code is signed, so the raw code is printed with its sign beside the reason text.
  t.Add(" (").AddSigned(info->si_code).Add(")");
  // strerrordesc_np: the English text without the locale machinery of
  // strerror, which a signal handler must not enter
  const char* errText = strerrordesc_np(info->si_errno);
  t.Add("\n  error number    = ");
  // strerrordesc_np gives null for an errno it has no text for; the fallback then mirrors
  // strerror's "Unknown error N" form.
  if (errText) {
    t.Add(errText);
  } else {
    t.Add("Unknown error ").AddSigned(info->si_errno);
  }
  t.Add(" (").AddSigned(info->si_errno).Add(")");
  t.Add("\n  roughly address = ").AddPointer(info->si_addr);
  t.Add("\n  thread context  = ").AddPointer(context);
  return t.Length();
}

stringEx DescribeSignal(const siginfo_t* info, void* context) {
  // A description longer than 511 characters is cut; n is the length actually written, so the
  // string takes exactly those bytes.
  char buf[512];
  const size_t n = DescribeSignal(info, context, buf, sizeof(buf));
  return stringEx(buf, n);
}

uint32_t GetFatalWatchdogSeconds() VN_NOTHROW {
  return __atomic_load_n(&g_nWatchdogSeconds, __ATOMIC_RELAXED);
}

void SetFatalWatchdogSeconds(uint32_t seconds) VN_NOTHROW {
  __atomic_store_n(&g_nWatchdogSeconds, seconds, __ATOMIC_RELAXED);
}

}  // namespace IMPL
}  // namespace Vorn
