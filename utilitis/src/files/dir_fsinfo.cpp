// File-system figures (statvfs) and the table of mounted file systems.
#include "files/files.h"

#include <errno.h>
#include <sys/statvfs.h>

#include <vector>

#include "process/process.h"
#include "sync/sync.h"

namespace Vorn {

namespace {

// The errno values statvfs may set, each with its message text, for AddSysError; the {0, nullptr}
// row ends the table.
const ErrText kStatVfsErrs[] = {
    {ENOENT, "path does not exists"},
    {EIO, "an error occurred while reading from the file system"},
    {EACCES, "search permission is denied for a component of the path prefix"},
    {ENOTDIR, "a component of the path prefix is not a directory"},
    {ELOOP, "a loop exists in symbolic links encountered during resolution of the path"},
    {ENAMETOOLONG, "path name is too long"},
    {EOVERFLOW, "one of the value is out-of-range"},
    {0, nullptr}};

// Size of each read from a mount table file or the mount command's output.
const size_t kChunk = 1024;

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// The kernel's table writes a blank, tab, newline or backslash inside a
// field as a backslash and three octal digits.
stringEx DecodeOctal(const stringEx& field) {
  // A field with no backslash has nothing to decode and is returned as it is.
  if (field.find('\\') == npos) return field;
  stringEx out;
  for (size_t i = 0; i < field.size(); ++i) {
    // Three octal digits make one byte: "\040" gives (0<<6)|(4<<3)|0 = 32, a blank. A backslash
    // not followed by three octal digits is kept literally.
    if (field[i] == '\\' && i + 3 < field.size() && IsOctal(field[i + 1]) &&
        IsOctal(field[i + 2]) && IsOctal(field[i + 3])) {
      out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

}  // namespace

void PosixStat(const char* path, struct statvfs& st) VN_THROWS(dirExp) {
  int rc = RetryInterrupted([&] { return ::statvfs(path, &st); });
  if (rc == 0) return;
  // errno is saved before the message is built, because building it may change errno.
  const int err = errno;
  throw dirExp(CExpMsg("PosixStat", "failed retrive the status of giving path")
                   .Add("path", path)
                   .AddSysError(err, kStatVfsErrs)
                   .Str(),
               kDirErrStat);
}

void CDir::GetSpaceInfo(const stringEx& path, uint64_t& available, uint64_t& total)
    VN_THROWS(dirExp) {
  struct statvfs st;
  try {
    PosixStat(NormalizePath(path).c_str(), st);
  } catch (const dirExp& e) {
    throw dirExp(CExpMsg("CDir::GetSpaceInfo", "failed retrieve space info").Nested(e).Str(),
                 kDirErrStat);
  }
  // The counts are widened to 64 bits before multiplying, so large volumes do not overflow:
  // 1,000,000 blocks of 4096 bytes is 4,096,000,000, past 32 bits. f_bavail counts only the blocks
  // free to unprivileged callers.
  available = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
  total = static_cast<uint64_t>(st.f_blocks) * static_cast<uint64_t>(st.f_frsize);
}

void CDir::GetStorageTopology(const stringEx& path, uint32_t& fundamentalBlock,
                              uint32_t& preferredBlock, bool* readOnly) VN_THROWS(dirExp) {
  struct statvfs st;
  try {
    PosixStat(NormalizePath(path).c_str(), st);
  } catch (const dirExp& e) {
    throw dirExp(
        CExpMsg("CDir::GetStorageTopology", "failed retrieve storage's topology info")
            .Nested(e)
            .Str(),
        kDirErrStat);
  }
  fundamentalBlock = static_cast<uint32_t>(st.f_frsize);
  preferredBlock = static_cast<uint32_t>(st.f_bsize);
  // readOnly is optional; a null pointer skips the flag.
  if (readOnly) *readOnly = (st.f_flag & ST_RDONLY) != 0;
}

// Appends to text, so the caller passes it empty. Any failure other than cancellation clears text,
// which makes GetMountPoints try its next source.
void CDir::ReadMountFile(byteEx& scratch, stringEx& text, const stringEx& path) VN_NOTHROW {
  try {
    CCFile file;
    file.Open(path, stringEx::attach("rb"));
    scratch.resize(kChunk);
    for (;;) {
      // A read returning 0 ends the loop.
      const uint64_t got = file.Read(scratch.get_buffer(), kChunk);
      if (got == 0) break;
      text.append(reinterpret_cast<const char*>(scratch.data()), static_cast<size_t>(got));
    }
  } catch (...) {
    RethrowIfCancel();
    text.clear();
  }
}

namespace IMPL {

void ReadMountCommand(stringEx& text) VN_THROWS(vnExp, abi::__forced_unwind&) {
  // A fixed command line: nothing of the caller's reaches the child.
  CPipe out, in;
  {
    CProcess child;
    child.Create(&out, &in, stringEx::attach("mount"), stringEx(), std::vector<stringEx>(), -1,
                 false, false);
  }
  char buf[kChunk];
  for (;;) {
    const size_t got = out.Read(buf, kChunk, false);
    if (got == 0) break;
    text.append(buf, got);
  }
  out.Close();
  in.Close();
}

uint32_t ParseMountText(stringEx text, bool commandForm, std::vector<CDir::MountEntry>& list) {
  // Runs of blanks and tabs are collapsed to one blank, so fields split on a single blank. Escaped
  // blanks stay inside their field until DecodeOctal runs after the cut.
  text.ReplaceRunsOf(stringEx::attach(" \t"), stringEx::attach(" "));
  const stringEx blank = stringEx::attach(" ");
  uint32_t count = 0;
  size_t start = 0;
  // Using <= also parses a last line with no final newline; after that line, start is size + 1 and
  // the loop ends.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == npos) end = text.size();
    stringEx line = text.substr(start, end - start);
    start = end + 1;
    line.TrimRight();
    line.TrimLeft();
    if (line.empty() || line.CountFields(blank) < 2) continue;
    CDir::MountEntry entry;
    entry.m_strDevice = DecodeOctal(line.CutField(blank, 0));
    // Table lines read "device mountpoint type ...". Command lines read "device on mountpoint type
    // ...", so the mount point is field 2 there.
    entry.m_strMountPoint =
        CDir::NormalizeDirPath(DecodeOctal(line.CutField(blank, commandForm ? 2 : 1)));
    list.push_back(entry);
    ++count;
  }
  return count;
}

}  // namespace IMPL

uint32_t CDir::GetMountPoints(std::vector<MountEntry>& list) VN_THROWS(abi::__forced_unwind&) {
  list.clear();
  try {
    stringEx text;
    byteEx scratch;
    // Sources in order: /etc/mtab, then /etc/mnttab, then the mount command. Each is tried only
    // while text is still empty.
    if (IsFile(stringEx::attach("/etc/mtab")))
      ReadMountFile(scratch, text, stringEx::attach("/etc/mtab"));
    if (text.empty() && IsFile(stringEx::attach("/etc/mnttab")))
      ReadMountFile(scratch, text, stringEx::attach("/etc/mnttab"));
    bool commandForm = false;
    if (text.empty()) {
      IMPL::ReadMountCommand(text);
      commandForm = true;
    }
    if (text.empty()) return 0;
    return IMPL::ParseMountText(text, commandForm, list);
  } catch (...) {
    RethrowIfCancel();
    list.clear();
    return 0;
  }
}

}  // namespace Vorn
