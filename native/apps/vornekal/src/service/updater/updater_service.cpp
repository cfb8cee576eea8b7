/*
 * Checks for an application update and installs it, as two separate steps. fetch_update asks the
 * shell's updater and parks an offered update in pending_update_, and install_update takes it from
 * there, so a check that found something has to come first. pending_mutex_ guards that member and
 * is held just for the store or the take, not while the network is awaited. Failures come back as
 * UpdaterError, while download progress goes out through the caller's channel.
 */
#include "service/updater/updater_service.h"

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "app_constants.h"
#include "context/configuration.h"
#include "shell/app.h"
#include "state.h"
#include "tracing/tracing.h"

namespace vk::app::service {
namespace {

constexpr std::string_view kTarget = "app_lib::service::updater";

using app_errors::UpdaterError;
using Kind = app_errors::Updater::Kind;

// The URL parser's complaint about `text`, or none when it parses.
std::optional<std::string> url_problem(const std::string& text) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return "out of memory";
  // With no flags set, curl guesses no scheme, so text such as "example.com/updates" counts as a
  // problem here.
  const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0);
  if (code == CURLUE_OK) return std::nullopt;
  return curl_url_strerror(code);
}

// Sends one DownloadEvent; a failed send is logged and otherwise ignored.
void send_event(const shell::Channel& channel, std::string_view variant, shell::Json message) {
  if (auto sent = channel.send(std::move(message)); !sent)
    VK_ERROR(kTarget, fmt::format("Failed to send DownloadEvent::{}: {}", variant, sent.error().message()));
}

}  // namespace

UpdaterService::UpdaterService(Options options) : options_(std::move(options)) {
  if (options_.endpoint.empty()) options_.endpoint = constants::UPDATES_ENDPOINT();
}

void UpdaterService::init(shell::App& app) {
  // The lambda captures nothing and takes the state as a parameter: the coroutine frame then owns
  // the shared_ptr, while a capture would die with the temporary lambda before the task runs.
  app.spawn([](std::shared_ptr<AppState> state) -> asio::awaitable<void> {
    auto guard = co_await state->updater_mutex.lock();
    state->updater_service.emplace();
  }(app.state<AppState>()));
}

std::expected<bool, std::string> UpdaterService::is_newer(std::string_view current, std::string_view candidate) {
  const auto running = context::SemanticVersion::parse(current);
  if (!running) return std::unexpected(fmt::format("invalid version {}", current));
  const auto offered = context::SemanticVersion::parse(candidate);
  if (!offered) return std::unexpected(fmt::format("invalid version {}", candidate));
  // Strictly greater, so the running version offered again is not newer.
  return *offered > *running;
}

asio::awaitable<std::expected<void, UpdaterError>> UpdaterService::fetch_update(shell::App& app) {
  if (auto problem = url_problem(options_.endpoint))
    co_return std::unexpected(UpdaterError(Kind::InvalidUrl, *problem));
  auto builder = shell::updater_builder(app);
  builder.endpoints({options_.endpoint}).target(std::string(UPDATE_TARGET));
  // Runs after the endpoint and target are set, so the hook sees both and has the last word before
  // build().
  if (options_.adjust) options_.adjust(builder);
  auto updater = builder.build();
  if (!updater) co_return std::unexpected(UpdaterError(Kind::UpdaterPlugin, updater.error().message()));
  auto checked = co_await updater->check();
  if (!checked) co_return std::unexpected(UpdaterError(Kind::UpdaterPlugin, checked.error().message()));
  // The outer result is the check's success, the inner one the offer; an empty offer leaves an
  // earlier pending update in place.
  if (*checked) {
    auto guard = co_await pending_mutex_.lock();
    pending_update_ = std::move(**checked);
  }
  co_return std::expected<void, UpdaterError>();
}

asio::awaitable<std::expected<void, UpdaterError>> UpdaterService::install_update(shell::Channel on_event) {
  std::optional<shell::Update> update;
  {
    auto guard = co_await pending_mutex_.lock();
    // The exchange empties the member under the lock, so a second install_update finds nothing and
    // returns NoPendingUpdate, and a check made during the download can store a new update
    // undisturbed.
    update = std::exchange(pending_update_, std::nullopt);
  }
  if (!update) co_return std::unexpected(UpdaterError(Kind::NoPendingUpdate));

  // The download calls these on its own thread; the flag is shared with it.
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto on_chunk = [on_event, started](std::size_t chunk_length, std::optional<std::uint64_t> content_length) {
    // The exchange returns the old value, so just the first chunk sends Started: chunks of 100 and
    // 50 bytes give Started, Progress 100, Progress 50. An unknown total length is sent as null.
    if (!started->exchange(true)) {
      shell::Json length = content_length ? shell::Json(*content_length) : shell::Json(nullptr);
      send_event(on_event, "Started", {{"event", "Started"}, {"data", {{"contentLength", std::move(length)}}}});
    }
    send_event(on_event, "Progress", {{"event", "Progress"}, {"data", {{"chunkLength", chunk_length}}}});
  };
  auto on_finish = [on_event] { send_event(on_event, "Finished", {{"event", "Finished"}}); };
  auto package = co_await update->download(std::move(on_chunk), std::move(on_finish));
  if (!package) co_return std::unexpected(UpdaterError(Kind::UpdaterPlugin, package.error().message()));
  auto installed = co_await update->install(std::move(*package));
  if (!installed) co_return std::unexpected(UpdaterError(Kind::UpdaterPlugin, installed.error().message()));
  co_return std::expected<void, UpdaterError>();
}

}  // namespace vk::app::service
