/*
 * Converts an Instant, a count of seconds and nanoseconds, to and from timestamp and duration
 * text. Writing a timestamp splits the seconds into a day number and a second of the day, then
 * turns the day into a calendar date; parsing walks a Cursor over the text, checks the fields and
 * runs the calendar arithmetic the other way. Both append functions make their checks before the
 * first write, so a failure leaves the output string as it was. Parsers report failure as text and
 * return no partial value.
 */
#include "time_text.h"

#include <fmt/format.h>

namespace vk::protocol::detail {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int32_t kNanosPerSecond = 1'000'000'000;
// The representable dates: 1 January of year -262143 to 31 December of year 262142.
constexpr std::int64_t kMinYear = -262'143;
constexpr std::int64_t kMaxYear = 262'142;

constexpr std::string_view kInvalidCharacters = "input contains invalid characters";
constexpr std::string_view kPrematureEnd = "premature end of input";
constexpr std::string_view kTrailingInput = "trailing input";
constexpr std::string_view kOutOfRange = "input is out of range";

// Days since 1970-01-01 of a proleptic Gregorian date, and back (Howard Hinnant's algorithms).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last and
  // lets one formula serve every month. For 2024-05-06, era is 5, yoe 24, doy 66 and doe 8832,
  // giving day 19849.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // falls in era -1 with yoe 399, keeping yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

constexpr Civil civil_from_days(std::int64_t z) {
  z += 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const auto doe = static_cast<unsigned>(z - era * 146'097);
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era: doe 146096 becomes 145999 and yields 399, where without it the result would be 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are numbered from March here: doy 66 gives mp 2, hence day 6 of month 5.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Undoes the shift of January and February into the previous year.
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

constexpr bool is_leap_year(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Indexes with m - 1, so callers must have checked that m is 1 to 12.
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

constexpr std::int64_t kMinSeconds = days_from_civil(kMinYear, 1, 1) * kSecondsPerDay;
// The start of the day after the last date, less one second, so the whole last day is included.
constexpr std::int64_t kMaxSeconds = (days_from_civil(kMaxYear, 12, 31) + 1) * kSecondsPerDay - 1;

// "." and 3, 6 or 9 digits, the fewest that hold the nanoseconds exactly; nothing for 0.
void append_fraction(std::string& out, std::uint32_t nanos) {
  if (nanos == 0) return;
  // The widest unit is tried first: 500,000,000 gives ".500", 1,500,000 gives ".001500" and 1
  // gives ".000000001".
  if (nanos % 1'000'000 == 0) {
    fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    fmt::format_to(std::back_inserter(out), ".{:06}", nanos / 1'000);
  } else {
    fmt::format_to(std::back_inserter(out), ".{:09}", nanos);
  }
}

// A cursor over the text being parsed.
struct Cursor {
  std::string_view text;
  std::size_t pos = 0;

  // Exactly `count` digits as a number, or the error.
  std::expected<unsigned, std::string_view> digits(int count) {
    unsigned value = 0;
    for (int i = 0; i < count; ++i, ++pos) {
      // Running out of text and meeting a wrong character are separate errors, and pos stays at
      // the point of failure.
      if (pos >= text.size()) return std::unexpected(kPrematureEnd);
      const char c = text[pos];
      if (c < '0' || c > '9') return std::unexpected(kInvalidCharacters);
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
  }
  std::expected<void, std::string_view> expect(std::string_view choices) {
    if (pos >= text.size()) return std::unexpected(kPrematureEnd);
    if (choices.find(text[pos]) == std::string_view::npos) return std::unexpected(kInvalidCharacters);
    ++pos;
    return {};
  }
};

}  // namespace

std::expected<void, std::string> append_timestamp(std::string& out, Instant instant) {
  // Must come before the unsigned conversion, which would turn a negative count into a large
  // positive one.
  if (instant.nanos < 0) return std::unexpected("out of range integral type conversion attempted");
  const auto nanos = static_cast<std::uint32_t>(instant.nanos);
  std::int64_t days = instant.seconds / kSecondsPerDay;
  std::int64_t second_of_day = instant.seconds % kSecondsPerDay;
  // The remainder of a negative count is negative, so a day is borrowed: -1 second becomes day -1,
  // second 86399, which is 1969-12-31T23:59:59.
  if (second_of_day < 0) {
    second_of_day += kSecondsPerDay;
    --days;
  }
  const bool leap = nanos >= static_cast<std::uint32_t>(kNanosPerSecond);
  // The unsigned factor keeps 2e9 from overflowing a 32-bit int. The range test also keeps the
  // year within the limits before any date is computed.
  if (nanos >= 2u * kNanosPerSecond || (leap && second_of_day % 60 != 59) || instant.seconds < kMinSeconds ||
      instant.seconds > kMaxSeconds) {
    return std::unexpected("invalid or out-of-range datetime");
  }
  const Civil date = civil_from_days(days);
  if (date.year >= 0 && date.year <= 9999) {
    fmt::format_to(std::back_inserter(out), "{:04}", date.year);
  } else {
    // Years outside 0 to 9999 carry a sign and at least four digits: "-0001", "+10000".
    fmt::format_to(std::back_inserter(out), "{:+05}", date.year);
  }
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day, second_of_day / 3600,
                 second_of_day / 60 % 60, second_of_day % 60 + (leap ? 1 : 0));
  append_fraction(out, leap ? nanos - kNanosPerSecond : nanos);
  out += "+00:00";
  return {};
}

std::expected<Instant, std::string> parse_timestamp(std::string_view text) {
  Cursor c{text};
  unsigned field[6] = {};  // year, month, day, hour, minute, second
  const std::string_view separators[] = {"-", "-", "Tt", ":", ":"};
  // Only the form is checked in this loop; ranges wait until the whole text has been read, so a
  // malformed tail is reported ahead of a month of 13.
  for (int i = 0; i < 6; ++i) {
    auto value = c.digits(i == 0 ? 4 : 2);
    if (!value) return std::unexpected(std::string(value.error()));
    field[i] = *value;
    if (i < 5) {
      if (auto sep = c.expect(separators[i]); !sep) return std::unexpected(std::string(sep.error()));
    }
  }
  std::uint32_t nanos = 0;
  if (c.pos < text.size() && text[c.pos] == '.') {
    ++c.pos;
    int count = 0;
    for (; c.pos < text.size() && text[c.pos] >= '0' && text[c.pos] <= '9'; ++c.pos, ++count) {
      // Digits after the ninth are consumed but dropped, truncating the value. The padding below
      // scales shorter fractions: ".5" becomes 5, then 500,000,000.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text[c.pos] - '0');
    }
    if (count == 0) return std::unexpected(std::string(c.pos < text.size() ? kInvalidCharacters : kPrematureEnd));
    for (; count < 9; ++count) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (c.pos >= text.size()) return std::unexpected(std::string(kPrematureEnd));
  const char zone = text[c.pos++];
  if (zone == '+' || zone == '-') {
    auto hours = c.digits(2);
    if (!hours) return std::unexpected(std::string(hours.error()));
    if (auto sep = c.expect(":"); !sep) return std::unexpected(std::string(sep.error()));
    auto minutes = c.digits(2);
    if (!minutes) return std::unexpected(std::string(minutes.error()));
    if (*hours > 23 || *minutes > 59) return std::unexpected(std::string(kOutOfRange));
    // Positive for zones ahead of UTC and subtracted later: 07:00 at +02:00 is 05:00 UTC.
    offset = (zone == '-' ? -1 : 1) * static_cast<std::int64_t>(*hours * 3600 + *minutes * 60);
  } else if (zone != 'Z' && zone != 'z') {
    return std::unexpected(std::string(kInvalidCharacters));
  }
  if (c.pos != text.size()) return std::unexpected(std::string(kTrailingInput));

  const auto [year, month, day, hour, minute, second] = field;
  // The month is tested before days_in_month uses it as an index.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return std::unexpected(std::string(kOutOfRange));
  }
  // Second 60 is a leap second: second 59 with a whole second more of nanoseconds.
  const bool leap = second == 60;
  Instant instant;
  // Offsets are whole minutes, so a leap second still lands on a second 59 in UTC, as
  // append_timestamp requires.
  instant.seconds = days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 +
                    (leap ? 59 : second) - offset;
  instant.nanos = static_cast<std::int32_t>(nanos + (leap ? kNanosPerSecond : 0));
  return instant;
}

std::expected<void, std::string> append_duration(std::string& out, Instant duration) {
  if (duration.seconds != 0 && duration.nanos != 0 && (duration.seconds < 0) != (duration.nanos < 0)) {
    return std::unexpected("Duration has inconsistent signs");
  }
  if (duration.seconds == 0) {
    // An integer zero cannot carry the sign, so it is written by hand: 0 seconds and -500,000,000
    // nanoseconds give "-0.500s".
    out += duration.nanos < 0 ? "-0" : "0";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", duration.seconds);
  }
  // Negating as unsigned is defined even for the smallest 32-bit value.
  const std::uint32_t nanos = duration.nanos < 0 ? 0u - static_cast<std::uint32_t>(duration.nanos)
                                                 : static_cast<std::uint32_t>(duration.nanos);
  append_fraction(out, nanos);
  out += 's';
  return {};
}

std::expected<Instant, std::string> parse_duration(std::string_view text) {
  const auto invalid = [&] { return std::unexpected(fmt::format("invalid duration: {}", text)); };
  if (!text.ends_with('s')) return invalid();
  text.remove_suffix(1);
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  // Without a point the fraction must be set empty explicitly, because npos + 1 wraps to 0 and
  // would select the whole text.
  const std::string_view fraction = point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
  const auto all_digits = [](std::string_view s) {
    return s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // Eighteen digits stay below 10^18, so the accumulation below cannot overflow 64 bits. A bare
  // point, as in "1.s", is refused.
  if (whole.empty() || whole.size() > 18 || !all_digits(whole) || !all_digits(fraction) || fraction.size() > 9 ||
      (point != std::string_view::npos && fraction.empty())) {
    return invalid();
  }
  Instant duration;
  for (const char c : whole) duration.seconds = duration.seconds * 10 + (c - '0');
  for (std::size_t i = 0; i < 9; ++i)
    duration.nanos = duration.nanos * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  // Both parts take the sign, which is the form append_duration accepts.
  if (negative) {
    duration.seconds = -duration.seconds;
    duration.nanos = -duration.nanos;
  }
  return duration;
}

}  // namespace vk::protocol::detail
