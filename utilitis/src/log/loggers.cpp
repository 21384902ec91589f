// The stream and file loggers and their shared record pieces.
#include "log/log.h"

#include <ostream>

#include "files/files.h"

namespace Vorn {

namespace {

const char* const kLevelTags[] = {"Debug]   ", "Info]    ", "Warning] ", "Error]   ",
                                  "Note]    ", "Fatal]   "};
const char kUnknownTag[] = "Unknown] ";
const char kTimeFormat[] = "%Y-%M-%d %H:%T:%S.%us UTC%Z";

}  // namespace

const char* ILogger::LevelTag(uint32_t level) VN_NOTHROW {
  return level <= 5 ? kLevelTags[level] : kUnknownTag;
}

void ILogger::FormatTime(stringEx& out, const CTime& time) {
  time.Format(out, stringEx(kTimeFormat), static_cast<int16_t>(CTime::kLocalZone));
}

stringEx ILogger::TimeText(const CTime& time) {
  stringEx out;
  FormatTime(out, time);
  return out;
}

// ---- stream logger ----------------------------------------------------------

void CStreamLogger::Write(const CTime& time, uint32_t level, const stringEx& category,
                          const stringEx& text) {
  const stringEx when = TimeText(time);
  std::ostream& os = *m_pStream;
  os << "[";
  os << when;
  os << "][";
  os << LevelTag(level);
  os << "(";
  os << category;
  os << ")\n";
  os << text;
  os << "\n";
  os << "\n";
}

void CStreamLogger::Flush() {
  try {
    m_pStream->flush();
  } catch (...) {
    RethrowIfCancel();
  }
}

// ---- file logger ----------------------------------------------------------------

template <class F>
void CFileLogger<F>::Write(const CTime& time, uint32_t level, const stringEx& category,
                           const stringEx& text) {
  stringEx when;
  FormatTime(when, time);
  const char* tag = LevelTag(level);
  stringEx line;
  line.reserve(when.length() + category.length() + text.length() + 32);
  if (m_bBrokenLine) line += '\n';
  line += '[';
  line += when;
  line += "][";
  line += tag;
  line += '(';
  line += category;
  line += ") ";
  line += text;
  line += '\n';

  // one write for the record; the rest of a short write follows at once
  const char* p = line.data();
  const size_t len = line.length();
  size_t done = 0;
  try {
    while (done < len) {
      const size_t n = m_file.Write(p + done, len - done);
      if (n == 0) break;
      done += n;
    }
  } catch (...) {
    if (done > 0) m_bBrokenLine = true;
    throw;
  }
  m_bBrokenLine = done > 0 && done < len;
}

template <class F>
void CFileLogger<F>::Flush() {
  try {
    m_file.Flush();
  } catch (...) {
    RethrowIfCancel();
  }
}

template class CFileLogger<CSysFile>;

}  // namespace Vorn
