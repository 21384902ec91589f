// The registry image ("FR" + ISXF fields) and its forms in memory, in streams
// and in open files.
#include "registry/registry_file_impl.h"

#include <string.h>

#include "TextConv/TextConv.h"
#include "files/files.h"
#include "serial/serial.h"

namespace Vorn {

using IMPL::kFileBuffer;
using IMPL::ParseInto;
using IMPL::RegCompile;
using IMPL::RegParse;
using IMPL::SaveScope;
using IMPL::Wrap;

namespace {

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

stringEx ToImageText(const stringEx& s, bool kept) {
  return TTextConv::IsSysDefUtf8() ? s : IMPL::SysToStored(s, kept);
}

stringEx FromImageText(const stringEx& s, bool& kept) {
  kept = false;
  if (TTextConv::IsSysDefUtf8()) return s;
  stringEx r;
  kept = IMPL::StoredToSys(s, r);
  return r;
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
    w.PutString(ToImageText(v.first, IMPL::KeptAt(v.second, 0)));
    w.PutSmallEnum(uint8_t(v.second.m_nType));
    switch (v.second.m_nType) {
      case T_NONE:
        break;
      case T_STRING:
      case T_EXP_STR:
        w.PutString(ToImageText(data.AsString(), IMPL::KeptAt(v.second, 1)));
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
        w.PutBlob(IMPL::StringSetToMultiSz(data, &v.second));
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

template <class D>
void CompileSubkeys(CISXFWriter<D>& w, const CFakeRegistry::SubkeyMap& subkeys,
                    const std::set<stringEx, RegNameLess>& kept, SaveScope& scope) {
  w.PutSize(uint32_t(subkeys.size()));
  for (auto& s : subkeys) {
    w.PutString(ToImageText(s.first, kept.count(s.first) != 0));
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

template <class R>
void ParseValues(CISXFReader<R>& r, CFakeRegistry::ValueMap& values, CTime& time) {
  uint32_t n = r.GetSize();
  time = CTime(r.GetInt64());
  for (uint32_t i = 0; i < n; ++i) {
    CFakeRegistry::ValueRec rec;
    bool kept;
    stringEx name = FromImageText(r.GetString(), kept);
    if (kept) IMPL::SetKept(rec, 0);
    uint8_t t = r.GetSmallEnum();
    byteEx data;
    switch (t) {
      case T_NONE:
        break;
      case T_STRING:
      case T_EXP_STR:
        data = FromImageText(r.GetString(), kept).AsByteEx();
        if (kept) IMPL::SetKept(rec, 1);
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
        data = IMPL::MultiSzToStringSet(r.GetBlob(), &rec);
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
    rec.m_nType = t;
    rec.m_data = data;
    auto twin = values.find(name);
    if (twin == values.end()) {
      values[name] = rec;
      continue;
    }
    // a twin (another ASCII case) takes the later data under the earlier
    // spelling, which keeps its own mark, as an import keeps it
    if (rec.m_vecKept.empty()) rec.m_vecKept.resize(1);
    rec.m_vecKept[0] = IMPL::KeptAt(twin->second, 0);
    twin->second = rec;
  }
}

// A twin's image read into the key its earlier twin made: values of one
// name take the later data, subkeys merge alike below, and the key keeps
// the later of the two times. Each byte of the image is read once, under
// the same depth limit and budget as any nested image.
void MergeImage(const byteEx& image, CFakeRegistry::KeyNode* n) {
  if (image.empty()) return;
  IMPL::NodeLock l(n);
  const CTime before = n->m_tmLastWrite;
  CByteIO io(const_cast<byteEx*>(&image), 0);   // read only
  IMPL::RegParse(io, int64_t(image.size()), n);
  if (n->m_tmLastWrite.GetTime() < before.GetTime()) n->m_tmLastWrite = before;
}

template <class R>
void ParseSubkeys(CISXFReader<R>& r, CFakeRegistry::SubkeyMap& subkeys,
                  std::set<stringEx, RegNameLess>& kept) {
  uint32_t n = r.GetSize();
  for (uint32_t i = 0; i < n; ++i) {
    const stringEx stored = r.GetString();
    // no path reaches a name that holds the separator: the image is
    // malformed. Judged in UTF-8, where "\\" is never part of a character;
    // the system's form of a name may hold its byte (BIG5, GBK, Shift_JIS).
    if (stored.find(g_strRegPathSep) != npos)
      throw regExp(CExpMsg("RegParse", "invalid tag").Add("subkey name", stored).Str(),
                   kRegErrType);
    bool asIs;
    stringEx name = FromImageText(stored, asIs);
    auto twin = subkeys.find(name);
    if (twin != subkeys.end()) {
      // a name an earlier subkey took, in another ASCII case (a build that
      // folded by the locale wrote both): read into that key, so neither
      // tree loses anything; the earlier spelling and mark stay
      MergeImage(NestedImage(r), twin->second._NodePtr());
      continue;
    }
    if (asIs) kept.insert(name);
    CFakeRegistry child(CFakeRegistry::EmptyTag{});
    {
      byteEx image = NestedImage(r);
      child.Open(image);
    }
    CFakeRegistry::KeyMapAt(subkeys, name) = child;
  }
}

void AfterSave(CFakeRegistry::KeyNode* n) {
  n->m_bModified = false;
  n->m_strFilePath.clear();
}

}  // namespace

namespace IMPL {

template <class D>
void RegCompile(D& dev, CFakeRegistry::KeyNode* n, SaveScope& scope) {
  DepthGuard depth("RegCompile", "key tree too deep");
  scope.branch.push_back(n);
  ImagePass("RegCompile", "io failed when trying compile fake registry", kRegErrSave, [&] {
    PutMagic(dev);
    CISXFWriter<D> w(&dev, n->m_nSizeLimit);
    CompileValues(w, n->m_mapValues, n->m_tmLastWrite);
    CompileSubkeys(w, n->m_mapSubkeys, n->m_setKeptSubkeys, scope);
  });
  scope.branch.pop_back();
}

template <class R>
void RegParse(R& dev, int64_t avail, CFakeRegistry::KeyNode* n) {
  const regExp badTag(CExpMsg("RegParse", "invalid tag").Str(), kRegErrType);
  if (avail != g_i64Min && avail < 2) throw badTag;
  DepthGuard depth("RegParse", "image nested too deeply");
  ImagePass("RegParse", "io failed when trying parsing fake registry", kRegErrOpen, [&] {
    unsigned char m[2];
    if (!GetMagic(dev, m) || m[0] != 'F' || m[1] != 'R') throw badTag;
    CISXFReader<R> r(&dev, avail == g_i64Min ? g_i64Min : avail - 2);
    ParseValues(r, n->m_mapValues, n->m_tmLastWrite);
    ParseSubkeys(r, n->m_mapSubkeys, n->m_setKeptSubkeys);
  });
}

template void RegCompile<CByteIO>(CByteIO&, CFakeRegistry::KeyNode*, SaveScope&);
template void RegCompile<TDataSink>(TDataSink&, CFakeRegistry::KeyNode*, SaveScope&);
template void RegParse<TDataSource>(TDataSource&, int64_t, CFakeRegistry::KeyNode*);

regExp Wrap(const char* where, const char* what, const vnExp& e, uint32_t code,
            const stringEx* path) {
  CExpMsg m(where, what);
  if (path) m.Add("file name", *path);
  return regExp(m.Nested(e).Str(), code);
}

}  // namespace IMPL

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
    RegParse(io, int64_t(image.size()), n);
  });
}

void CFakeRegistry::Open(CByteIO& cursor) VN_THROWS(regExp) {
  Reset();
  if (cursor.GetPosition() >= cursor.GetSize()) return;
  KeyNode* n = m_pNode;
  IMPL::NodeLock l(n);
  ParseInto(n, [&] {
    RegParse(cursor, int64_t(cursor.GetLeft()), n);
  });
}

void CFakeRegistry::Open(const void* data, uint64_t size) VN_THROWS(regExp) {
  Reset();
  if (size == 0) return;
  KeyNode* n = m_pNode;
  IMPL::NodeLock l(n);
  CRawMemIO io(data, 0, size);
  ParseInto(n, [&] {
    RegParse(io, int64_t(size), n);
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
    RegParse(static_cast<TDataSource&>(src), count, n);
  });
}

void CFakeRegistry::Open(TDataSource& source, const int64_t& size) VN_THROWS(regExp) {
  Reset();
  if (size <= 0 && size != g_i64Min) return;
  KeyNode* n = m_pNode;
  IMPL::NodeLock l(n);
  ParseInto(n, [&] {
    RegParse(source, size, n);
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
    RegParse(source, count, n);
  });
}

}  // namespace Vorn
