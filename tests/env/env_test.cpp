#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "env/env.h"
#include "test_support.h"

using namespace Vorn;

namespace {
// A lone surrogate has no form in any system encoding; its low byte is ";".
const wchar_t kNoSysForm = wchar_t(0xD83B);
std::string S(const stringEx& s) { return std::string(s.data() ? s.data() : "", s.size()); }
std::wstring W(const wstringEx& s) { return std::wstring(s.data() ? s.data() : L"", s.size()); }

// Sets variables for one test and restores them.
class EnvFixture : public ::testing::Test {
 protected:
  void Set(const char* name, const char* value) {
    Save(name);
    setenv(name, value, 1);
  }
  void Unset(const char* name) {
    Save(name);
    unsetenv(name);
  }
  void TearDown() override {
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
      if (it->had)
        setenv(it->name.c_str(), it->value.c_str(), 1);
      else
        unsetenv(it->name.c_str());
    }
  }

 private:
  void Save(const char* name) {
    const char* v = getenv(name);
    m_saved.push_back({name, v != nullptr, v ? v : ""});
  }
  struct Saved {
    std::string name;
    bool had;
    std::string value;
  };
  std::vector<Saved> m_saved;
};
}  // namespace

TEST_F(EnvFixture, ExpansionTable) {
  Set("HOME", "/home/u");
  Set("EMPTYV", "");
  Set("1a", "one");
  Set("A B", "ab");
  Set("INNER", "${HOME}/in");
  Set("DOLLARS", "x$$y");
  Unset("HOME_DIR");
  Unset("NOPE");
  Unset("A");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"$HOME/x", "/home/u/x"},
      {"${HOME}/x", "/home/u/x"},
      {"$HOME_DIR", "$HOME_DIR"},
      {"$HOME.bak", "/home/u.bak"},
      {"$1a", "one"},
      {"$NOPE/x ${NOPE}/x $EMPTYV", "$NOPE/x ${NOPE}/x $EMPTYV"},
      {"$$HOME", "$HOME"},
      {"$${HOME}", "${HOME}"},
      {"a$$b", "a$b"},
      {"$$", "$"},
      {"cost 5$", "cost 5$"},
      {"$", "$"},
      {"$HOME ${A", "/home/u ${A"},
      {"${A x$", "${A x$"},
      {"${A ${HOME}", "${A ${HOME}"},
      {"${A B}", "ab"},
      {"${}", "${}"},
      {"$ x $-", "$ x $-"},
      {"[$INNER]", "[/home/u/in]"},
      {"$DOLLARS", "x$y"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, S(ExpandEnvStrings(c.in))) << c.in;

  EXPECT_EQ(L"/home/u/x:/home/u", W(ExpandEnvStrings(wstringEx(L"$HOME/x:${HOME}"))));
  EXPECT_EQ(L"\u013B$HOME_DIR", W(ExpandEnvStrings(wstringEx(L"\u013B$HOME_DIR"))));
}

TEST_F(EnvFixture, SelfReferenceIsBounded) {
  Set("X", "$X");
  EXPECT_EQ("$X", S(ExpandEnvStrings("$X")));  // 64 rounds, then what is left

  // Doubles every round: stops at the length bound instead of running out
  // of memory.
  Set("X", "$X$X");
  const stringEx r = ExpandEnvStrings("<$X>");
  EXPECT_LE(r.size(), kEnvExpandLimit + 2);
  EXPECT_GT(r.size(), 1000u);
  EXPECT_EQ('<', r[0]);
  EXPECT_EQ('>', r[r.size() - 1]);

  Set("Y", "${Y}${Y}${Y}");
  EXPECT_LE(ExpandEnvStrings("${Y}").size(), kEnvExpandLimit);
}

TEST_F(EnvFixture, SetAndGet) {
  Unset("VN_ENV_K");
  {
    stringEx a("VN_ENV_K=v1");
    ASSERT_TRUE(SetEnvVar(a));
  }  // the caller's text is gone; the environment's is not
  EXPECT_EQ("v1", S(GetEnvVar("VN_ENV_K")));
  EXPECT_STREQ("v1", getenv("VN_ENV_K"));
  {
    wstringEx w(L"VN_ENV_K=v2");
    ASSERT_TRUE(SetEnvVar(w));
  }
  EXPECT_EQ(L"v2", W(GetEnvVar(wstringEx(L"VN_ENV_K"))));
  ASSERT_TRUE(SetEnvVar(stringEx("VN_ENV_K=v1")));  // an earlier text again
  EXPECT_STREQ("v1", getenv("VN_ENV_K"));
  ASSERT_TRUE(SetEnvVar(stringEx("VN_ENV_K=")));
  EXPECT_TRUE(GetEnvVar("VN_ENV_K").empty());

  EXPECT_TRUE(GetEnvVar("VN_ENV_SURELY_UNSET").empty());
  EXPECT_TRUE(GetEnvVar(wstringEx(L"VN_ENV_SURELY_UNSET")).empty());
}

// A name given as a slice of a longer text names only its own units.
TEST_F(EnvFixture, GetNamesOnlyTheSlice) {
  Set("VN_ENV_S", "short");
  Set("VN_ENV_S_LONG", "long");
  Unset("VN_ENV_T");
  const stringEx list("VN_ENV_S_LONG,VN_ENV_T");
  EXPECT_EQ("short", S(GetEnvVar(list.slice(0, 8))));
  EXPECT_EQ("long", S(GetEnvVar(list.Field(stringEx(","), 0))));
  EXPECT_TRUE(GetEnvVar(list.Field(stringEx(","), 1)).empty());
}

TEST_F(EnvFixture, SetRefusesNonAssignments) {
  Set("VN_ENV_KEEP", "kept");
  struct Case {
    stringEx text;
  } cases[] = {{stringEx("VN_ENV_KEEP")}, {stringEx("=x")}, {stringEx()},
               {stringEx("VN_ENV_KEEP\0=x", 13)}};
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_FALSE(SetEnvVar(c.text));
    EXPECT_EQ(EINVAL, errno);
  }
  EXPECT_STREQ("kept", getenv("VN_ENV_KEEP"));  // glibc would have unset it

  // A wide text that the system encoding cannot carry is refused, not
  // narrowed to its low bytes.
  errno = 0;
  const wchar_t text[] = {L'V', L'N', L'_', L'E', L'N', L'V', L'_', L'K', L'E', L'E', L'P', L'=', kNoSysForm, 0};
  EXPECT_FALSE(SetEnvVar(wstringEx(text)));
  EXPECT_EQ(EILSEQ, errno);
  EXPECT_STREQ("kept", getenv("VN_ENV_KEEP"));
}

// In the C locale the bytes of "caf\u00e9-xyz" have no wide form: the value is
// refused, never read back with the bytes left out, and an expansion that
// meets it fails whole (left as written, "${VN_ENV_CAFE}/x" would name a
// folder of that name).
TEST_F(EnvFixture, WideValueWithoutAnExactFormIsRefused) {
  if (!vntest::InCLocaleChild()) return;
  Set("VN_ENV_CAFE", "caf\xc3\xa9-xyz");
  Set("VN_ENV_PLAIN", "plain");
  Set("VN_ENV_INNER", "in/${VN_ENV_CAFE}");
  errno = 0;
  EXPECT_EQ(L"", W(GetEnvVar(wstringEx(L"VN_ENV_CAFE"))));
  EXPECT_EQ(EILSEQ, errno);
  for (const wchar_t* text : {L"${VN_ENV_CAFE}/$VN_ENV_PLAIN", L"$VN_ENV_PLAIN/$VN_ENV_CAFE",
                              L"${VN_ENV_INNER}/x"}) {
    SCOPED_TRACE(std::string(text, text + wcslen(text)));
    errno = 0;
    EXPECT_EQ(L"", W(ExpandEnvStrings(wstringEx(text))));
    EXPECT_EQ(EILSEQ, errno);
  }
  // what converts, and a variable that is not set, expand as before
  EXPECT_EQ(L"plain/${VN_ENV_UNSET_X}", W(ExpandEnvStrings(wstringEx(L"$VN_ENV_PLAIN/${VN_ENV_UNSET_X}"))));
  EXPECT_EQ("caf\xc3\xa9-xyz", S(GetEnvVar(stringEx("VN_ENV_CAFE"))));
  EXPECT_EQ("caf\xc3\xa9-xyz/plain", S(ExpandEnvStrings(stringEx("${VN_ENV_CAFE}/$VN_ENV_PLAIN"))));
}

TEST(Env, Delimiters) {
  EXPECT_EQ('$', GetEnvVarLeadChar());
  stringEx o, c;
  GetEnvVarDelimiters(o, c);
  EXPECT_EQ("${", S(o));
  EXPECT_EQ("}", S(c));
  wstringEx wo, wc;
  GetEnvVarDelimiters(wo, wc);
  EXPECT_EQ(L"${", W(wo));
  EXPECT_EQ(L"}", W(wc));
}
