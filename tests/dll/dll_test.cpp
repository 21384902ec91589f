#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "dll/dll.h"

using namespace Vorn;

namespace {
// A lone surrogate has no form in any system encoding; its low byte is "m".
const wchar_t kNoSysForm = wchar_t(0xD86D);
std::string S(const stringEx& s) { return std::string(s.data() ? s.data() : "", s.size()); }

std::string LoadError(const stringEx& name, const stringEx& version, const stringEx& suffix,
                      uint32_t* code) {
  try {
    CDllLoader l(name, version, suffix);
  } catch (const dlllExp& e) {
    *code = e.m_nCode;
    return S(e.m_strMsg);
  }
  return "";
}
}  // namespace

TEST(Dll, LoadsSystemLibraryByNameAndVersion) {
  CDllLoader m("m", "6", "so");  // m.so.6 fails, libm.so.6 opens
  typedef double (*Fn)(double);
  Fn c = reinterpret_cast<Fn>(m.GetProc("cos"));
  EXPECT_DOUBLE_EQ(1.0, c(0.0));

  CDllLoader w(wstringEx(L"m"), wstringEx(L"6"), wstringEx(L"so"));
  EXPECT_NE(nullptr, w.GetProc("sin"));
}

// A name given as a field of a longer list names that library only.
TEST(Dll, NameGivenAsASliceIsThatName) {
  const stringEx list("libm.so.6,libc.so.6");
  CDllLoader m(list.Field(stringEx(","), 0), stringEx(), stringEx());
  EXPECT_NE(nullptr, m.GetProc("cos"));
}

// "libm.so.6" followed by a NUL would load libm: refused.
TEST(Dll, NameHoldingANulIsRefused) {
  const std::string s = std::string("libm.so.6") + std::string("\0x", 2);
  EXPECT_THROW(CDllLoader(stringEx(s.data(), s.size()), stringEx(), stringEx()), dlllExp);
}

TEST(Dll, ProgramItself) {
  CDllLoader self("", "", "so");
  EXPECT_NE(nullptr, self.GetProc("malloc"));
  try {
    self.GetProc("vn_no_such_symbol_anywhere");
    FAIL();
  } catch (const dlllExp& e) {
    EXPECT_EQ(3u, e.m_nCode);
    const std::string m = S(e.m_strMsg);
    EXPECT_EQ(0u, m.find("CDllLoader::GetProc - error get the address of specific proc\n"
                         "  proc name      = vn_no_such_symbol_anywhere\n"
                         "  sys error desc = "))
        << m;
  }
}

TEST(Dll, OpenFailures) {
  uint32_t code = 0;
  std::string m = LoadError("nosuchlib", "", "so", &code);
  EXPECT_EQ(1u, code);
  EXPECT_EQ(0u, m.find("CDllLoader::CDllLoader - error loading dynamic library\n"
                       "  dll path       = libnosuchlib.so\n"
                       "  path hex code  = 6C69626E6F737563686C69622E736F\n"
                       "  sys error desc = "))
      << m;

  // "lib" goes before the last path component, not before the directory.
  m = LoadError("sub/x", "", "so", &code);
  EXPECT_NE(std::string::npos, m.find("  dll path       = sub/libx.so\n")) << m;
  // Names that already start with "lib", and absolute paths, are tried once.
  m = LoadError("libnosuch", "1", "so", &code);
  EXPECT_NE(std::string::npos, m.find("  dll path       = libnosuch.so.1\n")) << m;
  m = LoadError("/nonexistent/x", "", "", &code);
  EXPECT_NE(std::string::npos, m.find("  dll path       = /nonexistent/x\n")) << m;

  try {
    CDllLoader l(wstringEx(L"l"), wstringEx(), wstringEx());
    FAIL();
  } catch (const dlllExp& e) {
    EXPECT_EQ(1u, e.m_nCode);
    EXPECT_NE(std::string::npos, S(e.m_strMsg).find("  dll path       = l\n"
                                                      "  path hex code  = 6C000000\n"));
  }
  // A wide name without an exact system form is not narrowed to its low bytes.
  try {
    const wchar_t name[] = {kNoSysForm, L'm', 0};
    CDllLoader l(wstringEx(name), wstringEx(L"6"), wstringEx(L"so"));
    FAIL() << "narrowed to 'm'";
  } catch (const dlllExp& e) {
    EXPECT_EQ(1u, e.m_nCode);
    EXPECT_NE(std::string::npos, S(e.m_strMsg).find("path hex code  = 6DD800006D000000"));
  }
}

// A library that is not there is told from one that is there but does not
// open (no library, or no room to map it): only the latter may be worth a
// second try.
TEST(Dll, TellsAMissingLibraryFromOneThatDoesNotOpen) {
  struct Case {
    const char* name;
    const char* suffix;
    bool missing;
  } cases[] = {{"nosuchlib", "so", true},        // both forms tried
               {"/nonexistent/x", "", true},     // absolute
               {"/etc/passwd", "", false},       // there, but no library
               {"/etc", "", false}};             // a directory
  for (const Case& c : cases) {
    bool missing = !c.missing;
    try {
      CDllLoader l(c.name, "", c.suffix, &missing);
      FAIL() << c.name << " opened";
    } catch (const dlllExp& e) {
      EXPECT_EQ(1u, e.m_nCode) << c.name;
    }
    EXPECT_EQ(c.missing, missing) << c.name;
  }
}
