// INI and CSV text forms of a key tree: import and export.
#include "registry/registry_impl.h"

#include <string.h>

#include <cmath>

#include "TextConv/TextConv.h"
#include "csv/csv.h"
#include "serial/serial.h"

namespace Vorn {

namespace {

// Type words by value type; T_NONE has none.
const char* const kTypeWords[] = {nullptr, "STRING", "STRING_EXP", "BLOB",  "DWORD",
                                  "QWORD", "STRING_SET", "FLOAT", "BOOL"};

stringEx Trimmed(const stringEx& s) {
  stringEx t(s);
  t.TrimLeft();
  t.TrimRight();
  return t;
}

// Type words, "inf" and "nan" are the library's own words: they match in
// ASCII case, the same in every locale.
bool IsWord(const stringEx& text, const char* word) {
  return text.EqualsNoCase(stringEx::attach(word));
}

// The value type of a trimmed type word, in either case; -1 when none.
int TypeOfWord(const stringEx& word) {
  for (int t = 1; t <= int(T_BOOL); ++t)
    if (IsWord(word, kTypeWords[t])) return t;
  return -1;
}

// The export writes a value that is no finite number as printf does
// ("inf", "-inf", "nan"), which holds no digit for ToDouble: such a
// trimmed text, in either case, reads as that value, not as 0. Form feeds
// round the word pass too, as they always did here, though a number's
// reading takes none.
bool NonFiniteOfText(const stringEx& text, double& v) {
  const auto space = [](char c) { return c == '\f' || CharIsSpace(static_cast<unsigned char>(c)); };
  size_t i = 0, e = text.size();
  while (i < e && space(text[i])) ++i;
  while (e > i && space(text[e - 1])) --e;
  bool neg = false;
  if (i < e && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';
  const stringEx word = text.slice(i, e - i);
  if (IsWord(word, "inf") || IsWord(word, "infinity")) {
    v = neg ? -HUGE_VAL : HUGE_VAL;
  } else if (IsWord(word, "nan")) {
    v = neg ? -std::nan("") : std::nan("");
  } else {
    return false;
  }
  return true;
}

// A FLOAT value's text: a number with "." as its point, as every export
// writes it. A program in a decimal-comma locale wrote "2,5" before the
// exports used the C locale; a text that is such a number whole (one
// comma, no point) reads with its comma as the point, not as 2. White
// space round the text, which a number passes over, is no part of any
// of these forms.
double FloatOfText(const stringEx& raw) {
  const stringEx text = Trimmed(raw);
  size_t end = 0;
  const double v = text.ToDouble(0, npos, &end);
  double special;
  if (end == 0 && NonFiniteOfText(text, special)) return special;
  if (end >= text.size() || text[end] != ',' || text.find('.') != npos ||
      text.find(',', end + 1) != npos)
    return v;
  stringEx pointed(text);
  pointed.get_buffer()[end] = '.';
  const double w = pointed.ToDouble(0, npos, &end);
  return end == pointed.size() ? w : v;
}

// A text of the stored form, converted, then '~'-decoded; kept tells
// whether it came in as it is.
stringEx Decoded(const stringEx& utf8, const ESC_ENTRY<stringEx>* table, bool& kept) {
  stringEx s;
  kept = IMPL::StoredToSys(utf8, s);
  s.ExpandEscapes('~', table, false, false);
  return s;
}

// The marks of a value's texts, in a record of their own (none when there
// is no such value).
CFakeRegistry::ValueRec RecordOf(const CFakeRegistry& key, const stringEx& name) {
  CFakeRegistry::KeyNode* n = key._Node("CFakeRegistry::Export");
  IMPL::NodeLock l(n);
  CFakeRegistry::ValueRec r;
  auto it = n->m_mapValues.find(name);
  if (it != n->m_mapValues.end()) r.m_vecKept = it->second.m_vecKept;
  return r;
}

// Whether the subkey entry name of key came in as it is.
bool SubkeyKept(const CFakeRegistry& key, const stringEx& name) {
  CFakeRegistry::KeyNode* n = key._Node("CFakeRegistry::Export");
  IMPL::NodeLock l(n);
  return n->m_setKeptSubkeys.count(name) != 0;
}

// A text for the stored form: '~'-encoded, then converted unless it came
// in as it is ('~'-encoding touches only ASCII).
stringEx Encoded(const stringEx& text, const ESC_ENTRY<stringEx>* table, bool kept) {
  stringEx s(text);
  s.EncodeEscapes('~', table, true);
  return kept ? s : SysToUtf8(s);
}

// The names of a key path of the stored form, split in UTF-8 (where the
// separator's byte is never part of a character, as it may be in BIG5, GBK
// or Shift_JIS) and then converted and decoded one by one.
std::vector<IMPL::KeyName> StoredPath(const stringEx& utf8, const ESC_ENTRY<stringEx>* table) {
  std::vector<stringEx> parts;
  IMPL::SplitKeyPath(utf8, parts, "CFakeRegistry::CreateSubkey");
  std::vector<IMPL::KeyName> names;
  for (const stringEx& part : parts) {
    IMPL::KeyName k;
    k.name = Decoded(part, table, k.kept);
    names.push_back(k);
  }
  return names;
}

// Writes one imported value; text is the value text as the form prepared it.
void WriteImported(CFakeRegistry& key, const stringEx& name, bool nameKept, int type,
                   const stringEx& text, const ESC_ENTRY<stringEx>* strTable) {
  // the texts to mark as come in as they are (0 the name, 1 + i the data's
  // i-th); a value that was there keeps its own name and mark
  std::vector<size_t> kept;
  if (nameKept && !key.ValueExists(name)) kept.push_back(0);
  switch (type) {
    case T_STRING:
    case T_EXP_STR: {
      bool asIs;
      const stringEx s = Decoded(text, strTable, asIs);
      key.WriteValue(name, s, type == T_EXP_STR);
      if (asIs) kept.push_back(1);
      break;
    }
    case T_BLOB: {
      byteEx b;
      b.FromHexString(text, " ");
      key.WriteRawValue(name, b, T_BLOB);
      break;
    }
    case T_DWORD: {
      uint32_t v = uint32_t(text.ToUInt64(0, npos, -1));
      key.WriteBinValue(name, &v, 4, T_DWORD);
      break;
    }
    case T_QWORD: {
      uint64_t v = StrToUInt64(text, -1);
      key.WriteBinValue(name, &v, 8, T_QWORD);
      break;
    }
    case T_FLOAT8: {
      double v = FloatOfText(text);
      key.WriteBinValue(name, &v, 8, T_FLOAT8);
      break;
    }
    case T_BOOL: {
      int c = text.empty() ? 0 : AsciiToLower(text[0]);
      unsigned char v = (c == 'y' || c == 't') ? 1 : 0;
      key.WriteBinValue(name, &v, 1, T_BOOL);
      break;
    }
    case T_STRING_SET: {
      // ISXF Int32 count, then one String per entry. The count comes from
      // the text: entries are taken only as they are read, so a count past
      // the data fails at its end.
      byteEx b;
      b.FromHexString(text, "");
      CByteIO io(&b, 0);
      CISXFReader<CByteIO> r(&io, g_i64Min);
      uint32_t count = uint32_t(r.GetInt32());
      RegStringList list;
      for (uint32_t i = 0; i < count; ++i) {
        stringEx s;
        if (IMPL::StoredToSys(r.GetString(), s)) kept.push_back(1 + list.size());
        list.push_back(s);
      }
      key.WriteValue(name, list);
      break;
    }
  }
  if (kept.empty()) return;
  CFakeRegistry::KeyNode* n = key._Node("CFakeRegistry::Import");
  IMPL::NodeLock l(n);
  auto it = n->m_mapValues.find(name);
  if (it == n->m_mapValues.end()) return;
  for (size_t i : kept) IMPL::SetKept(it->second, i);
}

// The value text of a stored value for both export forms; false for types
// without a word.
bool ExportText(const CFakeRegistry& key, const stringEx& name, uint32_t type,
                const CFakeRegistry::ValueRec& rec, const ESC_ENTRY<stringEx>* strTable,
                stringEx& out) {
  out.clear();
  switch (type) {
    case T_STRING:
    case T_EXP_STR: {
      stringEx s;
      key.ReadValue(name, s, false);
      out = Encoded(s, strTable, IMPL::KeptAt(rec, 1));
      return true;
    }
    case T_BLOB: {
      byteEx b;
      key.ReadValue(name, b);
      out = b.ToHexString(" ", true);
      return true;
    }
    case T_DWORD: {
      uint32_t v = 0;
      key.ReadValue(name, v);
      out.AppendUInt(v, 10);
      return true;
    }
    case T_QWORD: {
      uint64_t v = 0;
      key.ReadValue(name, v);
      UInt64ToStrTo(v, out, 10);
      return true;
    }
    case T_STRING_SET: {
      RegStringList list;
      key.ReadValue(name, list);
      byteEx buf;
      CByteIO io(&buf, 0);
      CISXFWriter<CByteIO> w(&io, g_i64Min);
      w.PutInt32(int32_t(uint32_t(list.size())));
      size_t i = 0;
      for (auto& s : list) w.PutString(IMPL::SysToStored(s, IMPL::KeptAt(rec, 1 + i++)));
      out = buf.ToHexString("", true);
      return true;
    }
    case T_FLOAT8: {
      double v = 0;
      key.ReadValueEx(name, v);
      // In the C locale: a point whatever the program's locale.
      char buf[32];
      StrSnprintfC(buf, sizeof buf, "%g", v);
      out = buf;
      return true;
    }
    case T_BOOL: {
      bool v = false;
      key.ReadValueEx(name, v);
      out = v ? "yes" : "no";
      return true;
    }
  }
  return false;
}

// The direct subkey stored under exactly this name (a name holding the
// path separator is not read as a path).
CFakeRegistry ChildByName(const CFakeRegistry& key, const stringEx& name) {
  CFakeRegistry::KeyNode* n = key._Node("CFakeRegistry::ObtainSubkey");
  IMPL::NodeLock l(n);
  auto it = n->m_mapSubkeys.find(name);
  if (it == n->m_mapSubkeys.end()) throw IMPL::MissingSubkey(name, name);
  return it->second;
}

// A child's path: its escaped name below the exported key, else the
// parent's path, the separator and the name (the parent's may be empty: a
// subkey named by the empty string).
stringEx ChildPath(const stringEx& p, bool parentIsTop, const stringEx& escaped) {
  if (parentIsTop) return escaped;
  stringEx c;
  c.reserve(p.size() + 1 + escaped.size());
  c.append(p).append(g_strRegPathSep).append(escaped);
  return c;
}

// A sink that takes part of a piece is asked for the rest; one that takes
// nothing fails.
void Put(TDataSink& sink, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n) {
    uint64_t w = std::min<uint64_t>(sink.Write(c, n), n);
    // numbered as the ISXF writer numbers a sink that takes nothing
    if (w == 0) throw ioExp(CExpMsg("CFakeRegistry::ExportIni", "data sink took no more bytes")
                                .AddU("bytes left", n)
                                .Str(),
                            kIsxfErrShort);
    c += w;
    n -= size_t(w);
  }
}
void Put(TDataSink& sink, const stringEx& s) { Put(sink, s.data(), s.size()); }
void Put(TDataSink& sink, const char* s) { Put(sink, s, strlen(s)); }

// One key of the INI text: its section line (not for the exported key
// itself) and its values.
void ExportIniKey(const CFakeRegistry& key, TDataSink& sink, const stringEx& lineEnd,
                  const stringEx& p) {
  if (!p.empty()) {
    Put(sink, lineEnd);
    Put(sink, "[");
    Put(sink, p);
    Put(sink, "]");
    Put(sink, lineEnd);
  }
  CFakeRegistry::ValueCursor vc;
  stringEx name, text;
  while (key.NextValue(vc, name)) {
    uint32_t type = key.GetValueType(name);
    const CFakeRegistry::ValueRec rec = RecordOf(key, name);
    if (!ExportText(key, name, type, rec, g_iniValueEscTable, text)) continue;
    Put(sink, Encoded(name, g_iniNameEscTable, IMPL::KeptAt(rec, 0)));
    Put(sink, ":");
    Put(sink, kTypeWords[type]);
    Put(sink, "=");
    Put(sink, text);
    Put(sink, lineEnd);
  }
}

void ExportCsvKey(const CFakeRegistry& key, CCsvWriter& writer, const stringEx& p) {
  std::vector<stringEx> row(4);
  if (!p.empty()) {
    row[0] = p;
    row[2] = "KEY";
    writer.AppendRow(row);
  }
  CFakeRegistry::ValueCursor vc;
  stringEx name, text;
  while (key.NextValue(vc, name)) {
    uint32_t type = key.GetValueType(name);
    const CFakeRegistry::ValueRec rec = RecordOf(key, name);
    if (!ExportText(key, name, type, rec, g_csvEscTable, text)) continue;
    row[1] = Encoded(name, g_csvEscTable, IMPL::KeptAt(rec, 0));
    row[2] = kTypeWords[type];
    row[3] = text;
    writer.AppendRow(row);
  }
}

// Depth first with an explicit stack: each key, then its subkeys in order,
// their paths in the stored form, each name escaped with table and
// converted on its own. A key met again on its own branch is a cycle; a
// branch deeper than the limit is refused.
template <class F>
void ExportTree(const CFakeRegistry& root, bool recursive, const ESC_ENTRY<stringEx>* table,
                const char* where, F emit) {
  struct Frame {
    CFakeRegistry key;
    CFakeRegistry::SubkeyCursor sc;
    stringEx path;
  };
  std::vector<Frame> stack;
  emit(root, stringEx());
  if (!recursive) return;
  stack.push_back(Frame{root, CFakeRegistry::SubkeyCursor(), stringEx()});
  stringEx name;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (!f.key.NextSubkey(f.sc, name)) {
      stack.pop_back();
      continue;
    }
    const stringEx esc = Encoded(name, table, SubkeyKept(f.key, name));
    CFakeRegistry child = ChildByName(f.key, name);
    for (const Frame& g : stack)
      if (g.key._NodePtr() == child._NodePtr()) throw IMPL::Cycle(where);
    if (stack.size() > kRegMaxPathDepth) throw IMPL::TooDeep(where, "key tree too deep");
    stringEx p = ChildPath(f.path, stack.size() == 1, esc);
    // an empty last name gets a closing separator: the path read back
    // would name its parent without it
    stringEx shown(p);
    if (name.empty()) shown.append(g_strRegPathSep);
    emit(child, shown);
    stack.push_back(Frame{child, CFakeRegistry::SubkeyCursor(), p});
  }
}

void ExportIniWorker(const CFakeRegistry& key, TDataSink& sink, const stringEx& lineEnd,
                     bool recursive, const stringEx&) {
  if (lineEnd.empty()) return;
  ExportTree(key, recursive, g_iniNameEscTable, "CFakeRegistry::ExportIni",
             [&](const CFakeRegistry& k, const stringEx& p) { ExportIniKey(k, sink, lineEnd, p); });
}

void ExportCsvWorker(const CFakeRegistry& key, CCsvWriter& writer, bool recursive,
                     const stringEx&) {
  ExportTree(key, recursive, g_csvEscTable, "CFakeRegistry::ExportCsv",
             [&](const CFakeRegistry& k, const stringEx& p) { ExportCsvKey(k, writer, p); });
}

// One line of the INI text; true when the source has ended. A source that
// delivers nothing while it claims more is taken as ended.
bool ReadLine(TDataSource& source, const stringEx& sep, stringEx& line) {
  line.clear();
  while (!source.IsEof()) {
    char c;
    if (source.Read(&c, 1) != 1) return true;
    line.push_back(c);
    if (line.size() >= sep.size() &&
        memcmp(line.data() + line.size() - sep.size(), sep.data(), sep.size()) == 0) {
      line.erase(line.size() - sep.size());
      return false;
    }
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// INI
// ---------------------------------------------------------------------------
void CFakeRegistry::ImportIni(TDataSource& source, bool subkeys, bool overwrite,
                              const stringEx& lineSep) VN_THROWS(regExp) {
  KeyNode* n = _Node("CFakeRegistry::ImportIni");
  IMPL::NodeLock l(n);
  if (lineSep.empty()) return;
  try {
    _ImportIniWorker(source, subkeys, overwrite, lineSep);
  } catch (regExp&) {
    throw;
  } catch (vnExp& e) {
    throw regExp(CExpMsg("CFakeRegistry::ImportIni", "failed import from ini").Nested(e).Str(),
                 kRegErrImport);
  }
}

void CFakeRegistry::_ImportIniWorker(TDataSource& source, bool subkeys, bool overwrite,
                                     const stringEx& lineSep) {
  std::vector<IMPL::KeyName> section;
  stringEx line;
  for (;;) {
    bool ended = ReadLine(source, lineSep, line);
    if (ended && line.empty()) return;
    line.TrimLeft();
    line.TrimRight();
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      size_t close = line.find(']', 1);
      const stringEx path = close == npos ? stringEx() : line.substr(1, close - 1);
      if (!subkeys && !path.empty()) return;
      section = StoredPath(path, g_iniNameEscTable);
      if (!section.empty()) IMPL::CreateAt(m_pNode, section, "CFakeRegistry::CreateSubkey");
      continue;
    }
    size_t eq = line.find('=');
    if (eq == npos) continue;
    stringEx namePart = Trimmed(line.substr(0, eq));
    stringEx value = Trimmed(line.substr(eq + 1));
    stringEx word("STRING");
    size_t colon = namePart.find(':');
    if (colon != npos && namePart.find(':', colon + 1) == npos) {
      word = Trimmed(namePart.substr(colon + 1));
      namePart.erase(colon);
    }
    int type = TypeOfWord(word);
    if (type < 0) continue;
    bool kept;
    stringEx name = Decoded(Trimmed(namePart), g_iniNameEscTable, kept);
    if (!overwrite && IMPL::ValueAt(m_pNode, section, name)) continue;
    if (section.empty()) {
      WriteImported(*this, name, kept, type, value, g_iniValueEscTable);
    } else {
      CFakeRegistry target = IMPL::CreateAt(m_pNode, section, "CFakeRegistry::CreateSubkey");
      WriteImported(target, name, kept, type, value, g_iniValueEscTable);
    }
  }
}

void CFakeRegistry::ExportIni(TDataSink& sink, bool recursive, const stringEx& lineEnd) const
    VN_THROWS(regExp) {
  KeyNode* n = _Node("CFakeRegistry::ExportIni");
  IMPL::NodeLock l(n);
  try {
    ExportIniWorker(*this, sink, lineEnd, recursive, g_emptyStringEx);
  } catch (regExp&) {
    throw;
  } catch (vnExp& e) {
    throw regExp(CExpMsg("CFakeRegistry::ExportIni", "failed export to ini").Nested(e).Str(),
                 kRegErrExport);
  }
}

// ---------------------------------------------------------------------------
// CSV
// ---------------------------------------------------------------------------
void CFakeRegistry::ImportCsv(CCsvParser& parser, bool subkeys, bool overwrite) VN_THROWS(regExp) {
  KeyNode* n = _Node("CFakeRegistry::ImportCsv");
  IMPL::NodeLock l(n);
  try {
    _ImportCsvWorker(parser, subkeys, overwrite);
  } catch (regExp&) {
    throw;
  } catch (vnExp& e) {
    throw regExp(CExpMsg("CFakeRegistry::ImportCsv", "failed import from csv").Nested(e).Str(),
                 kRegErrImport);
  }
}

void CFakeRegistry::_ImportCsvWorker(CCsvParser& parser, bool subkeys, bool overwrite) {
  std::vector<stringEx> row;
  while (parser.GetNextRow(row)) {
    if (row.size() != 4) continue;
    if (!subkeys && !row[0].empty()) continue;
    const std::vector<IMPL::KeyName> path = StoredPath(row[0], g_csvEscTable);
    bool kept;
    stringEx name = Decoded(row[1], g_csvEscTable, kept);
    const stringEx word = Trimmed(row[2]);
    if (IsWord(word, "KEY")) {
      if (!path.empty()) IMPL::CreateAt(m_pNode, path, "CFakeRegistry::CreateSubkey");
      continue;
    }
    int type = TypeOfWord(word);
    if (type < 0) continue;
    if (!overwrite && IMPL::ValueAt(m_pNode, path, name)) continue;
    stringEx text(row[3]);
    if (type == int(T_BLOB)) {
      text.TrimLeft();
      text.TrimRight();
    } else if (type == int(T_BOOL)) {
      text.TrimLeft();
    }
    if (path.empty()) {
      WriteImported(*this, name, kept, type, text, g_csvEscTable);
    } else {
      CFakeRegistry target = IMPL::CreateAt(m_pNode, path, "CFakeRegistry::CreateSubkey");
      WriteImported(target, name, kept, type, text, g_csvEscTable);
    }
  }
}

void CFakeRegistry::ExportCsv(CCsvWriter& writer, bool recursive) const VN_THROWS(regExp) {
  KeyNode* n = _Node("CFakeRegistry::ExportCsv");
  IMPL::NodeLock l(n);
  try {
    ExportCsvWorker(*this, writer, recursive, g_emptyStringEx);
  } catch (regExp&) {
    throw;
  } catch (vnExp& e) {
    throw regExp(CExpMsg("CFakeRegistry::ExportCsv", "failed export to csv").Nested(e).Str(),
                 kRegErrExport);
  }
}

}  // namespace Vorn
