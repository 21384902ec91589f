// Time points, spans, calendar arithmetic and time texts.
//
// CTime is a point in time, CTimeSpan a duration, both signed 64-bit
// microseconds (CTime counts from 1970-01-01 00:00:00 UTC; its smallest
// value is the invalid time). Zones are signed 16-bit minutes east of UTC;
// kLocalZone (-32768) means the local zone, whose offset is cached on first
// use until UpdateLocalTimeZone or SetLocalTimeZone.
//
//   clock and records   GetCurrentTime, timeval / timespec / file times
//   calendar            Decompose, SetDateTime, field getters and setters,
//                       AddMonths / AddYears (day clamped), week starts,
//                       weeks of the year, n-th weekday of a month
//   texts               Format / ToString with "%" keywords, month and
//                       weekday names, zone texts
//   start-up            CTimeInit, one per including unit (time_init.h)
//
// timeExp codes: 3 a text names no month or weekday, 4 a month, weekday or
// day-of-year number out of range, 8 the system clock cannot be set.
#ifndef VORN_TIME_TIME_H
#define VORN_TIME_TIME_H

#include <sys/time.h>

#include <cstdint>
#include <ctime>

#include "strings/strings.h"
#include "time/time_init.h"

namespace Vorn {

VN_DECLARE_EXP(timeExp, syssrvExp);
enum : uint32_t {
  kTimeErrNoName = 3,      // a text names no month or weekday
  kTimeErrRange = 4,       // a month, weekday or day-of-year number out of range
  kTimeErrSetClock = 8     // the system clock cannot be set
};

class CTimeSpan {
 public:
  constexpr CTimeSpan() VN_NOTHROW : m_span(0) {}
  constexpr explicit CTimeSpan(int64_t us) VN_NOTHROW : m_span(us) {}
  // The sum of the parts; overflow wraps.
  CTimeSpan(int32_t days, int64_t hours, int64_t minutes, int64_t seconds, int64_t ms,
            int64_t us) VN_NOTHROW;

  int64_t GetTimeSpan() const VN_NOTHROW { return m_span; }
  void SetTimeSpan(int64_t us) VN_NOTHROW { m_span = us; }

  // Seconds and nanoseconds both carry the span's sign.
  void ToTimespec(timespec& ts) const VN_NOTHROW;

  // "%" keywords of spans (the sign is never printed): W, TD, PD, TH, sTH,
  // PH, TM, PM, TS, PS, Tms, Pms, Tus, Pus.
  void Format(stringEx& out, const stringEx& format) const;
  void Format(wstringEx& out, const wstringEx& format) const;
  stringEx ToString(const stringEx& format) const;

  CTimeSpan operator-() const VN_NOTHROW { return CTimeSpan(Neg(m_span)); }
  CTimeSpan operator+(const CTimeSpan& o) const VN_NOTHROW { return CTimeSpan(Add(m_span, o.m_span)); }
  CTimeSpan operator-(const CTimeSpan& o) const VN_NOTHROW { return CTimeSpan(Sub(m_span, o.m_span)); }
  CTimeSpan& operator+=(const CTimeSpan& o) VN_NOTHROW { m_span = Add(m_span, o.m_span); return *this; }
  CTimeSpan& operator-=(const CTimeSpan& o) VN_NOTHROW { m_span = Sub(m_span, o.m_span); return *this; }
  bool operator==(const CTimeSpan& o) const VN_NOTHROW { return m_span == o.m_span; }
  bool operator!=(const CTimeSpan& o) const VN_NOTHROW { return m_span != o.m_span; }
  bool operator<(const CTimeSpan& o) const VN_NOTHROW { return m_span < o.m_span; }
  bool operator<=(const CTimeSpan& o) const VN_NOTHROW { return m_span <= o.m_span; }
  bool operator>(const CTimeSpan& o) const VN_NOTHROW { return m_span > o.m_span; }
  bool operator>=(const CTimeSpan& o) const VN_NOTHROW { return m_span >= o.m_span; }

  static CTimeSpan MaxSpan;
  static CTimeSpan MinSpan;
  static CTimeSpan ZeroSpan;

  // Plain 64-bit arithmetic that wraps instead of overflowing.
  static int64_t Add(int64_t a, int64_t b) VN_NOTHROW {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
  }
  static int64_t Sub(int64_t a, int64_t b) VN_NOTHROW {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
  }
  static int64_t Neg(int64_t a) VN_NOTHROW { return Sub(0, a); }

 private:
  int64_t m_span;
};

class CTime {
 public:
  enum { kLocalZone = -32768 };

  // The broken-down time of Decompose.
  struct Fields {
    int32_t year;
    uint32_t month;      // 1..12
    uint16_t yday;       // 1..366
    uint16_t day;        // 1..31
    uint32_t wday;       // 0 Sunday .. 6 Saturday, 7 not set
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint32_t microsecond;
    int16_t zone;        // the resolved zone of the fields

    Fields() VN_NOTHROW
        : year(0), month(0), yday(1), day(1), wday(7), hour(0), minute(0), second(0),
          microsecond(0), zone(kLocalZone) {}
  };

  constexpr CTime() VN_NOTHROW : m_time(0) {}
  constexpr explicit CTime(int64_t us) VN_NOTHROW : m_time(us) {}

  int64_t GetTime() const VN_NOTHROW { return m_time; }
  void SetTime(int64_t us) VN_NOTHROW { m_time = us; }
  bool IsValid() const VN_NOTHROW { return m_time != InvalidTime.m_time; }

  // ---- clock, records, zones ------------------------------------------------
  static CTime GetCurrentTime() VN_NOTHROW;  // InvalidTime when the clock fails
  static int32_t GetMaxYear() VN_NOTHROW { return 293640; }
  static int32_t GetMinYear() VN_NOTHROW { return -289700; }

  CTime& FromTimeval(const timeval& tv) VN_NOTHROW;
  CTime& FromTimespec(const timespec& ts) VN_NOTHROW;
  void ToTimeval(timeval& tv) const VN_NOTHROW;
  // File times: 100 ns ticks since 1601-01-01 00:00:00, wall clock in tz.
  CTime& FromFileTime(int64_t fileTime, int16_t tz) VN_NOTHROW;
  int64_t ToFileTime(int16_t tz) const VN_NOTHROW;

  uint32_t GetMicrosecond() const VN_NOTHROW;  // 0..999999, also before 1970
  uint16_t GetSecond() const VN_NOTHROW;       // 0..59

  static int16_t GetLocalTimeZone() VN_NOTHROW;
  static void UpdateLocalTimeZone() VN_NOTHROW;
  // kLocalZone asks for the local zone to be determined again.
  static void SetLocalTimeZone(int16_t minutes) VN_NOTHROW;
  // kLocalZone -> the cached local offset; any other zone unchanged.
  static int16_t ResolveZone(int16_t tz) VN_NOTHROW;

  // ---- calendar ------------------------------------------------------------
  void Decompose(Fields& f, int16_t tz) const VN_NOTHROW;
  // Out-of-range fields carry into the next unit (a month outside 1..12
  // into the year).
  void SetDateTime(int32_t year, uint32_t month, uint16_t day, uint16_t hour, uint16_t minute,
                   uint16_t second, uint32_t microsecond, int16_t tz) VN_NOTHROW;

  int32_t GetYear(int16_t tz) const VN_NOTHROW;
  uint32_t GetMonth(int16_t tz) const VN_NOTHROW;
  uint16_t GetDay(int16_t tz) const VN_NOTHROW;
  uint32_t GetDayOfWeek(int16_t tz) const VN_NOTHROW;
  uint16_t GetHour(int16_t tz) const VN_NOTHROW;
  uint16_t GetMinute(int16_t tz) const VN_NOTHROW;
  uint16_t GetQuarter(int16_t tz) const VN_NOTHROW;
  int16_t GetCentury(int16_t tz) const VN_NOTHROW;
  void GetTm(tm& out, int16_t tz) const VN_NOTHROW;

  // first: the weekday that starts a week (0 Sunday, 1 Monday ...).
  uint32_t GetWeekOfYear(uint32_t first, int16_t tz) const VN_NOTHROW;
  CTime GetWeekStart(uint32_t first, int16_t tz) const VN_NOTHROW;
  CTime GetNearestWeekStart(uint32_t first, int16_t tz) const VN_NOTHROW;
  CTime GetMonthStart(int16_t tz) const VN_NOTHROW;
  CTime GetLastWeekStartOfMonth(uint32_t first, int16_t tz) const VN_NOTHROW;
  CTime GetNthWeekDayOfMonth(uint16_t n, uint32_t weekday, int16_t tz) const VN_NOTHROW;

  void SetSecond(uint16_t second) VN_NOTHROW;
  void SetMicrosecond(uint32_t microsecond) VN_NOTHROW;
  void SetMinute(uint16_t minute, int16_t tz) VN_NOTHROW;
  void SetHour(uint16_t hour, int16_t tz) VN_NOTHROW;
  void SetDay(uint16_t day, int16_t tz) VN_NOTHROW;
  void SetTimeOfDay(uint16_t hour, uint16_t minute, uint16_t second, uint32_t microsecond,
                    int16_t tz) VN_NOTHROW;
  void SetDate(int32_t year, uint32_t month, uint16_t day, int16_t tz) VN_NOTHROW;
  void SetYear(int32_t year, int16_t tz) VN_NOTHROW;
  void SetMonth(uint32_t month, int16_t tz) VN_NOTHROW;
  void AddYears(int32_t count, int16_t tz) VN_NOTHROW;
  void AddMonths(int32_t count, int16_t tz) VN_NOTHROW;
  void SetDayOfYear(uint16_t yday, int16_t tz) VN_THROWS(timeExp);

  // ---- texts ---------------------------------------------------------------
  // "%" keywords: Y y M A d D W wm ws B H h T S ms us P p Z z C; "%%" is a
  // "%", a trailing "%" is dropped, an unknown keyword prints nothing.
  void Format(stringEx& out, const stringEx& format, int16_t tz) const;
  void Format(wstringEx& out, const wstringEx& format, int16_t tz) const;
  stringEx ToString(const stringEx& format, int16_t tz) const;

  static stringEx MonthToStr(uint32_t month) VN_THROWS(timeExp);
  static stringEx WeekDayToStr(uint32_t weekday) VN_THROWS(timeExp);
  static uint32_t StrToMonth(const stringEx& text) VN_THROWS(timeExp);
  static uint32_t StrToWeekDay(const stringEx& text) VN_THROWS(timeExp);
  // "UTC+1", "GMT-05:30", "+0100", "+530"...; kLocalZone for no zone.
  static int16_t ParseTimeZone(const stringEx& text);
  static stringEx TimeZoneToStr(int16_t zone);

  // ---- arithmetic ----------------------------------------------------------
  CTime operator+(const CTimeSpan& s) const VN_NOTHROW { return CTime(CTimeSpan::Add(m_time, s.GetTimeSpan())); }
  CTime operator-(const CTimeSpan& s) const VN_NOTHROW { return CTime(CTimeSpan::Sub(m_time, s.GetTimeSpan())); }
  CTimeSpan operator-(const CTime& t) const VN_NOTHROW { return CTimeSpan(CTimeSpan::Sub(m_time, t.m_time)); }
  CTime& operator+=(const CTimeSpan& s) VN_NOTHROW { m_time = CTimeSpan::Add(m_time, s.GetTimeSpan()); return *this; }
  CTime& operator-=(const CTimeSpan& s) VN_NOTHROW { m_time = CTimeSpan::Sub(m_time, s.GetTimeSpan()); return *this; }
  bool operator==(const CTime& o) const VN_NOTHROW { return m_time == o.m_time; }
  bool operator!=(const CTime& o) const VN_NOTHROW { return m_time != o.m_time; }
  bool operator<(const CTime& o) const VN_NOTHROW { return m_time < o.m_time; }
  bool operator<=(const CTime& o) const VN_NOTHROW { return m_time <= o.m_time; }
  bool operator>(const CTime& o) const VN_NOTHROW { return m_time > o.m_time; }
  bool operator>=(const CTime& o) const VN_NOTHROW { return m_time >= o.m_time; }

  static CTime MaxTime;
  static CTime ZeroTime;
  static CTime InvalidTime;

 private:
  int64_t m_time;
};

// Sets the system clock; timeExp 8 when the system refuses.
void SetSysTime(const CTime& t) VN_THROWS(timeExp);

}  // namespace Vorn

#endif
