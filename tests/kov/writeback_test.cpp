// Unit tests of the commit of a new content: in place, only into the file
// read, and the file old or new after any failure.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "kov/kov.h"
#include "kov_run_support.h"

// No memory for anyone while a test asks so: the road after a failure must
// need none.
// The bytes held through new, and their peak, count what a road allocates.
namespace {
bool g_noMemory = false;
size_t g_held = 0, g_peak = 0;
}  // namespace
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (g_noMemory) throw std::bad_alloc();
  if (void* p = malloc(n ? n : 1)) {
    g_held += malloc_usable_size(p);
    g_peak = std::max(g_peak, g_held);
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p) g_held -= malloc_usable_size(p);
  free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace {

class Pieces : public Kov::PieceSource {
 public:
  explicit Pieces(std::vector<std::string> parts) : parts_(std::move(parts)) {}
  bool Next(void*& data, size_t& size) override {
    if (i_ == parts_.size()) return false;
    data = &parts_[i_][0];
    size = parts_[i_].size();
    ++i_;
    return true;
  }
  uint64_t Size() const {
    uint64_t n = 0;
    for (const auto& p : parts_) n += p.size();
    return n;
  }

 private:
  std::vector<std::string> parts_;
  size_t i_ = 0;
};

// Its pieces, then a failure: memory running out while the content comes.
class FailingAfter : public Pieces {
 public:
  FailingAfter(std::vector<std::string> parts, size_t n) : Pieces(std::move(parts)), n_(n) {}
  bool Next(void*& data, size_t& size) override {
    if (n_-- == 0) throw std::bad_alloc();
    return Pieces::Next(data, size);
  }

 private:
  size_t n_;
};

// A socket bound at path (it stays after the descriptor is closed).
bool MakeSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return bound;
}

// The message of what call threw, empty when it threw nothing.
std::string MessageOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Vorn::vnExp& e) {
    return e.m_strMsg.c_str();
  }
  return "";
}

class WriteBack : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kov_wb.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    path_ = dir_ + "/f.txt";
  }
  void TearDown() override { (void)system(("rm -rf " + dir_).c_str()); }
  static void Put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string Get(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // The file read for a rewrite, then src committed into it.
  void Commit(Kov::PieceSource& src, uint64_t size, Kov::PutBackErrors* putBack = nullptr) {
    Kov::FileRead file;
    const KovTest::HeldFile held(path_);
    Kov::ReadForRewrite(held.At(), file);
    Kov::PutBackErrors none;
    Kov::TerminationHold hold;
    Kov::Commit(held.At(), file, size, src, putBack ? *putBack : none, hold);
  }
  void Date(const std::string& path) {
    const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), past, 0));
  }
  static time_t MTime(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
  }
  std::string dir_, path_;
};

TEST_F(WriteBack, GrowsAndShrinksInPlace) {
  const struct {
    std::string old;
    std::vector<std::string> parts;
  } cases[] = {
      {"abc", {"x", "", "yyyy", "z"}},
      {std::string(100000, 'a'), {std::string(250000, 'b')}},
      {std::string(100000, 'a'), {"short"}},
      {"abc", {}},
      // equal pages between changed ones, a change across a page's end
      {std::string(3000000, 'a'),
       {std::string(70000, 'a'), "b", std::string(100, 'a'), "c", std::string(2000000, 'a'),
        "dd", std::string(929827, 'a')}},
      {std::string(3000000, 'a'), {std::string(4095, 'a'), "bb", std::string(2999903, 'a')}},
  };
  {
    for (const auto& c : cases) {
      Put(path_, c.old);
      ASSERT_EQ(0, link(path_.c_str(), (dir_ + "/link").c_str()));
      struct stat before, after;
      ASSERT_EQ(0, stat(path_.c_str(), &before));
      Pieces src(c.parts);
      Commit(src, src.Size());
      std::string want;
      for (const auto& p : c.parts) want += p;
      EXPECT_EQ(want, Get(path_));
      EXPECT_EQ(want, Get(dir_ + "/link"));   // the same file, not a new one
      ASSERT_EQ(0, stat(path_.c_str(), &after));
      EXPECT_EQ(before.st_ino, after.st_ino);
      unlink((dir_ + "/link").c_str());
    }
  }
}

// Many pieces: more than one batch of the system call, from the old bytes.
TEST_F(WriteBack, ManyPiecesFromTheOldBytes) {
  std::string old;
  for (int i = 0; i < 5000; ++i) old += "ab";
  Put(path_, old);
  std::vector<std::string> parts;
  std::string want;
  for (int i = 0; i < 5000; ++i) {
    parts.push_back(old.substr(2 * i, 1));
    parts.push_back("XYZ");
    want += old.substr(2 * i, 1) + "XYZ";
  }
  Pieces src(parts);
  Commit(src, src.Size());
  EXPECT_EQ(want, Get(path_));
}

// A content equal to the old one writes no byte, yet the file is written:
// its modification time moves.
TEST_F(WriteBack, NoChangedByteStillMovesTheTime) {
  Put(path_, std::string(200000, 'a'));
  Date(path_);
  Pieces src({std::string(100000, 'a'), std::string(100000, 'a')});
  Commit(src, src.Size());
  EXPECT_EQ(std::string(200000, 'a'), Get(path_));
  EXPECT_GT(MTime(path_), 1000000000);
}

using KovTest::FileSizeLimit;

TEST_F(WriteBack, RefusedWritesLeaveTheFile) {
  // another holder of the lock
  Put(path_, "old");
  const int fd = open(path_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, flock(fd, LOCK_SH));
  Pieces a({"new"});
  EXPECT_THROW(Commit(a, a.Size()), Vorn::vnExp);
  EXPECT_EQ("old", Get(path_));
  close(fd);

  // no room: the file size limit stops the reservation before a byte
  // changes, and the times stay
  Date(path_);
  {
    FileSizeLimit limit(4096);
    Pieces b({std::string(8192, 'n')});
    try {
      Commit(b, b.Size());
      ADD_FAILURE() << "no failure past the size limit";
    } catch (const Vorn::sysfileExp& e) {
      EXPECT_EQ(9u, e.m_nCode);
      EXPECT_NE(std::string::npos, std::string(e.m_strMsg.c_str()).find("failed writing file"));
    }
  }
  EXPECT_EQ("old", Get(path_));
  EXPECT_EQ(1000000000, MTime(path_));

  // only regular files
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
  const int keep = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);   // lets the write side open
  Pieces c({"x"});
  try {
    Kov::FileRead file;
    ASSERT_EQ(0, stat(fifo.c_str(), &file.st));
    Kov::PutBackErrors err;
    Kov::TerminationHold hold;
    Kov::Commit(KovTest::HeldFile(fifo).At(), file, c.Size(), c, err, hold);
    ADD_FAILURE() << "a FIFO was written";
  } catch (const Vorn::sysfileExp& e) {
    EXPECT_EQ(9u, e.m_nCode);
  }
  close(keep);
}

// A failure once bytes changed (memory running out while the content
// comes, a write past the size limit): the changed bytes, the old size and
// times back, the failure goes on, and no put-back failure when every
// changed byte went back.
TEST_F(WriteBack, AFailureOnceBytesChangedPutsTheFileBack) {
  std::string old;
  for (int i = 0; i < 3000; ++i) old += "line " + std::to_string(i) + "\n";
  std::vector<std::string> parts;
  while (old.size() < (5u << 20) / 2) old += old;   // more than one buffer's write
  for (size_t at = 0; at < old.size(); at += 1000) parts.push_back(std::string(1000, 'n'));
  for (size_t n : {size_t(0), size_t(1), size_t(2000), parts.size() - 1}) {
    {
      Put(path_, old);
      Date(path_);
      FailingAfter src(parts, n);
      Kov::PutBackErrors putBack;
      putBack.bytes = putBack.times = -1;   // none yet
      EXPECT_THROW(Commit(src, src.Size() + 5000, &putBack), std::bad_alloc);
      EXPECT_FALSE(putBack.Any()) << putBack.bytes << " " << putBack.times;
      EXPECT_TRUE(old == Get(path_)) << "after " << n << " pieces";
      EXPECT_EQ(1000000000, MTime(path_));
    }
  }
  // a write past the limit after bytes changed below it, the file already
  // larger than the limit: only the changed bytes go back, all below it
  Put(path_, old);
  Date(path_);
  {
    FileSizeLimit limit(8192);
    Pieces src({"changed", old.substr(7, 10000), "x", old.substr(10008)});
    Kov::PutBackErrors putBack;
    EXPECT_THROW(Commit(src, src.Size(), &putBack), Vorn::sysfileExp);
    EXPECT_FALSE(putBack.Any()) << putBack.bytes << " " << putBack.times;
  }
  EXPECT_TRUE(old == Get(path_));
  EXPECT_EQ(1000000000, MTime(path_));
}

// The content's own failure once bytes changed, with no memory left and a
// size limit that the put-back runs into: that failure still comes out,
// and the put-back says what it could not restore.
TEST_F(WriteBack, APutBackThatFailsNeedsNoMemory) {
  struct Failure {};
  class NoRoomAfter : public Pieces {
   public:
    NoRoomAfter(std::vector<std::string> parts, size_t n) : Pieces(std::move(parts)), n_(n) {}
    bool Next(void*& data, size_t& size) override {
      if (n_-- == 0) {
        struct rlimit small;
        getrlimit(RLIMIT_FSIZE, &small);
        small.rlim_cur = 4096;
        setrlimit(RLIMIT_FSIZE, &small);
        g_noMemory = true;
        throw Failure();
      }
      return Pieces::Next(data, size);
    }

   private:
    size_t n_;
  };
  struct rlimit was;
  getrlimit(RLIMIT_FSIZE, &was);
  signal(SIGXFSZ, SIG_IGN);
  const std::string old(3u << 20, 'o');
  Put(path_, old);
  NoRoomAfter src(std::vector<std::string>(old.size() / 1000, std::string(1000, 'n')), 2500);
  Kov::PutBackErrors putBack;
  bool failure = false;
  try {
    Commit(src, old.size() / 1000 * 1000, &putBack);
  } catch (const Failure&) {
    g_noMemory = false;
    failure = true;
  } catch (const std::bad_alloc&) {
    g_noMemory = false;
  }
  g_noMemory = false;
  setrlimit(RLIMIT_FSIZE, &was);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_TRUE(failure) << "the put-back's own need of memory hid the failure";
  EXPECT_EQ(EFBIG, putBack.bytes);
}

// Only into the file read: another one renamed over it, or its bytes
// written meanwhile, is refused before a byte changes. A save in place of
// the same size with its old times put back shows in the change time; one
// whose times did not move at all (whole seconds, a save within the second
// of the read, or a write stamped before the read) only in the bytes.
TEST_F(WriteBack, OnlyIntoTheFileRead) {
  const auto sameSizeTimesBack = [](const std::string& p) {
    struct stat st;
    ASSERT_EQ(0, stat(p.c_str(), &st));
    const int fd = open(p.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(8, pwrite(fd, "THEIR 88", 8, 0));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(0, futimens(fd, times));
    close(fd);
  };
  const struct {
    const char* what;
    std::function<void(const std::string&, Kov::FileRead&)> act;
    const char* theirs;
  } writers[] = {
      {"renamed over",
       [this](const std::string& p, Kov::FileRead&) {
         Put(dir_ + "/new", "other's save");
         ASSERT_EQ(0, rename((dir_ + "/new").c_str(), p.c_str()));
       },
       "other's save"},
      {"written in place", [](const std::string& p, Kov::FileRead&) { Put(p, "other's save"); },
       "other's save"},
      {"removed", [](const std::string& p, Kov::FileRead&) { ASSERT_EQ(0, unlink(p.c_str())); },
       nullptr},
      {"replaced by a socket",
       [](const std::string& p, Kov::FileRead&) {
         ASSERT_EQ(0, unlink(p.c_str()));
         ASSERT_TRUE(MakeSocket(p));
       },
       nullptr},
      {"same size in place, times put back",
       [&](const std::string& p, Kov::FileRead&) { sameSizeTimesBack(p); }, "THEIR 88"},
      {"same size in place, no time moved",
       [&](const std::string& p, Kov::FileRead& file) {
         sameSizeTimesBack(p);
         struct stat now;
         ASSERT_EQ(0, stat(p.c_str(), &now));
         file.st.st_ctim = now.st_ctim;   // as a file system with coarse times shows it
       },
       "THEIR 88"},
  };
  for (const auto& w : writers) {
    Put(path_, "old text");
    Kov::FileRead file;
    const KovTest::HeldFile held(path_);
    Kov::ReadForRewrite(held.At(), file);
    w.act(path_, file);
    Pieces src({"new text"});
    Kov::PutBackErrors err;
    Kov::TerminationHold hold;
    const std::string msg =
        MessageOf([&] { Kov::Commit(held.At(), file, src.Size(), src, err, hold); });
    EXPECT_NE(std::string::npos, msg.find("replaced or changed while it was read"))
        << w.what << ": " << msg;
    struct stat st;
    if (w.theirs) EXPECT_EQ(w.theirs, Get(path_)) << w.what;
    else EXPECT_TRUE(lstat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) << "made again";
    (void)unlink(path_.c_str());
  }
}

// An open refused says the plain cause, as an open of the path says it: a
// refusal of rights is no unexpected error, and a socket, which takes no
// open, is refused as a special file, as a FIFO is.
TEST_F(WriteBack, AnOpenRefusedSaysThePlainCause) {
  const std::string sock = dir_ + "/s.txt";
  ASSERT_TRUE(MakeSocket(sock));
  Kov::FileRead file;
  std::string msg = MessageOf([&] { Kov::ReadForRewrite(KovTest::HeldFile(sock).At(), file); });
  EXPECT_NE(std::string::npos, msg.find("not a regular file: only regular files are read whole"))
      << msg;

  if (geteuid() == 0) GTEST_SKIP() << "root's opens are not refused for want of rights";
  const char rights[] = "error desc = permission denied or confilct flags compination";
  Put(path_, "old");
  ASSERT_EQ(0, chmod(path_.c_str(), 0));
  msg = MessageOf([&] { Kov::ReadForRewrite(KovTest::HeldFile(path_).At(), file); });
  EXPECT_NE(std::string::npos, msg.find(rights)) << msg;
  EXPECT_NE(std::string::npos, msg.find("error code = 13")) << msg;

  ASSERT_EQ(0, chmod(path_.c_str(), 0444));
  Pieces src({"new"});
  msg = MessageOf([&] { Commit(src, src.Size()); });
  EXPECT_NE(std::string::npos, msg.find(rights)) << msg;
  EXPECT_EQ("old", Get(path_));
}

// Past its bound in memory, or told to expect more, a stage goes on in an
// unlinked file: the same bytes come back, in pieces that do not outlive the
// next.
TEST(Stage, SpillsToAnUnlinkedFileAndReadsBack) {
  char tmpl[] = "/tmp/kov_stage.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  const std::string dir = tmpl;
  const struct {
    size_t total, expect;
  } cases[] = {{1000, 1000}, {1000, 0}, {size_t(20) << 20, 0}, {1000, size_t(20) << 20},
               {size_t(20) << 20, size_t(20) << 20}};
  for (const auto& c : cases) {
    const size_t total = c.total;
    const KovTest::HeldFile held(dir + "/f.txt");
    Kov::Stage stage(held.At(), c.expect);
    std::string want;
    std::string piece;
    for (size_t i = 0; want.size() < total; ++i) {
      piece.assign(1 + (i * 7919) % 300000, static_cast<char>('a' + i % 26));
      stage.Append(piece.data(), piece.size());
      want += piece;
    }
    EXPECT_EQ(want.size(), stage.Size());
    for (int round = 0; round < 2; ++round) {
      stage.Rewind();
      std::string got;
      void* data;
      size_t size;
      while (stage.Next(data, size)) got.append(static_cast<char*>(data), size);
      EXPECT_TRUE(got == want) << total << " bytes";
    }
    EXPECT_EQ(total > (16u << 20) || c.expect > (16u << 20), stage.Spilled()) << total;
  }
  EXPECT_EQ(0, system(("test -z \"$(ls -A " + dir + ")\"").c_str())) << "a staged file was left";
  rmdir(dir.c_str());
}

// A place that takes no file is passed over: with the target's folder gone
// and TMPDIR naming none, the stage lies in /tmp.
TEST(Stage, PassesOverPlacesThatTakeNoFile) {
  const char* was = getenv("TMPDIR");
  const std::string keep = was ? was : "";
  setenv("TMPDIR", "/nonexistent-kov-test/tmp", 1);
  {
    const KovTest::HeldFile held("/nonexistent-kov-test/dir/f.txt");
    Kov::Stage stage(held.At(), size_t(20) << 20);
    const std::string piece(1 << 20, 'p');
    for (int i = 0; i < 20; ++i) stage.Append(piece.data(), piece.size());
    EXPECT_TRUE(stage.Spilled());
    stage.Rewind();
    uint64_t got = 0;
    void* data;
    size_t size;
    while (stage.Next(data, size)) got += size;
    EXPECT_EQ(uint64_t(20) << 20, got);
  }
  if (was) setenv("TMPDIR", keep.c_str(), 1);
  else unsetenv("TMPDIR");
}

// Where no place takes a file, the stage holds the content in memory within
// its bound (a quarter of the expected size and 48 MiB), allocated once: it
// never doubles past it. Counted through new; no file can be opened.
TEST(Stage, InMemoryStaysWithinItsBound) {
  const uint64_t expect = uint64_t(64) << 20, bound = expect / 4 + (uint64_t(48) << 20);
  const std::string piece(1 << 20, 'p');
  size_t before = 0, peak = 0;
  {
    struct rlimit was, none;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &was));
    const int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    none = was;
    none.rlim_cur = static_cast<rlim_t>(lowest);   // no descriptor left to open
    const KovTest::HeldFile held("/tmp/f.txt");
    Kov::Stage stage(held.At(), expect);
    before = g_held;
    g_peak = g_held;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &none));
    for (uint64_t n = 0; n + piece.size() <= bound; n += piece.size())
      stage.Append(piece.data(), piece.size());
    setrlimit(RLIMIT_NOFILE, &was);
    peak = g_peak;
    EXPECT_FALSE(stage.Spilled());
    EXPECT_THROW(stage.Append(piece.data(), piece.size()), Vorn::sysfileExp) << "past the bound";
  }
  EXPECT_LE(peak - before, bound + (uint64_t(1) << 20)) << "bytes held at the peak";
}

}  // namespace
