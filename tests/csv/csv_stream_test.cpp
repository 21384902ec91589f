// CCsvParser and CCsvWriter over in-memory sources and sinks and files.
#include "csv/csv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "files/files.h"
#include "serial/serial.h"
#include "test_support.h"

using namespace Vorn;
using vntest::CatchExp;
using vntest::Caught;

namespace {

// Hands out its text in reads of at most `chunk` bytes.
class MemSource : public TDataSource {
 public:
  MemSource(const std::string& text, size_t chunk, bool* deleted = nullptr)
      : m_text(text), m_pos(0), m_chunk(chunk), m_pDeleted(deleted) {}
  ~MemSource() VN_DTOR_THROWS {
    if (m_pDeleted) *m_pDeleted = true;
  }
  bool IsOpen() override { return true; }
  bool IsEof() override { return m_pos >= m_text.size(); }
  uint64_t Read(void* buffer, uint64_t count) override {
    size_t n = std::min<size_t>(std::min<size_t>(count, m_chunk), m_text.size() - m_pos);
    memcpy(buffer, m_text.data() + m_pos, n);
    m_pos += n;
    return n;
  }
  std::string m_text;
  size_t m_pos;
  size_t m_chunk;
  bool* m_pDeleted;
};

class MemSink : public TDataSink {
 public:
  MemSink() : m_nFlushes(0) {}
  bool IsOpen() override { return true; }
  uint64_t Write(const void* data, uint64_t count) override {
    m_writes.push_back(count);
    m_text.append(static_cast<const char*>(data), count);
    return count;
  }
  void Flush() override { ++m_nFlushes; }
  std::string m_text;
  std::vector<uint64_t> m_writes;
  int m_nFlushes;
};

// Takes at most `most` bytes a call and `room` bytes in all; with no room
// left a call takes nothing: it returns 0, or with `fails` set throws as a
// full device does.
class PartSink : public TDataSink {
 public:
  PartSink(size_t most, size_t room, bool fails, bool* deleted = nullptr)
      : m_nMost(most), m_nRoom(room), m_bFails(fails), m_pDeleted(deleted) {}
  ~PartSink() VN_DTOR_THROWS {
    if (m_pDeleted) *m_pDeleted = true;
  }
  bool IsOpen() override { return true; }
  uint64_t Write(const void* data, uint64_t count) override {
    const size_t n = std::min<size_t>(std::min<size_t>(count, m_nMost), m_nRoom - m_text.size());
    if (n == 0 && m_bFails) throw ioExp(stringEx("device full"), 99);
    m_text.append(static_cast<const char*>(data), n);
    return n;
  }
  void Flush() override {}
  std::string m_text;
  size_t m_nMost;
  size_t m_nRoom;
  bool m_bFails;
  bool* m_pDeleted;
};

typedef std::vector<std::vector<std::string> > Rows;

Rows ReadAll(const std::string& text, const char* lineEnd = "\n", size_t chunk = 8192) {
  CCsvParser p;
  p.Attach(CRefPtr<TDataSource>(new MemSource(text, chunk)), ',', '"', lineEnd);
  Rows rows;
  std::vector<stringEx> row;
  while (p.GetNextRow(row)) {
    rows.emplace_back();
    for (const stringEx& f : row) rows.back().emplace_back(f.c_str(), f.size());
  }
  EXPECT_EQ(rows.size(), p.GetRowsRead());
  EXPECT_TRUE(p.IsEof());
  return rows;
}

}  // namespace

TEST(CsvParser, Rows) {
  struct {
    std::string text;
    Rows expect;
  } cases[] = {
      {"a,b", {{"a", "b"}}},
      {"a,b,", {{"a", "b"}}},               // no trailing empty field at the end
      {"a,b,\n", {{"a", "b", ""}}},         // but one before a line end
      {"\n\n", {}},
      {"\n\na\n\nb", {{"a"}, {"b"}}},
      {",a,,b\n", {{"", "a", "", "b"}}},
      {"\"x,y\nz\",w\n", {{"x,y\nz", "w"}}},
      {"\"q\"\nnext", {{"q"}, {"next"}}},
      {"\"a\"\"b\",c", {{"a\"b", "c"}}},    // doubled quote
      {"a\"b,c", {{"a\"b", "c"}}},          // quote inside an unquoted field
      {"\"\",\"\"\n", {{"", ""}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expect, ReadAll(c.text)) << c.text;
    EXPECT_EQ(c.expect, ReadAll(c.text, "\n", 1)) << "one byte per read: " << c.text;
  }
  // a lone CR ends the row with a CR LF mark; the byte after it is eaten
  EXPECT_EQ((Rows{{"a"}, {"c"}}), ReadAll("a\rbc\r\n", "\r\n"));
  EXPECT_EQ((Rows{{"a", "b"}, {"c"}}), ReadAll("a,b\r\nc\r\n", "\r\n", 3));
}

TEST(CsvParser, Failures) {
  CCsvParser p;
  std::vector<stringEx> row;
  auto parse = [&](const char* text) {
    p.Attach(CRefPtr<TDataSource>(new MemSource(text, 8192)), ',', '"', "\n");
    return CatchExp<csvExp>([&] { p.GetNextRow(row); });
  };
  Caught e = parse("a,\"bc\"x,d\n");
  EXPECT_EQ(int(kCsvErrParse), e.code);
  EXPECT_EQ(
      "CCsvParser::GetNextRow - delimiter or line end mark not follow by end of qouter\n"
      "  char    = x (0x78)\n"
      "  expect  = ,\n"
      "  content = bc",
      e.msg);
  ASSERT_EQ(2u, row.size());   // the fields completed before the failure
  EXPECT_EQ(stringEx("bc"), row[1]);
  // the next call goes on after the failing byte
  ASSERT_TRUE(p.GetNextRow(row));
  EXPECT_EQ(2u, row.size());

  e = parse("\"ab\"\xe9");
  EXPECT_EQ(int(kCsvErrParse), e.code);
  EXPECT_NE(std::string::npos, e.msg.find(" (0xffffffe9)\n"));

  e = parse("a,\"open");
  EXPECT_EQ(int(kCsvErrParse), e.code);
  EXPECT_EQ(
      "CCsvParser::GetNextRow - the last qouted field is not closed correctly\n"
      "  content = open",
      e.msg);
}

// Claims more data but delivers none.
class StalledSource : public TDataSource {
 public:
  bool IsOpen() override { return true; }
  bool IsEof() override { return false; }
  uint64_t Read(void*, uint64_t) override { return 0; }
};

TEST(CsvParser, SourceThatDeliversNothingEndsTheData) {
  CCsvParser p;
  std::vector<stringEx> row;
  p.Attach(CRefPtr<TDataSource>(new StalledSource), ',', '"', "\n");
  EXPECT_FALSE(p.GetNextRow(row));
  EXPECT_TRUE(row.empty());
}

TEST(CsvParser, Quota) {
  CCsvParser p;
  std::vector<stringEx> row;
  p.SetRowQuota(3);
  p.Attach(CRefPtr<TDataSource>(new MemSource("abc\nabcd\n", 8192)), ',', '"', "\n");
  ASSERT_TRUE(p.GetNextRow(row));
  EXPECT_EQ(stringEx("abc"), row[0]);
  Caught e = CatchExp<csvExp>([&] { p.GetNextRow(row); });
  EXPECT_EQ(int(kCsvErrQuota), e.code);
  EXPECT_EQ("CCsvParser::GetNextRow - out of row length quota\n  current quota = 3", e.msg);
  EXPECT_EQ(3u, p.GetRowQuota());
}

TEST(CsvParser, LifeCycle) {
  CCsvParser p;
  std::vector<stringEx> row(1);
  EXPECT_TRUE(p.IsEof());
  EXPECT_FALSE(p.GetNextRow(row));
  EXPECT_TRUE(row.empty());

  bool deleted = false;
  p.Attach(CRefPtr<TDataSource>(new MemSource("a\nb\n", 8192, &deleted)), ',', '"', "\n");
  ASSERT_TRUE(p.GetNextRow(row));
  EXPECT_FALSE(p.IsEof());   // "b" is buffered
  EXPECT_EQ(1u, p.GetRowsRead());
  p.Close();
  EXPECT_TRUE(deleted);
  EXPECT_EQ(0u, p.GetRowsRead());
  EXPECT_TRUE(p.IsEof());
}

TEST(CsvWriter, Modes) {
  struct {
    int mode;
    std::vector<const char*> row;
    const char* lineEnd;
    const char* expect;
  } cases[] = {
      {0, {"a,b", "c"}, "\r\n", "'a,b',c\r\n"},
      {2, {"a,b", "c"}, "\r\n", "'a,b','c'\r\n"},
      {1, {"a", ""}, "\r\n", "a,''\r\n"},
      {0, {"a", ""}, "\r\n", "a,\r\n"},
      {0, {"a", "b"}, "", "'a','b'"},
      {0, {"a", ""}, "", "'a',''"},
      // a field can never break its row
      {0, {"it's", "x"}, "\n", "'it''s',x\n"},
      {0, {"a\rb", "c"}, "\r\n", "'a\rb',c\r\n"},
      {0, {"l1\nl2"}, "\n", "'l1\nl2'\n"},
      {0, {""}, "\n", "''\n"},
  };
  for (const auto& c : cases) {
    MemSink* sink = new MemSink;
    CRefPtr<TDataSink> ref(sink);
    CCsvWriter w;
    w.SetQuoteMode(c.mode);
    w.Attach(ref, ',', '\'', c.lineEnd);
    std::vector<stringEx> row;
    for (const char* f : c.row) row.push_back(f);
    w.AppendRow(row);
    EXPECT_TRUE(sink->m_text.empty());   // buffered
    w.Flush();
    EXPECT_EQ(std::string(c.expect), sink->m_text) << c.mode << " " << c.row[0];
    EXPECT_EQ(1, sink->m_nFlushes);
    EXPECT_EQ(1u, w.GetRowsWritten());
  }
}

TEST(CsvWriter, RoundTrip) {
  // whatever the fields hold, the parser reads back exactly the rows written
  const char* lineEnds[] = {"\n", "\r\n"};
  for (const char* eol : lineEnds) {
    std::vector<std::vector<std::string> > rows = {
        {"plain", "with,comma", "with\"quote", "\"leading"},
        {"line\nfeed", "carriage\rreturn", "", "both\r\n"},
        {""},
        {"", ""},
        {"\"\"", ",", "\n"},
    };
    for (int mode = 0; mode <= 2; ++mode) {
      MemSink* sink = new MemSink;
      CRefPtr<TDataSink> ref(sink);
      CCsvWriter w;
      w.SetQuoteMode(mode);
      w.Attach(ref, ',', '"', eol);
      for (const auto& r : rows) {
        std::vector<stringEx> row;
        for (const auto& f : r) row.push_back(stringEx(f.data(), f.size()));
        w.AppendRow(row);
      }
      w.Close();
      EXPECT_EQ(rows, ReadAll(sink->m_text, eol)) << "mode " << mode;
    }
  }
}

TEST(CsvWriter, Batching) {
  MemSink* sink = new MemSink;
  CRefPtr<TDataSink> ref(sink);
  CCsvWriter w;
  w.Attach(ref, ',', '"', "\n");
  std::string expect;
  std::vector<stringEx> row(3);
  for (int i = 0; i < 1000; ++i) {
    row[0] = stringEx(std::to_string(i).c_str());
    row[1] = "0123456789";
    row[2] = "abcdefghij";
    w.AppendRow(row);
    expect += std::to_string(i) + ",0123456789,abcdefghij\n";
  }
  // a field longer than the buffer goes whole
  row.assign(1, stringEx(20000, 'z'));
  w.AppendRow(row);
  expect += std::string(20000, 'z') + "\n";
  w.Flush();
  EXPECT_EQ(expect, sink->m_text);
  EXPECT_GT(sink->m_writes.size(), 2u);
  for (uint64_t n : sink->m_writes) {
    if (n > 8192) {
      EXPECT_GE(n, 20000u);   // only the long field's write is larger
    }
  }

  Caught e = CatchExp<csvExp>([&] { w.AppendRow(std::vector<stringEx>()); });
  EXPECT_EQ(int(kCsvErrNothing), e.code);
  EXPECT_EQ("CCsvWriter::AppendRow - nothing to append", e.msg);
}

// A sink may take part of a write-out: it is asked again for the rest.
TEST(CsvWriter, SinkTakingPartOfAWriteGetsEveryByte) {
  for (size_t most : {size_t(1), size_t(7), size_t(4095)}) {
    PartSink* sink = new PartSink(most, SIZE_MAX, false);
    CRefPtr<TDataSink> ref(sink);
    CCsvWriter w;
    w.Attach(ref, ',', '"', "\n");
    std::string expect;
    for (int i = 0; i < 1000; ++i) {
      w.AppendRow({stringEx(std::to_string(i).c_str()), "0123456789"});
      expect += std::to_string(i) + ",0123456789\n";
    }
    w.AppendRow({stringEx(20000, 'z')});
    expect += std::string(20000, 'z') + "\n";
    w.Close();
    EXPECT_EQ(expect.size(), sink->m_text.size()) << most;
    EXPECT_TRUE(expect == sink->m_text) << most;
  }
}

// A sink that stops taking bytes fails the write-out; what it did not take
// stays buffered and goes out once it takes again, nothing twice. A failed
// Close still lets go of the sink, so the failure is not raised again.
TEST(CsvWriter, SinkThatStopsTakingFailsAndKeepsTheRest) {
  struct {
    bool fails;
    int code;
    const char* msg;
  } cases[] = {
      {false, int(kIsxfErrShort),
       "CCsvWriter::WriteBuffer - data sink took no more bytes\n  bytes left = 2"},
      {true, 99, "device full"},   // the sink's own failure, unchanged
  };
  for (const auto& c : cases) {
    bool deleted = false;
    PartSink* sink = new PartSink(5, 12, c.fails, &deleted);
    CRefPtr<TDataSink> ref(sink);
    {
      CCsvWriter w;
      w.Attach(ref, ',', '"', "\n");
      w.AppendRow({"abcdef", "ghijkl"});
      Caught e = CatchExp<ioExp>([&] { w.WriteBuffer(); });
      EXPECT_EQ(c.code, e.code);
      EXPECT_EQ(c.msg, e.msg);
      EXPECT_EQ("abcdef,ghijk", sink->m_text);
      sink->m_nRoom = 18;   // the rest and four bytes more
      w.WriteBuffer();
      EXPECT_EQ("abcdef,ghijkl\n", sink->m_text);

      w.AppendRow({"mnop", "q"});
      e = CatchExp<ioExp>([&] { w.Close(); });
      EXPECT_EQ(c.code, e.code);
      EXPECT_EQ("abcdef,ghijkl\nmnop", sink->m_text);
      EXPECT_EQ(0u, w.GetRowsWritten());
      sink->m_nRoom = SIZE_MAX;
      w.Close();   // detached: nothing more
    }
    EXPECT_EQ("abcdef,ghijkl\nmnop", sink->m_text);
    ref.reset();
    EXPECT_TRUE(deleted);
  }
}

TEST(CsvWriter, ReattachWritesPendingBytesToOldSink) {
  MemSink* first = new MemSink;
  MemSink* second = new MemSink;
  CRefPtr<TDataSink> a(first), b(second);
  {
    CCsvWriter w;
    w.Attach(a, ',', '"', "\n");
    w.AppendRow({"one"});
    w.Attach(b, ';', '"', "\n");
    EXPECT_EQ("one\n", first->m_text);
    EXPECT_EQ(0, first->m_nFlushes);
    EXPECT_EQ(0u, w.GetRowsWritten());
    w.AppendRow({"x", "y"});
  }
  // the destructor hands buffered rows over
  EXPECT_EQ("x;y\n", second->m_text);
}

TEST(CsvStreams, Files) {
  char dir[] = "/tmp/vn_csvs_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const stringEx path = stringEx(dir) + "/s.csv";
  {
    CCsvWriter w;
    w.Attach(path, ',', '"', false, "\n");
    w.AppendRow({"a", "b c"});
    w.Flush();
    w.Close();
    // keep: new rows go after the kept ones
    w.Attach(path, ',', '"', true, "\n");
    w.AppendRow({"d"});
    w.Close();
  }
  byteEx bytes;
  CDir::ReadFile(path, bytes);
  EXPECT_EQ(stringEx("a,b c\nd\n"), bytes.AsString());

  CCsvParser p;
  p.Attach(path, ',', '"', "\n");
  std::vector<stringEx> row;
  ASSERT_TRUE(p.GetNextRow(row));
  EXPECT_EQ(2u, row.size());
  ASSERT_TRUE(p.GetNextRow(row));
  EXPECT_EQ(stringEx("d"), row[0]);
  EXPECT_FALSE(p.GetNextRow(row));

  // a failed open keeps the previous source
  EXPECT_THROW(p.Attach(stringEx(dir) + "/missing", ',', '"', "\n"), fileExp);
  EXPECT_EQ(2u, p.GetRowsRead());
  EXPECT_FALSE(p.GetNextRow(row));
  p.Close();
  unlink(path.c_str());
  rmdir(dir);
}

class CsvFiles : public vntest::TempDir {
 protected:
  CsvFiles() : vntest::TempDir("/tmp/vn_csvs_XXXXXX") {}
};

// "<dir>/s.csv" followed by a NUL: the system would write s.csv; refused.
TEST_F(CsvFiles, ANameHoldingANulIsRefused) {
  Put("s.csv", "old\n");
  const std::string name = Path("s.csv") + std::string("\0x", 2);
  CCsvWriter w;
  EXPECT_THROW(w.Attach(stringEx(name.data(), name.size()), ',', '"', false, "\n"), ioExp);
  EXPECT_EQ("old\n", Get("s.csv"));
}

// "s.csv" as a slice of "s.csv.bak": the writer and the parser use s.csv only.
TEST_F(CsvFiles, AFileNamedBySliceIsThatFile) {
  Put("s.csv.bak", "keep\n");
  Put("s.csv", "old\n");
  const std::string longer = Path("s.csv.bak");
  const stringEx whole(longer.c_str());
  const stringEx name = whole.slice(0, longer.size() - 4);
  CCsvWriter w;
  w.Attach(name, ',', '"', false, "\n");
  w.AppendRow({"new"});
  w.Close();
  EXPECT_EQ("new\n", Get("s.csv"));
  EXPECT_EQ("keep\n", Get("s.csv.bak"));
  CCsvParser p;
  p.Attach(name, ',', '"', "\n");
  std::vector<stringEx> row;
  ASSERT_TRUE(p.GetNextRow(row));
  EXPECT_EQ(stringEx("new"), row[0]);
}

// A FIFO without a writer: the parser's open does not wait for one (as the
// writer's does not wait for a reader); a FIFO cannot seek, so it is
// refused at once, and the parser keeps its previous source.
TEST_F(CsvFiles, AFifoIsNeverWaitedForAtTheOpen) {
  const std::string fifo = Path("f.csv");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  Put("s.csv", "a,b\n");
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(30);   // a hang ends the child, not the test run
    CCsvParser p;
    p.Attach(stringEx(Path("s.csv").c_str()), ',', '"', "\n");
    try {
      p.Attach(stringEx(fifo.c_str()), ',', '"', "\n");
      _exit(2);
    } catch (const fileExp&) {
    }
    std::vector<stringEx> row;
    _exit(p.GetNextRow(row) && row.size() == 2 ? 0 : 3);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status)) << "waited at the open (signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
  if (WIFEXITED(status)) {
    EXPECT_EQ(0, WEXITSTATUS(status)) << "2: taken, 3: the previous source lost";
  }
}
