#pragma once

// The five frontend commands of the plugin "io". Endpoints are handled in the order of `ids`,
// one at a time: the table's read lock is held from the lookup until that endpoint's read or
// write is done, and released between two ids, so a rebuild can come in between.

#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "io-plugin/error.h"
#include "io-plugin/state.h"
#include "shell/commands.h"

namespace vk::io_plugin {

// [file name, content] pairs: the files of the first id first, then those of the second, ...
using NamedTexts = std::vector<std::pair<std::string, std::string>>;

// Each matching file converted into the current exam record's JSON text; one file that does not
// convert fails the whole call.
asio::awaitable<std::expected<NamedTexts, Error>> read_to_qze(IOState& state, std::vector<std::string> ids,
                                                              std::string pattern);
// Each matching file in standard base64 (RFC 4648, padded, no line breaks).
asio::awaitable<std::expected<NamedTexts, Error>> read_to_base64(IOState& state, std::vector<std::string> ids,
                                                                 std::string pattern);
// Turns the saved state `raw_data` into the answer file and writes it as `file_name` at the top
// level of every disk in `ids`. A bad saved state writes nothing; a failure at one id keeps what
// was written to the ids before it.
asio::awaitable<std::expected<void, Error>> write(IOState& state, std::vector<std::string> ids, std::string file_name,
                                                  std::string raw_data);
asio::awaitable<void> start_endpoint_monitoring(IOState& state, const std::shared_ptr<shell::App>& app);
asio::awaitable<void> stop_endpoint_monitoring(IOState& state);

// The commands by name, reading their arguments "ids", "pattern", "fileName" and "rawData".
shell::CommandTable command_table();

}  // namespace vk::io_plugin
