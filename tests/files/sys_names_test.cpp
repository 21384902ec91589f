// Names handed to the system: a slice names exactly its own units.
#include <sys/mman.h>

#include "files_helpers.h"

using namespace Vorn;
using vnft::S;

namespace {

// Fixture whose Mode helper reports a file's permission bits, so each test can check that a call
// left a file's mode alone.
class SliceNames : public vnft::TempDir {
 protected:
  // Gives the permission bits in octal, for example 0640 as "640", or "<missing>" when stat fails.
  // The 8-byte buffer fits the widest value, "7777".
  std::string Mode(const std::string& name) const {
    struct stat st;
    if (::stat(Path(name).c_str(), &st) != 0) return "<missing>";
    char buf[8];
    snprintf(buf, sizeof buf, "%o", unsigned(st.st_mode & 07777));
    return buf;
  }
};

// "x.txt" as a slice of "x.txt.bak": every call must act on x.txt and leave
// x.txt.bak alone.
TEST_F(SliceNames, ASliceOfALongerNameNamesOnlyItself) {
  // One call to check. xAfter is x.txt's expected content as Get reports it. seen is the expected
  // return, and nullptr means x.txt's path with a trailing "/".
  struct Row {
    const char* what;
    std::function<std::string(const stringEx& x)> call;
    const char* xAfter;  // x.txt's bytes afterwards
    const char* seen;    // what the call gave back
  } rows[] = {
      {"WriteFile",
       [](const stringEx& x) {
         CDir::WriteFile(x, stringEx("new"));
         return std::string();
       },
       "new", ""},
      {"ReadFile",
       [](const stringEx& x) {
         stringEx r;
         CDir::ReadFile(x, r);
         return S(r);
       },
       "old", "old"},
      {"CSysFile::Open O_TRUNC",
       [](const stringEx& x) {
         CSysFile f;
         // O_TRUNC empties x.txt, so its expected content afterwards is "".
         f.Open(x, O_WRONLY, O_CREAT | O_TRUNC, kShareExclusive, 0666, 0);
         return std::string();
       },
       "", ""},
      {"CSysFile::OpenPath O_TRUNC",
       [](const stringEx& x) {
         CSysFile f;
         f.OpenPath(x, O_WRONLY, O_CREAT | O_TRUNC, kShareExclusive, 0666, 0);
         return std::string();
       },
       "", ""},
      {"DuplicateFile onto it",
       [this](const stringEx& x) {
         // src holds "new" (set before every row), so copying it onto x.txt gives "new".
         CDir::DuplicateFile(stringEx(Path("src").c_str()), x, true, false);
         return std::string();
       },
       "new", ""},
      {"DuplicateFile from it",
       [this](const stringEx& x) {
         // The copy is read back to show that the bytes came from x.txt, "old", and not from
         // x.txt.bak, "keep".
         CDir::DuplicateFile(x, stringEx(Path("copy").c_str()), true, false);
         return Get("copy");
       },
       "old", "old"},
      {"TransferFile onto it",
       [this](const stringEx& x) {
         CDir::TransferFile(stringEx(Path("src").c_str()), x, true);
         return std::string();
       },
       "new", ""},
      {"TransferFileFull onto it",
       [this](const stringEx& x) {
         CDir::TransferFileFull(stringEx(Path("src").c_str()), x, false, true);
         return std::string();
       },
       "new", ""},
      {"RemoveFile",
       [](const stringEx& x) {
         CDir::RemoveFile(x);
         return std::string();
       },
       "<missing>", ""},
      {"RemoveFileFull",
       [](const stringEx& x) {
         CDir::RemoveFileFull(x, false);
         return std::string();
       },
       "<missing>", ""},
      {"SetAttributes",
       [this](const stringEx& x) {
         CDir::SetAttributes(x, 0600);
         // x.txt's new mode is read back: 0600 gives "600", and the content stays "old".
         return Mode("x.txt");
       },
       "old", "600"},
      {"GetAttributes",
       [](const stringEx& x) {
         char buf[8];
         // 0640 is the mode given to x.txt before every row; x.txt.bak has 0644.
         snprintf(buf, sizeof buf, "%o", unsigned(CDir::GetAttributes(x) & 07777));
         return std::string(buf);
       },
       "old", "640"},
      {"CFileMapping",
       [](const stringEx& x) {
         CFileMapping m(x, PROT_READ);
         int64_t at = 0;
         CFileMapping::CView v = m.MapView(at, 3, PROT_READ, nullptr);
         // Exactly three bytes are read; "old" is three bytes long.
         return std::string(static_cast<const char*>(v.GetAddress()), 3);
       },
       "old", "old"},
      {"CCFile::Open w",
       [](const stringEx& x) {
         CCFile f;
         f.Open(x, stringEx("w"));
         return std::string();
       },
       "", ""},
      {"SetPwd",  // x.txt a folder for the call, x.txt.bak still a file
       [this](const stringEx& x) {
         // x.txt is swapped for a folder so that SetPwd can enter it. Then the old working
         // directory, the folder's removal and the file "old" are restored, so that the loop's
         // checks hold.
         const std::string was = S(CDir::GetPwd());
         EXPECT_EQ(::unlink(Path("x.txt").c_str()), 0);
         EXPECT_EQ(::mkdir(Path("x.txt").c_str(), 0700), 0);
         std::string cwd;
         try {
           CDir::SetPwd(x);
           cwd = S(CDir::GetPwd());
         } catch (const vnExp& e) {
           // A throw is caught here so that the restoring steps below still run.
           cwd = "threw: " + S(e.m_strMsg);
         }
         EXPECT_EQ(::chdir(was.c_str()), 0);
         EXPECT_EQ(::rmdir(Path("x.txt").c_str()), 0);
         Put("x.txt", "old");
         return cwd;
       },
       "old", nullptr},
  };
  const std::string longer = Path("x.txt.bak");
  const stringEx whole(longer.c_str());
  // x holds all but the last 4 characters, ".bak", of the longer path; the ASSERT confirms that it
  // names x.txt.
  const stringEx x = whole.slice(0, longer.size() - 4);
  ASSERT_EQ(S(x), Path("x.txt"));
  // Each row starts from the same state: x.txt.bak "keep" 0644, x.txt "old" 0640, and src "new".
  for (const Row& r : rows) {
    Put("x.txt.bak", "keep");
    ASSERT_EQ(::chmod(Path("x.txt.bak").c_str(), 0644), 0);
    Put("x.txt", "old");
    ASSERT_EQ(::chmod(Path("x.txt").c_str(), 0640), 0);
    Put("src", "new");
    std::string seen;
    // A throw becomes "threw: <message>", so a refusal shows up as a mismatch with seen and does
    // not end the loop.
    try {
      seen = r.call(x);
    } catch (const vnExp& e) {
      seen = "threw: " + S(e.m_strMsg);
    }
    EXPECT_EQ(seen, r.seen ? r.seen : Path("x.txt") + "/") << r.what;
    EXPECT_EQ(Get("x.txt"), r.xAfter) << r.what;
    EXPECT_EQ(Get("x.txt.bak"), "keep") << r.what;
    EXPECT_EQ(Mode("x.txt.bak"), "644") << r.what;
  }
}

// The first field of "<dir>/f.txt,g.txt" names f.txt, not the whole list.
TEST_F(SliceNames, AFieldOfAListNamesOnlyItsField) {
  Put("f.txt", "old");
  const stringEx list((Path("f.txt") + ",g.txt").c_str());
  // Field 0 with separator "," is Path("f.txt"). The file "f.txt,g.txt" must not be created.
  CDir::WriteFile(list.Field(stringEx(","), 0), stringEx("new"));
  EXPECT_EQ(Get("f.txt"), "new");
  EXPECT_EQ(Get("f.txt,g.txt"), "<missing>");
}

// "<dir>/e" followed by a NUL and "x": the system would end the name at the
// NUL and act on e; every call refuses the name and touches nothing.
TEST_F(SliceNames, ANameHoldingANulIsRefused) {
  // Builds Path(name) followed by a NUL and "x". The (data, size) constructor keeps the full
  // length, NUL included.
  const auto nul = [this](const char* name) {
    std::string s = Path(name);
    s += std::string("\0x", 2);
    return stringEx(s.data(), s.size());
  };
  const struct {
    const char* what;
    std::function<void()> call;
  } rows[] = {
      {"WriteFile", [&] { CDir::WriteFile(nul("e"), stringEx("new")); }},
      {"CSysFile::Open O_TRUNC",
       [&] {
         CSysFile f;
         f.Open(nul("e"), O_WRONLY, O_CREAT | O_TRUNC, kShareExclusive, 0666, 0);
       }},
      {"CCFile::Open w",
       [&] {
         CCFile f;
         f.Open(nul("e"), stringEx("w"));
       }},
      {"CFileMapping", [&] { CFileMapping m(nul("e"), PROT_READ); }},
      {"MakeDir", [&] { CDir::MakeDir(nul("d"), false); }},
      {"MakeDir recursive", [&] { CDir::MakeDir(nul("d"), true); }},
      {"DuplicateFile onto it",
       [&] { CDir::DuplicateFile(stringEx(Path("src").c_str()), nul("e"), true, false); }},
      {"TransferFile from it",
       [&] { CDir::TransferFile(nul("e"), stringEx(Path("t").c_str()), true); }},
      {"SetAttributes", [&] { CDir::SetAttributes(nul("e"), 0600); }},
      {"RemoveFile", [&] { CDir::RemoveFile(nul("e")); }},
      {"RemoveDir of the folder", [&] { CDir::RemoveDir(nul(""), true, true); }},
      {"SetPwd", [&] { CDir::SetPwd(nul("")); }},
      {"GetNextFile of the folder",
       [&] {
         CDirCookie c;
         stringEx name;
         CDir::GetNextFile(nul(""), c, name, true);
       }},
      {"GetNextSubDir of the folder",
       [&] {
         CDirCookie c;
         stringEx name;
         CDir::GetNextSubDir(nul(""), c, name, true, true);
       }},
      {"CCFile::Open wide",
       [&] {
         const stringEx n = nul("e");
         wstringEx w;
         w.AppendCast(n);  // mkdtemp's name: ASCII
         CCFile f;
         f.Open(w, wstringEx(L"w"));
       }},
  };
  // The working directory is recorded. Each row must leave it unchanged, and it is restored anyway
  // before the next row.
  const std::string cwd = S(CDir::GetPwd());
  for (const auto& r : rows) {
    // Each row resets e and src. Then it checks that the call threw, that e kept its bytes and
    // mode, and that neither d nor t was created.
    Put("e", "keep");
    ASSERT_EQ(::chmod(Path("e").c_str(), 0644), 0);
    Put("src", "new");
    bool threw = false;
    try {
      r.call();
    } catch (const vnExp&) {
      threw = true;
    }
    EXPECT_TRUE(threw) << r.what;
    EXPECT_EQ(Get("e"), "keep") << r.what;
    EXPECT_EQ(Mode("e"), "644") << r.what;
    EXPECT_EQ(Mode("d"), "<missing>") << r.what;
    EXPECT_EQ(Get("t"), "<missing>") << r.what;
    EXPECT_EQ(S(CDir::GetPwd()), cwd) << r.what;
    ::chdir(cwd.c_str());
  }
}

// A wide mode is ASCII: L"r\u012b" cut to its low bytes would read "r+".
TEST_F(SliceNames, AWideModeBeyondAsciiIsRefused) {
  Put("e", "keep");
  wstringEx name;
  name.AppendCast(Path("e").c_str());  // mkdtemp's name: ASCII
  CCFile f;
  // The wide mode must be refused with cfileExp, and e keeps its bytes.
  EXPECT_THROW(f.Open(name, wstringEx(L"r\u012b")), cfileExp);
  EXPECT_EQ(Get("e"), "keep");
}

// In the C locale "é" and "è" have no system form: a wide name holding one
// is refused, never narrowed to the "caf?.txt" that both would share, nor to
// the plain "caf\xE9.txt" that reads back as another name. The failure shows
// each character without a form as "?", never as another's byte (cut to
// their low bytes, "\u042E\u042E/\u042F..." would show as "..//1;>:>").
TEST_F(SliceNames, AWideNameWithoutAnExactSystemFormIsRefused) {
  // The test body runs only when vntest::InCLocaleChild() returns true.
  if (!vntest::InCLocaleChild()) return;
  // A file named "caf?.txt" is created so that a name narrowed to '?' would reach an existing
  // file, whose bytes must stay "keep".
  Put("caf?.txt", "keep");
  const struct {
    const wchar_t* name;
    const char* shown;
  } names[] = {{L"/caf\u00e9.txt", "/caf?.txt"},
               {L"/\u042E\u042E/\u042F\u0431\u043B\u043E\u043A\u043E.txt", "/?\?/??????.txt"}};
  // name is captured by reference by the rows and rebuilt for each entry of names.
  wstringEx name;
  const struct {
    const char* what;
    std::function<void()> call;
  } rows[] = {
      {"CSysFile::Open",
       [&] {
         CSysFile f;
         f.Open(name, O_WRONLY, O_CREAT | O_TRUNC, kShareExclusive, 0666, 0);
       }},
      {"CSysFile::OpenPath",
       [&] {
         CSysFile f;
         f.OpenPath(name, O_WRONLY, O_CREAT | O_TRUNC, kShareExclusive, 0666, 0);
       }},
      {"CFileMapping", [&] { CFileMapping m(name.c_str(), PROT_READ); }},
      {"CCFile::Open", [&] {
         CCFile f;
         f.Open(name.c_str(), L"w");
       }},
  };
  for (const auto& n : names) {
    name.clear();
    // The folder's path goes first, so each wide name is an absolute path inside the folder.
    name.AppendCast(dir_.c_str());  // mkdtemp's name: ASCII
    name += n.name;
    for (const auto& r : rows) {
      std::string failure = "<none>";
      try {
        r.call();
      } catch (const vnExp& e) {
        failure = S(e.m_strMsg);
      }
      EXPECT_NE(failure.find("no exact form in the system encoding"), std::string::npos)
          << r.what << ": " << failure;
      // The failure must show the name with each character that has no system form as "?",
      // followed by a newline.
      EXPECT_NE(failure.find(dir_ + n.shown + "\n"), std::string::npos) << r.what << ": " << failure;
      EXPECT_EQ(Get("caf?.txt"), "keep") << r.what;
      // No file with the single-byte name "caf\xE9.txt" may have been created.
      EXPECT_NE(0, access((dir_ + "/caf\xE9.txt").c_str(), F_OK)) << r.what;
    }
  }
}

}  // namespace
