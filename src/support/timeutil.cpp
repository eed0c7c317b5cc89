/*
 * Converts between ISO 8601 text and seconds since the Unix epoch. Parsing first finds where the
 * date ends from the text's shape alone, turns that part into a day count, then reads the time and
 * any offset with one shared routine. Everything is summed in whole microseconds and split into
 * seconds and a fraction only at the end. Formatting goes the other way, from whole seconds to UTC
 * text.
 */
#include "support/timeutil.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

namespace zarn::support {
namespace {

// Counts years from March, so a leap day falls at the end of its year, in 400-year eras of 146097
// days. 1970-01-01 becomes year 1969, era 4, day 135080 of the era: 584388 + 135080 - 719468 = 0.
int64_t _days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

int _days_in_month(int y, int m) {
  static const int D[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : D[m - 1];
}

// The reader below follows the shapes Python's datetime.fromisoformat (3.11)
// takes, so timestamps written for the earlier tools keep working. Text is
// read through `at`, which gives NUL past the end.
struct StampText {
  std::string_view s;
  char at(size_t i) const { return i < s.size() ? s[i] : '\0'; }
  // Appends to out, so the caller must zero it first. p moves past the digits read even on
  // failure; the NUL past the end wraps to a large unsigned value and fails.
  bool digits(size_t& p, int& out, size_t n) const {
    for (size_t k = 0; k < n; ++k) {
      unsigned d = static_cast<unsigned char>(at(p)) - static_cast<unsigned>('0');
      if (d > 9) return false;
      out = out * 10 + static_cast<int>(d);
      ++p;
    }
    return true;
  }
};

bool _is_digit(char c) { return c >= '0' && c <= '9'; }

// Where the date ends: YYYY-MM-DD, YYYYMMDD, YYYY-Www[-D], YYYYWww[D].
size_t _date_end(const StampText& t) {
  size_t len = t.s.size();
  if (len == 7) return 7;
  if (t.at(4) == '-') {
    if (t.at(5) != 'W') return 10;
    if (len > 8 && t.at(8) == '-') {
      if (len == 9) return std::string_view::npos;
      // In "2024-W05-12:30" the second dash separates date from time, since a weekday has only one
      // digit.
      if (len > 10 && _is_digit(t.at(10))) return 8;
      return 10;
    }
    return 8;
  }
  if (t.at(4) == 'W') {
    size_t idx = 7;
    while (idx < len && _is_digit(t.at(idx))) ++idx;
    if (idx < 9) return idx;
    // One digit is the separator and time digits come in pairs, so parity shows whether a weekday
    // is there: "2024W0501030" (12) has none, "2024W05301030" (13) has one.
    return idx % 2 == 0 ? 7 : 8;
  }
  return 8;
}

// Monday-based weekday (0 = Monday) of a day counted from the Unix epoch.
int _weekday(int64_t days) { return static_cast<int>(((days + 3) % 7 + 7) % 7); }

// The date as days since the epoch.
bool _date(const StampText& t, size_t end, int64_t& days) {
  size_t p = 0;
  int y = 0, m = 0, d = 0;
  if (!t.digits(p, y, 4)) return false;
  bool sep = t.at(p) == '-';
  if (sep) ++p;
  if (t.at(p) == 'W') {
    ++p;
    int week = 0, wday = 0;
    if (!t.digits(p, week, 2)) return false;
    if (p < end) {
      if (sep && t.at(p++) != '-') return false;
      if (!t.digits(p, wday, 1)) return false;
    } else {
      wday = 1;
    }
    if (y < 1) return false;
    int64_t jan1 = _days_from_civil(y, 1, 1);
    int first = _weekday(jan1);
    if (week <= 0 || week >= 53) {
      // A year has a week 53 only when it starts on a Thursday, or on a Wednesday in a leap year.
      bool long_year = first == 3 || (first == 2 && _days_in_month(y, 2) == 29);
      if (week != 53 || !long_year) return false;
    }
    if (wday <= 0 || wday >= 8) return false;
    // Week 1 holds the year's first Thursday. 2021 began on a Friday (first = 4), so its week 1
    // starts at 1 January - 4 + 7, the 4th.
    int64_t monday = jan1 - first + (first > 3 ? 7 : 0);
    days = monday + int64_t{week - 1} * 7 + wday - 1;
    // A week date can spill into the next year: 9999-W52-6 is already past the last day allowed.
    return days >= _days_from_civil(1, 1, 1) && days <= _days_from_civil(9999, 12, 31);
  }
  if (!t.digits(p, m, 2)) return false;
  if (sep && t.at(p++) != '-') return false;
  if (!t.digits(p, d, 2)) return false;
  // The month is checked before _days_in_month() uses it as an index.
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > _days_in_month(y, m)) return false;
  days = _days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
  return true;
}

// [HH[:?MM[:?SS]]][.,fraction] between p and end: -1 malformed, 0 ended at
// the end of the text, 1 stopped before something (an offset, or junk).
int _hh_mm_ss_ff(const StampText& t, size_t p, size_t end, int v[3], int& micro) {
  v[0] = v[1] = v[2] = micro = 0;
  bool colon = true;
  for (int i = 0; i < 3; ++i) {
    if (!t.digits(p, v[i], 2)) return -1;
    char c = t.at(p++);
    if (i == 0) colon = c == ':';
    if (p >= end) return c != '\0';
    if (colon && c == ':') continue;
    if (c == '.' || c == ',') break;
    if (colon) return -1;
    // Without colons the character just taken is the next field's first digit, so it is given
    // back.
    --p;
  }
  size_t n = std::min<size_t>(end - p, 6);
  if (!t.digits(p, micro, n)) return -1;
  static const int SCALE[] = {100000, 10000, 1000, 100, 10};
  // Scales a short fraction to microseconds: ".25" reads 25 with n = 2, times 10000 is 250000.
  // Digits past the sixth are dropped.
  if (n < 6) micro *= SCALE[n - 1];
  while (_is_digit(t.at(p))) ++p;
  return t.at(p) != '\0';
}

}  // namespace

std::optional<Instant> parse_iso8601(std::string_view s) {
  StampText t{s};
  if (s.size() < 7) return std::nullopt;
  size_t date_end = _date_end(t);
  if (date_end == std::string_view::npos || date_end > s.size()) return std::nullopt;
  int64_t days = 0;
  if (!_date(t, date_end, days)) return std::nullopt;
  int hms[3] = {0, 0, 0}, micro = 0;
  int64_t offset_us = 0;
  if (s.size() > date_end) {
    // Any one character separates date and time, a multi-byte one included.
    size_t p = date_end + 1;
    while (p < s.size() && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) ++p;
    size_t tz = p;
    while (tz < s.size() && s[tz] != 'Z' && s[tz] != '+' && s[tz] != '-') ++tz;
    if (p >= s.size() && tz >= s.size()) return std::nullopt;
    int rv = _hh_mm_ss_ff(t, p, tz, hms, micro);
    if (rv < 0) return std::nullopt;
    if (tz >= s.size()) {
      // With no offset to stop at, whatever ended the time early is junk.
      if (rv == 1) return std::nullopt;
    } else if (s[tz] == 'Z') {
      if (tz + 1 != s.size()) return std::nullopt;
    } else {
      int sign = s[tz] == '-' ? -1 : 1;
      int off[3], off_micro;
      if (_hh_mm_ss_ff(t, tz + 1, s.size(), off, off_micro) != 0) return std::nullopt;
      int64_t off_secs = sign * (off[0] * 3600LL + off[1] * 60LL + off[2]);
      // Python takes a zero whole-second offset as UTC, dropping its fraction.
      offset_us = off_secs == 0 ? 0 : off_secs * 1000000LL + int64_t{sign} * off_micro;
      if (offset_us <= -86400000000LL || offset_us >= 86400000000LL) return std::nullopt;
    }
    if (hms[0] > 23 || hms[1] > 59 || hms[2] > 59) return std::nullopt;
  }
  // The offset is subtracted to reach UTC: "-05:30" is -19800 seconds, so the instant lies 19800
  // seconds later. Text without an offset counts as UTC.
  int64_t us =
      (days * 86400 + hms[0] * 3600LL + hms[1] * 60LL + hms[2]) * 1000000LL + micro - offset_us;
  // Rounds down, also before the epoch, so the fraction is never negative: -1500000 gives -2
  // seconds and 0.5.
  int64_t secs = us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
  Instant out;
  out.seconds = secs;
  out.fraction = static_cast<double>(us - secs * 1000000) / 1e6;
  return out;
}

std::string format_utc_offset(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  tm g{};
  gmtime_r(&t, &g);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", g.tm_year + 1900,
                g.tm_mon + 1, g.tm_mday, g.tm_hour, g.tm_min, g.tm_sec);
  return buf;
}

std::string format_utc_z(int64_t seconds) {
  std::string s = format_utc_offset(seconds);
  // The first 19 characters are the date and time of a four-digit year; the cut removes "+00:00".
  return s.substr(0, 19) + "Z";
}

}  // namespace zarn::support
