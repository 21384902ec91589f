// Key tree, key lock, handles, paths and whole-tree operations.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "registry/registry.h"
#include "registry_helpers.h"

using namespace Vorn;

namespace {

// Reads only this node's own m_bModified. IsModified on a key also turns true when a key below it
// is written, so tests that check exactly which nodes were marked use this flag instead.
bool IsModifiedFlag(const CFakeRegistry& k) {
  return k._NodePtr()->m_bModified;
}

}  // namespace

// Each row pairs a type code with the name GetTypeName must return. Codes with no name of their
// own, such as 9 and 0xFFFFFFFF, come back as "unknown".
TEST(RegistryKey, TypeNamesAndIdentity) {
  const struct {
    uint32_t type;
    const char* name;
  } rows[] = {{0, "none"}, {2, "expandable string"}, {6, "string set"}, {7, "float8"},
              {8, "bool"}, {9, "unknown"}, {0xFFFFFFFF, "unknown"}};
  for (auto& r : rows) EXPECT_STREQ(r.name, CFakeRegistry::GetTypeName(r.type)) << r.type;

  CFakeRegistry a, b;
  // A copied handle shares the node, so a and a2 are the same key, while two separately built keys
  // never are, and two empty handles count as the same.
  CFakeRegistry a2(a);
  EXPECT_TRUE(a.IsSameKey(a));
  EXPECT_TRUE(a.IsSameKey(a2));
  EXPECT_FALSE(a.IsSameKey(b));
  CFakeRegistry e1(CFakeRegistry::EmptyTag{}), e2(CFakeRegistry::EmptyTag{});
  EXPECT_TRUE(e1.IsSameKey(e2));
}

// A fresh key has no values or subkeys, a size limit of 0x40000000, is neither modified nor bound
// to a file, and reports a lock count of -1 while nobody holds or waits for its lock.
TEST(RegistryKey, NewKeyDefaultsAndRootKey) {
  CFakeRegistry k;
  EXPECT_EQ(0u, k.GetValueCount());
  EXPECT_EQ(0u, k.GetSubkeyCount());
  EXPECT_EQ(0x40000000, k.GetSizeLimit());
  EXPECT_FALSE(k.IsModified());
  EXPECT_FALSE(k.IsFileBound());
  EXPECT_EQ(-1, k.GetLockCount());
  EXPECT_FALSE(g_globalRegistry.IsEmptyHandle());
  // The global registry starts as a real key, expansion mode starts at 0, and the init counter
  // shows it was set up at least once.
  EXPECT_EQ(0u, g_nRegExpandMode);
  EXPECT_GE(*GetGlobalRegistryInitCounter(), 1u);
}

// The lock is recursive for its owner: two Lock calls plus a successful TryLock make three levels,
// which take three Unlocks to drop the count back to -1.
TEST(RegistryLock, RecursionAndOtherThreads) {
  CFakeRegistry k;
  k.Lock();
  k.Lock();
  EXPECT_TRUE(k.TryLock(0));
  bool other = true;
  std::thread([&] { other = k.TryLock(0); }).join();
  EXPECT_FALSE(other);
  auto t0 = std::chrono::steady_clock::now();
  // TryLock(1) from another thread must still fail, but only after waiting; the test demands at
  // least 9 ms before it gives up.
  std::thread([&] { other = k.TryLock(1); }).join();
  EXPECT_FALSE(other);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(9));
  k.Unlock();
  k.Unlock();
  k.Unlock();
  EXPECT_EQ(-1, k.GetLockCount());
  // Once all three levels are released, another thread can take the lock and must release it again
  // so the key is left unlocked.
  std::thread([&] {
    other = k.TryLock(0);
    if (other) k.Unlock();
  }).join();
  EXPECT_TRUE(other);
}

// Unlock throws code 1 when the calling thread does not hold the lock, both when nobody holds it
// and when another thread does. An empty handle cannot be locked at all: TryLock returns false and
// Lock throws code 1.
TEST(RegistryLock, UnlockByNonHolderAndEmptyHandleRefused) {
  CFakeRegistry k;
  EXPECT_EQ(1u, Catch([&] { k.Unlock(); }).m_nCode);
  k.Lock();
  uint32_t code = 0;
  std::thread([&] {
    try {
      k.Unlock();
    } catch (regExp& e) {
      code = e.m_nCode;
    }
  }).join();
  EXPECT_EQ(1u, code);
  // The refused foreign Unlock left ownership with this thread, so it still has one level to
  // release.
  k.Unlock();
  CFakeRegistry e(CFakeRegistry::EmptyTag{});
  EXPECT_FALSE(e.TryLock(0));
  EXPECT_EQ(1u, Catch([&] { e.Lock(); }).m_nCode);
}

TEST(RegistryLock, BlockedWaiterTakesOverAndAutoLockTimeout) {
  CFakeRegistry k;
  std::atomic<int> stage(0);
  k.Lock();
  // The worker moves stage to 1, blocks in Lock, and only sets stage 2 after it has taken over the
  // lock the main thread drops.
  std::thread t([&] {
    stage = 1;
    k.Lock();   // blocks until the main thread lets go
    stage = 2;
    k.Unlock();
  });
  // the counter counts t once it waits for the lock
  for (int i = 0; i < 120000 && k.GetLockCount() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The loop above polls up to 120000 times with a 1 ms sleep, so about two minutes, before this
  // check reports that the worker never started waiting.
  EXPECT_GE(k.GetLockCount(), 1) << "the other thread never waited for the lock";
  {
    std::thread([&] {
      // A guard built with a timeout does not throw when it cannot get the lock; IsLocked reports
      // that it failed while the worker is still queued.
      CRegAutoLock g(k, 15);
      EXPECT_FALSE(g.IsLocked());
    }).join();
  }
  // The worker is still blocked, so stage has not moved past 1 until the main thread unlocks.
  EXPECT_EQ(1, stage.load());
  k.Unlock();
  t.join();
  EXPECT_EQ(2, stage.load());
  EXPECT_EQ(-1, k.GetLockCount());
  {
    // After the scope the count is back at -1, so neither the second manual Unlock nor the guard's
    // destructor releases another level.
    CRegAutoLock g(k);
    g.Unlock();
    g.Unlock();   // releases exactly one level in total
  }
  EXPECT_EQ(-1, k.GetLockCount());
}

// A read-modify-write under the key lock from several threads loses nothing.
TEST(RegistryLock, ConcurrentKeyAccessUnderLock) {
  // Each thread works through its own handle copy of k. Locking any copy serializes access to the
  // shared node, so 6 threads times 2000 increments must add up to exactly 12000.
  CFakeRegistry k;
  k.WriteValue("n", uint32_t(0));
  const int kThreads = 6, kIter = 2000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      CFakeRegistry mine(k);
      stringEx sub("t");
      sub.AppendInt(t);
      for (int i = 0; i < kIter; ++i) {
        CRegAutoLock g(mine);
        uint32_t v = 0;
        mine.ReadValue("n", v);
        mine.WriteValue("n", v + 1);
        // i % 100 == 0 happens 20 times per thread (i = 0, 100, ..., 1900). Recreating the same
        // path reuses the existing key, so k ends with one subkey per thread, 6 in total.
        if (i % 100 == 0) mine.CreateSubkey(sub + "\\x").WriteValue("i", uint32_t(i));
      }
    });
  }
  for (auto& t : ts) t.join();
  uint32_t v = 0;
  k.ReadValue("n", v);
  EXPECT_EQ(uint32_t(kThreads * kIter), v);
  EXPECT_EQ(uint32_t(kThreads), k.GetSubkeyCount());
  EXPECT_EQ(-1, k.GetLockCount());
}

TEST(RegistryHandle, CopyAssignCloseReset) {
  CFakeRegistry a;
  a.WriteValue("v", uint32_t(1));
  {
    // b shares a's node, so its write is visible through a after b is gone, giving a 2 values.
    CFakeRegistry b(a);
    b.WriteValue("w", uint32_t(2));
  }
  EXPECT_EQ(2u, a.GetValueCount());
  CFakeRegistry c;
  c = a;
  EXPECT_TRUE(c.IsSameKey(a));
  // Self-assignment must keep the handle pointing at the same key.
  c = c;
  EXPECT_TRUE(c.IsSameKey(a));
  CFakeRegistry e(CFakeRegistry::EmptyTag{});
  c = e;
  EXPECT_TRUE(c.IsEmptyHandle());
  // Queries on an empty handle report the value as absent rather than throwing.
  EXPECT_FALSE(c.ValueExists("v"));
  c = a;
  // Close(false) detaches only this handle; a keeps its values. Reset, by contrast, gives d a new
  // empty key of its own.
  c.Close(false);
  EXPECT_TRUE(c.IsEmptyHandle());
  EXPECT_EQ(2u, a.GetValueCount());
  CFakeRegistry d(a);
  d.Reset();
  EXPECT_FALSE(d.IsSameKey(a));
  EXPECT_EQ(0u, d.GetValueCount());
  EXPECT_EQ(2u, a.GetValueCount());
  a.Clear();
  EXPECT_EQ(0u, a.GetValueCount());
}

// The root's flag and a's flag are cleared by hand, and the new leaf b starts unmarked. A write
// two levels down must still make the root report modified.
TEST(RegistryHandle, ModifiedFlagSeenFromTheRoot) {
  CFakeRegistry k;
  CFakeRegistry deep = k.CreateSubkey("a\\b");
  k._NodePtr()->m_bModified = false;
  k.ObtainSubkey("a")._NodePtr()->m_bModified = false;
  EXPECT_FALSE(k.IsModified());
  deep.WriteValue("x", true);
  EXPECT_TRUE(k.IsModified());
  // Clearing values marks nothing.
  CFakeRegistry m;
  m.WriteValue("x", true);
  m._NodePtr()->m_bModified = false;
  m.DeleteAllValues();
  m.Clear();
  EXPECT_FALSE(m.IsModified());
}

// SplitRegPath moves the first backslash-separated name into p and the rest into rest, replacing
// rest's old "junk". Only one separator is consumed. So N, two backslashes, M gives "N" and a rest
// of one backslash followed by M. A leading separator gives an empty first name.
TEST(RegistryPath, SplitTable) {
  const struct {
    const char* in;
    const char* first;
    const char* rest;
  } rows[] = {{"", "", ""},          {"N", "N", ""},       {"N\\M\\O", "N", "M\\O"},
              {"N\\", "N", ""},      {"\\", "", ""},       {"\\N", "", "N"},
              {"N\\\\M", "N", "\\M"}, {"N\\\\", "N", "\\"}};
  for (auto& r : rows) {
    stringEx p(r.in), rest("junk");
    SplitRegPath(p, rest);
    EXPECT_STREQ(r.first, p.c_str()) << r.in;
    EXPECT_STREQ(r.rest, rest.c_str()) << r.in;
  }
}

TEST(RegistryPath, CreateObtainExists) {
  CFakeRegistry k;
  // An empty name is a real subkey name. A lone backslash splits into an empty name with an empty
  // rest, so before CreateSubkey("") neither form exists, and afterwards both find that one
  // subkey.
  EXPECT_FALSE(k.SubkeyExists(""));
  EXPECT_FALSE(k.SubkeyExists("\\"));
  k.CreateSubkey("");
  EXPECT_TRUE(k.SubkeyExists(""));
  EXPECT_TRUE(k.SubkeyExists("\\"));
  EXPECT_EQ(1u, k.GetSubkeyCount());

  CFakeRegistry t;
  t.CreateSubkey("N\\");
  EXPECT_EQ(1u, t.GetSubkeyCount());
  EXPECT_EQ(0u, t.ObtainSubkey("N").GetSubkeyCount());
  // The doubled backslash puts an empty-named key between N and M, so N gains exactly one child,
  // the empty name, which holds M.
  t.CreateSubkey("N\\\\M");
  EXPECT_TRUE(t.SubkeyExists("N\\\\M"));
  EXPECT_EQ(1u, t.ObtainSubkey("N").GetSubkeyCount());

  // Existing names keep their spelling and nothing is marked.
  CFakeRegistry c;
  CFakeRegistry abc = c.CreateSubkey("abc");
  c._NodePtr()->m_bModified = false;
  // Names match case-insensitively: creating "ABC" returns the existing key, and enumeration still
  // shows the first spelling.
  EXPECT_TRUE(c.CreateSubkey("ABC").IsSameKey(abc));
  stringEx name;
  c.EnumSubkey(0, name);
  EXPECT_STREQ("abc", name.c_str());
  EXPECT_FALSE(IsModifiedFlag(c));

  // Three new names: the start key and the first two are marked, not the third.
  CFakeRegistry m;
  m.CreateSubkey("x\\y\\z");
  EXPECT_TRUE(IsModifiedFlag(m));
  EXPECT_TRUE(IsModifiedFlag(m.ObtainSubkey("x")));
  EXPECT_TRUE(IsModifiedFlag(m.ObtainSubkey("x\\y")));
  EXPECT_FALSE(IsModifiedFlag(m.ObtainSubkey("x\\y\\z")));

  CFakeRegistry o;
  o.CreateSubkey("a");
  // ObtainSubkey never creates keys. Under a, x is missing, so it throws 0x13, and the message
  // shows the name it failed on and the path left to resolve, "x\y", not the full path given.
  regExp e = Catch([&] { o.ObtainSubkey("a\\x\\y"); });
  EXPECT_EQ(0x13u, e.m_nCode);
  EXPECT_EQ("CFakeRegistry::ObtainSubkey - can not find specified subkey\n"
            "  next subkey = x\n"
            "  full path   = x\\y",
            Msg(e));
}

TEST(RegistryPath, RemoveSubkey) {
  CFakeRegistry k;
  // Removing a missing name is quietly ignored.
  k.RemoveSubkey("missing", false);
  CFakeRegistry v = k.CreateSubkey("v");
  v.WriteValue("x", true);
  // A non-recursive remove of a key holding a value throws code 8 and leaves the key in place.
  regExp e = Catch([&] { k.RemoveSubkey("v", false); });
  EXPECT_EQ(8u, e.m_nCode);
  EXPECT_EQ("CFakeRegistry::RemoveSubkey - failed remove subkey, trying to removing a not empty "
            "subkey with out recursive\n  subkey name = v",
            Msg(e));
  EXPECT_TRUE(k.SubkeyExists("v"));

  k.CreateSubkey("a\\b");
  k._NodePtr()->m_bModified = false;
  // Only the parent that lost a child, a, is marked; the root stays clear.
  k.RemoveSubkey("a\\b", false);
  EXPECT_FALSE(k.SubkeyExists("a\\b"));
  EXPECT_TRUE(IsModifiedFlag(k.ObtainSubkey("a")));
  EXPECT_FALSE(IsModifiedFlag(k));

  k.RemoveSubkey("v\\", true);
  EXPECT_FALSE(k.SubkeyExists("v"));
  EXPECT_TRUE(v.ValueExists("x"));   // the detached key lives on

  // A path with an empty name names the same key in both steps.
  CFakeRegistry n;
  n.CreateSubkey("a\\\\");
  // The first step resolves a and the empty name removes a's empty-named child, so a itself
  // survives.
  n.RemoveSubkey("a\\\\", true);
  EXPECT_TRUE(n.SubkeyExists("a"));
  EXPECT_FALSE(n.SubkeyExists("a\\\\"));
}

TEST(RegistryTree, LinkCopyCloneMerge) {
  CFakeRegistry root, tree;
  tree.CreateSubkey("child");
  // LinkSubkey creates x as needed and puts tree itself at x\t, so writes through the path reach
  // tree.
  root.LinkSubkey("x\\t", tree);
  root.ObtainSubkey("x\\t").WriteValue("v", uint32_t(5));
  EXPECT_TRUE(tree.ValueExists("v"));
  root._NodePtr()->m_bModified = false;
  root.ObtainSubkey("x")._NodePtr()->m_bModified = false;
  CFakeRegistry other;
  // Relinking an existing path replaces the key there without marking the parent x.
  root.LinkSubkey("x\\t", other);
  EXPECT_FALSE(IsModifiedFlag(root.ObtainSubkey("x")));
  EXPECT_TRUE(root.ObtainSubkey("x\\t").IsSameKey(other));

  // Copy with subkeys shares the children, not the key's own values.
  CFakeRegistry target;
  target.CopyFrom(tree, true);
  target.WriteValue("only", true);
  EXPECT_FALSE(tree.ValueExists("only"));
  target.ObtainSubkey("child").WriteValue("shared", true);
  EXPECT_TRUE(tree.ObtainSubkey("child").ValueExists("shared"));
  // Without subkeys, the copy takes none of tree's children and also drops the children target
  // already had.
  target.CopyFrom(tree, false);
  EXPECT_EQ(0u, target.GetSubkeyCount());
  target._NodePtr()->m_bModified = false;
  // Copying a key onto itself changes nothing, so its flag stays clear.
  target.CopyFrom(target, true);
  EXPECT_FALSE(IsModifiedFlag(target));

  CFakeRegistry sub;
  // CopySubkey creates the path p\q first and copies tree, with its child, into it.
  sub.CopySubkey("p\\q", tree, true);
  EXPECT_TRUE(sub.SubkeyExists("p\\q\\child"));

  // Deep clone: same content, all keys modified, independent.
  tree.SetSizeLimit(1234);
  // The clone keeps the size limit and last-write time, yet writes to its child do not reach
  // tree's child, and Clone(false) copies no subkeys.
  CFakeRegistry cl = tree.Clone(true);
  EXPECT_TRUE(cl.IsEqual(tree, true));
  EXPECT_TRUE(IsModifiedFlag(cl.ObtainSubkey("child")));
  EXPECT_EQ(1234, cl.GetSizeLimit());
  EXPECT_EQ(tree._NodePtr()->m_tmLastWrite, cl._NodePtr()->m_tmLastWrite);
  cl.ObtainSubkey("child").WriteValue("new", true);
  EXPECT_FALSE(tree.ObtainSubkey("child").ValueExists("new"));
  EXPECT_EQ(0u, tree.Clone(false).GetSubkeyCount());

  // Merge with and without overwrite.
  for (bool overwrite : {false, true}) {
    CFakeRegistry t, s;
    t.WriteValue("x", uint32_t(1));
    s.WriteValue("x", uint32_t(2));
    s.WriteValue("y", uint32_t(3));
    // After a merge the target's last-write time is the later of the two keys' times. For the
    // clashing x, overwrite decides between 1 and 2, while y, which t lacks, is always added.
    CTime later = std::max(t._NodePtr()->m_tmLastWrite, s._NodePtr()->m_tmLastWrite);
    t.Merge(s, false, overwrite);
    uint32_t x = 0, y = 0;
    t.ReadValue("x", x);
    t.ReadValue("y", y);
    EXPECT_EQ(overwrite ? 2u : 1u, x);
    EXPECT_EQ(3u, y);
    EXPECT_EQ(later, t._NodePtr()->m_tmLastWrite);
  }
  CFakeRegistry t, s;
  s.CreateSubkey("empty");
  t._NodePtr()->m_bModified = false;
  // Merging brings in the empty subkey but marks neither t nor the new key.
  t.Merge(s, true, true);
  EXPECT_TRUE(t.SubkeyExists("empty"));
  EXPECT_FALSE(IsModifiedFlag(t));
  EXPECT_FALSE(IsModifiedFlag(t.ObtainSubkey("empty")));
}

// Two-key operations with the roles swapped in two threads do not wait for
// each other for ever.
TEST(RegistryTree, SwappedTwoKeyOperationsFinish) {
  CFakeRegistry a, b;
  a.WriteValue("a", true);
  b.WriteValue("b", true);
  // Each thread runs 500 rounds of merge and compare with the roles reversed. With overwrite on,
  // both keys end holding a and b, so they compare equal.
  std::thread t1([&] {
    for (int i = 0; i < 500; ++i) {
      a.Merge(b, false, true);
      a.IsEqual(b, true);
    }
  });
  std::thread t2([&] {
    for (int i = 0; i < 500; ++i) {
      b.Merge(a, false, true);
      b.IsEqual(a, true);
    }
  });
  t1.join();
  t2.join();
  EXPECT_TRUE(a.IsEqual(b, true));
}

TEST(RegistryTree, KeyMapAtAndQueryInSubKey) {
  CFakeRegistry k;
  CFakeRegistry sub = k.CreateSubkey("Sub");
  sub.WriteValue("v", true);
  {
    // The guard holds the key lock while the test works on the raw subkey map directly.
    CRegAutoLock g(k);
    CFakeRegistry::SubkeyMap& map = k._NodePtr()->m_mapSubkeys;
    // KeyMapAt finds "Sub" from "SUB" without inserting anything. A missing name is inserted as a
    // fresh empty, unmodified key, so the map grows from 1 to 2.
    EXPECT_TRUE(CFakeRegistry::KeyMapAt(map, "SUB").IsSameKey(sub));
    EXPECT_EQ(1u, map.size());
    CFakeRegistry& fresh = CFakeRegistry::KeyMapAt(map, "new");
    EXPECT_EQ(2u, map.size());
    EXPECT_EQ(0u, fresh.GetValueCount());
    EXPECT_FALSE(fresh.IsModified());
  }
  k.WriteValue("top", true);
  const struct {
    const char* path;
    const char* name;
    bool want;
  } rows[] = {{"", "top", true}, {"", "v", false}, {"sub", "V", true},
              {"sub", "top", false}, {"missing", "v", false}};
  // An empty path means the key itself. Value names inside subkeys match case-insensitively, and a
  // missing subkey gives false instead of throwing.
  for (auto& r : rows) EXPECT_EQ(r.want, k.QueryInSubKey(r.path, r.name)) << r.path << r.name;
}
