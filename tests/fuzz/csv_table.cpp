// CCsv::Open of a whole text in both dialects, then both ways of saving
// it. The first bytes pick the delimiter, qualifier, dialect and line end.
#include "fuzz_common.h"
#include "csv/csv.h"

using namespace Vorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return -1;
  fuzz::Input in(data, size);
  static const char* const kDelims[] = {",", ";", "\t", "||", ""};
  static const char* const kQuals[] = {"\"", "'", "", "##"};
  static const char* const kEnds[] = {"", "\n", "\r\n", "\r", "<>"};
  stringEx delim = kDelims[in.Pick(5)];
  stringEx qual = kQuals[in.Pick(4)];
  stringEx end = kEnds[in.Pick(5)];
  bool qualified = in.Byte() & 1;
  stringEx text = in.Rest();
  CCsv::DetectLineEnd(text);
  CCsv t;
  try {
    t.Open(text, delim, qual, qualified, end);
  } catch (vnExp&) {
    return 0;
  }
  if (t.GetRows().size() != t.GetRowCount()) fuzz::Fail("row count differs from the rows");
  for (auto& row : t.GetRows())
    if (row.size() != t.GetColumnCount()) fuzz::Fail("a row is not as wide as the table");
  stringEx out;
  try {
    t.Save(out, delim, qual, true, end.empty() ? stringEx("\n") : end);
    t.Save(out, delim, qual, false, end.empty() ? stringEx("\n") : end);
  } catch (vnExp&) {
  }
  return 0;
}
