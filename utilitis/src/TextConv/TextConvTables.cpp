// The encoding table (95 names with code pages, descriptions and the
// right-to-left flag) and the 18 charset groups of compatible conversions.
#include "TextConv/TextConv.h"
#include "TextConv/TextConv_impl.h"

#include <stdio.h>

namespace Vorn {

namespace IMPL {

namespace {
// Folds only the ASCII letters A–Z to lower case. Every other byte is returned as a signed char,
// so bytes of 0x80 and above compare below all ASCII.
inline int FoldAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : static_cast<signed char>(c);
}
}  // namespace

// Compares case-insensitively over the common length, returning the first difference of folded
// bytes. When one name is a prefix of the other, the shorter sorts first, so "utf-16" comes before
// "UTF-16BE" and "Ascii" equals "ASCII".
int CompareEncName(const stringEx& a, const stringEx& b) VN_NOTHROW {
  const char* pa = a.c_str();
  const char* pb = b.c_str();
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    int d = FoldAscii(pa[i]) - FoldAscii(pb[i]);
    if (d) return d;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// b must be NUL-terminated. A length mismatch returns false before any byte is compared.
bool EqualsEncName(const stringEx& a, const char* b) VN_NOTHROW {
  size_t n = strlen(b);
  if (a.size() != n) return false;
  const char* pa = a.c_str();
  for (size_t i = 0; i < n; ++i)
    if (FoldAscii(pa[i]) != FoldAscii(b[i])) return false;
  return true;
}

// Any name whose first two bytes fold to "cp" counts, so "Cp1252" matches, and so do "CP" alone
// and "cpx". For those last two, CPNumber returns 0.
bool StartsWithCP(const stringEx& name) VN_NOTHROW {
  return name.size() >= 2 && FoldAscii(name[0]) == 'c' && FoldAscii(name[1]) == 'p';
}

}  // namespace IMPL

namespace {

// The number after "CP": leading blanks skipped, one sign, decimal digits up
// to the first other character, clamped to 64 bits, cut to the low 32.
uint32_t CPNumber(const stringEx& name) {
  // Parsing starts just past the two "CP" bytes; StartsWithCP is what guarantees they are there.
  const char* p = name.c_str() + 2;
  const char* e = name.c_str() + name.size();
  while (p < e && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\r' || *p == '\0')) ++p;
  bool neg = false;
  if (p < e && (*p == '+' || *p == '-')) neg = (*p++ == '-');
  uint64_t v = 0;
  bool over = false;
  for (; p < e && *p >= '0' && *p <= '9'; ++p) {
    if (!over) {
      v = v * 10 + uint64_t(*p - '0');
      // Once v passes 2^63 the flag stops accumulation, and the remaining digits are read past
      // without being added.
      if (v > uint64_t(INT64_MAX) + 1) over = true;
    }
  }
  int64_t r;
  if (neg)
    r = over || v > uint64_t(INT64_MAX) ? INT64_MIN : -int64_t(v);
  else
    r = over || v > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(v);
  // For example, "CP1252" gives 1252 and "CP -1" gives -1, which is cut to 4294967295. A name with
  // no digits, such as "CPx", gives 0.
  return static_cast<uint32_t>(static_cast<uint64_t>(r));
}

// The 16-byte buffer holds "CP", up to ten digits of a uint32_t and the terminator. For example,
// 874 becomes "CP874".
stringEx CPName(uint32_t cp) {
  char buf[16];
  snprintf(buf, sizeof(buf), "CP%u", cp);
  return stringEx(buf);
}

// Code pages that the C library's iconv knows by another name than "CP" and
// the number, each checked byte for byte against the code page. Its MAC-IS
// is no Mac Icelandic (it lacks Y-acute and eth); the Mac names marked
// unsupported have no converter in iconv or ICU under any name.
const struct {
  uint32_t cp;
  const char* name;
} kIConvNames[] = {{10017, "MACUKRAINIAN"}};

// Names of the table that the converters know only by another name, which
// serves them better than their code page would. The dated editions of
// Big5-HKSCS: each edition only added codes, and the undated converter's
// table holds them all; their code page, 950, would read them as plain Big5.
const struct {
  const char* name;
  const char* served;
} kServedAs[] = {{"BIG5-HKSCS:1999", "BIG5-HKSCS"},
                 {"BIG5-HKSCS:2001", "BIG5-HKSCS"},
                 {"BIG5-HKSCS:2004", "BIG5-HKSCS"}};

// One row per table name: its code page, its description, and whether its script runs right to
// left.
struct EncRow {
  const char* name;
  uint32_t cp;
  const char* desc;
  bool rtl;
};

// Several names share a code page; for example, UCS-2, UCS-2LE, UTF-16 and UTF-16LE all carry
// 1200. The reverse lookup in CPToEnc therefore returns only one name per code page.
const EncRow kEncRows[] = {
    {"ANSI-Arabic", 1256, "Arabic - ANSI", true},
    {"ANSI-Baltic", 1257, "Baltic - ANSI", false},
    {"ANSI-CentralEuropean", 1250, "Central European - ANSI", false},
    {"ANSI-Cyrillic", 1251, "Cyrillic - ANSI", false},
    {"ANSI-Greek", 1253, "Greek - ANSI", false},
    {"ANSI-Hebrew", 1255, "Hebrew - ANSI", true},
    {"ANSI-LatinI", 1252, "Latin I - ANSI", false},
    {"ANSI-Thai", 874, "Thai - ANSI", false},
    {"ANSI-Turkish", 1254, "Turkish - ANSI", false},
    {"ANSI_x3.4-1968", 20127, "English - ASCII (x3.4-1968)", false},
    {"ARMSCII-8", 1254, "Armenian - ARMSCII", false},
    {"ASCII", 437, "English - ASCII (DOS OEM)", false},
    {"BIG5", 950, "Traditional Chinese - BIG5", false},
    {"BIG5-HKSCS", 950, "Traditional Chinese - BIG5-HKSCS", false},
    {"BIG5-HKSCS:1999", 950, "Traditional Chinese - BIG5-HKSCS:1999", false},
    {"BIG5-HKSCS:2001", 950, "Traditional Chinese - BIG5-HKSCS:2001", false},
    {"BIG5-HKSCS:2004", 950, "Traditional Chinese - BIG5-HKSCS:2004", false},
    {"C", 20127, "English - C Default", false},
    {"EUC-CN", 51936, "Simplified Chinese - EUC", false},
    {"EUC-JP", 51932, "Japanese - EUC", false},
    {"EUC-KR", 51949, "Korean - EUC", false},
    {"EUC-TW", 51950, "Traditional Chinese - EUC", false},
    {"GB18030", 54936, "Simplified Chinese - GB18030", false},
    {"GB2312", 20936, "Simplified Chinese - GB2312", false},
    {"GBK", 936, "Simplified Chinese - GBK", false},
    {"HZ", 52936, "Simplified Chinese - HZ-GB2312", false},
    {"ISO-2022-CN", 50227, "Simplified Chinese - ISO-2022-CN", false},
    {"ISO-2022-CN-EXT", 50227, "Simplified Chinese - ISO-2022-CN-EXT", false},
    {"ISO-2022-JP", 50220, "Japanese - ISO-2022-JP", false},
    {"ISO-2022-JP-1", 50221, "Japanese - ISO-2022-JP-1", false},
    {"ISO-2022-JP-2", 50222, "Japanese - ISO-2022-JP-2", false},
    {"ISO-2022-KR", 50225, "Korean - ISO-2022-KR", false},
    {"ISO-646", 20127, "English - ASCII (ISO-646)", false},
    {"ISO-8859-1", 28591, "Latin 1 (West European) - ISO-8859-1", false},
    {"ISO-8859-10", 28594, "Latin 6 (Nordic) - ISO-8859-10", false},
    {"ISO-8859-11", 874, "Thai - ISO-8859-11", false},
    {"ISO-8859-13", 28603, "Latin 7 (Baltic Rim) - ISO-8859-13", false},
    {"ISO-8859-14", 28591, "Latin 8 (Celtic) - ISO-8859-14", false},
    {"ISO-8859-15", 28605, "Latin 9 (West European) - ISO-8859-15", false},
    {"ISO-8859-2", 28592, "Latin 2 (Central and East European) - ISO-8859-2", false},
    {"ISO-8859-3", 28593, "Latin 3 (South European) - ISO-8859-3", false},
    {"ISO-8859-4", 28594, "Latin 4 (North European / Baltic) - ISO-8859-4", false},
    {"ISO-8859-5", 28595, "Cyrillic - ISO-8859-5", false},
    {"ISO-8859-6", 28596, "Arabic - ISO-8859-6", true},
    {"ISO-8859-7", 28597, "Greek - ISO-8859-7", false},
    {"ISO-8859-8", 28598, "Hebrew - ISO-8859-8", true},
    {"ISO-8859-9", 28599, "Latin 5 (Turkish) - ISO-8859-9", false},
    {"JOHAB", 1361, "Korean - Johab", false},
    {"KOI8", 20866, "Russian - KOI8-R", false},
    {"KOI8-R", 20866, "Russian - KOI8-R", false},
    {"KOI8-U", 21866, "Ukrainian - KOI8-U", false},
    {"KSC", 949, "Korean - Unified Hangeul Code", false},
    {"MacArabic", 10004, "Arabic - MAC (unsupported here)", true},
    {"MacCentralEurope", 10029, "Central Europe - MAC", false},
    {"MacCroatian", 10082, "Croatian - MAC (unsupported here)", false},
    {"MacCyrillic", 10007, "Cyrillic - MAC", false},
    {"MacGreek", 10006, "Greek - MAC", false},
    {"MacHebrew", 10005, "Hebrew - MAC (unsupported here)", true},
    {"MacIceland", 10079, "Iceland - MAC (unsupported here)", false},
    {"Macintosh", 10029, "Macintosh - MAC", false},
    {"MacRoman", 10000, "Roman - MAC", false},
    {"MacRomania", 10010, "Romania - MAC (unsupported here)", false},
    {"MacThai", 10021, "Thai - MAC (unsupported here)", false},
    {"MacTurkish", 10081, "Turkish - MAC", false},
    {"MacUkraine", 10017, "Ukraine - MAC", false},
    {"OEM-Arabic", 864, "Arabic - OEM", true},
    {"OEM-Baltic", 775, "Baltic - OEM", false},
    {"OEM-CanadianFrench", 863, "Canadian French - OEM", false},
    {"OEM-Cyrillic", 855, "Cyrillic (primarily Russian) - OEM", false},
    {"OEM-Greek", 737, "Greek (formerly 437G) - OEM", false},
    {"OEM-Hebrew", 862, "Hebrew - OEM", true},
    {"OEM-Icelandic", 861, "Icelandic - OEM", false},
    {"OEM-LatinI", 850, "Latin 1 (West European) - OEM", false},
    {"OEM-LatinII", 852, "Latin 2 (Central and East European) - OEM", false},
    {"OEM-ModernGreek", 869, "Modern Greek - OEM", false},
    {"OEM-MultilingualLatinI", 850, "Multilingual Latin 1 - OEM", false},
    {"OEM-MultlingualLatinI+EuroSymbol", 858, "Multlingual Latin I + Euro symbol - OEM", false},
    {"OEM-Nordic", 865, "Nordic - OEM", false},
    {"OEM-Portuguese", 860, "Portuguese - OEM", false},
    {"OEM-Russian", 866, "Russian - OEM", false},
    {"OEM-Turkish", 857, "Turkish - OEM", false},
    {"SHIFT_JIS", 932, "Japanese - SHIFT-JIS", false},
    {"TCVN", 1258, "Vietnamese - TCVN", false},
    {"TIS-620", 874, "Thai - TIS-620", false},
    {"UCS-2", 1200, "Unicode - UCS-2", false},
    {"UCS-2BE", 1201, "Unicode - UCS-2 Big-Endian", false},
    {"UCS-2LE", 1200, "Unicode - UCS-2 Little-Endian (BMP of ISO 10646)", false},
    {"UHC", 949, "Korean - Unified Hangeul Code", false},
    {"US-ASCII", 437, "English - US-ASCII", false},
    {"UTF-16", 1200, "Unicode - UTF-16", false},
    {"UTF-16BE", 1201, "Unicode - UTF-16 Big-Endian", false},
    {"UTF-16LE", 1200, "Unicode - UTF-16 Little-Endian", false},
    {"UTF-7", 65000, "Unicode - UTF-7", false},
    {"UTF-8", 65001, "Unicode - UTF-8", false},
    {"VISCII", 1258, "Vietnamese - VISCII", false},
};

void BuildEncTable(EncTable& table) {
  for (const EncRow& r : kEncRows) {
    // operator[] inserts the name or reuses an existing entry, so a repeated name would keep the
    // fields of its last row.
    EncInfo& e = table[stringEx::attach(r.name)];
    e.nCodePage = r.cp;
    e.strDescription = stringEx::attach(r.desc);
    e.bRightToLeft = r.rtl;
  }
}

// Names of a set, separated by blanks.
struct GroupRow {
  const char* name;
  bool symmetric;
  const char* from;
  const char* to;
};

// Group order matters, because IsCompatibleEnc reports the first group that matches. For example,
// ISO-8859-1 to UTF-8 is reported as "Unicode Charset", even where a later group might also cover
// the pair.
const GroupRow kGroupRows[] = {
    {"Unicode Charset", false,
     "",
     "GB18030 UCS-2 UCS-2BE UCS-2LE UTF-16 UTF-16BE UTF-16LE UTF-7 UTF-8"},
    {"Standard English", false,
     "ANSI_x3.4-1968 ASCII C ISO-646 US-ASCII",
     ""},
    {"West European", true,
     "ANSI-LatinI ISO-8859-1 ISO-8859-14 ISO-8859-15 ISO-8859-9 MacIceland "
     "MacRoman OEM-CanadianFrench OEM-Icelandic OEM-LatinI "
     "OEM-MultilingualLatinI OEM-MultlingualLatinI+EuroSymbol OEM-Portuguese",
     ""},
    {"Central and East European", true,
     "ANSI-CentralEuropean ISO-8859-2 MacCentralEurope MacCroatian "
     "MacRomania OEM-LatinII",
     ""},
    {"South European", true,
     "ANSI-Turkish ARMSCII-8 ISO-8859-3 ISO-8859-9 MacTurkish OEM-Turkish",
     ""},
    {"North European", true,
     "ANSI-Baltic ISO-8859-10 ISO-8859-13 ISO-8859-4 OEM-Baltic OEM-Nordic",
     ""},
    {"Cyrillic", true,
     "ISO-8859-5 KOI8 KOI8-R KOI8-U MacCyrillic MacUkraine OEM-Cyrillic "
     "OEM-Russian",
     ""},
    {"Greek", true,
     "ANSI-Greek ISO-8859-7 MacGreek OEM-Greek OEM-ModernGreek",
     ""},
    {"Arabic", true,
     "ANSI-Arabic ISO-8859-6 MacArabic OEM-Arabic",
     ""},
    {"Hebrew", true,
     "ANSI-Hebrew ISO-8859-8 MacHebrew OEM-Hebrew",
     ""},
    {"Simplified Chinese", true,
     "EUC-CN GB18030 GB2312 GBK HZ ISO-2022-CN ISO-2022-CN-EXT",
     ""},
    {"Traditional Chinese", true,
     "BIG5 BIG5-HKSCS BIG5-HKSCS:1999 BIG5-HKSCS:2001 BIG5-HKSCS:2004 EUC-TW",
     ""},
    {"Korean", true,
     "EUC-KR ISO-2022-KR JOHAB KSC UHC",
     ""},
    {"Japanese", true,
     "EUC-JP ISO-2022-JP ISO-2022-JP-1 ISO-2022-JP-2 SHIFT_JIS",
     ""},
    {"Thai", true,
     "ANSI-Thai MacThai TIS-620",
     ""},
    {"Vietnamese", true,
     "TCVN VISCII",
     ""},
    {"GB Special", false,
     "ANSI-Greek EUC-CN EUC-JP GB2312 ISO-2022-JP ISO-2022-JP-1 "
     "ISO-2022-JP-2 ISO-8859-1 ISO-8859-5 ISO-8859-7 KOI8 KOI8-R KOI8-U "
     "MacCyrillic MacGreek MacUkraine OEM-Cyrillic OEM-Greek OEM-ModernGreek "
     "OEM-Russian SHIFT_JIS",
     "GB18030 GB2312 GBK"},
    {"CJK Charset", false,
     "BIG5 BIG5-HKSCS BIG5-HKSCS:1999 BIG5-HKSCS:2001 BIG5-HKSCS:2004 EUC-CN "
     "EUC-KR EUC-TW GB18030 GB2312 GBK HZ ISO-2022-CN ISO-2022-CN-EXT "
     "ISO-2022-KR JOHAB KSC UHC",
     "GB18030 GBK"},
};

// Splits the list at single blanks and adds each slice as a name. An empty list adds nothing, and
// duplicate names collapse in the set.
void AddNames(EncNameSet& set, const char* list) {
  const char* p = list;
  while (*p) {
    const char* e = strchr(p, ' ');
    size_t n = e ? size_t(e - p) : strlen(p);
    set.insert(stringEx::attach_n(p, n));
    p += n;
    // Steps over the blank. At the end of the list p rests on the terminator, which ends the loop.
    if (*p) ++p;
  }
}

void BuildCharsetGroups(CharsetGroups& groups) {
  // Reserves room for all 18 rows, so the push_back calls below never reallocate.
  groups.reserve(sizeof(kGroupRows) / sizeof(kGroupRows[0]));
  for (const GroupRow& r : kGroupRows) {
    CharsetGroup g;
    g.strName = stringEx::attach(r.name);
    g.bSymmetric = r.symmetric;
    AddNames(g.setFrom, r.from);
    AddNames(g.setTo, r.to);
    groups.push_back(g);
  }
}

// Built once under the library-wide lock and published only when complete.
template <class T>
const T& GetLazyTable(IMPL::LazyOwned<T>& holder, void (*build)(T&)) {
  // The fast path reads the holder without the lock. It relies on Publish making the table visible
  // only once it is fully built.
  T* p = holder.Get();
  if (p) return *p;
  CAutoLock<FAST_PCLOCK> guard(g_lockGlobalInit());
  // Reads again under the lock, because another thread may have built and published the table
  // while this one was waiting.
  p = holder.Get();
  if (!p) {
    T* t = new T;
    try {
      build(*t);
    } catch (...) {
      delete t;
      throw;
    }
    holder.Publish(t);
    p = t;
  }
  return *p;
}

}  // namespace

// For example, 10017 gives "MACUKRAINIAN" and 1252 gives "CP1252".
stringEx IMPL::IConvCPName(uint32_t cp) {
  for (const auto& n : kIConvNames)
    if (n.cp == cp) return stringEx::attach(n.name);
  return CPName(cp);
}

// Matching is case-insensitive. For example, "big5-hkscs:2001" gives "BIG5-HKSCS", while "BIG5"
// gives null.
const char* IMPL::ServedAs(const stringEx& name) VN_NOTHROW {
  for (const auto& n : kServedAs)
    if (IMPL::EqualsEncName(name, n.name)) return n.served;
  return nullptr;
}

// ---- encoding table ---------------------------------------------------------------

const EncTable& TTextConv::GetEncTable() {
  // Building is left to GetLazyTable, so that concurrent first callers build the table only once.
  static IMPL::LazyOwned<EncTable> s_table;
  return GetLazyTable(s_table, &BuildEncTable);
}

// A null cursor starts the walk, and each call yields one row and advances. After the last row the
// call returns false, frees the cursor and clears name and info, so passing the same cursor again
// starts over from the beginning.
bool TTextConv::EnumEncInfo(EncTableCursor& cursor, stringEx& name, EncInfo& info) {
  const EncTable& table = GetEncTable();
  if (!cursor) {
    EncTablePos* pos = new EncTablePos;
    pos->it = table.begin();
    cursor.reset(pos);
  }
  if (cursor->it != table.end()) {
    name = cursor->it->first;
    info = cursor->it->second;
    ++cursor->it;
    return true;
  }
  cursor.reset();
  name.clear();
  info = EncInfo();
  return false;
}

// A linear search that returns the first name, in table order, that carries the code page. A code
// page with no row comes back as "CP" plus its number; for example, 12345 gives "CP12345".
stringEx TTextConv::CPToEnc(uint32_t codePage) {
  for (const auto& row : GetEncTable())
    if (row.second.nCodePage == codePage) return row.first;
  return CPName(codePage);
}

uint32_t TTextConv::EncToCP(const stringEx& encoding) VN_THROWS(tconvExp, std::bad_alloc) {
  // A "CP" name never reaches the table: "cp1252" gives 1252, even for a number no row carries.
  if (IMPL::StartsWithCP(encoding)) return CPNumber(encoding);
  const EncTable& table = GetEncTable();
  EncTable::const_iterator it = table.find(encoding);
  // Any other name must be a key of the table, or the call throws kTConvErrEncToCP.
  if (it == table.end())
    throw tconvExp(CExpMsg("TTextConv::EncToCP",
                           "can't convert the encoding to codepage\n"
                           "  corresponding mapping doesn't exist")
                       .Add("encoding name", encoding)
                       .Str(),
                   kTConvErrEncToCP);
  return it->second.nCodePage;
}

// encoding is both input and output, and the returned reference points into the shared table.
const EncInfo& TTextConv::GetEncInfo(stringEx& encoding) VN_THROWS(tconvExp, std::bad_alloc) {
  // A "CP" name is replaced by the table name for its code page; for example, "CP65001" becomes
  // "UTF-8". A code page with no row stays in the "CP" form, which the lookup below then fails to
  // find.
  if (IMPL::StartsWithCP(encoding)) encoding = CPToEnc(CPNumber(encoding));
  const EncTable& table = GetEncTable();
  EncTable::const_iterator it = table.find(encoding);
  if (it == table.end())
    throw tconvExp(CExpMsg("TTextConv::GetEncInfo",
                           "can't retrieve the encoding's infomation\n"
                           "  encoding doesn't exist")
                       .Add("encoding name", encoding)
                       .Str(),
                   kTConvErrEncInfo);
  return it->second;
}

// ---- charset groups -----------------------------------------------------------------

const CharsetGroups& TTextConv::GetCharsetGroups() {
  static IMPL::LazyOwned<CharsetGroups> s_groups;
  return GetLazyTable(s_groups, &BuildCharsetGroups);
}

// Uses the same cursor protocol as EnumEncInfo, but walks by index into the group vector.
bool TTextConv::EnumCharsetGroup(CharsetGroupCursor& cursor, CharsetGroup& group) {
  const CharsetGroups& groups = GetCharsetGroups();
  if (!cursor) {
    CharsetGroupPos* pos = new CharsetGroupPos;
    pos->nIndex = 0;
    cursor.reset(pos);
  }
  if (cursor->nIndex < groups.size()) {
    group = groups[cursor->nIndex++];
    return true;
  }
  // At the end, group is emptied field by field, so a caller looping until false is not left
  // holding the last group.
  cursor.reset();
  group.setFrom.clear();
  group.setTo.clear();
  group.bSymmetric = false;
  group.strName.clear();
  return false;
}

bool TTextConv::IsCompatibleEnc(const stringEx& from, const stringEx& to,
                                stringEx* groupName) VN_NOTHROW {
  stringEx src, dst;
  try {
    // A "CP" name is rewritten as its first table name, so that group membership, which lists only
    // table names, can match it.
    src = IMPL::StartsWithCP(from) ? CPToEnc(EncToCP(from)) : from;
    dst = IMPL::StartsWithCP(to) ? CPToEnc(EncToCP(to)) : to;
  } catch (...) {
    return false;
  }
  for (const CharsetGroup& g : GetCharsetGroups()) {
    bool ok;
    // In a symmetric group, both ends must be listed in setFrom; setTo plays no part.
    if (g.bSymmetric)
      ok = g.setFrom.count(src) && g.setFrom.count(dst);
    else
      ok = (g.setFrom.empty() || g.setFrom.count(src)) && (g.setTo.empty() || g.setTo.count(dst));
    if (ok) {
      // Only a match writes groupName. When no group matches, the caller's string is left as it
      // was.
      if (groupName) *groupName = g.strName;
      return true;
    }
  }
  return false;
}

// Each code page is turned into a name and the check is done by name. A code page with no row
// becomes "CP<n>", which no group lists, so that pair is not compatible unless a group has an
// empty set on that side.
bool TTextConv::IsCompatibleCP(uint32_t fromCP, uint32_t toCP, stringEx* groupName) VN_NOTHROW {
  stringEx src, dst;
  try {
    src = CPToEnc(fromCP);
    dst = CPToEnc(toCP);
  } catch (...) {
    return false;
  }
  return IsCompatibleEnc(src, dst, groupName);
}

}  // namespace Vorn
