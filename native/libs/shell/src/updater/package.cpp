// A downloaded package in an unnamed temporary file, hashed as its bytes are appended.

#include <fcntl.h>
#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "shell/updater.h"

namespace vk::shell {

// Owns the descriptor and the running hash. Package holds it through a pointer, so a move hands
// over the pointer alone, and a moved-from Package has a null state_ on which size(), fd(), hash()
// and append() must not be called.
struct Package::State {
  int fd = -1;
  std::uint64_t size = 0;
  crypto_generichash_state hash;
  ~State() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// Reads errno while building the text, so it must be called directly after the failed system call,
// before anything else can change errno.
std::unexpected<Error> store_failure(std::string_view what) {
  return std::unexpected(
      Error{ErrorCode::UpdateRequest, fmt::format("cannot store the package: {}: {}", what, std::strerror(errno))});
}

}  // namespace

Package::Package(std::unique_ptr<State> state) : state_(std::move(state)) {}
Package::Package(Package&&) noexcept = default;
Package& Package::operator=(Package&&) noexcept = default;
Package::~Package() = default;

// The file is unlinked at once: it goes with the last descriptor, whatever ends the update.
std::expected<Package, Error> Package::create() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure and later packages pass too.
  if (sodium_init() < 0) return std::unexpected(Error{ErrorCode::UpdateRequest, "libsodium is unusable"});
  std::error_code ec;
  const auto folder = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(Error{ErrorCode::UpdateRequest, "cannot store the package: no temporary folder"});
  std::string name = (folder / "vk-update-XXXXXX").string();
  auto state = std::make_unique<State>();
  // mkostemp writes the chosen characters over the X's in `name`, which is why the unlink below
  // finds the real path.
  state->fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (state->fd < 0) return store_failure(name);
  ::unlink(name.c_str());
  crypto_generichash_init(&state->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  return Package(std::move(state));
}

// The hash takes the whole piece before the write starts. After a failed write it covers bytes the
// file may lack, so the package has to be dropped.
std::expected<void, Error> Package::append(std::string_view bytes) {
  crypto_generichash_update(&state_->hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  while (!bytes.empty()) {
    const ssize_t written = ::write(state_->fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return store_failure("write");
    // A write may take fewer bytes than offered; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(written));
    state_->size += static_cast<std::uint64_t>(written);
  }
  return {};
}

std::uint64_t Package::size() const { return state_->size; }

int Package::fd() const { return state_->fd; }

std::array<std::uint8_t, 64> Package::hash() const {
  static_assert(crypto_generichash_BYTES_MAX == 64);
  // Finalising changes the hash state, so it works on a copy and append() can still follow.
  crypto_generichash_state copy = state_->hash;
  std::array<std::uint8_t, 64> out;
  crypto_generichash_final(&copy, out.data(), out.size());
  return out;
}

}  // namespace vk::shell
