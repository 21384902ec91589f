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

class RegistryLocale : public RegistryTmpDir {};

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
