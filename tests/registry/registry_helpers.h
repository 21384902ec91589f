// Shared helpers of the registry tests.
#ifndef VORN_TESTS_REGISTRY_HELPERS_H
#define VORN_TESTS_REGISTRY_HELPERS_H

#include <string>

#include "registry/registry.h"
#include "test_support.h"

namespace {

using vntest::Bytes;

inline std::string Msg(const Vorn::regExp& e) { return e.m_strMsg.c_str(); }

// Runs f and returns the regExp it threw; a failure if none.
template <class F>
Vorn::regExp Catch(F f) {
  return vntest::Thrown<Vorn::regExp>(f);
}

}  // namespace

#endif
