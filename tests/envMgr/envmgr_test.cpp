// CEnvMgr: expansion, the current manager, the temporary-path store and the
// temporary files; EnvMgrInit's start-up work.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "env/env.h"
#include "envMgr/envMgr.h"
#include "envMgr/envmgr_impl.h"
#include "files/files.h"
#include "registry/registry.h"
#include "sysinfo/sysinfo.h"
#include "../registry/other_user.h"
#include "strace_helpers.h"
#include "test_support.h"

using namespace Vorn;

namespace {

stringEx Expanded(CEnvMgr& m, const char* text) {
  stringEx t(text);
  m.Expand(t);
  return t;
}

// body as user 1000 when root, whom no mode stops, else as the caller: its
// result (255: root could not become that user).
int AsAUser(const std::function<int()>& body) {
  return geteuid() == 0 ? vntest::AsUser(1000, body) : body();
}

// A fresh folder under /tmp, removed with everything in it.
class TempTree {
 public:
  TempTree() {
    char dir[] = "/tmp/vn_envmgr_XXXXXX";
    if (mkdtemp(dir)) m_dir = dir;
  }
  ~TempTree() {
    if (!m_dir.empty()) CDir::RemoveDir(m_dir.c_str(), true, true);
  }
  stringEx Path(const char* name) const { return stringEx((m_dir + "/" + name).c_str()); }
  stringEx MakeFile(const char* name) const {
    stringEx p = Path(name);
    CDir::WriteFile(p, stringEx("x"));
    return p;
  }
  // A folder "u" of the user AsAUser runs as, mode 0700; under root the
  // tree's own folder gets mode top, so that she reaches it.
  std::string UsersFolder(mode_t top) const {
    const std::string u = m_dir + "/u";
    EXPECT_EQ(0, mkdir(u.c_str(), 0700));
    if (geteuid() == 0) {
      EXPECT_EQ(0, chmod(m_dir.c_str(), top));
      EXPECT_EQ(0, chown(u.c_str(), 1000, 1000));
    }
    return u;
  }
  std::string m_dir;
};

// A path that exists and that not even root can delete.
bool UndeletableFile(stringEx& path) {
  path = "/proc/version";
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

stringEx ReadStoreText(const stringEx& file, const stringEx& name) {
  CFakeRegistry k;
  k.Open(file, 0);
  stringEx v;
  if (k.ValueExists(name)) k.ReadValue(name, v, false);
  k.SetFilePath(g_emptyStringEx);
  return v;
}

uint32_t StoreValueCount(const stringEx& file) {
  CFakeRegistry k;
  k.Open(file, 0);
  uint32_t n = k.GetValueCount();
  k.SetFilePath(g_emptyStringEx);
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------
TEST(EnvMgrInit, StartUp) {
  // every including unit counted, the first built the shared objects
  EXPECT_GE(*EnvMgrInit::GetCounter(), 1u);
  EXPECT_EQ(-1, g_lockGlobalInit().GetLockCount());
  EXPECT_GT(GetSysInfo().m_nPageSize, 0u);
  // a later construction only counts
  const uint32_t before = *EnvMgrInit::GetCounter();
  { EnvMgrInit again; }
  EXPECT_EQ(before + 1, *EnvMgrInit::GetCounter());

  EXPECT_EQ(stringEx(".trs"), g_strStoreBackupExt);
  EXPECT_TRUE(g_strStoreBackupExt.is_borrowed());
}

// ---------------------------------------------------------------------------
// Variables and expansion
// ---------------------------------------------------------------------------
TEST(EnvMgrExpand, References) {
  unsetenv("VN_EM_A");
  unsetenv("VN_EM_NONE");
  setenv("VN_EM_ENV", "fromenv", 1);
  CEnvMgr m("${", "}");
  m.WriteValue("VN_EM_A", "x");
  m.WriteValue("B", "${VN_EM_A}");
  m.WriteValue("EMPTY", "");
  m.WriteValue("PATHX", "p");
  m.WriteValue("SELF", "${SELF}");
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a${VN_EM_A}b", "axb"},
      {"${B}", "x"},                         // second pass
      {"<${EMPTY}>", "<>"},                  // held but empty: the reference goes
      {"<${VN_EM_NONE}>", "<${VN_EM_NONE}>"},
      {"${VN_EM_ENV}/$VN_EM_ENV", "fromenv/fromenv"},
      {"${pathx}", "p"},                     // names ignore case
      {"${SELF}", "${SELF}"},                // replaced by itself in every pass
      {"$$x", "$x"},
      {"unclosed ${VN_EM_A", "unclosed ${VN_EM_A"},
  };
  for (const auto& c : cases) EXPECT_EQ(stringEx(c.out), Expanded(m, c.in)) << c.in;

  // a borrowed text is expanded in a body of its own
  stringEx borrowed = stringEx::attach("${VN_EM_A}");
  m.Expand(borrowed);
  EXPECT_EQ(stringEx("x"), borrowed);
  EXPECT_FALSE(borrowed.is_borrowed());
}

TEST(EnvMgrExpand, OtherDelimiters) {
  setenv("VN_EM_ENV", "fromenv", 1);
  CEnvMgr m("%(", ")");
  m.WriteValue("X", "1");
  EXPECT_EQ(stringEx("1"), Expanded(m, "%(X)"));
  EXPECT_EQ(stringEx("%(X)"), Expanded(m, "%%(X)"));
  EXPECT_EQ(stringEx("fromenv fromenv"), Expanded(m, "%(VN_EM_ENV) ${VN_EM_ENV}"));
  EXPECT_EQ(stringEx("$"), Expanded(m, "$$"));

  // either delimiter empty: only the process environment
  CEnvMgr none("", "}");
  none.WriteValue("X", "1");
  EXPECT_EQ(stringEx("{X} fromenv"), Expanded(none, "{X} $VN_EM_ENV"));
  CEnvMgr none2("${", "");
  none2.WriteValue("X", "1");
  EXPECT_EQ(stringEx("${X}"), Expanded(none2, "${X}"));
}

TEST(EnvMgrExpand, ExpandableAndMistypedVariables) {
  CEnvMgr m("${", "}");
  m.WriteValue("A", "a");
  m.GetVarsKey().WriteValue("E", stringEx("<${A}>"), true);
  EXPECT_EQ(stringEx("<a>"), Expanded(m, "${E}"));

  m.GetVarsKey().WriteValue("N", uint32_t(5));
  stringEx t("${A}${N}");
  try {
    m.Expand(t);
    FAIL();
  } catch (const regExp& e) {
    EXPECT_EQ(11u, e.m_nCode);
    EXPECT_EQ(0u, e.m_strMsg.find("CFakeRegistry::ReadValue - value type missmatch"));
  }
  EXPECT_EQ(stringEx("a${N}"), t);   // replacements before the failing reference stay
}

TEST(EnvMgrExpand, SelfMultiplyingVariableStaysBounded) {
  CEnvMgr m("${", "}");
  m.WriteValue("D", "${D}${D}");
  stringEx t("${D}");
  m.Expand(t);
  EXPECT_LE(t.size(), 2 * kEnvExpandLimit);
  EXPECT_GT(t.size(), 4u);
}

namespace {
double ThreadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}
}  // namespace

// Each pass builds a new text: replacing every reference in place moved the
// rest of the text once per reference. Linear time shows as growth: four
// times the references take about four times as long, not sixteen.
TEST(EnvMgrExpand, LongTextsExpandInLinearTime) {
  // Memory that the allocator hands back to the system and faults in again
  // would cost more than the expansion: every text stays in its heap.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  CEnvMgr m("%", "%");
  m.WriteValue("A", "%A%%A%");   // doubles its references every pass
  m.WriteValue("E", "");         // a reference that disappears
  stringEx grown("%A%");
  m.Expand(grown);
  EXPECT_LE(grown.size(), kEnvExpandLimit);
  EXPECT_GT(grown.size(), kEnvExpandLimit / 4);

  // references spread over about 100 bytes each; of five runs taken in
  // turns the fastest counts, on the thread's own clock, so that other load
  // on the machine counts little
  const std::string filler(96, 'y');
  struct Text {
    std::string many, want;
    double best = 1e9;
  } texts[2];
  const int refs[2] = {2500, 10000};
  for (int k = 0; k < 2; ++k)
    for (int i = 0; i < refs[k]; ++i) {
      texts[k].many.append("x%E%").append(filler);
      texts[k].want.append("x").append(filler);
    }
  for (int run = 0; run < 6; ++run)
    for (Text& t : texts) {
      stringEx shrunk(t.many.c_str(), t.many.size());
      const double start = ThreadSeconds();
      m.Expand(shrunk);
      const double s = ThreadSeconds() - start;
      ASSERT_TRUE(shrunk.size() == t.want.size() &&
                  std::memcmp(shrunk.data(), t.want.data(), t.want.size()) == 0);
      if (run > 0 && s < t.best) t.best = s;  // the first run warms up
    }
  EXPECT_LT(texts[1].best, 8 * texts[0].best)
      << "2,500 references: " << texts[0].best << " s, 10,000: " << texts[1].best << " s";
}

TEST(EnvMgrVars, ModifiedFlagAndCopies) {
  CEnvMgr m("${", "}");
  EXPECT_FALSE(m.IsModified());
  m.RemoveValue("absent");
  EXPECT_TRUE(m.IsModified());

  CFakeRegistry key;
  key.WriteValue("K", stringEx("1"), false);
  key.CreateSubkey("sub").WriteValue("S", stringEx("2"), false);
  CEnvMgr c(key, "${", "}");
  key.WriteValue("K", stringEx("changed"), false);
  c.WriteValue("NEW", "n");
  EXPECT_EQ(stringEx("1"), Expanded(c, "${K}"));
  EXPECT_FALSE(key.ValueExists("NEW"));
  EXPECT_TRUE(c.GetVarsKey().SubkeyExists("sub"));
  EXPECT_FALSE(c.GetVarsKey().IsFileBound());
}

// ---------------------------------------------------------------------------
// The current manager
// ---------------------------------------------------------------------------
TEST(EnvMgrInstance, WithoutManager) {
  CEnvMgr::SetInstance(CRefPtr<CEnvMgr>());
  EXPECT_NE(nullptr, CEnvMgr::GetHolder());
  EXPECT_FALSE(CEnvMgr::GetInstance());
  EXPECT_FALSE(CEnvMgr::IsModifiedStatic());
  setenv("VN_EM_ENV", "fromenv", 1);
  stringEx t("${VN_EM_ENV}");
  CEnvMgr::ExpandInPlace(t);
  EXPECT_EQ(stringEx("fromenv"), t);

  CSysFile f;
  EXPECT_FALSE(CEnvMgr::CreateTempFileStatic(f, O_RDWR, 0));
  EXPECT_FALSE(f.IsOpen());
  EXPECT_FALSE(CEnvMgr::AddStoreEntryStatic("/tmp/x"));
  EXPECT_FALSE(CEnvMgr::RemoveStoreEntryStatic("/tmp/x", true));
  EXPECT_FALSE(CEnvMgr::PurgeStoreStatic());
  EXPECT_FALSE(CEnvMgr::AddVar("A", "1"));
  CEnvMgr::SetVar("A", "1");
  CEnvMgr::RemoveVar("A");
  EXPECT_TRUE(CEnvMgr::GetVar("A").empty());
}

TEST(EnvMgrInstance, StaticVariables) {
  CRefPtr<CEnvMgr> m(new CEnvMgr("${", "}"));
  CEnvMgr::SetInstance(m);
  EXPECT_EQ(m.get(), CEnvMgr::GetInstance().get());
  const uint64_t uses = m.use_count();
  CEnvMgr::SetInstance(m);   // the same manager: nothing changes
  EXPECT_EQ(uses, m.use_count());
  EXPECT_FALSE(CEnvMgr::IsModifiedStatic());

  CEnvMgr::SetVar("A", "1");
  EXPECT_TRUE(CEnvMgr::IsModifiedStatic());
  EXPECT_FALSE(CEnvMgr::AddVar("a", "2"));
  EXPECT_EQ(stringEx("1"), CEnvMgr::GetVar("A"));
  EXPECT_TRUE(CEnvMgr::AddVar("B", "<${A}>"));
  EXPECT_EQ(stringEx("<${A}>"), CEnvMgr::GetVar("B"));   // plain strings as stored
  stringEx t("${B}");
  CEnvMgr::ExpandInPlace(t);
  EXPECT_EQ(stringEx("<1>"), t);

  // an expandable variable comes back expanded, through this manager when
  // the registry expands through the store (the holder lock taken twice)
  m->GetVarsKey().WriteValue("E", stringEx("[${A}]"), true);
  const uint32_t mode = g_nRegExpandMode;
  g_nRegExpandMode = 1;
  EXPECT_EQ(stringEx("[1]"), CEnvMgr::GetVar("E"));
  g_nRegExpandMode = mode;

  CEnvMgr::RemoveVar("A");
  EXPECT_TRUE(CEnvMgr::GetVar("A").empty());
  m->GetVarsKey().WriteValue("N", uint32_t(1));
  EXPECT_THROW(CEnvMgr::GetVar("N"), regExp);
  CEnvMgr::SetVar("after", "ok");   // the holder lock was released
  EXPECT_EQ(stringEx("ok"), CEnvMgr::GetVar("after"));

  // another manager: not modified yet
  CEnvMgr::SetInstance(CRefPtr<CEnvMgr>(new CEnvMgr("${", "}")));
  EXPECT_FALSE(CEnvMgr::IsModifiedStatic());
  CEnvMgr::SetInstance(CRefPtr<CEnvMgr>());
  EXPECT_EQ(1u, m.use_count());
}

TEST(EnvMgrInstance, ReplacedWhileExpanding) {
  CRefPtr<CEnvMgr> m(new CEnvMgr("${", "}"));
  m->WriteValue("V", "v");
  CEnvMgr::SetInstance(m);
  m.reset();
  // another thread replaces the manager while this copy is in use
  CRefPtr<CEnvMgr> copy = CEnvMgr::GetInstance();
  std::thread([] { CEnvMgr::SetInstance(CRefPtr<CEnvMgr>()); }).join();
  EXPECT_EQ(1u, copy.use_count());
  stringEx t("${V}");
  copy->Expand(t);
  EXPECT_EQ(stringEx("v"), t);
}

TEST(EnvMgrInstance, ConcurrentUseWhileReplaced) {
  std::atomic<bool> stop(false);
  std::vector<std::thread> users;
  std::atomic<int> bad(0);
  for (int i = 0; i < 3; ++i) {
    users.emplace_back([&] {
      for (int n = 0; n < 2000 && !stop; ++n) {
        CEnvMgr::SetVar("VN_EM_CONC", "v");
        stringEx t("${VN_EM_CONC}");
        CEnvMgr::ExpandInPlace(t);
        // "v" from a manager, or the reference left alone by one without it
        if (t != stringEx("v") && t != stringEx("${VN_EM_CONC}")) ++bad;
        CEnvMgr::IsModifiedStatic();
      }
    });
  }
  for (int n = 0; n < 200; ++n) {
    CEnvMgr::SetInstance(n % 3 ? CRefPtr<CEnvMgr>(new CEnvMgr("${", "}")) : CRefPtr<CEnvMgr>());
  }
  stop = true;
  for (auto& t : users) t.join();
  EXPECT_EQ(0, bad.load());
  CEnvMgr::SetInstance(CRefPtr<CEnvMgr>());
}

TEST(EnvMgrInstance, ClearingSavesModifiedStore) {
  TempTree tree;
  const stringEx store = tree.Path("store");
  const stringEx file = tree.MakeFile("f");
  {
    CRefPtr<CEnvMgr> m(new CEnvMgr("${", "}"));
    m->OpenStore(store);
    CEnvMgr::SetInstance(m);
    ASSERT_TRUE(CEnvMgr::AddStoreEntryStatic(file));
    EXPECT_TRUE(CEnvMgr::RemoveStoreEntryStatic(file, false));   // only in memory
    EXPECT_EQ(1u, StoreValueCount(store));
  }
  CEnvMgr::SetInstance(CRefPtr<CEnvMgr>());   // last reference: closing save
  EXPECT_EQ(0u, StoreValueCount(store));
}

// ---------------------------------------------------------------------------
// The store
// ---------------------------------------------------------------------------
TEST(EnvMgrStore, SaveKeepsNoBackup) {
  TempTree tree;
  const stringEx path = tree.Path("sub/store");
  CFakeRegistry key;
  key.WriteValue("a", stringEx("/x"), false);
  ASSERT_TRUE(CEnvMgr::SaveStore(path, key));
  EXPECT_TRUE(CDir::IsFile(path));
  EXPECT_FALSE(key.IsModified());
  key.WriteValue("b", stringEx("/y"), false);
  ASSERT_TRUE(CEnvMgr::SaveStore(path, key));
  EXPECT_FALSE(CDir::IsFile(path + ".trs"));
  EXPECT_EQ(2u, StoreValueCount(path));

  // a write that cannot happen: false, nothing left behind
  const stringEx bad = tree.MakeFile("plain") + "/store";
  EXPECT_FALSE(CEnvMgr::SaveStore(bad, key));
}

// A save that fails after another party put a file under the store's name
// leaves that file: the clean-up removes only what the save made, and the
// previous list stays in the backup, which the next open reads.
TEST(EnvMgrStore, AFailedSaveRemovesOnlyWhatItMade) {
  TempTree tree;
  const stringEx path = tree.Path("store");
  CFakeRegistry key;
  key.WriteValue("a", stringEx("/x"), false);
  ASSERT_TRUE(CEnvMgr::SaveStore(path, key));
  static std::string s_theirs, s_path;
  s_path = path.c_str();
  s_theirs = s_path + ".theirs";
  const int fd = open(s_theirs.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_LE(0, fd);
  ASSERT_EQ(6, write(fd, "theirs", 6));
  close(fd);
  struct stat st;
  ASSERT_EQ(0, stat(s_theirs.c_str(), &st));
  IMPL::g_pfnStoreStep = [](const char* step) {
    if (strcmp(step, "new file's bytes") != 0) return;
    if (rename(s_theirs.c_str(), s_path.c_str()) != 0) abort();
    throw 1;   // the write fails
  };
  key.WriteValue("b", stringEx("/y"), false);
  const bool saved = CEnvMgr::SaveStore(path, key);
  IMPL::g_pfnStoreStep = nullptr;
  EXPECT_FALSE(saved);
  struct stat now;
  ASSERT_EQ(0, stat(s_path.c_str(), &now)) << "their file was removed";
  EXPECT_EQ(st.st_ino, now.st_ino) << "their file was replaced";
  EXPECT_EQ(1u, StoreValueCount(path + ".trs")) << "the previous list is gone";
}

TEST(EnvMgrStore, PurgeEntries) {
  TempTree tree;
  CFakeRegistry key;
  const stringEx file = tree.MakeFile("f");
  const stringEx dir = tree.Path("d");
  CDir::MakeDir(dir + "/inner", true);
  CDir::WriteFile(dir + "/inner/g", stringEx("x"));
  key.WriteValue("file", file, false);
  key.WriteValue("dir", dir, false);
  key.WriteValue("gone", tree.Path("nothing"), false);
  key.WriteValue("other", uint32_t(7));
  key.CreateSubkey("sub").WriteValue("s", stringEx("/"), false);
  EXPECT_TRUE(CEnvMgr::PurgeEntries(key));
  EXPECT_FALSE(CDir::IsFile(file));
  EXPECT_FALSE(CDir::IsDir(dir));
  EXPECT_EQ(1u, key.GetValueCount());   // only the value of another type
  EXPECT_TRUE(key.ValueExists("other"));
  EXPECT_EQ(1u, key.GetSubkeyCount());

  stringEx stuck;
  if (!UndeletableFile(stuck)) GTEST_SKIP() << "no undeletable file here";
  key.WriteValue("stuck", stuck, false);
  key.WriteValue("nonum", stuck + "//\\\\", false);
  key.WriteValue("late", stuck + "//\\\\98//\\\\junk", false);
  EXPECT_FALSE(CEnvMgr::PurgeEntries(key));
  stringEx v;
  key.ReadValue("stuck", v, false);
  EXPECT_EQ(stuck + "//\\\\1", v);
  key.ReadValue("nonum", v, false);
  EXPECT_EQ(stuck + "//\\\\1", v);
  key.ReadValue("late", v, false);
  EXPECT_EQ(stuck + "//\\\\99", v);
  EXPECT_FALSE(CEnvMgr::PurgeEntries(key));
  EXPECT_FALSE(key.ValueExists("late"));   // the hundredth failure gives it up
  key.ReadValue("stuck", v, false);
  EXPECT_EQ(stuck + "//\\\\2", v);
  EXPECT_TRUE(CDir::IsFile(stuck));
}

// A save killed while it writes leaves no part of a list under the store's
// name: the next open takes the previous list from the backup.
TEST(EnvMgrStore, ASaveKilledWhileWritingLeavesTheStoreOpenable) {
  TempTree tree;
  const stringEx store = tree.Path("store");
  const stringEx f = tree.MakeFile("f");
  {
    CFakeRegistry k;
    k.WriteValue(f, f, false);
    ASSERT_TRUE(CEnvMgr::SaveStore(store, k));
  }
  const pid_t child = fork();
  ASSERT_LE(0, child);
  if (child == 0) {
    alarm(60);
    CFakeRegistry k;
    for (int i = 0; i < 2000; ++i)
      k.WriteValue(stringEx(("entry" + std::to_string(i)).c_str()), stringEx("/nowhere/x"), false);
    // the first write is cut at the limit and the next one ends the process
    // (SIGXFSZ), part-way through the new file
    struct rlimit lim = {4096, 4096};
    signal(SIGXFSZ, SIG_DFL);
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(3);
    CEnvMgr::SaveStore(store, k);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;
  CEnvMgr m("${", "}");
  EXPECT_NO_THROW(m.OpenStore(store)) << "a cut store was left under its name";
  EXPECT_EQ(store, m.GetStorePath());
  EXPECT_FALSE(CDir::IsFile(f)) << "the previous list was not purged";
}

TEST(EnvMgrStore, OpenStorePurgesWhatEarlierRunsLeft) {
  TempTree tree;
  const stringEx store = tree.Path("store");
  const stringEx f1 = tree.MakeFile("f1");
  const stringEx f2 = tree.MakeFile("f2");
  {
    CFakeRegistry k;
    k.WriteValue(f1, f1, false);
    ASSERT_TRUE(CEnvMgr::SaveStore(store, k));
    k.DeleteValue(f1);
    k.WriteValue(f2, f2, false);
    ASSERT_TRUE(CEnvMgr::SaveStore(store + ".trs", k));   // an interrupted save's backup
  }
  CEnvMgr m("${", "}");
  m.OpenStore(store);
  EXPECT_EQ(store, m.GetStorePath());
  EXPECT_FALSE(CDir::IsFile(f1));
  EXPECT_FALSE(CDir::IsFile(f2));
  EXPECT_FALSE(CDir::IsFile(store));
  EXPECT_FALSE(CDir::IsFile(store + ".trs"));
  EXPECT_EQ(0u, m.GetStoreKey().GetValueCount());

  stringEx stuck;
  if (!UndeletableFile(stuck)) GTEST_SKIP() << "no undeletable file here";
  {
    // the backup is the older list: the newer store file adds an entry and
    // has already counted one failure of the entry both hold
    CFakeRegistry store_entries, backup_entries;
    store_entries.WriteValue("mine", tree.MakeFile("f3"), false);
    store_entries.WriteValue("stuck", stuck + "//\\\\1", false);
    ASSERT_TRUE(CEnvMgr::SaveStore(store, store_entries));
    backup_entries.WriteValue("stuck", stuck, false);
    backup_entries.WriteValue("old", tree.MakeFile("f4"), false);
    ASSERT_TRUE(CEnvMgr::SaveStore(store + ".trs", backup_entries));
  }
  CEnvMgr n("${", "}");
  n.OpenStore(store);
  // both lists are purged once, as one: nothing is lost, nothing counted twice
  EXPECT_FALSE(CDir::IsFile(tree.Path("f3")));
  EXPECT_FALSE(CDir::IsFile(tree.Path("f4")));
  EXPECT_EQ(stuck + "//\\\\2", ReadStoreText(store, "stuck"));
  EXPECT_EQ(1u, StoreValueCount(store));
  EXPECT_FALSE(CDir::IsFile(store + ".trs"));
  EXPECT_EQ(1u, n.GetStoreKey().GetValueCount());
}

// A store or backup file that reads but does not parse is refused as one
// that cannot be read: the open reports it, the store stays closed, and
// neither file nor any path either may list is deleted.
TEST(EnvMgrStore, AFileThatDoesNotParseIsRefusedAndKept) {
  struct Case {
    const char* damaged;   // the file cut short
    bool backup;           // whether a backup lies beside the store
  } cases[] = {{"store", false}, {"store", true}, {"store.trs", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.damaged) + (c.backup ? " with a backup" : ""));
    TempTree tree;
    const stringEx store = tree.Path("store");
    const stringEx f = tree.MakeFile("f");
    const stringEx g = tree.MakeFile("g");
    CFakeRegistry k, b;
    k.WriteValue("mine", f, false);
    b.WriteValue("old", g, false);
    ASSERT_TRUE(CEnvMgr::SaveStore(store, k));
    if (c.backup) {
      ASSERT_TRUE(CEnvMgr::SaveStore(store + ".trs", b));
    }
    const stringEx damaged = tree.Path(c.damaged);
    ASSERT_EQ(0, truncate(damaged.c_str(), 10));
    stringEx before;
    CDir::ReadFile(damaged, before);
    CEnvMgr m("${", "}");
    try {
      m.OpenStore(store);
      ADD_FAILURE() << "the damaged file was not reported";
    } catch (regExp& e) {
      EXPECT_EQ(CEnvMgr::kStoreRefused, e.m_nCode);
    }
    EXPECT_TRUE(m.GetStorePath().empty());
    stringEx after;
    ASSERT_TRUE(CDir::IsFile(damaged)) << "the damaged file was deleted";
    CDir::ReadFile(damaged, after);
    EXPECT_EQ(before, after);
    EXPECT_TRUE(CDir::IsFile(store));
    EXPECT_TRUE(CDir::IsFile(f)) << "an entry was purged";
    EXPECT_EQ(c.backup, CDir::IsFile(store + ".trs"));
    EXPECT_TRUE(CDir::IsFile(g));
  }
}

TEST(EnvMgrStore, OpenStorePathForms) {
  TempTree tree;
  CEnvMgr m("${", "}");
  m.OpenStore("");
  EXPECT_TRUE(m.GetStorePath().empty());
  unsetenv("VN_EM_EMPTYPATH");
  m.WriteValue("NOTHING", "");
  m.OpenStore("${NOTHING}");
  EXPECT_TRUE(m.GetStorePath().empty());
  EXPECT_FALSE(m.AddStoreEntry(tree.Path("x")));   // no store opened

  m.WriteValue("APPDIR", tree.m_dir.c_str());
  m.OpenStore("${APPDIR}/sub/../list");
  EXPECT_EQ(tree.Path("list"), m.GetStorePath());
}

TEST(EnvMgrStore, Entries) {
  TempTree tree;
  const stringEx store = tree.Path("store");
  CEnvMgr m("${", "}");
  m.OpenStore(store);
  m.WriteValue("T", tree.m_dir.c_str());
  const stringEx f = tree.MakeFile("f");

  ASSERT_TRUE(m.AddStoreEntry("${T}/f"));
  EXPECT_TRUE(m.AddStoreEntry("${t}/f"));   // same name up to case: one entry
  EXPECT_EQ(1u, m.GetStoreKey().GetValueCount());
  EXPECT_EQ(f, ReadStoreText(store, "${T}/f"));
  m.WriteValue("EMPTYV", "");
  EXPECT_FALSE(m.AddStoreEntry("${EMPTYV}"));   // expands to nothing: no entry
  EXPECT_FALSE(m.GetStoreKey().ValueExists("${EMPTYV}"));

  // names are the texts as given, not their expansion
  EXPECT_TRUE(m.RemoveStoreEntry(f, true));
  EXPECT_EQ(1u, m.GetStoreKey().GetValueCount());
  EXPECT_TRUE(m.RemoveStoreEntry("${T}/f", false));
  EXPECT_EQ(0u, m.GetStoreKey().GetValueCount());
  EXPECT_EQ(1u, StoreValueCount(store));   // saved later

  EXPECT_TRUE(m.PurgeStore());             // empty store: the file stays
  EXPECT_TRUE(CDir::IsFile(store));
  ASSERT_TRUE(m.AddStoreEntry(f));
  EXPECT_TRUE(m.PurgeStore());
  EXPECT_FALSE(CDir::IsFile(f));
  EXPECT_FALSE(CDir::IsFile(store));

  stringEx stuck;
  if (!UndeletableFile(stuck)) GTEST_SKIP() << "no undeletable file here";
  ASSERT_TRUE(m.AddStoreEntry(stuck));
  EXPECT_FALSE(m.PurgeStore());
  EXPECT_EQ(stuck + "//\\\\1", ReadStoreText(store, stuck));
}

// A save never writes through a link it finds at the store path or over a
// file of another user; the link and its target stay as they were.
TEST(EnvMgrStore, SaveRefusesPlantedLinks) {
  TempTree tree;
  const stringEx store = tree.Path("store");
  const stringEx target = tree.Path("target");
  CEnvMgr m("${", "}");
  m.OpenStore(store);
  ASSERT_EQ(0, symlink(target.c_str(), store.c_str()));   // dangling
  EXPECT_FALSE(m.AddStoreEntry(tree.Path("x")));
  EXPECT_FALSE(CDir::IsFile(target));
  struct stat st;
  ASSERT_EQ(0, lstat(store.c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  CDir::WriteFile(target, stringEx("mine"));               // no longer dangling
  EXPECT_FALSE(m.AddStoreEntry(tree.Path("y")));
  stringEx text;
  CDir::ReadFile(target, text);
  EXPECT_EQ(stringEx("mine"), text);
  EXPECT_TRUE(m.GetStoreKey().IsModified());               // kept for a later save

  ASSERT_EQ(0, unlink(store.c_str()));
  EXPECT_TRUE(m.AddStoreEntry(tree.Path("z")));
  EXPECT_EQ(3u, StoreValueCount(store));
  ASSERT_EQ(0, stat(store.c_str(), &st));
  EXPECT_EQ(0u, st.st_mode & (S_IWGRP | S_IWOTH));

  // a file of another user (only root can make one)
  if (geteuid() != 0 || chown(store.c_str(), 65534, 65534) != 0) return;
  EXPECT_FALSE(m.AddStoreEntry(tree.Path("w")));
  EXPECT_EQ(3u, StoreValueCount(store));
}

// A store file that is a link, that others may write or that another user
// owns is refused before anything it lists is deleted; the store stays
// closed.
TEST(EnvMgrStore, OpenStoreRefusesForeignFiles) {
  TempTree tree;
  const stringEx store = tree.Path("store");
  const stringEx victim = tree.Path("victim");
  CDir::MakeDir(victim + "/inner", true);
  CFakeRegistry planted;
  planted.WriteValue("v", victim, false);
  const stringEx elsewhere = tree.Path("elsewhere");
  ASSERT_TRUE(CEnvMgr::SaveStore(elsewhere, planted));

  enum Kind { kLink, kGroupWritable, kWorldWritable, kForeignOwner };
  struct {
    Kind kind;
    const char* file;   // the store or its backup
  } cases[] = {
      {kLink, ""}, {kLink, ".trs"}, {kGroupWritable, ""}, {kWorldWritable, ".trs"},
      {kForeignOwner, ""}, {kForeignOwner, ".trs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.kind));
    SCOPED_TRACE(c.file);
    if (c.kind == kForeignOwner && geteuid() != 0) continue;   // needs root to make
    const stringEx path = store + c.file;
    if (c.kind == kLink) {
      ASSERT_EQ(0, symlink(elsewhere.c_str(), path.c_str()));
    } else {
      ASSERT_TRUE(CEnvMgr::SaveStore(path, planted));
      if (c.kind == kGroupWritable) {
        ASSERT_EQ(0, chmod(path.c_str(), 0620));
      }
      if (c.kind == kWorldWritable) {
        ASSERT_EQ(0, chmod(path.c_str(), 0602));
      }
      if (c.kind == kForeignOwner && chown(path.c_str(), 65534, 65534) != 0) {
        unlink(path.c_str());   // no other user to give it to here
        continue;
      }
    }
    CEnvMgr m("${", "}");
    try {
      m.OpenStore(store);
      ADD_FAILURE() << "opened";
    } catch (const regExp& e) {
      EXPECT_EQ(CEnvMgr::kStoreRefused, e.m_nCode);
      EXPECT_NE(npos, e.m_strMsg.find("CEnvMgr::OpenStore")) << e.m_strMsg.c_str();
      EXPECT_NE(npos, e.m_strMsg.find(path)) << e.m_strMsg.c_str();
    }
    EXPECT_TRUE(CDir::IsDir(victim + "/inner"));
    EXPECT_TRUE(m.GetStorePath().empty());
    EXPECT_FALSE(m.AddStoreEntry(tree.Path("x")));
    struct stat st;
    EXPECT_EQ(0, lstat(path.c_str(), &st));   // left where it was
    ASSERT_EQ(0, unlink(path.c_str()));
  }
  EXPECT_TRUE(CDir::IsFile(elsewhere));
}

namespace {

// Runs f in a child process as nobody; false when that can not be done
// here (not root, or no such user).
template <class F>
bool AsNobody(F f) {
  if (geteuid() != 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(f() ? 0 : 1);
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The owner of the folder n (nobody, when the test runs as root; else the
// test user) turns n/tmpdir into a link to folder and makes n/tolink a
// link to target. Returns who did it; empty when it failed.
std::string PlantLinks(const TempTree& tree, const stringEx& n, const stringEx& folder,
                       const stringEx& target) {
  auto plant = [&] {
    return rmdir((n + "/tmpdir").c_str()) == 0 &&
           symlink(folder.c_str(), (n + "/tmpdir").c_str()) == 0 &&
           symlink(target.c_str(), (n + "/tolink").c_str()) == 0;
  };
  if (geteuid() == 0 && chmod(tree.m_dir.c_str(), 0711) == 0 &&
      chown(n.c_str(), 65534, 65534) == 0 &&
      chown((n + "/tmpdir").c_str(), 65534, 65534) == 0 && AsNobody(plant))
    return "nobody";
  return plant() ? "the test user (not root)" : "";
}

}  // namespace

// A purge deletes what each listed path names: a folder of the path that
// its owner replaced with a link leads nowhere, and a link named by the
// path is removed itself, never what it points to.
TEST(EnvMgrStore, PurgeFollowsNoLinkPlantedOnThePath) {
  TempTree tree;
  const stringEx n = tree.Path("n");
  const stringEx victim = tree.Path("victim");
  CDir::MakeDir(n + "/tmpdir", true);
  CDir::MakeDir(victim, true);
  CDir::WriteFile(victim + "/keep", stringEx("root's"));
  CDir::WriteFile(victim + "/other", stringEx("root's"));
  const stringEx store = tree.Path("app.store");
  {
    CEnvMgr m("${", "}");
    m.OpenStore(store);
    for (const char* p : {"n/tmpdir", "n/tmpdir/keep", "n/tolink"})
      ASSERT_TRUE(m.AddStoreEntry(tree.Path(p)));
  }
  // n's owner turns its folder into links to root's folder
  const std::string by = PlantLinks(tree, n, victim, victim);
  ASSERT_FALSE(by.empty());
  RecordProperty("planted_by", by);
  CEnvMgr m("${", "}");
  m.OpenStore(store);
  EXPECT_TRUE(CDir::IsFile(victim + "/keep"));
  EXPECT_TRUE(CDir::IsFile(victim + "/other"));
  struct stat st;
  EXPECT_NE(0, lstat((n + "/tmpdir").c_str(), &st)) << "the listed link stays";
  EXPECT_NE(0, lstat((n + "/tolink").c_str(), &st)) << "the listed link stays";
}

// Removing the store directory now deletes the folder its path names
// without following a link, as a purge does: a folder of the path that its
// owner replaced with a link leads nowhere, and a link or a file named by
// the path is left alone.
TEST(EnvMgrTemp, RemovalNowFollowsNoLinkPlantedOnThePath) {
  TempTree tree;
  const stringEx n = tree.Path("n");
  const stringEx rootdir = tree.Path("rootdir");
  CDir::MakeDir(n + "/tmpdir", true);
  CDir::MakeDir(rootdir + "/sub", true);
  CDir::WriteFile(rootdir + "/sub/keep", stringEx("root's"));
  const std::string by = PlantLinks(tree, n, rootdir, rootdir + "/sub");
  ASSERT_FALSE(by.empty());
  RecordProperty("planted_by", by);
  CEnvMgr m("${", "}");
  m.SetStoreDir(n + "/tmpdir/sub", true);
  EXPECT_TRUE(CDir::IsFile(rootdir + "/sub/keep")) << "deleted through a planted folder link";
  m.SetStoreDir(n + "/tolink", true);
  EXPECT_TRUE(CDir::IsFile(rootdir + "/sub/keep")) << "deleted through a listed link";
  struct stat st;
  EXPECT_EQ(0, lstat((n + "/tolink").c_str(), &st)) << "the named link is left alone";
  m.SetStoreDir(n + "/file", false);
  CDir::WriteFile(n + "/file", stringEx("x"));
  m.SetStoreDir(n + "/file", true);
  EXPECT_TRUE(CDir::IsFile(n + "/file")) << "a file named by the path is left alone";
  // a real folder on the path still goes
  CDir::MakeDir(n + "/real/sub", true);
  CDir::WriteFile(n + "/real/sub/f", stringEx("x"));
  m.SetStoreDir(n + "/real/sub", true);
  EXPECT_FALSE(CDir::IsDir(n + "/real/sub"));
  EXPECT_TRUE(CDir::IsDir(n + "/real"));
}

// A store whose folders hold a link is refused, as a linked store file is:
// nothing is made where the link points.
TEST(EnvMgrStore, StoreBehindALinkedFolderIsRefused) {
  TempTree tree;
  const stringEx victim = tree.Path("victim");
  CDir::MakeDir(victim, true);
  CDir::MakeDir(tree.Path("shared"), true);
  ASSERT_EQ(0, symlink(victim.c_str(), tree.Path("shared/sub").c_str()));
  const stringEx store = tree.Path("shared/sub/app.store");
  CEnvMgr m("${", "}");
  try {
    m.OpenStore(store);
    ADD_FAILURE() << "opened";
  } catch (const regExp& e) {
    EXPECT_EQ(CEnvMgr::kStoreRefused, e.m_nCode);
    EXPECT_NE(npos, e.m_strMsg.find("symbolic link")) << e.m_strMsg.c_str();
  }
  EXPECT_FALSE(m.AddStoreEntry(tree.Path("x")));
  CFakeRegistry list;
  list.WriteValue("x", tree.Path("x"), false);
  EXPECT_FALSE(CEnvMgr::SaveStore(store, list));
  EXPECT_FALSE(CDir::IsFile(victim + "/app.store"));
  EXPECT_FALSE(CDir::IsFile(victim + "/app.store.trs"));
}

// A store whose folder cannot be looked up (one of its folders the caller
// may not search) may well hold a list: the open refuses it, with the
// errno, where it read as no store at all and opened an empty one, and
// neither the list nor what it names is touched. Root, whom no mode stops,
// tries it as user 1000.
TEST(EnvMgrStore, AStoreWhoseFolderCannotBeLookedUpIsRefused) {
  TempTree tree;
  const std::string u = tree.UsersFolder(0755);
  // 0 when refused as it should be; else what went wrong
  const auto body = [&]() -> int {
    const stringEx f((u + "/f").c_str()), store((u + "/store").c_str());
    CDir::WriteFile(f, stringEx("x"));
    CFakeRegistry list;
    list.WriteValue(f, f, false);
    if (!CEnvMgr::SaveStore(store, list)) return 10;
    if (chmod(u.c_str(), 0) != 0) return 11;
    struct stat st;
    if (stat(f.c_str(), &st) == 0) {
      chmod(u.c_str(), 0700);
      return 12;   // a folder of mode 0 does not stop this user
    }
    int bad = 0;
    CEnvMgr m("${", "}");
    try {
      m.OpenStore(store);
      bad |= 1;
    } catch (const regExp& e) {
      if (e.m_nCode != CEnvMgr::kStoreRefused) bad |= 2;
      if (std::string(e.m_strMsg.c_str()).find("error code = 13") == std::string::npos) bad |= 2;
    }
    if (!m.GetStorePath().empty()) bad |= 4;
    if (chmod(u.c_str(), 0700) != 0) return 11;
    if (!CDir::IsFile(f) || !CDir::IsFile(store)) bad |= 8;
    return bad;
  };
  const int rc = AsAUser(body);
  ASSERT_TRUE(rc >= 0 && rc != 255) << "cannot become user 1000: " << rc;
  if (rc == 12) GTEST_SKIP() << "a folder of mode 0 does not stop this user";
  ASSERT_LT(rc, 10) << "setting up failed: " << rc;
  EXPECT_EQ(0, rc & 1) << "the store opened as an empty one";
  EXPECT_EQ(0, rc & 2) << "refused without kStoreRefused and the errno";
  EXPECT_EQ(0, rc & 4) << "the store was kept open";
  EXPECT_EQ(0, rc & 8) << "the list or what it names was removed";
}

// A folder the caller may search but not list (a 0311 folder of her own, or
// another user's 0711 folder above hers) leads to the store as it leads
// open(2) to the file: the store saves, opens, purges what it lists there
// (a file in her folder that she may read but not write, or only search,
// too, with her rights added for the moment) and reopens with the list it saved. A path
// that truly cannot be looked up (a folder she may not search, a link
// loop) is still refused, its list untouched. Root, whom no mode stops,
// tries it as user 1000, below a 0711 folder of root's.
TEST(EnvMgrStore, AFolderThatMayBeSearchedButNotListedLeadsToTheStore) {
  enum : int {
    kSaveFailed = 1,      // SaveStore, or (refused) a save that went through
    kOpenFailed = 2,      // OpenStore threw, or (refused) did not refuse
    kPurgeMissed = 4,     // a purged file stayed, or (refused) a listed one went
    kListDiffers = 8,     // the reopened list is not the one saved
    kAddFailed = 16,      // AddStoreEntry could not save
    kModeLeft = 32,       // a folder's mode not put back after the purge
    kSetUp = 64,          // the case could not be made
    kNotStopped = 65,     // the mode does not stop this user
  };
  const struct Case {
    const char* what;
    const char* top;     // made in u, given topMode once filled; "loop": a link to itself
    mode_t topMode;
    const char* below;   // a folder in top holding the store, or none
    bool found;          // the store there opens and saves
  } cases[] = {
      {"a plain folder (below another user's 0711 folder as root)", "p", 0700, nullptr, true},
      {"her 0311 folder holding the store", "h", 0311, nullptr, true},
      {"her 0311 folder on the way", "w", 0311, "d", true},
      {"a folder she may not search on the way", "n", 0600, "d", false},
      {"a link loop on the way", "loop", 0, "d", false},
  };
  TempTree tree;
  const std::string u = tree.UsersFolder(0711);
  std::string notStopped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string top = u + "/" + c.top;
    const std::string dir = c.below ? top + "/" + c.below : top;
    // ro: she may read but not write it; so: only search it; shut: she may
    // not search it, so what it holds stays listed
    const std::string ro = dir + "/ro", so = dir + "/so", shut = dir + "/shut";
    const stringEx store((dir + "/s.db").c_str()), v((dir + "/v").c_str()),
        inRo((ro + "/f").c_str()), inSo((so + "/f").c_str()), inShut((shut + "/f").c_str());
    const bool loop = strcmp(c.top, "loop") == 0;
    const auto body = [&]() -> int {
      if (loop) {
        if (symlink(top.c_str(), top.c_str()) != 0) return kSetUp;
      } else {
        if (mkdir(top.c_str(), 0700) != 0 || (c.below && mkdir(dir.c_str(), 0700) != 0) ||
            mkdir(ro.c_str(), 0700) != 0 || mkdir(so.c_str(), 0700) != 0 ||
            mkdir(shut.c_str(), 0700) != 0)
          return kSetUp;
        for (const stringEx& f : {v, inRo, inSo, inShut}) CDir::WriteFile(f, stringEx("x"));
        if (chmod(ro.c_str(), 0500) != 0 || chmod(so.c_str(), 0111) != 0 ||
            chmod(shut.c_str(), 0) != 0)
          return kSetUp;
      }
      CFakeRegistry list;
      list.WriteValue("v", v, false);
      list.WriteValue("ro", inRo, false);
      list.WriteValue("so", inSo, false);
      list.WriteValue("shut", inShut, false);
      int bad = 0;
      if (!c.found) {
        stringEx before;
        if (!loop) {
          if (!CEnvMgr::SaveStore(store, list)) return kSetUp;
          CDir::ReadFile(store, before);
          if (chmod(top.c_str(), c.topMode) != 0) return kSetUp;
          struct stat st;
          if (stat(v.c_str(), &st) == 0) return kNotStopped;
        }
        if (CEnvMgr::SaveStore(store, list)) bad |= kSaveFailed;
        CEnvMgr m("${", "}");
        try {
          m.OpenStore(store);
          bad |= kOpenFailed;
        } catch (const regExp& e) {
          if (e.m_nCode != CEnvMgr::kStoreRefused) bad |= kOpenFailed;
          const std::string text(e.m_strMsg.c_str());
          if (!loop && text.find("error code = 13") == std::string::npos) bad |= kOpenFailed;
        }
        if (!m.GetStorePath().empty()) bad |= kOpenFailed;
        if (!loop) {
          if (chmod(top.c_str(), 0700) != 0) return kSetUp;
          stringEx after;
          if (CDir::IsFile(store)) CDir::ReadFile(store, after);
          if (!CDir::IsFile(v) || !CDir::IsFile(inRo) || after != before) bad |= kPurgeMissed;
        }
        return bad;
      }
      if (chmod(top.c_str(), c.topMode) != 0) return kSetUp;
      if (!CEnvMgr::SaveStore(store, list)) bad |= kSaveFailed;
      // the list read back: only the entry that cannot be purged, with its count
      const auto listed = [&](CEnvMgr& m, const char* count) {
        CFakeRegistry& k = m.GetStoreKey();
        stringEx text;
        if (k.GetValueCount() == 1 && k.ValueExists("shut")) k.ReadValue("shut", text, false);
        return text == inShut + "//\\\\" + count;
      };
      try {
        CEnvMgr m("${", "}");
        m.OpenStore(store);
        if (m.GetStorePath() != store) bad |= kOpenFailed;
        struct stat st;
        if (lstat(v.c_str(), &st) == 0 || lstat(inRo.c_str(), &st) == 0 ||
            lstat(inSo.c_str(), &st) == 0)
          bad |= kPurgeMissed;
        if (stat(so.c_str(), &st) != 0 || (st.st_mode & 07777) != 0111) bad |= kModeLeft;
        if (!listed(m, "1")) bad |= kListDiffers;
        if (!m.AddStoreEntry(stringEx((dir + "/later").c_str()))) bad |= kAddFailed;
        CEnvMgr n("${", "}");
        n.OpenStore(store);   // "later" names nothing: purged
        if (!listed(n, "2")) bad |= kListDiffers;
      } catch (...) {
        bad |= kOpenFailed;
      }
      if (chmod(top.c_str(), 0700) != 0) return kSetUp;
      return bad;
    };
    const int rc = AsAUser(body);
    ASSERT_TRUE(rc >= 0 && rc != 255) << "cannot become user 1000: " << rc;
    // for the removal, whatever happened
    for (const std::string& d : {top, ro, so, shut}) (void)chmod(d.c_str(), 0700);
    if (rc == kNotStopped) {
      notStopped += std::string(notStopped.empty() ? "" : ", ") + c.what;
      continue;
    }
    if (rc == kSetUp) {
      ADD_FAILURE() << "setting up failed";
      continue;
    }
    EXPECT_EQ(0, rc & kSaveFailed) << (c.found ? "the save failed" : "the save went through");
    EXPECT_EQ(0, rc & kOpenFailed)
        << (c.found ? "the open failed" : "not refused with kStoreRefused and the errno");
    EXPECT_EQ(0, rc & kPurgeMissed)
        << (c.found ? "a listed file was not purged" : "the list or what it names was touched");
    EXPECT_EQ(0, rc & kListDiffers) << "the reopened list is not the one saved";
    EXPECT_EQ(0, rc & kAddFailed) << "an entry added could not be saved";
    EXPECT_EQ(0, rc & kModeLeft) << "the search-only folder's mode was not put back";
  }
  if (!notStopped.empty()) GTEST_SKIP() << "the mode does not stop this user: " << notStopped;
}

// A path holding a NUL is no path: the system would read only what comes
// before it. Each entry refuses it (EINVAL) and touches nothing under the
// shorter name, nor keeps it.
TEST(EnvMgrStore, APathHoldingANulIsRefusedNeverCut) {
  TempTree tree;
  auto withNul = [](const stringEx& head, const char* tail) {
    stringEx s(head);
    s.append(1, '\0');
    return s.append(tail);
  };
  const stringEx notes = tree.MakeFile("notes.txt");
  const stringEx keep = tree.MakeFile("keep");
  const stringEx work = tree.Path("work");
  CDir::MakeDir(work, true);
  CDir::WriteFile(work + "/f", stringEx("x"));
  auto untouched = [&] {
    for (const stringEx& f : {notes, keep, work + "/f"}) {
      stringEx text;
      if (CDir::IsFile(f)) CDir::ReadFile(f, text);
      EXPECT_EQ(stringEx("x"), text) << f.c_str() << ": deleted through a cut name";
    }
  };

  {
    SCOPED_TRACE("SaveStore");
    CFakeRegistry list;
    list.WriteValue("a", tree.Path("a"), false);
    errno = 0;
    EXPECT_FALSE(CEnvMgr::SaveStore(withNul(notes, ".store"), list));
    EXPECT_EQ(EINVAL, errno);
    untouched();
  }
  CEnvMgr m("${", "}");
  m.WriteValue("NULLED", withNul(work, "x"));
  for (const stringEx& dir : {withNul(work, "x"), stringEx("${NULLED}")}) {
    SCOPED_TRACE("SetStoreDir");
    m.SetStoreDir(tree.Path("before"), false);
    errno = 0;
    m.SetStoreDir(dir, true);
    EXPECT_EQ(EINVAL, errno);
    untouched();
    const stringEx now = m.GetStoreDir();
    EXPECT_EQ(npos, now.find('\0')) << "the refused folder was kept";
    EXPECT_NE(work, now) << "the refused folder was kept, cut";
  }
  m.WriteValue("NULLED", withNul(keep, ".store"));
  for (const stringEx& path : {withNul(keep, ".store"), stringEx("${NULLED}")}) {
    SCOPED_TRACE("OpenStore");
    try {
      m.OpenStore(path);
      ADD_FAILURE() << "opened";
    } catch (const regExp& e) {
      EXPECT_EQ(CEnvMgr::kStoreRefused, e.m_nCode);
      EXPECT_NE(npos, e.m_strMsg.find("holds a NUL")) << e.m_strMsg.c_str();
    } catch (const vnExp& e) {
      ADD_FAILURE() << "refused by another class: " << e.m_strMsg.c_str();
    }
    EXPECT_TRUE(m.GetStorePath().empty()) << "the refused path was kept";
    EXPECT_FALSE(m.AddStoreEntry(tree.Path("y")));
    untouched();
  }
  {
    SCOPED_TRACE("a store file that lists such a path");
    const stringEx store = tree.Path("list.store");
    CFakeRegistry list;
    list.WriteValue("k", withNul(keep, ".tmp"), false);
    list.WriteValue("w", withNul(work, ""), false);
    ASSERT_TRUE(CEnvMgr::SaveStore(store, list));
    CEnvMgr n("${", "}");
    n.OpenStore(store);
    untouched();
    // still listed, as a path the purge could not delete
    EXPECT_EQ(2u, n.GetStoreKey().GetValueCount());
    EXPECT_FALSE(n.PurgeStore());
    untouched();
  }
}

// An entry's name or path holding a NUL, as given or expanded, is refused
// (false, EINVAL) by every call that takes one, and the listed entry under
// the shorter name stays.
TEST(EnvMgrStore, AnEntryHoldingANulIsRefused) {
  TempTree tree;
  const stringEx store = tree.Path("store");
  const stringEx f = tree.MakeFile("f");
  stringEx withNul(f);
  withNul.append(1, '\0').append("y");
  CRefPtr<CEnvMgr> m(new CEnvMgr("${", "}"));
  m->OpenStore(store);
  m->WriteValue("NULLED", withNul);
  CEnvMgr::SetInstance(m);
  ASSERT_TRUE(m->AddStoreEntry(f));
  const struct {
    const char* call;
    std::function<bool()> run;
  } rows[] = {
      {"AddStoreEntry", [&] { return m->AddStoreEntry(withNul); }},
      {"AddStoreEntry, expanded", [&] { return m->AddStoreEntry("${NULLED}"); }},
      {"AddStoreEntryStatic", [&] { return CEnvMgr::AddStoreEntryStatic(withNul); }},
      {"RemoveStoreEntry, saved", [&] { return m->RemoveStoreEntry(withNul, true); }},
      {"RemoveStoreEntry", [&] { return m->RemoveStoreEntry(withNul, false); }},
      {"RemoveStoreEntryStatic", [&] { return CEnvMgr::RemoveStoreEntryStatic(withNul, true); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.call);
    errno = 0;
    EXPECT_FALSE(r.run());
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(1u, m->GetStoreKey().GetValueCount());
    EXPECT_TRUE(m->GetStoreKey().ValueExists(f));
    EXPECT_EQ(1u, StoreValueCount(store));
  }
  CEnvMgr::SetInstance(CRefPtr<CEnvMgr>());
}

// ---------------------------------------------------------------------------
// Temporary files
// ---------------------------------------------------------------------------
TEST(EnvMgrTemp, StoreDirectory) {
  TempTree tree;
  const char* old = getenv("TMPDIR");
  std::string saved = old ? old : "";
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  ASSERT_EQ(0, chdir(tree.m_dir.c_str()));
  setenv("TMPDIR", "rel/tmp", 1);
  CEnvMgr m("${", "}");
  const stringEx dir = m.GetStoreDir();
  setenv("TMPDIR", "/elsewhere", 1);
  EXPECT_EQ(dir, m.GetStoreDir());   // asked once
  ASSERT_EQ(0, chdir(cwd));
  if (old) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  EXPECT_EQ(tree.Path("rel/tmp"), dir);

  // a file in a folder that does not exist yet
  m.SetStoreDir(tree.Path("a/b"), false);
  CSysFile f;
  ASSERT_TRUE(m.CreateTempFile(f, O_RDWR, 0));
  const stringEx name = f.GetPath();
  EXPECT_EQ(0u, name.find(tree.Path("a/b/vn")));
  EXPECT_TRUE(name.EndsWith(".tmp"));
  struct stat st;
  ASSERT_EQ(0, stat(name.c_str(), &st));
  EXPECT_EQ(0u, st.st_mode & 0777);
  EXPECT_EQ(1, write(f.GetFd(), "z", 1));   // the creating handle may write
  CSysFile g;
  ASSERT_TRUE(m.CreateTempFile(g, O_RDWR, 0));
  EXPECT_NE(name, g.GetPath());
  // the caller's handle is closed first, also when nothing can be made
  m.SetStoreDir(tree.MakeFile("plain") + "/under", false);
  EXPECT_FALSE(m.CreateTempFile(g, O_RDWR, 0));
  EXPECT_FALSE(g.IsOpen());

  // removal now, and the default back with nothing deleted
  m.SetStoreDir(tree.Path("a"), true);
  EXPECT_FALSE(CDir::IsDir(tree.Path("a")));
  m.SetStoreDir(tree.Path("keep"), false);
  CDir::MakeDir(tree.Path("keep"), true);
  m.SetStoreDir("", true);
  EXPECT_TRUE(CDir::IsDir(tree.Path("keep")));
  EXPECT_FALSE(m.GetStoreDir().empty());

  // through the current manager
  CRefPtr<CEnvMgr> cur(new CEnvMgr("${", "}"));
  cur->SetStoreDir(tree.Path("static"), false);
  CEnvMgr::SetInstance(cur);
  CSysFile h;
  EXPECT_TRUE(CEnvMgr::CreateTempFileStatic(h, O_RDWR, 0));
  EXPECT_EQ(0u, h.GetPath().find(tree.Path("static/")));
  CEnvMgr::SetInstance(CRefPtr<CEnvMgr>());
}

TEST(EnvMgrInstance, ExitSavesCurrentManagersStore) {
  TempTree tree;
  const stringEx store = tree.Path("store");
  const stringEx file = tree.MakeFile("f");
  EXPECT_EXIT(
      {
        {
          CRefPtr<CEnvMgr> m(new CEnvMgr("${", "}"));
          m->OpenStore(store);
          CEnvMgr::SetInstance(m);
          m->AddStoreEntry(file);
          m->RemoveStoreEntry(file, false);
          m->GetStoreKey().WriteValue("marker", stringEx("/nonexistent/x"), false);
        }
        exit(0);   // the holder keeps the last reference
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(stringEx("/nonexistent/x"), ReadStoreText(store, "marker"));
  EXPECT_EQ(1u, StoreValueCount(store));
}

using vntest::AclAttr;
using vntest::kAclNoId;

// Run by a test here in a process of its own: saves a store of one entry
// to VN_STORE_SAVE_PATH; exits 0 when saved, 1 when not, 124 when it hangs.
TEST(EnvMgrStoreHelper, Save) {
  const char* path = getenv("VN_STORE_SAVE_PATH");
  if (!path) GTEST_SKIP() << "a helper of the tests that fault a save";
  std::thread([] {
    sleep(120);
    _exit(124);
  }).detach();
  CFakeRegistry key;
  key.WriteValue("new", stringEx("/new"), false);
  _exit(CEnvMgr::SaveStore(path, key) ? 0 : 1);
}

// Every call of the store's save on its files waits on no other party: one
// interrupted is made again, a bounded number of times, so that a single
// interruption costs nothing and an endless run of them fails the save,
// the old store kept and nothing left beside it, instead of hanging it. The
// saver runs under strace, which interrupts the call named.
TEST(EnvMgrStore, AnInterruptedCallIsRetriedButNotForever) {
  if (!StraceInjects()) GTEST_SKIP() << "strace cannot inject faults here";
  struct Case {
    const char* call;
    bool endless;
  } cases[] = {{"write", true}, {"fsync", false}, {"fchmod", false}, {"renameat", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // under a sanitizer, the helper hangs when every write is interrupted
    if (c.endless) continue;
#endif
    TempTree tree;
    const stringEx path = tree.Path("store");
    CFakeRegistry old;
    old.WriteValue("old", stringEx("/old"), false);
    ASSERT_TRUE(CEnvMgr::SaveStore(path, old));
    const std::string inject =
        std::string(c.call) + ":error=EINTR" + (c.endless ? ":when=1+" : ":when=1");
    const pid_t pid = SpawnSelfUnderStrace(
        {"-e", std::string("trace=") + c.call, "-e", "inject=" + inject}, "EnvMgrStoreHelper.Save",
        {std::string("VN_STORE_SAVE_PATH=") + path.c_str()});
    ASSERT_LT(0, pid);
    int st = -1;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_NE(124, WEXITSTATUS(st)) << "the save hung";
    EXPECT_EQ(c.endless ? 1 : 0, WEXITSTATUS(st));
    EXPECT_STREQ(c.endless ? "/old" : "/new",
                 ReadStoreText(path, c.endless ? "old" : "new").c_str());
    std::vector<std::string> left;
    DIR* d = opendir(tree.m_dir.c_str());
    while (struct dirent* e = d ? readdir(d) : nullptr)
      if (e->d_name[0] != '.' || (e->d_name[1] && strcmp(e->d_name, ".."))) left.push_back(e->d_name);
    if (d) closedir(d);
    EXPECT_EQ(std::vector<std::string>{"store"}, left);
  }
}

// Run under strace by the test below: opens the store at VN_STORE_OPEN_PATH;
// exits 0 when it opened, 3 when the open reported the store refused, 124
// when it hangs.
TEST(EnvMgrStoreHelper, Open) {
  const char* path = getenv("VN_STORE_OPEN_PATH");
  if (!path) GTEST_SKIP() << "a helper of the tests that fault an open of the store";
  std::thread([] {
    sleep(120);
    _exit(124);
  }).detach();
  CEnvMgr m("${", "}");
  try {
    m.OpenStore(path);
  } catch (regExp& e) {
    _exit(e.m_nCode == CEnvMgr::kStoreRefused && m.GetStorePath().empty() ? 3 : 1);
  }
  _exit(0);
}

// A read of the store file that fails is no end of the file: the store is
// not taken for the bytes read before the failure (its entries purged,
// saved or deleted as though that were all of it), nor dropped for a
// backup an interrupted save left beside it; the open reports it and the
// store stays closed, the file left as it is, its entries and the paths
// they name kept for a later open, and so is the backup.
TEST(EnvMgrStore, AReadThatFailsLeavesTheStoreFile) {
  if (!StraceInjects()) GTEST_SKIP() << "strace cannot inject faults here";
  struct Case {
    const char* when;
    bool backup;
  } cases[] = {{"1", false}, {"2", false}, {"1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.when) + (c.backup ? " with a backup" : ""));
    TempTree tree;
    const stringEx store = tree.Path("store");
    const stringEx f = tree.MakeFile("f");
    const stringEx g = tree.MakeFile("g");
    CFakeRegistry k;
    k.WriteValue("mine", f, false);
    k.WriteValue("other", stringEx("/nonexistent/x"), false);
    ASSERT_TRUE(CEnvMgr::SaveStore(store, k));
    if (c.backup) {
      CFakeRegistry b;
      b.WriteValue("old", g, false);
      ASSERT_TRUE(CEnvMgr::SaveStore(store + ".trs", b));
    }
    const pid_t pid = SpawnSelfUnderStrace(
        {"-P", store.c_str(), "-e", "trace=read", "-e",
         std::string("inject=read:error=EIO:when=") + c.when},
        "EnvMgrStoreHelper.Open", {std::string("VN_STORE_OPEN_PATH=") + store.c_str()});
    ASSERT_LT(0, pid);
    int st = -1;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(3, WEXITSTATUS(st)) << "the open did not report the unreadable store";
    ASSERT_TRUE(CDir::IsFile(store)) << "the store file was deleted";
    EXPECT_EQ(2u, StoreValueCount(store));
    EXPECT_TRUE(CDir::IsFile(f)) << "an entry was purged";
    if (c.backup) {
      EXPECT_TRUE(CDir::IsFile(store + ".trs")) << "the backup was deleted";
      EXPECT_TRUE(CDir::IsFile(g)) << "an entry of the backup was purged";
    }
  }
}

// A save of the store gives the new file the old one's mode and access ACL
// (mode 640 with u:65534:r--, g::---, mask r--, set as the raw attribute:
// version 2, then tag, permissions and id per entry).
TEST(EnvMgrStore, SaveKeepsTheStoreFilesModeAndAcl) {
  TempTree tree;
  const stringEx path = tree.Path("store");
  CFakeRegistry key;
  key.WriteValue("a", stringEx("/x"), false);
  ASSERT_TRUE(CEnvMgr::SaveStore(path, key));
  ASSERT_EQ(0, chmod(path.c_str(), 0640));
  const std::string acl = AclAttr(
      {{1, 6, kAclNoId}, {2, 4, 65534}, {4, 0, kAclNoId}, {0x10, 4, kAclNoId}, {0x20, 0, kAclNoId}});
  if (setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
    GTEST_SKIP() << "this file system takes no ACL here: " << strerror(errno);
  key.WriteValue("b", stringEx("/y"), false);
  ASSERT_TRUE(CEnvMgr::SaveStore(path, key));
  EXPECT_EQ(2u, StoreValueCount(path));
  char got[256];
  const ssize_t n = getxattr(path.c_str(), "system.posix_acl_access", got, sizeof got);
  EXPECT_EQ(acl, n < 0 ? std::string("(none)") : std::string(got, size_t(n))) << "the ACL changed";
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
}

// ... and its group, one the saver is not in among them.
TEST(EnvMgrStore, SaveKeepsTheStoreFilesGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file another group needs root to set up";
  TempTree tree;
  const stringEx path = tree.Path("store");
  CFakeRegistry key;
  key.WriteValue("a", stringEx("/x"), false);
  ASSERT_TRUE(CEnvMgr::SaveStore(path, key));
  const gid_t other = getegid() == 100 ? 65534 : 100;
  ASSERT_EQ(0, chown(path.c_str(), uid_t(-1), other));
  ASSERT_EQ(0, chmod(path.c_str(), 0640));
  key.WriteValue("b", stringEx("/y"), false);
  ASSERT_TRUE(CEnvMgr::SaveStore(path, key));
  EXPECT_EQ(2u, StoreValueCount(path));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(other, st.st_gid);
  EXPECT_EQ(0640u, st.st_mode & 07777);
}

// The store's new file on its way: another user (nobody, in the shared
// group 4242) tries to open every file of the folder at each step of the
// save. She opens none: the new file is born 0600 and gets the old one's
// group, ACL and mode before a byte, in a shared setgid folder and in a
// folder whose default ACL names her; the store keeps its group and mode.
TEST(EnvMgrStore, NoOtherUserOpensTheNewStoreFileOnItsWay) {
  if (geteuid() != 0) GTEST_SKIP() << "another user and a group the file is given need root";
  const gid_t shared = 4242;
  const std::string namesHer = AclAttr(
      {{1, 7, kAclNoId}, {2, 6, 65534}, {4, 5, kAclNoId}, {0x10, 7, kAclNoId}, {0x20, 5, kAclNoId}});
  struct Case {
    const char* name;
    mode_t dirMode;
    gid_t dirGid;
    bool acl;
  } cases[] = {{"setgid", 02775, shared, false}, {"acl", 0755, 0, true}};
  TempTree tree;
  ASSERT_EQ(0, chmod(tree.m_dir.c_str(), 0755));
  static OtherUserWatcher* s_her;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stringEx dir = tree.Path(c.name), path = dir + "/store";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    ASSERT_EQ(0, chown(dir.c_str(), 0, c.dirGid));
    ASSERT_EQ(0, chmod(dir.c_str(), c.dirMode));
    if (c.acl && setxattr(dir.c_str(), "system.posix_acl_default", namesHer.data(),
                          namesHer.size(), 0) != 0)
      GTEST_SKIP() << "this file system takes no ACL here: " << strerror(errno);
    CFakeRegistry key;
    key.WriteValue("a", stringEx("/x"), false);
    ASSERT_TRUE(CEnvMgr::SaveStore(path, key));
    (void)removexattr(path.c_str(), "system.posix_acl_access");
    ASSERT_EQ(0, chown(path.c_str(), 0, 0));
    ASSERT_EQ(0, chmod(path.c_str(), 0600));
    OtherUserWatcher her(dir.c_str(), shared);
    if (!her.Ok()) GTEST_SKIP() << "no switch to the user nobody here";
    s_her = &her;
    IMPL::g_pfnStoreStep = [](const char*) { s_her->Look(); };
    key.WriteValue("b", stringEx("/y"), false);
    const bool saved = CEnvMgr::SaveStore(path, key);
    IMPL::g_pfnStoreStep = nullptr;
    ASSERT_TRUE(saved);
    her.Look();
    EXPECT_EQ(0, her.Opened()) << "she opened the store on its way";
    EXPECT_EQ(2u, StoreValueCount(path));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0u, st.st_gid) << "the store took the folder's group";
    EXPECT_EQ(0600u, st.st_mode & 07777);
  }
}
