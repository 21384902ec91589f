// Command-line parser.
//
// CCmdLineParser splits a command line into records {raw text, switch name,
// value}. A record at or after the first index is a switch when its raw text
// opens with one of the prefix characters and a name follows; the first
// suffix character ends the name and starts the value. A prefix character
// with no name after it ("-" alone, "-=x") is a plain argument.
// A whole command string is split at blanks outside double quotes, which is
// also the library's rule for turning a command string into an argv.
#ifndef VORN_CMDLINE_CMDLINE_H
#define VORN_CMDLINE_CMDLINE_H

#include <cstdint>
#include <vector>

#include "strings/strings.h"

namespace Vorn {

class CCmdLineParser {
 public:
  struct Record {
    stringEx m_strRaw;    // the argument as given (after quote handling)
    stringEx m_strName;   // switch name; empty for a plain argument
    stringEx m_strValue;  // text after the first suffix character
  };

  CCmdLineParser(const stringEx& prefixes, const stringEx& suffixes, uint32_t firstIndex);
  CCmdLineParser(const stringEx& line, const stringEx& prefixes, const stringEx& suffixes,
                 uint32_t firstIndex);

  // Filling. Each replaces the records and splits them again; false when
  // there was nothing to take (records unchanged), when the prefix set is
  // empty, or for a wide form whose text does not convert exactly to the
  // system encoding (records unchanged).
  bool Parse(int argc, char** argv);
  bool Parse(int argc, wchar_t** argv);
  bool Parse(const std::vector<stringEx>& args);
  bool Parse(const std::vector<wstringEx>& args);
  // A line is cut at runs of blanks outside double quotes; the quotes go.
  // While it is cut a blank inside quotes stands coded as NUL and two hex
  // digits, decoded in every argument afterwards; a NUL of the line itself,
  // quoted or not, is kept as it is (the bytes a, NUL, "20b" stay one
  // argument of those five bytes, never "a b").
  bool ParseLine(const stringEx& line);
  bool ParseLine(const wstringEx& line);

  // Configuration; each re-splits the records (true when there are none).
  bool SetFirstIndex(uint32_t index);
  bool SetSwitchChars(const stringEx& prefixes, const stringEx& suffixes);
  bool Configure(const stringEx& prefixes, const stringEx& suffixes, uint32_t firstIndex);

  // Lookups by switch name; n counts matches from 0. The plain forms ignore
  // the case of ASCII letters, the same in every locale; the Exact forms
  // compare bytes.
  int32_t FindSwitch(const stringEx& name, int32_t n = 0) const;  // -1: none
  int32_t FindSwitchExact(const stringEx& name, uint32_t n = 0) const;
  uint32_t CountSwitch(const stringEx& name) const;
  uint32_t CountSwitchExact(const stringEx& name) const;
  stringEx GetSwitchValue(const stringEx& name, int32_t n = 0) const;
  stringEx GetSwitchValueExact(const stringEx& name, uint32_t n = 0) const;

  // Plain arguments and lookups by record index.
  stringEx GetArgument(uint32_t n) const;
  uint32_t GetArgumentCount() const;
  stringEx GetValueAt(uint32_t index) const;
  stringEx GetNameAt(uint32_t index) const;
  bool IsSwitch(uint32_t index) const;
  bool IsArgument(uint32_t index) const;
  uint32_t GetRecords(std::vector<Record>& out) const;

  uint32_t GetRecordCount() const { return static_cast<uint32_t>(m_records.size()); }
  uint32_t GetSwitchCount() const { return m_nSwitches; }
  uint32_t GetFirstIndex() const { return m_nFirst; }
  const stringEx& GetRawAt(uint32_t index) const;  // any index; empty outside

 private:
  bool SplitAll();
  bool SplitLine(const stringEx& line);
  int32_t Find(const stringEx& name, int64_t n, bool noCase) const;
  uint32_t Count(const stringEx& name, bool noCase) const;

  std::vector<Record> m_records;
  stringEx m_strPrefixes;
  stringEx m_strSuffixes;
  uint32_t m_nSwitches;
  uint32_t m_nFirst;
};

}  // namespace Vorn

#endif
