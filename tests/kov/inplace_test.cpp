// Unit tests of the one-pass rewrite of a UTF-8 file (a plain find): every
// byte, report and exit code as the whole-file road gives them, with reads
// small enough that matches, characters and marks fall across the cuts,
// and the old bytes back after a failure found once writing began.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kov/kov.h"
#include "kov_run_support.h"

namespace {

using KovTest::Get;
using KovTest::Outcome;
using KovTest::Put;

class OnePass : public KovTest::FileRun {
 protected:
  // One run over a file holding bytes, read bytesPerRead at a time (0: the
  // whole-file road); limit: a file size limit during the run.
  Outcome RunOn(const std::string& bytes, std::vector<std::string> args, size_t bytesPerRead,
                rlim_t limit = 0) {
    for (const char* a : {"-encin:UTF-8", "-encout:utf-8", "-encarg:UTF-8"}) args.push_back(a);
    return Run(bytes, args, [bytesPerRead, limit](Kov::Settings& s) {
      s.passBytes = bytesPerRead;
      if (!limit) return Kov::Run(s);
      KovTest::FileSizeLimit l(limit);
      return Kov::Run(s);
    });
  }

  // The same outcome for every read size as on the whole-file road.
  void Same(const std::string& bytes, const std::vector<std::string>& args,
            const std::string& what, rlim_t limit = 0) {
    const Outcome whole = RunOn(bytes, args, 0, limit);
    for (size_t n : {1, 2, 3, 4, 5, 7, 16, 64, 1 << 20}) {
      EXPECT_EQ(whole, RunOn(bytes, args, n, limit)) << what << ", reads of " << n;
      if (HasFailure()) return;
    }
  }
};

// Left to right, none overlapping: the plain find's rule, on bytes.
std::string Replaced(const std::string& text, const std::string& find, const std::string& repl) {
  std::string out;
  size_t at = 0;
  for (size_t m; (m = text.find(find, at)) != std::string::npos; at = m + find.size())
    out += text.substr(at, m - at) + repl;
  return out + text.substr(at);
}

// The leftmost match, as a plain search finds it: finds of every length
// around the sixteen places compared at a time, in texts of two letters.
TEST(FindIn, TheFirstMatchLikeAPlainSearch) {
  std::mt19937 rng(5);
  for (int round = 0; round < 3000; ++round) {
    std::string text(rng() % 80, 'a'), find(1 + rng() % 20, 'a');
    for (auto& c : text) c = "ab"[rng() % 2];
    for (auto& c : find) c = "ab"[rng() % 4 == 0];
    const Vorn::stringEx f(find.c_str());
    for (size_t from = 0; from <= text.size(); from += 1 + rng() % 7) {
      const char* got = Kov::FindIn(text.data() + from, text.data() + text.size(), f);
      const size_t want = text.find(find, from);
      ASSERT_EQ(want, got ? static_cast<size_t>(got - text.data()) : std::string::npos)
          << "[" << find << "] in [" << text << "] from " << from;
    }
  }
}

TEST_F(OnePass, RandomTextsAsTheWholeFileRoad) {
  // ASCII, Cyrillic, a 4-byte character, and the find texts' own letters
  const std::vector<std::string> alphabet = {"a", "b", " ", "\n", "\xd0\xbc", "\xd0\xb8",
                                             "\xf0\x9f\x98\x80", "o", "f"};
  const struct {
    const char* find;
    const char* repl;
  } finds[] = {
      {"aa", "b"},                       // overlap candidates, shrinks
      {"a", "\xf0\x9f\x98\x80xyz"},      // grows, dense
      {"fo", "of"},                      // the same length
      {"\xd0\xbc\xd0\xb8", "a"},         // Cyrillic to ASCII
      {"\xf0\x9f\x98\x80", "\xd0\xbc"},  // 4 bytes to 2
      {"b a", ""},                       // to nothing
  };
  std::mt19937 rng(17);
  for (int round = 0; round < 40; ++round) {
    std::string text;
    const int chars = static_cast<int>(rng() % 120);
    for (int i = 0; i < chars; ++i) text += alphabet[rng() % alphabet.size()];
    const bool mark = rng() % 3 == 0;
    const std::string bytes = (mark ? "\xef\xbb\xbf" : "") + text;
    for (const auto& f : finds) {
      for (bool unisign : {false, true}) {
        std::vector<std::string> args = {std::string("-f:") + f.find, std::string("-t:") + f.repl,
                                         "-frc", "-trc"};
        if (unisign) args.push_back("-unisign");
        const std::string what = "text [" + bytes + "] " + args[0] + " " + args[1] +
                                 (unisign ? " -unisign" : "");
        Same(bytes, args, what);
        if (HasFailure()) return;
        // and what the rule itself gives
        const std::string want = Replaced(text, f.find, f.repl);
        const Outcome o = RunOn(bytes, args, 3);
        if (want != text)
          EXPECT_EQ((unisign ? "\xef\xbb\xbf" : "") + want, o.file) << what;
        else
          EXPECT_EQ(bytes, o.file) << what;
        if (HasFailure()) return;
      }
    }
  }
}

TEST_F(OnePass, KeepsTheInodeAndItsLinks) {
  const std::string other = dir_ + "/link";
  Put(path_, "one foo two foo");
  ASSERT_EQ(0, link(path_.c_str(), other.c_str()));
  struct stat before, after;
  ASSERT_EQ(0, stat(path_.c_str(), &before));
  const Outcome o = RunOn("one foo two foo", {"-f:foo", "-t:barbar"}, 4);
  EXPECT_EQ(0, o.rc);
  EXPECT_EQ("one barbar two barbar", Get(other));
  ASSERT_EQ(0, stat(path_.c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino);
}

// Bytes that are not UTF-8, found after many matches were written: the old
// bytes go back and the file takes the whole-file road, its reports as ever.
TEST_F(OnePass, NotUtf8AfterWritesBeganPutsTheFileBack) {
  std::string many;
  for (int i = 0; i < 300; ++i) many += i % 7 ? "foo \xd0\xbc " : "foofoo\n";
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a stray byte", many + "\xff" + many},
      {"a continuation byte alone", many + "\x80 foo"},
      {"five continuation bytes", many + "\xf0\x80\x80\x80\x80 foo"},
      {"an overlong form", many + "\xc0\xaf foo"},
      {"a surrogate", many + "\xed\xa0\x80 foo"},
      {"a character cut at the end", many + "\xe2\x82"},
      {"a mark and a stray byte", "\xef\xbb\xbf" + many + "\xfe"},
      // gaps past what the record's short entry holds, between runs of equal ones
      {"matches far apart", "foo" + std::string(40000, 'x') + "foo" + std::string(70000, 'y') +
                                many + "foo" + std::string(32767, 'z') + "foo\xff"},
  };
  for (const auto& c : cases) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-f:foo", "-t:bar"}, {"-f:foo", "-t:b"}, {"-f:foo", "-t:foofoo", "-frc"},
             {"-f:foo", "-t:\xd0\xbc", "-unisign"}, {"-f:foo", "-t:b", "-errstop"}}) {
      const Outcome whole = RunOn(c.bytes, args, 0);
      EXPECT_EQ(c.bytes, whole.file) << c.what;
      EXPECT_FALSE(whole.touched) << c.what;
      for (size_t n : {1, 5, 64, 1000}) {
        EXPECT_EQ(whole, RunOn(c.bytes, args, n)) << c.what << " " << args[1] << ", reads of " << n;
        if (HasFailure()) return;
      }
    }
  }
}

// Room refused once writing began (past a file size limit): the old bytes
// and times back, reported as the whole-file road reports its refusal.
TEST_F(OnePass, RoomRefusedLatePutsTheFileBack) {
  std::string text;
  for (int i = 0; i < 500; ++i) text += i % 3 ? "ab \xd0\xbc " : "ab\n";
  // over the limit only once the first bytes were written
  for (const std::string& head :
       {std::string(), std::string("\xef\xbb\xbf"), std::string(1000, 'x')}) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-f:ab", "-t:ababab", "-trc"},
             {"-f:ab", "-t:\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80", "-unisign"}}) {
      const std::string bytes = head + text;
      const Outcome whole = RunOn(bytes, args, 0, 4096);
      EXPECT_EQ(bytes, whole.file);
      EXPECT_NE(std::string::npos, whole.err.find("[ERROR] can't write to file: "));
      for (size_t n : {1, 2, 3, 7, 100, 1000}) {
        Outcome o = RunOn(bytes, args, n, 4096);
        EXPECT_FALSE(o.touched) << "the old times back";
        o.touched = whole.touched;
        EXPECT_EQ(whole, o) << args[1] << ", reads of " << n;
        if (HasFailure()) return;
      }
    }
  }
}

// The file read is the one written: a file renamed over it meanwhile is
// refused as a write failure and left as it is; a missing one is not made.
TEST_F(OnePass, AReplacedFileIsNotWritten) {
  Put(path_, "old foo");
  struct stat st;
  ASSERT_EQ(0, stat(path_.c_str(), &st));
  Put(dir_ + "/new", "new foo");
  ASSERT_EQ(0, rename((dir_ + "/new").c_str(), path_.c_str()));
  try {
    Kov::FileSink sink(path_.c_str(), st);
    ADD_FAILURE() << "another file opened for writing";
  } catch (const Vorn::sysfileExp& e) {
    EXPECT_EQ(9u, e.m_nCode);
    EXPECT_NE(std::string::npos, std::string(e.m_strMsg.c_str()).find("replaced"));
  }
  EXPECT_EQ("new foo", Get(path_));
  ASSERT_EQ(0, unlink(path_.c_str()));
  EXPECT_THROW(Kov::FileSink(path_.c_str(), st), Vorn::sysfileExp);
  EXPECT_NE(0, access(path_.c_str(), F_OK));
}

// A file with no match is never opened for writing, however large.
TEST_F(OnePass, NoMatchNeverOpensTheFileForWriting) {
  std::string big;
  for (int i = 0; big.size() < (12u << 20); ++i) big += "lorem ipsum \xd0\xbc\xd0\xb8\xd1\x80 fo o\n";
  Put(path_, big);
  const int in = inotify_init1(IN_NONBLOCK);
  ASSERT_GE(in, 0);
  ASSERT_GE(inotify_add_watch(in, path_.c_str(), IN_CLOSE_WRITE | IN_MODIFY), 0);
  const Outcome o = RunOn(big, {"-f:foo", "-t:bar", "-trc"}, 1 << 20);
  EXPECT_EQ(1, o.rc);
  EXPECT_FALSE(o.touched);
  EXPECT_EQ(big.size(), o.file.size());
  // RunOn wrote the file itself first: one close after writing, no more
  char events[4096];
  int closes = 0;
  for (ssize_t n; (n = read(in, events, sizeof(events))) > 0;) {
    for (char* p = events; p < events + n;) {
      const struct inotify_event* e = reinterpret_cast<struct inotify_event*>(p);
      if (e->mask & IN_CLOSE_WRITE) ++closes;
      p += sizeof(struct inotify_event) + e->len;
    }
  }
  close(in);
  EXPECT_EQ(1, closes);
}

// The bytes in memory stay a few buffers, whatever the file's size (the
// peak resident size, reset before the run). Not under the sanitizers:
// they keep freed memory in quarantine.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
TEST_F(OnePass, DISABLED_PeakMemoryStaysSmall) {}
#else
long StatusKiB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.compare(0, strlen(field), field) == 0) return atol(line.c_str() + strlen(field) + 1);
  return -1;
}

TEST_F(OnePass, PeakMemoryStaysSmall) {
  {
    std::ofstream f(path_, std::ios::binary);
    std::string block;
    for (int i = 0; block.size() < (1u << 20); ++i) block += "foo bar \xd0\xbc\xd0\xb8\xd1\x80 foo\n";
    for (int i = 0; i < 64; ++i) f << block;
  }
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";   // the peak resident size starts again from here
  clear.close();
  if (!clear || StatusKiB("VmHWM:") < 0) GTEST_SKIP() << "the peak resident size cannot be reset here";
  const long before = StatusKiB("VmRSS:");
  for (const auto& road : {std::make_pair("-f:foo", "-t:baz"), std::make_pair("-f:baz", "-t:b")}) {
    std::vector<std::string> args = {"kov", path_, road.first, road.second, "-encin:UTF-8",
                                     "-encout:UTF-8", "-encarg:UTF-8"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    Kov::Settings s;
    int rc = 0;
    ASSERT_TRUE(Kov::ParseSettings(static_cast<int>(args.size()), argv.data(), s, rc));
    EXPECT_EQ(0, Kov::Run(s));
  }
  const long grew = StatusKiB("VmHWM:") - before;
  EXPECT_LT(grew, 16 * 1024) << "KiB over the resident size before the run";
}
#endif

}  // namespace
