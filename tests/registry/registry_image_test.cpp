// The "FR" image and its save and open forms.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <math.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <fstream>
#include <thread>
#include <iterator>
#include <string>
#include <vector>

#include "TextConv/TextConv.h"
#include "registry/registry.h"
#include "registry_helpers.h"
#include "serial/serial.h"

using namespace Vorn;

namespace {

// The worked example: value 'A' dword 1, empty subkey 'S' with time 0.
CFakeRegistry Example() {
  CFakeRegistry k;
  k.WriteValue("A", uint32_t(1));
  k.CreateSubkey("S")._NodePtr()->m_tmLastWrite = CTime(0);
  k._NodePtr()->m_tmLastWrite = CTime(1700000000000000LL);
  return k;
}

const byteEx kExample = Bytes({0x46, 0x52, 0x84, 1, 0, 0, 0, 0x05, 0x00, 0x40, 0x1E, 0x18, 0x24,
                               0x0A, 0x06, 0x00, 0x0A, 1, 0, 0, 0, 0x41, 0x8A, 4, 3, 1, 0, 0, 0,
                               0x84, 1, 0, 0, 0, 0x0A, 1, 0, 0, 0, 0x53, 0x0C, 13, 0, 0, 0,
                               0x46, 0x52, 0x84, 0, 0, 0, 0, 0, 0x84, 0, 0, 0, 0});

class RegistryFiles : public RegistryTmpDir {};

}  // namespace

TEST(RegistryImage, WorkedExampleAndBudget) {
  CFakeRegistry k = Example();
  byteEx img;
  k.Save(img);
  EXPECT_EQ(kExample, img);
  EXPECT_FALSE(k.IsModified());

  k.SetSizeLimit(56);
  k.Save(img);
  EXPECT_EQ(58u, img.size());
  k.SetSizeLimit(55);
  regExp e = Catch([&] { k.Save(img); });
  EXPECT_EQ(5u, e.m_nCode);
  EXPECT_EQ("RegCompile - io failed when trying compile fake registry\n"
            "@ CISXFBasic::_CheckBound - buffer overflow\n"
            "  expected size = 18\n"
            "  check bound   = -1",
            Msg(e));

  CFakeRegistry r;
  r.Open(kExample);
  EXPECT_TRUE(r.IsEqual(k, true));
  EXPECT_EQ(1700000000000000LL, r._NodePtr()->m_tmLastWrite.GetTime());
  EXPECT_EQ(0, r.ObtainSubkey("S")._NodePtr()->m_tmLastWrite.GetTime());
  EXPECT_FALSE(r.IsModified());

  e = Catch([&] { r.Open(byteEx(kExample.data(), 57)); });
  EXPECT_EQ(4u, e.m_nCode);
  EXPECT_NE(std::string::npos, Msg(e).find("RegParse - io failed when trying parsing fake registry\n@ "));
  // A failed open leaves an empty, unbound tree.
  EXPECT_EQ(0u, r.GetValueCount());
  EXPECT_EQ(0u, r.GetSubkeyCount());
}

TEST(RegistryImage, FieldEdgeCasesRoundTrip) {
  CFakeRegistry k;
  k._NodePtr()->m_tmLastWrite = CTime(0);
  byteEx img;
  k.Save(img);
  EXPECT_EQ(Bytes({0x46, 0x52, 0x84, 0, 0, 0, 0, 0, 0x84, 0, 0, 0, 0}), img);

  k.WriteValue("", stringEx(), false);
  k.WriteValue("blob", byteEx());
  k.WriteValue("set", RegStringList());
  k.WriteValue("set2", RegStringList{"a", "", "bc"});
  k.WriteValue("d0", uint32_t(0));
  k.WriteValue("negzero", -0.0);
  k.WriteValue("nan", NAN);
  k.WriteBinValue("bool2", "\x02", 1, T_BOOL);
  k.WriteBinValue("dw6", "\x01\x02\x03\x04\x05\x06", 6, T_DWORD);
  k.WriteBinValue("none", "xyz", 3, T_NONE);
  // Values hold system-encoded text and the image UTF-8: the non-ASCII sample
  // only survives where the system encoding is UTF-8 (not under LANG unset).
  const stringEx text(TTextConv::IsSysDefUtf8() ? "h\xC3\xA9llo" : "hello");
  k.WriteValue("text", text, true);
  k.CreateSubkey("a\\b").WriteValue("deep", uint64_t(77));
  k.Save(img);
  CFakeRegistry r;
  r.Open(img);
  const struct {
    const char* name;
    uint32_t type;
    byteEx data;
  } rows[] = {{"", T_STRING, byteEx()},
              {"blob", T_BLOB, byteEx()},
              {"set", T_STRING_SET, byteEx()},
              {"set2", T_STRING_SET, EncodeStringSet(RegStringList{"a", "", "bc"})},
              {"d0", T_DWORD, Bytes({0, 0, 0, 0})},
              {"negzero", T_FLOAT8, Bytes({0, 0, 0, 0, 0, 0, 0, 0x80})},
              {"bool2", T_BOOL, Bytes({1})},
              {"dw6", T_DWORD, Bytes({1, 2, 3, 4})},
              {"none", T_NONE, byteEx()},
              {"text", T_EXP_STR, text.AsByteEx()}};
  for (auto& row : rows) {
    byteEx d;
    uint32_t t;
    r.ReadRawValue(row.name, d, t);
    EXPECT_EQ(row.type, t) << row.name;
    EXPECT_EQ(row.data, d) << row.name;
  }
  double nan = 0;
  r.ReadValueEx("nan", nan);
  EXPECT_TRUE(std::isnan(nan));
  uint64_t deep = 0;
  r.ReadValue("a\\b", "deep", deep, uint64_t(0));
  EXPECT_EQ(77u, deep);
}

TEST(RegistryImage, InvalidImagesAndTypes) {
  CFakeRegistry k;
  k.WriteRawValue("x", byteEx(), 9);
  EXPECT_EQ("RegCompileValues - invalid type : 9", Msg(Catch([&] {
              byteEx img;
              k.Save(img);
            })));
  k.WriteRawValue("x", byteEx(), 260);
  EXPECT_EQ("RegCompileValues - invalid type : 260", Msg(Catch([&] {
              byteEx img;
              k.Save(img);
            })));

  CFakeRegistry r;
  for (const byteEx& bad : {Bytes({0x46}), Bytes({0x46, 0x53, 0x84, 0, 0, 0, 0})}) {
    regExp e = Catch([&] { r.Open(bad); });
    EXPECT_EQ(3u, e.m_nCode);
    EXPECT_EQ("RegParse - invalid tag", Msg(e));
  }
  // type byte 200
  byteEx t200 = Bytes({0x46, 0x52, 0x84, 1, 0, 0, 0, 0, 0x0A, 1, 0, 0, 0, 'n', 0x8A, 200});
  EXPECT_EQ("RegParseValues - invalid type : 200", Msg(Catch([&] { r.Open(t200); })));
  // one value more than present: the subkey count's Size meets the name
  byteEx extra = Bytes({0x46, 0x52, 0x84, 1, 0, 0, 0, 0, 0x84, 0, 0, 0, 0});
  regExp e = Catch([&] { r.Open(extra); });
  EXPECT_NE(std::string::npos, Msg(e).find("  expected = 10\n  real     = 132"));
  byteEx voidCount = Bytes({0x46, 0x52, 0x00});
  EXPECT_NE(std::string::npos, Msg(Catch([&] { r.Open(voidCount); }))
                                   .find("@ CISXFReader::GetSize - size can't be void"));
  // A huge count over a few bytes fails at the end of the data, allocating
  // nothing ahead.
  byteEx huge = Bytes({0x46, 0x52, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0});
  EXPECT_EQ(4u, Catch([&] { r.Open(huge); }).m_nCode);

  // Case-twin names in one image: first spelling, last contents.
  byteEx twins = Bytes({0x46, 0x52, 0x84, 2, 0, 0, 0, 0, 0x0A, 3, 0, 0, 0, 'K', 'e', 'y', 0x8A, 4, 3,
                        1, 0, 0, 0, 0x0A, 3, 0, 0, 0, 'K', 'E', 'Y', 0x8A, 4, 3, 2, 0, 0, 0,
                        0x84, 1, 0, 0, 0, 0x0A, 1, 0, 0, 0, 's', 0x00});
  r.Open(twins);
  stringEx name;
  r.stValueName(0, name);
  EXPECT_STREQ("Key", name.c_str());
  uint32_t v = 0;
  r.ReadValue("key", v);
  EXPECT_EQ(2u, v);
  EXPECT_TRUE(r.SubkeyExists("s"));   // a void blob is an empty subkey
}

// No key name holds the path separator: an image that names a subkey so,
// at the top or nested, is refused as malformed and opens nothing.
TEST(RegistryImage, SubkeyNamesHoldingTheSeparatorAreRefused) {
  // an image of no values and one empty subkey named name
  auto image = [](const std::string& name) {
    byteEx b =
        Bytes({0x46, 0x52, 0x84, 0, 0, 0, 0, 0, 0x84, 1, 0, 0, 0, 0x0A, int(name.size()), 0, 0, 0});
    b.append(reinterpret_cast<const unsigned char*>(name.data()), name.size());
    b.push_back(0);
    return b;
  };
  // the same image as the blob of subkey s
  auto nested = [](const byteEx& inner) {
    byteEx b = Bytes({0x46, 0x52, 0x84, 0, 0, 0, 0, 0, 0x84, 1, 0, 0, 0, 0x0A, 1, 0, 0, 0, 's'});
    const byteEx blob = Bytes({0x0C, int(inner.size()), 0, 0, 0});
    b.append(blob.data(), blob.size());
    b.append(inner.data(), inner.size());
    return b;
  };
  CFakeRegistry r;
  r.Open(nested(image("a b")));
  EXPECT_TRUE(r.SubkeyExists("s\\a b"));
  for (const char* name : {"a\\b", "\\", "a\\", "\\a"}) {
    for (const byteEx& bad : {image(name), nested(image(name))}) {
      r.WriteValue("old", uint32_t(1));
      regExp e = Catch([&] { r.Open(bad); });
      EXPECT_EQ(3u, e.m_nCode) << name;
      EXPECT_EQ(0u, Msg(e).find("RegParse - invalid tag")) << Msg(e);
      EXPECT_EQ(0u, r.GetValueCount()) << name;
      EXPECT_EQ(0u, r.GetSubkeyCount()) << name;
    }
  }
}

TEST(RegistryImage, CursorsMemoryAndSharedBuffers) {
  CFakeRegistry k = Example();
  byteEx buf = Bytes({9, 9});
  CByteIO out(&buf, 2);
  k.Save(out);
  EXPECT_EQ(60u, buf.size());
  buf.push_back(0xEE);   // trailing bytes are not read
  CByteIO in(&buf, 2);
  CFakeRegistry r;
  r.Open(in);
  EXPECT_TRUE(r.IsEqual(k, true));
  EXPECT_EQ(60u, in.GetPosition());
  CByteIO atEnd(&buf, buf.size());
  r.Open(atEnd);
  EXPECT_EQ(0u, r.GetValueCount());

  r.Open(kExample.data(), kExample.size());
  EXPECT_TRUE(r.IsEqual(k, true));

  byteEx shared = Bytes({1, 2, 3});
  byteEx copy = shared;
  k.Save(shared);
  EXPECT_EQ(Bytes({1, 2, 3}), copy);
  r.SetSizeLimit(5);
  r.Open(byteEx());
  EXPECT_EQ(0x40000000, r.GetSizeLimit());
  EXPECT_FALSE(r.IsModified());
  EXPECT_FALSE(r.IsFileBound());
}

TEST_F(RegistryFiles, SaveOpenPathBindingAndWriteBack) {
  stringEx path = P("sub/dir/reg.dat");
  {
    CFakeRegistry k;
    k.Open(path, 0);   // creates folders and an empty file
    EXPECT_EQ(path, k.GetFilePath());
    EXPECT_EQ(0u, k.GetValueCount());
    k.WriteValue("v", uint32_t(42));
    k.CreateSubkey("s").WriteValue("t", stringEx("x"), false);
  }   // last release writes it back
  CFakeRegistry r;
  r.Open(path, 0);
  uint32_t v = 0;
  r.ReadValue("v", v);
  EXPECT_EQ(42u, v);
  EXPECT_TRUE(r.SubkeyExists("s"));
  EXPECT_FALSE(r.IsModified());

  // One of two handles goes: nothing written; Close(false) on the last:
  // nothing written either.
  std::string before = Read(path);
  {
    CFakeRegistry second(r);
    r.WriteValue("w", true);
  }
  EXPECT_EQ(before, Read(path));
  r.Close(false);
  EXPECT_EQ(before, Read(path));

  // Unbound modified keys are never written; a Clear alone writes nothing.
  CFakeRegistry c;
  c.Open(path, 0);
  c.Clear();
  c.Close(true);
  EXPECT_EQ(before, Read(path));

  // Assigning over the last handle of a bound, modified key writes it first.
  CFakeRegistry a;
  a.Open(path, 0);
  a.WriteValue("z", true);
  a = CFakeRegistry();
  CFakeRegistry z;
  z.Open(path, 0);
  EXPECT_TRUE(z.ValueExists("z"));

  // Saving elsewhere at offset 0 binds there; any other save unbinds.
  stringEx other = P("other.dat");
  z.Save(other, 0);
  EXPECT_EQ(other, z.GetFilePath());
  byteEx img;
  z.Save(img);
  EXPECT_FALSE(z.IsFileBound());
}

TEST_F(RegistryFiles, OffsetsAndFailures) {
  CFakeRegistry k = Example();
  stringEx path = P("off.dat");
  {
    std::ofstream f(path.c_str(), std::ios::binary);
    f << "HEADER";
  }
  k.Save(path, 6);   // the first 6 bytes are kept
  std::string data = Read(path);
  EXPECT_EQ("HEADER", data.substr(0, 6));
  EXPECT_EQ(64u, data.size());
  EXPECT_FALSE(k.IsFileBound());
  CFakeRegistry r;
  r.Open(path, 6);
  EXPECT_TRUE(r.IsEqual(k, true));
  EXPECT_FALSE(r.IsFileBound());
  r.Open(path, -58);
  EXPECT_TRUE(r.IsEqual(k, true));
  r.Open(path, 64);
  EXPECT_EQ(0u, r.GetValueCount());
  regExp e = Catch([&] { r.Open(path, -100); });
  EXPECT_EQ(4u, e.m_nCode);
  EXPECT_EQ(0u, Msg(e).find("CFakeRegistry::Open - failed open file\n  file name = " +
                              std::string(path.c_str()) + "\n@ "));

  e = Catch([&] { k.Save(stringEx(), 0); });
  EXPECT_EQ(0u, Msg(e).find("CFakeRegistry::Save - failed open file\n  file name = \n@ "));
  e = Catch([&] { r.Open(stringEx(), 0); });
  EXPECT_EQ(0u, Msg(e).find("CFakeRegistry::Open - failed open file\n  file name = \n@ "));
  EXPECT_FALSE(r.IsFileBound());

  stringEx one = P("one.dat");
  {
    std::ofstream f(one.c_str(), std::ios::binary);
    f << "F";
  }
  EXPECT_EQ("RegParse - invalid tag", Msg(Catch([&] { r.Open(one, 0); })));
  EXPECT_FALSE(r.IsFileBound());   // a failed open is not bound to its file
}

// A save that fails leaves the old file whole and the key still modified.
TEST_F(RegistryFiles, FailedSaveLosesNothing) {
  stringEx path = P("keep.dat");
  CFakeRegistry k = Example();
  k.Save(path, 0);
  std::string good = Read(path);
  k.WriteValue("big", byteEx(size_t(100), static_cast<unsigned char>(7)));
  k.SetSizeLimit(60);
  EXPECT_EQ(5u, Catch([&] { k.Flush(); }).m_nCode);
  EXPECT_EQ(good, Read(path));
  EXPECT_TRUE(k.IsModified());
  EXPECT_EQ(path, k.GetFilePath());
  EXPECT_EQ(0, system(("test $(ls " + m_dir + " | wc -l) -eq 1").c_str()));

  // Another holder of the file's lock: the save fails at once, file intact.
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, flock(fd, LOCK_SH));
  k.SetSizeLimit(0x40000000);
  regExp e = Catch([&] { k.Save(path, 0); });
  EXPECT_EQ(0u, Msg(e).find("CFakeRegistry::Save - failed open file\n"));
  EXPECT_EQ(good, Read(path));
  close(fd);
  // A link stays a link; the file it names gets the image.
  stringEx link = P("link.dat");
  ASSERT_EQ(0, symlink(path.c_str(), link.c_str()));
  k.Save(link, 0);
  struct stat st;
  ASSERT_EQ(0, lstat(link.c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  k.Save(path, 0);
  CFakeRegistry r;
  r.Open(path, 0);
  EXPECT_TRUE(r.ValueExists("big"));
  k.Close(false);
}

TEST_F(RegistryFiles, StreamsAndOpenFiles) {
  CFakeRegistry k = Example();
  stringEx path = P("stream.dat");
  CSysFile f;
  f.Open(path, O_RDWR, O_CREAT | O_TRUNC, kShareNone, 0666, 0);
  f.Write("xx", 2);
  k.Save(f);
  f.SeekFromBegin(2);
  CFakeRegistry r;
  r.Open(f);
  EXPECT_TRUE(r.IsEqual(k, true));

  byteEx buf;
  CByteIO io(&buf, 0);
  CGenericSeekableSink<CByteIO> sink(io);
  k.Save(sink);
  EXPECT_EQ(kExample, buf);
  CByteIO rd(&buf, 0);
  CGenericSeekableSource<CByteIO> src(rd);
  r.Open(src);
  EXPECT_TRUE(r.IsEqual(k, true));
  CGenericSeekableSource<CByteIO> src2(rd);
  r.Open(static_cast<TDataSource&>(src2), g_i64Min);
  EXPECT_TRUE(r.IsEqual(k, true));
  r.Open(static_cast<TDataSource&>(src2), 0);
  EXPECT_EQ(0u, r.GetValueCount());
}

TEST_F(RegistryFiles, ResetSubkeyReleaseAndFailedWriteBack) {
  stringEx path = P("reset.dat");
  CFakeRegistry a;
  a.Open(path, 0);
  a.WriteValue("v", true);
  CFakeRegistry b(a);
  a.Reset();   // writes the shared tree first
  EXPECT_FALSE(a.IsSameKey(b));
  EXPECT_FALSE(b.IsModified());
  EXPECT_TRUE(b.ValueExists("v"));
  CFakeRegistry check;
  check.Open(path, 0);
  EXPECT_TRUE(check.ValueExists("v"));
  check.Close(false);

  // A failing write-back leaves the handle on its old, modified tree.
  b.WriteValue("w", true);
  b.SetSizeLimit(0);
  EXPECT_EQ(5u, Catch([&] { b.Reset(); }).m_nCode);
  EXPECT_TRUE(b.ValueExists("w"));
  EXPECT_TRUE(b.IsModified());
  b.Close(false);

  // A bound subkey whose last reference goes with DeleteAllSubkeys is saved.
  stringEx subPath = P("sub.dat");
  CFakeRegistry root;
  {
    CFakeRegistry sub = root.CreateSubkey("s");
    sub.Save(subPath, 0);
    sub.WriteValue("x", uint32_t(3));
  }
  root.DeleteAllSubkeys();
  CFakeRegistry s2;
  s2.Open(subPath, 0);
  EXPECT_TRUE(s2.ValueExists("x"));
  s2.Close(false);
}

// The last two handles of a bound, modified key released at once by two
// threads: the tree is written back.
TEST_F(RegistryFiles, SimultaneousLastReleasesWriteBack) {
  stringEx path = P("race.dat");
  for (uint32_t i = 1; i <= 30; ++i) {
    CFakeRegistry* h1 = new CFakeRegistry;
    h1->Open(path, 0);
    h1->WriteValue("i", i);
    CFakeRegistry* h2 = new CFakeRegistry(*h1);
    std::atomic<int> go(0);
    std::thread t1([&] {
      while (!go.load()) {
      }
      delete h1;
    });
    std::thread t2([&] {
      while (!go.load()) {
      }
      delete h2;
    });
    go = 1;
    t1.join();
    t2.join();
    CFakeRegistry r;
    r.Open(path, 0);
    uint32_t v = 0;
    r.ReadValue("i", v);
    ASSERT_EQ(i, v);
  }
}

namespace {
// A source that cannot seek and hands out at most `chunk` bytes per read.
class TrickleSource : public TDataSource {
 public:
  TrickleSource(const byteEx& data, size_t chunk) : m_data(data), m_pos(0), m_chunk(chunk) {}
  bool IsOpen() override { return true; }
  bool IsEof() override { return m_pos >= m_data.size(); }
  uint64_t Read(void* buffer, uint64_t count) override {
    uint64_t n = std::min<uint64_t>({count, m_chunk, m_data.size() - m_pos});
    memcpy(buffer, m_data.data() + m_pos, n);
    m_pos += n;
    return n;
  }
  byteEx m_data;
  size_t m_pos, m_chunk;
};

// Every key and value below k, a line each ("[path]", "path\name=dword"),
// names spelled as the tree keeps them; sorted.
void DumpInto(const CFakeRegistry& k, const std::string& path, std::vector<std::string>& out) {
  stringEx name;
  CFakeRegistry::ValueCursor vc;
  while (k.NextValue(vc, name)) {
    uint32_t v = 0;
    k.ReadValue(name, v);
    out.push_back(path + name.c_str() + "=" + std::to_string(v));
  }
  CFakeRegistry::SubkeyCursor sc;
  while (k.NextSubkey(sc, name)) {
    const std::string p = path + name.c_str();
    out.push_back("[" + p + "]");
    DumpInto(k.ObtainSubkey(name), p + "\\", out);
  }
}
std::vector<std::string> Dump(const CFakeRegistry& k) {
  std::vector<std::string> out;
  DumpInto(k, "", out);
  std::sort(out.begin(), out.end());
  return out;
}
}  // namespace

TEST(RegistryImage, NonSeekableSources) {
  CFakeRegistry k = Example();
  CFakeRegistry r;
  TrickleSource slow(kExample, 1);
  r.Open(slow);
  EXPECT_TRUE(r.IsEqual(k, true));
  r.WriteValue("x", true);
  TrickleSource atEnd(byteEx(), 1);
  r.Open(atEnd);
  EXPECT_EQ(0u, r.GetValueCount());
  // A source that ends inside the image is reported, not read past.
  TrickleSource cut(byteEx(kExample.data(), 40), 7);
  EXPECT_EQ(4u, Catch([&] { r.Open(cut); }).m_nCode);
  TrickleSource cutMagic(Bytes({0x46}), 7);
  EXPECT_EQ(3u, Catch([&] { r.Open(static_cast<TDataSource&>(cutMagic), g_i64Min); }).m_nCode);
}

// Nesting is bounded: a crafted deep image and a key reachable from itself
// fail cleanly instead of exhausting the stack.
TEST(RegistryImage, NestingLimit) {
  CFakeRegistry k;
  CFakeRegistry cur = k;
  for (uint32_t i = 0; i < kRegMaxPathDepth; ++i) cur = cur.CreateSubkey("d");
  byteEx img;
  k.Save(img);
  CFakeRegistry r;
  r.Open(img);
  EXPECT_TRUE(r.IsEqual(k, true));
  cur.CreateSubkey("d");
  regExp e = Catch([&] { k.Save(img); });
  // the limit and the code of every walk
  EXPECT_EQ(kRegErrTooDeep, e.m_nCode);
  EXPECT_EQ("RegCompile - key tree too deep\n  depth limit = 512", Msg(e));
  EXPECT_EQ(kRegErrTooDeep, Catch([&] { k.Clone(true); }).m_nCode);

  // The image of 514 levels, built by hand, is refused when read.
  byteEx deep = Bytes({0x46, 0x52, 0x84, 0, 0, 0, 0, 0, 0x84, 0, 0, 0, 0});
  for (int i = 0; i < 513; ++i) {
    byteEx outer = Bytes({0x46, 0x52, 0x84, 0, 0, 0, 0, 0, 0x84, 1, 0, 0, 0, 0x0A, 1, 0, 0, 0, 'd',
                          0x0C});
    uint32_t n = uint32_t(deep.size());
    outer.append(reinterpret_cast<const unsigned char*>(&n), 4);
    outer.append(deep);
    deep = outer;
  }
  e = Catch([&] { r.Open(deep); });
  EXPECT_EQ(kRegErrTooDeep, e.m_nCode);
  EXPECT_EQ("RegParse - image nested too deeply\n  depth limit = 512", Msg(e));

  // The same where each level is read into the key of a twin: an empty "d",
  // then "D" holding the rest.
  auto twinChain = [](int levels) {
    byteEx img = ImageOf({{"v", 7}}, {});
    for (int i = 0; i < levels; ++i) img = ImageOf({}, {{"d", byteEx()}, {"D", img}});
    return img;
  };
  r.Open(twinChain(int(kRegMaxPathDepth)));
  std::string path = "d";
  for (uint32_t i = 1; i < kRegMaxPathDepth; ++i) path += "\\d";
  uint32_t v = 0;
  r.ObtainSubkey(path.c_str()).ReadValue("v", v);
  EXPECT_EQ(7u, v);
  e = Catch([&] { r.Open(twinChain(int(kRegMaxPathDepth) + 1)); });
  EXPECT_EQ(kRegErrTooDeep, e.m_nCode);
  EXPECT_EQ("RegParse - image nested too deeply\n  depth limit = 512", Msg(e));
  EXPECT_EQ(0u, r.GetSubkeyCount());

  // a key can not be linked below itself, so no image of it is attempted
  CFakeRegistry loop;
  EXPECT_EQ(kRegErrCycle, Catch([&] { loop.LinkSubkey("self", loop); }).m_nCode);
  EXPECT_EQ(0u, loop.GetSubkeyCount());
}

// A char buffer with a length is ambiguous between a path and an image:
// such calls must not compile, while paths and images still do.
TEST(RegistryImage, CharBufferWithLengthDoesNotCompile) {
  std::string cxx = getenv("CXX") ? getenv("CXX") : "g++";
  if (system(("command -v '" + cxx + "' >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "no C++ compiler to try the calls with";
  const std::string dir = vntest::Tmp("reg_overload");
  (void)system(("mkdir -p '" + dir + "'").c_str());
  auto compiles = [&](const std::string& body) {
    std::string src = dir + "/try.cpp";
    vntest::WriteBytes(src,
                       "#include <sys/types.h>\n#include <vector>\n#include \"registry/registry.h\"\n"
                       "void f(Vorn::CFakeRegistry& r) {\n" + body + "\n}\n");
    std::string cmd = "'" + cxx + "' -std=gnu++14 -fsyntax-only -I'" VN_TEST_SRCDIR
                      "/utilitis/src' '" + src + "' >'" + dir + "/out' 2>&1";
    return system(cmd.c_str()) == 0;
  };
  EXPECT_TRUE(compiles("r.Open(\"a.reg\", 0); const char* p = \"a\"; r.Open(p, 0);"
                       "unsigned char u[4] = {}; r.Open(u, sizeof u);"
                       "r.Open(Vorn::stringEx(\"a\"), 0);"))
      << "the compiler does not take the calls that must compile";
  const char* refused[] = {
      "char buf[256] = {}; ssize_t n = 3; r.Open(buf, n);",
      "char buf[256] = {}; r.Open(buf, sizeof buf);",
      "std::vector<char> v(4); r.Open(v.data(), v.size());",
  };
  for (const char* body : refused) EXPECT_FALSE(compiles(body)) << body;
}

// A file of a build that told apart names differing only in ASCII case
// holds twins (DIR and dir) that now name one key or value. Every form
// reads them alike: twin subkeys merge, twins inside them too, a twin value
// takes the later data, each keeps the spelling read first, and no other
// name is touched (dotted and dotless I are no ASCII letters).
TEST_F(RegistryFiles, TwinNamesReadAlikeInEveryForm) {
  const std::string dotI = "F\xC4\xB0LE", dotlessI = "d\xC4\xB1r";
  const byteEx deep = ImageOf({{"z", 9}, {"Q", 5}}, {}, 100);
  const byteEx DEEP = ImageOf({{"y", 8}, {"q", 6}}, {}, 200);
  const byteEx image = ImageOf({{"FILE", 1}, {dotI, 4}, {"file", 2}},
                               {{"DIR", ImageOf({{"a", 1}, {"v", 1}}, {{"deep", deep}}, 300)},
                                {"other", ImageOf({{"x", 3}}, {})},
                                {dotlessI, ImageOf({{"c", 4}}, {})},
                                {"dir", ImageOf({{"b", 2}, {"V", 7}}, {{"DEEP", DEEP}}, 150)}});
  const std::string ini = "FILE:DWORD=1\n" + dotI + ":DWORD=4\nfile:DWORD=2\n"
                          "[DIR]\na:DWORD=1\nv:DWORD=1\n"
                          "[DIR\\deep]\nz:DWORD=9\nQ:DWORD=5\n"
                          "[other]\nx:DWORD=3\n"
                          "[" + dotlessI + "]\nc:DWORD=4\n"
                          "[dir]\nb:DWORD=2\nV:DWORD=7\n"
                          "[dir\\DEEP]\ny:DWORD=8\nq:DWORD=6\n";
  const std::string csv = ",FILE,DWORD,1\n," + dotI + ",DWORD,4\n,file,DWORD,2\n"
                          "DIR,a,DWORD,1\nDIR,v,DWORD,1\n"
                          "DIR\\deep,z,DWORD,9\nDIR\\deep,Q,DWORD,5\n"
                          "other,x,DWORD,3\n" + dotlessI + ",c,DWORD,4\n"
                          "dir,b,DWORD,2\ndir,V,DWORD,7\n"
                          "dir\\DEEP,y,DWORD,8\ndir\\DEEP,q,DWORD,6\n";
  std::vector<std::string> want = {
      "FILE=2", dotI + "=4",
      "[DIR]", "DIR\\a=1", "DIR\\v=7", "DIR\\b=2",
      "[DIR\\deep]", "DIR\\deep\\z=9", "DIR\\deep\\Q=6", "DIR\\deep\\y=8",
      "[other]", "other\\x=3",
      "[" + dotlessI + "]", dotlessI + "\\c=4"};
  std::sort(want.begin(), want.end());

  const std::string file = m_dir + "/old.reg";
  vntest::WriteBytes(file, std::string(reinterpret_cast<const char*>(image.data()), image.size()));
  const struct {
    const char* form;
    bool image;
    std::function<void(CFakeRegistry&)> read;
  } forms[] = {
      {"image in a byte buffer", true, [&](CFakeRegistry& r) { r.Open(image); }},
      {"image in memory", true,
       [&](CFakeRegistry& r) { r.Open(static_cast<const void*>(image.data()), image.size()); }},
      {"image in a stream", true,
       [&](CFakeRegistry& r) {
         TrickleSource s(image, 7);
         r.Open(s);
       }},
      {"image in a file", true, [&](CFakeRegistry& r) { r.Open(stringEx(file.c_str()), 0); }},
      {"INI", false, [&](CFakeRegistry& r) { ImportIniText(r, ini); }},
      {"CSV", false, [&](CFakeRegistry& r) { ImportCsvText(r, csv); }},
  };
  for (auto& f : forms) {
    CFakeRegistry r;
    f.read(r);
    EXPECT_EQ(want, Dump(r)) << f.form;
    if (f.image) {   // a merged key keeps the later of its twins' times
      EXPECT_EQ(300, r.ObtainSubkey("dir")._NodePtr()->m_tmLastWrite.GetTime()) << f.form;
      EXPECT_EQ(200, r.ObtainSubkey("dir\\deep")._NodePtr()->m_tmLastWrite.GetTime()) << f.form;
    }
    // the next save keeps all
    byteEx saved;
    r.Save(saved);
    CFakeRegistry again;
    again.Open(saved);
    EXPECT_EQ(want, Dump(again)) << f.form;
  }
}
