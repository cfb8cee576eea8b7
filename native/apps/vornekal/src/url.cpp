/*
 * Turns an address text into a Url the way the URL standard's parser does without a base URL, or
 * returns one of six fixed error texts. Url::parse cleans the input and hands it to a Parser,
 * whose steps read it byte by byte and collect scheme, credentials, host, port, path, query and
 * fragment in members. The host steps pass their text to parse_host, which picks the IPv6, IPv4,
 * domain or opaque form and returns it already serialised. When the input is used up, result()
 * joins the parts into the one text by which Urls are compared. A failure in a step ends the run
 * at once, so no half-read Url gets out.
 */
#include "url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vk::app {
namespace {

constexpr std::string_view kNoBase = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kBadDomain = "invalid domain character";
constexpr std::string_view kBadPort = "invalid port number";
constexpr std::string_view kBadIpv4 = "invalid IPv4 address";
constexpr std::string_view kBadIpv6 = "invalid IPv6 address";

using Failure = std::unexpected<std::string>;
// Gives only the error side, which converts to an std::expected of any value type, so functions
// that yield a Host, a string or nothing can share it.
Failure fail(std::string_view text) { return Failure(std::string(text)); }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Needs a character that is_hex accepts; any other gives a meaningless number, so callers test
// first.
int hex_value(char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// ---- percent-encoding ----

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Bytes outside printable ASCII are escaped in every set, so UTF-8 text is escaped byte by byte.
// '%' is in none of the sets: an escape already in the input stays as it is instead of becoming
// "%25".
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  auto any_of = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::C0Control: return false;
    case EncodeSet::Fragment: return any_of(" \"<>`");
    case EncodeSet::Query: return any_of(" \"#<>");
    case EncodeSet::SpecialQuery: return any_of(" \"#<>'");
    case EncodeSet::Path: return any_of(" \"#<>?`{}");
    case EncodeSet::Userinfo: return any_of(" \"#<>?`{}/:;=@[\\]^|");
  }
  return false;
}

void append_encoded(std::string& out, char c, EncodeSet set) {
  const auto byte = static_cast<unsigned char>(c);
  if (in_set(byte, set)) {
    out += fmt::format("%{:02X}", byte);
  } else {
    out += c;
  }
}

// A '%' without two hex digits after it is kept as plain text: "%41%4" becomes "A%4". The result
// may hold any byte, NUL and broken UTF-8 included, which is why parse_host repairs and checks it
// afterwards.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD, as a string of the
// web's (which holds only characters) would be.
std::string valid_utf8(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // A length of 0 marks a byte that can't start a character: a continuation byte, 0xC0 and 0xC1
    // (which could only start overlong forms), or anything from 0xF5 up.
    const auto lead = static_cast<unsigned char>(text[i]);
    // The sequence's length by its first byte, and the least character a sequence that long holds.
    const std::size_t length = lead < 0x80   ? 1
                               : lead < 0xc2 ? 0
                               : lead < 0xe0 ? 2
                               : lead < 0xf0 ? 3
                               : lead < 0xf5 ? 4
                                             : 0;
    constexpr std::array<std::uint32_t, 5> kLeast{0, 0, 0x80, 0x800, 0x10000};
    const std::uint32_t min = kLeast[length];
    bool valid = length > 0 && i + length <= text.size();
    // The shift leaves just the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. Each continuation byte then adds six bits, so C3 A9 gives 3 * 64 + 0x29 = 0xE9.
    std::uint32_t point = length == 1 ? lead : lead & (0x7f >> length);
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xc0) == 0x80;
      point = (point << 6) | (next & 0x3f);
    }
    // Refuses overlong forms, values beyond Unicode's last code point and surrogates, all of which
    // can have well-formed continuation bytes.
    valid = valid && point >= min && point <= 0x10ffff && (point < 0xd800 || point > 0xdfff);
    if (valid) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += "\xef\xbf\xbd";
      // Moving on by one byte only lets the byte after a broken lead be read afresh: C3 41 becomes
      // U+FFFD and then "A".
      ++i;
    }
  }
  return out;
}

// ---- hosts ----

struct Host {
  std::string text;  // serialised
  bool is_ip = false;
};

bool is_forbidden_host_char(char c) {
  // The length is given because the list begins with a NUL; without it the view would end there
  // and be empty.
  return std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(c) != std::string_view::npos;
}

bool is_forbidden_domain_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return is_forbidden_host_char(c) || byte <= 0x1f || c == '%' || byte == 0x7f;
}

// Returns at least one part, and empty parts are kept: "" gives one empty part and "a." gives "a"
// and "". The parts are views into the argument, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// One part of an IPv4 address in decimal, octal ("0" first) or hexadecimal ("0x" first); values
// beyond any address are capped, as they fail all the same.
std::optional<std::uint64_t> ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  // A bare "0x" leaves no digits and counts as 0, while a lone "0" is too short for either prefix
  // and is read as decimal.
  if (text.size() >= 2 && text[0] == '0' && lower(text[1]) == 'x') {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : text) {
    const bool digit = radix == 16 ? is_hex(c) : (is_digit(c) && c - '0' < radix);
    if (!digit) return std::nullopt;
    // The cap keeps the product far below 64 bits however many digits follow, and 2^40 is still
    // above the largest limit parse_ipv4 allows.
    value = std::min<std::uint64_t>(value * radix + hex_value(c), std::uint64_t{1} << 40);
  }
  return value;
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

std::expected<Host, std::string> parse_ipv4(std::string_view text) {
  auto parts = split_dots(text);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(kBadIpv4);
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto number = ipv4_number(part);
    if (!number) return fail(kBadIpv4);
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail(kBadIpv4);
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return fail(kBadIpv4);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return Host{fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff, address & 0xff),
              true};
}

std::string serialise_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written "::".
  std::size_t compress = 8;
  // Starting at 1 means a single zero piece is not compressed, and the strict comparison below
  // keeps the first of equally long runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t run = 0;
    while (i + run < 8 && address[i + run] == 0) ++run;
    if (run > best) {
      best = run;
      compress = i;
    }
    i += run ? run : 1;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == compress) {
      // The piece before the run has already written one ':', so only one more is needed unless
      // the run comes first. 2001:db8:0:0:0:0:0:1 writes "2001:", "db8:", ":" and "1", giving
      // "[2001:db8::1]".
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

// Takes the text between the brackets. Pieces are stored from the left as they are read, and the
// place of a "::" is remembered so that the pieces after it can be moved to the right end
// afterwards.
std::expected<Host, std::string> parse_ipv6(std::string_view text) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < text.size() ? text[i] : '\0'; };
  const auto end = text.size();
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail(kBadIpv6);
    p += 2;
    // The "::" takes up one piece itself, so compress is the index of the first piece after it.
    // Having it set also makes a second "::" fail.
    compress = ++piece;
  }
  while (p < end) {
    if (piece == 8) return fail(kBadIpv6);
    if (text[p] == ':') {
      if (compress) return fail(kBadIpv6);
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    for (; length < 4 && p < end && is_hex(text[p]); ++length) value = value * 16 + hex_value(text[p++]);
    if (p < end && text[p] == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0 || piece > 6) return fail(kBadIpv6);
      // The digits just read as hexadecimal are the first decimal number of the IPv4 part, so
      // reading goes back to their start.
      p -= length;
      int seen = 0;
      while (p < end) {
        if (seen > 0) {
          if (text[p] != '.' || seen >= 4) return fail(kBadIpv6);
          ++p;
        }
        if (p >= end || !is_digit(text[p])) return fail(kBadIpv6);
        int number = -1;
        while (p < end && is_digit(text[p])) {
          // A number that is already 0 may not go on, which rules out leading zeros such as "01"
          // here, though parse_ipv4 takes them as octal.
          if (number == 0) return fail(kBadIpv6);
          number = (number < 0 ? 0 : number * 10) + (text[p++] - '0');
          if (number > 255) return fail(kBadIpv6);
        }
        // Two numbers share a piece, the first as its high byte: 192.168 gives 192 * 256 + 168 =
        // 0xC0A8. The index moves on after the second and the fourth.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + number);
        if (++seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return fail(kBadIpv6);
      break;
    }
    if (p < end && text[p] == ':') {
      // A single ':' must have something after it, so "1:" fails; in "1::" the second ':' is left
      // for the next round to take as the compression.
      if (++p == end) return fail(kBadIpv6);
    } else if (p < end) {
      return fail(kBadIpv6);
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    // Swaps the pieces after "::" to the right end, last one first, leaving zeros in between. For
    // "::1", compress is 1 and piece is 2, so one swap moves the 1 from index 1 to index 7.
    for (std::size_t i = 7; i != 0 && swaps > 0; --i, --swaps) std::swap(address[i], address[*compress + swaps - 1]);
  } else if (piece != 8) {
    return fail(kBadIpv6);
  }
  return Host{serialise_ipv6(address), true};
}

// UTS #46 processing as browsers do it: no hyphen or DNS length checks, no STD3 rules, the Bidi and
// joiner rules checked. ICU's tables do not depend on the process's locale.
std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  const bool plain = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // An all-ASCII domain without a punycode label needs only lower case, so ICU is not called for
  // it. An "xn--" label goes to ICU even then, because its encoded content has to be checked.
  const auto labels = split_dots(domain);
  if (plain &&
      std::none_of(labels.begin(), labels.end(), [](auto l) { return equals_ignoring_case(l.substr(0, 4), "xn--"); }))
    return ascii_lower(domain);
  UErrorCode status = U_ZERO_ERROR;
  // Opened at the first domain that needs it and shared by later calls. If opening fails, the null
  // result stays too, and each later domain that needs ICU is refused.
  static const std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(
      uidna_openUTS46(
          UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
          &status),
      &uidna_close);
  if (!idna) return fail(kBadDomain);
  // If the result didn't fit, ICU would report an overflow as a failure status, and the domain
  // would be refused rather than cut short.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  status = U_ZERO_ERROR;
  const auto length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &status);
  // Of the errors ICU reports, the length and hyphen ones are tolerated; whatever else it reports,
  // such as a Bidi or joiner error, refuses the domain.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0 || length <= 0) return fail(kBadDomain);
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// The host of a scheme that is not special is kept as written: no decoding, no lower case and no
// IPv4 reading. An empty text is accepted and gives an empty host.
std::expected<Host, std::string> parse_opaque_host(std::string_view text) {
  if (std::any_of(text.begin(), text.end(), is_forbidden_host_char)) return fail(kBadDomain);
  Host host;
  for (char c : text) append_encoded(host.text, c, EncodeSet::C0Control);
  return host;
}

std::expected<Host, std::string> parse_host(std::string_view text, bool special) {
  if (text.starts_with('[')) {
    if (!text.ends_with(']') || text.size() < 2) return fail(kBadIpv6);
    return parse_ipv6(text.substr(1, text.size() - 2));
  }
  if (!special) return parse_opaque_host(text);
  if (text.empty()) return fail(kEmptyHost);
  // Decoding must come before the checks below, so that an escaped delimiter is caught: "a%2Fb"
  // becomes "a/b" and is refused. It can also produce broken UTF-8, hence the second repair.
  const auto domain = domain_to_ascii(valid_utf8(percent_decode(text)));
  if (!domain) return std::unexpected(domain.error());
  if (std::any_of(domain->begin(), domain->end(), is_forbidden_domain_char)) return fail(kBadDomain);
  if (ends_in_number(*domain)) return parse_ipv4(*domain);
  return Host{*domain, false};
}

// ---- the parser ----

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return scheme == "file" || default_port(scheme).has_value(); }

// In its normalised form only ':' may follow the letter; otherwise '|' is accepted too, which
// path() rewrites to ':'.
bool is_drive_letter(std::string_view text, bool normalised = false) {
  return text.size() == 2 && is_alpha(text[0]) && (text[1] == ':' || (!normalised && text[1] == '|'));
}

bool is_single_dot(std::string_view segment) { return segment == "." || equals_ignoring_case(segment, "%2e"); }

bool is_double_dot(std::string_view segment) {
  return segment == ".." || equals_ignoring_case(segment, ".%2e") || equals_ignoring_case(segment, "%2e.") ||
         equals_ignoring_case(segment, "%2e%2e");
}

enum class State {
  SchemeStart,
  Scheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// The parts of a URL while it is read; the steps follow the URL standard's state machine for a
// URL read without a base URL.
class Parser {
 public:
  explicit Parser(std::string input) : input_(std::move(input)) {}

  std::expected<Url, std::string> run() {
    // Each round handles the character at p_, and the end of the input counts as one more
    // position, at which a part still being read is stored. A step that wants its character read
    // again in the new state moves p_ back by one, which the increment undoes. Because the end is
    // tested after the step, moving back there keeps the loop going until a state accepts the end.
    for (;; ++p_) {
      if (auto stepped = step(); !stepped) return std::unexpected(stepped.error());
      if (p_ >= input_.size()) break;
    }
    return result();
  }

 private:
  static constexpr char kEof = '\0';
  bool at_end() const { return p_ >= input_.size(); }
  // A NUL may also occur in the input itself, so where the two must be told apart the steps ask
  // at_end() as well.
  char c() const { return at_end() ? kEof : input_[p_]; }
  std::string_view remaining() const { return p_ + 1 < input_.size() ? std::string_view(input_).substr(p_ + 1) : ""; }
  bool special() const { return is_special(scheme_); }
  // A backslash ends a part only for special schemes, where it counts as a slash.
  bool ends_part() const { return at_end() || c() == '/' || c() == '?' || c() == '#' || (special() && c() == '\\'); }
  bool is_slash() const { return c() == '/' || (special() && c() == '\\'); }

  std::expected<void, std::string> step() {
    switch (state_) {
      case State::SchemeStart:
        if (at_end() || !is_alpha(c())) return fail(kNoBase);
        buffer_ += lower(c());
        state_ = State::Scheme;
        return {};
      case State::Scheme: return scheme();
      case State::SpecialAuthoritySlashes:
        state_ = State::SpecialAuthorityIgnoreSlashes;
        if (c() == '/' && remaining().starts_with('/')) {
          ++p_;
        } else {
          --p_;
        }
        return {};
      case State::SpecialAuthorityIgnoreSlashes:
        if (c() != '/' && c() != '\\') {
          state_ = State::Authority;
          --p_;
        }
        return {};
      case State::PathOrAuthority:
        if (c() == '/') {
          state_ = State::Authority;
        } else {
          state_ = State::Path;
          --p_;
        }
        return {};
      case State::Authority: return authority();
      case State::Host: return host();
      case State::Port: return port();
      case State::File:
        host_ = Host{};
        if (c() == '/' || c() == '\\') {
          state_ = State::FileSlash;
        } else {
          state_ = State::Path;
          --p_;
        }
        return {};
      case State::FileSlash:
        if (c() == '/' || c() == '\\') {
          state_ = State::FileHost;
        } else {
          state_ = State::Path;
          --p_;
        }
        return {};
      case State::FileHost: return file_host();
      case State::PathStart: path_start(); return {};
      case State::Path: path(); return {};
      case State::OpaquePath: opaque_path(); return {};
      case State::Query: query(); return {};
      case State::Fragment:
        if (!at_end()) append_encoded(*fragment_, c(), EncodeSet::Fragment);
        return {};
    }
    return {};
  }

  std::expected<void, std::string> scheme() {
    const char ch = c();
    if (!at_end() && (is_alpha(ch) || is_digit(ch) || ch == '+' || ch == '-' || ch == '.')) {
      buffer_ += lower(ch);
      return {};
    }
    if (ch != ':' || at_end()) return fail(kNoBase);
    scheme_ = std::exchange(buffer_, {});
    if (scheme_ == "file") {
      state_ = State::File;
    } else if (special()) {
      state_ = State::SpecialAuthoritySlashes;
    } else if (remaining().starts_with('/')) {
      state_ = State::PathOrAuthority;
      // Skips the first slash, so PathOrAuthority sees the character after it: a second slash
      // starts an authority, anything else the path.
      ++p_;
    } else {
      opaque_ = true;
      state_ = State::OpaquePath;
    }
    return {};
  }

  std::expected<void, std::string> authority() {
    if (c() == '@' && !at_end()) {
      // An earlier '@' turns out to belong to the credentials, so it is put back escaped: "a@b@h"
      // gives the user name "a%40b" and the host "h".
      if (at_sign_seen_) buffer_ = "%40" + buffer_;
      at_sign_seen_ = true;
      for (char ch : buffer_) {
        if (ch == ':' && !password_seen_) {
          password_seen_ = true;
          continue;
        }
        append_encoded(password_seen_ ? password_ : username_, ch, EncodeSet::Userinfo);
      }
      buffer_.clear();
    } else if (ends_part()) {
      if (at_sign_seen_ && buffer_.empty()) return fail(kEmptyHost);
      p_ -= buffer_.size() + 1;
      buffer_.clear();
      state_ = State::Host;
    } else {
      buffer_ += c();
    }
    return {};
  }

  std::expected<void, std::string> host() {
    // Inside brackets a ':' belongs to an IPv6 address and does not start the port.
    if (c() == ':' && !at_end() && !inside_brackets_) {
      if (buffer_.empty()) return fail(kEmptyHost);
      auto parsed = parse_host(buffer_, special());
      if (!parsed) return std::unexpected(parsed.error());
      host_ = std::move(*parsed);
      buffer_.clear();
      state_ = State::Port;
    } else if (ends_part()) {
      --p_;
      if (special() && buffer_.empty()) return fail(kEmptyHost);
      auto parsed = parse_host(buffer_, special());
      if (!parsed) return std::unexpected(parsed.error());
      host_ = std::move(*parsed);
      buffer_.clear();
      state_ = State::PathStart;
    } else {
      if (c() == '[') inside_brackets_ = true;
      if (c() == ']') inside_brackets_ = false;
      buffer_ += c();
    }
    return {};
  }

  std::expected<void, std::string> port() {
    if (!at_end() && is_digit(c())) {
      buffer_ += c();
      return {};
    }
    if (!ends_part()) return fail(kBadPort);
    if (!buffer_.empty()) {
      // Leading zeros don't count, so "0080" is 80 and "000" is 0. The length test comes first and
      // keeps std::stoul from ever seeing a number too large for it.
      const auto digits = buffer_.substr(std::min(buffer_.find_first_not_of('0'), buffer_.size()));
      if (digits.size() > 5 || (digits.empty() ? 0 : std::stoul(digits)) > 65535) return fail(kBadPort);
      const auto value = static_cast<std::uint16_t>(digits.empty() ? 0 : std::stoul(digits));
      if (default_port(scheme_) != value) port_ = value;
      buffer_.clear();
    }
    state_ = State::PathStart;
    --p_;
    return {};
  }

  std::expected<void, std::string> file_host() {
    if (!(at_end() || c() == '/' || c() == '\\' || c() == '?' || c() == '#')) {
      buffer_ += c();
      return {};
    }
    --p_;
    if (is_drive_letter(buffer_)) {
      // "file://c:/x" names a drive, not a host; the letter stays for the path.
      state_ = State::Path;
      return {};
    }
    if (!buffer_.empty()) {
      auto parsed = parse_host(buffer_, true);
      if (!parsed) return std::unexpected(parsed.error());
      host_ = parsed->text == "localhost" ? Host{} : std::move(*parsed);
      buffer_.clear();
    }
    state_ = State::PathStart;
    return {};
  }

  void path_start() {
    if (special()) {
      state_ = State::Path;
      if (c() != '/' && c() != '\\') --p_;
    } else if (c() == '?' && !at_end()) {
      query_.emplace();
      state_ = State::Query;
    } else if (c() == '#' && !at_end()) {
      fragment_.emplace();
      state_ = State::Fragment;
    } else if (!at_end()) {
      state_ = State::Path;
      if (c() != '/') --p_;
    }
  }

  void shorten_path() {
    if (scheme_ == "file" && segments_.size() == 1 && is_drive_letter(segments_[0], true)) return;
    if (!segments_.empty()) segments_.pop_back();
  }

  void path() {
    if (!(at_end() || is_slash() || c() == '?' || c() == '#')) {
      append_encoded(buffer_, c(), EncodeSet::Path);
      return;
    }
    if (is_double_dot(buffer_)) {
      shorten_path();
      // Without a slash after the dots, an empty segment keeps the path's final slash: "/a/b/.."
      // becomes "/a/". With a slash, the next segment supplies it.
      if (!is_slash()) segments_.emplace_back();
    } else if (is_single_dot(buffer_) && !is_slash()) {
      segments_.emplace_back();
    } else if (!is_single_dot(buffer_)) {
      if (scheme_ == "file" && segments_.empty() && is_drive_letter(buffer_)) buffer_[1] = ':';
      segments_.push_back(buffer_);
    }
    buffer_.clear();
    if (at_end()) return;
    if (c() == '?') {
      query_.emplace();
      state_ = State::Query;
    } else if (c() == '#') {
      fragment_.emplace();
      state_ = State::Fragment;
    }
  }

  void opaque_path() {
    if (at_end()) return;
    if (c() == '?') {
      query_.emplace();
      state_ = State::Query;
    } else if (c() == '#') {
      fragment_.emplace();
      state_ = State::Fragment;
    } else {
      append_encoded(opaque_path_, c(), EncodeSet::C0Control);
    }
  }

  void query() {
    if (at_end() || c() == '#') {
      // Encoded only when the query is complete; the scheme decides whether an apostrophe is
      // escaped.
      for (char ch : buffer_) append_encoded(*query_, ch, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
      buffer_.clear();
      if (!at_end()) {
        fragment_.emplace();
        state_ = State::Fragment;
      }
    } else {
      buffer_ += c();
    }
  }

  std::string path_text() const {
    // An opaque path has no segments and gets no leading slash, as in "mailto:x".
    if (opaque_) return opaque_path_;
    std::string out;
    for (const auto& segment : segments_) out += "/" + segment;
    return out;
  }

  Url result() {
    Url url;
    url.scheme = scheme_;
    url.path = path_text();
    url.text = scheme_ + ":";
    if (host_) {
      url.text += "//";
      if (!username_.empty() || !password_.empty()) {
        url.text += username_;
        if (!password_.empty()) url.text += ":" + password_;
        url.text += "@";
      }
      url.text += host_->text;
      if (port_) url.text += fmt::format(":{}", *port_);
      if (!host_->text.empty()) url.host = host_->text;
      url.host_is_ip = host_->is_ip;
    } else if (!opaque_ && segments_.size() > 1 && segments_[0].empty()) {
      // Without it, "//" would start a host when the text is read again.
      url.text += "/.";
    }
    url.text += url.path;
    if (query_) url.text += "?" + *query_;
    if (fragment_) url.text += "#" + *fragment_;
    return url;
  }

  std::string input_;
  std::size_t p_ = 0;
  State state_ = State::SchemeStart;
  // Raw text of the part being read, though Path fills it with encoded text. A state hands it on
  // empty, except for the scheme's first letter and the drive letter that file_host leaves for the
  // path.
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool password_seen_ = false;
  bool inside_brackets_ = false;

  std::string scheme_;
  std::string username_;
  std::string password_;
  // Unset means the URL has no authority; an empty Host means it has one without a name. result()
  // treats them differently.
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  bool opaque_ = false;
  std::string opaque_path_;
  // Encoded and without slashes; path_text() puts one before each, so a last empty segment shows
  // as a trailing slash.
  std::vector<std::string> segments_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Leading and trailing spaces and control characters are no part of a URL, and tabs and line
// breaks inside it are dropped.
std::string clean_input(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string out;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return valid_utf8(out);
}

}  // namespace

// A Parser keeps its position and parts in members and never resets them, so a new one is made for
// each text.
std::expected<Url, std::string> Url::parse(std::string_view text) { return Parser(clean_input(text)).run(); }

}  // namespace vk::app
