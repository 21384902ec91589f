// The stream logger and the record pieces that both loggers share (the
// file logger is built beside the files: files/sysfile_logger.cpp).
#include "log/log.h"

#include <ostream>

namespace Vorn {

namespace {

// Indexed by level 0 to 5; each tag closes the level's bracket and pads to nine characters, so the
// category after it lines up whatever the level.
const char* const kLevelTags[] = {"Debug]   ", "Info]    ", "Warning] ", "Error]   ",
                                  "Note]    ", "Fatal]   "};
const char kUnknownTag[] = "Unknown] ";
const char kTimeFormat[] = "%Y-%M-%d %H:%T:%S.%us UTC%Z";

}  // namespace

const char* ILogger::LevelTag(uint32_t level) VN_NOTHROW {
  // Any level above 5 gets the same nine-character fallback; for example level 7 prints "Unknown]
  // ".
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
  // Each record is laid out as "[time][Tag   (category)", a line break, the text, then two line
  // breaks, so a blank line separates records.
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
    // Any other exception from the stream's flush is dropped here; only RethrowIfCancel can let
    // one out.
    RethrowIfCancel();
  }
}

}  // namespace Vorn
