// What a run reaches in a tree that another user may change: her links are
// not followed, neither planted before the run nor swapped in during it, a
// folder is entered only as the listing found it, and the caller's own
// links and root's still lead where they point.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <functional>
#include <string>
#include <vector>

#include "kov/kov.h"
#include "kov_run_support.h"

namespace {

const uid_t kOther = 1000;   // the user whose tree root works in

using KovTest::Get;
using KovTest::Put;

struct Ran {
  int rc;
  std::string out, err;
};

// kov args... in this process, both streams caught.
Ran RunKov(std::vector<std::string> args) {
  args.insert(args.begin(), "kov");
  Ran r{0, "", ""};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.rc = KovTest::ParseAndRun(args);
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The hooks a case sets, unset again whatever happens.
struct Hooks {
  ~Hooks() {
    Kov::IMPL::afterListing = nullptr;
    Kov::IMPL::beforeCommit = nullptr;
  }
};
std::function<void()> g_afterListing;
std::function<void(const std::string&)> g_beforeCommit;
void AfterListing() { g_afterListing(); }
void BeforeCommit(const Vorn::stringEx& path) { g_beforeCommit(path.c_str()); }

// A folder of the test's own; in it root's private folder r (r/b.txt,
// r/c.txt) and root's file secret.txt, and s, the other user's folder:
// s/a.txt, s/d/b.txt, s/d/c.txt, all hers. Every file says "foo".
class Reach : public ::testing::Test {
 protected:
  void SetUp() override {
    setlocale(LC_ALL, "C.UTF-8");
    char tmpl[] = "/tmp/kov_reach.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    base_ = tmpl;
    ASSERT_EQ(0, chmod(base_.c_str(), 0755));
    r_ = base_ + "/r";
    s_ = base_ + "/s";
    ASSERT_EQ(0, mkdir(r_.c_str(), 0700));
    ASSERT_EQ(0, mkdir(s_.c_str(), 0755));
    ASSERT_EQ(0, mkdir((s_ + "/d").c_str(), 0755));
    for (const char* f : {"/r/b.txt", "/r/c.txt", "/secret.txt", "/s/a.txt", "/s/d/b.txt",
                          "/s/d/c.txt"})
      Put(base_ + f, "foo");
  }
  void TearDown() override { (void)system(("rm -rf " + base_).c_str()); }

  // Hers: s and all in it (when root can give it to her).
  bool GiveHerS() {
    return system(("chown -R " + std::to_string(kOther) + ":" + std::to_string(kOther) + " " +
                   s_).c_str()) == 0;
  }
  // A link of hers at path to target.
  static void HerLink(const std::string& target, const std::string& path) {
    ASSERT_EQ(0, symlink(target.c_str(), path.c_str())) << path;
    ASSERT_EQ(0, lchown(path.c_str(), kOther, kOther)) << path;
  }
  // How kov names her: her user name and number.
  static std::string Her() {
    const struct passwd* pw = getpwuid(kOther);
    const std::string n = std::to_string(kOther);
    return pw ? std::string(pw->pw_name) + " (uid " + n + ")" : "uid " + n;
  }
  void RootsFilesAfresh() {
    for (const char* f : {"/r/b.txt", "/r/c.txt", "/secret.txt"}) Put(base_ + f, "foo");
  }
  void RootsFilesAsTheyWere(const std::string& what) {
    EXPECT_EQ("foo", Get(r_ + "/b.txt")) << what;
    EXPECT_EQ("foo", Get(r_ + "/c.txt")) << what;
    EXPECT_EQ("foo", Get(base_ + "/secret.txt")) << what;
  }

  std::string base_, r_, s_;
};

// Her link to root's private folder is not walked, her link to root's file
// is not opened: each is named with its owner, the link to the file counts
// as a failed file (under -errstop the run stops there), and the rest of
// her tree is rewritten.
TEST_F(Reach, HerPlantedLinksAreNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the links are given to another user";
  const std::string one = s_ + "/one.txt", lnk = s_ + "/lnk";
  const struct {
    const char* what;
    std::vector<std::string> args;
    int rc;
    const char* a;   // s/a.txt afterwards
    std::vector<std::string> lines;
  } cases[] = {
      {"recursive", {s_ + "/*.txt", "-s"}, 0, "bar",
       {"[ERROR] failed reading file: " + one + "\n@ a symbolic link of " + Her(),
        "[ERROR] can't read the folder: " + lnk + "\n@ a symbolic link of " + Her()}},
      {"one folder", {s_ + "/*.txt"}, 0, "bar",
       {"[ERROR] failed reading file: " + one + "\n@ a symbolic link of " + Her()}},
      {"named", {one, s_ + "/a.txt"}, 0, "bar",
       {"[ERROR] failed reading file: " + one + "\n@ a symbolic link of " + Her()}},
      {"named, -errstop", {one, s_ + "/a.txt", "-errstop"}, -1, "foo",
       {"[ERROR] failed reading file: " + one + "\n@ a symbolic link of " + Her()}},
      // the folder is refused before any file is touched
      {"recursive, -errstop", {s_ + "/*.txt", "-s", "-errstop"}, -1, "foo",
       {"[ERROR] can't read the folder: " + lnk + "\n@ a symbolic link of " + Her()}},
  };
  for (const auto& c : cases) {
    RootsFilesAfresh();
    for (const char* f : {"/s/a.txt", "/s/d/b.txt", "/s/d/c.txt"}) Put(base_ + f, "foo");
    (void)system(("rm -f " + one + " " + lnk).c_str());
    HerLink(r_, lnk);
    HerLink(base_ + "/secret.txt", one);
    if (!GiveHerS()) GTEST_SKIP() << "cannot give a folder to uid " << kOther;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-f:foo", "-t:bar"});
    const Ran r = RunKov(args);
    EXPECT_EQ(c.rc, r.rc) << c.what << ": " << r.err;
    RootsFilesAsTheyWere(c.what);
    EXPECT_EQ(c.a, Get(s_ + "/a.txt")) << c.what;
    for (const auto& l : c.lines) EXPECT_TRUE(Has(r.err, l)) << c.what << ": " << r.err;
  }
}

// The working folder changed for a case, and back again whatever happens.
struct InFolder {
  explicit InFolder(const std::string& dir) : back(getcwd(nullptr, 0)) {
    EXPECT_EQ(0, chdir(dir.c_str())) << dir;
  }
  ~InFolder() {
    if (back) {
      EXPECT_EQ(0, chdir(back));
    }
    free(back);
  }
  char* back;
};

// A pattern that ends in her link to root's folder (as the shell hands kov
// her names for an unquoted *.txt, or typed so, with or without a final
// "/") lists nothing there: the folder is named with her as the link's
// owner, as a folder link met in a listing is, and the other patterns'
// files are rewritten (none under -errstop).
TEST_F(Reach, HerLinkAsTheNameOfAPatternIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the link is given to another user";
  const std::string evil = s_ + "/evil.txt";
  const std::string line = "[ERROR] can't read the folder: " + evil + "\n@ a symbolic link of " +
                           Her() + ", neither yours nor root's: not followed\n";
  const struct {
    const char* what;
    std::string in;   // the working folder
    std::vector<std::string> args;
    int rc;
    const char* a;   // s/a.txt afterwards
  } cases[] = {
      {"expanded by the shell", s_, {"evil.txt", "a.txt"}, 0, "bar"},
      {"expanded by the shell, -s", s_, {"evil.txt", "a.txt", "-s"}, 0, "bar"},
      {"with its folder", base_, {"s/evil.txt", "s/a.txt"}, 0, "bar"},
      {"absolute, a final /", base_, {evil + "/", s_ + "/a.txt"}, 0, "bar"},
      {"first of two, -s", base_, {"s/evil.txt/", s_ + "/*.txt", "-s"}, 0, "bar"},
      {"-errstop", s_, {"evil.txt", "a.txt", "-errstop"}, -1, "foo"},
      // the folder a pattern names, with a wildcard or naming a file in it
      {"a pattern in it", s_, {"evil.txt/*.txt", "a.txt"}, 0, "bar"},
      {"a file named in it", s_, {"evil.txt/b.txt", "a.txt"}, 0, "bar"},
  };
  for (const auto& c : cases) {
    RootsFilesAfresh();
    Put(s_ + "/a.txt", "foo");
    (void)unlink(evil.c_str());
    HerLink(r_, evil);
    if (!GiveHerS()) GTEST_SKIP() << "cannot give a folder to uid " << kOther;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-f:foo", "-t:bar"});
    Ran r;
    {
      const InFolder in(c.in);
      r = RunKov(args);
    }
    EXPECT_EQ(c.rc, r.rc) << c.what << ": " << r.err;
    RootsFilesAsTheyWere(c.what);
    EXPECT_EQ(c.a, Get(s_ + "/a.txt")) << c.what;
    EXPECT_TRUE(Has(r.err, line)) << c.what << ": " << r.err;
  }
}

// A link of root's in her tree that leads on through a link of hers (to
// the end of a chain, or along its text) is followed no further than hers:
// root's file and folder stay as they were, and each link is named.
TEST_F(Reach, RootsLinkLeadingThroughHersIsNotFollowedPastHers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the links are given to another user";
  ASSERT_EQ(0, mkdir((s_ + "/rel").c_str(), 0755));
  Put(s_ + "/rel/b.txt", "foo");
  if (!GiveHerS()) GTEST_SKIP() << "cannot give a folder to uid " << kOther;
  // root's, made while they led into her own tree
  for (const auto& l : std::vector<std::pair<const char*, const char*>>{
           {"rel", "cur"}, {"rel/b.txt", "b.txt"}, {"hers.txt", "chain.txt"}, {"rel", "cur2"}})
    ASSERT_EQ(0, symlink(l.first, (s_ + "/" + l.second).c_str()));
  // then she puts her links where they lead
  ASSERT_EQ(0, rename((s_ + "/rel").c_str(), (s_ + "/rel.away").c_str()));
  HerLink(r_, s_ + "/rel");
  HerLink(base_ + "/secret.txt", s_ + "/hers.txt");
  const Ran r = RunKov({s_ + "/*.txt", "-s", "-f:foo", "-t:bar"});
  RootsFilesAsTheyWere("through her links");
  EXPECT_EQ("bar", Get(s_ + "/a.txt"));
  for (const char* name : {"/b.txt", "/chain.txt", "/hers.txt"})
    EXPECT_TRUE(Has(r.err, "[ERROR] failed reading file: " + s_ + name + "\n@ ")) << r.err;
  for (const char* name : {"/cur", "/rel"})
    EXPECT_TRUE(Has(r.err, "[ERROR] can't read the folder: " + s_ + name + "\n@ ")) << r.err;
}

// Root's relative links in her tree, placed where their ".." climbs out of
// it (she may move any entry of her folders, root's links too): each is
// named, and root's file and folder above her tree stay as they were.
TEST_F(Reach, RootsRelativeLinkMovedByHerClimbsNoFurtherThanHerFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the tree is given to another user";
  if (!GiveHerS()) GTEST_SKIP() << "cannot give a folder to uid " << kOther;
  // made in s/d/e, where they led to s/secret.txt and s/r; moved up by her
  for (const auto& l : std::vector<std::pair<const char*, const char*>>{
           {"../../secret.txt", "/s/d/l.txt"}, {"../../r", "/s/d/rl"}})
    ASSERT_EQ(0, symlink(l.first, (base_ + l.second).c_str()));
  const Ran r = RunKov({s_ + "/*.txt", "-s", "-f:foo", "-t:bar"});
  RootsFilesAsTheyWere("root's links moved up");
  EXPECT_EQ("bar", Get(s_ + "/d/b.txt"));
  EXPECT_TRUE(Has(r.err, "[ERROR] failed reading file: " + s_ + "/d/l.txt\n@ ")) << r.err;
  EXPECT_TRUE(Has(r.err, "[ERROR] can't read the folder: " + s_ + "/d/rl\n@ ")) << r.err;
}

// The caller's own links are followed as before: to a folder (walked with
// -s, or named as a pattern) and to a file, and a relative one up out of
// the caller's own folder; as root, the first two are root's links in her
// folder; as another user, in a folder of the caller's own.
TEST_F(Reach, TheCallersOwnLinksAreFollowed) {
  const bool root = geteuid() == 0;
  if (root && !GiveHerS()) GTEST_SKIP() << "cannot give a folder to uid " << kOther;
  ASSERT_EQ(0, mkdir((base_ + "/mine").c_str(), 0755));
  ASSERT_EQ(0, symlink((base_ + "/mine").c_str(), (s_ + "/lnk").c_str()));
  ASSERT_EQ(0, symlink((base_ + "/own.txt").c_str(), (s_ + "/own.txt").c_str()));
  ASSERT_EQ(0, symlink("../up.txt", (base_ + "/mine/up.txt").c_str()));
  const struct {
    std::vector<std::string> args;
    std::vector<const char*> rewritten;
  } cases[] = {
      {{s_ + "/*.txt", "-s"},
       {"/mine/m.txt", "/own.txt", "/up.txt", "/s/a.txt", "/s/d/b.txt", "/s/d/c.txt"}},
      {{s_ + "/lnk", s_ + "/own.txt"}, {"/mine/m.txt", "/own.txt", "/up.txt"}},
      {{s_ + "/lnk/", "-s"}, {"/mine/m.txt", "/up.txt"}},
  };
  for (const auto& c : cases) {
    for (const char* f : {"/mine/m.txt", "/own.txt", "/up.txt"}) Put(base_ + f, "foo");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-f:foo", "-t:bar"});
    const Ran r = RunKov(args);
    EXPECT_EQ(0, r.rc) << args[0] << ": " << r.err;
    EXPECT_EQ("", r.err) << args[0];
    for (const char* f : c.rewritten) EXPECT_EQ("bar", Get(base_ + f)) << args[0] << ": " << f;
  }
}

// Root's links in a tree of another user's are followed when she runs kov
// there: no other user can make them.
TEST_F(Reach, RootsLinksAreFollowedForAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: kov is run as another user";
  if (!GiveHerS()) GTEST_SKIP() << "cannot give a folder to uid " << kOther;
  ASSERT_EQ(0, mkdir((base_ + "/shared").c_str(), 0755));
  Put(base_ + "/shared/m.txt", "foo");
  ASSERT_EQ(0, chown((base_ + "/shared").c_str(), kOther, kOther));
  ASSERT_EQ(0, chown((base_ + "/shared/m.txt").c_str(), kOther, kOther));
  ASSERT_EQ(0, symlink((base_ + "/shared").c_str(), (s_ + "/lnk").c_str()));
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    if (setgroups(0, nullptr) != 0 || setresgid(kOther, kOther, kOther) != 0 ||
        setresuid(kOther, kOther, kOther) != 0)
      _exit(100);
    KovTest::RunKovAndExit({"kov", s_ + "/*.txt", "-s", "-f:foo", "-t:bar"});
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(100, WEXITSTATUS(status)) << "could not become uid " << kOther;
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ("bar", Get(base_ + "/shared/m.txt"));
  EXPECT_EQ("bar", Get(s_ + "/d/b.txt"));
}

// Between the listing and the opens she swaps what was listed: her folder d
// for her link to root's folder, or for another folder of hers; her file
// a.txt for her link to root's file. Nothing of root's changes, the folder
// swapped in is never entered, and each file refused is named.
TEST_F(Reach, WhatIsSwappedInAfterTheListingIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the links are given to another user";
  const Hooks hooks;
  const std::string d = s_ + "/d", away = s_ + "/away", a = s_ + "/a.txt";
  const struct {
    const char* what;
    std::function<void()> swap;
    std::vector<std::string> lines;
  } cases[] = {
      {"a folder for her link to root's folder",
       [&] {
         ASSERT_EQ(0, rename(d.c_str(), away.c_str()));
         HerLink(r_, d);
       },
       {"[ERROR] failed reading file: " + d + "/b.txt\n@ ",
        "[ERROR] failed reading file: " + d + "/c.txt\n@ "}},
      {"a folder for another folder of hers",
       [&] {
         ASSERT_EQ(0, rename(d.c_str(), away.c_str()));
         ASSERT_EQ(0, mkdir(d.c_str(), 0755));
         Put(d + "/b.txt", "foo");
         Put(d + "/c.txt", "foo");
       },
       {"[ERROR] failed reading file: " + d + "/b.txt\n@ ",
        "[ERROR] failed reading file: " + d + "/c.txt\n@ "}},
      {"a file for her link to root's file",
       [&] {
         ASSERT_EQ(0, rename(a.c_str(), (s_ + "/a.away").c_str()));
         HerLink(base_ + "/secret.txt", a);
       },
       {"[ERROR] failed reading file: " + a + "\n@ a symbolic link of " + Her()}},
  };
  Kov::IMPL::afterListing = &AfterListing;
  for (const auto& c : cases) {
    (void)system(("rm -rf " + d + " " + away + " " + a + " " + s_ + "/a.away").c_str());
    ASSERT_EQ(0, mkdir(d.c_str(), 0755));
    RootsFilesAfresh();
    for (const char* f : {"/s/a.txt", "/s/d/b.txt", "/s/d/c.txt"}) Put(base_ + f, "foo");
    if (!GiveHerS()) GTEST_SKIP() << "cannot give a folder to uid " << kOther;
    g_afterListing = c.swap;
    const Ran r = RunKov({s_ + "/*.txt", "-s", "-f:foo", "-t:bar"});
    RootsFilesAsTheyWere(c.what);
    // what was swapped out was not reached either: never entered
    for (const char* f : {"/s/away/b.txt", "/s/away/c.txt", "/s/a.away"}) {
      if (access((base_ + f).c_str(), F_OK) == 0) {
        EXPECT_EQ("foo", Get(base_ + f)) << c.what;
      }
    }
    for (const auto& l : c.lines) EXPECT_TRUE(Has(r.err, l)) << c.what << ": " << r.err;
  }
}

// She swaps her folder for her link to root's folder once kov has begun
// writing in it: the rest of its files are written in the folder kov holds,
// her own, and none of root's.
TEST_F(Reach, AFolderSwappedWhileItsFilesAreWrittenStaysTheOneHeld) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the links are given to another user";
  if (!GiveHerS()) GTEST_SKIP() << "cannot give a folder to uid " << kOther;
  const Hooks hooks;
  const std::string d = s_ + "/d", away = s_ + "/away";
  bool swapped = false;
  g_beforeCommit = [&](const std::string& path) {
    if (swapped || path.compare(0, d.size() + 1, d + "/") != 0) return;
    swapped = true;
    ASSERT_EQ(0, rename(d.c_str(), away.c_str()));
    HerLink(r_, d);
  };
  Kov::IMPL::beforeCommit = &BeforeCommit;
  const Ran r = RunKov({s_ + "/*.txt", "-s", "-f:foo", "-t:bar"});
  ASSERT_TRUE(swapped);
  EXPECT_EQ(0, r.rc) << r.err;
  EXPECT_EQ("", r.err);
  RootsFilesAsTheyWere("swapped while written");
  EXPECT_EQ("bar", Get(away + "/b.txt"));
  EXPECT_EQ("bar", Get(away + "/c.txt"));
}

}  // namespace
