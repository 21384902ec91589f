#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdline/cmdline.h"
#include "test_support.h"

using namespace Vorn;

namespace {
// A lone surrogate has no form in any system encoding; its low byte is ";".
const wchar_t kNoSysForm = wchar_t(0xD83B);
std::string S(const stringEx& s) { return std::string(s.data() ? s.data() : "", s.size()); }

std::vector<std::string> Raws(const CCmdLineParser& p) {
  std::vector<std::string> v;
  for (uint32_t i = 0; i < p.GetRecordCount(); ++i) v.push_back(S(p.GetRawAt(i)));
  return v;
}

CCmdLineParser Tool() { return CCmdLineParser("-", ":=", 1); }
}  // namespace

TEST(CmdLine, ToolArguments) {
  const char* argv[] = {"kov", "-f:abc", "x.txt", "-ERRSTOP", "-t=a:b", "-a:b=c", "--name",
                        "-name=", "-name==x", "=x", "-f:second"};
  CCmdLineParser p = Tool();
  ASSERT_TRUE(p.Parse(11, const_cast<char**>(argv)));
  EXPECT_EQ(8u, p.GetSwitchCount());
  EXPECT_EQ(2u, p.GetArgumentCount());
  EXPECT_EQ("", S(p.GetNameAt(0)));  // the program name is never split
  struct Rec {
    uint32_t index;
    const char* name;
    const char* value;
  } recs[] = {{1, "f", "abc"}, {3, "ERRSTOP", ""}, {4, "t", "a:b"}, {5, "a", "b=c"},
              {6, "-name", ""}, {7, "name", ""},   {8, "name", "=x"}, {10, "f", "second"}};
  for (const Rec& r : recs) {
    EXPECT_TRUE(p.IsSwitch(r.index)) << r.index;
    EXPECT_EQ(r.name, S(p.GetNameAt(r.index))) << r.index;
    EXPECT_EQ(r.value, S(p.GetValueAt(r.index))) << r.index;
  }
  EXPECT_EQ(3, p.FindSwitch("errstop", 0));
  EXPECT_EQ(-1, p.FindSwitchExact("errstop", 0));
  EXPECT_EQ(3, p.FindSwitchExact("ERRSTOP", 0));
  EXPECT_EQ(10, p.FindSwitch("F", 1));
  EXPECT_EQ(-1, p.FindSwitch("f", 2));
  EXPECT_EQ(-1, p.FindSwitch("", 0));
  EXPECT_EQ(2u, p.CountSwitch("F"));
  EXPECT_EQ(0u, p.CountSwitchExact("F"));
  EXPECT_EQ("second", S(p.GetSwitchValue("f", 1)));
  EXPECT_EQ("", S(p.GetSwitchValue("nosuch", 0)));
  EXPECT_EQ("x.txt", S(p.GetArgument(0)));
  EXPECT_EQ("=x", S(p.GetArgument(1)));
  EXPECT_EQ("", S(p.GetArgument(2)));
  EXPECT_FALSE(p.IsSwitch(0));
  EXPECT_FALSE(p.IsArgument(0));
  EXPECT_FALSE(p.IsArgument(99));
  EXPECT_EQ("", S(p.GetValueAt(99)));

  std::vector<CCmdLineParser::Record> out;
  EXPECT_EQ(10u, p.GetRecords(out));
  EXPECT_EQ("-f:abc", S(out[0].m_strRaw));

  // Record 0 takes part once the first index is 0.
  const char* argv2[] = {"-prog", "a"};
  ASSERT_TRUE(p.Parse(2, const_cast<char**>(argv2)));
  EXPECT_EQ(-1, p.FindSwitch("prog", 0));
  ASSERT_TRUE(p.SetFirstIndex(0));
  EXPECT_EQ(0, p.FindSwitch("prog", 0));
}

TEST(CmdLine, NamelessPrefixIsPlainArgument) {
  // "-" alone names no switch: it is a plain argument, and the argument
  // scan still reaches the pattern after it.
  const char* argv[] = {"kov", "-", "a", "-=x"};
  CCmdLineParser p = Tool();
  ASSERT_TRUE(p.Parse(4, const_cast<char**>(argv)));
  EXPECT_EQ(0u, p.GetSwitchCount());
  EXPECT_EQ(3u, p.GetArgumentCount());
  EXPECT_EQ("-", S(p.GetArgument(0)));
  EXPECT_EQ("a", S(p.GetArgument(1)));
  EXPECT_EQ("-=x", S(p.GetArgument(2)));
  EXPECT_FALSE(p.IsSwitch(1));
  EXPECT_TRUE(p.IsArgument(1));
}

TEST(CmdLine, FillsThatTakeNothingKeepThePreviousParse) {
  const char* argv[] = {"kov", "-x"};
  CCmdLineParser p = Tool();
  ASSERT_TRUE(p.Parse(2, const_cast<char**>(argv)));
  EXPECT_FALSE(p.Parse(0, const_cast<char**>(argv)));
  EXPECT_FALSE(p.Parse(std::vector<stringEx>()));
  EXPECT_FALSE(p.ParseLine(stringEx(" \t\r\n ")));
  EXPECT_EQ(1, p.FindSwitch("x", 0));

  // An empty prefix set: fills store the texts unsplit, changes keep the split.
  EXPECT_FALSE(p.SetSwitchChars("", ":="));
  EXPECT_EQ(1, p.FindSwitch("x", 0));
  const char* argv2[] = {"kov", "-y"};
  EXPECT_FALSE(p.Parse(2, const_cast<char**>(argv2)));
  EXPECT_EQ(-1, p.FindSwitch("y", 0));
  EXPECT_EQ(1u, p.GetSwitchCount());
  EXPECT_TRUE(p.Configure("-", ":=", 1));
  EXPECT_EQ(1, p.FindSwitch("y", 0));
}

TEST(CmdLine, SplitLine) {
  struct Case {
    std::string line;
    std::vector<std::string> raws;
  } cases[] = {
      {"  a   \"b c\"   d  ", {"a", "b c", "d"}},
      {"x\"y z\"w", {"xy zw"}},
      {"a \"\"", {"a", ""}},
      {"\"\" a", {"", "a"}},
      {"a \"\" b", {"a", "b"}},
      {"\"\"", {""}},
      {"a \"b c", {"a", "b c"}},
      {"a \"b\tc\nd\"\te", {"a", "b\tc\nd", "e"}},
      // a NUL of the line, quoted or not, is kept as it is: it never reads
      // as the code of a blank
      {std::string("a\0b", 3), {std::string("a\0b", 3)}},
      {std::string("a\0" "20b", 5), {std::string("a\0" "20b", 5)}},
      {std::string("a\0\0" "20 b", 7), {std::string("a\0\0" "20", 5), "b"}},
      {std::string("\"a\0b\"", 5), {std::string("a\0b", 3)}},
      {std::string("\"a\0" "20\" x\0", 9), {std::string("a\0" "20", 4), std::string("x\0", 2)}},
      // at the ends of the line too; only the blanks split on are trimmed
      {std::string("\0a", 2), {std::string("\0a", 2)}},
      {std::string(" \0 ", 3), {std::string("\0", 1)}},
      {std::string("a\0", 2), {std::string("a\0", 2)}},
  };
  for (const Case& c : cases) {
    CCmdLineParser p("-", ":=", 0);
    ASSERT_TRUE(p.ParseLine(stringEx(c.line.data(), c.line.size())));
    EXPECT_EQ(c.raws, Raws(p));
  }

  CCmdLineParser p(stringEx("prog -o:\"a b\" file"), "-", ":=", 1);
  EXPECT_EQ("a b", S(p.GetSwitchValue("o", 0)));
  EXPECT_EQ("file", S(p.GetArgument(0)));
}

TEST(CmdLine, WideFormsRefuseInexactText) {
  CCmdLineParser p = Tool();
  ASSERT_TRUE(p.ParseLine(wstringEx(L"kov -f:abc x")));
  EXPECT_EQ("abc", S(p.GetSwitchValue("f", 0)));

  // A character without a system form is not narrowed to ";": nothing is
  // replaced.
  const wchar_t line[] = {L'k', L' ', L'-', L't', L':', kNoSysForm, 0};
  EXPECT_FALSE(p.ParseLine(wstringEx(line)));
  EXPECT_EQ("abc", S(p.GetSwitchValue("f", 0)));
  const wchar_t* argv[] = {L"kov", line + 2};
  EXPECT_FALSE(p.Parse(2, const_cast<wchar_t**>(argv)));
  std::vector<wstringEx> v = {wstringEx(L"kov"), wstringEx(L"-g:1")};
  ASSERT_TRUE(p.Parse(v));
  EXPECT_EQ("1", S(p.GetSwitchValue("g", 0)));
}

// A record of nothing but an empty quoted argument is an empty text that
// ends where it says, as execvp and every C reader of it take it.
TEST(CmdLine, EmptyRecordsAreTerminated) {
  vntest::RerunWithFilledHeap();
  for (const char* line : {"\"\"", "\"\" \"\"", "a \"\"", "\"\"\"\""}) {
    CCmdLineParser p("-", ":=", 0);
    ASSERT_TRUE(p.ParseLine(stringEx(line))) << line;
    for (uint32_t i = 0; i < p.GetRecordCount(); ++i) {
      const stringEx raw = p.GetRawAt(i);
      EXPECT_EQ(0, int(raw.c_str()[raw.size()])) << line << " record " << i;
    }
  }
}

// Switch names match in ASCII case in every locale: in a Turkish one,
// whose C library pairs no 'I' with 'i', "-ENCIN" is still the switch
// "encin". Bytes above 0x7F keep their case.
TEST(CmdLine, SwitchNamesMatchInAsciiCaseInATurkishLocale) {
  vntest::TurkishCtype tr;
  if (!tr.ok()) GTEST_SKIP() << tr.why();
  const char* argv[] = {"kov", "-ENCIN:KOI8-R", "-encout:windows-1251", "-FIC:x", "-rnnlic:y",
                        "-LISTENC", "-\xC3\x89t\xC3\xA9"};
  CCmdLineParser p = Tool();
  ASSERT_TRUE(p.Parse(7, const_cast<char**>(argv)));
  const struct {
    const char* name;
    int index;
    const char* value;
  } cases[] = {
      {"encin", 1, "KOI8-R"}, {"EnCiN", 1, "KOI8-R"},   {"ENCOUT", 2, "windows-1251"},
      {"fic", 3, "x"},        {"RNNLIC", 4, "y"},       {"listenc", 5, ""},
      {"\xC3\x89t\xC3\xA9", 6, ""},                     {"\xC3\xA9t\xC3\xA9", -1, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.index, p.FindSwitch(c.name, 0)) << c.name;
    EXPECT_EQ(c.value, S(p.GetSwitchValue(c.name, 0))) << c.name;
    EXPECT_EQ(c.index < 0 ? 0u : 1u, p.CountSwitch(c.name)) << c.name;
  }
}
