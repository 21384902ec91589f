// Unit tests of the write-back from pieces.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kov/kov.h"
#include "kov_run_support.h"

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
  };
  for (const auto& c : cases) {
    Put(path_, c.old);
    ASSERT_EQ(0, link(path_.c_str(), (dir_ + "/link").c_str()));
    struct stat before, after;
    ASSERT_EQ(0, stat(path_.c_str(), &before));
    Pieces src(c.parts);
    Kov::WritePieces(path_.c_str(), src.Size(), src);
    std::string want;
    for (const auto& p : c.parts) want += p;
    EXPECT_EQ(want, Get(path_));
    EXPECT_EQ(want, Get(dir_ + "/link"));   // the same file, not a new one
    ASSERT_EQ(0, stat(path_.c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    unlink((dir_ + "/link").c_str());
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
  Kov::WritePieces(path_.c_str(), src.Size(), src);
  EXPECT_EQ(want, Get(path_));
}

using KovTest::FileSizeLimit;

TEST_F(WriteBack, RefusedWritesLeaveTheFile) {
  // another holder of the lock
  Put(path_, "old");
  const int fd = open(path_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, flock(fd, LOCK_SH));
  Pieces a({"new"});
  EXPECT_THROW(Kov::WritePieces(path_.c_str(), a.Size(), a), Vorn::vnExp);
  EXPECT_EQ("old", Get(path_));
  close(fd);

  // no room: the file size limit stops the reservation before a byte changes
  {
    FileSizeLimit limit(4096);
    Pieces b({std::string(8192, 'n')});
    try {
      Kov::WritePieces(path_.c_str(), b.Size(), b);
      ADD_FAILURE() << "no failure past the size limit";
    } catch (const Vorn::sysfileExp& e) {
      EXPECT_EQ(9u, e.m_nCode);
      EXPECT_NE(std::string::npos, std::string(e.m_strMsg.c_str()).find("failed writing file"));
    }
  }
  EXPECT_EQ("old", Get(path_));

  // only regular files
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
  const int keep = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);   // lets the write side open
  Pieces c({"x"});
  try {
    Kov::WritePieces(fifo.c_str(), c.Size(), c);
    ADD_FAILURE() << "a FIFO was written";
  } catch (const Vorn::sysfileExp& e) {
    EXPECT_EQ(9u, e.m_nCode);
  }
  close(keep);
}

TEST_F(WriteBack, ASinkRefusedRoomLaterPutsTheOldBytesBack) {
  const std::string old(3000, 'o');
  Put(path_, old);
  struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path_.c_str(), past, 0));
  const Vorn::byteEx oldBytes(reinterpret_cast<const unsigned char*>(old.data()), old.size());
  {
    FileSizeLimit limit(4096);
    try {
      Kov::FileSink sink(path_.c_str(), &oldBytes);
      sink.Write(std::string(3000, 'n').data(), 3000);   // over the old bytes
      sink.Write(std::string(3000, 'n').data(), 3000);   // past the limit
      ADD_FAILURE() << "no failure past the size limit";
    } catch (const Vorn::sysfileExp& e) {
      EXPECT_EQ(9u, e.m_nCode);
    }
  }
  EXPECT_EQ(old, Get(path_));
  struct stat st;
  ASSERT_EQ(0, stat(path_.c_str(), &st));
  EXPECT_EQ(1000000000, st.st_mtime);

  // written whole and cut to its end
  {
    Kov::FileSink sink(path_.c_str(), &oldBytes);
    sink.Write("ab", 2);
    sink.Write("", 0);
    sink.Write("c", 1);
    sink.Finish();
  }
  EXPECT_EQ("abc", Get(path_));
}

}  // namespace
