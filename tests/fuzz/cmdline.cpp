// The command-line parser: a whole line (narrow and wide), and the same
// text as an argv split at zero bytes. The first bytes pick the prefix and
// suffix sets and the first index.
#include "fuzz_common.h"
#include "cmdline/cmdline.h"

#include <vector>

using namespace Vorn;

namespace {

// Checks that the parser's counts agree with each other and calls every accessor on each index, so
// it can run on any parser after parsing.
void Query(const CCmdLineParser& p) {
  std::vector<CCmdLineParser::Record> records;
  uint32_t n = p.GetRecords(records);
  const uint32_t all = p.GetRecordCount(), first = p.GetFirstIndex();
  // The records start at the first index, so e.g. 5 records with first index 2 must give 3, and a
  // first index past the count must give 0.
  if (n != records.size() || n != (all > first ? all - first : 0))
    fuzz::Fail("record counts disagree");
  uint32_t switches = 0;
  // The loop goes one past the last record, so each accessor is also called with an index out of
  // range.
  for (uint32_t i = 0; i <= all; ++i) {
    if (p.IsSwitch(i)) {
      ++switches;
      stringEx name = p.GetNameAt(i);
      if (p.FindSwitchExact(name) < 0) fuzz::Fail("a switch cannot be found by its name");
      p.GetSwitchValue(name, 0);
      p.CountSwitch(name);
    }
    p.GetValueAt(i);
    p.GetRawAt(i);
    p.IsArgument(i);
  }
  if (switches != p.GetSwitchCount()) fuzz::Fail("switch count disagrees");
  for (uint32_t i = 0; i <= p.GetArgumentCount(); ++i) p.GetArgument(i);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Returning -1 keeps an input over 16 KiB out of the corpus.
  if (size > 16 * 1024) return -1;
  fuzz::Input in(data, size);
  static const char* const kPrefixes[] = {"-/", "-", "+-", "", "/"};
  static const char* const kSuffixes[] = {"=:", "=", "", ":"};
  stringEx pre = kPrefixes[in.Pick(5)];
  stringEx suf = kSuffixes[in.Pick(4)];
  uint32_t first = in.Byte() % 4;
  stringEx line = in.Rest();

  CCmdLineParser p(pre, suf, first);
  p.ParseLine(line);
  Query(p);
  p.SetSwitchChars("-", "=");
  // Querying again with index 0 makes the count check cover every record.
  p.SetFirstIndex(0);
  Query(p);

  CCmdLineParser w(pre, suf, first);
  w.ParseLine(fuzz::Widen(line));
  Query(w);

  std::vector<stringEx> args;
  size_t s = 0;
  // Splitting "a\0b" gives "a" and "b"; a trailing zero byte yields an empty last argument.
  for (size_t i = 0; i <= line.length(); ++i) {
    if (i == line.length() || line[i] == '\0') {
      args.push_back(stringEx(line, s, i - s));
      s = i + 1;
    }
  }
  CCmdLineParser a(pre, suf, first);
  a.Parse(args);
  Query(a);
  return 0;
}
