// The updater plugin, its builder, the update check and the package download. Requests go
// through libcurl on the runtime's blocking pool, bounded by a connect time-out and a low-speed
// abort, over http and https only (redirects included) and never through a proxy.

#include <curl/curl.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "runtime/runtime.h"
#include "shell/updater.h"

namespace vk::shell {
namespace {

// What the updater plugin keeps as managed state: its settings as the application gave them.
struct UpdaterSettings {
  // The key that UpdaterBuilder starts from; its pubkey() can replace it for one updater.
  std::string pubkey;
  VersionOrder order;
};

std::unexpected<Error> error(ErrorCode code, std::string detail) {
  return std::unexpected(Error{code, std::move(detail)});
}

// No flag asks libcurl to guess a scheme, so a text such as "example.org/feed" is refused. The
// clean-up calls accept null, which lets the failing paths share them.
bool is_http_url(const std::string& text) {
  CURLU* url = curl_url();
  char* scheme = nullptr;
  const bool ok = url && curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
                  curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                  (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
  curl_free(scheme);
  curl_url_cleanup(url);
  return ok;
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, since an empty text is found at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// With target "linux" and version "1.2.0", "/{{target}}/{{current_version}}" becomes
// "/linux/1.2.0". A URL without placeholders comes back unchanged.
std::string fill_template(std::string url, std::string_view target, std::string_view version) {
  replace_all(url, "{{target}}", target);
  replace_all(url, "{{current_version}}", version);
  return url;
}

// An unsigned decimal number and nothing else.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
  std::uint64_t value = 0;
  // from_chars takes no leading blank and no sign here and reports overflow through `ec`. "12x"
  // parses but stops before the end, so the comparison with the text's end refuses it.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// libcurl hands over header lines with their line ending still attached, so CR and LF are cut at
// the back. A text of blanks alone becomes empty.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// One GET, run on a blocking thread. `on_body` sees every piece of the final response's body
// with its status and announced length; returning false ends the transfer.
struct Transfer {
  using BodyFn = std::function<bool(std::string_view piece, long status, std::optional<std::uint64_t> length)>;

  std::string url;
  std::string accept;
  UpdaterLimits limits;
  BodyFn on_body;
  // Shared because the Transfer is moved to a pool thread while the awaiting task keeps its own
  // handle to set the flag. The callbacks poll it.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);

  // The final response's status and announced length, or the failure.
  struct Outcome {
    // The code says how the transfer went, not what the server answered: a 404 whose body was
    // taken or was empty still gives CURLE_OK.
    CURLcode code = CURLE_OK;
    std::string message;
    long status = 0;
    std::optional<std::uint64_t> content_length;
    std::string location;  // the final response's Location header
  };

  // Blocks the calling thread until the transfer ends, so it belongs on the blocking pool. The
  // callbacks run on this same thread, inside curl_easy_perform.
  Outcome perform() {
    static std::once_flag curl_ready;
    // The global initialisation has to come before the first handle, and several pool threads may
    // get here together.
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    Outcome outcome;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return {CURLE_FAILED_INIT, "cannot start a request"};
    const std::string accept_header = "Accept: " + accept;
    // libcurl keeps a pointer to this list and does not copy it, so it must live until
    // curl_easy_perform has returned.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        curl_slist_append(nullptr, accept_header.c_str()), curl_slist_free_all);
    char message[CURL_ERROR_SIZE] = {};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // The temporary string may end with this statement because libcurl copies string options.
    curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(updater_user_agent).c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    // The transfer runs on a pool thread of a program with many threads, where libcurl must not
    // use signals for its time-outs.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // libcurl opens its sockets without close-on-exec: a child started during a download (a web
    // view's process) would keep the connection.
    curl_easy_setopt(
        h, CURLOPT_OPENSOCKETFUNCTION, +[](void*, curlsocktype, curl_sockaddr* address) -> curl_socket_t {
          return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        });
    // Large reads: a package of many megabytes then arrives in a few hundred pieces, not thousands.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, message);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
    // Works together with the next option: the transfer is aborted once its speed has stayed below
    // this many bytes per second for that many seconds. A long download that keeps moving is not
    // cut off.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));

    // Lives on the stack, which is enough because curl_easy_perform returns before this function
    // does.
    struct Context {
      Transfer* transfer;
      Outcome* outcome;
      CURL* curl;
    } context{this, &outcome, h};
    // Every response of a redirect chain starts with its status line: what it announced before
    // belongs to an earlier response.
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &context);
    // libcurl passes an item size of 1 and the byte count after it, so the unnamed parameter can
    // be ignored. The callback gets one whole header line at a time.
    curl_easy_setopt(
        h, CURLOPT_HEADERFUNCTION, +[](char* data, std::size_t, std::size_t size, void* user) {
          auto& ctx = *static_cast<Context*>(user);
          const std::string_view line(data, size);
          if (line.starts_with("HTTP/")) {
            ctx.outcome->content_length.reset();
            ctx.outcome->location.clear();
          } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            std::string name(line.substr(0, colon));
            // Header names are compared without regard to case. The cast to unsigned char is
            // needed because tolower is undefined for negative values.
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const std::string_view value = trimmed(line.substr(colon + 1));
            // A length that is not a plain number ends up as "not announced" and does not fail the
            // transfer.
            if (name == "content-length") ctx.outcome->content_length = unsigned_decimal(value);
            if (name == "location") ctx.outcome->location = value;
          }
          return size;
        });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &context);
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t, std::size_t size, void* user) {
          auto& ctx = *static_cast<Context*>(user);
          // Taking fewer bytes than offered makes libcurl end the transfer with CURLE_WRITE_ERROR.
          // A cancelled transfer and a refusing `on_body` both use this.
          if (ctx.transfer->cancelled->load()) return std::size_t{0};
          // The status is fetched here because `on_body` needs it while the transfer is still
          // running.
          curl_easy_getinfo(ctx.curl, CURLINFO_RESPONSE_CODE, &ctx.outcome->status);
          const bool go_on = ctx.transfer->on_body(std::string_view(data, size), ctx.outcome->status,
                                                   ctx.outcome->content_length);
          return go_on ? size : std::size_t{0};
        });
    // libcurl calls the progress function only when this option is 0.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    // libcurl calls this also while no data arrives, so a cancelled request ends even when the
    // server is silent. A non-zero result ends it with CURLE_ABORTED_BY_CALLBACK.
    curl_easy_setopt(
        h, CURLOPT_XFERINFOFUNCTION, +[](void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
          return static_cast<Transfer*>(user)->cancelled->load() ? 1 : 0;
        });

    outcome.code = curl_easy_perform(h);
    // Needed again here: an answer without a body, such as a 204, may never have reached the write
    // callback. The status stays 0 when no response came.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &outcome.status);
    // The buffer holds the detailed text when libcurl wrote one; otherwise the general text for
    // the code has to do.
    outcome.message = message[0] != '\0' ? message : curl_easy_strerror(outcome.code);
    // A redirect to a scheme other than http(s) is refused; say where it led.
    if (outcome.code == CURLE_UNSUPPORTED_PROTOCOL && !outcome.location.empty())
      outcome.message = fmt::format("redirected to {}, which is not an http(s) URL", outcome.location);
    return outcome;
  }
};

// Runs the transfer on the blocking pool; an awaiting task that ends early cancels it.
asio::awaitable<Transfer::Outcome> perform(Transfer transfer) {
  // Takes its copy of the flag before `transfer` is moved into the job below. On a normal end the
  // flag is set too, but the transfer is over by then.
  struct CancelOnExit {
    std::shared_ptr<std::atomic<bool>> flag;
    ~CancelOnExit() { flag->store(true); }
  } cancel_on_exit{transfer.cancelled};
  auto job = runtime::spawn_blocking([transfer = std::move(transfer)]() mutable { return transfer.perform(); });
  auto joined = co_await job.join();
  // A job that did not finish is reported as an aborted transfer, so the callers handle it in the
  // same branch as a failure of libcurl.
  if (!joined) {
    Transfer::Outcome ended{CURLE_ABORTED_BY_CALLBACK,
                            "the request was ended: " + std::string(joined.error().message())};
    co_return ended;
  }
  co_return std::move(*joined);
}

bool success_status(long status) { return status >= 200 && status <= 299; }

// A release description is a few lines of JSON; a feed that answers more is not read further.
constexpr std::size_t kFeedLimit = 1 << 20;

}  // namespace

// Fills in only what the feed says. The current version, key, folder and limits are added by
// Updater::check(), so the result alone is not ready for a download or an installation.
std::expected<Update, Error> read_release(std::string_view body) {
  // With exceptions switched off, a syntax error gives a discarded value, which the next line
  // tests for.
  const Json release = Json::parse(body, nullptr, false);
  if (release.is_discarded() || !release.is_object()) return error(ErrorCode::ReleaseInvalid, "not a JSON object");
  Update update;
  const std::pair<const char*, std::string*> required[] = {
      {"version", &update.version}, {"url", &update.download_url}, {"signature", &update.signature}};
  for (const auto& [key, field] : required) {
    const auto it = release.find(key);
    if (it == release.end() || !it->is_string())
      return error(ErrorCode::ReleaseInvalid, fmt::format("no text `{}`", key));
    *field = it->get<std::string>();
  }
  const std::pair<const char*, std::optional<std::string>*> optional[] = {
      {"notes", &update.notes}, {"pub_date", &update.pub_date}, {"format", &update.format}};
  for (const auto& [key, field] : optional) {
    const auto it = release.find(key);
    // For an optional key, null counts as absent. A required key with null is refused above, since
    // null is not a text.
    if (it == release.end() || it->is_null()) continue;
    if (!it->is_string()) return error(ErrorCode::ReleaseInvalid, fmt::format("`{}` is not a text", key));
    *field = it->get<std::string>();
  }
  // Refused already here, so that check() can go on to the next endpoint instead of offering an
  // update that cannot be fetched.
  if (!is_http_url(update.download_url))
    return error(ErrorCode::ReleaseInvalid, "the package URL is not an http(s) URL");
  return update;
}

// ---- builder ----

UpdaterBuilder::UpdaterBuilder(App& app) {
  const auto settings = app.try_state<UpdaterSettings>();
  if (!settings) {
    missing_ = Error{ErrorCode::UpdaterSettings, "the updater plugin is not registered"};
    return;
  }
  updater_.pubkey_ = settings->pubkey;
  updater_.newer_ = settings->order;
  updater_.current_version_ = app.info().version;
  // The folder that holds the running program.
  std::error_code ec;
  // For a program at /opt/app/bin/vk this gives /opt/app/bin. If the link cannot be read the path
  // is empty, and build() refuses it unless install_dir() has set another.
  updater_.install_dir_ = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

UpdaterBuilder& UpdaterBuilder::endpoints(std::vector<std::string> urls) {
  updater_.endpoints_ = std::move(urls);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::target(std::string target) {
  updater_.target_ = std::move(target);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::pubkey(std::string pubkey) {
  updater_.pubkey_ = std::move(pubkey);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::install_dir(std::filesystem::path dir) {
  updater_.install_dir_ = std::move(dir);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::limits(UpdaterLimits limits) {
  updater_.limits_ = limits;
  return *this;
}

UpdaterBuilder& UpdaterBuilder::version_order(VersionOrder order) {
  updater_.newer_ = std::move(order);
  return *this;
}

// Hands out a copy, so the builder can be changed and used again afterwards.
std::expected<Updater, Error> UpdaterBuilder::build() const {
  if (missing_) return std::unexpected(*missing_);
  if (updater_.endpoints_.empty()) return error(ErrorCode::UpdaterSettings, "no update endpoint");
  // Each endpoint is tested with its placeholders filled in, the form in which check() will
  // request it.
  for (const auto& endpoint : updater_.endpoints_)
    if (!is_http_url(fill_template(endpoint, updater_.target_, updater_.current_version_)))
      return error(ErrorCode::UpdaterSettings, fmt::format("the endpoint {} is not an http(s) URL", endpoint));
  if (updater_.install_dir_.empty()) return error(ErrorCode::UpdaterSettings, "no folder to install into");
  return updater_;
}

// ---- check ----

asio::awaitable<std::expected<std::optional<Update>, Error>> Updater::check() const {
  // The failure of the endpoint tried last. It is returned only when no endpoint gave a usable
  // answer; the first usable one decides, also when it says that there is no update.
  std::optional<Error> last;
  for (const auto& endpoint : endpoints_) {
    // The body and the flag are shared with the callback, which runs on a pool thread and may
    // still be running when this task has been ended early.
    auto body = std::make_shared<std::string>();
    auto too_long = std::make_shared<std::atomic<bool>>(false);
    Transfer transfer{.url = fill_template(endpoint, target_, current_version_),
                      .accept = "application/json",
                      .limits = limits_,
                      .on_body = [body, too_long](std::string_view piece, long, std::optional<std::uint64_t>) {
                        // Tested before appending, so the body never grows past the limit: exactly
                        // 1,048,576 bytes pass, and a piece that would go beyond is dropped whole.
                        if (body->size() + piece.size() > kFeedLimit) {
                          too_long->store(true);
                          return false;
                        }
                        body->append(piece);
                        return true;
                      }};
    const auto outcome = co_await perform(std::move(transfer));
    // Must come before the test of the code: the callback's refusal reaches us as
    // CURLE_WRITE_ERROR and would be reported as a failed request.
    if (too_long->load()) {
      last = Error{ErrorCode::ReleaseInvalid, fmt::format("the answer is longer than {} bytes", kFeedLimit)};
      continue;
    }
    if (outcome.code != CURLE_OK) {
      last = Error{ErrorCode::UpdateRequest, outcome.message};
      continue;
    }
    // 204 means that the server has no update. It has no body to parse, so it is handled before
    // read_release().
    if (outcome.status == 204) co_return std::optional<Update>();
    if (!success_status(outcome.status)) {
      last = Error{ErrorCode::UpdateCheckStatus, std::to_string(outcome.status)};
      continue;
    }
    auto release = read_release(*body);
    if (!release) {
      last = release.error();
      continue;
    }
    // The order function can fail too, for example on a version it cannot read. Then the next
    // endpoint gets its turn.
    const auto newer = newer_(current_version_, release->version);
    if (!newer) {
      last = Error{ErrorCode::ReleaseInvalid, newer.error()};
      continue;
    }
    // A release that is not newer ends the search; later endpoints are not asked.
    if (!*newer) co_return std::optional<Update>();
    // The update takes copies of the settings, so download() and install() work without the
    // Updater.
    release->current_version = current_version_;
    release->pubkey_ = pubkey_;
    release->install_dir_ = install_dir_;
    release->limits_ = limits_;
    co_return std::optional<Update>(std::move(*release));
  }
  // `last` is empty only if the list of endpoints was empty.
  co_return std::unexpected(last.value_or(Error{ErrorCode::UpdaterSettings, "no update endpoint"}));
}

// ---- download and install ----

asio::awaitable<std::expected<Package, Error>> Update::download(ChunkFn on_chunk, FinishFn on_finish) const {
  // The file is created first, so a storage problem shows before any request is sent.
  auto created = Package::create();
  if (!created) co_return std::unexpected(created.error());
  // Shared with the transfer's thread, which may outlive this task by one callback if it ends early.
  struct Received {
    Package package;
    std::optional<Error> failure;
  };
  auto received = std::make_shared<Received>(Received{std::move(*created), std::nullopt});
  Transfer transfer{.url = download_url,
                    .accept = "application/octet-stream",
                    .limits = limits_,
                    .on_body = [received, on_chunk = std::move(on_chunk)](std::string_view piece, long status,
                                                                          std::optional<std::uint64_t> length) {
                      // Tested before storing, so the body of an error page does not get into the
                      // package.
                      if (!success_status(status)) return false;
                      if (auto stored = received->package.append(piece); !stored) {
                        received->failure = std::move(stored.error());
                        return false;
                      }
                      // Runs on the transfer's thread, not in the awaiting task. It gets the size
                      // of this piece, not the total so far, and the length is empty if the server
                      // announced none.
                      if (on_chunk) on_chunk(piece.size(), length);
                      return true;
                    }};
  const auto outcome = co_await perform(std::move(transfer));
  // Comes first because a failed write to the file also ends the transfer with CURLE_WRITE_ERROR,
  // which would hide the real reason.
  if (received->failure) co_return std::unexpected(std::move(*received->failure));
  // A body refused for its status ends the transfer with a write error; any other failure is the
  // request's own, also when it came with a status (a redirect that is not followed).
  const bool refused_status = outcome.code == CURLE_WRITE_ERROR && !success_status(outcome.status);
  // A 404 with a body ends with a write error and a 404 without one with CURLE_OK; both go on to
  // the status error below. A redirect to ftp ends with status 302 and another code, and is
  // reported here.
  if (outcome.code != CURLE_OK && !refused_status) co_return error(ErrorCode::UpdateRequest, outcome.message);
  if (!success_status(outcome.status)) co_return error(ErrorCode::DownloadStatus, std::to_string(outcome.status));
  // Called in the awaiting task, after the transfer has ended well. The signature has not been
  // checked yet; install() does that.
  if (on_finish) on_finish();
  co_return std::move(received->package);
}

asio::awaitable<std::expected<void, Error>> Update::install(Package package) const {
  // The job owns the package and copies of all it needs, so it does not refer to this Update or to
  // the coroutine while it runs.
  auto job = runtime::spawn_blocking([package = std::move(package), signature = signature, pubkey = pubkey_,
                                      version = version, dir = install_dir_]() -> std::expected<void, Error> {
    // The order matters: the archive is unpacked only after the signature has been verified, and a
    // failed verification is returned with the folder untouched.
    if (auto verified = verify_signature(package, signature, pubkey, version); !verified) return verified;
    return install_archive(package, dir);
  });
  auto joined = co_await job.join();
  if (!joined) co_return error(ErrorCode::InstallFailed, std::string(joined.error().message()));
  co_return std::move(*joined);
}

// ---- plugin ----

Plugin updater_plugin(Json settings, VersionOrder order) {
  Plugin plugin;
  plugin.name = "updater";
  // The settings are checked when the plugin is set up, not here, so a missing key or order comes
  // out as a failed setup. The lambda owns both values because it runs after this function has
  // returned.
  plugin.setup = [settings = std::move(settings),
                  order = std::move(order)](App& app) -> std::expected<void, std::string> {
    const auto key = settings.is_object() ? settings.find("pubkey") : settings.end();
    if (!settings.is_object() || key == settings.end() || !key->is_string())
      return std::unexpected(std::string("the updater settings hold no text `pubkey`"));
    if (!order) return std::unexpected(std::string("the updater needs a version order"));
    // UpdaterBuilder looks for this state by its type; without it every build() reports that the
    // plugin is not registered.
    app.manage(std::make_shared<UpdaterSettings>(UpdaterSettings{key->get<std::string>(), order}));
    return {};
  };
  return plugin;
}

}  // namespace vk::shell
