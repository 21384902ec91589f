// Registry files shared by processes in different locales: the system
// encoding is read once per process from its environment, so each locale
// runs in a child process of its own, started with an environment that
// holds nothing but what the test gives it (as "env -i" does).
#include <gtest/gtest.h>

#include <locale.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TextConv/TextConv.h"
#include "csv/csv.h"
#include "registry/registry.h"
#include "registry_helpers.h"
#include "serial/serial.h"

using namespace Vorn;

extern char** environ;

namespace {

const char kDirVar[] = "VNREG_LOCALE_DIR";

// Runs RegistryLocaleChild.DISABLED_<name> with only env, the folder of the
// test and the sanitizers' options in its environment; true when it passed.
bool RunChild(const std::string& name, const std::string& dir, std::vector<std::string> env,
              std::string& output) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return false;
  self[n] = 0;
  env.push_back(std::string(kDirVar) + "=" + dir);
  for (char** e = environ; *e; ++e)
    if (strstr(*e, "SAN_OPTIONS=") || strncmp(*e, "LD_LIBRARY_PATH=", 16) == 0) env.push_back(*e);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=RegistryLocaleChild.DISABLED_" + name;
  char also[] = "--gtest_also_run_disabled_tests";
  char* argv[] = {self, &filter[0], also, nullptr};
  int fds[2];
  if (pipe(fds) != 0) return false;
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    execve(self, argv, envp.data());
    _exit(127);
  }
  close(fds[1]);
  output.clear();
  char buf[4096];
  ssize_t got;
  while ((got = read(fds[0], buf, sizeof buf)) > 0) output.append(buf, size_t(got));
  close(fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
         output.find("[  PASSED  ] 1 test") != std::string::npos;
}

std::string Dir() {
  const char* d = getenv(kDirVar);
  return d ? d : "";
}

// Texts with bytes above 0x7F in names, subkey names, strings and a set,
// as a UTF-8 session writes them.
CFakeRegistry Sample() {
  CFakeRegistry k;
  k.WriteValue("na\xC3\xAFve", stringEx("caf\xC3\xA9"), false);
  k.WriteValue("price", stringEx("\xE2\x82\xAC 5"), false);
  k.WriteValue("set", RegStringList{"caf\xC3\xA9", "\xE2\x82\xAC 5"});
  k.CreateSubkey("caf\xC3\xA9\\\xE2\x82\xAC")
      .WriteValue("\xE2\x82\xAC", stringEx("na\xC3\xAFve"), true);
  return k;
}

// The three stored forms of a tree, each in a file of its own.
struct Forms {
  static std::string Reg() { return Dir() + "/k.reg"; }
  static std::string Ini() { return Dir() + "/k.ini"; }
  static std::string Csv() { return Dir() + "/k.csv"; }
};

std::string ToIni(const CFakeRegistry& k) {
  byteEx buf;
  CByteIO io(&buf, 0);
  CGenericSeekableSink<CByteIO> sink(io);
  k.ExportIni(sink, true, "\n");
  return std::string(reinterpret_cast<const char*>(buf.data()), buf.size());
}

void FromIni(CFakeRegistry& k, const std::string& text) {
  byteEx buf(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  CByteIO io(&buf, 0);
  CGenericSeekableSource<CByteIO> src(io);
  k.ImportIni(src, true, true, "\n");
}

std::string ToCsv(const CFakeRegistry& k) {
  byteEx* buf = new byteEx;
  struct Owned : CGenericSeekableSink<CByteIO> {
    Owned(byteEx* b) : CGenericSeekableSink<CByteIO>(CByteIO(b, 0)), m_b(b) {}
    ~Owned() VN_DTOR_THROWS override { delete m_b; }
    byteEx* m_b;
  };
  CRefPtr<TDataSink> hold(new Owned(buf));
  CCsvWriter w;
  w.Attach(hold, ',', '"', "\n");
  k.ExportCsv(w, true);
  w.Flush();
  return std::string(reinterpret_cast<const char*>(buf->data()), buf->size());
}

bool HaveUtf8Locale() {
  locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  if (l) freelocale(l);
  return l != locale_t(0);
}

// Runs body; a library failure is reported with its message.
template <class F>
void Reported(F body) {
  try {
    body();
  } catch (vnExp& e) {
    ADD_FAILURE() << e.m_strMsg.c_str();
  }
}

// Makes the locale name (language_TERRITORY.charset) from the system's
// sources with localedef into dir, for LOCPATH; false when it cannot be made
// here (no localedef, no sources).
bool MakeLocale(const std::string& dir, const std::string& lang, const std::string& charmap,
                const std::string& name) {
  mkdir(dir.c_str(), 0755);
  const std::string out = dir + "/" + name;
  const std::string cmd = "localedef -c -i " + lang + " -f " + charmap + " '" + out +
                          "' >/dev/null 2>&1";
  (void)system(cmd.c_str());
  struct stat st;
  return stat((out + "/LC_CTYPE").c_str(), &st) == 0;
}

bool Holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

void OpenImage(CFakeRegistry& k, const std::string& img) {
  k.Open(static_cast<const void*>(img.data()), uint64_t(img.size()));
}

std::string Image(CFakeRegistry& k) {
  byteEx b;
  k.Save(b);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::string FromHex(const char* hex) {
  std::string r;
  for (size_t i = 0; hex && hex[i] && hex[i + 1]; i += 2)
    r.push_back(char(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  return r;
}

class RegistryLocale : public RegistryTmpDir {
 protected:
  // Runs the child body in a de_DE.ISO-8859-1 process made by localedef;
  // skips where it cannot be made.
  void RunInLatin1(const char* body) {
    const std::string loc = m_dir + "/locales";
    if (!MakeLocale(loc, "de_DE", "ISO-8859-1", "de_DE.ISO-8859-1"))
      GTEST_SKIP() << "localedef cannot make de_DE.ISO-8859-1 here";
    std::string out;
    EXPECT_TRUE(RunChild(body, m_dir, {"LOCPATH=" + loc, "LC_ALL=de_DE.ISO-8859-1"}, out))
        << out;
  }
};

}  // namespace

// A file written in a UTF-8 session, opened and flushed back by a process
// without any locale variable after it added one unrelated value, reads
// back in the UTF-8 session byte for byte, in every stored form; the names
// of the files, with bytes above 0x7F, reach the system unchanged.
TEST_F(RegistryLocale, AProcessInTheCLocaleKeepsEveryByte) {
  if (!HaveUtf8Locale()) GTEST_SKIP() << "no C.UTF-8 locale here";
  std::string out;
  ASSERT_TRUE(RunChild("WriteUtf8", m_dir, {"LC_ALL=C.UTF-8"}, out)) << out;
  EXPECT_TRUE(RunChild("TouchInCLocale", m_dir, {}, out)) << out;
  EXPECT_TRUE(RunChild("ReadUtf8", m_dir, {"LC_ALL=C.UTF-8"}, out)) << out;
  struct stat st;
  EXPECT_EQ(0, stat((m_dir + "/d\xC3\xA9j\xC3\xA0/k.reg").c_str(), &st));
}

// In a Latin-1 process the program's own text is stored as its characters,
// even where its bytes also spell UTF-8 ("CAFÉ", no-break space, ":" reads
// as "CAFɠ:"), in every stored form; a text that came in as UTF-8 with a
// character Latin-1 lacks goes out as it came. A key path in INI and CSV is
// converted name by name.
TEST_F(RegistryLocale, ALatin1ProgramsTextIsStoredAsItsCharacters) {
  RunInLatin1("Latin1Texts");
}

// In a Latin-1 process the mark of a text that came in as UTF-8 belongs to
// that text alone: the program's own text of the same bytes ("Ä©" is
// "ĩ" in UTF-8 and "Ä©" in Latin-1) goes out converted beside it, after the
// marked text is replaced or removed, and wherever the program copies it;
// copies and merges of a tree carry each text's own mark.
TEST_F(RegistryLocale, AMarkOfATextThatCameInAsUtf8IsThatTextsAlone) {
  RunInLatin1("Latin1Marks");
}

// In Latin-1 a name stored as a raw byte ("FILE\xE9", kept as it came) and
// its twin in UTF-8 ("file" + UTF-8 e-acute) are one name; every form keeps
// the spelling read first and its mark, so the next save writes that
// spelling's bytes, whichever twin came first: values and subkeys alike.
TEST_F(RegistryLocale, TwinNamesKeepTheFirstSpellingsMarkInEveryForm) {
  RunInLatin1("TwinMarks");
}

// In a double-byte locale whose characters may end in the byte "\" (BIG5
// "許" B3 5C, GBK "乗" 81 5C, Shift_JIS "表" 95 5C) a subkey of that name is
// stored, opened and written back, and INI and CSV paths keep it one name.
TEST_F(RegistryLocale, ADoubleByteNameEndingInTheSeparatorIsOneName) {
  static const char* const kCases[][5] = {
      {"zh_TW", "BIG5", "zh_TW.BIG5", "e8a8b1", "b35c"},
      {"zh_CN", "GBK", "zh_CN.GBK", "e4b997", "815c"},
      {"ja_JP", "SHIFT_JIS", "ja_JP.SJIS", "e8a1a8", "955c"},
  };
  const std::string loc = m_dir + "/locales";
  int ran = 0;
  for (auto& c : kCases) {
    if (!MakeLocale(loc, c[0], c[1], c[2])) continue;
    ++ran;
    std::string out;
    EXPECT_TRUE(RunChild("DoubleByteName", m_dir,
                         {"LOCPATH=" + loc, std::string("LC_ALL=") + c[2],
                          std::string("VNREG_UTF8=") + c[3], std::string("VNREG_SYS=") + c[4]},
                         out))
        << c[2] << "\n" << out;
  }
  if (ran == 0) GTEST_SKIP() << "localedef cannot make BIG5, GBK or Shift_JIS locales here";
}

// ---- children ----------------------------------------------------------------------------

TEST(RegistryLocaleChild, DISABLED_WriteUtf8) {
  ASSERT_TRUE(TTextConv::IsSysDefUtf8());
  Reported([] {
    CFakeRegistry k = Sample();
    k.Save(stringEx(Forms::Reg().c_str()), 0);
    vntest::WriteBytes(Forms::Ini(), ToIni(k));
    vntest::WriteBytes(Forms::Csv(), ToCsv(k));
  });
}

TEST(RegistryLocaleChild, DISABLED_TouchInCLocale) {
  ASSERT_FALSE(TTextConv::IsSysDefUtf8());
  Reported([] {
    CFakeRegistry k;
    k.Open(stringEx(Forms::Reg().c_str()), 0);
    // the tree holds the names as the file spells them
    EXPECT_TRUE(k.ValueExists("na\xC3\xAFve"));
    EXPECT_TRUE(k.SubkeyExists("caf\xC3\xA9\\\xE2\x82\xAC"));
    k.WriteValue("added", uint32_t(1));
    k.Flush();
    k.Save(stringEx((Dir() + "/d\xC3\xA9j\xC3\xA0/k.reg").c_str()), 0);

    CFakeRegistry ini;
    FromIni(ini, FileBytes(Forms::Ini()));
    ini.WriteValue("added", uint32_t(1));
    vntest::WriteBytes(Forms::Ini(), ToIni(ini));
    CFakeRegistry csv;
    ImportCsvText(csv, FileBytes(Forms::Csv()));
    csv.WriteValue("added", uint32_t(1));
    vntest::WriteBytes(Forms::Csv(), ToCsv(csv));
  });
}

TEST(RegistryLocaleChild, DISABLED_ReadUtf8) {
  ASSERT_TRUE(TTextConv::IsSysDefUtf8());
  Reported([] {
    CFakeRegistry want = Sample();
    want.WriteValue("added", uint32_t(1));
    CFakeRegistry reg;
    reg.Open(stringEx(Forms::Reg().c_str()), 0);
    EXPECT_TRUE(reg.IsEqual(want, true)) << ToIni(reg);
    CFakeRegistry ini;
    FromIni(ini, FileBytes(Forms::Ini()));
    EXPECT_TRUE(ini.IsEqual(want, true)) << ToIni(ini);
    CFakeRegistry csv;
    ImportCsvText(csv, FileBytes(Forms::Csv()));
    EXPECT_TRUE(csv.IsEqual(want, true)) << ToIni(csv);
  });
}

TEST(RegistryLocaleChild, DISABLED_TwinMarks) {
  ASSERT_FALSE(TTextConv::IsSysDefUtf8());
  for (int order = 0; order < 2; ++order) {
    std::string a = "FILE\xE9", b = "file\xC3\xA9";
    if (order) std::swap(a, b);
    const byteEx img = ImageOf({{a, 1}, {b, 2}}, {{a, ImageOf({{"v", 1}}, {})},
                                                  {b, ImageOf({{"w", 2}}, {})}});
    Reported([&] {
      CFakeRegistry fromImage, fromIni;
      fromImage.Open(img);
      FromIni(fromIni, a + ":DWORD=1\n" + b + ":DWORD=2\n[" + a + "]\nv:DWORD=1\n[" + b +
                           "]\nw:DWORD=2\n");
      const std::string ini = ToIni(fromIni);
      EXPECT_EQ(ini, ToIni(fromImage)) << "order " << order;
      EXPECT_TRUE(Holds(ini, a + ":DWORD=2\n")) << ini;
      EXPECT_TRUE(Holds(ini, "[" + a + "]\n")) << ini;
    });
  }
}

TEST(RegistryLocaleChild, DISABLED_Latin1Texts) {
  ASSERT_FALSE(TTextConv::IsSysDefUtf8());
  Reported([] {
    const stringEx own("CAF\xC9\xA0:");              // Latin-1
    const std::string ownUtf8("CAF\xC3\x89\xC2\xA0");  // its characters in UTF-8
    const stringEx kept("\xC9\xA0");                   // UTF-8 "ɠ", not in Latin-1
    CFakeRegistry k;
    k.WriteValue(own, own, false);
    k.WriteValue("set", RegStringList{own});
    k.CreateSubkey("a").LinkSubkey(own, CFakeRegistry());
    const std::string img = Image(k), ini = ToIni(k), csv = ToCsv(k);
    for (const std::string* form : {&img, &ini, &csv}) {
      EXPECT_TRUE(Holds(*form, ownUtf8)) << *form;
      EXPECT_FALSE(Holds(*form, "CAF\xC9\xA0")) << *form;
    }
    CFakeRegistry back;
    OpenImage(back, img);
    EXPECT_TRUE(back.IsEqual(k, true)) << ToIni(back);

    // text that came in as UTF-8 goes out as it came, beside the program's
    const std::string in = "[\xC9\xA0]\n\xC9\xA0=\xC9\xA0\n";
    CFakeRegistry u;
    FromIni(u, in);
    CFakeRegistry sub = u.ObtainSubkey(kept);
    EXPECT_TRUE(sub.ValueExists(kept));
    sub.WriteValue(own, own, false);
    const std::string uIni = ToIni(u);
    EXPECT_TRUE(Holds(uIni, "[\xC9\xA0]\n\xC9\xA0:STRING=\xC9\xA0\n")) << uIni;
    EXPECT_TRUE(Holds(uIni, ownUtf8 + "~>:STRING=" + ownUtf8 + ":")) << uIni;
    const std::string uImg = Image(u);
    CFakeRegistry u2;
    OpenImage(u2, uImg);
    EXPECT_EQ(uIni, ToIni(u2));
    EXPECT_EQ(uImg, Image(u2));
    CFakeRegistry u3;
    ImportCsvText(u3, ToCsv(u2));
    EXPECT_EQ(uIni, ToIni(u3));

    // a path is converted name by name, both ways
    CFakeRegistry p;
    FromIni(p, "[caf\xC3\xA9\\\xE2\x82\xAC]\nv=1\n");
    EXPECT_TRUE(p.ObtainSubkey("caf\xE9").ObtainSubkey("\xE2\x82\xAC").ValueExists("v"));
    EXPECT_TRUE(Holds(ToIni(p), "[caf\xC3\xA9\\\xE2\x82\xAC]")) << ToIni(p);
    CFakeRegistry q;
    ImportCsvText(q, "caf\xC3\xA9\\\xE2\x82\xAC,v,STRING,1\n");
    EXPECT_TRUE(q.ObtainSubkey("caf\xE9").ObtainSubkey("\xE2\x82\xAC").ValueExists("v"));
    EXPECT_TRUE(Holds(ToCsv(q), "caf\xC3\xA9\\\xE2\x82\xAC,v,")) << ToCsv(q);
  });
}

TEST(RegistryLocaleChild, DISABLED_Latin1Marks) {
  ASSERT_FALSE(TTextConv::IsSysDefUtf8());
  const stringEx own("\xC4\xA9");                   // the program's "Ä©"
  const std::string ownOut("\xC3\x84\xC2\xA9");   // its characters in UTF-8
  const std::string kept("\xC4\xA9");              // UTF-8 "ĩ", not in Latin-1
  // a key s holding k = "ĩ" and a subkey "ĩ", as an INI file brings them
  const std::string in = "[s]\nk=" + kept + "\n[s\\" + kept + "]\n";
  CFakeRegistry program;
  program.WriteValue("p", own, false);
  struct Case {
    const char* what;
    void (*change)(CFakeRegistry& root, CFakeRegistry& s, const stringEx& own,
                   const CFakeRegistry& program);
    std::vector<std::string> holds;   // lines the export must hold (UTF-8)
  } cases[] = {
      {"beside it", [](CFakeRegistry&, CFakeRegistry& s, const stringEx& own,
                       const CFakeRegistry&) { s.WriteValue("p", own, false); },
       {"p:STRING=" + ownOut, "k:STRING=" + kept}},
      {"as a name beside a subkey's", [](CFakeRegistry&, CFakeRegistry& s, const stringEx& own,
                                        const CFakeRegistry&) { s.WriteValue(own, 1u); },
       {ownOut + ":DWORD=1", "[s\\" + kept + "]"}},
      {"in a set", [](CFakeRegistry&, CFakeRegistry& s, const stringEx& own,
                      const CFakeRegistry&) { s.WriteValue("p", RegStringList{own}); },
       {"p:STRING_SET=03010000000A04000000C384C2A9"}},
      {"over it", [](CFakeRegistry&, CFakeRegistry& s, const stringEx& own,
                     const CFakeRegistry&) { s.WriteValue("k", own, false); },
       {"k:STRING=" + ownOut}},
      {"after a delete", [](CFakeRegistry&, CFakeRegistry& s, const stringEx& own,
                            const CFakeRegistry&) {
         s.DeleteValue("k");
         s.WriteValue("k", own, false);
       },
       {"k:STRING=" + ownOut}},
      {"after a clear", [](CFakeRegistry&, CFakeRegistry& s, const stringEx& own,
                           const CFakeRegistry&) {
         s.Clear();
         s.WriteValue("p", own, false);
         s.CreateSubkey(own);
       },
       {"p:STRING=" + ownOut, "[s\\" + ownOut + "]"}},
      {"after its key is removed", [](CFakeRegistry& root, CFakeRegistry&, const stringEx& own,
                                      const CFakeRegistry&) {
         root.RemoveSubkey("s", true);
         root.CreateSubkey("s").WriteValue("p", own, false);
       },
       {"p:STRING=" + ownOut}},
      // a text the program reads and writes elsewhere is its own text
      {"copied by the program", [](CFakeRegistry& root, CFakeRegistry& s, const stringEx&,
                                   const CFakeRegistry&) {
         stringEx v;
         s.ReadValue("k", v, false);
         root.WriteValue("p", v, false);
       },
       {"p:STRING=" + ownOut, "k:STRING=" + kept}},
      {"by a copy over it", [](CFakeRegistry&, CFakeRegistry& s, const stringEx&,
                               const CFakeRegistry& program) { s.CopyFrom(program, true); },
       {"[s]\np:STRING=" + ownOut + "\n"}},
      {"merged in", [](CFakeRegistry&, CFakeRegistry& s, const stringEx&,
                       const CFakeRegistry& program) { s.Merge(program, true, true); },
       {"p:STRING=" + ownOut, "k:STRING=" + kept}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reported([&] {
      CFakeRegistry root;
      FromIni(root, in);
      CFakeRegistry s = root.ObtainSubkey("s");
      c.change(root, s, own, program);
      const std::string ini = ToIni(root);
      for (const std::string& line : c.holds) EXPECT_TRUE(Holds(ini, line)) << ini;
      // the image and a merge into a new tree carry the same marks
      CFakeRegistry back;
      OpenImage(back, Image(root));
      EXPECT_EQ(ini, ToIni(back));
      CFakeRegistry merged;
      merged.Merge(root, true, true);
      EXPECT_EQ(ini, ToIni(merged));
    });
  }

  // Reloads of ever new texts into one key keep no mark of a text gone.
  Reported([&] {
    CFakeRegistry root;
    for (int i = 0; i < 2000; ++i) {
      const std::string n = kept + std::to_string(i);
      FromIni(root, "[s]\nk=" + n + "\n" + n + "=1\n[s\\" + n + "]\n");
      CFakeRegistry s = root.ObtainSubkey("s");
      s.DeleteValue(stringEx(n.c_str()));
      s.RemoveSubkey(stringEx(n.c_str()), true);
    }
    CFakeRegistry::KeyNode* s = root.ObtainSubkey("s")._NodePtr();
    EXPECT_EQ(0u, s->m_setKeptSubkeys.size());
    ASSERT_EQ(1u, s->m_mapValues.size());
    EXPECT_GE(2u, s->m_mapValues.begin()->second.m_vecKept.size());
  });
}

TEST(RegistryLocaleChild, DISABLED_DoubleByteName) {
  ASSERT_FALSE(TTextConv::IsSysDefUtf8());
  const std::string utf8 = FromHex(getenv("VNREG_UTF8")), sys = FromHex(getenv("VNREG_SYS"));
  ASSERT_EQ(sys, std::string(Utf8ToSys(stringEx(utf8.c_str())).c_str()));
  Reported([&] {
    // an image with one subkey of that name, as a UTF-8 session writes it
    std::string img("FR\x84\0\0\0\0\0\x84\x01\0\0\0\x0A\x03\0\0\0", 18);
    img += utf8;
    img += std::string("\x0C\x0D\0\0\0FR\x84\0\0\0\0\0\x84\0\0\0\0", 18);
    CFakeRegistry k;
    OpenImage(k, img);
    ASSERT_EQ(1u, k.GetSubkeyCount());
    stringEx name;
    k.EnumSubkey(0, name);
    EXPECT_EQ(sys, std::string(name.c_str()));
    EXPECT_EQ(img, Image(k));

    const std::string ini = "[" + utf8 + "]\nv=1\n";
    CFakeRegistry i;
    FromIni(i, ini);
    ASSERT_EQ(1u, i.GetSubkeyCount());
    i.EnumSubkey(0, name);
    EXPECT_EQ(sys, std::string(name.c_str()));
    EXPECT_EQ(0u, i.GetValueCount());
    EXPECT_TRUE(Holds(ToIni(i), "[" + utf8 + "]\nv:STRING=1\n")) << ToIni(i);
    CFakeRegistry c;
    ImportCsvText(c, utf8 + ",v,STRING,1\n");
    ASSERT_EQ(1u, c.GetSubkeyCount());
    c.EnumSubkey(0, name);
    EXPECT_EQ(sys, std::string(name.c_str()));
    EXPECT_TRUE(Holds(ToCsv(c), utf8 + ",v,STRING,1")) << ToCsv(c);
  });
}

