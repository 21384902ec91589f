// Small POSIX helpers of the runtime services.
//
//   fileExp            exception of the file-level readers (base ioExp)
//   GetSysErrorDesc    the platform's text for an errno value
//   GetLastSysError    the calling thread's errno
//   IgnoreUserSignals  set SIGUSR1 / SIGUSR2 to be ignored
//   SystemExec         run a command through the shell
//
// IMPL holds the strict conversion through which the runtime modules hand
// wide text to the operating system: a text that does not convert exactly is
// refused rather than narrowed character by character (U+013B would become
// ";" in a shell command).
#ifndef VORN_MISC_MISC_H
#define VORN_MISC_MISC_H

#include <cstdint>

#include "strings/strings.h"

namespace Vorn {

// Failures of the /proc and link readers; the file classes derive from it.
VN_DECLARE_EXP(fileExp, ioExp);

stringEx GetSysErrorDesc(int32_t err);
int32_t GetLastSysError() VN_NOTHROW;
void IgnoreUserSignals(bool usr1, bool usr2) VN_NOTHROW;

// system()'s status. The wide form returns -1 with errno EILSEQ, running
// nothing, when the command does not convert exactly to the system encoding.
int32_t SystemExec(const stringEx& command);
int32_t SystemExec(const wstringEx& command);

namespace IMPL {

// Wide text to the system encoding with the thread's system converter;
// false, with out untouched, when the text does not convert back unchanged.
bool WCToSysExact(const wstringEx& text, stringEx& out);
// System text to wide text (SysToWC: never fails).
wstringEx SysToWCLenient(const stringEx& text);

}  // namespace IMPL
}  // namespace Vorn

#endif
