/*
 * Carries one command call from a page to its single answer, along with the channels read from its
 * arguments. The first answer given to an Invocation goes out and later ones are dropped; if none
 * was given, its destructor sends an error instead. A Channel is rebuilt from a string in the call
 * and tied to the page generation that made the call. The remaining functions build the error
 * texts for arguments that do not fit.
 */
#include "shell/invoke.h"

#include <charconv>

#include "shell/app.h"

namespace vk::shell {

std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::string: return fmt::format("string {}", value.dump());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.dump());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "binary data";
  }
}

// The integer 5 in place of a channel gives: invalid type: integer `5`, expected a channel.
std::string type_mismatch(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json(found), expected);
}

Channel::Channel(std::weak_ptr<Webview> webview, std::uint32_t id, std::uint64_t page_generation)
    : state_(std::make_shared<State>()) {
  state_->webview = std::move(webview);
  state_->id = id;
  state_->page_generation = page_generation;
}

std::expected<void, Error> Channel::send(Json message) const {
  auto webview = state_->webview.lock();
  // A page generation that differs means the webview has moved on to another document, which must
  // not get this channel's messages.
  if (!webview || webview->is_closed() || webview->page_generation() != state_->page_generation)
    return std::unexpected(Error{ErrorCode::ChannelClosed, {}});
  // The number is taken before delivery, so a failed delivery still uses one up.
  auto sequence = state_->next_sequence.fetch_add(1);
  return webview->deliver(ChannelMessage{state_->id, sequence, std::move(message)});
}

std::expected<Channel, std::string> ArgReader<Channel>::read(const Json& value, const Invocation& inv) {
  auto invalid = [&] { return std::unexpected(type_mismatch(value, "a channel")); };
  if (!value.is_string()) return invalid();
  const auto& text = value.get_ref<const std::string&>();
  if (!text.starts_with(Channel::wire_prefix)) return invalid();
  std::string_view digits = std::string_view(text).substr(Channel::wire_prefix.size());
  std::uint32_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // The whole remainder must be a number that fits 32 bits: 7 passes, 7x stops before the end and
  // 4294967296 is out of range.
  if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty()) return invalid();
  // The channel belongs to the document that sent the call, even when another one has replaced it
  // by the time an asynchronous command reads its arguments.
  return Channel(inv.webview(), id, inv.site().page_generation);
}

Invocation::Invocation(std::string name, Payload payload, CallSite site, std::shared_ptr<App> app,
                       std::shared_ptr<Window> window, std::shared_ptr<Webview> webview, std::shared_ptr<Reply> reply)
    : name_(std::move(name)),
      payload_(std::move(payload)),
      site_(std::move(site)),
      app_(std::move(app)),
      window_(std::move(window)),
      webview_(std::move(webview)),
      reply_(std::move(reply)),
      answered_(std::make_unique<std::atomic<bool>>(false)) {}

Invocation::~Invocation() {
  // The null checks keep an object whose pointers were moved away silent.
  if (reply_ && answered_ && !answered_->load())
    answer(std::unexpected(fmt::format("Command {} ended without an answer", name_)));
}

void Invocation::answer(const Answer& answer) {
  // The exchange lets only the first of several racing callers through, and it tells the
  // destructor that an answer was given.
  if (!reply_ || answered_->exchange(true)) return;
  reply_->send(answer);
}

bool Invocation::answered() const { return answered_ && answered_->load(); }

std::string Invocation::arg_error(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, name_, reason);
}

std::string Invocation::missing_key_error(std::string_view key) const {
  return arg_error(key, fmt::format("command {} missing required key {}", name_, key));
}

std::string Invocation::bytes_payload_error(std::string_view key) const {
  return arg_error(
      key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", name_, key));
}

}  // namespace vk::shell
