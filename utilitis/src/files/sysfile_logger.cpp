// CSysFileLogger, the file logger that log.h names: built beside the files,
// so that the log module does not depend on this one.
#include "files/files.h"
#include "log/log.h"

namespace Vorn {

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
