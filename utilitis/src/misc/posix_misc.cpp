#include "misc/misc.h"
#include "time/time.h"

#include <langinfo.h>
#include <signal.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace Vorn {
namespace IMPL {
namespace {

bool SysIsUtf8() {
  const char* cs = nl_langinfo(CODESET);
  return cs && (strcasecmp(cs, "UTF-8") == 0 || strcasecmp(cs, "UTF8") == 0);
}

bool EncodeUtf8(const wchar_t* p, size_t n, stringEx& out) {
  stringEx s;
  s.reserve(n);
  char buf[4];
  for (size_t i = 0; i < n; ++i) {
    const uint32_t c = static_cast<uint32_t>(p[i]);
    size_t k;
    if (c < 0x80) {
      buf[0] = static_cast<char>(c);
      k = 1;
    } else if (c < 0x800) {
      buf[0] = static_cast<char>(0xC0 | (c >> 6));
      buf[1] = static_cast<char>(0x80 | (c & 0x3F));
      k = 2;
    } else if (c < 0x10000) {
      if (c >= 0xD800 && c <= 0xDFFF) return false;  // lone surrogate
      buf[0] = static_cast<char>(0xE0 | (c >> 12));
      buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      buf[2] = static_cast<char>(0x80 | (c & 0x3F));
      k = 3;
    } else if (c <= 0x10FFFF) {
      buf[0] = static_cast<char>(0xF0 | (c >> 18));
      buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      buf[3] = static_cast<char>(0x80 | (c & 0x3F));
      k = 4;
    } else {
      return false;
    }
    s.append(buf, k);
  }
  out = s;
  return true;
}

bool EncodeLocale(const wchar_t* p, size_t n, stringEx& out) {
  stringEx s;
  s.reserve(n);
  std::mbstate_t st;
  std::memset(&st, 0, sizeof st);
  char buf[MB_LEN_MAX];
  for (size_t i = 0; i < n; ++i) {
    const size_t k = std::wcrtomb(buf, p[i], &st);
    if (k == static_cast<size_t>(-1)) return false;
    s.append(buf, k);
  }
  const size_t k = std::wcrtomb(buf, L'\0', &st);  // back to the initial shift state
  if (k == static_cast<size_t>(-1)) return false;
  if (k > 1) s.append(buf, k - 1);
  out = s;
  return true;
}

// Strict UTF-8 decoding: no overlong forms, no surrogates, nothing above
// U+10FFFF.
bool DecodeUtf8(const char* p, size_t n, wstringEx& out) {
  wstringEx w;
  w.reserve(n);
  const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n;) {
    uint32_t c = u[i];
    size_t k;
    uint32_t min;
    if (c < 0x80) {
      k = 0, min = 0;
    } else if ((c & 0xE0) == 0xC0) {
      c &= 0x1F, k = 1, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      c &= 0x0F, k = 2, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      c &= 0x07, k = 3, min = 0x10000;
    } else {
      return false;
    }
    if (k != 0 && i + k >= n) return false;
    for (size_t j = 1; j <= k; ++j) {
      if ((u[i + j] & 0xC0) != 0x80) return false;
      c = (c << 6) | (u[i + j] & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    w.append(1, static_cast<wchar_t>(c));
    i += k + 1;
  }
  out = w;
  return true;
}

bool DecodeLocale(const char* p, size_t n, wstringEx& out) {
  wstringEx w;
  w.reserve(n);
  std::mbstate_t st;
  std::memset(&st, 0, sizeof st);
  for (size_t i = 0; i < n;) {
    wchar_t wc;
    const size_t k = std::mbrtowc(&wc, p + i, n - i, &st);
    if (k == static_cast<size_t>(-1) || k == static_cast<size_t>(-2)) return false;
    w.append(1, wc);
    i += (k == 0) ? 1 : k;  // an embedded NUL is one unit
  }
  out = w;
  return true;
}

}  // namespace

bool WCToSysExact(const wstringEx& text, stringEx& out) {
  if (text.empty()) {
    out.clear();
    return true;
  }
  return SysIsUtf8() ? EncodeUtf8(text.data(), text.size(), out)
                     : EncodeLocale(text.data(), text.size(), out);
}

wstringEx SysToWCLenient(const stringEx& text) {
  wstringEx w;
  if (text.empty()) return w;
  if (SysIsUtf8() ? DecodeUtf8(text.data(), text.size(), w)
                  : DecodeLocale(text.data(), text.size(), w))
    return w;
  w.clear();
  w.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i)
    w.append(1, static_cast<wchar_t>(static_cast<unsigned char>(text[i])));
  return w;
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
