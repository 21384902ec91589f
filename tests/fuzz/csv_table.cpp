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
  uint64_t stored = 0;
  for (auto& row : t.GetRows()) {
    if (row.size() > t.GetColumnCount()) fuzz::Fail("a row is wider than the table");
    stored += row.size();
  }
  // a row keeps only its own fields: the table grows with the text
  if (stored > text.size() + 1) fuzz::Fail("more fields kept than the text holds");
  // the saved text is rows x columns by nature: only tables of a sane shape
  if (t.GetRowCount() * t.GetColumnCount() > (uint64_t(1) << 22)) return 0;
  stringEx out;
  try {
    t.Save(out, delim, qual, true, end.empty() ? stringEx("\n") : end);
    t.Save(out, delim, qual, false, end.empty() ? stringEx("\n") : end);
  } catch (vnExp&) {
  }
  return 0;
}
