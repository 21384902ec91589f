// Helpers shared by the regular-expression tests.
#ifndef VORN_TESTS_TEXT_REGEX_TEST_SUPPORT_H
#define VORN_TESTS_TEXT_REGEX_TEST_SUPPORT_H

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <string>

#include "gtest/gtest.h"
#include "test_support.h"

namespace vntest {

// Runs f on a thread with a stack of the given size.
inline void OnStack(size_t bytes, const std::function<void()>& f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  ASSERT_EQ(0, pthread_attr_setstacksize(&attr, bytes));
  pthread_t t;
  std::function<void()> body = f;
  ASSERT_EQ(0, pthread_create(&t, &attr,
                              [](void* a) -> void* {
                                (*static_cast<std::function<void()>*>(a))();
                                return nullptr;
                              },
                              &body));
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// A narrow or wide string of the ASCII text a.
template <class S>
S Of(const std::string& a) {
  S s;
  for (char c : a) s += static_cast<typename S::value_type>(c);
  return s;
}

// Runs the test alone in a child of this binary, killed after a generous
// time: a crash or a hang fails this test only. True in the child.
inline bool InAChild(const char* test) {
  if (std::getenv("VN_REGEX_BOUNDS_CHILD")) return true;
  const std::string cmd = "VN_REGEX_BOUNDS_CHILD=1 timeout -s KILL 300 /proc/" +
                          std::to_string(getpid()) + "/exe --gtest_filter=" + test;
  std::string out;
  const int status = RunCommand(cmd, out);
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "status " << status << "\n" << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
  EXPECT_NE(std::string::npos, out.find("[  PASSED  ] 1 test")) << out.substr(0, 4000);
  return false;
}

}  // namespace vntest

#endif
