// CCsvParser and CCsvWriter: CSV rows streamed through a data source or sink.
#include "csv/csv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <string.h>

#include <algorithm>

#include "files/files.h"
#include "files/own_file_internal.h"
#include "serial/serial.h"
#include "time/time.h"   // start-up: counts a CTimeInit, as the module's other units do

namespace Vorn {

const uint64_t CCsvParser::kDefaultRowQuota;
const size_t CCsvParser::kBufferSize;
const size_t CCsvWriter::kBufferSize;

// ---- CCsvParser -------------------------------------------------------------------

CCsvParser::CCsvParser()
    : m_cQuote('"'), m_cDelimiter(','), m_strLineEnd("\n"), m_nQuota(kDefaultRowQuota),
      m_nRowsRead(0), m_nPos(0) {}

CCsvParser::~CCsvParser() VN_DTOR_THROWS {}

void CCsvParser::Attach(const CRefPtr<TDataSource>& source, char delimiter, char quote,
                        const stringEx& lineEnd) {
  if (source.get() != m_source.get()) m_source = source;
  m_cQuote = quote;
  m_cDelimiter = delimiter;
  m_strLineEnd = lineEnd;
  m_nRowsRead = 0;
  m_buffer.set_size(0);
  m_nPos = 0;
  m_buffer.set_capacity(kBufferSize);
}

namespace {
// The opens never wait; what is read or written later may.
void ClearNonBlock(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}
}  // namespace

void CCsvParser::Attach(const stringEx& path, char delimiter, char quote,
                        const stringEx& lineEnd) VN_THROWS(fileExp) {
  CSysFile file;
  // opened without waiting for a FIFO's writer; what cannot seek (a FIFO,
  // a socket) cannot serve the source and is refused here
  file.Open(path, O_RDONLY | O_NONBLOCK, 0, kShareRead, 0666, 0);
  ClearNonBlock(file.GetFd());
  file.SeekFromBegin(int64_t(0));
  CRefPtr<TDataSource> source(new CGenericSeekableSource<CSysFile>(file));
  Attach(source, delimiter, quote, lineEnd);
}

bool CCsvParser::_Take(char& c) VN_THROWS(ioExp) {
  if (m_nPos >= m_buffer.size()) {
    m_buffer.set_size(0);
    m_nPos = 0;
    if (m_buffer.capacity() < kBufferSize) m_buffer.set_capacity(kBufferSize);
    const uint64_t n = m_source->Read(m_buffer.get_buffer(), kBufferSize);
    // a source that delivers nothing is at its end, whatever it says
    if (n == 0) return false;
    m_buffer.set_size(std::min<uint64_t>(n, kBufferSize));
  }
  c = static_cast<char>(m_buffer.data()[m_nPos++]);
  return true;
}

void CCsvParser::_SkipLineEndRest() VN_THROWS(ioExp) {
  char c;
  for (size_t i = 1; i < m_strLineEnd.size(); ++i) {
    if (!_Take(c)) return;
  }
}

bool CCsvParser::GetNextRow(std::vector<stringEx>& row) VN_THROWS(ioExp, csvExp) {
  row.clear();
  stringEx field;
  uint64_t count = 0;
  int state = 0;
  const char lineEndLead = m_strLineEnd.empty() ? '\0' : m_strLineEnd[0];
  const bool hasLineEnd = !m_strLineEnd.empty();
  for (;;) {
    if (!m_source || (m_nPos >= m_buffer.size() && m_source->IsEof())) break;
    if (count > m_nQuota) {
      throw csvExp(CExpMsg("CCsvParser::GetNextRow", "out of row length quota")
                       .AddU("current quota", m_nQuota).Str(), kCsvErrQuota);
    }
    char c;
    if (!_Take(c)) break;
    const bool isLineEnd = hasLineEnd && c == lineEndLead;
    switch (state) {
      case 0:   // field start
        if (!field.empty()) field = stringEx();
        if (c == m_cQuote) {
          state = 2;
        } else if (c == m_cDelimiter) {
          row.push_back(stringEx());
        } else if (isLineEnd) {
          _SkipLineEndRest();
          if (!row.empty()) {
            row.push_back(stringEx());
            ++m_nRowsRead;
            return true;
          }
        } else {
          field.push_back(c);
          state = 1;
        }
        break;
      case 1:   // unquoted field
        if (c == m_cDelimiter) {
          row.push_back(field);
          field = stringEx();
          state = 0;
        } else if (isLineEnd) {
          row.push_back(field);
          _SkipLineEndRest();
          ++m_nRowsRead;
          return true;
        } else {
          field.push_back(c);
        }
        break;
      case 2:   // quoted field
        if (c == m_cQuote) {
          row.push_back(field);
          state = 3;
        } else {
          field.push_back(c);
        }
        break;
      default:   // after the closing quote
        if (c == m_cDelimiter) {
          field = stringEx();
          state = 0;
        } else if (isLineEnd) {
          _SkipLineEndRest();
          ++m_nRowsRead;
          return true;
        } else if (c == m_cQuote) {
          // a doubled quote inside a quoted field stands for one quote
          row.pop_back();
          field.push_back(c);
          state = 2;
        } else {
          const stringEx content = row.back();
          stringEx shown(1, c);
          shown.AppendFormat(size_t(24), " (%#x)", static_cast<int>(static_cast<signed char>(c)));
          throw csvExp(CExpMsg("CCsvParser::GetNextRow",
                               "delimiter or line end mark not follow by end of qouter")
                           .Add("char", shown)
                           .Add("expect", stringEx(1, m_cDelimiter))
                           .Add("content", content)
                           .Str(),
                       kCsvErrParse);
        }
        break;
    }
    ++count;
  }
  if (state == 1) {
    row.push_back(field);
  } else if (state == 2) {
    throw csvExp(CExpMsg("CCsvParser::GetNextRow", "the last qouted field is not closed correctly")
                     .Add("content", field).Str(),
                 kCsvErrParse);
  }
  if (row.empty()) return false;
  ++m_nRowsRead;
  return true;
}

bool CCsvParser::IsEof() VN_THROWS(ioExp) {
  if (!m_source) return true;
  if (m_nPos < m_buffer.size()) return false;
  return m_source->IsEof();
}

void CCsvParser::Close() {
  m_source.reset();
  m_nRowsRead = 0;
  m_buffer.set_size(0);
  m_nPos = 0;
}

// ---- CCsvWriter -------------------------------------------------------------------

CCsvWriter::CCsvWriter()
    : m_nRowsWritten(0), m_cQuote('"'), m_cDelimiter(','), m_strLineEnd("\n"), m_nQuoteMode(0),
      m_nPos(0) {}

CCsvWriter::~CCsvWriter() VN_DTOR_THROWS {
  if (std::uncaught_exception()) {
    try {
      WriteBuffer();
    } catch (...) {
    }
  } else {
    WriteBuffer();
  }
}

// Every byte reaches the sink or the write-out throws; what the sink took
// leaves the buffer, the rest stays for the next write-out.
void CCsvWriter::_WriteOut() VN_THROWS(ioExp) {
  if (m_buffer.empty()) return;
  uint64_t done = 0;
  bool whole;
  try {
    whole = SinkWriteAll(*m_sink, m_buffer.data(), m_buffer.size(), done);
  } catch (...) {
    _DropTaken(done);
    throw;
  }
  _DropTaken(done);
  if (!whole) {
    throw ioExp(CExpMsg("CCsvWriter::WriteBuffer", "data sink took no more bytes")
                    .AddU("bytes left", m_buffer.size())
                    .Str(),
                kIsxfErrShort);   // numbered as the ISXF writer numbers a sink that takes nothing
  }
}

void CCsvWriter::_DropTaken(uint64_t taken) VN_NOTHROW {
  if (taken >= m_buffer.size()) {
    m_buffer.set_size(0);
  } else if (taken != 0) {
    unsigned char* body = const_cast<unsigned char*>(m_buffer.data());   // the writer's own body
    memmove(body, body + taken, size_t(m_buffer.size() - taken));
    m_buffer.set_size(size_t(m_buffer.size() - taken));
  }
  m_nPos = m_buffer.size();
}

void CCsvWriter::Attach(const CRefPtr<TDataSink>& sink, char delimiter, char quote,
                        const stringEx& lineEnd) VN_THROWS(ioExp) {
  if (m_sink && !m_buffer.empty()) _WriteOut();
  if (sink.get() != m_sink.get()) m_sink = sink;
  m_file.Close();   // the previous file of Attach(path), its sink let go
  m_cQuote = quote;
  m_cDelimiter = delimiter;
  m_strLineEnd = lineEnd;
  m_nRowsWritten = 0;
  m_buffer.set_size(0);
  m_nPos = 0;
  m_buffer.set_capacity(kBufferSize);
}

namespace {
// A FIFO, a terminal or a device has nothing to cut.
bool IsRegularFd(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

void CCsvWriter::Attach(const stringEx& path, char delimiter, char quote, bool keep,
                        const stringEx& lineEnd) VN_THROWS(ioExp) {
  CSysFile file;
  bool made = false;
  IMPL::OpenForWriting(file, path, 0666, true, made);
  // opened without waiting for a FIFO's reader; its writes may wait
  ClearNonBlock(file.GetFd());
  // cut only now that the exclusive lock is held; kept rows stay, new ones
  // go after them
  if (keep)
    file.SeekFromEnd(0);
  else if (!made && IsRegularFd(file.GetFd()))
    file.ResizeToCurrentPos();
  CRefPtr<TDataSink> sink(new CGenericSeekableSink<CSysFile>(file));
  Attach(sink, delimiter, quote, lineEnd);
  m_file = file;
}

bool CCsvWriter::_NeedsQuote(const stringEx& field, bool onlyField) const VN_NOTHROW {
  if (m_nQuoteMode == 2 || m_strLineEnd.empty()) return true;
  if (field.empty()) return m_nQuoteMode == 1 || onlyField;
  return field.find(m_cDelimiter) != npos || field.find(m_cQuote) != npos ||
         field.find(m_strLineEnd[0]) != npos;
}

void CCsvWriter::_PutByte(char c) VN_THROWS(ioExp) {
  m_buffer.push_back(static_cast<unsigned char>(c));
  m_nPos = m_buffer.size();
  if (m_buffer.size() > kBufferSize - 1) _WriteOut();
}

void CCsvWriter::_PutText(const char* p, size_t n) VN_THROWS(ioExp) {
  if (n == 0) return;
  if (m_buffer.size() + n > kBufferSize - 1) _WriteOut();
  m_buffer.append(reinterpret_cast<const unsigned char*>(p), n);
  m_nPos = m_buffer.size();
}

void CCsvWriter::_PutQuoted(const stringEx& field) VN_THROWS(ioExp) {
  _PutByte(m_cQuote);
  // every quote inside is doubled: the piece up to and including it, then
  // the quote once more
  size_t from = 0;
  for (;;) {
    const size_t at = field.find(m_cQuote, from);
    if (at == npos) break;
    _PutText(field.data() + from, at + 1 - from);
    _PutByte(m_cQuote);
    from = at + 1;
  }
  _PutText(field.data() + from, field.size() - from);
  _PutByte(m_cQuote);
}

void CCsvWriter::AppendRow(const std::vector<stringEx>& row) VN_THROWS(ioExp, csvExp) {
  if (row.empty()) {
    throw csvExp(CExpMsg("CCsvWriter::AppendRow", "nothing to append").Str(), kCsvErrNothing);
  }
  if (!m_sink) {
    throw csvExp(CExpMsg("CCsvWriter::AppendRow", "no sink attached").Str(), kCsvErrNothing);
  }
  const bool onlyField = row.size() == 1;
  for (size_t i = 0; i < row.size(); ++i) {
    const stringEx& f = row[i];
    if (_NeedsQuote(f, onlyField)) {
      _PutQuoted(f);
    } else {
      _PutText(f.data(), f.size());
    }
    if (i + 1 < row.size()) {
      _PutByte(m_cDelimiter);
    } else {
      _PutText(m_strLineEnd.data(), m_strLineEnd.size());
    }
  }
  ++m_nRowsWritten;
}

void CCsvWriter::WriteBuffer() VN_THROWS(ioExp) {
  if (m_sink && !m_buffer.empty()) _WriteOut();
}

void CCsvWriter::Flush() VN_THROWS(ioExp) {
  if (!m_sink) return;
  WriteBuffer();
  m_sink->Flush();
}

void CCsvWriter::Close() VN_THROWS(ioExp) {
  try {
    WriteBuffer();
  } catch (...) {
    // reported once, here: the writer lets go of the sink and of what it
    // did not take, so that the destructor does not fail again
    _Detach();
    try {
      m_file.Close();
    } catch (const sysfileExp&) {
    }
    throw;
  }
  _Detach();
  m_file.Close();
}

void CCsvWriter::_Detach() VN_NOTHROW {
  m_buffer.set_size(0);
  m_nPos = 0;
  m_nRowsWritten = 0;
  m_sink.reset();
}

}  // namespace Vorn
