// Hostile shapes and failed or redirected saves: deep paths and trees,
// cycles, overload traps, short sinks, string sets and signed zeros, and
// what a path save does to links, modes and stale files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <math.h>
#include <pwd.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "csv/csv.h"
#include "registry/registry.h"
#include "registry_helpers.h"
#include "serial/serial.h"

using namespace Vorn;

namespace {

std::string Names(size_t n) {
  std::string p;
  for (size_t i = 0; i < n; ++i) p += i ? "\\a" : "a";
  return p;
}

// A chain of depth keys "a" below k, built one level at a time.
void Chain(CFakeRegistry& k, size_t depth) {
  CFakeRegistry cur(k);
  for (size_t i = 0; i < depth; ++i) {
    CFakeRegistry next = cur.CreateSubkey("a");
    cur = next;
  }
}

class TakeOne : public TDataSink {
 public:
  explicit TakeOne(uint64_t most) : m_most(most) {}
  bool IsOpen() override { return true; }
  uint64_t Write(const void* data, uint64_t count) override {
    uint64_t n = std::min(count, m_most);
    bytes.append(static_cast<const unsigned char*>(data), size_t(n));
    return n;
  }
  void Flush() override {}
  byteEx bytes;
  uint64_t m_most;
};

class RegistryHostileFiles : public RegistryTmpDir {
 protected:
  size_t Entries() const {
    std::string cmd = "ls -A " + m_dir + " | wc -l";
    FILE* f = popen(cmd.c_str(), "r");
    unsigned n = 0;
    if (f) {
      if (fscanf(f, "%u", &n) != 1) n = 0;
      pclose(f);
    }
    return n;
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Deep paths and deep trees
// ---------------------------------------------------------------------------
TEST(RegistryDepth, PathsDeeperThanTheLimitAreRefused) {
  CFakeRegistry k;
  // at the limit: works, and the tree goes away cleanly
  k.CreateSubkey(Names(kRegMaxPathDepth).c_str());
  EXPECT_TRUE(k.SubkeyExists(Names(kRegMaxPathDepth).c_str()));
  const std::string deep = Names(30000);
  for (auto op : {0, 1, 2, 3, 4}) {
    regExp e = Catch([&] {
      stringEx p(deep.c_str());
      switch (op) {
        case 0: k.CreateSubkey(p); break;
        case 1: k.ObtainSubkey(p); break;
        case 2: k.SubkeyExists(p); break;
        case 3: k.RemoveSubkey(p, true); break;
        case 4: k.LinkSubkey(p, CFakeRegistry()); break;
      }
    });
    EXPECT_EQ(kRegErrTooDeep, e.m_nCode) << op;
    EXPECT_NE(std::string::npos, Msg(e).find("key path too deep")) << op << Msg(e);
  }
  // nothing of the refused path was created
  EXPECT_EQ(1u, k.GetSubkeyCount());
  EXPECT_EQ(kRegErrTooDeep,
            Catch([&] { k.SubkeyExists(Names(kRegMaxPathDepth + 1).c_str()); }).m_nCode);
}

TEST(RegistryDepth, ImportsRefuseDeepPaths) {
  // one section line of 30,000 names, then 50,000
  for (size_t n : {size_t(30000), size_t(50000)}) {
    CFakeRegistry k;
    regExp e = Catch([&] { ImportIniText(k, "[" + Names(n) + "]\nv=1\n"); });
    EXPECT_EQ(kRegErrTooDeep, e.m_nCode);
    CFakeRegistry c;
    e = Catch([&] { ImportCsvText(c, "\"" + Names(n) + "\",v,DWORD,1\n"); });
    EXPECT_EQ(kRegErrTooDeep, e.m_nCode);
  }
  // a path of 200,000 names is refused at once, not walked for minutes
  CFakeRegistry k;
  EXPECT_EQ(kRegErrTooDeep, Catch([&] { k.CreateSubkey(Names(200000).c_str()); }).m_nCode);
}

TEST(RegistryDepth, DeepTreesAreWalkedAndTornDownWithoutRecursion) {
  // a tree far deeper than any path, built one level at a time
  CFakeRegistry k;
  Chain(k, 200000);
  EXPECT_TRUE(k.IsModified());
  RegKeyPaths keys;
  EXPECT_EQ(kRegErrTooDeep, Catch([&] { k.EnumAllSubkeys(keys, true, stringEx()); }).m_nCode);
  EXPECT_EQ(kRegErrTooDeep, Catch([&] { k.Clone(true); }).m_nCode);
  byteEx img;
  EXPECT_EQ(kRegErrTooDeep, Catch([&] { k.Save(img); }).m_nCode);
  EXPECT_TRUE(k.IsModified());
  CFakeRegistry other;
  EXPECT_EQ(kRegErrTooDeep, Catch([&] { other.Merge(k, true, true); }).m_nCode);
  CFakeRegistry twin;
  Chain(twin, 200000);
  EXPECT_EQ(kRegErrTooDeep, Catch([&] { k.IsEqual(twin, true); }).m_nCode);
  std::string ini;
  {
    byteEx buf;
    CByteIO io(&buf, 0);
    CGenericSeekableSink<CByteIO> sink(io);
    EXPECT_EQ(kRegErrTooDeep, Catch([&] { k.ExportIni(sink, true, "\n"); }).m_nCode);
  }
  twin.Close(false);   // a second teardown of 200,000 levels
  k.Reset();   // the teardown of 200,000 levels
  EXPECT_EQ(0u, k.GetSubkeyCount());
}

TEST(RegistryDepth, ATreeAtTheLimitSavesAndOpens) {
  CFakeRegistry k;
  CFakeRegistry leaf = k.CreateSubkey(Names(kRegMaxPathDepth).c_str());
  leaf.WriteValue("v", uint32_t(7));
  byteEx img;
  k.Save(img);
  CFakeRegistry r;
  r.Open(img);
  uint32_t v = 0;
  r.ObtainSubkey(Names(kRegMaxPathDepth).c_str()).ReadValue("v", v);
  EXPECT_EQ(7u, v);
  RegKeyPaths keys;
  r.EnumAllSubkeys(keys, true, stringEx());
  EXPECT_EQ(size_t(kRegMaxPathDepth), keys.size());
  EXPECT_TRUE(r.Clone(true).IsEqual(k, true));
}

// ---------------------------------------------------------------------------
// Cycles
// ---------------------------------------------------------------------------
TEST(RegistryCycles, LinksCopiesAndMergesThatMakeACycleAreRefused) {
  CFakeRegistry k;
  CFakeRegistry a = k.CreateSubkey("a");
  CFakeRegistry b = k.CreateSubkey("a\\b");
  byteEx img;
  k.Save(img);
  const struct {
    const char* name;
    std::function<void()> op;
  } cases[] = {
      {"link root below its child", [&] { k.LinkSubkey("a", k); }},
      {"link root below itself", [&] { k.LinkSubkey("x", k); }},
      {"link ancestor deep", [&] { b.LinkSubkey("c", a); }},
      {"link via path", [&] { k.LinkSubkey("a\\b\\c", a); }},
      {"copy subkeys into a descendant", [&] { k.CopySubkey("a\\b", k, true); }},
      {"copy from ancestor", [&] { b.CopyFrom(k, true); }},
      {"merge into own subtree", [&] { a.Merge(k, true, true); }},
  };
  for (auto& c : cases) {
    regExp e = Catch(c.op);
    EXPECT_EQ(kRegErrCycle, e.m_nCode) << c.name;
    EXPECT_NE(std::string::npos, Msg(e).find("its own ancestor")) << c.name << ": " << Msg(e);
  }
  // nothing changed, and every walk still ends
  EXPECT_FALSE(k.IsModified());
  EXPECT_EQ(1u, k.GetSubkeyCount());
  EXPECT_EQ(1u, a.GetSubkeyCount());
  EXPECT_EQ(0u, b.GetSubkeyCount());
  k.Flush();
  k.Clone(true);
  RegValuePaths vals;
  k.EnumAllValues(vals, true, stringEx());
  // the same moves without a cycle still work: shared keys, plain copies
  k.LinkSubkey("shared", b);
  a.LinkSubkey("again", b);
  k.CopySubkey("a\\b", k, false);
  a.Merge(k, false, true);
  RegKeyPaths keys;
  k.EnumAllSubkeys(keys, true, stringEx());
  EXPECT_EQ(4u, keys.size());
  k.Save(img);
  CFakeRegistry r;
  r.Open(img);
  EXPECT_TRUE(r.IsEqual(k, true));
}

// A cycle that got in by other means (here: planted straight into the map)
// makes every walk stop with a clear error instead of running away.
TEST(RegistryCycles, EveryWalkStopsAtACycle) {
  CFakeRegistry k;
  CFakeRegistry a = k.CreateSubkey("a");
  a.WriteValue("v", uint32_t(1));
  byteEx img;
  k.Save(img);
  a._NodePtr()->m_mapSubkeys.emplace(stringEx("loop"), k);   // k -> a -> k
  RegValuePaths vals;
  RegKeyPaths keys;
  CFakeRegistry twin = CFakeRegistry();
  const struct {
    const char* name;
    std::function<void()> op;
  } walks[] = {
      {"IsModified", [&] { k.IsModified(); }},
      {"Clone", [&] { k.Clone(true); }},
      {"EnumAllValues", [&] { k.EnumAllValues(vals, true, stringEx()); }},
      {"FindSubkey", [&] { k.FindSubkey(keys, stringEx("x"), true, true, false, stringEx()); }},
      {"IsEqual", [&] { k.IsEqual(k.ObtainSubkey("a\\loop"), true); }},
      {"Merge", [&] { twin.Merge(k, true, true); }},
      {"Save", [&] { k.Save(img); }},
      {"ExportIni", [&] {
         byteEx buf;
         CByteIO io(&buf, 0);
         CGenericSeekableSink<CByteIO> sink(io);
         k.ExportIni(sink, true, "\n");
       }},
  };
  for (auto& w : walks) EXPECT_EQ(kRegErrCycle, Catch(w.op).m_nCode) << w.name;
  a._NodePtr()->m_mapSubkeys.clear();   // breaks the cycle so the keys can go
}

// Two links made at once, each harmless alone, would together close a
// cycle: one of them is refused, and neither waits for the other's keys
// while holding its own (a wait that never ended).
TEST(RegistryCycles, CrosswiseLinksAtOnceNeverCloseACycle) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int both = 0, rounds = 0;
  for (int round = 0; round < 400; ++round) {
    CFakeRegistry a, b;
    a.CreateSubkey("pad\\deeper");
    b.CreateSubkey("pad\\deeper");
    std::atomic<int> ready(0), done(0);
    bool made[2] = {false, false};
    auto run = [&](int i, std::function<void()> op) {
      ++ready;
      while (ready.load() < 2) {
      }
      try {
        op();
        made[i] = true;
      } catch (const regExp& e) {
        EXPECT_EQ(kRegErrCycle, e.m_nCode) << Msg(e);
      }
      ++done;
    };
    std::function<void()> second = [&] { b.LinkSubkey("pad\\y", a); };
    if (round % 2) second = [&] { b.CopySubkey("pad\\y", a, true); };
    std::thread t1(run, 0, [&] { a.LinkSubkey("pad\\x", b); });
    std::thread t2(run, 1, second);
    while (done.load() < 2) {
      if (std::chrono::steady_clock::now() > deadline) {
        fprintf(stderr, "round %d: the two links wait for each other\n", round);
        std::_Exit(1);   // the threads can neither end nor be joined
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    t1.join();
    t2.join();
    ++rounds;
    if (made[0] && made[1]) {
      ++both;
      a.ObtainSubkey("pad").RemoveSubkey("x", true);   // breaks the cycle so the keys can go
    }
  }
  EXPECT_EQ(0, both) << "of " << rounds << " rounds";
}

// ---------------------------------------------------------------------------
// A failed save keeps every modified flag
// ---------------------------------------------------------------------------
TEST_F(RegistryHostileFiles, FailedSaveKeepsTheFlagsOfSubkeys) {
  stringEx path = P("reg.dat");
  CFakeRegistry k;
  k.WriteValue("root", uint32_t(1));
  CFakeRegistry s = k.CreateSubkey("s");
  k.Save(path, 0);
  EXPECT_FALSE(k.IsModified());
  s.WriteValue("v", uint32_t(2));   // only the subkey changes
  k.SetSizeLimit(40);               // the subkey's image fits; the whole does not
  EXPECT_EQ(5u, Catch([&] { k.Flush(); }).m_nCode);
  EXPECT_TRUE(k.IsModified());
  EXPECT_TRUE(s.IsModified());
  k.SetSizeLimit(0x40000000);
  k.Flush();
  EXPECT_FALSE(k.IsModified());
  CFakeRegistry r;
  r.Open(path, 0);
  uint32_t v = 0;
  r.ObtainSubkey("s").ReadValue("v", v);
  EXPECT_EQ(2u, v);

  // the same over a byte buffer and a sink that refuses bytes
  s.WriteValue("w", uint32_t(3));
  k.SetSizeLimit(40);
  byteEx img;
  EXPECT_EQ(5u, Catch([&] { k.Save(img); }).m_nCode);
  EXPECT_TRUE(s.IsModified());
  k.SetSizeLimit(0x40000000);
  TakeOne stalled(0);
  EXPECT_EQ(5u, Catch([&] { k.Save(static_cast<TDataSink&>(stalled)); }).m_nCode);
  EXPECT_TRUE(k.IsModified());
  EXPECT_TRUE(s.IsModified());
}

// ---------------------------------------------------------------------------
// Overloads: text and paths are not pointers or truth values
// ---------------------------------------------------------------------------
TEST_F(RegistryHostileFiles, StringLiteralsAndCharPointersMeanTextAndPaths) {
  CFakeRegistry k;
  k.WriteValue("lit", "abc");
  std::string s("def");
  k.WriteValue("ptr", s.c_str());
  k.WriteValue("exp", "%HOME%", true);
  EXPECT_EQ(uint32_t(T_STRING), k.GetValueType("lit"));
  EXPECT_EQ(uint32_t(T_STRING), k.GetValueType("ptr"));
  EXPECT_EQ(uint32_t(T_EXP_STR), k.GetValueType("exp"));
  stringEx out;
  k.ReadValue("ptr", out, false);
  EXPECT_EQ("def", std::string(out.c_str()));

  std::string path = m_dir + "/file.dat";
  k.Save(path.c_str(), 0);
  CFakeRegistry r;
  r.Open(path.c_str(), 0);
  EXPECT_FALSE(r.GetFilePath().empty());
  EXPECT_TRUE(r.ValueExists("lit"));
  CFakeRegistry r2;
  char* here = getcwd(nullptr, 0);
  ASSERT_TRUE(here);
  ASSERT_EQ(0, chdir(m_dir.c_str()));
  r2.Open("file.dat", 0);
  EXPECT_TRUE(r2.ValueExists("lit"));
  r2.Close(false);
  EXPECT_EQ(0, chdir(here));
  free(here);
}

// "<dir>/file.dat" followed by a NUL would save file.dat: refused.
TEST_F(RegistryHostileFiles, APathHoldingANulIsRefused) {
  const std::string name = m_dir + "/file.dat" + std::string("\0x", 2);
  CFakeRegistry k;
  k.WriteValue("v", "1");
  EXPECT_THROW(k.Save(stringEx(name.data(), name.size()), 0), regExp);
  EXPECT_EQ(std::vector<std::string>{}, ::Entries(m_dir));
  // nor is it bound for a later save: the binding stays as it was
  EXPECT_THROW(k.SetFilePath(stringEx(name.data(), name.size())), regExp);
  EXPECT_FALSE(k.IsFileBound());
  const stringEx kept((m_dir + "/kept.dat").c_str());
  k.SetFilePath(kept);
  EXPECT_THROW(k.SetFilePath(stringEx(name.data(), name.size())), regExp);
  EXPECT_EQ(kept, k.GetFilePath());
}

// A NUL in the folder part ("<dir>/made" would be made as the file's
// folder), or in the name below a missing folder (the folder would be made
// before the name is refused): nothing is made.
TEST_F(RegistryHostileFiles, APathHoldingANulMakesNoFolder) {
  const std::string tails[] = {std::string("\0/../file.dat", 13),
                               std::string("/file.dat\0x", 11)};
  for (const std::string& tail : tails) {
    CFakeRegistry k;
    k.WriteValue("v", "1");
    const std::string saved = m_dir + "/saved" + tail;
    EXPECT_THROW(k.Save(stringEx(saved.data(), saved.size()), 0), regExp);
    CFakeRegistry r;
    const std::string opened = m_dir + "/opened" + tail;
    EXPECT_THROW(r.Open(stringEx(opened.data(), opened.size()), 0), regExp);
    EXPECT_EQ(std::vector<std::string>{}, ::Entries(m_dir)) << tail.size();
  }
}

// A name given as a field of a longer list ("file.dat" of "file.dat,other")
// saves and opens file.dat only.
TEST_F(RegistryHostileFiles, APathGivenAsASliceNamesOnlyItself) {
  char* here = getcwd(nullptr, 0);
  ASSERT_TRUE(here);
  ASSERT_EQ(0, chdir(m_dir.c_str()));
  const stringEx list("file.dat,other");
  const stringEx name = list.Field(stringEx(","), 0);
  CFakeRegistry k;
  k.WriteValue("v", "1");
  std::string failure;
  try {
    k.Save(name, 0);
    CFakeRegistry r;
    r.Open(name, 0);
    EXPECT_TRUE(r.ValueExists("v"));
    r.Close(false);
  } catch (const regExp& e) {
    failure = Msg(e);
  }
  EXPECT_EQ(0, chdir(here));
  free(here);
  EXPECT_EQ("", failure);
  EXPECT_EQ(std::vector<std::string>{"file.dat"}, ::Entries(m_dir));
}

// ---------------------------------------------------------------------------
// Sinks that take fewer bytes than asked
// ---------------------------------------------------------------------------
TEST(RegistrySinks, EveryWriteChecksItsCount) {
  CFakeRegistry k;
  k.WriteValue("n", uint32_t(5));
  k.CreateSubkey("s").WriteValue("t", stringEx("text"), false);
  byteEx want;
  k.Clone(true).Save(want);
  TakeOne trickle(1);
  k.Save(static_cast<TDataSink&>(trickle));
  EXPECT_TRUE(trickle.bytes == want);
  TakeOne none(0);
  regExp e = Catch([&] { k.Save(static_cast<TDataSink&>(none)); });
  EXPECT_EQ(5u, e.m_nCode);
  // the text export too
  TakeOne ini(1);
  k.ExportIni(ini, true, "\n");
  std::string text(reinterpret_cast<const char*>(ini.bytes.data()), ini.bytes.size());
  EXPECT_NE(std::string::npos, text.find("n:DWORD=")) << text;
  TakeOne iniNone(0);
  EXPECT_EQ(17u, Catch([&] { k.ExportIni(iniNone, true, "\n"); }).m_nCode);
}

// ---------------------------------------------------------------------------
// Values that survive the image: string sets and signed zeros
// ---------------------------------------------------------------------------
TEST(RegistryValuesImage, SetEntriesWithNulAreRefusedAndZerosKeepTheirSign) {
  CFakeRegistry k;
  const RegStringList bad[] = {
      {stringEx("a\0b", 3)},
      {stringEx("\0\0", 2), stringEx(), stringEx()},
      {stringEx("x"), stringEx("\0", 1)},
  };
  for (const auto& list : bad) {
    regExp e = Catch([&] { k.WriteValue("set", list); });
    EXPECT_EQ(kRegErrSetEntry, e.m_nCode);
    EXPECT_NE(std::string::npos, Msg(e).find("NUL")) << Msg(e);
    e = Catch([&] { k.WriteRawValue("set", EncodeStringSet(list), T_STRING_SET); });
    EXPECT_EQ(kRegErrSetEntry, e.m_nCode);
  }
  EXPECT_FALSE(k.ValueExists("set"));
  // the imports refuse it too: the INI hex text of the set {"a\0b"}
  byteEx set;
  {
    CByteIO io(&set, 0);
    CISXFWriter<CByteIO> w(&io, g_i64Min);
    w.PutInt32(1);
    w.PutString(stringEx("a\0b", 3));
  }
  std::string hex;
  for (size_t i = 0; i < set.size(); ++i) {
    char b[4];
    snprintf(b, sizeof b, "%02x", set[i]);
    hex += b;
  }
  regExp e = Catch([&] { ImportIniText(k, "s:STRING_SET=" + hex + "\n"); });
  EXPECT_EQ(kRegErrSetEntry, e.m_nCode) << Msg(e);
  EXPECT_FALSE(k.ValueExists("s"));

  // what the form can hold comes back unchanged: empty entries included
  RegStringList good = {stringEx(), stringEx("a"), stringEx(), stringEx()};
  k.WriteValue("good", good);
  k.WriteValue("neg", -0.0);
  k.WriteValue("pos", 0.0);
  byteEx img;
  k.Save(img);
  CFakeRegistry r;
  r.Open(img);
  RegStringList back;
  r.ReadValue("good", back);
  EXPECT_EQ(good, back);
  double d = 1;
  r.ReadValueEx("neg", d);
  EXPECT_EQ(0.0, d);
  EXPECT_TRUE(signbit(d));
  r.ReadValueEx("pos", d);
  EXPECT_FALSE(signbit(d));
}

// ---------------------------------------------------------------------------
// Saving to a path: links, permissions, stale files
// ---------------------------------------------------------------------------
TEST_F(RegistryHostileFiles, EveryNameOfTheFileSeesTheNewContent) {
  stringEx path = P("reg.dat"), hard = P("hard.dat"), sym = P("sym.dat");
  CFakeRegistry k;
  k.WriteValue("v", uint32_t(1));
  k.Save(path, 0);
  ASSERT_EQ(0, link(path.c_str(), hard.c_str()));
  ASSERT_EQ(0, symlink(path.c_str(), sym.c_str()));
  struct stat before;
  ASSERT_EQ(0, stat(path.c_str(), &before));
  k.WriteValue("v", uint32_t(2));
  k.Flush();
  std::string img = Read(path);
  EXPECT_EQ(img, Read(hard));
  k.WriteValue("v", uint32_t(3));
  k.Save(sym, 0);
  struct stat after, lst;
  ASSERT_EQ(0, stat(path.c_str(), &after));
  ASSERT_EQ(0, lstat(sym.c_str(), &lst));
  EXPECT_TRUE(S_ISLNK(lst.st_mode));
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(2u, after.st_nlink);
  EXPECT_EQ(Read(path), Read(hard));
  CFakeRegistry r;
  r.Open(hard, 0);
  uint32_t v = 0;
  r.ReadValue("v", v);
  EXPECT_EQ(3u, v);
  EXPECT_EQ(3u, Entries());   // no file left behind
}

TEST_F(RegistryHostileFiles, StaleTemporaryFilesNeverBlockASave) {
  stringEx path = P("reg.dat");
  CFakeRegistry k;
  k.WriteValue("v", uint32_t(1));
  k.Save(path, 0);
  // files with the names an earlier save of this or another process used
  for (const char* suffix : {".vn", ".tmp", ".bak"}) {
    std::string stale = std::string(path.c_str()) + suffix;
    std::string withPid = std::string(path.c_str()) + ".vn";
    char hexPid[32];
    snprintf(hexPid, sizeof hexPid, "%X.tmp", unsigned(getpid()));
    for (const std::string& f : {stale, withPid + hexPid}) {
      int fd = open(f.c_str(), O_WRONLY | O_CREAT, 0600);
      ASSERT_GE(fd, 0);
      close(fd);
    }
  }
  size_t planted = Entries();
  ASSERT_EQ(0, chmod(path.c_str(), 0640));
  for (uint32_t i = 0; i < 20; ++i) {
    k.WriteValue("v", i);
    k.Flush();
  }
  CFakeRegistry r;
  r.Open(path, 0);
  uint32_t v = 0;
  r.ReadValue("v", v);
  EXPECT_EQ(19u, v);
  EXPECT_EQ(planted, Entries());
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);   // the mode stays
}

TEST_F(RegistryHostileFiles, AFileTheCallerMayNotWriteIsRefused) {
  stringEx path = P("ro.dat");
  CFakeRegistry k;
  k.WriteValue("v", uint32_t(1));
  k.Save(path, 0);
  std::string good = Read(path);
  ASSERT_EQ(0, chmod(path.c_str(), 0444));
  ASSERT_EQ(0, chmod(m_dir.c_str(), 0777));
  if (geteuid() != 0) {
    k.WriteValue("v", uint32_t(2));
    regExp e = Catch([&] { k.Flush(); });
    EXPECT_EQ(5u, e.m_nCode);
    EXPECT_EQ(good, Read(path));
    k.Close(false);   // else its release would try the write-back again, and throw
    return;
  }
  int rc = AsNobody([&] {
    CFakeRegistry n;
    n.WriteValue("v", uint32_t(2));
    try {
      n.Save(path, 0);
    } catch (regExp& e) {
      return e.m_nCode == 5 && Msg(e).find("failed open file") != std::string::npos ? 0 : 3;
    }
    return 4;   // saved over a read-only file
  });
  if (rc == -2) GTEST_SKIP() << "no user nobody";
  EXPECT_EQ(0, rc);
  EXPECT_EQ(good, Read(path));
}

TEST_F(RegistryHostileFiles, AWritableFileInAFolderTheCallerMayNotWriteIsSaved) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  stringEx path = P("rw.dat");
  CFakeRegistry k;
  k.WriteValue("v", uint32_t(1));
  k.Save(path, 0);
  ASSERT_EQ(0, chmod(path.c_str(), 0666));
  ASSERT_EQ(0, chmod(m_dir.c_str(), 0755));   // owned by root: nobody may not add names
  int rc = AsNobody([&] {
    CFakeRegistry n;
    n.WriteValue("v", uint32_t(2));
    try {
      n.Save(path, 0);
    } catch (regExp&) {
      return 3;
    }
    return 0;
  });
  if (rc == -2) GTEST_SKIP() << "no user nobody";
  EXPECT_EQ(0, rc);
  CFakeRegistry r;
  r.Open(path, 0);
  uint32_t v = 0;
  r.ReadValue("v", v);
  EXPECT_EQ(2u, v);
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0u, st.st_uid);   // the file keeps its owner
}

// A write that fails half-way (here: past the file size limit) leaves the
// old content and no other file behind: for a plain file (replaced by a
// new one) and for one with a second name (overwritten in place, the old
// content put back).
TEST_F(RegistryHostileFiles, AFailedWriteLeavesTheOldContent) {
  stringEx path = P("reg.dat"), hard = P("hard.dat");
  CFakeRegistry k;
  k.WriteValue("v", uint32_t(1));
  k.Save(path, 0);
  std::string good = Read(path);
  for (bool linked : {false, true}) {
    if (linked) {
      ASSERT_EQ(0, link(path.c_str(), hard.c_str()));
    }
    pid_t pid = fork();
    if (pid == 0) {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl = {4096, 4096};
      if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(90);
      CFakeRegistry big;
      big.WriteValue("blob", byteEx(size_t(100000), static_cast<unsigned char>(7)));
      try {
        big.Save(path, 0);
      } catch (regExp& e) {
        _exit(e.m_nCode == 5 ? 0 : 3);
      }
      _exit(4);
    }
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(0, WEXITSTATUS(st)) << linked;
    EXPECT_EQ(good, Read(path)) << linked;
    EXPECT_EQ(linked ? 2u : 1u, Entries()) << linked;
  }
  EXPECT_EQ(good, Read(hard));
}
