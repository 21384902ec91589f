/*
 * Turns a program's arguments or one command string into records of raw text, switch name and
 * value, then answers lookups on them. Every fill path builds a complete record vector locally,
 * swaps it into m_records and calls SplitAll. SplitAll clears and refills the name and value of
 * each record from m_nFirst on and recounts m_nSwitches. The three configuration setters rerun
 * SplitAll, so names follow the current prefixes, suffixes and first index. Lookups by name or
 * argument number scan only records at or after m_nFirst, and GetArgumentCount depends on
 * m_nSwitches matching what SplitAll last found.
 */
#include "cmdline/cmdline.h"

#include <cstring>

#include "misc/misc.h"

namespace Vorn {
namespace IMPL {
namespace {

// An empty set matches nothing; memchr compares bytes, so a NUL in the set matches a NUL
// character.
bool InSet(const stringEx& set, char c) {
  return set.size() != 0 && std::memchr(set.data(), c, set.size()) != nullptr;
}

// Sizes are compared first, and two empty strings count as equal without their data being passed
// to memcmp.
bool EqualBytes(const stringEx& a, const stringEx& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// Blanks inside double quotes are coded before the line is cut at blanks;
// the escape unit is NUL itself (a NUL is doubled).
struct ProtectTable {
  // Only the first five entries are filled, each pairing one blank character (value) with its two
  // hex digits (key); the sixth keeps its default state.
  ESC_ENTRY<stringEx> entries[6];
  ProtectTable() {
    const char* codes[5][2] = {{"\t", "09"}, {"\n", "0A"}, {"\v", "0B"}, {"\r", "0D"}, {" ", "20"}};
    for (int i = 0; i < 5; ++i) {
      entries[i].value = stringEx::attach_n(codes[i][0], 1);
      entries[i].key = stringEx::attach_n(codes[i][1], 2);
    }
  }
};

}  // namespace
}  // namespace IMPL

CCmdLineParser::CCmdLineParser(const stringEx& prefixes, const stringEx& suffixes,
                               uint32_t firstIndex)
    : m_strPrefixes(prefixes), m_strSuffixes(suffixes), m_nSwitches(0), m_nFirst(firstIndex) {}

// The line is parsed at once, but ParseLine's result is not kept, so the caller learns of an empty
// or unconverted line only through GetRecordCount.
CCmdLineParser::CCmdLineParser(const stringEx& line, const stringEx& prefixes,
                               const stringEx& suffixes, uint32_t firstIndex)
    : m_strPrefixes(prefixes), m_strSuffixes(suffixes), m_nSwitches(0), m_nFirst(firstIndex) {
  ParseLine(line);
}

bool CCmdLineParser::Parse(int argc, char** argv) {
  // On a bad count or a null array the old records stay as they were.
  if (argc <= 0 || argv == nullptr) return false;
  std::vector<Record> recs(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    // A null entry leaves an empty raw text, so record indexes stay aligned with argv positions.
    if (argv[i]) recs[i].m_strRaw = stringEx(argv[i]);
  }
  // The swap comes only after every entry is taken, which lets the wide forms below fail without
  // touching the old records.
  m_records.swap(recs);
  return SplitAll();
}

bool CCmdLineParser::Parse(int argc, wchar_t** argv) {
  if (argc <= 0 || argv == nullptr) return false;
  std::vector<Record> recs(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    // One argument that does not convert exactly aborts the whole call before the swap.
    if (argv[i] && !IMPL::WCToSysExact(wstringEx(argv[i]), recs[i].m_strRaw)) return false;
  }
  m_records.swap(recs);
  return SplitAll();
}

bool CCmdLineParser::Parse(const std::vector<stringEx>& args) {
  if (args.empty()) return false;
  std::vector<Record> recs(args.size());
  for (size_t i = 0; i < args.size(); ++i) recs[i].m_strRaw = args[i];
  m_records.swap(recs);
  return SplitAll();
}

bool CCmdLineParser::Parse(const std::vector<wstringEx>& args) {
  if (args.empty()) return false;
  std::vector<Record> recs(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    if (!IMPL::WCToSysExact(args[i], recs[i].m_strRaw)) return false;
  }
  m_records.swap(recs);
  return SplitAll();
}

bool CCmdLineParser::ParseLine(const stringEx& line) { return SplitLine(line); }

// The wide line is converted as a whole before splitting; a failed conversion leaves the records
// unchanged.
bool CCmdLineParser::ParseLine(const wstringEx& line) {
  stringEx sys;
  if (!IMPL::WCToSysExact(line, sys)) return false;
  return SplitLine(sys);
}

bool CCmdLineParser::SplitLine(const stringEx& line) {
  // Only the blanks the line is split on are trimmed: a NUL is text.
  static const char kBlanks[] = "\t\v\n\r ";
  // Trimming stops at a NUL byte because strchr would find the terminator of kBlanks and treat the
  // NUL as a blank. Example: "  ab " ends with first = 2, end = 4.
  size_t first = 0, end = line.size();
  while (first < end && line[first] != '\0' && strchr(kBlanks, line[first])) ++first;
  while (end > first && line[end - 1] != '\0' && strchr(kBlanks, line[end - 1])) --end;
  // A line of nothing but blanks returns false before any record changes.
  if (first == end) return false;
  stringEx work(line, first, end - first);

  // Protect what stands between double quotes (an unclosed quote runs to the
  // end) and drop the quotes themselves. Outside quotes a NUL is doubled
  // too, so that every NUL of the line comes back from the decoding below
  // as it was, never read as the code of a blank.
  const IMPL::ProtectTable protect;
  FieldSpans parts;
  // Pieces at even positions lie outside quotes and odd ones inside: for a "b c" d the pieces are
  // "a ", "b c" and " d". An unpaired last quote leaves the rest of the line as an odd piece.
  work.Split(parts, stringEx::attach("\""));
  stringEx joined;
  // Encoding widens each quoted blank from one byte to three, so this is only a size hint.
  joined.reserve(work.size() + work.size() / 4);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i % 2 == 0) {
      const char* p = work.data() + parts[i].first;
      for (size_t n = 0; n < parts[i].second; ++n) {
        // Doubling here matches the escape rule that ExpandEscapes undoes below.
        if (p[n] == '\0') joined.push_back('\0');
        joined.push_back(p[n]);
      }
    } else {
      stringEx quoted(work, parts[i].first, parts[i].second);
      // Each quoted blank becomes NUL plus its hex code, so the cut at blanks below passes over
      // it.
      quoted.EncodeEscapes('\0', protect.entries, true);
      joined.append(quoted);
    }
  }

  // Runs of blanks separate the arguments; empty parts are kept.
  joined.ReplaceRunsOf(stringEx::attach(kBlanks), stringEx::attach(" "), 0, true);
  joined.Split(parts, stringEx::attach(" "));
  std::vector<Record> recs(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    stringEx& raw = recs[i].m_strRaw;
    raw.assign(joined, parts[i].first, parts[i].second);
    // Decoding restores quoted blanks and halves doubled NULs: in the joined text a, NUL, '2',
    // '0', b comes back as "a b".
    raw.ExpandEscapes('\0', protect.entries, true, false);
  }
  m_records.swap(recs);
  return SplitAll();
}

bool CCmdLineParser::SplitAll() {
  // An empty prefix set returns false before anything is cleared, so names, values and m_nSwitches
  // stay as the previous split left them.
  if (m_records.empty() || m_strPrefixes.empty()) return false;
  m_nSwitches = 0;
  const size_t count = m_records.size();
  // Records before the first index lose any old name, so raising the first index leaves no stale
  // switches behind.
  for (size_t i = 0; i < count && i < m_nFirst; ++i) {
    m_records[i].m_strName.clear();
    m_records[i].m_strValue.clear();
  }
  for (size_t i = m_nFirst; i < count; ++i) {
    Record& r = m_records[i];
    r.m_strName.clear();
    r.m_strValue.clear();
    const stringEx& raw = r.m_strRaw;
    // An empty record, or one whose first byte is not a prefix, stays a plain argument.
    if (raw.empty() || !IMPL::InSet(m_strPrefixes, raw[0])) continue;
    const char* rest = r.m_strRaw.data() + 1;
    const size_t restLen = r.m_strRaw.size() - 1;
    // p walks to the first suffix byte or to the end; with an empty suffix set the whole rest is
    // the name.
    size_t p = 0;
    while (p < restLen && !IMPL::InSet(m_strSuffixes, rest[p])) ++p;
    // A prefix with no name after it is a plain argument: counting it as a
    // switch would make the argument scan miss the last plain argument.
    if (p == 0) continue;
    // Example with prefixes "-" and suffixes "=": "-out=a.txt" gives rest "out=a.txt", p = 3, name
    // "out" and value "a.txt". For "-out=", p + 1 == restLen, so the value stays empty.
    r.m_strName.assign(rest, p);
    if (p + 1 < restLen) r.m_strValue.assign(rest + p + 1, restLen - p - 1);
    ++m_nSwitches;
  }
  return true;
}

// Each setter stores its new settings even when the re-split then fails on an empty prefix set;
// with no records there is nothing to split and true comes back.
bool CCmdLineParser::SetFirstIndex(uint32_t index) {
  m_nFirst = index;
  return m_records.empty() ? true : SplitAll();
}

bool CCmdLineParser::SetSwitchChars(const stringEx& prefixes, const stringEx& suffixes) {
  m_strPrefixes = prefixes;
  m_strSuffixes = suffixes;
  return m_records.empty() ? true : SplitAll();
}

bool CCmdLineParser::Configure(const stringEx& prefixes, const stringEx& suffixes,
                               uint32_t firstIndex) {
  m_strPrefixes = prefixes;
  m_strSuffixes = suffixes;
  m_nFirst = firstIndex;
  return m_records.empty() ? true : SplitAll();
}

// An empty name is refused because every plain argument has an empty name and would match. The
// result is a record index, not a switch number.
int32_t CCmdLineParser::Find(const stringEx& name, int64_t n, bool noCase) const {
  if (name.empty() || n < 0) return -1;
  for (size_t i = m_nFirst; i < m_records.size(); ++i) {
    const stringEx& rn = m_records[i].m_strName;
    if (noCase ? rn.EqualsNoCase(name) : IMPL::EqualBytes(rn, name)) {
      // Post-decrement returns on match number n counted from 0: with n = 1 the first match drops
      // n to 0 and the second returns.
      if (n-- == 0) return static_cast<int32_t>(i);
    }
  }
  return -1;
}

uint32_t CCmdLineParser::Count(const stringEx& name, bool noCase) const {
  // Returns 0 for an empty name, for the same reason as Find.
  if (name.empty()) return 0;
  uint32_t c = 0;
  for (size_t i = m_nFirst; i < m_records.size(); ++i) {
    const stringEx& rn = m_records[i].m_strName;
    if (noCase ? rn.EqualsNoCase(name) : IMPL::EqualBytes(rn, name)) ++c;
  }
  return c;
}

// A negative n reaches Find unchanged and yields -1; the Exact form's unsigned n cannot be
// negative once widened to int64_t.
int32_t CCmdLineParser::FindSwitch(const stringEx& name, int32_t n) const {
  return Find(name, n, true);
}

int32_t CCmdLineParser::FindSwitchExact(const stringEx& name, uint32_t n) const {
  return Find(name, n, false);
}

uint32_t CCmdLineParser::CountSwitch(const stringEx& name) const { return Count(name, true); }

uint32_t CCmdLineParser::CountSwitchExact(const stringEx& name) const {
  return Count(name, false);
}

stringEx CCmdLineParser::GetSwitchValue(const stringEx& name, int32_t n) const {
  int32_t i = Find(name, n, true);
  // An empty result does not tell a missing switch from one given without a value.
  return i < 0 ? g_emptyStringEx : m_records[i].m_strValue;
}

stringEx CCmdLineParser::GetSwitchValueExact(const stringEx& name, uint32_t n) const {
  int32_t i = Find(name, n, false);
  return i < 0 ? g_emptyStringEx : m_records[i].m_strValue;
}

uint32_t CCmdLineParser::GetArgumentCount() const {
  const uint32_t c = GetRecordCount();
  // Records before m_nFirst and switch records are taken off. Example: 5 records, first index 1
  // and 2 switches give 5 - 2 - 1 = 2. The guards return 0 where the unsigned subtraction would go
  // below zero.
  if (c - m_nSwitches <= m_nFirst || c <= m_nFirst) return 0;
  return c - m_nSwitches - m_nFirst;
}

stringEx CCmdLineParser::GetArgument(uint32_t n) const {
  if (n >= GetArgumentCount()) return g_emptyStringEx;
  // The nth record at or after m_nFirst with no name is returned by its raw text, so a lone prefix
  // such as "-" counts as an argument.
  for (size_t i = m_nFirst; i < m_records.size(); ++i) {
    if (!m_records[i].m_strName.empty()) continue;
    if (n-- == 0) return m_records[i].m_strRaw;
  }
  return g_emptyStringEx;
}

stringEx CCmdLineParser::GetValueAt(uint32_t index) const {
  // Records before the first index give empty values, as does any index past the end.
  if (index < m_nFirst || index >= m_records.size()) return g_emptyStringEx;
  return m_records[index].m_strValue;
}

stringEx CCmdLineParser::GetNameAt(uint32_t index) const {
  if (index < m_nFirst || index >= m_records.size()) return stringEx();
  return m_records[index].m_strName;
}

const stringEx& CCmdLineParser::GetRawAt(uint32_t index) const {
  return index < m_records.size() ? m_records[index].m_strRaw : g_emptyStringEx;
}

bool CCmdLineParser::IsSwitch(uint32_t index) const {
  // Records before the first index are neither switches nor arguments.
  return index >= m_nFirst && index < m_records.size() && !m_records[index].m_strName.empty();
}

bool CCmdLineParser::IsArgument(uint32_t index) const {
  return index >= m_nFirst && index < m_records.size() && m_records[index].m_strName.empty();
}

// Appends to out without clearing it and returns how many records were appended.
uint32_t CCmdLineParser::GetRecords(std::vector<Record>& out) const {
  if (m_records.size() <= m_nFirst) return 0;
  out.insert(out.end(), m_records.begin() + m_nFirst, m_records.end());
  return static_cast<uint32_t>(m_records.size() - m_nFirst);
}

}  // namespace Vorn
