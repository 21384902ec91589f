// Writing and reading values; the string-set forms.
#include "registry/registry_impl.h"

#include "TextConv/TextConv.h"
#include "env/env.h"

// The environment store's expansion, reached without a build-time tie to
// its module: Vorn::CEnvMgr::ExpandInPlace(Vorn::stringEx&) when the library
// holds it, null otherwise.
namespace Vorn {
namespace IMPL {
// Declared weak, so the address of this function is null when no definition is linked in.
// ExpandRegString tests that address before it makes the call.
void RegEnvStoreExpand(stringEx& text) __asm__("_ZN4Vorn7CEnvMgr13ExpandInPlaceERNS_8stringExE")
    __attribute__((weak));
}
}  // namespace Vorn

namespace Vorn {

namespace {

// Writes the four bytes of v in the host's own byte order. GetU32 reads them back the same way, so
// an encoded set is only read correctly on a host with the same byte order.
void PutU32(byteEx& out, uint32_t v) {
  unsigned char b[4];
  memcpy(b, &v, 4);
  out.append(b, 4);
}

// The size check comes first so that data.size() - 4 cannot wrap around. For a 6-byte buffer at
// pos 2, the check 2 > 2 is false, so it reads bytes 2 to 5 and pos becomes 6. The next call fails
// because 6 > 2.
bool GetU32(const byteEx& data, size_t& pos, uint32_t& v) {
  if (data.size() < 4 || pos > data.size() - 4) return false;
  memcpy(&v, data.data() + pos, 4);
  pos += 4;
  return true;
}

// A copy of the record (its data body shared), taken under the key lock.
// The value called name of a node the caller holds locked.
const CFakeRegistry::ValueRec& Find(const CFakeRegistry::KeyNode* n, const stringEx& name,
                                    const char* where, uint32_t code = kRegErrValue) {
  // Returns a reference into the node's map, which stays valid only while the caller holds the
  // lock and the entry is left alone.
  auto it = n->m_mapValues.find(name);
  if (it == n->m_mapValues.end())
    throw regExp(CExpMsg(where, "failed found specified value").Add("value name", name).Str(), code);
  return it->second;
}

// Takes the lock only for the search and returns the record by value. The caller can then check
// and use it after the lock is released.
CFakeRegistry::ValueRec Lookup(CFakeRegistry::KeyNode* n, const stringEx& name, const char* where) {
  IMPL::NodeLock l(n);
  return Find(n, name, where);
}

// The type is shown as a signed 32-bit number followed by its name, so 0xFFFFFFFF appears as "-1
// (...)".
regExp Mismatch(const char* where, const stringEx& name, const char* expect, uint32_t type) {
  stringEx t;
  t.AppendInt(int64_t(int32_t(type)));
  t.append(" (").append(CFakeRegistry::GetTypeName(type)).append(")");
  return regExp(CExpMsg(where, "value type missmatch")
                    .Add("value name", name)
                    .Add("expect type", expect)
                    .Add("value's type", t)
                    .Str(),
                kRegErrValue);
}

// A missing value is reported under "CFakeRegistry::ReadInternalValue". A wrong type is reported
// under the caller's own where and word. The type is checked on the copy only after the lock is
// gone.
template <class T>
void ReadFixed(const CFakeRegistry& k, const stringEx& name, T& out, uint32_t want,
               const char* where, const char* word) {
  CFakeRegistry::ValueRec r =
      Lookup(k._Node(where), name, "CFakeRegistry::ReadInternalValue");
  if (r.m_nType != want) throw Mismatch(where, name, word, r.m_nType);
  out = IMPL::FixedFrom<T>(r.m_data);
}

}  // namespace

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------
namespace {

// The image keeps a set as NUL-separated text: an entry holding a NUL
// would come back split, so it is refused before it is stored.
void RefuseNulInSet(const byteEx& data, const stringEx& name) {
  // Decodes the length-prefixed set and reports the first entry that holds a zero byte, counting
  // entries from zero.
  RegStringList list;
  DecodeStringSet(data, list);
  uint64_t index = 0;
  for (const auto& e : list) {
    if (memchr(e.data(), 0, e.size()))
      throw regExp(CExpMsg("CFakeRegistry::WriteRawValue",
                           "a string-set entry can not hold a NUL byte")
                       .Add("value name", name)
                       .AddU("entry", index)
                       .Str(),
                   kRegErrSetEntry);
    ++index;
  }
}

}  // namespace

// The NUL check runs before the lock is taken, so a refused set leaves the key unchanged.
void CFakeRegistry::WriteRawValue(const stringEx& name, const byteEx& data, uint32_t type)
    VN_THROWS(regExp) {
  if (type == T_STRING_SET) RefuseNulInSet(data, name);
  KeyNode* n = _Node("CFakeRegistry::WriteRawValue");
  IMPL::NodeLock l(n);
  // operator[] creates the entry when the name is new. An existing entry is overwritten in place,
  // so its name mark can be read below.
  ValueRec& r = n->m_mapValues[IMPL::Owned(name)];
  r.m_nType = type;
  r.m_data = IMPL::Owned(data);
  // the name stays the entry's; the data is the caller's own text now
  const bool nameKept = IMPL::KeptAt(r, 0);
  r.m_vecKept.clear();
  if (nameKept) IMPL::SetKept(r, 0);
  n->Mark();
}

// With size 0 the copy stays empty and data is never read, so a null pointer is accepted in that
// case.
void CFakeRegistry::WriteBinValue(const stringEx& name, const void* data, uint64_t size,
                                  uint32_t type) VN_THROWS(regExp) {
  byteEx copy;
  if (size) copy.assign(static_cast<const unsigned char*>(data), size_t(size));
  WriteRawValue(name, copy, type);
}

// An empty list encodes to zero bytes, and DecodeStringSet turns zero bytes back into an empty
// list.
void CFakeRegistry::WriteValue(const stringEx& name, const RegStringList& list) VN_THROWS(regExp) {
  WriteRawValue(name, EncodeStringSet(list), T_STRING_SET);
}

void CFakeRegistry::WriteValue(const stringEx& name, const byteEx& blob) VN_THROWS(regExp) {
  WriteRawValue(name, blob, T_BLOB);
}

void CFakeRegistry::WriteValue(const stringEx& name, const stringEx& text, bool expandable)
    VN_THROWS(regExp) {
  WriteRawValue(name, text.AsByteEx(), expandable ? T_EXP_STR : T_STRING);
}

void CFakeRegistry::WriteValue(const stringEx& name, const char* text, bool expandable)
    VN_THROWS(regExp) {
  WriteValue(name, stringEx(text), expandable);
}

// A bool is stored as one byte, 1 or 0. ReadValueEx reads any non-zero byte as true.
void CFakeRegistry::WriteValue(const stringEx& name, bool value) VN_THROWS(regExp) {
  unsigned char b = value ? 1 : 0;
  WriteBinValue(name, &b, 1, T_BOOL);
}

void CFakeRegistry::WriteValue(const stringEx& name, double value) VN_THROWS(regExp) {
  WriteBinValue(name, &value, 8, T_FLOAT8);
}

void CFakeRegistry::WriteValue(const stringEx& name, uint64_t value) VN_THROWS(regExp) {
  WriteBinValue(name, &value, 8, T_QWORD);
}

void CFakeRegistry::WriteValue(const stringEx& name, uint32_t value) VN_THROWS(regExp) {
  WriteBinValue(name, &value, 4, T_DWORD);
}

// Calls Mark only when an entry was actually erased, so deleting a missing name has no effect.
void CFakeRegistry::DeleteValue(const stringEx& name) VN_THROWS(regExp) {
  KeyNode* n = _Node("CFakeRegistry::DeleteValue");
  IMPL::NodeLock l(n);
  if (n->m_mapValues.erase(name)) n->Mark();
}

void CFakeRegistry::DeleteAllValues() VN_THROWS(regExp) {
  KeyNode* n = _Node("CFakeRegistry::DeleteAllValues");
  IMPL::NodeLock l(n);
  n->m_mapValues.clear();
}

// A handle with no node answers false here without going through _Node.
bool CFakeRegistry::ValueExists(const stringEx& name) const {
  if (!m_pNode) return false;
  IMPL::NodeLock l(m_pNode);
  return m_pNode->m_mapValues.find(name) != m_pNode->m_mapValues.end();
}

// ---------------------------------------------------------------------------
// String sets
// ---------------------------------------------------------------------------
byteEx EncodeStringSet(const RegStringList& list) {
  // The layout is a u32 count, then for each entry a u32 length followed by its bytes. For {"ab",
  // ""} the result is 4 + (4+2) + (4+0) = 14 bytes. An empty list gives no bytes at all rather
  // than a count of 0.
  byteEx out;
  if (list.empty()) return out;
  size_t total = 4;
  for (const auto& s : list) total += 4 + s.size();
  out.reserve(total);
  PutU32(out, uint32_t(list.size()));
  for (const auto& s : list) {
    PutU32(out, uint32_t(s.size()));
    out.append(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  }
  return out;
}

// Returns an empty list for data shorter than four bytes. At the first entry whose length field or
// body runs past the end, it stops without an error and keeps the entries read so far.
void DecodeStringSet(const byteEx& data, RegStringList& out) {
  out.clear();
  size_t pos = 0;
  uint32_t count;
  if (!GetU32(data, pos, count)) return;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t len;
    // GetU32 has just left pos at or below data.size(), so the subtraction cannot wrap around.
    if (!GetU32(data, pos, len) || len > data.size() - pos) return;
    out.push_back(stringEx(reinterpret_cast<const char*>(data.data() + pos), len));
    pos += len;
  }
}

namespace IMPL {

// Returns true only when the system code page is not UTF-8, the conversion gave back the very same
// bytes, and they include a byte of 0x80 or above. That is the case where the text came in as it
// is. Pure ASCII returns false, since converting it changes nothing.
bool StoredToSys(const stringEx& utf8, stringEx& sys) {
  Utf8ToSys(sys, utf8);
  if (TTextConv::IsSysDefUtf8() || sys != utf8) return false;
  for (size_t i = 0; i < utf8.size(); ++i)
    if (static_cast<unsigned char>(utf8[i]) >= 0x80) return true;
  return false;
}

// A text marked as kept goes out unconverted. Any other text is converted to UTF-8.
stringEx SysToStored(const stringEx& text, bool kept) { return kept ? text : SysToUtf8(text); }

// Each entry is followed by one zero byte, with no extra closing zero, and an empty set gives
// empty output. Entry i is checked against mark 1 + i because mark 0 is the value's name. With no
// record, every entry is converted.
byteEx StringSetToMultiSz(const byteEx& data, const CFakeRegistry::ValueRec* rec) {
  RegStringList list;
  DecodeStringSet(data, list);
  byteEx out;
  size_t i = 0;
  for (const auto& s : list) {
    stringEx u = SysToStored(s, rec && KeptAt(*rec, 1 + i++));
    out.append(reinterpret_cast<const unsigned char*>(u.data()), u.size());
    out.push_back(0);
  }
  return out;
}

// Splits at zero bytes, and a trailing zero byte does not add an empty entry. For example,
// "a\0b\0" gives {"a","b"}, "a\0\0" gives {"a",""} and "a\0b" gives {"a","b"}. When rec is given,
// each entry that came in as it is gets its mark, numbered 1 + its index.
byteEx MultiSzToStringSet(const byteEx& multiSz, CFakeRegistry::ValueRec* rec) {
  RegStringList list;
  if (multiSz.empty()) return byteEx();
  const char* p = reinterpret_cast<const char*>(multiSz.data());
  size_t n = multiSz.size(), start = 0;
  for (size_t i = 0; i <= n; ++i) {
    if (i == n || p[i] == 0) {
      if (i == n && start == n) break;   // empty last part
      stringEx s;
      if (StoredToSys(stringEx(p + start, i - start), s) && rec) SetKept(*rec, 1 + list.size());
      list.push_back(s);
      start = i + 1;
    }
  }
  return EncodeStringSet(list);
}

}  // namespace IMPL

// These public forms pass no record, so every entry is converted and no marks are read or set.
byteEx StringSetToMultiSz(const byteEx& data) { return IMPL::StringSetToMultiSz(data, nullptr); }

byteEx MultiSzToStringSet(const byteEx& multiSz) {
  return IMPL::MultiSzToStringSet(multiSz, nullptr);
}

// The environment store's expansion is used only in mode 1 and only when it is linked in. Any
// other mode, or mode 1 without it, falls back to ExpandEnvStrings.
void ExpandRegString(stringEx& text) {
  if (g_nRegExpandMode == 1 && IMPL::RegEnvStoreExpand) {
    IMPL::RegEnvStoreExpand(text);
    return;
  }
  text = ExpandEnvStrings(text);
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------
const byteEx& CFakeRegistry::ReadInternalValue(const stringEx& name, uint32_t& type) const
    VN_THROWS(regExp) {
  // The returned reference points into the stored entry after the lock has been released. It holds
  // only until that value is written or deleted.
  KeyNode* n = _Node("CFakeRegistry::ReadInternalValue");
  IMPL::NodeLock l(n);
  const ValueRec& v = Find(n, name, "CFakeRegistry::ReadInternalValue");
  type = v.m_nType;
  return v.m_data;
}

void CFakeRegistry::ReadRawValue(const stringEx& name, byteEx& data, uint32_t& type) const
    VN_THROWS(regExp) {
  // Unlike ReadInternalValue, this copies the record's bytes into data.
  ValueRec r = Lookup(_Node("CFakeRegistry::ReadRawValue"), name, "CFakeRegistry::ReadRawValue");
  type = r.m_nType;
  data = r.m_data;
}

uint32_t CFakeRegistry::GetValueType(const stringEx& name) const VN_THROWS(regExp) {
  KeyNode* n = _Node("CFakeRegistry::GetValueType");
  IMPL::NodeLock l(n);
  // A missing value throws with the code given here instead of Find's default kRegErrValue.
  return Find(n, name, "CFakeRegistry::GetValueType", 0x13).m_nType;
}

void CFakeRegistry::ReadValueEx(const stringEx& name, bool& out) const VN_THROWS(regExp) {
  uint8_t b;
  ReadFixed(*this, name, b, T_BOOL, "CFakeRegistry::ReadValueEx", "T_BOOL");
  out = b != 0;
}

void CFakeRegistry::ReadValueEx(const stringEx& name, double& out) const VN_THROWS(regExp) {
  ReadFixed(*this, name, out, T_FLOAT8, "CFakeRegistry::ReadValueEx", "T_FLOAT8");
}

void CFakeRegistry::ReadValue(const stringEx& name, uint64_t& out) const VN_THROWS(regExp) {
  ReadFixed(*this, name, out, T_QWORD, "CFakeRegistry::ReadValue", "T_QWORD");
}

void CFakeRegistry::ReadValue(const stringEx& name, uint32_t& out) const VN_THROWS(regExp) {
  ReadFixed(*this, name, out, T_DWORD, "CFakeRegistry::ReadValue", "T_DWORD");
}

// out is cleared first, so a missing value or a wrong type leaves it empty.
void CFakeRegistry::ReadValue(const stringEx& name, RegStringList& out) const VN_THROWS(regExp) {
  out.clear();
  ValueRec r = Lookup(_Node("CFakeRegistry::ReadValue"), name, "CFakeRegistry::ReadInternalValue");
  if (r.m_nType != T_STRING_SET)
    throw Mismatch("CFakeRegistry::ReadValue", name, "T_STRING_SET", r.m_nType);
  DecodeStringSet(r.m_data, out);
}

// ReadRawValue has already filled out by this point, so on a type mismatch it is cleared before
// the throw.
void CFakeRegistry::ReadValue(const stringEx& name, byteEx& out) const VN_THROWS(regExp) {
  uint32_t type;
  ReadRawValue(name, out, type);
  if (type != T_BLOB) {
    out.clear();
    throw Mismatch("CFakeRegistry::ReadValue", name, "T_BLOB", type);
  }
}

void CFakeRegistry::ReadValue(const stringEx& name, stringEx& out, bool expand) const
    VN_THROWS(regExp) {
  ValueRec r = Lookup(_Node("CFakeRegistry::ReadValue"), name, "CFakeRegistry::ReadInternalValue");
  // The text shares the stored body when a zero byte of its own follows it
  // there; bytes stored without one are copied, so c_str() never runs past
  // them.
  const byteEx& d = r.m_data;
  if (d.data() && !d.is_borrowed() && d.capacity() > d.size() && d.data()[d.size()] == 0)
    out = r.m_data.AsString();
  else
    out.assign(reinterpret_cast<const char*>(r.m_data.data()), r.m_data.size());
  // out is filled before the type is checked, so on a mismatch it still holds the raw bytes.
  if (r.m_nType == T_STRING) return;
  if (r.m_nType == T_EXP_STR) {
    if (expand) ExpandRegString(out);
    return;
  }
  throw Mismatch("CFakeRegistry::ReadValue", name, "T_STRING or T_EXP_STR", r.m_nType);
}

// ---- with a default ----
#define VN_REG_READ_DEFAULT(Fn, Type, DefType)                                           \
  void CFakeRegistry::Fn(const stringEx& name, Type& out, DefType def) const             \
      VN_THROWS(regExp) {                                                                \
    if (!ValueExists(name)) {                                                            \
      out = def;                                                                         \
      return;                                                                            \
    }                                                                                    \
    Fn(name, out);                                                                       \
  }                                                                                      \
  void CFakeRegistry::Fn(const stringEx& path, const stringEx& name, Type& out,          \
                         DefType def) const VN_THROWS(regExp) {                          \
    if (path.empty()) return Fn(name, out, def);                                         \
    if (!SubkeyExists(path)) {                                                           \
      out = def;                                                                         \
      return;                                                                            \
    }                                                                                    \
    ObtainSubkey(path).Fn(name, out, def);                                               \
  }

// Each expansion defines two overloads. The first gives def when the value is missing. The second
// also takes a path, where an empty path means this key and a missing subkey gives def. A value
// that exists with the wrong type still throws.
VN_REG_READ_DEFAULT(ReadValueEx, bool, bool)
VN_REG_READ_DEFAULT(ReadValueEx, double, double)
VN_REG_READ_DEFAULT(ReadValue, RegStringList, const RegStringList&)
VN_REG_READ_DEFAULT(ReadValue, uint64_t, uint64_t)
VN_REG_READ_DEFAULT(ReadValue, uint32_t, uint32_t)
VN_REG_READ_DEFAULT(ReadValue, byteEx, const byteEx&)
#undef VN_REG_READ_DEFAULT

void CFakeRegistry::ReadValue(const stringEx& name, stringEx& out, const stringEx& def,
                              bool defExpandable, bool expand) const VN_THROWS(regExp) {
  // The default is expanded only when both defExpandable and expand are set. A stored value
  // follows its own stored type instead.
  if (!ValueExists(name)) {
    out = def;
    if (defExpandable && expand) ExpandRegString(out);
    return;
  }
  ReadValue(name, out, expand);
}

void CFakeRegistry::ReadValue(const stringEx& path, const stringEx& name, stringEx& out,
                              const stringEx& def, bool defExpandable, bool expand) const
    VN_THROWS(regExp) {
  // An empty path reads from this key itself rather than from a subkey named by the empty string.
  if (path.empty()) return ReadValue(name, out, def, defExpandable, expand);
  if (!SubkeyExists(path)) {
    out = def;
    if (defExpandable && expand) ExpandRegString(out);
    return;
  }
  ObtainSubkey(path).ReadValue(name, out, def, defExpandable, expand);
}

}  // namespace Vorn
