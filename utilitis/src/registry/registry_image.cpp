// The registry image ("FR" + ISXF fields) and its save and open forms.
#include "registry/registry_impl.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <fcntl.h>
#include <limits.h>
#include <paths.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <string>

#include "TextConv/TextConv.h"
#include "files/files.h"
#include "misc/misc.h"
#include "serial/serial.h"

namespace Vorn {

namespace {

const uint64_t kFileBuffer = 8192;

// Nested images are compiled and parsed by recursion: a depth limit keeps a
// crafted image from exhausting the stack. It is the limit of every walk:
// the key saved or opened and kRegMaxPathDepth levels below it.
const int kMaxNesting = int(kRegMaxPathDepth) + 1;
thread_local int t_nDepth = 0;

class DepthGuard {
 public:
  DepthGuard(const char* where, const char* what) {
    if (t_nDepth >= kMaxNesting) throw IMPL::TooDeep(where, what);
    ++t_nDepth;
  }
  ~DepthGuard() { --t_nDepth; }
};

stringEx ToImageText(const stringEx& s) {
  return TTextConv::IsSysDefUtf8() ? s : SysToUtf8(s);
}

stringEx FromImageText(const stringEx& s) {
  return TTextConv::IsSysDefUtf8() ? s : Utf8ToSys(s);
}

// ---- the two magic bytes, per device ----
void PutMagic(CByteIO& d) { d.Write("FR", 2); }
void PutMagic(TDataSink& d) {
  IMPL::IsxfPutFixed(&d, reinterpret_cast<const unsigned char*>("FR"), 2);
}

bool GetMagic(CByteIO& d, unsigned char* m) {
  if (d.GetLeft() < 2) return false;
  d.GetFixed(m, 2);
  return true;
}
bool GetMagic(CRawMemIO& d, unsigned char* m) {
  if (d.GetLeft() < 2) return false;
  d.GetFixed(m, 2);
  return true;
}
// A source that ends inside the magic has no image.
bool GetMagic(TDataSource& d, unsigned char* m) {
  uint64_t got = 0;
  while (got < 2) {
    uint64_t n = d.Read(m + got, 2 - got);
    if (n == 0) return false;
    got += n;
  }
  return true;
}

// A nested image: borrowed from a byte cursor's buffer, copied elsewhere.
byteEx NestedImage(CISXFReader<CByteIO>& r) { return r.GetBlobSlice(); }
template <class R>
byteEx NestedImage(CISXFReader<R>& r) {
  return r.GetBlob();
}

template <class D>
void CompileValues(CISXFWriter<D>& w, const CFakeRegistry::ValueMap& values, const CTime& time) {
  w.PutSize(uint32_t(values.size()));
  w.PutInt64(time.GetTime());
  for (auto& v : values) {
    const byteEx& data = v.second.m_data;
    w.PutString(ToImageText(v.first));
    w.PutSmallEnum(uint8_t(v.second.m_nType));
    switch (v.second.m_nType) {
      case T_NONE:
        break;
      case T_STRING:
      case T_EXP_STR:
        w.PutString(ToImageText(data.AsString()));
        break;
      case T_BLOB:
        w.PutBlob(data);
        break;
      case T_DWORD:
        w.PutInt32(IMPL::FixedFrom<int32_t>(data));
        break;
      case T_QWORD:
        w.PutInt64(IMPL::FixedFrom<int64_t>(data));
        break;
      case T_STRING_SET:
        w.PutBlob(StringSetToMultiSz(data));
        break;
      case T_FLOAT8:
        w.PutDouble(IMPL::FixedFrom<double>(data));
        break;
      case T_BOOL:
        w.PutBool(data.size() && data[0] != 0);
        break;
      default: {
        stringEx t;
        t.AppendInt(int64_t(int32_t(v.second.m_nType)));
        throw regExp(CExpMsg("RegCompileValues", (stringEx("invalid type : ") + t).c_str()).Str(),
                     kRegErrType);
      }
    }
  }
}

// The keys below the one being saved, each held only while its image is
// made. Their flags are cleared once the whole save has succeeded, and only
// for a key that did not change again after it was written.
struct SaveScope {
  std::vector<CFakeRegistry::KeyNode*> branch;   // the keys being compiled, for cycles
  struct Written {
    CFakeRegistry::KeyNode* node;
    uint64_t changes;
  };
  std::vector<Written> written;
  IMPL::HandleBin held;   // keeps the written keys alive
  // After success: the keys written are not bound, and not modified unless
  // changed since.
  void Done() {
    for (Written& w : written) {
      CFakeRegistry::KeyNode* n = w.node;
      IMPL::NodeLock l(n);
      if (n->m_nChanges == w.changes) n->m_bModified = false;
      n->m_strFilePath.clear();
    }
  }
};

template <class D>
void RegCompile(D& dev, CFakeRegistry::KeyNode* n, SaveScope& scope);

template <class D>
void CompileSubkeys(CISXFWriter<D>& w, const CFakeRegistry::SubkeyMap& subkeys, SaveScope& scope) {
  w.PutSize(uint32_t(subkeys.size()));
  for (auto& s : subkeys) {
    w.PutString(ToImageText(s.first));
    CFakeRegistry::KeyNode* c = s.second._NodePtr();
    for (CFakeRegistry::KeyNode* a : scope.branch)
      if (a == c) throw IMPL::Cycle("RegCompile");
    byteEx image;
    {
      IMPL::NodeLock l(c);
      CFakeRegistry h(s.second);
      scope.held.Take(h);
      scope.written.push_back(SaveScope::Written{c, c->m_nChanges});
      CByteIO io(&image, 0);
      RegCompile(io, c, scope);
    }
    w.PutBlob(image);
  }
}

// Runs one image pass; an io failure under it (not a regExp) is reported
// as where/what with code.
template <class F>
void ImagePass(const char* where, const char* what, uint32_t code, F pass) {
  try {
    pass();
  } catch (regExp&) {
    throw;
  } catch (ioExp& e) {
    throw regExp(CExpMsg(where, what).Nested(e).Str(), code);
  }
}

template <class D>
void RegCompile(D& dev, CFakeRegistry::KeyNode* n, SaveScope& scope) {
  DepthGuard depth("RegCompile", "key tree too deep");
  scope.branch.push_back(n);
  ImagePass("RegCompile", "io failed when trying compile fake registry", kRegErrSave, [&] {
    PutMagic(dev);
    CISXFWriter<D> w(&dev, n->m_nSizeLimit);
    CompileValues(w, n->m_mapValues, n->m_tmLastWrite);
    CompileSubkeys(w, n->m_mapSubkeys, scope);
  });
  scope.branch.pop_back();
}

template <class R>
void ParseValues(CISXFReader<R>& r, CFakeRegistry::ValueMap& values, CTime& time) {
  uint32_t n = r.GetSize();
  time = CTime(r.GetInt64());
  for (uint32_t i = 0; i < n; ++i) {
    stringEx name = FromImageText(r.GetString());
    uint8_t t = r.GetSmallEnum();
    byteEx data;
    switch (t) {
      case T_NONE:
        break;
      case T_STRING:
      case T_EXP_STR:
        data = FromImageText(r.GetString()).AsByteEx();
        break;
      case T_BLOB:
        data = r.GetBlob();
        break;
      case T_DWORD: {
        int32_t v = r.GetInt32();
        data.assign(reinterpret_cast<const unsigned char*>(&v), 4);
        break;
      }
      case T_QWORD: {
        int64_t v = r.GetInt64();
        data.assign(reinterpret_cast<const unsigned char*>(&v), 8);
        break;
      }
      case T_STRING_SET:
        data = MultiSzToStringSet(r.GetBlob());
        break;
      case T_FLOAT8: {
        double v = r.GetDouble();
        data.assign(reinterpret_cast<const unsigned char*>(&v), 8);
        break;
      }
      case T_BOOL:
        data.assign(size_t(1), static_cast<unsigned char>(r.GetBool() ? 1 : 0));
        break;
      default: {
        stringEx s;
        s.AppendUInt(t);
        throw regExp(CExpMsg("RegParseValues", (stringEx("invalid type : ") + s).c_str()).Str(),
                     kRegErrType);
      }
    }
    CFakeRegistry::ValueRec& rec = values[name];
    rec.m_nType = t;
    rec.m_data = data;
  }
}

template <class R>
void ParseSubkeys(CISXFReader<R>& r, CFakeRegistry::SubkeyMap& subkeys) {
  uint32_t n = r.GetSize();
  for (uint32_t i = 0; i < n; ++i) {
    stringEx name = FromImageText(r.GetString());
    CFakeRegistry child(CFakeRegistry::EmptyTag{});
    {
      byteEx image = NestedImage(r);
      child.Open(image);
    }
    CFakeRegistry::KeyMapAt(subkeys, name) = child;
  }
}

template <class R>
void RegParse(R& dev, int64_t avail, CFakeRegistry::ValueMap& values,
              CFakeRegistry::SubkeyMap& subkeys, CTime& time) {
  const regExp badTag(CExpMsg("RegParse", "invalid tag").Str(), kRegErrType);
  if (avail != g_i64Min && avail < 2) throw badTag;
  DepthGuard depth("RegParse", "image nested too deeply");
  ImagePass("RegParse", "io failed when trying parsing fake registry", kRegErrOpen, [&] {
    unsigned char m[2];
    if (!GetMagic(dev, m) || m[0] != 'F' || m[1] != 'R') throw badTag;
    CISXFReader<R> r(&dev, avail == g_i64Min ? g_i64Min : avail - 2);
    ParseValues(r, values, time);
    ParseSubkeys(r, subkeys);
  });
}

// A failed open leaves an empty, unbound tree, so that no later write-back
// puts a partial tree over the file it came from.
template <class F>
void ParseInto(CFakeRegistry::KeyNode* n, F parse) {
  try {
    parse();
  } catch (...) {
    CFakeRegistry::SubkeyMap old;
    old.swap(n->m_mapSubkeys);
    n->m_mapValues.clear();
    n->m_strFilePath.clear();
    n->m_bModified = false;
    try {
      IMPL::ReleaseSubkeys(old);
    } catch (regExp&) {
    }
    throw;
  }
}

void AfterSave(CFakeRegistry::KeyNode* n) {
  n->m_bModified = false;
  n->m_strFilePath.clear();
}

regExp Wrap(const char* where, const char* what, const vnExp& e, uint32_t code,
            const stringEx* path = nullptr) {
  CExpMsg m(where, what);
  if (path) m.Add("file name", *path);
  return regExp(m.Nested(e).Str(), code);
}

// A file failure of the save: numbered as the registry numbers a failed save.
[[noreturn]] void ThrowSys(const char* where, const char* what, const stringEx& path, int err) {
  throw sysfileExp(CExpMsg(where, what).Add("file path", path).AddSysError(err).Str(), kRegErrSave);
}

// Makes the folder of path (with its parents) when it does not exist.
void MakePathFolder(const stringEx& path) {
  if (path.empty()) return;
  stringEx dir(path);
  CDir::GetPathDir(dir);
  if (!CDir::IsDir(dir)) CDir::MakeDir(dir, true);
}

}  // namespace

// ---------------------------------------------------------------------------
// Byte buffers and cursors
// ---------------------------------------------------------------------------
void CFakeRegistry::Save(byteEx& image) VN_THROWS(regExp) {
  image = byteEx();   // a body shared with other copies is let go, not emptied
  KeyNode* n = _Node("CFakeRegistry::Save");
  IMPL::NodeLock l(n);
  CByteIO io(&image, 0);
  SaveScope scope;
  RegCompile(io, n, scope);
  scope.Done();
  AfterSave(n);
}

void CFakeRegistry::Save(CByteIO& cursor) VN_THROWS(regExp) {
  KeyNode* n = _Node("CFakeRegistry::Save");
  IMPL::NodeLock l(n);
  SaveScope scope;
  RegCompile(cursor, n, scope);
  scope.Done();
  AfterSave(n);
}

void CFakeRegistry::Open(const byteEx& image) VN_THROWS(regExp) {
  Reset();
  if (image.empty()) return;
  KeyNode* n = m_pNode;
  IMPL::NodeLock l(n);
  CByteIO io(const_cast<byteEx*>(&image), 0);   // read only
  ParseInto(n, [&] {
    RegParse(io, int64_t(image.size()), n->m_mapValues, n->m_mapSubkeys, n->m_tmLastWrite);
  });
}

void CFakeRegistry::Open(CByteIO& cursor) VN_THROWS(regExp) {
  Reset();
  if (cursor.GetPosition() >= cursor.GetSize()) return;
  KeyNode* n = m_pNode;
  IMPL::NodeLock l(n);
  ParseInto(n, [&] {
    RegParse(cursor, int64_t(cursor.GetLeft()), n->m_mapValues, n->m_mapSubkeys,
             n->m_tmLastWrite);
  });
}

void CFakeRegistry::Open(const void* data, uint64_t size) VN_THROWS(regExp) {
  Reset();
  if (size == 0) return;
  KeyNode* n = m_pNode;
  IMPL::NodeLock l(n);
  CRawMemIO io(data, 0, size);
  ParseInto(n, [&] {
    RegParse(io, int64_t(size), n->m_mapValues, n->m_mapSubkeys, n->m_tmLastWrite);
  });
}

// ---------------------------------------------------------------------------
// Streams and open files
// ---------------------------------------------------------------------------
void CFakeRegistry::Save(TDataSink& sink) VN_THROWS(regExp) {
  KeyNode* n = _Node("CFakeRegistry::Save");
  IMPL::NodeLock l(n);
  SaveScope scope;
  RegCompile(sink, n, scope);
  try {
    sink.Flush();
  } catch (ioExp& e) {
    throw Wrap("CFakeRegistry::Save", "failed writing data sink", e, kRegErrSave);
  }
  scope.Done();
  AfterSave(n);
}

void CFakeRegistry::Save(CSysFile& file) VN_THROWS(regExp) {
  KeyNode* n = _Node("CFakeRegistry::Save");
  IMPL::NodeLock l(n);
  CBufferedSeekableSink<CSysFile> sink(file, kFileBuffer);
  SaveScope scope;
  RegCompile(static_cast<TDataSink&>(sink), n, scope);
  try {
    sink.Flush();
  } catch (ioExp& e) {
    throw Wrap("CFakeRegistry::Save", "failed open file", e, kRegErrSave);
  }
  scope.Done();
  AfterSave(n);
}

void CFakeRegistry::Open(CSysFile& file) VN_THROWS(regExp) {
  Reset();
  KeyNode* n = m_pNode;
  IMPL::NodeLock l(n);
  int64_t count;
  try {
    count = file.GetSize() - file.GetPosition();
  } catch (ioExp& e) {
    throw Wrap("CFakeRegistry::Open", "failed open file", e, kRegErrOpen);
  }
  if (count <= 0) return;
  CBufferedSeekableSource<CSysFile> src(file, std::min<uint64_t>(uint64_t(count), kFileBuffer));
  ParseInto(n, [&] {
    RegParse(static_cast<TDataSource&>(src), count, n->m_mapValues, n->m_mapSubkeys,
             n->m_tmLastWrite);
  });
}

void CFakeRegistry::Open(TDataSource& source, const int64_t& size) VN_THROWS(regExp) {
  Reset();
  if (size <= 0 && size != g_i64Min) return;
  KeyNode* n = m_pNode;
  IMPL::NodeLock l(n);
  ParseInto(n, [&] {
    RegParse(source, size, n->m_mapValues, n->m_mapSubkeys, n->m_tmLastWrite);
  });
}

void CFakeRegistry::Open(TDataSource& source) VN_THROWS(regExp) {
  Reset();
  KeyNode* n = m_pNode;
  IMPL::NodeLock l(n);
  int64_t count = kRegDefSizeLimit;
  try {
    if (TSeekableSource* s = dynamic_cast<TSeekableSource*>(&source)) {
      count = s->GetSize() - s->GetPosition();
      if (count <= 0) return;
    } else if (source.IsEof()) {
      return;
    }
  } catch (ioExp& e) {
    throw Wrap("CFakeRegistry::Open", "failed reading data source", e, kRegErrOpen);
  }
  ParseInto(n, [&] {
    RegParse(source, count, n->m_mapValues, n->m_mapSubkeys, n->m_tmLastWrite);
  });
}

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------
void CFakeRegistry::Save(const stringEx& path, int32_t offset) VN_THROWS(regExp) {
  _Node("CFakeRegistry::Save");
  IMPL::NodeLock l(m_pNode);
  _SaveToPath(path, offset);
}

namespace {

// Writes all of data at offset; false with errno set on failure.
bool WriteAllAt(int fd, const unsigned char* data, size_t size, off_t offset) {
  while (size) {
    ssize_t w = pwrite(fd, data, size, offset);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) {
      errno = EIO;
      return false;
    }
    data += w;
    size -= size_t(w);
    offset += w;
  }
  return true;
}

// The whole content of a file open for reading.
bool ReadAll(int fd, byteEx& out) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  out = byteEx(size_t(st.st_size), static_cast<unsigned char>(0));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t r = pread(fd, out.get_buffer() + got, out.size() - got, off_t(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) break;
    got += size_t(r);
  }
  out.set_size(got);
  return true;
}

// The files a save makes are named "." stem "." random suffix: a temporary
// file beside the file (stem: its name), renamed over it, and for a save in
// place backups of the old content (stem: kBackupStem and the file's
// identity), beside the file, where they outlive the process and its
// service, and in /var/tmp, where every name of the file finds them. The
// random part has a fixed width, so a name of another width is not the
// library's. The save that made one holds an exclusive flock on it until it
// is done with it, so a file of that form that is not locked was left by a
// killed save.
const char kBackupStem[] = "registry-backup-";
const size_t kRandomWidth = 13;   // 36^13 > 2^64

// Until the image is whole, a save in place keeps in the place of its first
// kTornHead bytes a mark and a token: kTorn and the random part of the
// names of the backups of the last whole tree (or a token no backup has,
// where the file held no tree and none was kept) or, over the empty tree,
// kTornOverEmpty: a file that still holds that tree. Every image is longer
// than the head (magic, value count, time, subkey count).
const unsigned char kTorn[2] = {0, 0};
const unsigned char kTornOverEmpty[2] = {0, 'E'};
const size_t kTornHead = 10;

// What binds a backup to its file: device, inode and, where the file system
// gives it, birth time in its name, and the token that only the torn head
// of the file it was made for holds, written there before the file changes.
// A file made later on a freed inode (with the same birth time, or where
// there is none) never holds that token unless it is a copy of the torn
// file, for which the backup holds the right tree.
struct SaveFileState {
  dev_t dev;
  ino_t ino;
  bool born;
  struct statx_timestamp birth;
};

bool StateOf(int fd, SaveFileState& st) {
  struct statx sx;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) != 0) return false;
  st.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.ino = sx.stx_ino;
  st.born = (sx.stx_mask & STATX_BTIME) != 0;
  st.birth = sx.stx_btime;
  return true;
}

stringEx FolderOf(const stringEx& full) {
  stringEx dir(full);
  CDir::GetPathDir(dir);
  return dir;
}

stringEx BaseOf(const stringEx& full) {
  stringEx base(full);
  base.erase(0, FolderOf(full).size());
  return base;
}

stringEx BackupFolder() { return stringEx(_PATH_VARTMP); }

// Undoes the escapes of a field of /proc/self/mountinfo ("\040" for a space).
std::string MountField(const std::string& f) {
  std::string r;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '\\' && i + 3 < f.size() && isdigit((unsigned char)f[i + 1])) {
      r += char((f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0'));
      i += 3;
    } else {
      r += f[i];
    }
  }
  return r;
}

// /var/tmp keeps what is put there after the process and its service end:
// it is not volatile (tmpfs, ramfs) and not a service's private folder,
// which systemd's PrivateTmp mounts there from a folder of its own (a mount
// whose root is not its file system's). Unknown (no /proc): no.
bool VarTmpOutlivesTheProcess() {
  char real[PATH_MAX];
  if (!realpath(_PATH_VARTMP, real)) return false;
  const std::string where(real);
  FILE* f = fopen("/proc/self/mountinfo", "re");
  if (!f) return false;
  std::string point, root, type;   // the mount that holds /var/tmp: the last
  char* line = nullptr;             // one listed of the longest prefix
  size_t cap = 0;
  bool any = false;
  while (getline(&line, &cap, f) > 0) {
    std::vector<std::string> fields;
    char* save = nullptr;
    for (char* t = strtok_r(line, " \n", &save); t; t = strtok_r(nullptr, " \n", &save))
      fields.push_back(t);
    size_t dash = 0;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (fields.size() < 5 || dash + 1 >= fields.size()) continue;
    const std::string mp = MountField(fields[4]);
    const bool holds = mp == "/" || where == mp ||
                       (where.compare(0, mp.size(), mp) == 0 && where[mp.size()] == '/');
    if (holds && mp.size() >= point.size()) {
      point = mp;
      root = MountField(fields[3]);
      type = fields[dash + 1];
      any = true;
    }
  }
  free(line);
  fclose(f);
  if (!any || type == "tmpfs" || type == "ramfs") return false;
  return !(point == where && root != "/");
}

// The folder of the file itself: a symbolic link's target's.
stringEx RealFolderOf(const stringEx& path) {
  char real[PATH_MAX];
  if (!realpath(path.c_str(), real)) return FolderOf(path);
  return FolderOf(stringEx(real));
}

// kBackupStem, device, inode and, where known, birth time:
// "registry-backup-2049-1234-1765800000.123456789".
stringEx BackupStem(const SaveFileState& st) {
  stringEx stem(kBackupStem);
  stem.AppendUInt(uint64_t(st.dev), 10).append("-").AppendUInt(uint64_t(st.ino), 10);
  if (st.born) {
    char ns[16];
    snprintf(ns, sizeof ns, ".%09u", unsigned(st.birth.tv_nsec));
    stem.append("-").AppendInt(int64_t(st.birth.tv_sec), 10).append(ns);
  }
  return stem;
}

bool SameFile(int dfd, const char* name, int fd) {
  struct stat a, b;
  return fstatat(dfd, name, &a, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A file the caller's save could have made: a regular file of its own; a
// backup also closed to group and others.
bool OwnSaveFile(const struct stat& st, bool backup) {
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (!backup || (st.st_mode & 077) == 0);
}

// Where the image starts in content of size bytes read or written at offset.
size_t ImageAt(size_t size, int64_t offset) {
  if (offset >= 0) return size_t(offset);
  return int64_t(size) + offset > 0 ? size_t(int64_t(size) + offset) : 0;
}

// What content holds from at on: the empty tree (nothing, or a save over it
// that was killed), a whole tree, or no tree.
enum class Held { kEmptyTree, kTree, kNoTree };
Held WhatItHolds(const byteEx& content, size_t at) {
  if (content.size() <= at) return Held::kEmptyTree;
  const size_t left = content.size() - at;
  if (left >= 2 && memcmp(content.data() + at, kTornOverEmpty, 2) == 0) return Held::kEmptyTree;
  CFakeRegistry scratch;
  try {
    scratch.Open(static_cast<const void*>(content.data() + at), uint64_t(left));
  } catch (regExp&) {
    return Held::kNoTree;
  }
  return Held::kTree;
}

bool NewToken(uint64_t& r) { return getrandom(&r, sizeof r, 0) == sizeof r; }

// dir "." stem "." the random part r spells suffix.
stringEx SaveFileName(const stringEx& dir, const stringEx& stem, uint64_t r, const char* suffix) {
  char digits[kRandomWidth];
  for (size_t i = kRandomWidth; i-- > 0; r /= 36)
    digits[i] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[r % 36];
  stringEx name(dir);
  name.append(".").append(stem).append(".").append(digits, kRandomWidth).append(suffix);
  return name;
}

// A fresh file "." stem "." random suffix in dir, made by exclusive creation
// (no file left by anyone else is ever reused or followed) and locked; the
// name is checked once locked, as a clean-up may have taken the lock and
// removed the file in between. The random part is r when fixed (one
// attempt), else a new one, left in r. -1 with errno set when the folder
// takes no new file.
int CreateLocked(const stringEx& dir, const stringEx& stem, const char* suffix, mode_t mode,
                 stringEx& name, uint64_t& r, bool fixed = false) {
  for (int attempt = 0; attempt < (fixed ? 1 : 8); ++attempt) {
    if (!fixed && !NewToken(r)) return -1;
    name = SaveFileName(dir, stem, r, suffix);
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    int rc;
    while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    // busy: a clean-up (or anyone who could open it) holds it; another name
    if (rc != 0 && errno == EWOULDBLOCK) {
      close(fd);
      continue;
    }
    if (rc != 0 && errno != EOPNOTSUPP && errno != EINVAL && errno != EBADF) {
      const int err = errno;
      close(fd);
      unlink(name.c_str());
      errno = err;
      return -1;
    }
    if (SameFile(AT_FDCWD, name.c_str(), fd)) return fd;
    close(fd);
  }
  errno = EEXIST;
  return -1;
}

int CreateBeside(const stringEx& full, const char* suffix, mode_t mode, stringEx& name) {
  uint64_t r;
  return CreateLocked(FolderOf(full), BaseOf(full), suffix, mode, name, r);
}

// Makes the entries of a folder durable; a folder that cannot be opened or
// synced is left as it is.
void SyncFolder(const stringEx& dir) {
  int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)fsync(dfd);
    close(dfd);
  }
}

// The file's content when the save began, read once, when first needed,
// through a descriptor of its own on the file held.
class OldContent {
 public:
  explicit OldContent(int fd) : m_fd(fd) {}
  // null when it cannot be read
  const byteEx* Get() {
    if (m_err < 0) {
      stringEx self("/proc/self/fd/");
      self.AppendUInt(uint64_t(m_fd), 10);
      int rfd = open(self.c_str(), O_RDONLY | O_CLOEXEC);
      m_err = rfd >= 0 && ReadAll(rfd, m_bytes) ? 0 : errno;
      if (rfd >= 0) close(rfd);
    }
    return m_err ? nullptr : &m_bytes;
  }
  // ... or the save fails.
  const byteEx& Need(const stringEx& path) {
    if (!Get()) ThrowSys("CFakeRegistry::Save", "failed reading the old content", path, m_err);
    return m_bytes;
  }

 private:
  int m_fd;
  int m_err = -1;
  byteEx m_bytes;
};

// A durable copy of the old content, kept open and locked until the save
// is done with it. fd -1 when the folder of backups takes no new file.
struct Backup {
  int fd = -1;
  stringEx name;
  ~Backup() { Keep(); }   // a save cut short by an exception leaves it
  void Drop() {
    if (fd < 0) return;
    unlink(name.c_str());
    close(fd);
    fd = -1;
  }
  void Keep() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// token: the random part of the name, the one given when fixed.
void WriteBackup(const stringEx& dir, const SaveFileState& st, const byteEx& old, Backup& b,
                 uint64_t& token, bool fixed) {
  b.fd = CreateLocked(dir, BackupStem(st), ".bak", 0600, b.name, token, fixed);
  if (b.fd < 0) return;
  if (!WriteAllAt(b.fd, old.data(), old.size(), 0) || fsync(b.fd) != 0) {
    const int err = errno;
    b.Drop();
    errno = err;
    return;
  }
  SyncFolder(dir);
}

// The bytes that stay of the old file before the image at offset; a
// shorter file is padded with zeros.
byteEx KeptHead(CSysFile& target, int32_t offset, OldContent& old) {
  byteEx head;
  if (offset == 0) return head;
  int64_t size = target.GetSize();
  int64_t keep = offset > 0 ? offset : size + offset;
  if (keep < 0) ThrowSys("CSysFile::SeekFromEnd", "failed seek file", target.GetPath(), EINVAL);
  head = byteEx(size_t(keep), static_cast<unsigned char>(0));
  const byteEx& bytes = old.Need(target.GetPath());
  if (keep > 0) memcpy(head.get_buffer(), bytes.data(), std::min(bytes.size(), size_t(keep)));
  return head;
}

// A data sink over a descriptor, through a buffer; every write is checked.
class FdSink : public TDataSink {
 public:
  FdSink(int fd, const stringEx& path) : m_fd(fd), m_path(path), m_pos(0) {}
  bool IsOpen() override { return true; }
  uint64_t Write(const void* data, uint64_t count) override {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    if (m_buf.size() + count > kFileBuffer * 8) Flush();
    if (count >= kFileBuffer * 8) {
      Put(p, count);
    } else {
      m_buf.append(p, size_t(count));
    }
    return count;
  }
  void Flush() override {
    if (m_buf.empty()) return;
    Put(m_buf.data(), m_buf.size());
    m_buf.set_size(0);
  }

 private:
  void Put(const unsigned char* p, uint64_t n) {
    if (!WriteAllAt(m_fd, p, size_t(n), off_t(m_pos)))
      ThrowSys("CFakeRegistry::Save", "failed writing file", m_path, errno);
    m_pos += n;
  }
  int m_fd;
  stringEx m_path;
  byteEx m_buf;
  uint64_t m_pos;
};

// Replaces the file by a new one beside it: the kept head and the image
// that compile streams in are written, made durable, and renamed over it.
// Where that cannot be done but writing in place can, nothing changed and
// the save goes in place: kNoNewFile (nothing compiled) when the folder
// takes no new file, its name leaves no room for the temporary name's, or
// the new file cannot get the old one's group (a group the caller is not
// in); kNoRename (compiled) when the name cannot be replaced (a file
// mounted on its own). Any other failure removes the new file and leaves
// the old one untouched.
enum class Replaced { kDone, kNoNewFile, kNoRename };
template <class F>
Replaced ReplaceByRename(CSysFile& target, const struct stat& st, int32_t offset,
                         OldContent& old, F compile) {
  stringEx full = target.GetPath(), tmp;
  int fd = CreateBeside(full, ".tmp", st.st_mode & 0777, tmp);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM || errno == EROFS || errno == EEXIST ||
        errno == ENAMETOOLONG)
      return Replaced::kNoNewFile;
    ThrowSys("CFakeRegistry::Save", "failed creating a file beside it", full, errno);
  }
  Replaced r = Replaced::kDone;
  try {
    if (st.st_gid != getegid() && fchown(fd, uid_t(-1), st.st_gid) != 0) {
      if (errno != EPERM)
        ThrowSys("CFakeRegistry::Save", "failed giving the new file the old one's group", tmp,
                 errno);
      r = Replaced::kNoNewFile;
    } else {
      if (fchmod(fd, st.st_mode & 07777) != 0)
        ThrowSys("CFakeRegistry::Save", "failed giving the new file the old one's mode", tmp,
                 errno);
      FdSink sink(fd, tmp);
      byteEx head = KeptHead(target, offset, old);
      if (!head.empty()) sink.Write(head.data(), head.size());
      compile(static_cast<TDataSink&>(sink));
      sink.Flush();
      if (fsync(fd) != 0) ThrowSys("CFakeRegistry::Save", "failed writing file", tmp, errno);
      if (rename(tmp.c_str(), full.c_str()) != 0) {
        if (errno != EBUSY) ThrowSys("rename", "failed replacing file", full, errno);
        r = Replaced::kNoRename;
      }
    }
  } catch (...) {
    close(fd);
    unlink(tmp.c_str());
    throw;
  }
  close(fd);
  if (r != Replaced::kDone) {
    unlink(tmp.c_str());
    return r;
  }
  SyncFolder(FolderOf(full));
  return r;
}

// "." stem "." random suffix, the random part as CreateLocked spells it.
bool IsSaveFile(const stringEx& stem, const char* name, const char* suffix) {
  size_t len = strlen(name), blen = stem.size(), slen = strlen(suffix);
  if (len != blen + 2 + kRandomWidth + slen || name[0] != '.' ||
      memcmp(name + 1, stem.data(), blen) != 0 || name[blen + 1] != '.' ||
      strcmp(name + len - slen, suffix) != 0)
    return false;
  for (size_t i = blen + 2; i < len - slen; ++i)
    if (!isdigit((unsigned char)name[i]) && !isupper((unsigned char)name[i])) return false;
  return true;
}

// Calls f(folder fd, entry name) for each entry of dir named as a save
// names its files.
template <class F>
void ForEachSaveFile(const stringEx& dir, const stringEx& stem, const char* suffix, F f) {
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return;
  while (struct dirent* e = readdir(d))
    if (IsSaveFile(stem, e->d_name, suffix)) f(dirfd(d), e->d_name);
  closedir(d);
}

// A file of a save of the caller's that no save holds: its own lock is
// free, and it is still the file of that name once locked.
bool Abandoned(int dfd, const char* name, bool backup, int& fd) {
  fd = -1;
  struct stat named;
  if (fstatat(dfd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !OwnSaveFile(named, backup))
    return false;
  fd = openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !OwnSaveFile(st, backup) || flock(fd, LOCK_EX | LOCK_NB) != 0 ||
      !SameFile(dfd, name, fd)) {
    close(fd);
    fd = -1;
    return false;
  }
  return true;
}

// Where a file's backups are kept: beside it (beside a symbolic link's
// target), and in /var/tmp.
std::vector<stringEx> BackupFolders(const stringEx& path) {
  std::vector<stringEx> dirs{RealFolderOf(path)};
  char a[PATH_MAX], b[PATH_MAX];
  if (!(realpath(dirs[0].c_str(), a) && realpath(_PATH_VARTMP, b) && strcmp(a, b) == 0))
    dirs.push_back(BackupFolder());
  return dirs;
}

// After a save at offset: what killed saves of the file (full, st: its
// state when the save began) left is removed, but for a backup that holds a
// whole tree other than the file's content when the save began: it may be
// the only copy of a tree the file no longer holds. The files of saves
// still running stay.
void RemoveStale(const stringEx& full, const SaveFileState& st, int64_t offset, OldContent& old) {
  ForEachSaveFile(FolderOf(full), BaseOf(full), ".tmp", [](int dfd, const char* name) {
    int fd;
    if (!Abandoned(dfd, name, false, fd)) return;
    (void)unlinkat(dfd, name, 0);
    close(fd);
  });
  for (const stringEx& dir : BackupFolders(full))
    ForEachSaveFile(dir, BackupStem(st), ".bak", [&](int dfd, const char* name) {
      int fd;
      if (!Abandoned(dfd, name, true, fd)) return;
      byteEx kept;
      if (!ReadAll(fd, kept)) {
        close(fd);
        return;
      }
      const byteEx* held = old.Get();
      if ((held && kept == *held) || WhatItHolds(kept, ImageAt(kept.size(), offset)) != Held::kTree)
        (void)unlinkat(dfd, name, 0);
      close(fd);
    });
}

// The token of a torn head (kTornHead bytes from kTorn on).
uint64_t TokenOf(const unsigned char* head) {
  uint64_t r = 0;
  for (size_t i = kTornHead; i-- > 2;) r = r << 8 | head[i];
  return r;
}

// The backup of the file (state, named path) that holds the token and a
// whole tree at offset; empty when none.
stringEx StaleBackup(const stringEx& path, const SaveFileState& state, int64_t offset,
                     uint64_t token) {
  for (const stringEx& dir : BackupFolders(path)) {
    const stringEx name = SaveFileName(dir, BackupStem(state), token, ".bak");
    int fd = open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    byteEx bytes;
    const bool whole = fstat(fd, &st) == 0 && OwnSaveFile(st, true) && ReadAll(fd, bytes) &&
                       WhatItHolds(bytes, ImageAt(bytes.size(), offset)) == Held::kTree;
    close(fd);
    if (whole) return name;
  }
  return stringEx();
}

// Writes content over the file itself: every hard link and the target of
// a symbolic link see it, owner and mode stay. A whole old tree is kept in
// memory and in durable backups first: beside the file, and in /var/tmp
// when that outlives the process; with neither the save is refused. Over a
// file that holds no tree (one a killed save left) no backup is made, the
// one of the last whole tree stays and its token is carried over. Room for
// the new content is reserved before anything is overwritten, and a failed
// write puts the old content back. The image's head is replaced by the
// torn head first and written last, so a file cut off by a kill between
// opens to an error naming the backup, or, over the empty tree, as the
// empty tree; never a mixed tree.
void OverwriteInPlace(CSysFile& target, int fd, const SaveFileState& st, int32_t offset,
                      const byteEx& image, OldContent& oldContent) {
  stringEx full = target.GetPath();
  const byteEx& old = oldContent.Need(full);
  byteEx content = KeptHead(target, offset, oldContent);
  const size_t magicAt = content.size();
  content.append(image.data(), image.size());
  if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(content.size())) != 0 && errno != EOPNOTSUPP &&
      errno != ENOSYS && errno != EINVAL)
    ThrowSys("fallocate", "failed reserving room for the image", full, errno);
  const Held held = WhatItHolds(old, magicAt);
  Backup beside, shared;
  uint64_t token = 0;
  if (held == Held::kTree) {
    const std::vector<stringEx> dirs = BackupFolders(full);
    WriteBackup(dirs[0], st, old, beside, token, false);
    const int err = errno;
    const bool lasts = VarTmpOutlivesTheProcess();
    if (lasts && dirs.size() > 1) WriteBackup(dirs[1], st, old, shared, token, beside.fd >= 0);
    if (beside.fd < 0 && shared.fd < 0) {
      CExpMsg m("CFakeRegistry::Save", "no place for a backup of the old content");
      m.Add("file path", full);
      if (!lasts)
        m.Add("reason", "the file's folder takes no new file, and /var/tmp is private to this "
                        "service or volatile");
      throw sysfileExp(m.AddSysError(lasts ? errno : err).Str(), kRegErrSave);
    }
  }
  Backup& backup = beside.fd >= 0 ? beside : shared;
  unsigned char head[kTornHead];
  memcpy(head, held == Held::kEmptyTree ? kTornOverEmpty : kTorn, 2);
  if (held == Held::kNoTree) {
    // the torn head of a killed save names the backup of the last whole
    // tree; any other content gets a token no backup has
    if (old.size() >= magicAt + kTornHead && memcmp(old.data() + magicAt, kTorn, 2) == 0)
      token = TokenOf(old.data() + magicAt);
    else if (!NewToken(token))
      ThrowSys("getrandom", "failed making a token", full, errno);
  }
  for (size_t i = 2; i < kTornHead; ++i, token >>= 8) head[i] = static_cast<unsigned char>(token);
  CHoldTermination hold;
  bool ok = true;
  if (image.size() >= kTornHead) {
    ok = WriteAllAt(fd, head, kTornHead, off_t(magicAt)) && fdatasync(fd) == 0 &&
         WriteAllAt(fd, content.data(), magicAt, 0) &&
         WriteAllAt(fd, content.data() + magicAt + kTornHead,
                    content.size() - magicAt - kTornHead, off_t(magicAt + kTornHead));
  } else {
    ok = WriteAllAt(fd, content.data(), content.size(), 0);
  }
  ok = ok && ftruncate(fd, off_t(content.size())) == 0 && fsync(fd) == 0;
  if (ok && image.size() >= kTornHead)
    ok = WriteAllAt(fd, content.data() + magicAt, kTornHead, off_t(magicAt)) && fsync(fd) == 0;
  if (!ok) {
    int err = errno;
    bool restored = WriteAllAt(fd, old.data(), old.size(), 0) &&
                    ftruncate(fd, off_t(old.size())) == 0 && fsync(fd) == 0;
    CExpMsg m("CFakeRegistry::Save", "failed writing file");
    m.Add("file path", full);
    if (restored) {
      beside.Drop();
      shared.Drop();
    } else if (backup.fd >= 0) {
      m.Add("old content kept in", backup.name);
      beside.Keep();
      shared.Keep();
    }
    throw sysfileExp(m.AddSysError(err).Str(), kRegErrSave);
  }
  beside.Drop();
  shared.Drop();
}

// Opens path for writing under the exclusive lock; once locked, the path
// must still name the file locked (a save that renamed a new file over it
// meanwhile leaves this one unlinked), else it is opened again. created:
// the file did not exist and this open made it.
void OpenLocked(CSysFile& target, const stringEx& path, bool& created) {
  for (int attempt = 0;; ++attempt) {
    struct stat named;
    // a missing name is created exclusively, so the file is known as ours;
    // a dangling symbolic link is followed as any writer would
    const bool listed = lstat(path.c_str(), &named) == 0;
    created = !listed && errno == ENOENT;
    const bool dangling = listed && S_ISLNK(named.st_mode) && stat(path.c_str(), &named) != 0 &&
                          errno == ENOENT;
    try {
      target.Open(path, O_WRONLY, created ? O_CREAT | O_EXCL : O_CREAT, kShareExclusive, 0666,
                  0);
    } catch (sysfileExp&) {
      // made or removed by someone else meanwhile
      const bool now = lstat(path.c_str(), &named) == 0;
      if (attempt == 100 || (created ? !now : now)) throw;
      continue;
    }
    created = created || dangling;
    struct stat held;
    if (fstat(target.GetFd(), &held) != 0)
      ThrowSys("CFakeRegistry::Save", "failed reading the file's state", path, errno);
    if (stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino)
      return;
    created = false;
    target.Close();
    if (attempt == 100)
      ThrowSys("CFakeRegistry::Save", "the file is replaced again and again", path, EAGAIN);
    YieldCpu();
  }
}

// A file that the save created and then refused is removed, so that it
// leaves nothing behind; only while it is still the empty file it made.
class CreatedFile {
 public:
  CreatedFile(const stringEx& path, CSysFile& file, bool created)
      : m_path(path), m_file(file), m_bArmed(created) {}
  void Keep() { m_bArmed = false; }
  ~CreatedFile() {
    if (!m_bArmed || m_file.GetFd() < 0) return;
    struct stat held, named;
    if (fstat(m_file.GetFd(), &held) == 0 && held.st_size == 0 &&
        stat(m_path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      char real[PATH_MAX];
      if (realpath(m_path.c_str(), real)) (void)unlink(real);
    }
  }

 private:
  stringEx m_path;
  CSysFile& m_file;
  bool m_bArmed;
};

}  // namespace

// The file is opened for writing as any writer would (so a file the caller
// may not write is refused), under an exclusive flock. A plain file of the
// caller's with one name is replaced by a new file renamed over it; any
// other (several names, reached through a symbolic link, another owner) is
// overwritten in place, so that every name sees the new content, and so is
// one that no new file can replace (see ReplaceByRename). Either way a
// failed save leaves the old content, and a file the save created, none.
void CFakeRegistry::_SaveToPath(const stringEx& path, int32_t offset) VN_THROWS(regExp) {
  KeyNode* n = m_pNode;
  try {
    MakePathFolder(path);
  } catch (dirExp& e) {
    throw Wrap("CFakeRegistry::Save", "failed manipulate file path", e, 5, &path);
  }
  SaveScope scope;
  try {
    CSysFile target;
    bool created;
    OpenLocked(target, path, created);
    CreatedFile unmade(path, target, created);
    int fd = target.GetFd();
    struct stat st = {}, lst;
    bool plain = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                 st.st_uid == geteuid() && lstat(path.c_str(), &lst) == 0 &&
                 !S_ISLNK(lst.st_mode) && lst.st_ino == st.st_ino && lst.st_dev == st.st_dev;
    SaveFileState state;
    if (!StateOf(fd, state))
      ThrowSys("CFakeRegistry::Save", "failed reading the file's state", path, errno);
    OldContent old(fd);
    auto compile = [&](TDataSink& sink) { RegCompile(sink, n, scope); };
    if (!plain || ReplaceByRename(target, st, offset, old, compile) != Replaced::kDone) {
      // the whole image first: a failure to compile leaves the file untouched
      byteEx image;
      {
        CByteIO io(&image, 0);
        RegCompile(io, n, scope);
      }
      OverwriteInPlace(target, fd, state, offset, image, old);
    }
    unmade.Keep();
    RemoveStale(target.GetPath(), state, offset, old);
    // the new content is durable: a close that fails now loses nothing
    try {
      target.Close();
    } catch (sysfileExp&) {
    }
  } catch (regExp&) {
    throw;
  } catch (dirExp& e) {
    throw Wrap("CFakeRegistry::Save", "failed manipulate file path", e, 5, &path);
  } catch (ioExp& e) {
    throw Wrap("CFakeRegistry::Save", "failed open file", e, 5, &path);
  }
  scope.Done();
  n->m_bModified = false;
  if (offset == 0) {
    n->m_strFilePath = path;
    try {
      CDir::ConvToFullPath(n->m_strFilePath);
    } catch (dirExp& e) {
      throw Wrap("CFakeRegistry::Save", "failed manipulate file path", e, 5, &path);
    }
  } else {
    n->m_strFilePath.clear();
  }
}

void CFakeRegistry::Open(const stringEx& path, int64_t offset) VN_THROWS(regExp) {
  Reset();
  KeyNode* n = m_pNode;
  IMPL::NodeLock l(n);
  try {
    MakePathFolder(path);
  } catch (dirExp& e) {
    throw Wrap("CFakeRegistry::Open", "unable to create the path folder", e, 4, &path);
  }
  CSysFile file;
  int64_t count, at = 0;
  try {
    file.Open(path, O_RDONLY, O_CREAT, kShareRead, 0666, 0);
    if (offset == 0) {
      n->m_strFilePath = path;
      try {
        CDir::ConvToFullPath(n->m_strFilePath);
      } catch (dirExp& e) {
        n->m_strFilePath.clear();
        throw Wrap("CFakeRegistry::Open", "unable to create the path folder", e, 4, &path);
      }
      count = file.GetSize();
    } else if (offset > 0) {
      file.SeekFromBegin(offset);
      count = file.GetSize() - offset;
      at = offset;
    } else {
      file.SeekFromEnd(offset);
      count = -offset;
      at = file.GetPosition();
    }
  } catch (regExp&) {
    throw;
  } catch (ioExp& e) {
    throw Wrap("CFakeRegistry::Open", "failed open file", e, 4, &path);
  }
  if (count <= 0) return;
  // a save in place over the empty tree, killed: the file holds that tree
  unsigned char head[kTornHead] = {'F', 'R'};
  const bool headRead = count >= int64_t(kTornHead) &&
                     pread(file.GetFd(), head, kTornHead, off_t(at)) == ssize_t(kTornHead);
  if (headRead && memcmp(head, kTornOverEmpty, 2) == 0) return;
  CBufferedSeekableSource<CSysFile> src(file, std::min<uint64_t>(uint64_t(count), kFileBuffer));
  try {
    ParseInto(n, [&] {
      RegParse(static_cast<TDataSource&>(src), count, n->m_mapValues, n->m_mapSubkeys,
               n->m_tmLastWrite);
    });
  } catch (regExp& e) {
    // a save killed while it wrote in place leaves a torn head with the
    // token of the backup of the last whole tree, which any name of the
    // file finds in /var/tmp, and the name it was saved through beside it
    SaveFileState st;
    if (!headRead || memcmp(head, kTorn, 2) != 0 || !StateOf(file.GetFd(), st)) throw;
    stringEx backup = StaleBackup(path, st, offset, TokenOf(head));
    if (backup.empty()) throw;
    throw regExp(CExpMsg("CFakeRegistry::Open", "the file holds an unfinished save")
                     .Add("file name", path)
                     .Add("old content kept in", backup)
                     .Nested(e)
                     .Str(),
                 kRegErrOpen);
  }
}

void CFakeRegistry::Open(const char* path, int64_t offset) VN_THROWS(regExp) {
  Open(stringEx(path), offset);
}

void CFakeRegistry::OpenInHomeDir(const stringEx& name) VN_THROWS(regExp) {
  Open(CDir::GetHomeDir() + name, 0);
}

void CFakeRegistry::OpenInSysConfDir(const stringEx& name) VN_THROWS(regExp) {
  Open(CDir::GetSysConfDir() + name, 0);
}

}  // namespace Vorn
