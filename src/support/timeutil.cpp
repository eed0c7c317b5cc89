#include "support/timeutil.hpp"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace zarn::support {
namespace {

int64_t _days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool _digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

int _days_in_month(int y, int m) {
  static const int D[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : D[m - 1];
}

// Reads HH[:MM[:SS[.fff]]] or HH[MM[SS[.fff]]] from s; pos advances.
bool _time(std::string_view s, size_t& pos, int& h, int& mi, int& se, double& frac) {
  mi = se = 0;
  frac = 0;
  if (!_digits(s, pos, 2, h)) return false;
  pos += 2;
  bool colon = pos < s.size() && s[pos] == ':';
  if (pos < s.size() && (colon || std::isdigit(static_cast<unsigned char>(s[pos])))) {
    if (colon) ++pos;
    if (!_digits(s, pos, 2, mi)) return false;
    pos += 2;
    if (pos < s.size() && ((colon && s[pos] == ':') || (!colon && std::isdigit(static_cast<unsigned char>(s[pos]))))) {
      if (colon) ++pos;
      if (!_digits(s, pos, 2, se)) return false;
      pos += 2;
      if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        size_t start = pos;
        double scale = 0.1;
        while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
          frac += (s[pos] - '0') * scale;
          scale /= 10;
          ++pos;
        }
        if (pos == start) return false;
      }
    }
  }
  return h < 24 && mi < 60 && se < 60;
}

}  // namespace

std::optional<Instant> parse_iso8601(std::string_view s) {
  int y, m, d;
  size_t pos;
  if (s.size() >= 10 && s[4] == '-' && s[7] == '-') {
    if (!_digits(s, 0, 4, y) || !_digits(s, 5, 2, m) || !_digits(s, 8, 2, d)) return std::nullopt;
    pos = 10;
  } else if (s.size() >= 8 && _digits(s, 0, 4, y) && _digits(s, 4, 2, m) && _digits(s, 6, 2, d)) {
    pos = 8;
  } else {
    return std::nullopt;
  }
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > _days_in_month(y, m)) return std::nullopt;
  int h = 0, mi = 0, se = 0;
  double frac = 0;
  int64_t offset = 0;
  if (pos < s.size()) {
    if (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ') return std::nullopt;
    ++pos;
    if (!_time(s, pos, h, mi, se, frac)) return std::nullopt;
    if (pos < s.size()) {
      char c = s[pos];
      if (c == 'Z' || c == 'z') {
        ++pos;
      } else if (c == '+' || c == '-') {
        ++pos;
        int oh, om = 0, os = 0;
        double of;
        if (!_time(s, pos, oh, om, os, of) || of != 0) return std::nullopt;
        offset = (c == '+' ? 1 : -1) * (oh * 3600 + om * 60 + os);
      } else {
        return std::nullopt;
      }
    }
    if (pos != s.size()) return std::nullopt;
  }
  Instant t;
  t.seconds = _days_from_civil(y, m, d) * 86400 + h * 3600 + mi * 60 + se - offset;
  t.fraction = frac;
  return t;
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
  return s.substr(0, 19) + "Z";
}

}  // namespace zarn::support
