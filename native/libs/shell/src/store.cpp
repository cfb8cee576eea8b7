/*
 * Keeps key-value data as JSON objects, one file per store in the application's local data folder,
 * and serves it to commands. The "load" command opens a file and answers with a number; the other
 * commands pass that number back to reach the same store in memory. Reads come from memory alone,
 * while each changing command writes the whole file before it answers. One mutex guards the table
 * of open stores, and each store has its own for its entries, so a slow write to one does not
 * block lookups of others.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "shell/commands.h"
#include "shell/paths.h"
#include "shell/plugins.h"

namespace vk::shell {

std::expected<std::shared_ptr<Store>, Error> Store::open(std::filesystem::path file) {
  // With O_NOFOLLOW a symbolic link as the last part of the path fails to open, so it ends as an
  // Io error.
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is an empty store, not an error; nothing is created on disk until the first
    // save.
    if (errno == ENOENT) return std::shared_ptr<Store>(new Store(std::move(file), Json::object()));
    return std::unexpected(Error{ErrorCode::Io, fmt::format("{}: {}", file.string(), std::strerror(errno))});
  }
  std::string text;
  char buffer[8192];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    // A signal can interrupt the read before any data arrives; the same read is then tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::unexpected(Error{ErrorCode::Io, fmt::format("{}: {}", file.string(), std::strerror(errno))});
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // With exceptions off, malformed text gives a discarded value, which is not an object. An empty
  // file therefore fails here too, unlike a missing one.
  Json entries = Json::parse(text, nullptr, false);
  if (!entries.is_object()) return std::unexpected(Error{ErrorCode::Io, file.string() + ": not a JSON object"});
  return std::shared_ptr<Store>(new Store(std::move(file), std::move(entries)));
}

// Gives a copy made under the lock, so the caller can use it while other threads change the store.
std::optional<Json> Store::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return *it;
}

void Store::set(const std::string& key, Json value) {
  std::lock_guard lock(mutex_);
  entries_[key] = std::move(value);
}

bool Store::erase(const std::string& key) {
  std::lock_guard lock(mutex_);
  return entries_.erase(key) > 0;
}

void Store::clear() {
  std::lock_guard lock(mutex_);
  entries_ = Json::object();
}

// The lock is held through the write, so the file shows one state of the entries and two saves
// cannot overlap. Invalid UTF-8 in a string is replaced in the output, where the default handler
// would throw.
std::expected<void, Error> Store::save() const {
  std::lock_guard lock(mutex_);
  return write_file_atomically(file_, entries_.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
}

namespace {

// The opened stores by resource id; one store per file.
struct Stores {
  std::mutex mutex;
  std::map<std::uint32_t, std::shared_ptr<Store>> by_id;
  std::uint32_t next_id = 1;

  std::expected<std::uint32_t, Error> load(const AppInfo& info, const std::string& name) {
    if (!is_single_file_name(name)) return std::unexpected(Error{ErrorCode::InvalidPath, name});
    auto dir = app_dir(info, AppDir::LocalData);
    if (!dir) return std::unexpected(dir.error());
    if (auto made = ensure_private_dir(*dir); !made) return std::unexpected(made.error());
    auto file = *dir / name;
    // Held from the search through the insertion, so two simultaneous loads of one file cannot
    // open it twice. A repeated load gets the first id back.
    std::lock_guard lock(mutex);
    for (const auto& [id, store] : by_id)
      if (store->file() == file) return id;
    auto store = Store::open(file);
    if (!store) return std::unexpected(store.error());
    by_id.emplace(next_id, *store);
    // Reached only after a successful open, so a failed load uses up no id: the first store gets 1
    // and the next new file 2.
    return next_id++;
  }

  std::expected<std::shared_ptr<Store>, std::string> find(std::uint32_t rid) {
    std::lock_guard lock(mutex);
    auto it = by_id.find(rid);
    if (it == by_id.end()) return std::unexpected(fmt::format("invalid resource id {}", rid));
    return it->second;
  }
};

// Applies a change to the store with the id and writes it.
template <class Change>
std::expected<Json, std::string> change_store(Invocation& inv, std::uint32_t rid, Change change) {
  auto store = inv.app().state<Stores>()->find(rid);
  if (!store) return std::unexpected(store.error());
  Json result = change(**store);
  // If the write fails, the caller gets the error but the change stays in memory, and a later
  // successful save writes it.
  if (auto saved = (*store)->save(); !saved) return std::unexpected(saved.error().message());
  return result;
}

}  // namespace

Plugin store_plugin() {
  CommandTable table;
  table.async("load", {"path"},
              [](Invocation& inv, std::string path) -> asio::awaitable<std::expected<std::uint32_t, Error>> {
                co_return inv.app().state<Stores>()->load(inv.app().info(), path);
              });
  table.async("get", {"rid", "key"},
              [](Invocation& inv, std::uint32_t rid, std::string key) -> asio::awaitable<Answer> {
                auto store = inv.app().state<Stores>()->find(rid);
                if (!store) co_return std::unexpected(store.error());
                auto value = (*store)->get(key);
                // The second element tells a stored null from a missing key: [null, true] against
                // [null, false].
                co_return Json::array({value.value_or(nullptr), value.has_value()});
              });
  table.async("set", {"rid", "key", "value"},
              [](Invocation& inv, std::uint32_t rid, std::string key, Json value) -> asio::awaitable<Answer> {
                co_return change_store(inv, rid, [&](Store& store) {
                  store.set(key, std::move(value));
                  return Json(nullptr);
                });
              });
  table.async("delete", {"rid", "key"},
              [](Invocation& inv, std::uint32_t rid, std::string key) -> asio::awaitable<Answer> {
                // Answers whether the key existed; the file is written either way.
                co_return change_store(inv, rid, [&](Store& store) { return Json(store.erase(key)); });
              });
  table.async("clear", {"rid"}, [](Invocation& inv, std::uint32_t rid) -> asio::awaitable<Answer> {
    co_return change_store(inv, rid, [](Store& store) {
      store.clear();
      return Json(nullptr);
    });
  });
  table.async("save", {"rid"}, [](Invocation& inv, std::uint32_t rid) -> asio::awaitable<Answer> {
    // The empty change leaves just the write that change_store does after it.
    co_return change_store(inv, rid, [](Store&) { return Json(nullptr); });
  });
  return {.name = "store",
          .setup = [](App& app) -> std::expected<void, std::string> {
            // The commands fetch this table from the application's state, so it must be there
            // before the first of them runs.
            app.manage(std::make_shared<Stores>());
            return {};
          },
          .router = table};
}

}  // namespace vk::shell
