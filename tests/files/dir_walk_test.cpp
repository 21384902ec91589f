// Tree walks through held folder descriptors, and the tree operations built
// on them: a folder swapped for a link during a walk, descriptors running
// out, deep trees, a copy cut short.
#include "files_helpers.h"
#include "files/dir_impl.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace Vorn;
using vnft::CatchExp;
using vnft::S;

namespace {

// A pause the test holds in a walk: action runs once, at the first step of
// that name whose path ends with "/" + at.
struct Gate {
  std::string step, at;
  std::function<void()> action;
  bool done = false;
};
Gate* g_gate = nullptr;

void AtStep(const char* step, const stringEx& path) {
  Gate* g = g_gate;
  if (!g || g->done || g->step != step) return;
  const std::string p = S(path), tail = "/" + g->at;
  if (p.size() < tail.size() || p.compare(p.size() - tail.size(), tail.size(), tail) != 0) return;
  g->done = true;
  g->action();
}

class Walks : public vnft::TempDir {
 protected:
  void TearDown() override {
    IMPL::g_pfnTreeStep = nullptr;
    g_gate = nullptr;
    vnft::TempDir::TearDown();
  }
  stringEx P(const std::string& rel) const { return stringEx(Path(rel).c_str()); }
  void Dir(const std::string& rel, mode_t mode = 0755) const {
    ASSERT_EQ(mkdir(Path(rel).c_str(), mode), 0) << rel;
    ASSERT_EQ(chmod(Path(rel).c_str(), mode), 0) << rel;
  }
  bool Exists(const std::string& rel) const {
    struct stat st;
    return lstat(Path(rel).c_str(), &st) == 0;
  }
  mode_t Mode(const std::string& rel) const {
    struct stat st;
    return lstat(Path(rel).c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
  }
  // The names directly in rel that start with prefix.
  std::vector<std::string> Named(const std::string& rel, const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& n : Tree(rel))
      if (n.compare(0, prefix.size(), prefix) == 0 && n.find('/') >= n.size() - 1) out.push_back(n);
    return out;
  }
  void Hold(Gate& gate) {
    g_gate = &gate;
    IMPL::g_pfnTreeStep = AtStep;
  }
  // A chain of depth folders top/d/d/..., each made relative to its parent
  // (no path grows with the depth); with files, a file f beside each "d".
  void Chain(const std::string& top, int depth, bool files) const {
    Dir(top);
    int fd = open(Path(top).c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < depth; ++i) {
      if (files) {
        const int f = openat(fd, "f", O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(f, 0);
        close(f);
      }
      ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
      const int sub = openat(fd, "d", O_RDONLY | O_DIRECTORY);
      close(fd);
      ASSERT_GE(sub, 0);
      fd = sub;
    }
    close(fd);
  }
};

typedef std::vector<std::string> L;

// Another user's folder S/d in a tree the caller works on: while the walk
// is in it (its listing read, or only its status judged), she renames it
// away and puts a link to the caller's private folder V in its place.
// Nothing of V is removed, moved or copied: the walk acts on the folder it
// holds, and a folder that is a link when it is opened is refused.
TEST_F(Walks, AFolderSwappedForALinkDuringTheWalkLeadsNowhere) {
  struct Row {
    const char* op;
    const char* step;
  } rows[] = {{"remove", "listed"}, {"remove", "judged"}, {"move", "listed"},
              {"move", "judged"},   {"copy", "listed"},   {"copy", "judged"}};
  int i = 0;
  for (const Row& r : rows) {
    const std::string n = std::to_string(i++), s = "S" + n, v = "V" + n, t = "T" + n;
    SCOPED_TRACE(std::string(r.op) + " at " + r.step);
    Dir(s);
    Dir(s + "/d");
    Put(s + "/top", "T");
    for (const char* f : {"a", "b", "c"}) Put(s + "/d/" + f, "hers");
    Dir(v, 0700);
    for (const char* f : {"a", "b", "c"}) Put(v + "/" + f, "private");
    Gate gate;
    gate.step = r.step;
    gate.at = "d";
    gate.action = [&] {
      ASSERT_EQ(rename(Path(s + "/d").c_str(), Path(s + "/away").c_str()), 0);
      ASSERT_EQ(symlink(Path(v).c_str(), Path(s + "/d").c_str()), 0);
    };
    Hold(gate);
    try {
      if (r.op[0] == 'r')
        CDir::RemoveDir(P(s), true, true);
      else if (r.op[0] == 'm')
        CDir::TransferDir(P(s), P(t));
      else
        CDir::DuplicateDir(P(s), P(t), false, true, true, false);
    } catch (const dirExp&) {
      // refused part-way is fine; the checks below are what matter
    }
    IMPL::g_pfnTreeStep = nullptr;
    EXPECT_TRUE(gate.done);
    EXPECT_EQ(L({"a", "b", "c"}), Tree(v));
    for (const char* f : {"a", "b", "c"}) EXPECT_EQ("private", Get(v + "/" + f));
    EXPECT_EQ(0700u, Mode(v));
    // none of V's files went into the target
    for (const std::string& e : Tree(t)) {
      if (e.back() != '/') {
        EXPECT_EQ(std::string::npos, Get(t + "/" + e).find("private")) << e;
      }
    }
  }
}

// A symbolic link in a tree that another user owns is never followed by a
// copy (nor, under TreeLinks::kTrusted, by a walk): what it points to stays
// out of the copy. The caller's own link is followed as before.
TEST_F(Walks, AnotherUsersLinkIsNotFollowedTheCallersOwnIs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a link to another user";
  Dir("S");
  Dir("V", 0700);
  Put("V/secret", "private");
  Put("S/f", "F");
  ASSERT_EQ(symlink(Path("V").c_str(), Path("S/hers").c_str()), 0);
  ASSERT_EQ(symlink(Path("V/secret").c_str(), Path("S/hersfile").c_str()), 0);
  ASSERT_EQ(lchown(Path("S/hers").c_str(), 65534, 65534), 0);
  ASSERT_EQ(lchown(Path("S/hersfile").c_str(), 65534, 65534), 0);
  ASSERT_EQ(symlink(Path("V").c_str(), Path("S/mine").c_str()), 0);
  CDir::DuplicateDir(P("S"), P("T"), false, true, true, false);
  EXPECT_EQ(L({"f", "mine/", "mine/secret"}), Tree("T"));

  struct Seen : CTreeVisitor {
    std::vector<std::string> entries;
    void OnEntry(const CTreeEntry& e) override {
      entries.push_back(std::string(e.m_pszName) + (e.m_bFollowed ? "+" : "") +
                        (S_ISLNK(e.m_lst.st_mode) ? "@" : ""));
    }
    bool OnEnter(const CTreeEntry& e, int fd) override {
      entries.push_back(std::string(e.m_pszName) + (e.m_bFollowed ? "+/" : "/"));
      return fd >= 0;
    }
  } seen;
  CTreeWalkOptions o;
  o.m_links = TreeLinks::kTrusted;
  CTreeWalk::Walk(P("S"), seen, o);
  std::sort(seen.entries.begin(), seen.entries.end());
  EXPECT_EQ(L({"f", "hers@", "hersfile@", "mine+/", "secret"}), seen.entries);
  // Opening: her link is refused, the caller's followed by its own text.
  const int dir = open(Path("S").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  EXPECT_EQ(-1, CTreeWalk::OpenAt(dir, "hersfile", O_RDONLY, TreeLinks::kTrusted));
  EXPECT_EQ(ELOOP, errno);
  const int fd = CTreeWalk::OpenAt(dir, "mine", O_RDONLY | O_DIRECTORY, TreeLinks::kTrusted);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  close(dir);
}

// The caller's link whose text leads through a link of another user's (at
// its end, or on its way) is not followed either: she could point hers
// anywhere. The walk gives it as a link, a copy leaves it out, and OpenAt
// refuses it; a text through the caller's own link is followed.
TEST_F(Walks, TheCallersLinkThroughAnotherUsersIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a link to another user";
  Dir("S");
  Dir("V", 0700);
  Put("V/secret", "private");
  Dir("S/rel");
  Put("S/rel/x", "X");
  ASSERT_EQ(symlink(Path("V").c_str(), Path("S/hers").c_str()), 0);
  ASSERT_EQ(symlink(Path("V/secret").c_str(), Path("S/hersfile").c_str()), 0);
  ASSERT_EQ(lchown(Path("S/hers").c_str(), 65534, 65534), 0);
  ASSERT_EQ(lchown(Path("S/hersfile").c_str(), 65534, 65534), 0);
  // the caller's: to her links, along one, along its own
  const std::pair<const char*, const char*> mine[] = {
      {"rel", "S/own"},           {"hers", "S/to-hers"},  {"hersfile", "S/to-hersfile"},
      {"hers/secret", "S/to-secret"}, {"own/x", "S/to-x"}};
  for (const auto& l : mine) ASSERT_EQ(symlink(l.first, Path(l.second).c_str()), 0) << l.second;
  CDir::DuplicateDir(P("S"), P("T"), false, true, true, false);
  for (const char* n : {"T/to-hers", "T/to-hersfile", "T/to-secret"}) EXPECT_FALSE(Exists(n)) << n;
  EXPECT_EQ("X", Get("T/to-x"));

  struct Seen : CTreeVisitor {
    std::vector<std::string> entries;
    void OnEntry(const CTreeEntry& e) override {
      entries.push_back(std::string(e.m_pszName) + (e.m_bFollowed ? "+" : "") +
                        (S_ISLNK(e.m_lst.st_mode) ? "@" : ""));
    }
    bool OnEnter(const CTreeEntry& e, int) override {
      entries.push_back(std::string(e.m_pszName) + (e.m_bFollowed ? "+/" : "/"));
      return false;
    }
  } seen;
  CTreeWalkOptions o;
  o.m_links = TreeLinks::kTrusted;
  CTreeWalk::Walk(P("S"), seen, o);
  std::sort(seen.entries.begin(), seen.entries.end());
  EXPECT_EQ(L({"hers@", "hersfile@", "own+/", "rel/", "to-hers@", "to-hersfile@", "to-secret@",
               "to-x+@"}),
            seen.entries);
  const int dir = open(Path("S").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  for (const char* l : {"to-hersfile", "to-secret"}) {
    errno = 0;
    EXPECT_EQ(-1, CTreeWalk::OpenAt(dir, l, O_RDONLY, TreeLinks::kTrusted)) << l;
    EXPECT_EQ(ELOOP, errno) << l;
  }
  const int fd = CTreeWalk::OpenAt(dir, "to-x", O_RDONLY, TreeLinks::kTrusted);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  close(dir);
}

// A file swapped after it was judged is not what OpenAt opens; a folder
// found again by its path must be the folder listed.
TEST_F(Walks, OpensCheckTheObjectJudged) {
  Dir("S");
  Put("S/f", "F");
  Put("S/g", "G");
  const int dir = open(Path("S").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  struct stat f, s;
  ASSERT_EQ(fstatat(dir, "f", &f, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_EQ(fstat(dir, &s), 0);
  ASSERT_EQ(rename(Path("S/g").c_str(), Path("S/f").c_str()), 0);
  EXPECT_EQ(-1, CTreeWalk::OpenAt(dir, "f", O_RDONLY, TreeLinks::kNone, &f));
  EXPECT_EQ(ESTALE, errno);
  ASSERT_EQ(symlink("g", Path("S/l").c_str()), 0);
  EXPECT_EQ(-1, CTreeWalk::OpenAt(dir, "l", O_RDONLY, TreeLinks::kNone));
  EXPECT_EQ(ELOOP, errno);
  close(dir);
  int again = CTreeWalk::OpenFolderAgain(P("S"), s.st_dev, s.st_ino);
  EXPECT_GE(again, 0);
  if (again >= 0) close(again);
  ASSERT_EQ(rename(Path("S").c_str(), Path("S2").c_str()), 0);
  Dir("S");
  EXPECT_EQ(-1, CTreeWalk::OpenFolderAgain(P("S"), s.st_dev, s.st_ino));
  EXPECT_EQ(ESTALE, errno);
}

// Runs body in a child that has only spare descriptors left free: the
// others are taken up to a bound set near the ones open. Its exit status
// (-1 when it did not exit).
int WithSpareDescriptors(int spare, const std::function<int()>& body) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int high = 2;
    if (DIR* d = opendir("/proc/self/fd")) {
      while (struct dirent* e = readdir(d)) high = std::max(high, atoi(e->d_name));
      closedir(d);
    }
    const struct rlimit lim = {rlim_t(high + 64 + spare), rlim_t(high + 64 + spare)};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(98);
    std::vector<int> taken;
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
    if (errno != EMFILE || taken.size() < size_t(spare)) _exit(98);
    for (int i = 0; i < spare; ++i) close(taken[taken.size() - 1 - size_t(i)]);
    _exit(body());
  }
  int st = 0;
  if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

// With the descriptors nearly used up, a copy, a move, a removal and a
// listing either do the whole tree or fail: none returns having done part.
TEST_F(Walks, RunningOutOfDescriptorsFailsTheCall) {
  if (vntest::kSanitized)
    GTEST_SKIP() << "the sanitizers' own checks (a type check opens a pipe) need descriptors "
                    "the bound refuses";
  Dir("S");
  std::string rel = "S";
  for (int depth = 0; depth < 4; ++depth) {
    for (const char* f : {"x", "y"}) Put(rel + "/" + f, "F");
    rel += "/d";
    Dir(rel);
  }
  const L whole = Tree("S");
  int partial = 0, failed = 0;
  for (int spare = 0; spare < 24; ++spare) {
    const std::string n = std::to_string(spare);
    const int rc = WithSpareDescriptors(spare, [&] {
      // 10: threw; 20: did all of it; 30: returned having done part
      try {
        std::vector<stringEx> files;
        CDir dir;
        dir.Open(P("S"));
        stringEx pattern("*");
        dir.GetAllFiles(files, pattern, true, true, false);
        if (files.size() != 8) return 30;
        CDir::DuplicateDir(P("S"), P("C" + n), false, true, true, false);
        if (Tree("C" + n) != whole) return 30;
        CDir::TransferDir(P("C" + n), P("M" + n));
        if (Tree("M" + n) != whole || Exists("C" + n)) return 30;
        CDir::RemoveDir(P("M" + n), true, true);
        return Exists("M" + n) ? 30 : 20;
      } catch (const dirExp&) {
        return 10;
      }
    });
    ASSERT_NE(rc, 98) << "cannot bound the descriptors";
    EXPECT_NE(rc, 30) << spare << " spare descriptors";
    partial += rc == 30;
    failed += rc == 10;
  }
  EXPECT_EQ(0, partial);
  EXPECT_GT(failed, 0);  // the bound was felt
}

// A copy follows a chain of the caller's links, one descriptor a step: one
// that cannot be followed for want of descriptors fails the copy, and is
// never taken for a link that leads nowhere and left out.
TEST_F(Walks, ALinkThatCannotBeFollowedForWantOfDescriptorsFailsTheCopy) {
  if (vntest::kSanitized)
    GTEST_SKIP() << "the sanitizers' own checks (a type check opens a pipe) need descriptors "
                    "the bound refuses";
  Dir("S");
  Put("S/f", "F");
  const int kChain = 12;
  for (int i = 0; i < kChain; ++i) {
    const std::string to = i + 1 < kChain ? "l" + std::to_string(i + 1) : "f";
    ASSERT_EQ(symlink(to.c_str(), Path("S/l" + std::to_string(i)).c_str()), 0);
  }
  CDir::DuplicateDir(P("S"), P("Ref"), false, true, true, false);
  const L whole = Tree("Ref");
  ASSERT_EQ(size_t(kChain + 1), whole.size());
  int partial = 0;
  for (int spare = 0; spare < 48; ++spare) {
    const std::string n = std::to_string(spare);
    const int rc = WithSpareDescriptors(spare, [&] {
      try {
        CDir::DuplicateDir(P("S"), P("C" + n), false, true, true, false);
      } catch (const dirExp&) {
        return 10;
      }
      return Tree("C" + n) == whole ? 20 : 30;
    });
    ASSERT_NE(rc, 98) << "cannot bound the descriptors";
    EXPECT_NE(rc, 30) << spare << " spare descriptors";
    partial += rc == 30;
  }
  EXPECT_EQ(0, partial);
}

// A listing step that cannot open its folder for want of descriptors says
// so in the open's words, as the walk and an entry's failed status do, and
// names the step that failed.
TEST_F(Walks, AListingOutOfDescriptorsTellsItAsTheOpen) {
  if (vntest::kSanitized)
    GTEST_SKIP() << "the sanitizers' own checks (a type check opens a pipe) need descriptors "
                    "the bound refuses";
  Dir("S");
  Dir("S/d");
  Put("S/f", "F");
  for (const bool dirs : {false, true}) {
    const int rc = WithSpareDescriptors(0, [&] {
      stringEx name;
      CDirCookie cookie;
      try {
        if (dirs)
          CDir::GetNextSubDir(P("S/"), cookie, name, true, false);
        else
          CDir::GetNextFile(P("S/"), cookie, name, true);
      } catch (const dirExp& e) {
        const std::string msg = e.m_strMsg.c_str();
        const bool named = msg.find(dirs ? "CDir::GetNextSubDir" : "CDir::GetNextFile") == 0;
        const bool told = msg.find("the maximum file descriptors are currently open in the "
                                   "calling process") != std::string::npos &&
                          msg.find("unexpect") == std::string::npos;
        if (e.m_nCode == kDirErrReadDir && named && told) return 10;
        fprintf(stderr, "%s\n", msg.c_str());
        return 30;
      }
      return 20;
    });
    ASSERT_NE(rc, 98) << "cannot bound the descriptors";
    EXPECT_EQ(10, rc) << (dirs ? "sub-folders" : "files");
  }
}

// A tree 1,000 folders deep, far past the system's path limit, is copied,
// moved and removed whole with 24 descriptors to spare.
TEST_F(Walks, ADeepTreeIsWalkedWithFewDescriptors) {
  const int kDepth = 1000;
  ASSERT_NO_FATAL_FAILURE(Chain("S", kDepth, true));
  const auto run = [&](const std::function<void()>& call) {
    return WithSpareDescriptors(24, [&] {
      try {
        call();
        return 0;
      } catch (const dirExp& e) {
        fprintf(stderr, "%s\n", e.m_strMsg.c_str());
        return 10;
      }
    });
  };
  EXPECT_EQ(0, run([&] { CDir::DuplicateDir(P("S"), P("C"), false, true, true, false); }));
  EXPECT_EQ(size_t(2 * kDepth), Tree("C").size());
  EXPECT_EQ(0, run([&] { CDir::TransferDir(P("C"), P("M")); }));
  EXPECT_EQ(size_t(2 * kDepth), Tree("M").size());
  EXPECT_FALSE(Exists("C"));
  EXPECT_EQ(0, run([&] { CDir::RemoveDir(P("M"), true, true); }));
  EXPECT_FALSE(Exists("M"));
  EXPECT_EQ(size_t(2 * kDepth), Tree("S").size());
}

// A copy that fails (here on a FIFO) leaves nothing under a final name and
// nothing under a private one; the same call again with overwrite then
// gives the tree a fresh copy gives. A private folder of the caller's that
// was there before stays as private as it was.
TEST_F(Walks, ACopyCutShortIsMadeWholeByTheSameCallAgain) {
  vnft::UmaskScope scope(022);
  Dir("S");
  Dir("S/sub", 0750);
  Put("S/f", "F");
  Put("S/sub/g", "G");
  ASSERT_EQ(mkfifo(Path("S/sub/p").c_str(), 0644), 0);
  EXPECT_THROW(CDir::DuplicateDir(P("S"), P("T"), false, true, true, false), dirExp);
  EXPECT_FALSE(Exists("T"));
  EXPECT_EQ(L(), Named("", "T.vn"));
  ASSERT_EQ(unlink(Path("S/sub/p").c_str()), 0);
  CDir::DuplicateDir(P("S"), P("T"), true, true, true, false);
  CDir::DuplicateDir(P("S"), P("Fresh"), false, true, true, false);
  EXPECT_EQ(Tree("Fresh"), Tree("T"));
  EXPECT_EQ(L({"f", "sub/", "sub/g"}), Tree("T"));
  EXPECT_EQ(0755u, Mode("T"));
  EXPECT_EQ(0750u, Mode("T/sub"));
  EXPECT_EQ(Mode("Fresh/sub"), Mode("T/sub"));
  Dir("Own", 0700);
  CDir::DuplicateDir(P("S"), P("Own"), true, true, true, false);
  EXPECT_EQ(0700u, Mode("Own"));
  EXPECT_EQ(0750u, Mode("Own/sub"));
  EXPECT_EQ("G", Get("Own/sub/g"));
}

// A copy that fails part-way, into a new target or over an existing one,
// removes the folders it made under names of its own; what was there
// before stays.
TEST_F(Walks, AFailedCopyLeavesNoPrivateFolders) {
  struct Row {
    const char* fail;  // where the FIFO that fails the copy is
    bool existing;     // the target is there before
  } rows[] = {{"a/b/p", false}, {"p", false}, {"a/b/p", true}, {"a/p", true}};
  int i = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.fail) + (r.existing ? " existing" : " new"));
    const std::string s = "S" + std::to_string(i), t = "T" + std::to_string(i++);
    Dir(s);
    Dir(s + "/a");
    Dir(s + "/a/b");
    Put(s + "/a/f", "F");
    Put(s + "/a/b/g", "G");
    ASSERT_EQ(mkfifo(Path(s + "/" + r.fail).c_str(), 0644), 0);
    if (r.existing) {
      Dir(t);
      Put(t + "/old", "O");
    }
    EXPECT_THROW(CDir::DuplicateDir(P(s), P(t), true, true, true, false), dirExp);
    EXPECT_EQ(L(), Named("", t + ".vn"));
    ASSERT_EQ(r.existing, Exists(t));
    if (!r.existing) continue;
    const L left = Tree(t);
    EXPECT_EQ("O", Get(t + "/old"));
    for (const std::string& e : left) EXPECT_EQ(std::string::npos, e.find(".vn")) << e;
  }
}

// A link of the caller's in the tree that leads on through another user's
// link (as its last step or on the way) is not followed: she could point
// hers at a private folder of the caller's at any time. A chain of the
// caller's own links is followed as one link is.
TEST_F(Walks, ATrustedLinkIsNotFollowedThroughAnotherUsersLink) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a link to another user";
  vnft::UmaskScope scope(022);
  Dir("V", 0700);
  Dir("V/secret");
  Put("V/secret/file", "private");
  Dir("H");
  Dir("H/real");
  ASSERT_EQ(symlink(Path("V/secret").c_str(), Path("H/uploads").c_str()), 0);
  ASSERT_EQ(symlink(Path("V").c_str(), Path("H/mid").c_str()), 0);
  ASSERT_EQ(lchown(Path("H/uploads").c_str(), 65534, 65534), 0);
  ASSERT_EQ(lchown(Path("H/mid").c_str(), 65534, 65534), 0);
  Dir("R");
  Put("R/r", "R");
  ASSERT_EQ(symlink(Path("R").c_str(), Path("H/mine").c_str()), 0);
  Dir("S");
  Put("S/f", "F");
  ASSERT_EQ(symlink(Path("H/uploads").c_str(), Path("S/last").c_str()), 0);
  ASSERT_EQ(symlink(Path("H/mid/secret").c_str(), Path("S/way").c_str()), 0);
  ASSERT_EQ(symlink("../H/uploads/file", Path("S/file").c_str()), 0);
  ASSERT_EQ(symlink(Path("H/mine").c_str(), Path("S/chain").c_str()), 0);
  CDir::DuplicateDir(P("S"), P("T"), false, true, true, false);
  EXPECT_EQ(L({"chain/", "chain/r", "f"}), Tree("T"));
  const int dir = open(Path("S").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  EXPECT_EQ(-1, CTreeWalk::OpenAt(dir, "file", O_RDONLY, TreeLinks::kTrusted));
  EXPECT_EQ(ELOOP, errno);
  close(dir);
}

// The target folder a move or a copy makes, in a folder another user may
// write: she takes it away between its birth and its open and puts a folder
// of hers (wide open) in its place. Nothing goes into her folder: the call
// fails, the source keeps its files.
TEST_F(Walks, ATargetFolderSwappedAtItsBirthTakesNothing) {
  const bool root = geteuid() == 0;
  int i = 0;
  for (const char* op : {"move", "copy"}) {
    for (int hers = 0; hers < (root ? 2 : 1); ++hers) {
      const std::string n = std::to_string(i++), s = "S" + n, d = "D" + n;
      SCOPED_TRACE(std::string(op) + (hers ? " hers" : " wide"));
      Dir(s, 0700);
      Dir(s + "/sub");
      Put(s + "/f", "F");
      Put(s + "/sub/g", "G");
      Dir(d, 0777);
      Gate gate;
      gate.step = "made";
      gate.at = "T";
      std::string made;  // the name the call made (a copy's is its own)
      gate.action = [&, hers] {
        for (const std::string& e : Tree(d))
          if (e.compare(0, 1, "T") == 0 && e.find('/') == e.size() - 1)
            made = e.substr(0, e.size() - 1);
        ASSERT_FALSE(made.empty());
        ASSERT_EQ(rename(Path(d + "/" + made).c_str(), Path(d + "/away").c_str()), 0);
        Dir(d + "/" + made, hers ? 0700 : 0777);
        if (hers) {
          ASSERT_EQ(chown(Path(d + "/" + made).c_str(), 65534, 65534), 0);
        }
      };
      Hold(gate);
      try {
        if (op[0] == 'm')
          CDir::TransferDir(P(s), P(d + "/T"));
        else
          CDir::DuplicateDir(P(s), P(d + "/T"), false, true, true, false);
      } catch (const dirExp&) {
      }
      IMPL::g_pfnTreeStep = nullptr;
      g_gate = nullptr;
      ASSERT_TRUE(gate.done);
      // no file anywhere in her folder, nor under any name it got since
      for (const std::string& e : Tree(d)) EXPECT_EQ('/', e.back()) << e;
      EXPECT_EQ(L({"f", "sub/", "sub/g"}), Tree(s));
    }
  }
}

// A copy into a folder another user may write: while it is filled, she
// takes the new folder away from its own name, puts a folder of the
// caller's that she may move (one she could not empty) there instead, and
// takes the final name, so that the copy cannot be named and goes back.
// What goes is only the folder the copy made: hers is left as it was.
TEST_F(Walks, ACopyThatCannotBeNamedRemovesOnlyTheFolderItMade) {
  Dir("S");
  Put("S/f", "F");
  Dir("H", 0777);
  Dir("H/R");
  Put("H/R/r", "R");
  Gate gate;
  gate.step = "listed";
  gate.at = "S";
  std::string own;
  gate.action = [&] {
    const L made = Named("H", "T.vn");
    ASSERT_EQ(1u, made.size());
    own = made[0].substr(0, made[0].size() - 1);
    ASSERT_EQ(rename(Path("H/" + own).c_str(), Path("H/away").c_str()), 0);
    ASSERT_EQ(rename(Path("H/R").c_str(), Path("H/" + own).c_str()), 0);
    Dir("H/T");
  };
  Hold(gate);
  EXPECT_THROW(CDir::DuplicateDir(P("S"), P("H/T"), false, true, true, false), dirExp);
  ASSERT_TRUE(gate.done);
  EXPECT_EQ(L({"r"}), Tree("H/" + own));
  EXPECT_EQ(L({}), Tree("H/T"));
}

// A copy whose new folder cannot be opened once made (no descriptor left)
// fails and leaves no folder under a name of its own: neither a new target
// nor a new sub-folder of an existing one.
TEST_F(Walks, AFolderMadeButNotOpenedGoesAgain) {
  Dir("S");
  Dir("S/sub");
  Put("S/sub/g", "G");
  Dir("E");
  for (const char* at : {"T", "sub"}) {
    SCOPED_TRACE(at);
    const std::string t = at[0] == 'T' ? "T" : "E";
    const int rc = WithSpareDescriptors(8, [&] {
      std::vector<int> taken;
      Gate gate;
      gate.step = "made";
      gate.at = at;
      gate.action = [&] {
        for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
      };
      Hold(gate);
      bool threw = false;
      try {
        CDir::DuplicateDir(P("S"), P(t), true, true, true, false);
      } catch (const dirExp&) {
        threw = true;
      }
      for (int fd : taken) close(fd);
      if (!gate.done || !threw) return 2;
      return Named("", "T.vn").empty() && Named("E", "sub.vn").empty() ? 0 : 1;
    });
    EXPECT_EQ(0, rc);
  }
}

// A copy that fails goes back: while it empties the folder it made, another
// user who may write the target's folder takes that folder away and puts an
// empty folder of the caller's (one she may move) under its name. The
// caller's folder stays: only the folder made goes.
TEST_F(Walks, AFailedCopyGoingBackLeavesAFolderPutUnderItsNameMeanwhile) {
  Dir("S");
  Dir("S/a");
  Put("S/a/f", "F");
  ASSERT_EQ(mkfifo(Path("S/p").c_str(), 0644), 0);  // fails the copy
  Dir("H", 0777);
  Dir("H/R", 0700);
  static std::function<void(const char*, const std::string&)> s_step;
  std::string own;
  s_step = [&](const char* step, const std::string& path) {
    const size_t at = path.find("/H/T.vn");
    if (!own.empty() || std::string(step) != "listed" || at == std::string::npos) return;
    own = path.substr(at + 3);
    ASSERT_EQ(rename(Path("H/" + own).c_str(), Path("H/away").c_str()), 0);
    ASSERT_EQ(rename(Path("H/R").c_str(), Path("H/" + own).c_str()), 0);
  };
  IMPL::g_pfnTreeStep = [](const char* step, const stringEx& path) { s_step(step, S(path)); };
  EXPECT_THROW(CDir::DuplicateDir(P("S"), P("H/T"), false, true, true, false), dirExp);
  IMPL::g_pfnTreeStep = nullptr;
  ASSERT_FALSE(own.empty());
  EXPECT_TRUE(Exists("H/" + own));
  EXPECT_EQ(L({}), Tree("H/away"));
}

// A copy that overwrites a folder of the caller's in a folder another user
// may write: once the target is judged, she renames it away and puts her
// link to another folder of the caller's V in its place. Nothing of V is
// written: the copy fills only the folder it judged, or fails.
TEST_F(Walks, AnOverwrittenTargetSwappedForALinkAfterItsCheckTakesNothing) {
  Dir("S");
  Put("S/f", "new");
  Dir("V");
  Put("V/f", "kept");
  Dir("H", 0777);
  CDir::DuplicateDir(P("S"), P("H/T"), false, true, true, false);
  Put("S/g", "new");
  Gate gate;
  gate.step = "judged";
  gate.at = "T";
  gate.action = [&] {
    ASSERT_EQ(rename(Path("H/T").c_str(), Path("H/away").c_str()), 0);
    ASSERT_EQ(symlink(Path("V").c_str(), Path("H/T").c_str()), 0);
  };
  Hold(gate);
  try {
    CDir::DuplicateDir(P("S"), P("H/T"), true, true, true, false);
  } catch (const dirExp&) {
  }
  ASSERT_TRUE(gate.done);
  EXPECT_EQ("kept", Get("V/f"));
  EXPECT_EQ(L({"f"}), Tree("V"));
}

// A copy that overwrites a tree of the caller's: a sub-folder of the
// target that is a link (the caller's own) is refused as a link, and one
// swapped for another folder of the caller's V after its check takes
// nothing: the copy fills only the folder it judged.
TEST_F(Walks, AnOverwrittenSubFolderIsTheOneJudged) {
  struct Row {
    bool swap;         // swapped after its check (else a link from the start)
    const char* says;  // in the refusal
  } rows[] = {{false, "symbolic link"}, {true, "no longer the one judged"}};
  int i = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.says);
    const std::string n = std::to_string(i++), s = "S" + n, t = "T" + n, v = "V" + n;
    Dir(s);
    Dir(s + "/sub");
    Put(s + "/sub/f", "new");
    Dir(v);
    Put(v + "/f", "kept");
    Dir(t);
    if (r.swap)
      Dir(t + "/sub");
    else
      ASSERT_EQ(symlink(Path(v).c_str(), Path(t + "/sub").c_str()), 0);
    Gate gate;
    gate.step = "judged";
    gate.at = t + "/sub";
    gate.action = [&] {
      if (!r.swap) return;
      ASSERT_EQ(rename(Path(t + "/sub").c_str(), Path(t + "/away").c_str()), 0);
      ASSERT_EQ(rename(Path(v).c_str(), Path(t + "/sub").c_str()), 0);
    };
    Hold(gate);
    const std::string msg =
        CatchExp<dirExp>([&] { CDir::DuplicateDir(P(s), P(t), true, true, true, false); }).msg;
    IMPL::g_pfnTreeStep = nullptr;
    EXPECT_TRUE(gate.done);
    EXPECT_NE(std::string::npos, msg.find(r.says)) << msg;
    EXPECT_EQ("kept", Get(r.swap ? t + "/sub/f" : v + "/f"));
  }
}

// The walker's own work per level of a deep tree is bounded: a copy and a
// removal of a tree four times as deep look at about four times as many
// folders of their trails, not sixteen times as many.
TEST_F(Walks, TheWalksOwnWorkGrowsAsTheDepth) {
  struct Row {
    const char* op;
    std::function<void(const std::string&)> call;
  } rows[] = {
      {"copy", [&](const std::string& s) {
         CDir::DuplicateDir(P(s), P(s + "c"), false, true, true, false);
         CDir::RemoveDir(P(s + "c"), true, true);
       }},
      {"remove", [&](const std::string& s) { CDir::RemoveDir(P(s), true, true); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.op);
    size_t looks[2];
    const int depths[2] = {500, 2000};
    for (int k = 0; k < 2; ++k) {
      const std::string s = std::string(r.op) + std::to_string(depths[k]);
      ASSERT_NO_FATAL_FAILURE(Chain(s, depths[k], false));
      const size_t before = IMPL::g_nTrailLooks.load();
      r.call(s);
      looks[k] = IMPL::g_nTrailLooks.load() - before;
      if (Exists(s)) CDir::RemoveDir(P(s), true, true);
    }
    EXPECT_LT(looks[1], 6 * looks[0]) << looks[0] << " then " << looks[1];
  }
}

// A tree another user may make in her own folder: 1,500 folders deep, each
// name 255 bytes. A copy, a move and a removal of it take memory as its
// depth does, not as its square (the paths of all levels together would be
// 290 MB): each runs whole with 160 MB of address space to spare.
TEST_F(Walks, ADeepTreeOfLongNamesTakesMemoryAsItsDepth) {
  if (vntest::kSanitized) GTEST_SKIP() << "the sanitizers reserve address space past any bound";
  Dir("S");
  const int kDepth = 1500;
  const std::string name(255, 'n');
  {
    int fd = open(Path("S").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < kDepth; ++i) {
      const int f = openat(fd, "f", O_WRONLY | O_CREAT | O_EXCL, 0644);
      ASSERT_GE(f, 0);
      close(f);
      ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
      const int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
      close(fd);
      ASSERT_GE(sub, 0);
      fd = sub;
    }
    close(fd);
  }
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    long pages = 0;
    if (FILE* f = fopen("/proc/self/statm", "r")) {
      if (fscanf(f, "%ld", &pages) != 1) pages = 0;
      fclose(f);
    }
    if (pages <= 0) _exit(98);
    const rlim_t bound = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(160) << 20);
    const struct rlimit lim = {bound, bound};
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(98);
    try {
      CDir::DuplicateDir(P("S"), P("C"), false, true, true, false);
      CDir::TransferDir(P("C"), P("M"));
      CDir::RemoveDir(P("M"), true, true);
    } catch (...) {
      _exit(10);
    }
    _exit(Exists("M") || Exists("C") ? 20 : 0);
  }
  int st = 0;
  ASSERT_EQ(pid, waitpid(pid, &st, 0));
  ASSERT_TRUE(WIFEXITED(st)) << "killed by signal " << WTERMSIG(st);
  EXPECT_EQ(0, WEXITSTATUS(st));
}

}  // namespace
