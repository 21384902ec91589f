// Stream input and output of stringEx and wstringEx.
#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>
#include <string>

#include "strings/strings.h"

using namespace Vorn;

namespace {

// Copies by length, so the comparison does not depend on a terminator.
std::string S(const stringEx& s) { return std::string(s.c_str(), s.length()); }

// For strings, internal pads like right, and a width at or below the text's length adds no fill.
TEST(StreamOut, WidthFillAdjust) {
  struct Case {
    std::ios_base::fmtflags adjust;
    int width;
    const char* want;
  } cases[] = {
      {std::ios_base::right, 5, "***ab"},
      {std::ios_base::internal, 5, "***ab"},
      {std::ios_base::left, 5, "ab***"},
      {std::ios_base::left, 1, "ab"},
      {std::ios_base::right, 0, "ab"},
  };
  for (const Case& c : cases) {
    std::ostringstream os;
    os.setf(c.adjust, std::ios_base::adjustfield);
    os << std::setw(c.width) << std::setfill('*') << stringEx("ab") << "|";
    EXPECT_EQ(std::string(c.want) + "|", os.str());
    // The width is reset to 0 after each string is written.
    EXPECT_EQ(0, os.width());
  }
  std::wostringstream ws;
  // "é" is padded to width 4 with the default space fill, and the empty string adds nothing.
  ws << std::setw(4) << wstringEx(L"\u00e9") << wstringEx();
  EXPECT_EQ(L"   \u00e9", ws.str());
}

TEST(StreamOut, FailedStreams) {
  std::ostringstream os;
  os.setstate(std::ios_base::failbit);
  os << stringEx("x");
  // Writing to a stream that has already failed sets badbit.
  EXPECT_TRUE(os.bad());
  // A stream with no buffer also ends up bad after a write.
  std::ostream none(nullptr);
  none.clear();
  none << stringEx("x");
  EXPECT_TRUE(none.bad());
  std::ostringstream ex;
  // Once badbit throws, the write to the failed stream raises ios_base::failure.
  ex.exceptions(std::ios_base::badbit);
  ex.setstate(std::ios_base::failbit);
  EXPECT_THROW(ex << stringEx("x"), std::ios_base::failure);
}

TEST(StreamIn, WordsAndLines) {
  std::istringstream in("  abcdef  gh");
  stringEx s("old");
  in >> std::setw(3) >> s;
  EXPECT_EQ("abc", S(s));
  EXPECT_EQ(0, in.width());
  in >> s;
  EXPECT_EQ("def", S(s));
  in >> s;
  EXPECT_EQ("gh", S(s));
  EXPECT_TRUE(in.eof());
  EXPECT_FALSE(in.fail());
  in >> s;  // nothing left: the string keeps its text
  EXPECT_TRUE(in.fail());
  EXPECT_EQ("gh", S(s));

  std::istringstream lines("a;b");
  EXPECT_TRUE(getline(lines, s, ';'));
  EXPECT_EQ("a", S(s));
  EXPECT_TRUE(getline(lines, s, ';'));
  EXPECT_EQ("b", S(s));
  EXPECT_TRUE(lines.eof());
  std::istringstream atEnd("a;");
  EXPECT_TRUE(getline(atEnd, s, ';'));
  EXPECT_FALSE(getline(atEnd, s, ';'));  // a good stream at its end
  EXPECT_TRUE(atEnd.eof());
  // A getline that fails leaves s empty, unlike the failed >>, which keeps the old text.
  EXPECT_TRUE(s.empty());

  // A leading delimiter yields an empty field without failing the stream.
  std::istringstream empty(";b\nline two\n");
  EXPECT_TRUE(getline(empty, s, ';'));
  EXPECT_TRUE(s.empty());
  EXPECT_FALSE(empty.fail());
  EXPECT_TRUE(getline(empty, s));
  EXPECT_EQ("b", S(s));
  EXPECT_TRUE(getline(empty, s));
  EXPECT_EQ("line two", S(s));

  std::wistringstream win(L"\u00e9t\u00e9 x");
  wstringEx w;
  win >> w;
  EXPECT_EQ(std::wstring(L"\u00e9t\u00e9"), std::wstring(w.c_str()));
  // getline keeps the space that >> left before "x".
  EXPECT_TRUE(getline(win, w, L'#'));
  EXPECT_EQ(std::wstring(L" x"), std::wstring(w.c_str()));
}

}  // namespace
