// /proc readers and the own-executable lookup.
#include "process/process.h"
#include "process/process_impl.h"
#include "misc/misc.h"
#include "files/files.h"
#include "TextConv/TextConv.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Vorn {

namespace {

// Upper bound for the doubling buffer in ReadProcFileT. A file that has not fitted by this size is
// refused.
const size_t kMaxProcFile = size_t(1) << 27;  // 128 MiB

const ErrText kReadLinkErrs[] = {
    {ENOENT, "path does not exits"},
    {EIO, "i/o error"},
    {EACCES, "permission denied"},
    {ENOTDIR, "a component of the path prefix is not a directory"},
    {EINVAL, "invalid resource type, or current usage is already higher than the limit"},
    {ELOOP, "loop exists in path"},
    {ENAMETOOLONG, "path name is too long"},
    {0, nullptr}};

// The reported size is the first buffer size past the cap, or the refused start size.
fileExp TooBig(size_t n, const stringEx& path) {
  return fileExp(CExpMsg("ReadProcFile", "failed read specified proc file\n  size too big")
                     .AddU("buffer size", n)
                     .Add("file path", MBToSys(path))
                     .Str(),
                 kFileErrRead);
}

// One attempt: reads until end of file or until the buffer is full (Linux
// hands /proc files out a page per read, so one read is not the whole file).
// true when the file fitted.
bool ReadAttempt(unsigned char* buf, size_t n, const stringEx& path, size_t& got) {
  CSysFile f;
  f.OpenPath(path, 0, 0, 0, 0666, 0);
  got = 0;
  while (got < n) {
    size_t r;
    try {
      r = f.Read(buf + got, n - got);
    } catch (const sysfileExp&) {
      // A read failing with errno EFBIG counts as "did not fit", so the caller retries with a
      // doubled buffer.
      if (errno == EFBIG) return false;
      throw;
    }
    if (r == 0) break;
    got += r;
  }
  // A full buffer cannot show whether more data follows. A 4096-byte file read into 4096 bytes is
  // retried with 8192, where got = 4096 then succeeds.
  if (got == n) return false;
  f.Close();
  return true;
}

template <class Out>
void ReadProcFileT(Out& out, const stringEx& path, size_t n, size_t extra) {
  for (; n <= kMaxProcFile; n *= 2) {
    out.clear();
    Out fresh;  // drops a body shared with other strings
    out = fresh;
    out.reserve(n + extra);
    out.resize(n);
    size_t got = 0;
    // n is at least 1 (the callers raise 0 to 1), so at(0) exists.
    if (ReadAttempt(reinterpret_cast<unsigned char*>(&out.at(0)), n, path, got)) {
      out.resize(got);
      return;
    }
  }
  // The loop ends once n passes the cap. Starting from 1, n reaches 2^28 and that value is
  // reported.
  out.clear();
  throw TooBig(n, path);
}

}  // namespace

// A start size above the cap is refused before any read. Zero becomes 1, so the doubling can grow
// from it.
void ReadProcFile(stringEx& out, const stringEx& path, size_t startSize) VN_THROWS(fileExp) {
  if (startSize > kMaxProcFile) throw TooBig(startSize, path);
  if (startSize == 0) startSize = 1;
  ReadProcFileT(out, path, startSize, 1);
}

void ReadProcFile(byteEx& out, const stringEx& path, size_t startSize) VN_THROWS(fileExp) {
  if (startSize > kMaxProcFile) throw TooBig(startSize, path);
  if (startSize == 0) startSize = 1;
  ReadProcFileT(out, path, startSize, 0);
}

namespace IMPL {

// ProcFilePath(1234, "map") gives "/proc/1234/maps". Any pid ≤ 0 maps to "self", and a null name
// leaves the path ending in "/".
stringEx ProcFilePath(int32_t pid, const char* name) {
  stringEx p("/proc/");
  if (pid <= 0) {
    p.append("self");
  } else {
    char num[16];
    snprintf(num, sizeof num, "%d", int(pid));
    p.append(num);
  }
  p.append("/");
  const stringEx n(name ? name : "");
  if (n == stringEx("map"))
    p.append("maps");
  else if (n == stringEx("file"))
    p.append("exe");
  else
    p.append(n);
  return p;
}

bool ParseMapsLine(const stringEx& line, uint64_t& start, uint64_t& end, stringEx& path) {
  // address perms offset dev inode path
  const char* s = line.c_str();
  const size_t len = line.size();
  size_t i = 0;
  for (int field = 0; field < 5; ++field) {
    while (i < len && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i == len) return false;
    while (i < len && s[i] != ' ' && s[i] != '\t') ++i;
  }
  while (i < len && (s[i] == ' ' || s[i] == '\t')) ++i;
  // Only a path starting with '/' counts, so "[heap]", "[stack]" and blank names are dropped.
  if (i == len || s[i] != '/') return false;
  path = line.substr(i);
  char* e = nullptr;
  // The first field is "start-end" in hex. For "7f00-7f10 r-xp 0 08:01 42 /lib/x.so" this gives
  // 0x7f00, 0x7f10 and "/lib/x.so". If there is no '-', end is 0.
  start = std::strtoull(s, &e, 16);
  end = (e && *e == '-') ? std::strtoull(e + 1, nullptr, 16) : 0;
  return true;
}

// Splits the file at '\n', including a last line with no newline, and keeps only the lines
// ParseMapsLine accepts. Paths stay as the file's bytes.
void ReadRawProcMap(std::vector<PROC_MAP_ENTRY>& entries, int32_t pid) VN_THROWS(fileExp) {
  entries.clear();
  stringEx text;
  ReadProcFile(text, ProcFilePath(pid, "map"), 24576);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == npos) nl = text.size();
    PROC_MAP_ENTRY e;
    if (ParseMapsLine(text.substr(pos, nl - pos), e.m_nStart, e.m_nEnd, e.m_strPath))
      entries.push_back(e);
    pos = nl + 1;
  }
}

}  // namespace IMPL

void ReadProcMap(std::vector<PROC_MAP_ENTRY>& entries, int pid) VN_THROWS(fileExp) {
  IMPL::ReadRawProcMap(entries, pid);
  for (PROC_MAP_ENTRY& e : entries) e.m_strPath = MBToSys(e.m_strPath);
}

void PosixReadLink(stringEx& target, const stringEx& path) VN_THROWS(ioExp) {
  target.clear();
  char buf[1024 + 1];
  stringEx sys;
  // readlink does not add a terminator, and it silently cuts targets to the 1024 bytes given. The
  // extra byte in buf holds the terminator.
  const ssize_t n = path.terminated_name(sys) ? ::readlink(sys.c_str(), buf, 1024) : -1;
  if (n < 0) {
    const int err = errno;
    throw fileExp(CExpMsg("PosixReadLink", "failed retrieve the symbol link's origin path")
                      .AddSysError(err, kReadLinkErrs)
                      .Str(),
                  kFileErrReadLink);
  }
  buf[n] = 0;
  target = MBToSys(stringEx(buf));
  // A relative target is relative to the folder holding the link, not the
  // working folder, and nothing need be there. "./": a relative link path's
  // folder is the working folder's, even one named "~".
  if (CDir::IsRelativePath(target)) {
    // Path "links/a" with target "b/c" gives "links/b/c", then "./links/b/c". Path "a" with target
    // "b" gives "./b".
    const size_t slash = path.rfind('/');
    stringEx joined = slash == npos ? stringEx() : path.substr(0, slash + 1);
    joined += target;
    if (CDir::IsRelativePath(joined)) joined.insert(0, "./");
    target = joined;
  }
  // its dirExp comes out unchanged
  CDir::ConvToFullPath(target);
}

namespace {
// NUL is trimmed because /proc cmdline ends each argument with one.
bool IsCmdLineTrim(char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\v' || c == '\r' || c == ' ';
}
}  // namespace

// Only the ends are trimmed. Inner NULs stay and separate the arguments. Any failure yields an
// empty string.
void GetProcCmdLine(stringEx& out) VN_NOTHROW {
  try {
    stringEx text;
    ReadProcFile(text, IMPL::ProcFilePath(0, "cmdline"), 1024);
    size_t b = 0, e = text.size();
    while (e > b && IsCmdLineTrim(text[e - 1])) --e;
    while (b < e && IsCmdLineTrim(text[b])) ++b;
    out = text.substr(b, e - b);
  } catch (...) {
    out.clear();
  }
}

void GetProcCmdLine(wstringEx& out) VN_NOTHROW {
  stringEx n;
  GetProcCmdLine(n);
  // The exact conversion must succeed, or the wide result is empty.
  if (!IMPL::SysToWCExact(n, out)) out.clear();
}

// Tries the executable link first, then the first cmdline argument (up to its first NUL), then
// argv0. The candidate is made absolute, and it is searched for in PATH only when it exists but is
// not a regular file.
stringEx GetSelfImagePath(const stringEx& argv0) VN_NOTHROW {
  try {
    CProcess self;
    stringEx p = self.GetBinFilePath();
    if (!p.empty()) return p;
  } catch (...) {
  }
  try {
    stringEx cmd;
    GetProcCmdLine(cmd);
    stringEx cand = argv0;
    if (!cmd.empty()) {
      const size_t nul = cmd.find('\0');
      cand = nul == npos ? cmd : cmd.substr(0, nul);
    }
    if (cand.empty()) return stringEx();
    stringEx full = cand;
    CDir::ConvToFullPath(full);
    // one that cannot be looked up may be it: no search finds another
    IMPL::PathKind kind;
    if (IMPL::LookUpPath(full, kind) != 0 || kind == IMPL::PathKind::kFile) return full;
    try {
      // The search uses the candidate as given, not its absolute form. If the search throws, the
      // absolute form is returned.
      return CDir::FindInPath(cand);
    } catch (...) {
      return full;
    }
  } catch (...) {
    return stringEx();
  }
}

stringEx GetSelfImagePath(const char* argv0) VN_NOTHROW {
  try {
    // A null argv0 is treated as empty. It matters only when neither the executable link nor the
    // cmdline gives a path.
    return GetSelfImagePath(argv0 ? MBToSys(stringEx(argv0)) : stringEx());
  } catch (...) {
    return stringEx();
  }
}

}  // namespace Vorn
