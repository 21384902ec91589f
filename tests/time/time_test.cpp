/*
 * Tests CTime and CTimeSpan: microsecond counts since 1970, calendar fields in a zone given in
 * minutes, date arithmetic, formatting keywords, name and zone parsing, and the timeExp codes and
 * messages for bad input. Utc builds times with SetDateTime in zone 0, and Ymd prints them with
 * one fixed format, so most expectations read as plain dates. ScopedTz sets TZ and refreshes the
 * cached local zone, then restores both when it is destroyed, so it must live as long as the
 * checks that depend on it. The local zone is process-wide state that the TimeZones tests change
 * and then put back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "test_support.h"
#include "time/time.h"

using namespace Vorn;

namespace {

// An empty stringEx may have a null data pointer, so it is mapped to "" before copying.
std::string S(const stringEx& s) { return std::string(s.data() ? s.data() : "", s.size()); }

CTime Utc(int32_t y, uint32_t mo, uint16_t d, uint16_t h = 0, uint16_t mi = 0, uint16_t s = 0,
          uint32_t us = 0) {
  CTime t;
  t.SetDateTime(y, mo, d, h, mi, s, us, 0);
  return t;
}

// In this format %M is the month and %T the minute, as the expected strings show.
std::string Ymd(const CTime& t) { return S(t.ToString("%Y-%M-%d %H:%T", 0)); }

// Sets TZ for one test and puts the old value and the zone cache back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    const char* old = getenv("TZ");
    // m_had records whether TZ existed, so the destructor can unset it and not merely set it to an
    // empty value.
    m_had = old != nullptr;
    if (old) m_old = old;
    setenv("TZ", tz, 1);
    // The local zone is cached, so the new TZ takes effect only after this refresh.
    CTime::UpdateLocalTimeZone();
  }
  ~ScopedTz() {
    if (m_had)
      setenv("TZ", m_old.c_str(), 1);
    else
      unsetenv("TZ");
    CTime::UpdateLocalTimeZone();
  }

 private:
  bool m_had;
  std::string m_old;
};

const int64_t kSample = 1700000000123456LL;  // 2023-11-14 22:13:20.123456 UTC

}  // namespace

TEST(TimeValues, ConstantsAndSpans) {
  EXPECT_EQ(INT64_MAX, CTime::MaxTime.GetTime());
  EXPECT_EQ(INT64_MIN, CTime::InvalidTime.GetTime());
  EXPECT_EQ(-CTimeSpan::MaxSpan.GetTimeSpan(), CTimeSpan::MinSpan.GetTimeSpan());
  EXPECT_EQ(0, CTime::ZeroTime.GetTime());
  EXPECT_EQ(86400000000LL, CTimeSpan(1, 0, 0, 0, 0, 0).GetTimeSpan());
  // The fifth argument is in milliseconds: 1500 ms is 1,500,000 microseconds.
  EXPECT_EQ(1500000, CTimeSpan(0, 0, 0, 0, 1500, 0).GetTimeSpan());
  // Minus one day plus 24 hours cancels to zero.
  EXPECT_EQ(0, CTimeSpan(-1, 24, 0, 0, 0, 0).GetTimeSpan());
  EXPECT_GE(*CTimeInit::GetCounter(), 2u);  // the library's unit and this one
}

TEST(TimeValues, FieldsBefore1970AndRecords) {
  // One microsecond before 1970 takes its fields from the earlier second: microsecond 999999 and
  // second 59. Minus 60,000,000 is exactly one minute, so its second is 0.
  EXPECT_EQ(999999u, CTime(-1).GetMicrosecond());
  EXPECT_EQ(59u, CTime(-1).GetSecond());
  EXPECT_EQ(59u, CTime(-1000000).GetSecond());
  EXPECT_EQ(0u, CTime(-60000000).GetSecond());
  EXPECT_EQ(1u, CTime(61000000).GetSecond());

  timeval tv;
  // tv_sec is 0 and tv_usec carries the sign as -1, and FromTimeval turns this back into -1.
  CTime(-1).ToTimeval(tv);
  EXPECT_EQ(0, tv.tv_sec);
  EXPECT_EQ(-1, tv.tv_usec);
  EXPECT_EQ(-1, CTime().FromTimeval(tv).GetTime());

  timespec ts;
  ts.tv_sec = 99;
  ts.tv_nsec = 99;
  // Minus 1.5 s gives -1 s and -500,000,000 ns, both negative.
  CTimeSpan(-1500000).ToTimespec(ts);
  EXPECT_EQ(-1, ts.tv_sec);
  EXPECT_EQ(-500000000, ts.tv_nsec);

  const int64_t offsetTicks = 116444736000000000LL;
  EXPECT_EQ(offsetTicks, CTime::ZeroTime.ToFileTime(0));
  // A zone of 60 minutes shifts the result by 60 × 60 × 1,000,000 = 3,600,000,000 microseconds.
  EXPECT_EQ(-3600000000LL, CTime().FromFileTime(offsetTicks, 60).GetTime());
}

TEST(TimeZones, LocalZoneCacheAndMarker) {
  ScopedTz tz("XXX-1");  // POSIX: one hour east of UTC
  EXPECT_EQ(60, CTime::GetLocalTimeZone());
  // 22:13 UTC plus one hour is 23.
  EXPECT_EQ(23u, CTime(kSample).GetHour(CTime::kLocalZone));

  CTime::SetLocalTimeZone(-300);
  EXPECT_EQ(-300, CTime::GetLocalTimeZone());
  // 22:13 UTC minus 300 minutes is 17:13.
  EXPECT_EQ(17u, CTime(kSample).GetHour(CTime::kLocalZone));

  // The local marker is no offset: it determines the local zone again.
  CTime::SetLocalTimeZone(CTime::kLocalZone);
  EXPECT_EQ(60, CTime::GetLocalTimeZone());

  setenv("TZ", "XXX+5", 1);
  EXPECT_EQ(60, CTime::GetLocalTimeZone());  // cached until updated
  CTime::UpdateLocalTimeZone();
  EXPECT_EQ(-300, CTime::GetLocalTimeZone());
}

TEST(TimeZones, SetSysTimeRefusal) {
  // A time before 1970 is refused by the kernel before any privilege check;
  // the clock is never changed by this test.
  try {
    SetSysTime(CTime(-1000000));
    FAIL() << "negative time accepted";
  } catch (const timeExp& e) {
    EXPECT_EQ(8u, e.m_nCode);
    EXPECT_EQ(
        "SetSysTime - system error, failed set system time\n"
        "             may be out of range\n"
        "  microseconds since 1970-01-01 00:00:00.000: -1000000",
        S(e.m_strMsg));
  }
}

TEST(Calendar, DecomposeAndCompose) {
  CTime::Fields f;
  // Sunday is weekday 0, so 1970-01-01 has wday 4, and yday counts from 1.
  CTime(0).Decompose(f, 0);
  EXPECT_EQ(1970, f.year);
  EXPECT_EQ(4u, f.wday);
  EXPECT_EQ(1u, f.yday);
  // One microsecond before 1970 is 1969-12-31 23:59:59.999999, yday 365 and wday 3.
  CTime(-1).Decompose(f, 0);
  EXPECT_EQ(1969, f.year);
  EXPECT_EQ(12u, f.month);
  EXPECT_EQ(31u, f.day);
  EXPECT_EQ(365u, f.yday);
  EXPECT_EQ(3u, f.wday);
  EXPECT_EQ(999999u, f.microsecond);
  CTime(Utc(2001, 1, 1).GetTime() - 1).Decompose(f, 0);
  // 2000 is a leap year, so its last day has yday 366.
  EXPECT_EQ(366u, f.yday);
  Utc(1, 1, 1).Decompose(f, 0);
  EXPECT_EQ(1, f.year);
  EXPECT_EQ(1u, f.wday);
  EXPECT_EQ(-2208988800LL * 1000000, Utc(1900, 1, 1).GetTime());
  EXPECT_EQ(24855LL * 86400000000LL, Utc(2038, 1, 19).GetTime());
  // February 31 in 2023 (28 days) rolls over 31 − 28 = 3 days into March.
  EXPECT_EQ("2023-03-03 00:00", Ymd(Utc(2023, 2, 31)));

  // Decompose and compose are inverses, also before year 1.
  for (int64_t v : {int64_t(-62135596800000000LL - 1), int64_t(-100000000000000000LL), int64_t(253402300799999999LL),
                    kSample}) {
    CTime(v).Decompose(f, 0);
    ASSERT_GE(f.month, 1u);
    ASSERT_LE(f.month, 12u);
    EXPECT_EQ(v, Utc(f.year, f.month, f.day, f.hour, f.minute, f.second, f.microsecond)
                     .GetTime());
  }
  // The ends of the range decompose without overflow.
  for (const CTime& t : {CTime::InvalidTime, CTime::MaxTime}) {
    // ±840 minutes are ±14 hours.
    for (int16_t zone : {int16_t(-840), int16_t(0), int16_t(840)}) {
      t.Decompose(f, zone);
      EXPECT_GE(f.month, 1u);
      EXPECT_LE(f.month, 12u);
      EXPECT_FALSE(t.ToString("%Y-%M-%d %H:%T:%S.%us %wm", zone).empty());
    }
  }
  // A month outside 1..12 carries into the year instead of leaving the tables.
  EXPECT_EQ("2024-01-15 00:00", Ymd(Utc(2023, 13, 15)));
  EXPECT_EQ("2022-12-15 00:00", Ymd(Utc(2023, 0, 15)));
}

TEST(Calendar, ArithmeticWithClamping) {
  struct Case {
    CTime start;
    int kind;  // 0 AddMonths, 1 AddYears, 2 SetMonth, 3 SetYear
    int32_t n;
    const char* expected;
  } cases[] = {
      {Utc(2023, 1, 31), 0, 1, "2023-02-28 00:00"}, {Utc(2023, 1, 31), 0, -2, "2022-11-30 00:00"},
      {Utc(2023, 1, 15), 0, -13, "2021-12-15 00:00"}, {Utc(2024, 2, 29), 1, 1, "2025-02-28 00:00"},
      {Utc(2024, 2, 29), 1, 4, "2028-02-29 00:00"}, {Utc(2023, 1, 31), 2, 2, "2023-02-28 00:00"},
      {Utc(2024, 1, 31), 2, 2, "2024-02-29 00:00"}, {Utc(2023, 3, 31), 2, 4, "2023-04-30 00:00"},
      {Utc(2024, 2, 29), 3, 2023, "2023-02-28 00:00"},
      {Utc(2024, 2, 29), 3, 2028, "2028-02-29 00:00"},
      {Utc(2024, 3, 31, 9, 30), 3, 2023, "2023-03-31 09:30"},
  };
  // AddMonths, AddYears, SetMonth and SetYear clamp the day to the target month's length (Jan 31
  // plus one month gives Feb 28), but keep the day and the time of day when they fit.
  for (const Case& c : cases) {
    CTime t = c.start;
    if (c.kind == 0) t.AddMonths(c.n, 0);
    if (c.kind == 1) t.AddYears(c.n, 0);
    if (c.kind == 2) t.SetMonth(c.n, 0);
    if (c.kind == 3) t.SetYear(c.n, 0);
    EXPECT_EQ(c.expected, Ymd(t)) << Ymd(c.start) << " kind " << c.kind << " n " << c.n;
  }
  CTime t = Utc(2023, 2, 10);
  // SetDay does not clamp: day 31 of February 2023 rolls into March 3.
  t.SetDay(31, 0);
  EXPECT_EQ("2023-03-03 00:00", Ymd(t));
  t = Utc(2023, 2, 10, 10, 0, 0);
  // Second 61 carries into the minute, giving 10:01:01.
  t.SetSecond(61);
  EXPECT_EQ(Utc(2023, 2, 10, 10, 1, 1), t);
  // Each setter replaces its own fields only.
  t = Utc(2023, 2, 10, 10, 20, 30);
  t.SetMicrosecond(250);
  EXPECT_EQ(250u, t.GetMicrosecond());
  t.SetMicrosecond(0);
  t.SetMinute(45, 0);
  EXPECT_EQ(Utc(2023, 2, 10, 10, 45, 30), t);
  t.SetHour(7, 0);
  EXPECT_EQ(Utc(2023, 2, 10, 7, 45, 30), t);
  t.SetTimeOfDay(1, 2, 3, 0, 0);
  EXPECT_EQ(Utc(2023, 2, 10, 1, 2, 3), t);
  t.SetDate(2021, 5, 6, 0);
  EXPECT_EQ(Utc(2021, 5, 6, 1, 2, 3), t);

  t = Utc(2024, 6, 1, 13, 5);
  // 2024 is a leap year, so day 366 is December 31, and the time of day is kept.
  t.SetDayOfYear(366, 0);
  EXPECT_EQ("2024-12-31 13:05", Ymd(t));
  t = Utc(2023, 6, 1);
  try {
    // 2023 has 365 days, so this throws, and t is left unchanged.
    t.SetDayOfYear(366, 0);
    FAIL();
  } catch (const timeExp& e) {
    EXPECT_EQ(4u, e.m_nCode);
    EXPECT_EQ(
        "CTime::SetDayOfYear - Invalid day of year\n"
        "  current obj's year          = 2023\n"
        "  current timezone in minutes = 0\n"
        "  the day of year value       = 366",
        S(e.m_strMsg));
  }
  EXPECT_EQ(Utc(2023, 6, 1), t);
}

TEST(Calendar, Weeks) {
  // With weeks starting on Monday (1), Sunday Jan 1 and Sunday Jan 8 are both in week 1, and
  // Monday Jan 9 begins week 2.
  EXPECT_EQ(1u, Utc(2023, 1, 1).GetWeekOfYear(1, 0));
  EXPECT_EQ(1u, Utc(2023, 1, 8).GetWeekOfYear(1, 0));
  EXPECT_EQ(2u, Utc(2023, 1, 9).GetWeekOfYear(1, 0));
  EXPECT_EQ(52u, Utc(2023, 12, 31).GetWeekOfYear(1, 0));

  const CTime wed = Utc(2023, 11, 15, 14, 30);
  // Wednesday 14:30 goes back to Monday 00:00, while the nearest week start from Friday 09:00 is
  // the following Monday.
  EXPECT_EQ(Utc(2023, 11, 13), wed.GetWeekStart(1, 0));
  EXPECT_EQ(Utc(2023, 11, 13), wed.GetNearestWeekStart(1, 0));
  EXPECT_EQ(Utc(2023, 11, 20), Utc(2023, 11, 17, 9).GetNearestWeekStart(1, 0));
  EXPECT_EQ(Utc(2023, 11, 27), wed.GetLastWeekStartOfMonth(1, 0));
  EXPECT_EQ(Utc(2023, 4, 24), Utc(2023, 4, 3).GetLastWeekStartOfMonth(1, 0));
  EXPECT_EQ(Utc(2023, 11, 1), wed.GetMonthStart(0));
  // Second Tuesday is Nov 14. November 2023 has four Fridays, so the fifth one runs on into
  // December 1.
  EXPECT_EQ(Utc(2023, 11, 14), wed.GetNthWeekDayOfMonth(2, 2, 0));
  EXPECT_EQ(Utc(2023, 11, 1, 14, 30), wed.GetNthWeekDayOfMonth(1, 3, 0));
  EXPECT_EQ(Utc(2023, 12, 1), wed.GetNthWeekDayOfMonth(5, 5, 0));

  // 22:00 UTC is 00:00 of the next day two hours east.
  EXPECT_EQ(0u, Utc(2023, 11, 14, 22).GetHour(120));
  EXPECT_EQ(15u, Utc(2023, 11, 14, 22).GetDay(120));
  EXPECT_EQ(23u, CTime(-1).GetHour(0));
  EXPECT_EQ(59u, CTime(-1).GetMinute(0));
  // 2000 already counts as century 21, and 1999 is century 20.
  EXPECT_EQ(21, Utc(2000, 1, 1).GetCentury(0));
  EXPECT_EQ(20, Utc(1999, 1, 1).GetCentury(0));
  EXPECT_EQ(4u, wed.GetQuarter(0));
}

TEST(Formatting, TimeKeywords) {
  const CTime t(kSample);
  struct Case {
    const char* format;
    int16_t zone;
    const char* expected;
  } cases[] = {
      {"%Y-%M-%d %H:%T:%S.%us UTC%Z", 60, "2023-11-14 23:13:20.123456 UTC+0100"},
      {"%Y-%M-%d %H:%T:%S.%us UTC%Z", 0, "2023-11-14 22:13:20.123456 UTC+0000"},
      {"%Y%M%d_%H%T%S", 0, "20231114_221320"},
      {"%y|%A|%B|%W|%D|%h%p|%P|%z|%C|%wm|%ws|%ms", -300,
       "23|Nov|Tue|2|318|5pm|PM|-300|21|46|46|123"},
      {"100%% %Q %Ys %", 0, "100% Q 2023s "},
      {"%Z", -330, "-0530"},
  };
  // At zone -300, 22:13 UTC is 17:13, which prints as %h 5 and %p pm, with %z -300, %D 318 and %W
  // 2. "%%" gives one percent sign, the unknown "%Q" leaves only Q, and a lone trailing "%" prints
  // nothing.
  for (const Case& c : cases) EXPECT_EQ(c.expected, S(t.ToString(c.format, c.zone))) << c.format;

  struct YearCase {
    int32_t year;
    const char* y;
  } years[] = {{1969, "1969"}, {1970, "70"}, {2000, "00"}, {2038, "38"}, {2039, "2039"}};
  // %y gives two digits only for 1970 through 2038; outside that range it prints the full year.
  for (const YearCase& c : years) EXPECT_EQ(c.y, S(Utc(c.year, 6, 1).ToString("%y", 0)));

  // On the 12-hour clock, 00:30 is 12am and 12:30 is 12pm.
  EXPECT_EQ("12am", S(Utc(2023, 1, 1, 0, 30).ToString("%h%p", 0)));
  EXPECT_EQ("12pm", S(Utc(2023, 1, 1, 12, 30).ToString("%h%p", 0)));
  EXPECT_EQ("1pm 7", S(Utc(2023, 1, 1, 13, 30).ToString("%h%p %W", 0)));
  // 7123 microseconds prints %ms as "007", and %D pads day 5 to "005".
  EXPECT_EQ("007 005", S(Utc(2023, 1, 5, 0, 0, 0, 7123).ToString("%ms %D", 0)));
  EXPECT_EQ("-5", S(Utc(-5, 6, 1).ToString("%Y", 0)));

  wstringEx w;
  // The wide Format accepts the same keywords.
  t.Format(w, wstringEx(L"%Y%M%d_%H%T%S %B"), 0);
  EXPECT_EQ(std::wstring(L"20231114_221320 Tue"), std::wstring(w.data(), w.size()));
}

TEST(Formatting, SpanKeywords) {
  struct Case {
    CTimeSpan span;
    const char* format;
    const char* expected;
  } cases[] = {
      {CTimeSpan(1, 1, 1, 1, 0, 0), "%TH:%PM:%PS", "25:01:01"},
      {CTimeSpan(1, 1, 1, 1, 0, 0), "%TD %PH", "1 01"},
      {CTimeSpan(0, 0, 5, 0, 0, 0), "%TH:%PM %sTH", "00:05 0"},
      {CTimeSpan(0, 0, -5, 0, 0, 0), "%TH:%PM %sTH", "00:05 0"},
      {CTimeSpan(1234567), "%Pms %Pus %Tms", "234 567 1234"},
      {CTimeSpan(15, 0, 0, 0, 0, 0), "%W %PD %TD", "2 1 15"},
      {CTimeSpan::MinSpan, "%Tus", "9223372036854775807"},
  };
  // For 1d 1h 1m 1s, %TH gives the total of 25 hours and %PM/%PS give the parts. 1,234,567 µs
  // prints %Pms 234, %Pus 567 and %Tms 1234. Negative spans print their size without a sign, and
  // MinSpan prints as INT64_MAX.
  for (const Case& c : cases) EXPECT_EQ(c.expected, S(c.span.ToString(c.format))) << c.format;
}

TEST(Formatting, NamesAndZoneTexts) {
  EXPECT_EQ("Dec", S(CTime::MonthToStr(12)));
  EXPECT_EQ("Sun", S(CTime::WeekDayToStr(0)));
  // Names are read with surrounding spaces ignored and in any case, and numbers are read from
  // their leading digits, so "7x" is July.
  EXPECT_EQ(12u, CTime::StrToMonth(" December "));
  EXPECT_EQ(12u, CTime::StrToMonth("12"));
  EXPECT_EQ(7u, CTime::StrToMonth("7x"));
  EXPECT_EQ(5u, CTime::StrToMonth("MAY"));
  // For weekdays "7" means Sunday, while "0" is refused by the table below.
  EXPECT_EQ(0u, CTime::StrToWeekDay("7"));
  EXPECT_EQ(3u, CTime::StrToWeekDay("wednesday"));

  struct Bad {
    int kind;
    const char* text;
    uint32_t num;
    uint32_t code;
    const char* msg;
  } bad[] = {
      {0, "sept", 0, 3, "CTime::StrToMonth - Unknown Month : sept"},
      {0, "13", 0, 3, "CTime::StrToMonth - Unknown Month : 13"},
      // Only leading digits are a number: no sign.
      {0, "+7", 0, 3, "CTime::StrToMonth - Unknown Month : +7"},
      {0, " +12", 0, 3, "CTime::StrToMonth - Unknown Month :  +12"},
      {1, "0", 0, 3, "CTime::StrToWeekDay - Unknown Weekday : 0"},
      {1, " 8", 0, 3, "CTime::StrToWeekDay - Unknown Weekday :  8"},
      {2, nullptr, 13, 4, "CTime::MonthToStr - Unknown Month : 13"},
      {2, nullptr, 0, 4, "CTime::MonthToStr - Unknown Month : 0"},
      {3, nullptr, 7, 4, "CTime::WeekDayToStr - Unknown Weekday : 7"},
  };
  for (const Bad& b : bad) {
    try {
      if (b.kind == 0) CTime::StrToMonth(b.text);
      if (b.kind == 1) CTime::StrToWeekDay(b.text);
      if (b.kind == 2) CTime::MonthToStr(b.num);
      if (b.kind == 3) CTime::WeekDayToStr(b.num);
      ADD_FAILURE() << b.msg;
    } catch (const timeExp& e) {
      EXPECT_EQ(b.code, e.m_nCode);
      EXPECT_EQ(b.msg, S(e.m_strMsg));
    }
  }

  struct Zone {
    const char* text;
    int16_t minutes;
  } zones[] = {
      {"UTC", 0},       {"GMT+1", 60},     {"UTC-05:30", -330}, {"+0100", 60},
      {"+530", 330},    {"-0930", -570},   {"5", 300},          {"EST", -32768},
      {"   ", -32768},  {"notz", 0},       {"UTC+", 0},         {"UTC5:3", 303},
      {"UTC+05X:30", 330}, {"GMT -3", 0}, {"Z", -32768},       {"+1500", -32768},
      {"UTC+14", 840},  {"-99", -32768},
  };
  // -32768 is the local marker, the value TimeZoneToStr prints as "Local"; "EST", blanks, "Z" and
  // out-of-range offsets give it. "notz", "UTC+" and "GMT -3" give 0. Digits read as hours and
  // then minutes: "+530" is 330 and "UTC5:3" is 303.
  for (const Zone& z : zones) EXPECT_EQ(z.minutes, CTime::ParseTimeZone(z.text)) << z.text;

  EXPECT_EQ("UTC-0530", S(CTime::TimeZoneToStr(-330)));
  EXPECT_EQ("UTC+0100", S(CTime::TimeZoneToStr(60)));
  EXPECT_EQ("UTC", S(CTime::TimeZoneToStr(0)));
  EXPECT_EQ("Local", S(CTime::TimeZoneToStr(-32768)));
}

TEST(Formatting, EmptyResultsAreTerminated) {
  vntest::RerunWithFilledHeap();
  const CTime t(kSample);
  const CTimeSpan span(1234567);
  stringEx out;
  t.Format(out, "", 0);
  wstringEx wout;
  t.Format(wout, wstringEx(L""), 0);
  wstringEx wspan;
  span.Format(wspan, wstringEx(L""));
  const struct {
    const char* what;
    stringEx got;
  } narrow[] = {
      {"CTime::ToString(\"\")", t.ToString("", 0)},
      {"CTime::ToString(\"%\")", t.ToString("%", 0)},
      {"CTimeSpan::ToString(\"\")", span.ToString("")},
      {"CTimeSpan::ToString(\"%\")", span.ToString("%")},
      {"CTime::Format(out, \"\")", out},
  };
  for (const auto& c : narrow) {
    EXPECT_EQ(0u, c.got.size()) << c.what;
    // Reading c_str() at index size() checks that the empty result is still NUL-terminated.
    EXPECT_EQ(0, int(c.got.c_str()[c.got.size()])) << c.what;
  }
  const struct {
    const char* what;
    // The wide results are held by reference to the outputs filled above.
    const wstringEx& got;
  } wide[] = {{"CTime::Format(wout, L\"\")", wout}, {"CTimeSpan::Format(wout, L\"\")", wspan}};
  for (const auto& c : wide) {
    EXPECT_EQ(0u, c.got.size()) << c.what;
    EXPECT_EQ(0, int(c.got.c_str()[c.got.size()])) << c.what;
  }
}

// Month, day and zone names are read in ASCII case in every locale: in a
// Turkish one, whose C library pairs no 'I' with 'i', "FRIDAY", "APRIL"
// and "tai+1" read as they do in C.
TEST(TimeNames, ReadInAsciiCaseInATurkishLocale) {
  vntest::TurkishCtype tr;
  // The test is skipped when the Turkish locale cannot be set up.
  if (!tr.ok()) GTEST_SKIP() << tr.why();
  EXPECT_EQ(5u, CTime::StrToWeekDay("FRIDAY"));
  EXPECT_EQ(5u, CTime::StrToWeekDay("FRI"));
  EXPECT_EQ(4u, CTime::StrToMonth("APRIL"));
  EXPECT_EQ(60, CTime::ParseTimeZone("tai+1"));
  EXPECT_EQ(0, CTime::ParseTimeZone("notz"));
}
