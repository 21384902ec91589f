// CCsv: the whole CSV table in memory.
#include "csv/csv.h"

#include <algorithm>

#include "files/files.h"
#include "time/time.h"   // start-up: counts a CTimeInit, as the module's other units do
#include "registry/registry.h"   // the root key's initialiser, as every unit of the subsystem

namespace Vorn {

namespace {

// Line-end detection looks only at this many leading bytes of the text.
const size_t kDetectWindow = 32768;

// Always throws; each parse and save error passes its own code through here.
[[noreturn]] void ThrowCsv(const char* where, const char* what, uint32_t code) {
  throw csvExp(CExpMsg(where, what).Str(), code);
}

// Row slices of text between line ends; the count of real rows (a final
// line end adds none).
size_t SplitRows(const stringEx& text, const stringEx& lineEnd, FieldSpans& slices) {
  // Example with "\n": "a\nb\n" splits into "a", "b" and "", and the trailing line end drops the
  // count to 2; "a\nb" gives 2 slices and 2 rows. The slices still hold the extra piece, so
  // callers index only below rows.
  text.Split(slices, lineEnd);
  size_t rows = slices.size();
  if (rows != 0 && text.EndsWith(lineEnd)) --rows;
  return rows;
}

// The fields a row keeps of a line's pieces: at most the column count, and
// none past its last non-empty one (an absent field reads as empty), so
// that the table grows with the text, not with rows x columns.
size_t KeptFields(const FieldSpans& pieces, size_t columns) {
  // Example: with 3 columns, pieces "x", "", "", "y" keep only "x", because the fourth piece is
  // past the column count and the two empties are trailing.
  size_t n = std::min(columns, pieces.size());
  while (n != 0 && pieces[n - 1].second == 0) --n;
  return n;
}

// The reference points into the row or at a static empty string, so it stays valid only while the
// row is not changed.
const stringEx& FieldOf(const CCsv::Row& row, uint64_t column) {
  static const stringEx kAbsent;
  return column < row.size() ? row[size_t(column)] : kAbsent;
}

// The qualifier-aware dialect's view of a line: the delimiters inside a
// pair of qualifiers (or after an unpaired one) become the placeholder,
// then every qualifier goes.
stringEx Protect(const stringEx& line, const stringEx& delimiter, const stringEx& qualifier,
                 const stringEx& placeholder) {
  // Example with delimiter "," and a double-quote qualifier: a,"b,c",d splits into a, then b,c at
  // an odd index, then ,d. Joined without the qualifiers, the comma inside the quotes is now the
  // placeholder, so the later split at "," finds three fields.
  FieldSpans pieces;
  line.Split(pieces, qualifier);
  stringEx out;
  out.reserve(line.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    stringEx piece(line, pieces[i].first, pieces[i].second);
    if (i & 1) piece.FindReplace(delimiter, placeholder, 0, true);
    out.append(piece);
  }
  return out;
}

}  // namespace

// ---- parsing ----------------------------------------------------------------------

stringEx CCsv::DetectLineEnd(const stringEx& text) {
  // The three counts are compared over the window only. "\r\n" wins any tie it is part of, "\r"
  // must beat both others outright, and "\n" takes every other case, including a tie with "\r".
  stringEx head = text.slice(0, std::min(text.size(), kDetectWindow));
  const size_t a = head.CountFields("\r\n");
  const size_t b = head.CountFields("\n");
  const size_t c = head.CountFields("\r");
  if (a >= b && a >= c) return stringEx("\r\n");
  if (c > b && c > a) return stringEx("\r");
  return stringEx("\n");
}

// Clears both the rows and the counts, so a failed open leaves an empty table rather than a
// partial one.
void CCsv::_Reset() VN_NOTHROW {
  m_rows.clear();
  m_nRows = 0;
  m_nColumns = 0;
}

void CCsv::Open(const stringEx& text, const stringEx& delimiter, const stringEx& qualifier,
                bool qualified, const stringEx& lineEnd) VN_THROWS(csvExp) {
  // The old table is gone even when the checks below throw.
  _Reset();
  if (text.empty() || delimiter.empty()) ThrowCsv("CCsv::Open", "nothing to open", kCsvErrNothing);
  const stringEx eol = lineEnd.empty() ? DetectLineEnd(text) : lineEnd;
  try {
    if (qualified) {
      __QidParser(text, delimiter, qualifier, eol);
    } else {
      __StdParser(text, delimiter, qualifier, eol);
    }
  } catch (...) {
    _Reset();
    throw;
  }
}

void CCsv::OpenFile(const stringEx& path, const stringEx& delimiter, const stringEx& qualifier,
                    bool qualified, const stringEx& lineEnd) VN_THROWS(fileExp, csvExp) {
  _Reset();
  if (path.empty()) ThrowCsv("CCsv::OpenFile", "nothing to open", kCsvErrNothing);
  stringEx data;
  try {
    CDir::ReadFile(path, data);
  } catch (const dirExp& e) {
    throw csvExp(CExpMsg("CCsv::OpenFile", "failed reading file").Add("file path", path)
                     .Nested(e).Str(), kCsvErrNothing);
  }
  Open(data, delimiter, qualifier, qualified, lineEnd);
}

void CCsv::__StdParser(const stringEx& text, const stringEx& delimiter, const stringEx& qualifier,
                       const stringEx& lineEnd) VN_THROWS(csvExp) {
  // With a qualifier the separator is qualifier, delimiter, qualifier. The row "a","b" loses one
  // qualifier at each end by position below, then splits at "," (with its quotes) into a and b.
  const stringEx sep = qualifier.empty() ? delimiter : qualifier + delimiter + qualifier;
  FieldSpans slices;
  const size_t rows = SplitRows(text, lineEnd, slices);
  if (slices.empty()) ThrowCsv("CCsv::__StdParser", "error parsing rows", kCsvErrParse);
  // The column count comes from the first row alone; later rows with more pieces are cut to it,
  // and shorter ones read their missing fields as empty.
  const size_t columns = text.slice(slices[0].first, slices[0].second).CountFields(sep);
  if (rows == 0 || columns == 0) {
    ThrowCsv("CCsv::__StdParser", "error parsing columns", kCsvErrParse);
  }
  m_rows.resize(rows);
  const size_t q = qualifier.size();
  FieldSpans pieces;
  for (size_t r = 0; r < rows; ++r) {
    size_t pos = slices[r].first;
    size_t len = slices[r].second;
    if (q != 0) {
      if (len <= 2 * q) continue;   // the row keeps its empty fields
      pos += q;                     // the qualifiers are dropped unchecked
      len -= 2 * q;
    }
    const stringEx line = text.slice(pos, len);
    line.Split(pieces, sep);
    Row& row = m_rows[r];
    row.resize(KeptFields(pieces, columns));
    for (size_t j = 0; j < row.size(); ++j) {
      row[j].assign(line.data() + pieces[j].first, pieces[j].second);   // a copy, not a view
    }
  }
  m_nRows = rows;
  m_nColumns = columns;
}

void CCsv::__QidParser(const stringEx& text, const stringEx& delimiter, const stringEx& qualifier,
                       const stringEx& lineEnd) VN_THROWS(csvExp) {
  if (qualifier.empty()) {
    __StdParser(text, delimiter, qualifier, lineEnd);
    return;
  }
  // Delimiters inside qualified parts are swapped for delimiter.size() + 1 NUL bytes; for a
  // delimiter "," that is two NULs.
  const stringEx placeholder(delimiter.size() + 1, '\0');
  FieldSpans slices;
  const size_t rows = SplitRows(text, lineEnd, slices);
  if (slices.empty()) ThrowCsv("CCsv::__QidParser", "error parsing rows", kCsvErrParse);
  const stringEx first = Protect(stringEx(text, slices[0].first, slices[0].second), delimiter,
                                 qualifier, placeholder);
  // Columns are counted on the protected first line, so delimiters inside qualifiers add no
  // columns.
  const size_t columns = first.CountFields(delimiter);
  if (rows == 0 || columns == 0) {
    ThrowCsv("CCsv::__QidParser", "error parsing columns", kCsvErrParse);
  }
  m_rows.resize(rows);
  FieldSpans pieces;
  for (size_t r = 0; r < rows; ++r) {
    const stringEx line = Protect(stringEx(text, slices[r].first, slices[r].second), delimiter,
                                  qualifier, placeholder);
    line.Split(pieces, delimiter);
    Row& row = m_rows[r];
    row.resize(KeptFields(pieces, columns));
    for (size_t j = 0; j < row.size(); ++j) {
      row[j].assign(line, pieces[j].first, pieces[j].second);
      // Each kept field gets its protected delimiters back only after the split.
      row[j].FindReplace(placeholder, delimiter, 0, true);
    }
  }
  m_nRows = rows;
  m_nColumns = columns;
}

// ---- formatting -------------------------------------------------------------------

void CCsv::Save(stringEx& out, const stringEx& delimiter, const stringEx& qualifier,
                bool quoteWhenNeeded, const stringEx& lineEnd) const VN_THROWS(csvExp) {
  out = stringEx();   // a shared body is let go, not changed
  // Throws before writing anything when the table or a separator is empty.
  if (delimiter.empty() || lineEnd.empty() || m_nRows == 0 || m_nColumns == 0) {
    ThrowCsv("CCsv::Save", "nothing to save", kCsvErrNothing);
  }
  if (quoteWhenNeeded) {
    WriteQuotedWhenNeeded(out, delimiter, qualifier, lineEnd);
  } else {
    WriteAllQuoted(out, delimiter, qualifier, lineEnd);
  }
}

void CCsv::SaveToFile(const stringEx& path, const stringEx& delimiter, const stringEx& qualifier,
                      bool quoteWhenNeeded, const stringEx& lineEnd) const
    VN_THROWS(fileExp, csvExp) {
  if (path.empty()) ThrowCsv("CCsv::SaveToFile", "nothing to save", kCsvErrNothing);
  stringEx text;
  // Save runs first, so the file is not touched when formatting throws.
  Save(text, delimiter, qualifier, quoteWhenNeeded, lineEnd);
  try {
    CDir::WriteFile(path, text.AsByteEx(), false, false);
  } catch (const dirExp& e) {
    throw csvExp(CExpMsg("CCsv::SaveToFile", "failed writing file").Add("file path", path)
                     .Nested(e).Str(), kCsvErrNothing);
  }
}

// Every column of every row is written wrapped in the qualifier, absent fields as an empty pair,
// and the last row also ends with lineEnd. Example: a 1 x 2 table holding only a, with "," and a
// double quote, gives "a","" followed by the line end.
void CCsv::WriteAllQuoted(stringEx& out, const stringEx& delimiter, const stringEx& qualifier,
                          const stringEx& lineEnd) const VN_THROWS(csvExp) {
  for (uint64_t r = 0; r < m_nRows; ++r) {
    const Row& row = m_rows[r];
    for (uint64_t j = 0; j < m_nColumns; ++j) {
      out.append(qualifier).append(FieldOf(row, j)).append(qualifier);
      out.append(j + 1 < m_nColumns ? delimiter : lineEnd);
    }
  }
}

void CCsv::WriteQuotedWhenNeeded(stringEx& out, const stringEx& delimiter,
                                 const stringEx& qualifier, const stringEx& lineEnd) const
    VN_THROWS(csvExp) {
  for (uint64_t r = 0; r < m_nRows; ++r) {
    const Row& row = m_rows[r];
    for (uint64_t j = 0; j < m_nColumns; ++j) {
      const stringEx& f = FieldOf(row, j);
      // Only a field containing the delimiter is wrapped: with "," the field x,y is written as
      // "x,y" and xy as it is.
      if (f.find(delimiter) != npos) {
        out.append(qualifier).append(f).append(qualifier);
      } else {
        out.append(f);
      }
      out.append(j + 1 < m_nColumns ? delimiter : lineEnd);
    }
  }
}

// ---- shape ------------------------------------------------------------------------

// New rows and columns are absent fields: nothing is allocated for them.
void CCsv::SetSize(uint64_t rows, uint64_t columns) {
  // Shrinking the column count trims every stored row past it, so a row holding 5 fields keeps 3
  // after SetSize(rows, 3); growing stores nothing.
  if (rows == m_nRows && columns == m_nColumns) return;
  m_rows.resize(rows);
  for (Row& row : m_rows) {
    if (row.size() > columns) row.resize(columns);
  }
  m_nRows = rows;
  m_nColumns = columns;
}

bool CCsv::InsertRows(uint64_t position, uint64_t count) {
  // Position may equal m_nRows, which appends; a table with no columns refuses. The new rows hold
  // no fields.
  if (position > m_nRows || count == 0 || m_nColumns == 0) return false;
  m_rows.insert(m_rows.begin() + position, count, Row());
  m_nRows += count;
  return true;
}

bool CCsv::DeleteRows(uint64_t position, uint64_t count) VN_NOTHROW {
  // count > m_nRows - position is tested instead of position + count, so a huge count cannot wrap.
  // Example: with 5 rows, position 3 accepts count 2 but refuses 3.
  if (position >= m_nRows || count == 0 || count > m_nRows - position || m_nColumns == 0) {
    return false;
  }
  m_rows.erase(m_rows.begin() + position, m_rows.begin() + position + count);
  m_nRows -= count;
  return true;
}

bool CCsv::InsertColumns(uint64_t position, uint64_t count) {
  if (position > m_nColumns || count == 0 || m_nRows == 0) return false;
  // only rows that reach past position move; room first, so that a failed
  // allocation leaves every row as it was
  for (Row& row : m_rows) {
    if (row.size() > position) row.reserve(row.size() + count);
  }
  for (Row& row : m_rows) {
    // A row ending at or before position keeps its length, since its fields from position on are
    // absent and already read as empty.
    if (row.size() > position) row.insert(row.begin() + position, count, stringEx());
  }
  m_nColumns += count;
  return true;
}

bool CCsv::DeleteColumns(uint64_t position, uint64_t count) VN_NOTHROW {
  if (position >= m_nColumns || count == 0 || count > m_nColumns - position || m_nRows == 0) {
    return false;
  }
  for (Row& row : m_rows) {
    if (row.size() <= position) continue;
    // The end is clamped to the row's stored length: a row of 4 fields with position 2 and count 5
    // loses fields 2 and 3.
    const size_t end = size_t(std::min<uint64_t>(row.size(), position + count));
    row.erase(row.begin() + position, row.begin() + end);
  }
  m_nColumns -= count;
  return true;
}

// Row lengths and the table size are kept; only the text of each stored field is emptied.
void CCsv::ClearFields() VN_NOTHROW {
  for (Row& row : m_rows) {
    for (stringEx& f : row) f = stringEx();
  }
}

bool CCsv::GetField(uint64_t row, uint64_t column, stringEx& out) const {
  // Bounds come from the table's size, not the row's stored length, so an absent field inside the
  // table reads as empty and returns true.
  if (row >= m_nRows || column >= m_nColumns) return false;
  out = FieldOf(m_rows[row], column);
  return true;
}

bool CCsv::SetField(uint64_t row, uint64_t column, const stringEx& value) {
  if (row >= m_nRows || column >= m_nColumns) return false;
  Row& r = m_rows[row];
  if (column >= r.size()) {
    if (value.empty()) return true;   // absent already reads as empty
    // Growing to column + 1 turns every field between the old end and column into an empty string.
    r.resize(size_t(column) + 1);
  }
  r[column] = value;
  return true;
}

}  // namespace Vorn
