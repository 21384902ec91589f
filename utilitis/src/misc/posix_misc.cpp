#include "misc/misc.h"
#include "time/time.h"
#include "TextConv/TextConv.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace Vorn {
namespace IMPL {

// Exact when the system text converts back to the very same wide text: a
// converter that drops, substitutes or narrows a character fails the test.
bool WCToSysExact(const wstringEx& text, stringEx& out) {
  if (text.empty()) {
    out.clear();
    return true;
  }
  const stringEx sys = WCToSys(text);
  const wstringEx back = SysToWC(sys);
  if (back.size() != text.size() ||
      std::wmemcmp(back.data(), text.data(), text.size()) != 0)
    return false;
  out = sys;
  return true;
}

wstringEx SysToWCLenient(const stringEx& text) { return SysToWC(text); }

}  // namespace IMPL

stringEx GetSysErrorDesc(int32_t err) {
  char buf[256];
  // GNU strerror_r: returns the text, in buf or static, and is thread-safe.
  const char* t = strerror_r(err, buf, sizeof buf);
  stringEx s(t ? t : "");
  if (!s.empty() && s[s.size() - 1] == '\n') s.erase(s.size() - 1);
  if (!s.empty() && s[s.size() - 1] == '\r') s.erase(s.size() - 1);
  return s;
}

int32_t GetLastSysError() VN_NOTHROW { return errno; }

void IgnoreUserSignals(bool usr1, bool usr2) VN_NOTHROW {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  if (usr1) sigaction(SIGUSR1, &sa, nullptr);
  if (usr2) sigaction(SIGUSR2, &sa, nullptr);
}

int32_t SystemExec(const stringEx& command) {
  return std::system(command.empty() ? "" : command.c_str());
}

int32_t SystemExec(const wstringEx& command) {
  stringEx sys;
  if (!IMPL::WCToSysExact(command, sys)) {
    errno = EILSEQ;
    return -1;
  }
  return SystemExec(sys);
}

}  // namespace Vorn
