// The registry image ("FR" + ISXF fields) and its save and open forms.
#include "registry/registry_impl.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TextConv/TextConv.h"
#include "files/files.h"
#include "serial/serial.h"

namespace Vorn {

namespace {

const uint64_t kFileBuffer = 8192;

// Nested images are compiled and parsed by recursion: a depth limit keeps a
// crafted image (or a key reachable from itself) from exhausting the stack.
const int kMaxNesting = 512;
thread_local int t_nDepth = 0;

class DepthGuard {
 public:
  DepthGuard(const char* where, const char* what, uint32_t code) {
    if (t_nDepth >= kMaxNesting)
      throw regExp(CExpMsg(where, what).Add("depth limit", int64_t(kMaxNesting)).Str(), code);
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
void PutMagic(TDataSink& d) { d.Write("FR", 2); }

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
        throw regExp(CExpMsg("RegCompileValues", (stringEx("invalid type : ") + t).c_str()).Str(), 3);
      }
    }
  }
}

template <class D>
void CompileSubkeys(CISXFWriter<D>& w, const CFakeRegistry::SubkeyMap& subkeys) {
  w.PutSize(uint32_t(subkeys.size()));
  for (auto& s : subkeys) {
    w.PutString(ToImageText(s.first));
    byteEx image;
    const_cast<CFakeRegistry&>(s.second).Save(image);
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
void RegCompile(D& dev, const CFakeRegistry::ValueMap& values,
                const CFakeRegistry::SubkeyMap& subkeys, const CTime& time, int64_t budget) {
  DepthGuard depth("RegCompile", "key tree nested too deeply", 5);
  ImagePass("RegCompile", "io failed when trying compile fake registry", 5, [&] {
    PutMagic(dev);
    CISXFWriter<D> w(&dev, budget);
    CompileValues(w, values, time);
    CompileSubkeys(w, subkeys);
  });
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
        throw regExp(CExpMsg("RegParseValues", (stringEx("invalid type : ") + s).c_str()).Str(), 3);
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
  const regExp badTag(CExpMsg("RegParse", "invalid tag").Str(), 3);
  if (avail != g_i64Min && avail < 2) throw badTag;
  DepthGuard depth("RegParse", "image nested too deeply", 4);
  ImagePass("RegParse", "io failed when trying parsing fake registry", 4, [&] {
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

[[noreturn]] void ThrowSys(const char* where, const char* what, const stringEx& path, int err) {
  throw sysfileExp(CExpMsg(where, what).Add("file path", path).AddSysError(err).Str(), 5);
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
  RegCompile(io, n->m_mapValues, n->m_mapSubkeys, n->m_tmLastWrite, n->m_nSizeLimit);
  AfterSave(n);
}

void CFakeRegistry::Save(CByteIO& cursor) VN_THROWS(regExp) {
  KeyNode* n = _Node("CFakeRegistry::Save");
  IMPL::NodeLock l(n);
  RegCompile(cursor, n->m_mapValues, n->m_mapSubkeys, n->m_tmLastWrite, n->m_nSizeLimit);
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
  RegCompile(sink, n->m_mapValues, n->m_mapSubkeys, n->m_tmLastWrite, n->m_nSizeLimit);
  try {
    sink.Flush();
  } catch (ioExp& e) {
    throw Wrap("CFakeRegistry::Save", "failed writing data sink", e, 5);
  }
  AfterSave(n);
}

void CFakeRegistry::Save(CSysFile& file) VN_THROWS(regExp) {
  KeyNode* n = _Node("CFakeRegistry::Save");
  IMPL::NodeLock l(n);
  CBufferedSeekableSink<CSysFile> sink(file, kFileBuffer);
  RegCompile(static_cast<TDataSink&>(sink), n->m_mapValues, n->m_mapSubkeys, n->m_tmLastWrite,
             n->m_nSizeLimit);
  try {
    sink.Flush();
  } catch (ioExp& e) {
    throw Wrap("CFakeRegistry::Save", "failed open file", e, 5);
  }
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
    throw Wrap("CFakeRegistry::Open", "failed open file", e, 4);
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
    throw Wrap("CFakeRegistry::Open", "failed reading data source", e, 4);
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

// The old file stays whole until the new image is complete and durable: the
// image goes to a new file beside it, which then takes its name. The old
// file is held under an exclusive flock throughout, so readers and other
// savers meet the same sharing conflict as before.
void CFakeRegistry::_SaveToPath(const stringEx& path, int32_t offset) VN_THROWS(regExp) {
  KeyNode* n = m_pNode;
  try {
    MakePathFolder(path);
  } catch (dirExp& e) {
    throw Wrap("CFakeRegistry::Save", "failed manipulate file path", e, 5, &path);
  }
  stringEx tmpPath;
  try {
    CSysFile target;
    target.Open(path, O_RDONLY, O_CREAT, kShareExclusive, 0666, 0);
    // A link keeps pointing at the file: the new image replaces the target.
    stringEx full = target.GetPath();
    if (char* real = realpath(full.c_str(), nullptr)) {
      full = real;
      free(real);
    }
    // What the new file keeps of the old one before the image.
    int64_t keep = 0;
    if (offset != 0) {
      int64_t size = target.GetSize();
      keep = offset > 0 ? offset : size + offset;
      if (keep < 0) ThrowSys("CSysFile::SeekFromEnd", "failed seek file", full, EINVAL);
    }
    tmpPath = full;
    tmpPath.append(".vn").AppendUInt(uint64_t(getpid()), 16).append(".tmp");
    CSysFile out;
    out.Open(tmpPath, O_WRONLY, O_CREAT | O_EXCL | O_TRUNC, kShareExclusive, 0666, 0);
    struct stat st;
    if (fstat(target.GetFd(), &st) == 0) {   // the old file's owner and mode carry over
      if (fchown(out.GetFd(), st.st_uid, st.st_gid) != 0) {
      }
      if (fchmod(out.GetFd(), st.st_mode & 07777) != 0) {
      }
    }
    if (keep > 0) {
      byteEx head(size_t(keep), static_cast<unsigned char>(0));
      size_t got = 0;
      target.SeekFromBegin(0);
      while (got < size_t(keep)) {
        size_t r = target.Read(head.get_buffer() + got, size_t(keep) - got);
        if (r == 0) break;   // a shorter file is padded with zeros
        got += r;
      }
      CBufferedSeekableSink<CSysFile> headSink(out, kFileBuffer);
      headSink.Write(head.data(), head.size());
      headSink._FlushBuffer();
    }
    {
      CBufferedSeekableSink<CSysFile> sink(out, kFileBuffer);
      RegCompile(static_cast<TDataSink&>(sink), n->m_mapValues, n->m_mapSubkeys, n->m_tmLastWrite,
                 n->m_nSizeLimit);
      sink.Flush();
    }
    if (rename(tmpPath.c_str(), full.c_str()) != 0)
      ThrowSys("rename", "failed replacing file", full, errno);
    tmpPath.clear();
    stringEx dir(full);
    CDir::GetPathDir(dir);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      (void)fsync(dfd);
      close(dfd);
    }
  } catch (regExp&) {
    if (!tmpPath.empty()) unlink(tmpPath.c_str());
    throw;
  } catch (dirExp& e) {
    if (!tmpPath.empty()) unlink(tmpPath.c_str());
    throw Wrap("CFakeRegistry::Save", "failed manipulate file path", e, 5, &path);
  } catch (ioExp& e) {
    if (!tmpPath.empty()) unlink(tmpPath.c_str());
    throw Wrap("CFakeRegistry::Save", "failed open file", e, 5, &path);
  }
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
  int64_t count;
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
    } else {
      file.SeekFromEnd(offset);
      count = -offset;
    }
  } catch (regExp&) {
    throw;
  } catch (ioExp& e) {
    throw Wrap("CFakeRegistry::Open", "failed open file", e, 4, &path);
  }
  if (count <= 0) return;
  CBufferedSeekableSource<CSysFile> src(file, std::min<uint64_t>(uint64_t(count), kFileBuffer));
  ParseInto(n, [&] {
    RegParse(static_cast<TDataSource&>(src), count, n->m_mapValues, n->m_mapSubkeys,
             n->m_tmLastWrite);
  });
}

void CFakeRegistry::OpenInHomeDir(const stringEx& name) VN_THROWS(regExp) {
  Open(CDir::GetHomeDir() + name, 0);
}

void CFakeRegistry::OpenInSysConfDir(const stringEx& name) VN_THROWS(regExp) {
  Open(CDir::GetSysConfDir() + name, 0);
}

}  // namespace Vorn
