#include "misc/misc.h"
#include "log/log.h"
#include "TextConv/TextConv.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace Vorn {
namespace IMPL {

// Exact when each side is the other's converted form, whole: a character
// without a form, narrowed to a mark that reads back as another, fails; so
// does a unit no character has, though its byte would come back.
bool WCToSysExact(const wstringEx& text, stringEx& out) {
  if (text.empty()) {
    out.clear();
    return true;
  }
  stringEx sys;
  wstringEx back;
  if (!WCToSysConverted(sys, text) || !SysToWCConverted(back, sys) || back.size() != text.size() ||
      std::wmemcmp(back.data(), text.data(), text.size()) != 0)
    return false;
  out = sys;
  return true;
}

bool SysToWCExact(const stringEx& text, wstringEx& out) {
  if (text.empty()) {
    out.clear();
    return true;
  }
  wstringEx wide;
  stringEx back;
  if (!SysToWCConverted(wide, text) || !WCToSysConverted(back, wide) ||
      back.size() != text.size() || std::memcmp(back.data(), text.data(), text.size()) != 0)
    return false;
  out = wide;
  return true;
}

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

// Every signal that can be held. SIGKILL and SIGSTOP cannot; a fault the
// thread itself raises (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS)
// is still delivered at once by the kernel, held or not, and ends it; the
// same signals sent by another process wait as the others do.
CHoldTermination::CHoldTermination() VN_NOTHROW {
  sigset_t set;
  sigfillset(&set);
  pthread_sigmask(SIG_BLOCK, &set, &m_old);
}

CHoldTermination::~CHoldTermination() VN_NOTHROW { pthread_sigmask(SIG_SETMASK, &m_old, nullptr); }

bool CHoldTermination::EndingSignalPending() const VN_NOTHROW {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  // their default actions ignore or stop
  const int spare[] = {SIGCHLD, SIGCONT, SIGURG, SIGWINCH, SIGTSTP, SIGTTIN, SIGTTOU};
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&pending, sig) != 1 || sigismember(&m_old, sig) == 1) continue;
    bool spared = false;
    for (int s : spare) spared = spared || s == sig;
    struct sigaction sa;
    if (spared || sigaction(sig, nullptr, &sa) != 0) continue;
    // the fatal handler ends the process too, only after its record
    if (sa.sa_handler == SIG_DFL || IsFatalSignalAction(sa)) return true;
  }
  return false;
}

int32_t SystemExec(const stringEx& command) {
  stringEx sys;
  if (!command.terminated_name(sys)) return -1;  // the shell would run the part before a NUL
  return std::system(sys.c_str());
}

int32_t SystemExec(const wstringEx& command) {
  stringEx sys;
  if (!IMPL::WCToSysExact(command, sys)) {
    errno = EILSEQ;
    return -1;
  }
  return SystemExec(sys);
}

// ---- line breaks ----------------------------------------------------------------

stringEx GetDefaultLineBreak() VN_NOTHROW { return IMPL::LineBreakText(0); }
wstringEx GetDefaultLineBreakW() VN_NOTHROW { return IMPL::LineBreakTextW(0); }

namespace IMPL {

// 0 "\n", 1 "\r\n", 2 "\r"
int LineBreakKind(uint64_t lf, uint64_t cr, uint64_t crlf) VN_NOTHROW {
  if (lf == 0 && cr == 0 && crlf == 0) return 0;
  if (lf == cr && cr == crlf) return 1;
  return cr > lf ? 2 : 0;
}

stringEx LineBreakText(int kind) VN_NOTHROW {
  static const char* const kTexts[] = {"\n", "\r\n", "\r"};
  stringEx s;
  s.assign_borrowed(kTexts[kind >= 0 && kind <= 2 ? kind : 0]);
  return s;
}

wstringEx LineBreakTextW(int kind) VN_NOTHROW {
  static const wchar_t* const kTexts[] = {L"\n", L"\r\n", L"\r"};
  wstringEx s;
  s.assign_borrowed(kTexts[kind >= 0 && kind <= 2 ? kind : 0]);
  return s;
}

}  // namespace IMPL
}  // namespace Vorn
