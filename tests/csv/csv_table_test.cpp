// CCsv: dialects, line-end detection, shape operations, formatting.
#include <gtest/gtest.h>

#include <unistd.h>

#include <stdexcept>

#include "csv/csv.h"
#include "files/files.h"
#include "test_support.h"

using namespace Vorn;

namespace {

// The table as its fields read, row by row over the counts.
std::vector<std::vector<std::string> > Cells(const CCsv& t) {
  std::vector<std::vector<std::string> > r;
  stringEx f;
  for (uint64_t i = 0; i < t.GetRowCount(); ++i) {
    r.emplace_back();
    for (uint64_t j = 0; j < t.GetColumnCount(); ++j) {
      EXPECT_TRUE(t.GetField(i, j, f)) << i << "," << j;
      r.back().emplace_back(f.data() ? f.data() : "", f.size());
    }
  }
  return r;
}

// Fields the table holds: at most its counts allow, and no more than its rows' own.
uint64_t StoredFields(const CCsv& t) {
  uint64_t n = 0;
  EXPECT_EQ(t.GetRowCount(), t.GetRows().size());
  for (const CCsv::Row& row : t.GetRows()) {
    EXPECT_LE(row.size(), t.GetColumnCount());
    n += row.size();
  }
  return n;
}

typedef std::vector<std::vector<std::string> > Table;

}  // namespace

TEST(CsvTable, DetectLineEnd) {
  struct {
    const char* text;
    const char* expect;
  } cases[] = {
      {"a\r\nb\r\n", "\r\n"},
      {"a\nb\n", "\n"},
      {"a\rb\r", "\r"},
      {"abc", "\r\n"},
      {"a\r\nb\nc", "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stringEx(c.expect), CCsv::DetectLineEnd(c.text)) << c.text;
  }
  // only the first 32768 bytes count
  stringEx text(32768, 'x');
  text.append("\n\n\n");
  EXPECT_EQ(stringEx("\r\n"), CCsv::DetectLineEnd(text));
  stringEx text2(32760, 'x');
  text2.append("\n\n\n");
  EXPECT_EQ(stringEx("\n"), CCsv::DetectLineEnd(text2));
}

TEST(CsvTable, StandardDialect) {
  CCsv t;
  t.Open("'a','b'\n'c','d'\n", ",", "'", false, "\n");
  EXPECT_EQ(2u, t.GetRowCount());
  EXPECT_EQ(2u, t.GetColumnCount());
  EXPECT_EQ((Table{{"a", "b"}, {"c", "d"}}), Cells(t));

  // empty qualifier, no trailing line end, a short second row
  t.Open("a,b,c\nd,e", ",", "", false, "\n");
  EXPECT_EQ((Table{{"a", "b", "c"}, {"d", "e", ""}}), Cells(t));

  // a longer row keeps only the first row's count of fields
  t.Open("a,b\nc,d,e\n", ",", "", false, "\n");
  EXPECT_EQ((Table{{"a", "b"}, {"c", "d"}}), Cells(t));

  // rows of at most two qualifiers stay empty; outer bytes go unchecked
  t.Open("'a'\n''\nxaby\n", ",", "'", false, "\n");
  EXPECT_EQ((Table{{"a"}, {""}, {"ab"}}), Cells(t));

  // an empty line between rows is a row of empty fields; detected line end
  t.Open("a;b\r\n\r\nc;d", ";", "", false, "");
  EXPECT_EQ((Table{{"a", "b"}, {"", ""}, {"c", "d"}}), Cells(t));

  // multi-byte delimiter and qualifier
  t.Open("<>x<>::<>y<>|<>z<>::<>w<>", "::", "<>", false, "|");
  EXPECT_EQ((Table{{"x", "y"}, {"z", "w"}}), Cells(t));
}

TEST(CsvTable, QualifierAwareDialect) {
  CCsv t;
  t.Open("'a,b',c\n", ",", "'", true, "\n");
  EXPECT_EQ((Table{{"a,b", "c"}}), Cells(t));
  t.Open("'x''y',z", ",", "'", true, "\n");
  EXPECT_EQ((Table{{"xy", "z"}}), Cells(t));
  // unpaired qualifier: the rest of the line is protected
  t.Open("a,'b,c", ",", "'", true, "\n");
  EXPECT_EQ((Table{{"a", "b,c"}}), Cells(t));
  // multi-byte delimiter inside qualifiers
  t.Open("\"a::b\"::c\n1::\"2::3\"\n", "::", "\"", true, "\n");
  EXPECT_EQ((Table{{"a::b", "c"}, {"1", "2::3"}}), Cells(t));

  // an empty qualifier behaves as the standard dialect
  CCsv s;
  s.Open("a,b\nc\n", ",", "", false, "\n");
  t.Open("a,b\nc\n", ",", "", true, "\n");
  EXPECT_EQ(Cells(s), Cells(t));
}

TEST(CsvTable, OpenRefusals) {
  CCsv t;
  t.Open("a,b", ",", "", false, "\n");
  for (const char* text : {"", "a,b"}) {
    const char* delim = *text ? "" : ",";
    try {
      t.Open(text, delim, "", false, "\n");
      FAIL() << "no refusal";
    } catch (const csvExp& e) {
      EXPECT_EQ(kCsvErrNothing, e.m_nCode);
      EXPECT_STREQ("CCsv::Open - nothing to open", e.m_strMsg.c_str());
    }
    EXPECT_EQ(0u, t.GetRowCount());
    EXPECT_EQ(0u, t.GetColumnCount());
    EXPECT_TRUE(t.GetRows().empty());
  }
}

TEST(CsvTable, Save) {
  CCsv t;
  t.SetSize(1, 2);
  t.SetField(0, 0, "a,b");
  t.SetField(0, 1, "c");
  stringEx out("previous");
  stringEx shared = out;
  t.Save(out, ",", "'", true, "\r\n");
  EXPECT_EQ(stringEx("'a,b',c\r\n"), out);
  EXPECT_EQ(stringEx("previous"), shared);
  t.Save(out, ",", "'", false, "\r\n");
  EXPECT_EQ(stringEx("'a,b','c'\r\n"), out);

  // every row ends with the line end; round trip through the parser
  CCsv u;
  u.Open("'1','2'\n'3','4'\n", ",", "'", false, "\n");
  u.Save(out, ",", "'", false, "\n");
  EXPECT_EQ(stringEx("'1','2'\n'3','4'\n"), out);

  for (auto setup : {0, 1, 2, 3}) {
    CCsv e;
    const char* delim = ",";
    const char* eol = "\n";
    if (setup == 0) e.SetSize(0, 3);
    if (setup == 1) e.SetSize(3, 0);
    if (setup >= 2) e.SetSize(1, 1);
    if (setup == 2) delim = "";
    if (setup == 3) eol = "";
    out = "x";
    try {
      e.Save(out, delim, "'", true, eol);
      FAIL() << "no refusal " << setup;
    } catch (const csvExp& ex) {
      EXPECT_EQ(kCsvErrNothing, ex.m_nCode);
      EXPECT_STREQ("CCsv::Save - nothing to save", ex.m_strMsg.c_str());
    }
    EXPECT_TRUE(out.empty());
  }
}

TEST(CsvTable, ShapeOperations) {
  CCsv t;
  EXPECT_FALSE(t.InsertRows(0, 1));   // no columns yet
  t.SetSize(2, 2);
  t.SetField(0, 0, "a");
  t.SetField(1, 1, "d");
  EXPECT_TRUE(t.InsertRows(2, 1));    // append
  EXPECT_FALSE(t.InsertRows(4, 1));
  EXPECT_FALSE(t.InsertRows(0, 0));
  EXPECT_EQ((Table{{"a", ""}, {"", "d"}, {"", ""}}), Cells(t));
  EXPECT_TRUE(t.InsertRows(0, 2));
  EXPECT_EQ(5u, t.GetRowCount());
  EXPECT_EQ((Table{{"", ""}, {"", ""}, {"a", ""}, {"", "d"}, {"", ""}}), Cells(t));

  EXPECT_FALSE(t.DeleteRows(5, 1));
  EXPECT_FALSE(t.DeleteRows(4, 2));
  EXPECT_FALSE(t.DeleteRows(0, 0));
  EXPECT_TRUE(t.DeleteRows(0, 2));
  EXPECT_EQ((Table{{"a", ""}, {"", "d"}, {"", ""}}), Cells(t));

  EXPECT_TRUE(t.InsertColumns(1, 1));
  EXPECT_FALSE(t.InsertColumns(4, 1));
  EXPECT_EQ((Table{{"a", "", ""}, {"", "", "d"}, {"", "", ""}}), Cells(t));
  EXPECT_FALSE(t.DeleteColumns(3, 1));
  EXPECT_FALSE(t.DeleteColumns(1, 3));
  EXPECT_TRUE(t.DeleteColumns(0, 3));
  EXPECT_EQ(0u, t.GetColumnCount());
  EXPECT_EQ(3u, t.GetRowCount());
  for (const CCsv::Row& row : t.GetRows()) EXPECT_TRUE(row.empty());
  EXPECT_FALSE(t.InsertRows(0, 1));   // no columns left
  EXPECT_TRUE(t.InsertColumns(0, 2));

  t.SetField(2, 1, "z");
  t.ClearFields();
  EXPECT_EQ((Table{{"", ""}, {"", ""}, {"", ""}}), Cells(t));

  stringEx v;
  EXPECT_FALSE(t.GetField(3, 0, v));
  EXPECT_FALSE(t.SetField(0, 2, "x"));

  // SetSize shrinks and grows, keeping what stays in range
  t.SetField(0, 0, "keep");
  t.SetSize(1, 3);
  EXPECT_EQ((Table{{"keep", "", ""}}), Cells(t));
}

TEST(CsvTable, Files) {
  char dir[] = "/tmp/vn_csv_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const stringEx path = stringEx(dir) + "/t.csv";
  CCsv t;
  t.Open("a;b\nc;d\n", ";", "", false, "");
  t.SaveToFile(path, ";", "\"", false, "\n");
  CCsv u;
  u.OpenFile(path, ";", "\"", false, "");
  EXPECT_EQ(Cells(t), Cells(u));
  // a shorter table replaces the file's content
  u.SetSize(1, 1);
  u.SaveToFile(path, ";", "", true, "\n");
  byteEx bytes;
  CDir::ReadFile(path, bytes);
  EXPECT_EQ(stringEx("a\n"), bytes.AsString());

  EXPECT_THROW(u.OpenFile(stringEx(dir) + "/missing.csv", ";", "", false, ""), fileExp);
  EXPECT_EQ(0u, u.GetRowCount());
  try {
    u.OpenFile("", ";", "", false, "");
    FAIL();
  } catch (const csvExp& e) {
    EXPECT_EQ(kCsvErrNothing, e.m_nCode);
  }
  EXPECT_THROW(t.SaveToFile("", ";", "", false, "\n"), csvExp);
  unlink(path.c_str());
  rmdir(dir);
}

// One wide row and many empty lines: a short row holds only its own
// fields, the absent ones read as empty, so the table grows with the text.
TEST(CsvTable, ShortRowsCostTheirOwnFields) {
  const size_t width = 1000, lines = 1000;
  std::string text(width - 1, ',');
  text += "a";
  text += std::string(lines, '\n');
  text += "x,y\n";
  for (bool qualified : {false, true}) {
    CCsv t;
    t.Open(stringEx(text.c_str(), text.size()), ",", qualified ? "'" : "", qualified, "\n");
    EXPECT_EQ(lines + 1, t.GetRowCount());
    EXPECT_EQ(width, t.GetColumnCount());
    EXPECT_LE(StoredFields(t), text.size() + t.GetRowCount());
    stringEx f("stale");
    EXPECT_TRUE(t.GetField(0, width - 1, f));
    EXPECT_EQ(stringEx("a"), f);
    EXPECT_TRUE(t.GetField(lines / 2, width - 1, f));
    EXPECT_TRUE(f.empty());
    EXPECT_TRUE(t.GetField(lines, 1, f));
    EXPECT_EQ(stringEx("y"), f);
    EXPECT_FALSE(t.GetField(lines, width, f));
    EXPECT_FALSE(t.GetField(lines + 1, 0, f));

    // a field set past a short row's end reads back; the rest stay empty
    EXPECT_TRUE(t.SetField(3, 500, "set"));
    EXPECT_TRUE(t.GetField(3, 500, f));
    EXPECT_EQ(stringEx("set"), f);
    EXPECT_TRUE(t.GetField(3, 499, f));
    EXPECT_TRUE(f.empty());
    // shape operations keep what the fields read
    EXPECT_TRUE(t.InsertColumns(0, 2));
    EXPECT_TRUE(t.GetField(3, 502, f));
    EXPECT_EQ(stringEx("set"), f);
    EXPECT_TRUE(t.DeleteColumns(100, 500));
    EXPECT_EQ(width + 2 - 500, t.GetColumnCount());
    EXPECT_TRUE(t.GetField(3, 502 - 500, f));
    EXPECT_TRUE(f.empty());
    EXPECT_TRUE(t.GetField(0, width + 2 - 500 - 1, f));
    EXPECT_EQ(stringEx("a"), f);
    EXPECT_LE(StoredFields(t), text.size() + t.GetRowCount());
    stringEx out;
    t.SetSize(2, 3);
    t.Save(out, ",", "", false, "\n");
    EXPECT_EQ(stringEx(",,\n,,\n"), out);
  }
}

// The same shape at 60 KB, under an address-space limit: the old table
// asked for rows x columns fields (tens of GiB) and ended the process.
TEST(CsvTable, WideFirstRowOverManyLinesUnderAddressSpaceLimit) {
  if (vntest::kSanitized) GTEST_SKIP() << "an address-space limit cannot work under a sanitizer";
  const int outcome = vntest::UnderLimit(size_t(256) << 20, [] {
    std::string text(30000, ',');
    text += std::string(30000, '\n');
    const stringEx s(text.c_str(), text.size());
    for (bool qualified : {false, true}) {
      CCsv t;
      t.Open(s, ",", qualified ? "'" : "", qualified, "\n");
      stringEx f("stale");
      if (t.GetRowCount() != 30000 || t.GetColumnCount() != 30001 ||
          !t.GetField(29999, 30000, f) || !f.empty())
        throw std::runtime_error("wrong table");
    }
  });
  EXPECT_EQ(int(vntest::kReturned), outcome)
      << "0: out of memory, 1: wrong table, other: the process ended";
}
