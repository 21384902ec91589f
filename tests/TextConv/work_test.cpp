// The work a conversion hands to iconv, counted, not timed: a shim library
// in iconv's place counts the calls and the input bytes handed over, and
// passes each call on to the C library's iconv. The shim is loaded in a
// fresh process, where no converter has loaded iconv yet.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "TextConv/TextConv.h"
#include "tc_child.h"

using namespace Vorn;

namespace {

const char kShim[] = R"(
#include <dlfcn.h>
#include <stddef.h>
typedef void* iconv_t;
unsigned long vn_calls, vn_bytes;
iconv_t iconv_open(const char* to, const char* from) {
  iconv_t (*f)(const char*, const char*) = (iconv_t (*)(const char*, const char*))dlsym(RTLD_NEXT, "iconv_open");
  return f(to, from);
}
int iconv_close(iconv_t cd) {
  int (*f)(iconv_t) = (int (*)(iconv_t))dlsym(RTLD_NEXT, "iconv_close");
  return f(cd);
}
size_t iconv(iconv_t cd, char** in, size_t* inLeft, char** out, size_t* outLeft) {
  static size_t (*f)(iconv_t, char**, size_t*, char**, size_t*);
  if (!f) f = (size_t (*)(iconv_t, char**, size_t*, char**, size_t*))dlsym(RTLD_NEXT, "iconv");
  ++vn_calls;
  if (in && *in && inLeft) vn_bytes += *inLeft;
  return f(cd, in, inLeft, out, outLeft);
}
)";

struct Counted {
  unsigned long calls;
  unsigned long bytes;
};

// The shim's counters, read through the library that the loader opened.
class Counter {
 public:
  explicit Counter(const std::string& lib) : m_lib(dlopen(lib.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
    if (!m_lib) return;
    m_calls = static_cast<unsigned long*>(dlsym(m_lib, "vn_calls"));
    m_bytes = static_cast<unsigned long*>(dlsym(m_lib, "vn_bytes"));
  }
  ~Counter() {
    if (m_lib) dlclose(m_lib);
  }
  bool Usable() const { return m_calls && m_bytes; }
  Counted Now() const { return Counted{*m_calls, *m_bytes}; }

 private:
  void* m_lib;
  unsigned long* m_calls = nullptr;
  unsigned long* m_bytes = nullptr;
};

template <class F>
Counted Count(const Counter& c, F f) {
  const Counted a = c.Now();
  f();
  const Counted b = c.Now();
  return Counted{b.calls - a.calls, b.bytes - a.bytes};
}

}  // namespace

// A refused character costs a bounded amount of work: the bytes handed to
// iconv for a text in which every other character gets a mark are a small
// multiple of a clean text's, also where the bytes are read back a byte at
// a time (TCVN, whose reader merges); four times the text with four times
// the refusals costs four times the work.
TEST(TextConvChild, DISABLED_RefusalsCostBoundedWork) {
  const char* lib = getenv("VN_SHIM");
  ASSERT_TRUE(lib);
  CTextLibIConv::SetLibPath(stringEx(lib));
  struct Case {
    const char* enc;
    wchar_t clean[2];    // characters that convert, in turn
    wchar_t refused[2];  // characters that are refused, in turn
    double bound;        // work of the refused text over the clean text's
  } cases[] = {
      {"CP1251", {0x0430, 0x0431}, {0x4E2D, 0x4E2E}, 8},
      {"ISO-2022-JP", {0x65E5, 0x672C}, {0x65E5, 0xAC00}, 8},
      {"TCVN5712-1", {L'a', 0x0300}, {L'a', 0x4E2D}, 8},
  };
  for (const Case& c : cases) {
    std::unique_ptr<CTextLibIConv> conv(new CTextLibIConv(stringEx(c.enc)));
    conv->UseFastPaths(false);
    const Counter counter(lib);
    ASSERT_TRUE(counter.Usable()) << "the converter does not go through the shim";
    auto text = [](const wchar_t* two, size_t n) {
      wstringEx t;
      for (size_t i = 0; i < n; ++i) t += two[i % 2];
      return t;
    };
    stringEx out;
    const size_t n = 4000;
    const Counted clean = Count(counter, [&] { EXPECT_TRUE(conv->WCtoMBExact(out, text(c.clean, n), nullptr)); });
    const Counted small = Count(counter, [&] { EXPECT_FALSE(conv->WCtoMBExact(out, text(c.refused, n), nullptr)); });
    const Counted large =
        Count(counter, [&] { EXPECT_FALSE(conv->WCtoMBExact(out, text(c.refused, 4 * n), nullptr)); });
    EXPECT_LT(double(small.bytes), c.bound * double(clean.bytes))
        << c.enc << ": clean " << clean.bytes << " bytes, refused " << small.bytes;
    EXPECT_LT(double(large.bytes), 4.5 * double(small.bytes)) << c.enc << ": " << small.bytes << " -> " << large.bytes;
    EXPECT_LT(double(large.calls), 4.5 * double(small.calls)) << c.enc << ": " << small.calls << " -> " << large.calls;
    printf("%s: clean %lu calls %lu bytes; refused %lu calls %lu bytes; 4x %lu calls %lu bytes\n", c.enc,
           clean.calls, clean.bytes, small.calls, small.bytes, large.calls, large.bytes);
  }
}

TEST(ReadBack, RefusalsCostBoundedWork) {
  const std::string shim = tctest::BuildShim("tconv-count-shim", kShim, "-ldl");
  ASSERT_FALSE(shim.empty()) << "cc cannot build the counting shim";
  TC_RUN_CHILD("RefusalsCostBoundedWork", "VN_SHIM=" + shim);
}
