/*
 * Formats and parses RFC 3339 timestamps in UTC around an Instant made of whole seconds since the
 * Unix epoch plus a nanosecond part. Formatting splits the seconds into whole days and a second of
 * the day, converts the days to a civil date and pads each field. Parsing reads the fields with a
 * Reader, checks their ranges, converts the date back to days and subtracts the zone offset. Floor
 * division throughout puts instants before the epoch on the right day.
 */
#include "base/rfc3339.h"

#include <cstddef>

namespace korvex::rfc3339 {
namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;
constexpr std::int64_t kSecondsPerDay = 86400;

// C++ division truncates toward zero; this rounds toward negative infinity instead. FloorDiv(-1,
// 86400) is -1, not 0, which keeps the second of the day non-negative.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so that the leap day falls last in its year; January and February
  // belong to the year before.
  y -= m <= 2 ? 1 : 0;
  // An era is a 400-year cycle of 146097 days (400 times 365 plus 97 leap days), floored so that
  // negative years fall into the earlier era.
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  // (153 * shifted month + 2) / 5 gives the days before each March-based month; April, shifted
  // month 1, starts at day 31.
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // CivilFromDays adds this same constant back first, so the two functions invert each other.
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Inverse of DaysFromCivil over the same March-based eras. Shifted months 10 and 11 are January
// and February, which belong to the following civil year, hence the added year.
Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Removes the era's leap days before dividing by 365, so yoe stays within 0..399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return Civil{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1..12 to index the table; Parse checks this before calling.
unsigned DaysIn(unsigned month, std::int64_t year) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Digits are written into buf in reverse, then zero-padded to width after any sign: -1 at width 4
// gives "-0001".
void AppendPadded(std::string& out, std::int64_t value, int width) {
  std::uint64_t u;
  if (value < 0) {
    out.push_back('-');
    // Negating value + 1 and then adding one avoids overflow on the most negative int64.
    u = static_cast<std::uint64_t>(-(value + 1)) + 1;
  } else {
    u = static_cast<std::uint64_t>(value);
  }
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// Expects nanos in [0, 1e9), as FromSecondsAndNanos produces. Seconds -1 give days -1 and a second
// of day of 86399, which prints the day before the epoch at 23:59:59.
std::string FormatWith(Instant t, bool fraction) {
  const std::int64_t days = FloorDiv(t.seconds, kSecondsPerDay);
  const std::int64_t sod = t.seconds - days * kSecondsPerDay;
  const Civil c = CivilFromDays(days);
  std::string out;
  out.reserve(32);
  AppendPadded(out, c.year, 4);
  out.push_back('-');
  AppendPadded(out, c.month, 2);
  out.push_back('-');
  AppendPadded(out, c.day, 2);
  out.push_back('T');
  AppendPadded(out, sod / 3600, 2);
  out.push_back(':');
  AppendPadded(out, sod / 60 % 60, 2);
  out.push_back(':');
  AppendPadded(out, sod % 60, 2);
  // Zero nanos print no fraction, which also guarantees that the trim loop below stops on a
  // non-zero digit: 500000000 prints ".5".
  if (fraction && t.nanos != 0) {
    char digits[9];
    std::int32_t n = t.nanos;
    // Fills all nine digits from the right, leading zeros included, so 5000 becomes "000005000"
    // and, after trimming, ".000005".
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    int len = 9;
    while (digits[len - 1] == '0') --len;
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(len));
  }
  out.push_back('Z');
  return out;
}

// Sequential reader over the text; every step reports failure by false.
class Reader {
 public:
  // Holds only a view, so the text must outlive the reader. A failed Fixed may have consumed
  // digits, which does no harm because Parse gives up at the first failure.
  explicit Reader(std::string_view s) : s_(s) {}
  bool AtEnd() const { return pos_ == s_.size(); }
  std::size_t Left() const { return s_.size() - pos_; }
  bool IsDigitAt(std::size_t off) const {
    return pos_ + off < s_.size() && s_[pos_ + off] >= '0' && s_[pos_ + off] <= '9';
  }
  char Peek(std::size_t off = 0) const { return pos_ + off < s_.size() ? s_[pos_ + off] : '\0'; }
  bool Literal(char c) {
    // Peek returns '\0' past the end, so the AtEnd test stops Literal('\0') from matching there.
    if (Peek() != c || AtEnd()) return false;
    ++pos_;
    return true;
  }
  // Exactly `width` digits.
  bool Fixed(int width, int& out) {
    out = 0;
    for (int i = 0; i < width; ++i) {
      if (!IsDigitAt(0)) return false;
      out = out * 10 + (s_[pos_++] - '0');
    }
    return true;
  }
  // One or two digits, as Go reads an unpadded hour.
  bool OneOrTwo(int& out) {
    if (!IsDigitAt(0)) return false;
    out = s_[pos_++] - '0';
    if (IsDigitAt(0)) out = out * 10 + (s_[pos_++] - '0');
    return true;
  }
  // Digits of a fraction after its separator, as nanoseconds (past nine cut off).
  std::int32_t Fraction() {
    // "12" reads as 12 and is then scaled by ten to the seventh to 120000000. Digits past the
    // ninth are consumed but ignored, so the value is cut off, not rounded.
    std::int32_t ns = 0;
    int used = 0;
    while (IsDigitAt(0)) {
      if (used < 9) {
        ns = ns * 10 + (s_[pos_] - '0');
        ++used;
      }
      ++pos_;
    }
    for (; used < 9; ++used) ns *= 10;
    return ns;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

Error ParseFailure(std::string_view text) {
  return Error::New("parsing time \"" + std::string(text) + "\": not RFC 3339");
}

}  // namespace

Instant Instant::FromSecondsAndNanos(std::int64_t seconds, std::int64_t nanos) {
  // Floor division moves whole seconds out of nanos, leaving nanos in [0, 1e9): nanos -1 gives
  // carry -1, so the result has 999999999 nanos and one second fewer.
  const std::int64_t carry = FloorDiv(nanos, kNanosPerSecond);
  return Instant{seconds + carry, static_cast<std::int32_t>(nanos - carry * kNanosPerSecond)};
}

Instant Instant::FromUnixNanos(std::int64_t nanos_since_epoch) {
  return FromSecondsAndNanos(0, nanos_since_epoch);
}

Instant Instant::FromTimePoint(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return FromUnixNanos(static_cast<std::int64_t>(ns));
}

std::string FormatNano(Instant t) { return FormatWith(t, true); }
std::string FormatNano(std::chrono::system_clock::time_point t) { return FormatNano(Instant::FromTimePoint(t)); }
std::string FormatSeconds(Instant t) { return FormatWith(t, false); }
std::string FormatSeconds(std::chrono::system_clock::time_point t) {
  return FormatSeconds(Instant::FromTimePoint(t));
}

Result<Instant> Parse(std::string_view text) {
  Reader r(text);
  int year, month, day, hour, minute, second;
  if (!r.Fixed(4, year) || !r.Literal('-') || !r.Fixed(2, month) || !r.Literal('-') || !r.Fixed(2, day) ||
      !r.Literal('T') || !r.OneOrTwo(hour) || !r.Literal(':') || !r.Fixed(2, minute) || !r.Literal(':') ||
      !r.Fixed(2, second)) {
    return ParseFailure(text);
  }
  // Four fixed digits keep the year in 0..9999, and the day is checked against its month with leap
  // years counted. Hour, minute and second need only upper bounds because digit reads are never
  // negative.
  if (month < 1 || month > 12 || day < 1 || day > static_cast<int>(DaysIn(static_cast<unsigned>(month), year)) ||
      hour > 23 || minute > 59 || second > 59) {
    return ParseFailure(text);
  }
  std::int32_t nanos = 0;
  // A '.' or ',' starts a fraction only when a digit follows it; otherwise it falls through to the
  // zone check and fails there.
  if ((r.Peek() == '.' || r.Peek() == ',') && r.IsDigitAt(1)) {
    r.Literal(r.Peek());
    nanos = r.Fraction();
  }
  std::int64_t offset = 0;
  // 'Z' is accepted only as the last character. An offset must be exactly six characters: a sign,
  // two digits, ':', two digits.
  if (r.Peek() == 'Z' && r.Left() == 1) {
    r.Literal('Z');
  } else {
    const char sign = r.Peek();
    int oh, om;
    if ((sign != '+' && sign != '-') || r.Left() != 6) return ParseFailure(text);
    r.Literal(sign);
    if (!r.Fixed(2, oh) || !r.Literal(':') || !r.Fixed(2, om)) return ParseFailure(text);
    // Offsets of 24 hours or 60 minutes are taken, as Go's parser does.
    if (oh > 24 || om > 60) return ParseFailure(text);
    offset = (static_cast<std::int64_t>(oh) * 60 + om) * 60;
    if (sign == '-') offset = -offset;
  }
  if (!r.AtEnd()) return ParseFailure(text);
  const std::int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Subtracting the offset turns local time into UTC: "+01:00" gives 3600, so 01:00:00+01:00
  // becomes midnight UTC.
  const std::int64_t seconds = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  return Instant{seconds, nanos};
}

}  // namespace korvex::rfc3339
