#include "env/env.h"
#include "time/time.h"   // start-up: counts a CTimeInit, as the module's other units do

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "misc/misc.h"
#include "sync/sync.h"

namespace Vorn {
namespace IMPL {
namespace {

// Serialises the library's own reads and writes of the environment (putenv
// may move the array that getenv walks). Never destroyed: static destructors
// may still read the environment.
FAST_PCLOCK& EnvLock() {
  static FAST_PCLOCK* lock = new FAST_PCLOCK;
  return *lock;
}

// Texts handed to putenv become part of the environment and must outlive
// every reader: they are never freed. The table lets an identical
// assignment reuse its text instead of adding a new one.
std::map<std::string, char*>& EnvTexts() {
  static std::map<std::string, char*>* texts = new std::map<std::string, char*>;
  return *texts;
}

bool HasNul(const stringEx& s) {
  return !s.empty() && std::memchr(s.data(), '\0', s.size()) != nullptr;
}

template <class U>
bool IsNameUnit(U c) {
  return (c >= U('A') && c <= U('Z')) || (c >= U('a') && c <= U('z')) ||
         (c >= U('0') && c <= U('9')) || c == U('_');
}

// Growth allowance of one expansion: every replacement is charged with what
// it adds; a replacement that does not fit ends the expansion.
struct ExpandBudget {
  size_t length;
  size_t limit;
  bool exhausted;
  bool unconvertible;   // a set variable's value without an exact wide form

  bool Take(size_t added, size_t removed) {
    const size_t next = length - removed + added;
    if (added > removed && (added - removed > limit || next > limit)) {
      exhausted = true;
      return false;
    }
    length = next;
    return true;
  }
};

// The value of a variable named by a wide name, empty when it is not set
// (a name without an exact system form names none); false, out empty, when
// the value is set but has no exact wide form.
bool WideEnvValue(const wstringEx& name, wstringEx& out) {
  out.clear();
  stringEx sys;
  if (!IMPL::WCToSysExact(name, sys)) return true;
  const stringEx v = GetEnvVar(sys);
  return v.empty() || IMPL::SysToWCExact(v, out);
}

template <class S>
S Lookup(const S& name, ExpandBudget* budget);

template <>
stringEx Lookup<stringEx>(const stringEx& name, ExpandBudget*) {
  return GetEnvVar(name);
}

// A name without an exact system form names no variable; a set value
// without an exact wide form stops the expansion (left as written, the
// reference would name a path of its own).
template <>
wstringEx Lookup<wstringEx>(const wstringEx& name, ExpandBudget* budget) {
  wstringEx w;
  if (!WideEnvValue(name, w)) budget->unconvertible = true;
  return w;
}

// "$NAME": the command sees the text after the "$".
template <class S>
class CEnvStrAbbrMatchCmd : public IStrMatchCmd<S> {
 public:
  explicit CEnvStrAbbrMatchCmd(ExpandBudget* budget)
      : m_bChanged(false), m_nMatchLen(0), m_pBudget(budget) {}

  int32_t Match(const S& text, S& out) override {
    out.clear();
    size_t n = 0;
    while (n < text.size() && IsNameUnit(text[n])) ++n;
    if (n == 0) return 0;
    out = Lookup(S(text.data(), n), m_pBudget);
    if (m_pBudget->unconvertible) return 2;
    if (out.empty()) return 0;
    if (!m_pBudget->Take(out.size(), n + 1)) {
      out.clear();
      return 2;
    }
    m_bChanged = true;
    m_nMatchLen = n;
    return 1;
  }
  uint64_t GetMatchLength() override { return m_nMatchLen; }

  bool m_bChanged;

 private:
  uint64_t m_nMatchLen;
  ExpandBudget* m_pBudget;
};

// "${NAME}": the command sees the text between the delimiters.
template <class S>
class CEnvStrRegularMatchCmd : public IStrMatchCmd<S> {
 public:
  explicit CEnvStrRegularMatchCmd(ExpandBudget* budget) : m_bChanged(false), m_pBudget(budget) {}

  int32_t Match(const S& token, S& out) override {
    out.clear();
    out = Lookup(S(token.data(), token.size()), m_pBudget);
    if (m_pBudget->unconvertible) return 2;
    if (out.empty()) return 0;
    if (!m_pBudget->Take(out.size(), token.size() + 3)) {
      out.clear();
      return 2;
    }
    m_bChanged = true;
    return 1;
  }

  bool m_bChanged;

 private:
  ExpandBudget* m_pBudget;
};

template <class S, class U>
S Expand(const S& text, const S& opening, const S& closing, const S& doubled) {
  S s(text);
  if (s.find(U('$')) == npos) return s;
  ExpandBudget budget = {s.size(), s.size() > kEnvExpandLimit ? s.size() : kEnvExpandLimit,
                         false, false};
  S t;
  for (int round = 0; round < 64; ++round) {
    CEnvStrAbbrMatchCmd<S> abbr(&budget);
    s.ExpandEscapeCmdsTo(t, U('$'), abbr, false, true);
    CEnvStrRegularMatchCmd<S> regular(&budget);
    if (!budget.exhausted && !budget.unconvertible) {
      t.ExpandTokensTo(s, opening, closing, regular, true);
    } else {
      s.swap(t);
    }
    if (budget.unconvertible) {
      errno = EILSEQ;
      return S();
    }
    if (budget.exhausted || !(abbr.m_bChanged || regular.m_bChanged)) break;
  }
  s.FindReplace(doubled, doubled.substr(1), 0, true);
  return s;
}

}  // namespace
}  // namespace IMPL

stringEx GetEnvVar(const stringEx& name) {
  if (IMPL::HasNul(name)) return g_emptyStringEx;
  CAutoLock<FAST_PCLOCK> guard(IMPL::EnvLock());
  const char* v = std::getenv(name.terminated().c_str());
  return v ? stringEx(v) : g_emptyStringEx;
}

wstringEx GetEnvVar(const wstringEx& name) {
  wstringEx w;
  if (!IMPL::WideEnvValue(name, w)) errno = EILSEQ;
  return w;
}

bool SetEnvVar(const stringEx& assignment) {
  // glibc's putenv unsets the variable for a text without "=" and accepts
  // an empty name; neither is an assignment. A NUL would cut the text short.
  const size_t eq = assignment.find('=');
  if (eq == npos || eq == 0 || IMPL::HasNul(assignment)) {
    errno = EINVAL;
    return false;
  }
  const std::string key(assignment.data(), assignment.size());
  CAutoLock<FAST_PCLOCK> guard(IMPL::EnvLock());
  std::map<std::string, char*>& texts = IMPL::EnvTexts();
  auto it = texts.find(key);
  char* text;
  if (it != texts.end()) {
    text = it->second;
  } else {
    text = new char[key.size() + 1];
    std::memcpy(text, key.c_str(), key.size() + 1);
    texts.insert(std::make_pair(key, text));
  }
  return putenv(text) == 0;
}

bool SetEnvVar(const wstringEx& assignment) {
  stringEx sys;
  if (!IMPL::WCToSysExact(assignment, sys)) {
    errno = EILSEQ;
    return false;
  }
  return SetEnvVar(sys);
}

char GetEnvVarLeadChar() VN_NOTHROW { return '$'; }

void GetEnvVarDelimiters(stringEx& opening, stringEx& closing) {
  opening = "${";
  closing = "}";
}

void GetEnvVarDelimiters(wstringEx& opening, wstringEx& closing) {
  opening = L"${";
  closing = L"}";
}

stringEx ExpandEnvStrings(const stringEx& text) {
  return IMPL::Expand<stringEx, char>(text, stringEx::attach("${"), stringEx::attach("}"),
                                      stringEx::attach("$$"));
}

wstringEx ExpandEnvStrings(const wstringEx& text) {
  return IMPL::Expand<wstringEx, wchar_t>(text, wstringEx::attach(L"${"), wstringEx::attach(L"}"),
                                          wstringEx::attach(L"$$"));
}

}  // namespace Vorn
