/*
 * Carries out the frontend's disk commands on the shared IOState. Both reads gather file contents
 * through read_files, id by id, and convert them in place only afterwards, when the table lock is
 * free again. The write goes the other way: it converts the saved state once, then hands the same
 * text to each endpoint in turn. The first failure ends a call, wrapped with the id or file name
 * it concerns. Ids resolve only once the disk monitor has filled the table, so monitoring has to
 * be started first.
 */
#include "io-plugin/command.h"

#include <openssl/evp.h>

#include <algorithm>

#include "vornekal-models/qze.h"
#include "vornekal-models/qze_deprecated.h"
#include "vornekal-models/qzr_deprecated.h"
#include "vornekal-models/qzsr.h"

namespace vk::io_plugin {
namespace {

using Json = shell::Json;

// Standard padded base64 of any size: OpenSSL's encoder counts in int, so the bytes go through it
// in pieces whose length is a multiple of three (every piece but the last then ends unpadded).
std::string base64(std::string_view bytes) {
  constexpr std::size_t kPiece = 3 * 1024 * 1024;
  // Four characters for each started group of three bytes: 4 bytes give 4 * (6 / 3) = 8, none give
  // 0. The encoder also writes a NUL after each piece; the next piece overwrites it, and the last
  // one lands on the string's own terminator.
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    const std::size_t piece = std::min(kPiece, bytes.size() - at);
    written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data() + written),
                                                        reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                                        static_cast<int>(piece)));
  }
  text.resize(written);
  return text;
}

// The step both reads share: every matching file of every endpoint in `ids`.
asio::awaitable<std::expected<NamedTexts, Error>> read_files(IOState& state, const std::vector<std::string>& ids,
                                                             const std::string& pattern) {
  NamedTexts files;
  for (const std::string& id : ids) {
    // The guard looks unused, but its scope is what holds the lock across the co_await below.
    auto table = co_await state.endpoint_factory_lock.read();
    const SharedEndpoint endpoint = state.endpoint_factory.get_by_id(id);
    // An id from before a table rebuild ends here too, since the monitor enters every disk under a
    // new UUID.
    if (!endpoint) co_return std::unexpected(Error::endpoint_not_found(id));
    auto read = co_await endpoint->read(pattern);
    if (!read) co_return std::unexpected(Error::read_from_endpoint(id, read.error()));
    // Within one id the names come sorted and unique, as Files is a map. Across ids nothing is
    // merged: two disks that both hold a.qze give two pairs with the same name.
    for (auto& [name, content] : *read) files.emplace_back(name, std::move(content));
  }
  co_return files;
}

// The exam file `name` of `bytes` as the current exam record's JSON text.
std::expected<std::string, Error> exam_record_text(const std::string& name, const std::string& bytes) {
  // Each of the three steps has its own error kind, so the message tells an unreadable file from
  // one without an exam.
  auto file = models::qze_deprecated::read_qze_deprecated(bytes);
  if (!file) return std::unexpected(Error::deserialize_qze(name, file.error().text()));
  auto qze = models::qze::from_deprecated(std::move(*file));
  if (!qze) return std::unexpected(Error::no_exam(name, qze.error().message()));
  auto text = models::qze::to_json(*qze);
  if (!text) return std::unexpected(Error::serialize_qze(name, text.error().message()));
  return std::move(*text);
}

}  // namespace

asio::awaitable<std::expected<NamedTexts, Error>> read_to_qze(IOState& state, std::vector<std::string> ids,
                                                              std::string pattern) {
  // ids and pattern live in this coroutine's frame, so the references read_files takes stay valid
  // while it is suspended.
  auto files = co_await read_files(state, ids, pattern);
  if (!files) co_return files;
  for (auto& [name, content] : *files) {
    auto text = exam_record_text(name, content);
    if (!text) co_return std::unexpected(std::move(text.error()));
    content = std::move(*text);
  }
  co_return files;
}

asio::awaitable<std::expected<NamedTexts, Error>> read_to_base64(IOState& state, std::vector<std::string> ids,
                                                                 std::string pattern) {
  auto files = co_await read_files(state, ids, pattern);
  if (!files) co_return files;
  for (auto& [name, content] : *files) content = base64(content);
  co_return files;
}

asio::awaitable<std::expected<void, Error>> write(IOState& state, std::vector<std::string> ids, std::string file_name,
                                                  std::string raw_data) {
  // Parsed before the loop, so a bad saved state is reported even when ids is empty; a good one
  // with no ids succeeds without writing.
  auto saved = models::qzsr::read_qzsr(raw_data);
  if (!saved) co_return std::unexpected(Error::saved_state(saved.error().text()));
  const std::string answer_file = models::qzr_deprecated::to_json(
      models::qzr_deprecated::from_saved_state(std::move(*saved)));
  for (const std::string& id : ids) {
    auto table = co_await state.endpoint_factory_lock.read();
    const SharedEndpoint endpoint = state.endpoint_factory.get_by_id(id);
    if (!endpoint) co_return std::unexpected(Error::endpoint_not_found(id));
    auto written = co_await endpoint->write(file_name, answer_file);
    // The ids after the failing one are not tried.
    if (!written) co_return std::unexpected(Error::write_to_endpoint(id, written.error()));
  }
  co_return std::expected<void, Error>();
}

asio::awaitable<void> start_endpoint_monitoring(IOState& state, const std::shared_ptr<shell::App>& app) {
  // Exclusive, so that a start and a stop cannot change the monitor at the same time.
  auto monitor = co_await state.endpoint_monitor_lock.write();
  state.endpoint_monitor.start_monitor(app);
}

asio::awaitable<void> stop_endpoint_monitoring(IOState& state) {
  auto monitor = co_await state.endpoint_monitor_lock.write();
  state.endpoint_monitor.stop_monitor();
}

shell::CommandTable command_table() {
  using Ids = std::vector<std::string>;
  shell::CommandTable table;
  table.async("read_to_qze", {"ids", "pattern"}, [](shell::Invocation& inv, Ids ids, std::string pattern) {
    // The arguments are moved into the coroutine's frame and outlast this handler; the state is
    // only referenced and must outlive the command.
    return read_to_qze(*inv.app().state<IOState>(), std::move(ids), std::move(pattern));
  });
  table.async("read_to_base64", {"ids", "pattern"}, [](shell::Invocation& inv, Ids ids, std::string pattern) {
    return read_to_base64(*inv.app().state<IOState>(), std::move(ids), std::move(pattern));
  });
  table.async("write", {"ids", "fileName", "rawData"},
              [](shell::Invocation& inv, Ids ids, std::string file_name, std::string raw_data) {
                return write(*inv.app().state<IOState>(), std::move(ids), std::move(file_name), std::move(raw_data));
              });
  table.async("start_endpoint_monitoring", [](shell::Invocation& inv) {
    return start_endpoint_monitoring(*inv.app().state<IOState>(), inv.app_handle());
  });
  table.async("stop_endpoint_monitoring",
              [](shell::Invocation& inv) { return stop_endpoint_monitoring(*inv.app().state<IOState>()); });
  return table;
}

}  // namespace vk::io_plugin
