// Helpers shared by the regular-expression tests.
#ifndef VORN_TESTS_TEXT_REGEX_TEST_SUPPORT_H
#define VORN_TESTS_TEXT_REGEX_TEST_SUPPORT_H

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>

#include "gtest/gtest.h"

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

}  // namespace vntest

#endif
