// Small POSIX helpers of the runtime services.
//
//   fileExp            exception of the file-level readers (base ioExp)
//   GetSysErrorDesc    the platform's text for an errno value
//   GetLastSysError    the calling thread's errno
//   IgnoreUserSignals  set SIGUSR1 / SIGUSR2 to be ignored
//   CHoldTermination   the signals that end a process held for a scope
//   SystemExec         run a command through the shell
//   line breaks        GetDefaultLineBreak, DetectLineBreak
//
// IMPL holds the strict conversion through which the runtime modules hand
// wide text to the operating system: a text that does not convert exactly is
// refused rather than narrowed character by character (U+013B would become
// ";" in a shell command).
#ifndef VORN_MISC_MISC_H
#define VORN_MISC_MISC_H

#include <cxxabi.h>
#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "strings/strings.h"

namespace Vorn {

// Failures of the /proc and link readers (process.h); the file classes
// derive from it, so it sits below both.
VN_DECLARE_EXP(fileExp, ioExp);
enum : uint32_t {
  kFileErrRead = 7,        // a /proc file too big to read
  kFileErrReadLink = 35
};

stringEx GetSysErrorDesc(int32_t err);
int32_t GetLastSysError() VN_NOTHROW;
void IgnoreUserSignals(bool usr1, bool usr2) VN_NOTHROW;

// Holds, on the calling thread for its scope, every signal that can be held:
// all but SIGKILL and SIGSTOP. A fault the thread raises on itself (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS) still acts at once, as the kernel
// delivers it held or not; sent with kill() it waits like the rest. While a
// file's bytes change, the file is left old or new, never half of each. One
// that came meanwhile acts as soon as the hold ends. Other threads of the
// process are not held: a signal sent to the process may end it through one
// of them.
class CHoldTermination {
 public:
  CHoldTermination() VN_NOTHROW;
  ~CHoldTermination() VN_NOTHROW;
  // Whether one of the signals held here is pending that will end the
  // process as the hold ends: left to its default action, and that action
  // ends a process, or given to the library's fatal-signal handler. One
  // ignored, caught otherwise, stopping or ignored by default, or held
  // already before the hold, does not count.
  bool EndingSignalPending() const VN_NOTHROW;

 private:
  CHoldTermination(const CHoldTermination&) = delete;
  CHoldTermination& operator=(const CHoldTermination&) = delete;
  sigset_t m_old;
};

// system()'s status. The wide form returns -1 with errno EILSEQ, running
// nothing, when the command does not convert exactly to the system encoding;
// either form returns -1 with errno EINVAL, running nothing, for a command
// holding a NUL.
int32_t SystemExec(const stringEx& command);
int32_t SystemExec(const wstringEx& command);

// ---- line breaks ---------------------------------------------------------------

// "\n", borrowing a static literal.
stringEx GetDefaultLineBreak() VN_NOTHROW;
wstringEx GetDefaultLineBreakW() VN_NOTHROW;

namespace IMPL {
// "\n", "\r\n" or "\r" from the counts of a probe (see DetectLineBreak).
int LineBreakKind(uint64_t lf, uint64_t cr, uint64_t crlf) VN_NOTHROW;
stringEx LineBreakText(int kind) VN_NOTHROW;
wstringEx LineBreakTextW(int kind) VN_NOTHROW;
// The probe's counts over units of type U (each byte-reversed when swap).
template <class U>
int CountLineBreaks(const unsigned char* data, size_t units, bool swap) VN_NOTHROW {
  uint64_t lf = 0, cr = 0, crlf = 0;
  uint32_t prev = 0;
  for (size_t i = 0; i < units; ++i) {
    uint32_t u = 0;
    for (size_t b = 0; b < sizeof(U); ++b) {
      const size_t at = swap ? sizeof(U) - 1 - b : b;
      u |= uint32_t(data[i * sizeof(U) + at]) << (8 * b);
    }
    if (u == '\n') {
      ++lf;
      if (i > 0 && prev == '\r') ++crlf;
    } else if (u == '\r') {
      ++cr;
    }
    prev = u;
  }
  return LineBreakKind(lf, cr, crlf);
}
}  // namespace IMPL

// The line break a seekable source uses, judged from one read of at most
// probe bytes from its position (0: 8192, or 16384 for 32-bit text, whose
// units are byte-reversed first with swap). After a read that got anything
// the source stands at 0. Any failure reads as "\n". Source: any class with
// Read(void*, size_t) and SeekFromBegin(int64_t), CSysFile among them.
template <class Source>
stringEx DetectLineBreak(Source& source, size_t probe) {
  try {
    std::vector<unsigned char> buf(probe ? probe : 8192);
    const size_t n = source.Read(buf.data(), buf.size());
    if (n == 0) return GetDefaultLineBreak();
    source.SeekFromBegin(int64_t(0));
    return IMPL::LineBreakText(IMPL::CountLineBreaks<unsigned char>(buf.data(), n, false));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return GetDefaultLineBreak();
  }
}
template <class Source>
wstringEx DetectLineBreak(Source& source, size_t probe, bool swap) {
  try {
    std::vector<unsigned char> buf(probe ? probe : 16384);
    const size_t n = source.Read(buf.data(), buf.size());
    if (n == 0) return GetDefaultLineBreakW();
    source.SeekFromBegin(int64_t(0));
    return IMPL::LineBreakTextW(IMPL::CountLineBreaks<uint32_t>(buf.data(), n / 4, swap));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return GetDefaultLineBreakW();
  }
}

namespace IMPL {

// Wide text to the system encoding with the thread's system converter;
// false, with out untouched, when WCToSys would not convert it whole (a
// character without a form, a unit that is no character, such as a byte
// SysToWC widened plainly) or its bytes do not read back as the text.
bool WCToSysExact(const wstringEx& text, stringEx& out);
// System text to wide text the same way; false, with out untouched, when
// SysToWC would widen it plainly (bytes that do not decode exactly) or the
// wide text does not convert back to the very same bytes.
bool SysToWCExact(const stringEx& text, wstringEx& out);

}  // namespace IMPL
}  // namespace Vorn

#endif
