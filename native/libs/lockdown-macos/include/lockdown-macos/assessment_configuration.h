#pragma once

// Apple's assessment mode: one session with a default configuration, begun when the operation
// runs and ended when it stops. The session's delegate learns whether it began, failed to begin,
// was interrupted or ended, and sends that, with the current operation's identifier, on the
// channel given at creation; the engine's listener reports it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "macos-standin/assessment.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "tracing/debug.h"

namespace vk::lockdown_macos {

struct AssessmentConfigurationMessage {
  enum class Kind { DidBegin, DidEnd, Error };
  Kind kind = Kind::DidBegin;
  std::int64_t operation_id = 0;
  std::string text;  // Error only: what failed
};
void write_debug(tracing::DebugWriter& w, const AssessmentConfigurationMessage& message);

using AssessmentSender = runtime::Sender<AssessmentConfigurationMessage>;

class AssessmentConfiguration {
 public:
  // Makes `sender` the process-wide sending end of the delegate's messages (replacing any
  // earlier one) and creates the session with its delegate. The delegate's send tasks run on
  // `runtime`, which must outlive this configuration.
  static AssessmentConfiguration create(AssessmentSender sender, runtime::Runtime& runtime);
  AssessmentConfiguration(AssessmentConfiguration&&) noexcept = default;
  AssessmentConfiguration& operator=(AssessmentConfiguration&&) noexcept = default;
  // Withdraws its sending end, if it is still the process-wide one.
  ~AssessmentConfiguration();

  // Begins the session; fails with "failed to get operation id" when no operation is current.
  std::expected<void, std::string> begin();
  void end();

  static void set_operation_id(std::int64_t id);
  static void unset_operation_id();
  static std::optional<std::int64_t> operation_id();

 private:
  AssessmentConfiguration(std::shared_ptr<macos_standin::AssessmentSession> session, std::uint64_t generation)
      : session_(std::move(session)), generation_(generation) {}

  std::shared_ptr<macos_standin::AssessmentSession> session_;
  std::uint64_t generation_ = 0;  // which process-wide sender is ours
};

// "Domain: {domain}, Code: {code}, Localized Description: {description}".
std::string extract_localized_description(const macos_standin::NSErrorInfo& error);

}  // namespace vk::lockdown_macos
