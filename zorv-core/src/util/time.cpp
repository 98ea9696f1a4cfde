/*
 * Converts between system clock times and RFC 3339 text, and reads the clocks. Parsing checks the
 * fixed-position fields first, then walks over the fraction and the offset, and finally shifts the
 * local time to UTC. Timestamps come from the system clock, which may be set back; durations use
 * the steady clock, which may not.
 */
#include "util/time.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>

namespace zorv::util {

using namespace std::chrono;

std::string format_rfc3339(SysTime t) {
  const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto secs = ns_total / 1'000'000'000;
  auto frac = ns_total % 1'000'000'000;
  // Division truncates toward zero, so times before the epoch leave a negative remainder. For
  // -0.25 s, secs 0 and frac -250'000'000 become -1 and 750'000'000, which prints as 23:59:59.75
  // of the previous day.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const sys_seconds s{seconds{secs}};
  const auto day = floor<days>(s);
  const year_month_day ymd{day};
  const hh_mm_ss hms{s - day};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros: 50'000'000 ns is "050000000", trimmed to
    // "05".
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

std::string now_rfc3339() {
  return format_rfc3339(system_clock::now());
}

namespace {

bool read_int(std::string_view s, std::size_t pos, std::size_t len, int& out) {
  if (pos + len > s.size()) return false;
  for (std::size_t i = pos; i < pos + len; ++i) {
    // from_chars alone would accept a minus sign, or stop early at "1x" and still succeed.
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  auto r = std::from_chars(s.data() + pos, s.data() + pos + len, out);
  return r.ec == std::errc{};
}

}  // namespace

std::optional<SysTime> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The shortest valid text has 20 characters, 19 up to the seconds plus 'Z'. The size test must
  // precede the direct indexing after it.
  if (!read_int(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !read_int(s, 5, 2, mo) ||
      s[7] != '-' || !read_int(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !read_int(s, 11, 2, h) || s[13] != ':' || !read_int(s, 14, 2, mi) || s[16] != ':' ||
      !read_int(s, 17, 2, se)) {
    return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  // Second 60 is accepted for leap seconds; the sum below carries it into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      // Digits past the ninth are checked but dropped, which keeps frac_ns below one second. For
      // ".5" the loop after this scales 5 up to 500'000'000.
      if (digits < 9) frac_ns = frac_ns * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (std::size_t k = digits; k < 9; ++k) frac_ns *= 10;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset_min = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!read_int(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !read_int(s, pos + 4, 2, om)) {
      return std::nullopt;
    }
    offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Nothing may follow the offset, not even a space.
  if (pos != s.size()) return std::nullopt;
  const sys_days dd{ymd};
  // The offset says how far local time is ahead of UTC, so it is subtracted: 12:00+02:00 has
  // offset_min 120 and becomes 10:00 UTC.
  auto tp =
      SysTime{dd.time_since_epoch()} + hours{h} + minutes{mi} + seconds{se} - minutes{offset_min};
  return tp + duration_cast<SysTime::duration>(nanoseconds{frac_ns});
}

std::uint64_t unix_seconds_now() {
  const auto s = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::int64_t unix_millis_now() {
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
  // `started` must not lie in the future, or the negative count would wrap to a huge value.
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>(std::chrono::steady_clock::now() - started).count());
}

}  // namespace zorv::util
