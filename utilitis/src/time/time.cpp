/*
 * Each CTime holds one signed 64-bit count of microseconds since 1970-01-01 00:00 UTC, on the
 * Gregorian calendar carried back before its start, and each CTimeSpan holds a signed count of
 * microseconds. A zone is a count of minutes east of UTC. Decompose turns a value into calendar
 * fields as a zone's wall clock reads them, and Compose turns fields back into a value. Most
 * getters and setters decompose in the zone they are given, change one field and compose again in
 * that same zone. Formatting hands a format string to ExpandEscapeCmdsTo with a command object
 * that turns the keyword after each '%' into text. The local zone is cached in one atomic variable
 * shared by every call.
 */
#include "time/time.h"

#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace Vorn {

// CTimeInit assigns these same six values again when its first instance is built.
CTime CTime::MaxTime(INT64_MAX);
CTime CTime::ZeroTime(0);
CTime CTime::InvalidTime(INT64_MIN);
CTimeSpan CTimeSpan::MaxSpan(INT64_MAX);
// One above INT64_MIN, so the negation of MinSpan is MaxSpan and fits in an int64_t.
CTimeSpan CTimeSpan::MinSpan(INT64_MIN + 1);
CTimeSpan CTimeSpan::ZeroSpan(0);

namespace IMPL {
namespace {

// Microseconds per unit: every CTime and CTimeSpan value counts microseconds.
const int64_t kUsSec = 1000000;
const int64_t kUsMin = 60 * kUsSec;
const int64_t kUsHour = 60 * kUsMin;
const int64_t kUsDay = 24 * kUsHour;
const int64_t kUsWeek = 7 * kUsDay;
// 1601-01-01 to 1970-01-01 in microseconds
const int64_t kFileTimeOffset = 11644473600000000LL;
// days from 0001-01-01 to 1970-01-01
const int64_t kDaysTo1970 = 719162;

// This lies outside the int16_t range of zones, so no real offset can equal it; it marks the cache
// as not yet filled.
const int32_t kZoneUnset = 0x7FFFFFFF;
// Read and written only through __atomic builtins, so threads see either the old value or a whole
// new one.
int32_t s_localZone = kZoneUnset;  // minutes east of UTC, or kZoneUnset
uint32_t s_timeInitCounter = 0;

// Row 0 is a common year and row 1 a leap year, indexed by IsLeap. With kMonthCorr, March in a
// common year starts on day 2 * 31 - 3 = 59 = 31 + 28, and on day 60 in a leap year.
const uint16_t kMonthLen[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                                   {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};
// the 0-based day of the year on which month m starts is (m - 1) * 31 + kMonthCorr[m - 1]
const int16_t kMonthCorr[2][12] = {{0, 0, -3, -3, -4, -4, -5, -5, -5, -6, -6, -7},
                                   {0, 0, -2, -2, -3, -3, -4, -4, -4, -5, -5, -6}};

// Rounds toward minus infinity: FloorDiv(-1, kUsDay) is -1, so one microsecond before 1970 falls
// on 1969-12-31, where plain division would give 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The result takes b's sign: FloorMod(-1, 7) is 6, where % gives -1.
int64_t FloorMod(int64_t a, int64_t b) {
  int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

// Multiplies as unsigned values, so an overflow wraps to the low 64 bits instead of being
// undefined behaviour.
int64_t Mul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// Years are numbered astronomically before year 1 (0 is 1 BC, a leap year),
// which keeps decomposition and composition exact inverses.
int IsLeap(int64_t y) { return (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) ? 1 : 0; }

// For y = 1970, p = 1969 gives 718685 + 492 - 19 + 4 = 719162, which is kDaysTo1970. FloorDiv
// keeps the count right for years at or below 0.
int64_t DaysBeforeYear(int64_t y) {  // days from 0001-01-01 to y-01-01
  const int64_t p = y - 1;
  return 365 * p + FloorDiv(p, 4) - FloorDiv(p, 100) + FloorDiv(p, 400);
}

// Folds a month outside 1..12 into the year.
void NormaliseMonth(int64_t& year, int64_t& month) {
  // Months already in range return at once, which is the usual case.
  if (month >= 1 && month <= 12) return;
  // Month 14 gives year + 1 and month 2; month 0 gives year - 1 and month 12.
  year += FloorDiv(month - 1, 12);
  month = FloorMod(month - 1, 12) + 1;
}

// No field is range-checked. Days past the month's end spill into the next month, and hours,
// minutes and seconds spill the same way, because every part is summed linearly. The zone is
// subtracted because the fields are read as that zone's wall clock: 1970-01-01 01:00 in zone +60
// gives 3600 s minus 60 minutes, which is 0.
int64_t Compose(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                int64_t second, int64_t us, int64_t zone) {
  NormaliseMonth(year, month);
  const int leap = IsLeap(year);
  const int64_t days = DaysBeforeYear(year) - kDaysTo1970 + (month - 1) * 31 +
                       kMonthCorr[leap][month - 1] + day - 1;
  int64_t secs = CTimeSpan::Add(Mul(days, 86400), Mul(hour, 3600));
  secs = CTimeSpan::Add(secs, CTimeSpan::Add(Mul(minute, 60), second));
  return CTimeSpan::Sub(CTimeSpan::Add(Mul(secs, kUsSec), us), Mul(zone, kUsMin));
}

// A point as the wall clock of the zone reads it.
int64_t InZone(int64_t value, int64_t zone) { return CTimeSpan::Add(value, Mul(zone, kUsMin)); }

// Inverse of Compose: the wall-clock value in the zone is split into whole days and a time of day,
// and the days into year, month and day.
void Decompose(int64_t value, int16_t zone, CTime::Fields& f) {
  f.zone = zone;
  const int64_t t = InZone(value, zone);
  const int64_t days = FloorDiv(t, kUsDay);
  const int64_t r = FloorMod(t, kUsDay);
  // Day 0 maps to 4 with Sunday as 0, which is Thursday.
  f.wday = static_cast<uint32_t>(FloorMod(days + 4, 7));  // 1970-01-01 was a Thursday

  const int64_t n = days + kDaysTo1970;
  // This estimate from the 146097-day, 400-year cycle can be a year off; the two loops below
  // correct it so that d ends up in the range from 0 to the year's length minus 1.
  int64_t year = FloorDiv(n * 400, 146097) + 1;
  int64_t d = n - DaysBeforeYear(year);
  while (d < 0) {
    --year;
    d += 365 + IsLeap(year);
  }
  while (d >= 365 + IsLeap(year)) {
    d -= 365 + IsLeap(year);
    ++year;
  }
  const int leap = IsLeap(year);
  f.year = static_cast<int32_t>(year);
  f.yday = static_cast<uint16_t>(d + 1);
  // d / 31 is either the month's index or the one before it. For d = 59 in a common year, m0 = 1
  // and e = 28, which reaches February's 28 days, so the month is March and the day is 1. For d =
  // 31, e = 0, which gives 1 February.
  const int64_t m0 = d / 31;
  int64_t e = d - 31 * m0 - kMonthCorr[leap][m0];
  if (e >= kMonthLen[leap][m0]) {
    f.month = static_cast<uint32_t>(m0 + 2);
    e -= kMonthLen[leap][m0];
  } else {
    f.month = static_cast<uint32_t>(m0 + 1);
  }
  f.day = static_cast<uint16_t>(e + 1);
  // r comes from FloorMod, so it is never negative, and the time of day is right for points before
  // 1970 too.
  f.hour = static_cast<uint16_t>(r / kUsHour);
  f.minute = static_cast<uint16_t>((r / kUsMin) % 60);
  f.second = static_cast<uint16_t>((r / kUsSec) % 60);
  f.microsecond = static_cast<uint32_t>(r % kUsSec);
}

// The month is folded first, so month 13 reads as January of the next year.
uint16_t MonthLength(int64_t year, int64_t month) {
  NormaliseMonth(year, month);
  return kMonthLen[IsLeap(year)][month - 1];
}

// first is a weekday with 0 as Sunday. k counts the days since the latest day whose weekday is
// first. When that day lies before 1 January the result is 1. Otherwise s is that day's day of the
// year, and the result is s divided by 7, rounded up.
uint32_t WeekOfYear(const CTime::Fields& f, uint32_t first) {
  int64_t k = static_cast<int64_t>(f.wday) - static_cast<int64_t>(first % 7);
  if (k < 0) k += 7;
  if (k >= f.yday) return 1;
  const int64_t s = f.yday - k;
  return static_cast<uint32_t>((s + 6) / 7);
}

// ---- "%" keywords ------------------------------------------------------------

const char* const kMonthAbbr[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kMonthLong[12] = {"january", "february", "march",     "april",
                                    "may",     "june",     "july",      "august",
                                    "september", "october", "november", "december"};
const char* const kDayAbbr[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kDayLong[7] = {"sunday",   "monday", "tuesday", "wednesday",
                                 "thursday", "friday", "saturday"};

// Keys of the time keywords, one for each entry of kTimeKeywords.
enum TimeKey { kY, ky, kM, kA, kd, kD, kW, kwm, kws, kB, kH, kh, kT, kS, kms, kus, kP, kp, kZ, kz, kC };
enum SpanKey { sW, sTD, sPD, sTH, ssTH, sPH, sTM, sPM, sTS, sPS, sTms, sPms, sTus, sPus };

// One keyword: its text, that text's length and its key.
struct Keyword {
  const char* text;
  size_t len;
  int key;
};

// Table order decides among keywords that share a start.
const Keyword kTimeKeywords[] = {
    {"Y", 1, kY},   {"y", 1, ky},   {"M", 1, kM},   {"A", 1, kA},   {"d", 1, kd},
    {"D", 1, kD},   {"W", 1, kW},   {"wm", 2, kwm}, {"ws", 2, kws}, {"B", 1, kB},
    {"H", 1, kH},   {"h", 1, kh},   {"T", 1, kT},   {"S", 1, kS},   {"ms", 2, kms},
    {"us", 2, kus}, {"P", 1, kP},   {"p", 1, kp},   {"Z", 1, kZ},   {"z", 1, kz},
    {"C", 1, kC},   {nullptr, 0, 0}};
// Span keywords. A leading T gives the whole span in that unit; a leading P gives only the part
// left below the next larger unit.
const Keyword kSpanKeywords[] = {
    {"W", 1, sW},     {"TD", 2, sTD},   {"PD", 2, sPD},   {"TH", 2, sTH},   {"sTH", 3, ssTH},
    {"PH", 2, sPH},   {"TM", 2, sTM},   {"PM", 2, sPM},   {"TS", 2, sTS},   {"PS", 2, sPS},
    {"Tms", 3, sTms}, {"Pms", 3, sPms}, {"Tus", 3, sTus}, {"Pus", 3, sPus}, {nullptr, 0, 0}};

// Returns the first entry whose text is a prefix of text, or nullptr when none is. Entries longer
// than text are skipped before any character is compared.
template <class S>
const Keyword* FindKeyword(const Keyword* table, const S& text) {
  for (const Keyword* k = table; k->text; ++k) {
    if (text.size() < k->len) continue;
    size_t i = 0;
    while (i < k->len && text[i] == static_cast<typename S::value_type>(k->text[i])) ++i;
    if (i == k->len) return k;
  }
  return nullptr;
}

// Keyword values are ASCII; the wide form widens them.
template <class S>
void AssignAscii(S& out, const char* p, size_t n) {
  out.clear();
  for (size_t i = 0; i < n; ++i) out.append(1, static_cast<typename S::value_type>(p[i]));
}

// For narrow strings the bytes are assigned in one call, not one character at a time.
template <>
void AssignAscii<stringEx>(stringEx& out, const char* p, size_t n) {
  out.assign(p, n);
}

// There is no century 0: year 1999 gives 20, year 2000 gives 21, and year -50 gives -1.
int16_t Century(int32_t year) {
  return static_cast<int16_t>(year >= 0 ? year / 100 + 1 : year / 100 - 1);
}

// Holds pointers to the caller's Fields and CTime, so both must outlive the command; Format keeps
// all three on its own stack.
template <class S>
class CTimeStrEscapeCmd : public IStrMatchCmd<S> {
 public:
  CTimeStrEscapeCmd(const CTime::Fields* f, const CTime* t) : m_pFields(f), m_pTime(t), m_nLen(0) {}

  // An unknown keyword yields empty text and a match length of 0, yet the return value is still 1.
  int32_t Match(const S& text, S& out) override {
    const Keyword* k = FindKeyword(kTimeKeywords, text);
    m_nLen = k ? k->len : 0;
    if (!k) {
      out.clear();
      return 1;
    }
    const CTime::Fields& f = *m_pFields;
    char buf[32];
    int n = 0;
    switch (k->key) {
      case kY: n = std::snprintf(buf, sizeof buf, "%li", long(f.year)); break;
      // Two digits only for the years 1970 to 2038. Other years print whole, so 1969 prints as
      // "1969".
      case ky:
        n = std::snprintf(buf, sizeof buf, "%02li",
                          long(f.year >= 1970 && f.year <= 2038 ? f.year % 100 : f.year));
        break;
      case kM: n = std::snprintf(buf, sizeof buf, "%02u", unsigned(f.month)); break;
      // The % 12 keeps the index inside the table for any month value.
      case kA: n = std::snprintf(buf, sizeof buf, "%s", kMonthAbbr[(f.month - 1) % 12]); break;
      case kd: n = std::snprintf(buf, sizeof buf, "%02u", unsigned(f.day)); break;
      case kD: n = std::snprintf(buf, sizeof buf, "%03u", unsigned(f.yday)); break;
      // Days run 1 to 7 here, with Sunday as 7 instead of 0.
      case kW: n = std::snprintf(buf, sizeof buf, "%u", unsigned(f.wday == 0 ? 7 : f.wday)); break;
      // wm counts weeks that start on Monday, and ws counts weeks that start on Sunday.
      case kwm: n = std::snprintf(buf, sizeof buf, "%02u", unsigned(WeekOfYear(f, 1))); break;
      case kws: n = std::snprintf(buf, sizeof buf, "%02u", unsigned(WeekOfYear(f, 0))); break;
      case kB: n = std::snprintf(buf, sizeof buf, "%s", kDayAbbr[f.wday % 7]); break;
      case kH: n = std::snprintf(buf, sizeof buf, "%02u", unsigned(f.hour)); break;
      // Hours 0 and 12 both print as 12.
      case kh: n = std::snprintf(buf, sizeof buf, "%u", unsigned(f.hour % 12 == 0 ? 12 : f.hour % 12)); break;
      case kT: n = std::snprintf(buf, sizeof buf, "%02u", unsigned(f.minute)); break;
      case kS: n = std::snprintf(buf, sizeof buf, "%02u", unsigned(f.second)); break;
      // The precision pads to three digits: 7 ms prints as "007".
      case kms: n = std::snprintf(buf, sizeof buf, "%.3lu", (unsigned long)(f.microsecond / 1000)); break;
      case kus: n = std::snprintf(buf, sizeof buf, "%.6lu", (unsigned long)f.microsecond); break;
      case kP: n = std::snprintf(buf, sizeof buf, "%s", f.hour < 12 ? "AM" : "PM"); break;
      case kp: n = std::snprintf(buf, sizeof buf, "%s", f.hour < 12 ? "am" : "pm"); break;
      // Sign, then hours and minutes: zone -330 prints as "-0530".
      case kZ: {
        const int z = f.zone;
        const unsigned a = unsigned(z < 0 ? -z : z);
        n = std::snprintf(buf, sizeof buf, "%c%02u%02u", z < 0 ? '-' : '+', a / 60, a % 60);
        break;
      }
      case kz: n = std::snprintf(buf, sizeof buf, "%hi", short(f.zone)); break;
      case kC: n = std::snprintf(buf, sizeof buf, "%hi", short(Century(f.year))); break;
    }
    // snprintf returns a negative count when it fails, and that leaves the output empty.
    AssignAscii(out, buf, n > 0 ? size_t(n) : 0);
    return 1;
  }
  uint64_t GetMatchLength() override { return m_nLen; }

 private:
  const CTime::Fields* m_pFields;
  const CTime* m_pTime;
  uint64_t m_nLen;
};

// Takes the span's magnitude, so every keyword prints without a sign.
template <class S>
class CTimeSpanStrEscapeCmd : public IStrMatchCmd<S> {
 public:
  explicit CTimeSpanStrEscapeCmd(uint64_t magnitude) : m_nSpan(magnitude), m_nLen(0) {}

  int32_t Match(const S& text, S& out) override {
    const Keyword* k = FindKeyword(kSpanKeywords, text);
    m_nLen = k ? k->len : 0;
    if (!k) {
      out.clear();
      return 1;
    }
    const uint64_t v = m_nSpan;
    const uint64_t day = uint64_t(kUsDay), hour = uint64_t(kUsHour), min = uint64_t(kUsMin),
                   sec = uint64_t(kUsSec);
    char buf[32];
    int n = 0;
    typedef unsigned long long ull;
    switch (k->key) {
      // For 90061000000 us (1 day, 1 hour, 1 minute and 1 second), TD gives 1, TH gives 25, and
      // PH, PM and PS each give 01.
      case sW: n = std::snprintf(buf, sizeof buf, "%llu", ull(v / day / 7)); break;
      case sTD: n = std::snprintf(buf, sizeof buf, "%llu", ull(v / day)); break;
      case sPD: n = std::snprintf(buf, sizeof buf, "%llu", ull(v / day % 7)); break;
      case sTH: n = std::snprintf(buf, sizeof buf, "%02llu", ull(v / hour)); break;
      case ssTH: n = std::snprintf(buf, sizeof buf, "%llu", ull(v / hour)); break;
      case sPH: n = std::snprintf(buf, sizeof buf, "%02llu", ull(v % day / hour)); break;
      case sTM: n = std::snprintf(buf, sizeof buf, "%llu", ull(v / min)); break;
      case sPM: n = std::snprintf(buf, sizeof buf, "%02llu", ull(v % hour / min)); break;
      case sTS: n = std::snprintf(buf, sizeof buf, "%llu", ull(v / sec)); break;
      case sPS: n = std::snprintf(buf, sizeof buf, "%02llu", ull(v % min / sec)); break;
      case sTms: n = std::snprintf(buf, sizeof buf, "%llu", ull(v / 1000)); break;
      case sPms: n = std::snprintf(buf, sizeof buf, "%03llu", ull(v % sec / 1000)); break;
      case sTus: n = std::snprintf(buf, sizeof buf, "%llu", ull(v)); break;
      // The microseconds left below a whole millisecond, padded to three digits.
      case sPus: n = std::snprintf(buf, sizeof buf, "%03llu", ull(v % 1000)); break;
    }
    AssignAscii(out, buf, n > 0 ? size_t(n) : 0);
    return 1;
  }
  uint64_t GetMatchLength() override { return m_nLen; }

 private:
  uint64_t m_nSpan;
  uint64_t m_nLen;
};

// Month, day and zone names are the library's words: their case is ASCII
// in every locale (a Turkish one has no upper case of 'i').
void MapAscii(stringEx& s, int (*map)(int)) {
  if (s.empty()) return;
  char* p = s.get_buffer();
  for (size_t i = 0; i < s.size(); ++i) p[i] = char(map(p[i]));
}

// Names are read trimmed and lower-cased.
stringEx PrepareName(const stringEx& text) {
  stringEx s(text);
  s.TrimRight();
  s.TrimLeft();
  MapAscii(s, AsciiToLower);
  return s;
}

// pos must not exceed s.size(), or the subtraction wraps; every caller here passes 0.
bool StartsWith(const stringEx& s, size_t pos, const char* p) {
  const size_t n = std::strlen(p);
  return s.size() - pos >= n && s.compare(pos, n, p, n) == 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace
}  // namespace IMPL

using namespace IMPL;

// ---- spans ---------------------------------------------------------------------

CTimeSpan::CTimeSpan(int32_t days, int64_t hours, int64_t minutes, int64_t seconds, int64_t ms,
                     int64_t us) VN_NOTHROW {
  // Each part is scaled to microseconds and summed, so negative parts subtract and parts may
  // exceed their usual ranges.
  int64_t v = Mul(days, kUsDay);
  v = Add(v, Mul(hours, kUsHour));
  v = Add(v, Mul(minutes, kUsMin));
  v = Add(v, Mul(seconds, kUsSec));
  v = Add(v, Mul(ms, 1000));
  m_span = Add(v, us);
}

// Division truncates toward zero, so both fields carry the span's sign: -1500000 us gives tv_sec
// -1 and tv_nsec -500000000.
void CTimeSpan::ToTimespec(timespec& ts) const VN_NOTHROW {
  const int64_t s = m_span / kUsSec;
  ts.tv_sec = static_cast<time_t>(s);
  ts.tv_nsec = static_cast<long>((m_span - s * kUsSec) * 1000);
}

namespace {
// The negation is done as unsigned, so INT64_MIN gives 2^63 without overflow.
uint64_t Magnitude(int64_t v) { return v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v); }
}  // namespace

void CTimeSpan::Format(stringEx& out, const stringEx& format) const {
  CTimeSpanStrEscapeCmd<stringEx> cmd(Magnitude(m_span));
  format.ExpandEscapeCmdsTo(out, '%', cmd, true, false);
}

void CTimeSpan::Format(wstringEx& out, const wstringEx& format) const {
  CTimeSpanStrEscapeCmd<wstringEx> cmd(Magnitude(m_span));
  format.ExpandEscapeCmdsTo(out, L'%', cmd, true, false);
}

stringEx CTimeSpan::ToString(const stringEx& format) const {
  stringEx out;
  Format(out, format);
  return out;
}

// ---- clock, records, zones -----------------------------------------------------

CTime CTime::GetCurrentTime() VN_NOTHROW {
  // InvalidTime is returned when the clock cannot be read.
  timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return InvalidTime;
  return CTime(int64_t(tv.tv_sec) * kUsSec + tv.tv_usec);
}

CTime& CTime::FromTimeval(const timeval& tv) VN_NOTHROW {
  m_time = CTimeSpan::Add(Mul(tv.tv_sec, kUsSec), tv.tv_usec);
  return *this;
}

CTime& CTime::FromTimespec(const timespec& ts) VN_NOTHROW {
  // Nanoseconds are cut to whole microseconds, not rounded.
  m_time = CTimeSpan::Add(Mul(ts.tv_sec, kUsSec), ts.tv_nsec / 1000);
  return *this;
}

// The same truncating split as ToTimespec: before 1970 both fields are negative.
void CTime::ToTimeval(timeval& tv) const VN_NOTHROW {
  const int64_t s = m_time / kUsSec;
  tv.tv_sec = static_cast<time_t>(s);
  tv.tv_usec = static_cast<suseconds_t>(m_time - s * kUsSec);
}

// fileTime / 10 followed by a subtraction in microseconds means fileTime counts tenths of a
// microsecond since 1601. It is read as the zone's wall clock, so the zone is subtracted here, and
// ToFileTime adds it back.
CTime& CTime::FromFileTime(int64_t fileTime, int16_t tz) VN_NOTHROW {
  const int16_t z = ResolveZone(tz);
  m_time = CTimeSpan::Sub(CTimeSpan::Sub(fileTime / 10, kFileTimeOffset), Mul(z, kUsMin));
  return *this;
}

int64_t CTime::ToFileTime(int16_t tz) const VN_NOTHROW {
  const int16_t z = ResolveZone(tz);
  return Mul(CTimeSpan::Add(CTimeSpan::Add(m_time, kFileTimeOffset), Mul(z, kUsMin)), 10);
}

// FloorMod keeps the result from 0 to 999999 before 1970 too. No zone is needed, because zones are
// whole minutes.
uint32_t CTime::GetMicrosecond() const VN_NOTHROW {
  return static_cast<uint32_t>(FloorMod(m_time, kUsSec));
}

uint16_t CTime::GetSecond() const VN_NOTHROW {
  return static_cast<uint16_t>(FloorMod(FloorDiv(m_time, kUsSec), 60));
}

// Filled on first use. Two threads that race here each run UpdateLocalTimeZone, and each stores
// the offset it reads.
int16_t CTime::GetLocalTimeZone() VN_NOTHROW {
  int32_t v = __atomic_load_n(&s_localZone, __ATOMIC_ACQUIRE);
  if (v == kZoneUnset) {
    UpdateLocalTimeZone();
    v = __atomic_load_n(&s_localZone, __ATOMIC_ACQUIRE);
  }
  // The value is cut to its low 16 bits.
  return static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFF));
}

// tzset rereads the zone settings. tm_gmtoff is in seconds east of UTC at this moment, daylight
// saving included, so the stored minutes follow the season in which this runs.
void CTime::UpdateLocalTimeZone() VN_NOTHROW {
  tzset();
  const time_t now = time(nullptr);
  tm local;
  int32_t minutes = 0;  // UTC when the platform cannot tell
  if (localtime_r(&now, &local)) minutes = static_cast<int32_t>(local.tm_gmtoff / 60);
  __atomic_exchange_n(&s_localZone, minutes, __ATOMIC_ACQ_REL);
}

// Any other value replaces the cached offset until UpdateLocalTimeZone runs again.
void CTime::SetLocalTimeZone(int16_t minutes) VN_NOTHROW {
  // The local marker is no offset: it asks for the local zone again.
  if (minutes == kLocalZone) {
    UpdateLocalTimeZone();
    return;
  }
  __atomic_exchange_n(&s_localZone, int32_t(minutes), __ATOMIC_ACQ_REL);
}

int16_t CTime::ResolveZone(int16_t tz) VN_NOTHROW {
  return tz == kLocalZone ? GetLocalTimeZone() : tz;
}

// When settimeofday fails, for example without the right to set the clock, timeExp is thrown with
// kTimeErrSetClock.
void SetSysTime(const CTime& t) VN_THROWS(timeExp) {
  timeval tv;
  t.ToTimeval(tv);
  if (settimeofday(&tv, nullptr) != 0) {
    throw timeExp(CExpMsg("SetSysTime",
                          "system error, failed set system time\n"
                          "             may be out of range")
                      .Separator(": ")
                      .Add("microseconds since 1970-01-01 00:00:00.000", t.GetTime())
                      .Str(),
                  kTimeErrSetClock);
  }
}

// ---- calendar ------------------------------------------------------------------

void CTime::Decompose(Fields& f, int16_t tz) const VN_NOTHROW {
  IMPL::Decompose(m_time, ResolveZone(tz), f);
}

// Out-of-range fields are not rejected; they roll over the way Compose folds them.
void CTime::SetDateTime(int32_t year, uint32_t month, uint16_t day, uint16_t hour,
                        uint16_t minute, uint16_t second, uint32_t microsecond,
                        int16_t tz) VN_NOTHROW {
  m_time = Compose(year, month, day, hour, minute, second, microsecond, ResolveZone(tz));
}

namespace {

// The fields of a point in zone tz.
CTime::Fields FieldsOf(const CTime& t, int16_t tz) {
  CTime::Fields f;
  t.Decompose(f, tz);
  return f;
}

// f's time of day and zone on another date.
int64_t AtDate(const CTime::Fields& f, int64_t year, int64_t month, int64_t day) {
  return Compose(year, month, day, f.hour, f.minute, f.second, f.microsecond, f.zone);
}

// f's date and zone at another time of day.
int64_t AtTime(const CTime::Fields& f, int64_t hour, int64_t minute, int64_t second, int64_t us) {
  return Compose(f.year, f.month, f.day, hour, minute, second, us, f.zone);
}

// f moved to another month: the day is cut to the month's length (29
// February becomes the 28th in a common year).
int64_t AtMonth(const CTime::Fields& f, int64_t year, int64_t month) {
  NormaliseMonth(year, month);
  // 31 January moved to February gives 28 or 29 February.
  uint16_t day = f.day;
  if (day > MonthLength(year, month)) day = MonthLength(year, month);
  return AtDate(f, year, month, day);
}

}  // namespace

// Each getter decomposes the whole value again, so reading several fields costs one Decompose
// each.
int32_t CTime::GetYear(int16_t tz) const VN_NOTHROW { return FieldsOf(*this, tz).year; }

uint32_t CTime::GetMonth(int16_t tz) const VN_NOTHROW { return FieldsOf(*this, tz).month; }

uint16_t CTime::GetDay(int16_t tz) const VN_NOTHROW { return FieldsOf(*this, tz).day; }

uint32_t CTime::GetDayOfWeek(int16_t tz) const VN_NOTHROW { return FieldsOf(*this, tz).wday; }

// Only the time of day is needed here, so the value is shifted into the zone and reduced, with no
// full decomposition.
uint16_t CTime::GetHour(int16_t tz) const VN_NOTHROW {
  const int64_t t = InZone(m_time, ResolveZone(tz));
  return static_cast<uint16_t>(FloorMod(t, kUsDay) / kUsHour);
}

uint16_t CTime::GetMinute(int16_t tz) const VN_NOTHROW {
  const int64_t t = InZone(m_time, ResolveZone(tz));
  return static_cast<uint16_t>(FloorMod(t, kUsHour) / kUsMin);
}

// Months 1 to 3 give quarter 1, and months 10 to 12 give quarter 4.
uint16_t CTime::GetQuarter(int16_t tz) const VN_NOTHROW {
  return static_cast<uint16_t>((GetMonth(tz) - 1) / 3 + 1);
}

int16_t CTime::GetCentury(int16_t tz) const VN_NOTHROW { return Century(GetYear(tz)); }

// tm_isdst is set to -1, meaning unknown, because Fields keeps only an offset.
void CTime::GetTm(tm& out, int16_t tz) const VN_NOTHROW {
  const Fields f = FieldsOf(*this, tz);
  out.tm_year = f.year - 1900;
  out.tm_mon = static_cast<int>(f.month) - 1;
  out.tm_mday = f.day;
  out.tm_yday = f.yday - 1;
  out.tm_wday = static_cast<int>(f.wday);
  out.tm_hour = f.hour;
  out.tm_min = f.minute;
  out.tm_sec = f.second;
  out.tm_isdst = -1;
}

uint32_t CTime::GetWeekOfYear(uint32_t first, int16_t tz) const VN_NOTHROW {
  const Fields f = FieldsOf(*this, tz);
  return WeekOfYear(f, first);
}

// Steps back k days plus the time of day, giving midnight in the zone of the latest day whose
// weekday is first. For a Wednesday at 10:00 with first = 1, k is 2, and the result is Monday at
// 00:00.
CTime CTime::GetWeekStart(uint32_t first, int16_t tz) const VN_NOTHROW {
  const Fields f = FieldsOf(*this, tz);
  int64_t k = static_cast<int64_t>(f.wday) - static_cast<int64_t>(first % 7);
  if (k < 0) k += 7;
  const int64_t back = k * kUsDay + f.hour * kUsHour + f.minute * kUsMin + f.second * kUsSec +
                       f.microsecond;
  return CTime(CTimeSpan::Sub(m_time, back));
}

// c is this day's midnight; the closer of the two week starts wins, and a tie goes to the later
// one. With Monday starts, a Thursday gives the Monday before it and a Friday gives the Monday
// after it.
CTime CTime::GetNearestWeekStart(uint32_t first, int16_t tz) const VN_NOTHROW {
  const CTime s = GetWeekStart(first, tz);
  const CTime s7(CTimeSpan::Add(s.m_time, kUsWeek));
  const Fields f = FieldsOf(*this, tz);
  const CTime c(Compose(f.year, f.month, f.day, 0, 0, 0, 0, f.zone));
  return (s7.m_time - c.m_time > c.m_time - s.m_time) ? s : s7;
}

// Day 1 of the month at 00:00 in the same zone.
CTime CTime::GetMonthStart(int16_t tz) const VN_NOTHROW {
  const Fields f = FieldsOf(*this, tz);
  return CTime(Compose(f.year, f.month, 1, 0, 0, 0, 0, f.zone));
}

// Month 12 + 1 is folded by Compose into January of the next year. A week start that falls exactly
// on the next month's first day belongs to that month, so the result steps back one week.
CTime CTime::GetLastWeekStartOfMonth(uint32_t first, int16_t tz) const VN_NOTHROW {
  const Fields f = FieldsOf(*this, tz);
  const CTime next(Compose(f.year, int64_t(f.month) + 1, 1, 0, 0, 0, 0, f.zone));
  const CTime s = next.GetWeekStart(first, f.zone);
  return s == next ? CTime(CTimeSpan::Sub(s.m_time, kUsWeek)) : s;
}

// Passing weekday as the first day to GetWeekStart finds the latest such weekday before day 1, and
// one week later is its first occurrence in the month.
CTime CTime::GetNthWeekDayOfMonth(uint16_t n, uint32_t weekday, int16_t tz) const VN_NOTHROW {
  const Fields f = FieldsOf(*this, tz);
  const CTime day1(AtDate(f, f.year, f.month, 1));
  CTime firstOcc = day1;
  if (day1.GetDayOfWeek(f.zone) != weekday % 7)
    firstOcc = CTime(CTimeSpan::Add(day1.GetWeekStart(weekday, f.zone).m_time, kUsWeek));
  // n = 1 adds nothing and n = 3 adds two weeks. The result is not checked to stay within the
  // month.
  const int64_t weeks = (int64_t(n) + 65535) % 65536;  // (n - 1) mod 65536
  return CTime(CTimeSpan::Add(firstOcc.m_time, Mul(weeks, kUsWeek)));
}

// Zone 0 is enough here, because offsets are whole minutes and so never change the seconds.
void CTime::SetSecond(uint16_t second) VN_NOTHROW {
  const Fields f = FieldsOf(*this, 0);
  m_time = AtTime(f, f.hour, f.minute, second, f.microsecond);
}

void CTime::SetMicrosecond(uint32_t microsecond) VN_NOTHROW {
  const Fields f = FieldsOf(*this, 0);
  m_time = AtTime(f, f.hour, f.minute, f.second, microsecond);
}

void CTime::SetMinute(uint16_t minute, int16_t tz) VN_NOTHROW {
  const Fields f = FieldsOf(*this, tz);
  m_time = AtTime(f, f.hour, minute, f.second, f.microsecond);
}

void CTime::SetHour(uint16_t hour, int16_t tz) VN_NOTHROW {
  const Fields f = FieldsOf(*this, tz);
  m_time = AtTime(f, hour, f.minute, f.second, f.microsecond);
}

void CTime::SetDay(uint16_t day, int16_t tz) VN_NOTHROW {
  const Fields f = FieldsOf(*this, tz);
  m_time = AtDate(f, f.year, f.month, day);
}

void CTime::SetTimeOfDay(uint16_t hour, uint16_t minute, uint16_t second, uint32_t microsecond,
                         int16_t tz) VN_NOTHROW {
  const Fields f = FieldsOf(*this, tz);
  m_time = AtTime(f, hour, minute, second, microsecond);
}

void CTime::SetDate(int32_t year, uint32_t month, uint16_t day, int16_t tz) VN_NOTHROW {
  const Fields f = FieldsOf(*this, tz);
  m_time = AtDate(f, year, month, day);
}

// 29 February set to a common year becomes 28 February.
void CTime::SetYear(int32_t year, int16_t tz) VN_NOTHROW {
  const Fields f = FieldsOf(*this, tz);
  m_time = AtMonth(f, year, f.month);
}

void CTime::AddYears(int32_t count, int16_t tz) VN_NOTHROW {
  const Fields f = FieldsOf(*this, tz);
  m_time = AtMonth(f, int64_t(f.year) + count, f.month);
}

void CTime::SetMonth(uint32_t month, int16_t tz) VN_NOTHROW {
  const Fields f = FieldsOf(*this, tz);
  m_time = AtMonth(f, f.year, month);
}

// count may be negative. October plus 5 gives month 15, which folds to March of the next year.
void CTime::AddMonths(int32_t count, int16_t tz) VN_NOTHROW {
  const Fields f = FieldsOf(*this, tz);
  m_time = AtMonth(f, f.year, int64_t(f.month) + count);
}

// Only the upper bound is checked. The value moves by whole days and keeps its time of day, so
// yday 0 lands on 31 December of the year before.
void CTime::SetDayOfYear(uint16_t yday, int16_t tz) VN_THROWS(timeExp) {
  const Fields f = FieldsOf(*this, tz);
  if (yday > 365 + IsLeap(f.year)) {
    throw timeExp(CExpMsg("CTime::SetDayOfYear", "Invalid day of year")
                      .Add("current obj's year", int64_t(f.year))
                      .Add("current timezone in minutes", int64_t(f.zone))
                      .Add("the day of year value", int64_t(yday))
                      .Str(),
                  kTimeErrRange);
  }
  m_time = CTimeSpan::Add(m_time, Mul(int64_t(yday) - f.yday, kUsDay));
}

// ---- texts ---------------------------------------------------------------------

void CTime::Format(stringEx& out, const stringEx& format, int16_t tz) const {
  // The fields are decomposed once, and every keyword then reads that same copy.
  Fields f;
  Decompose(f, tz);
  CTimeStrEscapeCmd<stringEx> cmd(&f, this);
  format.ExpandEscapeCmdsTo(out, '%', cmd, true, false);
}

void CTime::Format(wstringEx& out, const wstringEx& format, int16_t tz) const {
  Fields f;
  Decompose(f, tz);
  CTimeStrEscapeCmd<wstringEx> cmd(&f, this);
  format.ExpandEscapeCmdsTo(out, L'%', cmd, true, false);
}

stringEx CTime::ToString(const stringEx& format, int16_t tz) const {
  stringEx out;
  Format(out, format, tz);
  return out;
}

stringEx CTime::MonthToStr(uint32_t month) VN_THROWS(timeExp) {
  if (month < 1 || month > 12) {
    stringEx what("Unknown Month : ");
    what.AppendInt(int32_t(month));
    throw timeExp(CExpMsg("CTime::MonthToStr", what.c_str()).Str(), kTimeErrRange);
  }
  return stringEx::attach(kMonthAbbr[month - 1]);
}

stringEx CTime::WeekDayToStr(uint32_t weekday) VN_THROWS(timeExp) {
  if (weekday > 6) {
    stringEx what("Unknown Weekday : ");
    what.AppendInt(int32_t(weekday));
    throw timeExp(CExpMsg("CTime::WeekDayToStr", what.c_str()).Str(), kTimeErrRange);
  }
  return stringEx::attach(kDayAbbr[weekday]);
}

// Accepts an abbreviation such as "Mar", a full name such as "march" or a number from 1 to 12, in
// any ASCII case, trimmed.
uint32_t CTime::StrToMonth(const stringEx& text) VN_THROWS(timeExp) {
  const stringEx s = PrepareName(text);
  // Leading digits only: a sign or a blank makes no number.
  uint64_t num = 0;
  // The loop stops once num passes 12, so it cannot overflow: "012" gives 12, while "13" and "123"
  // match no month.
  for (size_t i = 0; i < s.size() && s[i] >= '0' && s[i] <= '9' && num <= 12; ++i)
    num = num * 10 + uint64_t(s[i] - '0');
  // Long names are already lower case, so only the abbreviations go through PrepareName.
  for (uint32_t m = 1; m <= 12; ++m) {
    if (s == PrepareName(stringEx::attach(kMonthAbbr[m - 1])) || s == stringEx::attach(kMonthLong[m - 1]) ||
        num == m)
      return m;
  }
  stringEx what("Unknown Month : ");
  what.append(text);
  throw timeExp(CExpMsg("CTime::StrToMonth", what.c_str()).Str(), kTimeErrNoName);
}

// Numbers run 1 to 7 with Sunday as 7, and the result counts from 0 with Sunday as 0. A value of 0
// never matches, because Sunday compares against 7.
uint32_t CTime::StrToWeekDay(const stringEx& text) VN_THROWS(timeExp) {
  const stringEx s = PrepareName(text);
  const int64_t num = s.ToInt64(0, npos, 10);
  for (uint32_t d = 0; d < 7; ++d) {
    if (s == PrepareName(stringEx::attach(kDayAbbr[d])) || s == stringEx::attach(kDayLong[d]) ||
        num == (d == 0 ? 7 : int64_t(d)))
      return d;
  }
  stringEx what("Unknown Weekday : ");
  what.append(text);
  throw timeExp(CExpMsg("CTime::StrToWeekDay", what.c_str()).Str(), kTimeErrNoName);
}

// Examples: "" gives the local zone, "NOTZ" gives 0, "UTC+5:30" gives 330, "-0130" gives -90,
// "EST" gives the local zone, and "UTC+" gives 0.
int16_t CTime::ParseTimeZone(const stringEx& text) {
  stringEx s(text);
  s.TrimRight();
  s.TrimLeft();
  if (s.empty()) return kLocalZone;
  MapAscii(s, AsciiToUpper);
  if (StartsWith(s, 0, "NOTZ")) return 0;
  size_t p = 0;
  // UT is tried only after the three-letter prefixes, so "UTC" is not read as "UT" followed by
  // "C".
  if (StartsWith(s, 0, "UTC") || StartsWith(s, 0, "GMT") || StartsWith(s, 0, "CUT") ||
      StartsWith(s, 0, "TAI"))
    p = 3;
  else if (StartsWith(s, 0, "UT"))
    p = 2;
  else if (!std::strchr("0123456789+-", s[0]))
    return kLocalZone;
  if (p == s.size()) return 0;
  bool neg = false;
  if (s[p] == '+' || s[p] == '-') {
    neg = s[p] == '-';
    if (++p == s.size()) return 0;
  }
  if (!IsDigit(s[p])) return 0;
  size_t run = 0;
  while (p + run < s.size() && IsDigit(s[p + run])) ++run;
  int64_t hours = 0, minutes = 0;
  if (run == 3 || run == 4) {
    // "hmm" / "hhmm": the last two digits are the minutes.
    for (size_t i = 0; i < run - 2; ++i) hours = hours * 10 + (s[p + i] - '0');
    minutes = (s[p + run - 2] - '0') * 10 + (s[p + run - 1] - '0');
  } else {
    // One or two digits for hours, or more than four, of which only the first two count; minutes
    // come only after a colon.
    size_t i = 0;
    for (; i < 2 && i < run; ++i) hours = hours * 10 + (s[p + i] - '0');
    size_t q = s.find(':', p + i);
    if (q != npos) {
      ++q;
      for (size_t j = 0; j < 2 && q + j < s.size() && IsDigit(s[q + j]); ++j)
        minutes = minutes * 10 + (s[q + j] - '0');
    }
  }
  const int64_t total = hours * 60 + minutes;
  if (total > 14 * 60) return kLocalZone;  // no zone lies that far from UTC
  return static_cast<int16_t>(neg ? -total : total);
}

// The inverse of ParseTimeZone's "UTC" form: -90 gives "UTC-0130", which parses back to -90.
stringEx CTime::TimeZoneToStr(int16_t zone) {
  if (zone == kLocalZone) return stringEx::attach("Local");
  if (zone == 0) return stringEx::attach("UTC");
  const unsigned a = unsigned(zone < 0 ? -zone : zone);
  stringEx s;
  s.Format(16, "UTC%c%02hu%02hu", zone < 0 ? '-' : '+', (unsigned short)(a / 60),
           (unsigned short)(a % 60));
  return s;
}

// ---- start-up --------------------------------------------------------------------

uint32_t* CTimeInit::GetCounter() VN_NOTHROW { return &s_timeInitCounter; }

// Only the first instance, when the counter is still 0, assigns the shared constants; later
// instances only count.
CTimeInit::CTimeInit() VN_NOTHROW {
  if (s_timeInitCounter++ == 0) {
    CTime::MaxTime = CTime(INT64_MAX);
    CTime::ZeroTime = CTime(0);
    CTime::InvalidTime = CTime(INT64_MIN);
    CTimeSpan::MaxSpan = CTimeSpan(INT64_MAX);
    CTimeSpan::MinSpan = CTimeSpan(INT64_MIN + 1);
    CTimeSpan::ZeroSpan = CTimeSpan(0);
  }
}

}  // namespace Vorn
