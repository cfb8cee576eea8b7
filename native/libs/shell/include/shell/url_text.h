#pragma once
// Address texts as the shell and the application read and log them: the scheme an address begins
// with, and the form a log line may hold, since addresses carry passwords and login tokens and the
// log is uploaded.

#include <optional>
#include <string>
#include <string_view>

namespace vk::shell {

// The scheme `text` begins with, in lower case (a letter, then letters, digits, '+', '-' or '.',
// up to the first ':'), whether or not the rest of it parses.
std::optional<std::string> url_scheme(std::string_view text);

// The URL text with the user name and password before the host, and every value of the query and
// of the fragment (where pages and deep links carry tokens too), replaced by "<redacted>"; the path
// stays. In every URL that parses, the user info ends at the last '@' before the first '/', '?' or
// '#' after "//", the first '#' starts the fragment and the first '?' before it the query.
std::string redact_query(std::string_view url);

// An address as a log line holds it: redacted as above and cut short (tracing::clipped), since the
// page or the peer that gave it chose its length.
std::string loggable_url(std::string_view url);

}  // namespace vk::shell
