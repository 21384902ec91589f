// The in-process runs hand kov UTF-8 texts, and the library reads the
// system encoding from the environment, once. A test binary started where
// the environment names no UTF-8 locale (a minimal system's POSIX one)
// takes C.UTF-8 before any test runs, as its shell would have given it.
#include <gtest/gtest.h>

#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>

namespace {

bool EnvironmentIsUtf8() {
  locale_t loc = newlocale(LC_CTYPE_MASK, "", locale_t(0));
  if (!loc) return false;
  const bool utf8 = strcmp(nl_langinfo_l(CODESET, loc), "UTF-8") == 0;
  freelocale(loc);
  return utf8;
}

class Utf8Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!EnvironmentIsUtf8()) setenv("LC_ALL", "C.UTF-8", 1);
  }
};

::testing::Environment* const kUtf8 = ::testing::AddGlobalTestEnvironment(new Utf8Environment);

}  // namespace
