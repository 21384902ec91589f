// Helpers shared by the process tests.
#ifndef VORN_TESTS_PROCESS_UTIL_H
#define VORN_TESTS_PROCESS_UTIL_H

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "process/process.h"
#include "log/log.h"

namespace proctest {

// A search path of folders every user may search, for the scope: execvp
// reports EACCES for a missing program when a folder of the caller's PATH
// is closed to it (root's own folders, for a normal user).
class SearchablePath {
 public:
  SearchablePath() {
    const char* old = getenv("PATH");
    had_ = old != nullptr;
    if (old) old_ = old;
    setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);
  }
  ~SearchablePath() {
    if (had_)
      setenv("PATH", old_.c_str(), 1);
    else
      unsetenv("PATH");
  }

 private:
  std::string old_;
  bool had_ = false;
};

inline std::string S(const Vorn::stringEx& s) {
  return std::string(s.data() ? s.data() : "", s.size());
}

// The message of the E that f throws, its code checked when code is given;
// nothing thrown is a test failure (and an empty message).
template <class E, class F>
std::string ThrownMsg(F f, int64_t code = -1) {
  try {
    f();
  } catch (const E& e) {
    if (code >= 0) {
      EXPECT_EQ(uint32_t(code), e.m_nCode) << S(e.m_strMsg);
    }
    return S(e.m_strMsg);
  }
  ADD_FAILURE() << "nothing was thrown";
  return std::string();
}

// f must throw E with code and a message that starts with msgStart.
template <class E = Vorn::procExp, class F>
void ExpectCode(uint32_t code, const std::string& msgStart, F f) {
  const std::string m = ThrownMsg<E>(f, code);
  EXPECT_EQ(0u, m.find(msgStart)) << "expected " << msgStart << "\ngot " << m;
}

// A logger that keeps each record's category and text.
struct CCaptureLogger : public Vorn::ILogger {
  std::vector<std::pair<std::string, std::string>> records;
  void Write(const Vorn::CTime&, uint32_t, const Vorn::stringEx& category,
             const Vorn::stringEx& text) override {
    records.emplace_back(S(category), S(text));
  }
};

}  // namespace proctest

#endif
