// Moving and copying directory trees.
#include "strace_helpers.h"
#include "files_helpers.h"
#include "files/dir_impl.h"

#include <limits.h>

#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace Vorn;
using vnft::CatchExp;
using vnft::S;

namespace {

class Trees : public vnft::TempDir {
 protected:
  stringEx P(const std::string& rel) const { return stringEx(Path(rel).c_str()); }
  void Dir(const std::string& rel) const { ASSERT_EQ(mkdir(Path(rel).c_str(), 0755), 0) << rel; }
  bool IsDir(const std::string& rel) const { return CDir::IsDir(P(rel)); }
  bool Exists(const std::string& rel) const {
    struct stat st;
    return lstat(Path(rel).c_str(), &st) == 0;
  }
  void Sample(const std::string& rel) {
    Dir(rel);
    Dir(rel + "/s");
    Dir(rel + "/s/t");
    Put(rel + "/f", "F");
    Put(rel + "/.h", "H");
    Put(rel + "/s/g", "G");
    Put(rel + "/s/t/u", "U");
  }
};

typedef std::vector<std::string> L;
L operator+(L a, const L& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
const L kSample = {".h", "f", "s/", "s/g", "s/t/", "s/t/u"};

TEST_F(Trees, TransferMovesEverythingAndRemovesTheSource) {
  Sample("a");
  ino_t before;
  {
    struct stat st;
    stat(Path("a/s/g").c_str(), &st);
    before = st.st_ino;
  }
  CDir::TransferDir(P("a"), P("x/y/b"));  // missing parents are made
  EXPECT_FALSE(Exists("a"));
  EXPECT_EQ(Tree("x/y/b"), kSample);
  EXPECT_EQ(Get("x/y/b/s/t/u"), "U");
  struct stat st;
  stat(Path("x/y/b/s/g").c_str(), &st);
  EXPECT_EQ(st.st_ino, before);  // linked, not copied
}

TEST_F(Trees, TransferRefusals) {
  Sample("a");
  Dir("c");
  Put("file", "");
  struct Case {
    std::string src, dst, head;
  } cases[] = {
      {"missing", "n", "CDir::TransferDir - source dir doesn't exist\n  source dir = "},
      {"file", "n", "CDir::TransferDir - source dir doesn't exist\n  source dir = "},
      {"a", "c", "CDir::TransferDir - target dir already exist\n  target dir = "},
      {"a", "a", "CDir::TransferDir - target dir already exist\n  target dir = "},
  };
  for (const Case& c : cases) {
    auto e = CatchExp<dirExp>([&] { CDir::TransferDir(P(c.src), P(c.dst)); });
    EXPECT_EQ(e.code, 11) << c.src;
    EXPECT_EQ(e.msg.substr(0, c.head.size()), c.head);
    EXPECT_EQ(e.msg.back(), '\n');
  }
  auto e = CatchExp<dirExp>([&] { CDir::TransferDir(stringEx(), P("n")); });
  EXPECT_EQ(e.code, 11);
  EXPECT_EQ(Tree("a"), kSample);
}

TEST_F(Trees, TransferIntoItselfMakesTheTargetAndStops) {
  Sample("a");
  auto e = CatchExp<dirExp>([&] { CDir::TransferDir(P("a"), P("a/B/C")); });
  EXPECT_EQ(e.code, 11);
  EXPECT_EQ(e.msg.substr(0, e.msg.find('\n')),
            "CDir::TransferDir - dir nesting found in recursive copy mode");
  EXPECT_NE(e.msg.find("  dir to copy         = " + Path("a")), std::string::npos);
  EXPECT_NE(e.msg.find("  dir to copy to      = " + Path("a/B/C")), std::string::npos);
  EXPECT_NE(e.msg.find("  current working dir = "), std::string::npos);
  EXPECT_TRUE(IsDir("a/B/C"));
  EXPECT_EQ(Get("a/s/t/u"), "U");
}

TEST_F(Trees, SiblingWithSharedPrefixIsNotNested) {
  Sample("a");
  CDir::TransferDir(P("a"), P("ab"));
  EXPECT_EQ(Tree("ab"), kSample);
}

TEST_F(Trees, TargetReachedThroughALinkIntoTheSourceIsNested) {
  Sample("a");
  ASSERT_EQ(symlink(Path("a/s").c_str(), Path("via").c_str()), 0);
  auto e = CatchExp<dirExp>([&] { CDir::DuplicateDir(P("a"), P("via/copy"), false, true, true, false); });
  EXPECT_EQ(e.code, 10);
  e = CatchExp<dirExp>([&] { CDir::TransferDir(P("a"), P("via/moved")); });
  EXPECT_EQ(e.code, 11);
  EXPECT_EQ(Get("a/s/t/u"), "U");
}

// A moved folder keeps its mode (root: its owner and group too); a copied
// one gets its source's bits less the umask, as cp -r: a private folder
// stays private, and the 0644 files it keeps are no one else's to read.
// A mode that keeps the caller out is set once the folder is filled.
TEST_F(Trees, FoldersAreNeverMoreOpenThanTheirSource) {
  vnft::UmaskScope scope(022);
  const bool root = geteuid() == 0;
  const auto mode = [&](const std::string& rel) {
    struct stat st;
    return stat(Path(rel).c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
  };
  struct Case {
    mode_t top, sub;
    bool move;
  } cases[] = {{0700, 0700, true}, {0750, 0711, true}, {0700, 0500, false}, {0777, 0750, false}};
  int i = 0;
  for (const Case& c : cases) {
    const std::string n = std::to_string(i++), src = "s" + n, dst = "t" + n;
    SCOPED_TRACE(n);
    Dir(src);
    Dir(src + "/sub");
    Put(src + "/sub/f", "F");
    ASSERT_EQ(chmod(Path(src + "/sub/f").c_str(), 0644), 0);
    if (root) {
      ASSERT_EQ(chown(Path(src + "/sub").c_str(), 65534, 4242), 0);
    }
    ASSERT_EQ(chmod(Path(src + "/sub").c_str(), c.sub), 0);
    ASSERT_EQ(chmod(Path(src).c_str(), c.top), 0);
    if (c.move)
      CDir::TransferDir(P(src), P(dst));
    else
      CDir::DuplicateDir(P(src), P(dst), false, true, true, false);
    const mode_t keep = c.move ? 07777 : 07755;
    EXPECT_EQ(c.top & keep, mode(dst));
    EXPECT_EQ(c.sub & keep, mode(dst + "/sub"));
    EXPECT_EQ("F", Get(dst + "/sub/f"));
    struct stat st;
    ASSERT_EQ(stat(Path(dst + "/sub").c_str(), &st), 0);
    if (root && c.move) {
      EXPECT_EQ(65534u, st.st_uid);
      EXPECT_EQ(4242u, st.st_gid);
    }
    ASSERT_EQ(chmod(Path(dst + "/sub").c_str(), 0700), 0);
  }
}

// A tree stopped part-way (a failure deep down in the copy or the move)
// has the folders it made, while they are filled, the caller's own and
// private, whoever owns the source and however open it is. A folder given
// its source's owner or mode before the fill could be swapped for a link by
// that owner. The copy's folders are under names of their own (none under
// its final name) and go with its failure; the move's stay under theirs.
TEST_F(Trees, FoldersBeingFilledStayTheCallersOwnAndPrivate) {
  vnft::UmaskScope scope(022);
  const bool root = geteuid() == 0;
  Sample("m");
  Dir("c");
  Dir("c/sub");
  Put("c/sub/f", "F");
  Put("c/sub/p", "P");
  struct Row {
    const char* src;
    const char* dst;   // where the made folders are: a copy's name of its own
    const char* at;    // the entry whose judgement fails the call
    std::function<void()> call;
  } rows[] = {
      {"c", "cc.vn", "/c/sub/p",
       [&] { CDir::DuplicateDir(P("c"), P("cc"), false, true, true, false); }},
      {"m", "mm", "/s/t/u", [&] { CDir::TransferDir(P("m"), P("mm")); }},
  };
  static const Row* s_row;
  static std::function<void()> s_check;
  struct Fail {
    static void At(const char* step, const stringEx& path) {
      const std::string p = S(path), at = s_row->at;
      if (std::string(step) == "judged" && p.size() > at.size() &&
          p.substr(p.size() - at.size()) == at) {
        s_check();
        throw dirExp(stringEx("stopped"), kDirErrMoveFile);
      }
    }
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.src);
    const std::string first = std::string(r.src) + (r.src[0] == 'c' ? "/sub" : "/s");
    for (const std::string& d : {std::string(r.src), first}) {
      ASSERT_EQ(chmod(Path(d).c_str(), 0755), 0);
      if (root) {
        ASSERT_EQ(chown(Path(d).c_str(), 65534, 65534), 0);
      }
    }
    bool checked = false;
    s_check = [&] {
      checked = true;
      std::string top;
      for (const std::string& e : Tree(""))
        if (e.compare(0, strlen(r.dst), r.dst) == 0 && e.find('/') == e.size() - 1) top = e;
      ASSERT_FALSE(top.empty());
      int folders = 0;
      for (const std::string& e : L{""} + Tree(top)) {
        if (!e.empty() && e.back() != '/') continue;
        struct stat st;
        ASSERT_EQ(lstat(Path(top + e).c_str(), &st), 0) << e;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(0700u, st.st_mode & 07777) << e;
        EXPECT_EQ(geteuid(), st.st_uid) << e;
        ++folders;
      }
      EXPECT_EQ(r.src[0] == 'c' ? 2 : 3, folders);
    };
    s_row = &r;
    IMPL::g_pfnTreeStep = Fail::At;
    EXPECT_THROW(r.call(), dirExp);
    IMPL::g_pfnTreeStep = nullptr;
    EXPECT_TRUE(checked);
  }
  EXPECT_FALSE(IsDir("cc"));
  for (const std::string& e : Tree("")) EXPECT_NE(0u, e.compare(0, 5, "cc.vn")) << e;
  s_check = nullptr;
}

// Run under strace by the test below: the target's check is told it is not
// there, as when another user makes it right after the check.
TEST(TreeHelper, TargetMadeAfterTheCheck) {
  const char* dir = getenv("VN_TREE_DIR");
  const char* call = getenv("VN_TREE_CALL");
  if (!dir || !call) GTEST_SKIP() << "a helper of the test of a target made after the check";
  alarm(60);
  const stringEx src((std::string(dir) + "/src").c_str()), dst((std::string(dir) + "/dst").c_str());
  try {
    if (call[0] == 'm')
      CDir::TransferDir(src, dst);
    else
      CDir::DuplicateDir(src, dst, call[0] == 'o', true, true, false);
  } catch (const dirExp& e) {
    _exit(std::string(e.m_strMsg.c_str()).find(" - target dir ") != std::string::npos
              ? 50 + int(e.m_nCode)
              : 40);
  }
  _exit(0);
}

// A folder that is there when the tree's own would be made (another user
// made it after the check) gets none of the tree: the move and the copy
// that does not overwrite refuse it. Only a folder of the caller's own takes
// a copy that overwrites; another user's never does.
TEST_F(Trees, AFolderMadeAfterTheCheckGetsNothing) {
  const bool root = geteuid() == 0;
  if (!StraceInjects()) GTEST_SKIP() << "strace cannot inject faults here";
  struct Row {
    const char* call;
    int code;   // the helper's exit: 50 + the refusal's code, 0 when done
    bool hers;  // the folder is another user's
  } rows[] = {{"move", 61, false}, {"copy", 60, false}, {"overwrite", 0, false},
              {"move", 61, true},  {"copy", 60, true},  {"overwrite", 60, true}};
  for (const Row& r : rows) {
    if (r.hers && !root) continue;  // only root can give a folder to another user
    SCOPED_TRACE(std::string(r.call) + (r.hers ? " hers" : " mine"));
    ASSERT_EQ(system(("rm -rf '" + Path("src") + "'").c_str()), 0);
    Sample("src");
    Dir("dst");
    if (r.hers) {
      ASSERT_EQ(chown(Path("dst").c_str(), 65534, 65534), 0);
    }
    const std::string dst = Path("dst");
    const pid_t pid = SpawnSelfUnderStrace(
        {"-P", dst, "-e", "trace=newfstatat,stat,lstat", "-e",
         "inject=newfstatat,stat,lstat:error=ENOENT:when=1"},
        "TreeHelper.TargetMadeAfterTheCheck", {"VN_TREE_DIR=" + dir_, std::string("VN_TREE_CALL=") + r.call});
    ASSERT_GT(pid, 0);
    int st = -1;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(r.code, WEXITSTATUS(st));
    EXPECT_EQ(r.code == 0 ? kSample : L(), Tree("dst"));
    EXPECT_EQ(kSample, Tree("src"));
    ASSERT_EQ(system(("rm -rf '" + dst + "'").c_str()), 0);
  }
}

// A failure deep down reaches the caller wrapped once, and what was not
// moved stays in the source. (A target whose paths outgrow the system's
// limit deep down moves whole: the walk goes by descriptors.)
TEST_F(Trees, FailureDeepDownIsWrappedOnceAndKeepsTheRest) {
  Dir("a");
  Put("a/top", "T");
  std::string rel = "a";
  while (Path(rel).size() + 1 + 255 < PATH_MAX - 100) {
    rel += "/" + std::string(255, 'd');
    Dir(rel);
  }
  Put(rel + "/deepfile", "D");
  const std::string deep = rel.substr(1);   // below the tree's top
  const std::string longer(200, 'b');
  CDir::TransferDir(P("a"), P(longer));
  EXPECT_FALSE(Exists("a"));
  CDir::TransferDir(P(longer), P("a"));
  EXPECT_EQ(Get("a" + deep + "/deepfile"), "D");
  // A file that cannot be moved deep down (the rename refused).
  struct Fail {
    static void At(const char* step, const stringEx& path) {
      const std::string p = S(path);
      if (std::string(step) == "judged" && p.size() > 9 && p.substr(p.size() - 9) == "/deepfile")
        throw dirExp(CExpMsg("CDir::TransferFile", "error link file to the target path")
                         .AddSysError(EIO)
                         .Str(),
                     kDirErrMoveFile);
    }
  };
  IMPL::g_pfnTreeStep = Fail::At;
  auto e = CatchExp<dirExp>([&] { CDir::TransferDir(P("a"), P("c")); });
  IMPL::g_pfnTreeStep = nullptr;
  EXPECT_EQ(e.code, 11);
  EXPECT_EQ(e.msg.substr(0, 40), "CDir::TransferDir - failed transfer dir\n");
  EXPECT_EQ(e.msg.find("failed transfer dir", 40), std::string::npos);  // wrapped once
  EXPECT_NE(e.msg.find("CDir::TransferFile"), std::string::npos);
  // Nothing lost: what was not moved is still in the source.
  EXPECT_EQ(Get("a" + deep + "/deepfile"), "D");
  EXPECT_TRUE(IsDir("c"));
}

TEST_F(Trees, TransferMovesLinksAsLinks) {
  // A dangling link is moved, not lost; a link out of the tree does not
  // carry what it points to along.
  Sample("a");
  ASSERT_EQ(symlink("/nonexistent/target", Path("a/s/dangling").c_str()), 0);
  ASSERT_EQ(symlink("..", Path("a/s/up").c_str()), 0);  // a cycle, not followed
  ASSERT_EQ(symlink(Path("outside").c_str(), Path("a/out").c_str()), 0);
  Dir("outside");
  Put("outside/keep", "K");
  CDir::TransferDir(P("a"), P("b"));
  EXPECT_FALSE(Exists("a"));
  char buf[256] = {0};
  ASSERT_GT(readlink(Path("b/s/dangling").c_str(), buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "/nonexistent/target");
  EXPECT_TRUE(Exists("b/s/up"));
  // What the link pointed to stays where it was.
  EXPECT_EQ(Get("outside/keep"), "K");
  EXPECT_EQ(Get("b/out/keep"), "K");
}

TEST_F(Trees, TransferAcrossFileSystems) {
  struct stat a, b;
  if (stat(dir_.c_str(), &a) != 0 || stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system here";
  Sample("a");
  ASSERT_EQ(symlink("s/g", Path("a/rel").c_str()), 0);
  const std::string other = "/dev/shm/vntree" + std::to_string(getpid());
  CDir::TransferDir(P("a"), stringEx(other.c_str()));
  const std::vector<std::string> moved = TreeOf(other);
  const std::string cmd = "rm -rf '" + other + "'";
  std::string g = "<missing>";
  char buf[16] = {0};
  if (readlink((other + "/rel").c_str(), buf, sizeof buf - 1) > 0) g = buf;
  EXPECT_EQ(system(cmd.c_str()), 0);
  EXPECT_FALSE(Exists("a"));
  EXPECT_EQ(moved, L({".h", "f", "rel", "s/", "s/g", "s/t/", "s/t/u"}));
  EXPECT_EQ(g, "s/g");  // the link made anew, its text unchanged
}

TEST_F(Trees, DuplicateFlagCombinations) {
  Sample("a");
  struct Case {
    bool recursive, subFiles;
    L expected;
  } cases[] = {
      {false, false, {}},
      {false, true, {".h", "f"}},
      {true, false, {"s/"}},
      {true, true, kSample},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string t = "t" + std::to_string(i++);
    CDir::DuplicateDir(P("a"), P(t), false, c.recursive, c.subFiles, false);
    EXPECT_TRUE(IsDir(t));
    EXPECT_EQ(Tree(t), c.expected) << t;
  }
  EXPECT_EQ(Get("t3/s/t/u"), "U");
  EXPECT_EQ(Tree("a"), kSample);
}

TEST_F(Trees, DuplicateOntoExistingDirectory) {
  Sample("a");
  Dir("b");
  Put("b/f", "OLD");
  CDir::DuplicateDir(P("a"), P("b"), false, true, true, false);  // nothing happens
  EXPECT_EQ(Tree("b"), L({"f"}));
  CDir::DuplicateDir(P("a"), P("a"), false, true, true, false);  // nor here
  CDir::DuplicateDir(P("a"), P("b"), true, true, true, false);
  EXPECT_EQ(Get("b/f"), "F");
  EXPECT_EQ(Tree("b"), kSample);
}

TEST_F(Trees, DuplicateNesting) {
  Sample("a");
  auto e = CatchExp<dirExp>([&] { CDir::DuplicateDir(P("a"), P("a"), true, true, false, false); });
  EXPECT_EQ(e.code, 10);
  EXPECT_EQ(e.msg.substr(0, e.msg.find('\n')),
            "CDir::DuplicateDir - dir nesting found in recursive copy mode");
  EXPECT_NE(e.msg.find("\n  overwrite exist     = true\n"), std::string::npos);
  EXPECT_NE(e.msg.find("\n  copy sub files      = false\n"), std::string::npos);
  EXPECT_NE(e.msg.find("\n  system error no     = "), std::string::npos);
  EXPECT_NE(e.msg.find("\n  system error desc   = "), std::string::npos);
  // Not recursive: no nesting test, only the own files are copied.
  CDir::DuplicateDir(P("a"), P("a/in"), false, false, true, false);
  EXPECT_EQ(Tree("a/in"), L({".h", "f"}));
  e = CatchExp<dirExp>([&] { CDir::DuplicateDir(P("missing"), P("x"), true, true, true, false); });
  EXPECT_EQ(e.code, 10);
  EXPECT_EQ(e.msg, "CDir::DuplicateDir - source dir doesn't exist\n  source dir = " +
                       Path("missing") + "\n");
}

// A source that cannot be looked up (a loop of links; one behind a folder
// the caller may not search) may be there: the move and the copy fail with
// the look-up's errno, where "doesn't exist" alone would tell the caller it
// is missing. One truly missing keeps its message.
TEST_F(Trees, ASourceThatCannotBeLookedUpIsNotCalledMissing) {
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(symlink("loop", Path("loop").c_str()), 0);
  Dir("shut");
  Sample("shut/a");
  // "" when call on source fails as a look-up failing with err (0: nothing
  // there) fails, else what went wrong
  const auto verdict = [](bool move, const std::string& source, const std::string& target,
                          int err) -> std::string {
    const auto c = CatchExp<dirExp>([&] {
      if (move)
        CDir::TransferDir(stringEx(source.c_str()), stringEx(target.c_str()));
      else
        CDir::DuplicateDir(stringEx(source.c_str()), stringEx(target.c_str()), false, true, true,
                           false);
    });
    const char* where = move ? "CDir::TransferDir" : "CDir::DuplicateDir";
    std::string bad;
    if (c.code != (move ? 11 : 10)) bad += "code " + std::to_string(c.code) + "; ";
    if (err == 0) {
      if (c.msg != std::string(where) + " - source dir doesn't exist\n  source dir = " + source +
                       "\n")
        bad += "not told missing; ";
    } else {
      if (c.msg.find("doesn't exist") != std::string::npos) bad += "told missing; ";
      if (c.msg.find("\n  error code = " + std::to_string(err) + "\n") == std::string::npos)
        bad += "no errno " + std::to_string(err) + "; ";
      if (c.msg.compare(0, strlen(where), where) != 0 || c.msg.back() != '\n')
        bad += "not the call's own message; ";
    }
    return bad.empty() ? bad : bad + c.msg;
  };
  for (const bool move : {true, false}) {
    SCOPED_TRACE(move ? "TransferDir" : "DuplicateDir");
    EXPECT_EQ("", verdict(move, Path("loop"), Path("t1"), ELOOP));
    EXPECT_EQ("", verdict(move, Path("loop/a"), Path("t2"), ELOOP));
    EXPECT_EQ("", verdict(move, Path("missing"), Path("t3"), 0));
    EXPECT_EQ("", verdict(move, Path("missing/a"), Path("t3"), 0));
    // behind a folder the caller may not search: root, whom no mode stops,
    // tries it as user 1000
    ASSERT_EQ(chmod(Path("shut").c_str(), 0700), 0);
    const std::string source = Path("shut/a"), target = Path("t4");
    std::string said;
    if (geteuid() == 0) {
      int p[2];
      ASSERT_EQ(pipe(p), 0);
      const int rc = vntest::AsUser(1000, [&] {
        const std::string v = verdict(move, source, target, EACCES);
        return write(p[1], v.data(), v.size()) == ssize_t(v.size()) ? 0 : 1;
      });
      close(p[1]);
      char buf[4096];
      ssize_t n;
      while ((n = read(p[0], buf, sizeof buf)) > 0) said.append(buf, size_t(n));
      close(p[0]);
      ASSERT_EQ(rc, 0) << "cannot become user 1000: " << rc;
    } else {
      ASSERT_EQ(chmod(Path("shut").c_str(), 0), 0);
      struct stat st;
      if (stat(source.c_str(), &st) == 0) {
        chmod(Path("shut").c_str(), 0700);
        GTEST_SKIP() << "a folder of mode 0 does not stop this user";
      }
      said = verdict(move, source, target, EACCES);
      ASSERT_EQ(chmod(Path("shut").c_str(), 0700), 0);
    }
    EXPECT_EQ("", said) << "a folder of the path not searchable";
    EXPECT_EQ(Tree("shut/a"), kSample);
    EXPECT_FALSE(Exists("t1") || Exists("t2") || Exists("t3") || Exists("t4"));
  }
}

TEST_F(Trees, DuplicateDoesNotLoopOnALinkCycle) {
  Sample("a");
  ASSERT_EQ(symlink("..", Path("a/s/up").c_str()), 0);
  CDir::DuplicateDir(P("a"), P("b"), false, true, true, false);
  EXPECT_EQ(Tree("b"), kSample);
}

TEST_F(Trees, ContainsPath) {
  Dir("a");
  Dir("ab");
  CDir d;
  d.Open(P("a"));
  EXPECT_TRUE(d.ContainsPath(P("a/")));
  EXPECT_TRUE(d.ContainsPath(P("a/x/y")));
  EXPECT_TRUE(d.ContainsPath(P("a\\x")));
  EXPECT_FALSE(d.ContainsPath(P("a")));
  EXPECT_FALSE(d.ContainsPath(P("ab/x")));
  EXPECT_TRUE(d.ContainsPath(P("ab/../a/z")));
  CDir unbound;
  EXPECT_FALSE(unbound.ContainsPath(P("a/x")));
  ASSERT_EQ(rmdir(Path("a").c_str()), 0);
  EXPECT_FALSE(d.ContainsPath(P("a/x")));
}

}  // namespace
