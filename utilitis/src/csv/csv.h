// CSV tables and streams.
//
//   csvExp        exception of the CSV classes (under auxExp); codes:
//                 1 the text cannot be parsed, 2 nothing to work on,
//                 5 a row is longer than the reader's quota
//   CCsv          a whole CSV text in memory as a rectangular table of
//                 fields: parse (standard or qualifier-aware dialect, any
//                 delimiter, qualifier and line-end strings, the line end
//                 detected when not given), shape operations, formatting
//   CCsvParser    row-by-row reader over a TDataSource (one-byte delimiter
//                 and quote, a line end recognised by its first byte)
//   CCsvWriter    row-by-row writer over a TDataSink, batched in 8 KiB;
//                 every byte reaches the sink or a write-out throws
//
// The streams hold their source or sink through CRefPtr; the last release
// deletes it. Neither stream is shared between threads.
#ifndef VORN_CSV_CSV_H
#define VORN_CSV_CSV_H

#include <stdint.h>

#include <vector>

#include "strings/strings.h"
#include "strings/exspec.h"
#include "misc/misc.h"
#include "files/files.h"

namespace Vorn {

class TDataSource;   // serial/serial.h
class TDataSink;

VN_DECLARE_EXP(csvExp, auxExp);

enum : uint32_t {
  kCsvErrParse = 1,     // malformed text or stream
  kCsvErrNothing = 2,   // nothing to open, save or append
  kCsvErrQuota = 5      // row longer than the reader's quota
};

// ---------------------------------------------------------------------------
// CCsv: the whole table in memory
// ---------------------------------------------------------------------------
// After Open, SetSize and every successful shape operation the table holds
// exactly GetRowCount() rows of at most GetColumnCount() fields each; a
// field past its row's end is absent and reads (and saves) as empty. Open
// keeps of each line only its fields up to the last non-empty one, so the
// table grows with the text, not with rows x columns.
class CCsv {
 public:
  typedef std::vector<stringEx> Row;

  CCsv() VN_NOTHROW : m_nRows(0), m_nColumns(0) {}

  // qualified: the qualifier-aware dialect (only some fields wrapped, a
  // wrapped field may hold the delimiter); otherwise every field of a row is
  // wrapped in the qualifier (which may be empty). An empty lineEnd is
  // detected from the text. A failed Open leaves an empty table.
  void Open(const stringEx& text, const stringEx& delimiter, const stringEx& qualifier,
            bool qualified, const stringEx& lineEnd) VN_THROWS(csvExp);
  void OpenFile(const stringEx& path, const stringEx& delimiter, const stringEx& qualifier,
                bool qualified, const stringEx& lineEnd) VN_THROWS(fileExp, csvExp);

  // Every field wrapped, or (quoteWhenNeeded) only the fields that hold the
  // delimiter. The format has no escape: a field that holds the qualifier
  // or the line end does not read back as it was. The whole rectangle is
  // written: every row gets GetColumnCount() fields, an absent one empty, so
  // a table of many short rows and one long one saves as rows x columns
  // fields (a 60 KB text of that shape saved as 2.7 GB); the output's size
  // is the caller's to bound.
  void Save(stringEx& out, const stringEx& delimiter, const stringEx& qualifier,
            bool quoteWhenNeeded, const stringEx& lineEnd) const VN_THROWS(csvExp);
  void SaveToFile(const stringEx& path, const stringEx& delimiter, const stringEx& qualifier,
                  bool quoteWhenNeeded, const stringEx& lineEnd) const
      VN_THROWS(fileExp, csvExp);

  // -- shape --
  void SetSize(uint64_t rows, uint64_t columns);
  // False, with the table unchanged, for a position or count out of range
  // (or an empty other dimension).
  bool InsertRows(uint64_t position, uint64_t count);
  bool DeleteRows(uint64_t position, uint64_t count) VN_NOTHROW;
  bool InsertColumns(uint64_t position, uint64_t count);
  bool DeleteColumns(uint64_t position, uint64_t count) VN_NOTHROW;
  void ClearFields() VN_NOTHROW;

  // -- fields (checked: false out of range; an absent field reads as empty) --
  uint64_t GetRowCount() const VN_NOTHROW { return m_nRows; }
  uint64_t GetColumnCount() const VN_NOTHROW { return m_nColumns; }
  bool GetField(uint64_t row, uint64_t column, stringEx& out) const;
  bool SetField(uint64_t row, uint64_t column, const stringEx& value);
  // The stored rows: a row may be shorter than the column count.
  const std::vector<Row>& GetRows() const VN_NOTHROW { return m_rows; }

  // "\r\n", "\r" or "\n", whichever the first 32768 bytes use throughout
  // ("\r\n" also for a text without any line end).
  static stringEx DetectLineEnd(const stringEx& text);

 private:
  void __StdParser(const stringEx& text, const stringEx& delimiter, const stringEx& qualifier,
                   const stringEx& lineEnd) VN_THROWS(csvExp);
  void __QidParser(const stringEx& text, const stringEx& delimiter, const stringEx& qualifier,
                   const stringEx& lineEnd) VN_THROWS(csvExp);
  void WriteAllQuoted(stringEx& out, const stringEx& delimiter, const stringEx& qualifier,
                      const stringEx& lineEnd) const VN_THROWS(csvExp);
  void WriteQuotedWhenNeeded(stringEx& out, const stringEx& delimiter,
                             const stringEx& qualifier, const stringEx& lineEnd) const
      VN_THROWS(csvExp);
  void _Reset() VN_NOTHROW;

  std::vector<Row> m_rows;
  uint64_t m_nRows;
  uint64_t m_nColumns;
};

// ---------------------------------------------------------------------------
// CCsvParser: one row at a time from a data source
// ---------------------------------------------------------------------------
// A field may be wrapped in the quote character and then holds delimiters
// and line ends; a doubled quote inside it stands for one quote. Empty lines
// are skipped. A line end is recognised by its first byte; its remaining
// bytes are skipped unchecked.
class CCsvParser {
 public:
  // Default limit of the bytes one GetNextRow may take.
  static const uint64_t kDefaultRowQuota = uint64_t(64) << 20;
  static const size_t kBufferSize = 8192;

  CCsvParser();
  ~CCsvParser() VN_DTOR_THROWS;

  // Shares source (the last release deletes it) and starts afresh; unread
  // buffered bytes of a previous source are dropped.
  void Attach(const CRefPtr<TDataSource>& source, char delimiter, char quote,
              const stringEx& lineEnd);
  // Opens the file read-only under a shared non-waiting lock, never
  // waiting at the open (a FIFO without a writer); a file that cannot seek
  // (a FIFO, a socket) is refused. On failure the parser keeps its
  // previous source.
  void Attach(const stringEx& path, char delimiter, char quote, const stringEx& lineEnd)
      VN_THROWS(fileExp);

  // False when no further row exists. After a csvExp the row holds the
  // fields completed before the failure, and the next call goes on from
  // the failing position.
  bool GetNextRow(std::vector<stringEx>& row) VN_THROWS(ioExp, csvExp);
  bool IsEof() VN_THROWS(ioExp);
  // Releases the source; delimiter, quote, line end and quota stay.
  void Close();

  void SetRowQuota(uint64_t quota) VN_NOTHROW { m_nQuota = quota; }
  uint64_t GetRowQuota() const VN_NOTHROW { return m_nQuota; }
  // Rows returned since the last Attach or Close.
  uint32_t GetRowsRead() const VN_NOTHROW { return m_nRowsRead; }

 private:
  CCsvParser(const CCsvParser&) = delete;
  CCsvParser& operator=(const CCsvParser&) = delete;
  // Next byte; false when the source delivers nothing more.
  bool _Take(char& c) VN_THROWS(ioExp);
  void _SkipLineEndRest() VN_THROWS(ioExp);

  char m_cQuote;
  char m_cDelimiter;
  stringEx m_strLineEnd;
  CRefPtr<TDataSource> m_source;
  uint64_t m_nQuota;
  uint32_t m_nRowsRead;
  byteEx m_buffer;
  uint64_t m_nPos;
};

// ---------------------------------------------------------------------------
// CCsvWriter: one row at a time to a data sink
// ---------------------------------------------------------------------------
// Quote modes: 2 wraps every field, 1 also wraps empty fields, any other
// value wraps only the fields that need it. A field needs wrapping when it
// holds the delimiter, the quote or the line end's first byte (or when the
// line end is empty, or when it is the only, empty field of its row);
// quotes inside a wrapped field are doubled, so every row reads back whole.
class CCsvWriter {
 public:
  static const size_t kBufferSize = 8192;

  CCsvWriter();
  // Hands buffered rows to the sink (without its Flush); a failure there is
  // dropped while another exception propagates.
  ~CCsvWriter() VN_DTOR_THROWS;

  // Pending bytes go to the previous sink first (without its Flush).
  void Attach(const CRefPtr<TDataSink>& sink, char delimiter, char quote,
              const stringEx& lineEnd) VN_THROWS(ioExp);
  // Opens the file write-only under an exclusive non-waiting lock, as
  // CDir::WriteFile does: an existing file (also at the end of a link), or
  // a missing one made only anew, never at the far end of a dangling link,
  // and a FIFO without a reader refused, not waited for; then a regular
  // file is emptied under the lock, or with keep set appended to. Give it no
  // path in a folder others may write: a link planted there is followed to
  // its file.
  void Attach(const stringEx& path, char delimiter, char quote, bool keep,
              const stringEx& lineEnd) VN_THROWS(ioExp);

  // A write-out hands the sink every buffered byte, asking again after a
  // short count; a sink that takes nothing fails it with ioExp
  // kIsxfErrShort. After a failed write-out the bytes the sink did not take
  // stay buffered for the next one.
  void AppendRow(const std::vector<stringEx>& row) VN_THROWS(ioExp, csvExp);
  void WriteBuffer() VN_THROWS(ioExp);
  // WriteBuffer, then the sink's Flush.
  void Flush() VN_THROWS(ioExp);
  // WriteBuffer, then releases the sink (its Flush is not called). The sink
  // is released and the buffer emptied also when the write-out fails; the
  // failure then passes on. The file of Attach(path) is closed here, and a
  // failed close(2) is thrown (after a failed write-out the write's failure
  // wins); a sink of the caller's is released as its holder, so one whose
  // release may fail is closed by the caller, who holds it too.
  void Close() VN_THROWS(ioExp);

  void SetQuoteMode(int32_t mode) VN_NOTHROW { m_nQuoteMode = mode; }
  int32_t GetQuoteMode() const VN_NOTHROW { return m_nQuoteMode; }
  uint32_t GetRowsWritten() const VN_NOTHROW { return m_nRowsWritten; }

 private:
  CCsvWriter(const CCsvWriter&) = delete;
  CCsvWriter& operator=(const CCsvWriter&) = delete;
  bool _NeedsQuote(const stringEx& field, bool onlyField) const VN_NOTHROW;
  void _PutByte(char c) VN_THROWS(ioExp);
  void _PutText(const char* p, size_t n) VN_THROWS(ioExp);
  void _PutQuoted(const stringEx& field) VN_THROWS(ioExp);
  void _WriteOut() VN_THROWS(ioExp);
  void _DropTaken(uint64_t taken) VN_NOTHROW;
  void _Detach() VN_NOTHROW;

  uint32_t m_nRowsWritten;
  char m_cQuote;
  char m_cDelimiter;
  stringEx m_strLineEnd;
  // the file of Attach(path), held beside its sink: closed by Close, which
  // can throw, never by the sink's release, which cannot
  CSysFile m_file;
  CRefPtr<TDataSink> m_sink;
  int32_t m_nQuoteMode;
  byteEx m_buffer;
  uint64_t m_nPos;
};

}  // namespace Vorn

#endif
