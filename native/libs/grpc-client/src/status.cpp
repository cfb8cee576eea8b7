/*
 * Renders a gRPC status as text and decides from it whether to retry or reinitialize. Both texts
 * share the code name and details and differ only in framing; both decisions also accept any code
 * whose message mentions a transport error.
 */
#include "grpc-client/status.h"

#include <array>

#include <fmt/format.h>

#include "tracing/debug.h"

namespace vk::grpc_client {
namespace {

// Indexed by the numeric status code, so the order must follow gRPC's 0 to 16: UNAVAILABLE is 14
// and gives "Unavailable".
constexpr std::array<std::string_view, 17> kCodeNames{
    "Ok",       "Cancelled",      "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated"};

bool names_transport_error(const grpc::Status& status) {
  return status.error_message().find("transport error") != std::string::npos;
}

// The details' bytes as a list of numbers, and the (always empty) metadata map: gRPC C++ keeps a
// call's trailers apart from its status.
std::string details_and_metadata(const grpc::Status& status) {
  std::string bytes;
  // Unsigned, so byte 0xFF prints as 255 and not as -1 where char is signed.
  for (const unsigned char byte : status.error_details()) {
    if (!bytes.empty()) bytes += ", ";
    bytes += std::to_string(byte);
  }
  return fmt::format("details: [{}], metadata: MetadataMap {{ headers: {{}} }}", bytes);
}

}  // namespace

std::string_view code_name(grpc::StatusCode code) {
  // A negative code wraps to a huge index, so the single bound check below catches both ends.
  const auto index = static_cast<std::size_t>(code);
  return index < kCodeNames.size() ? kCodeNames[index] : "Unknown";
}

std::string status_text(const grpc::Status& status) {
  return fmt::format("status: {}, message: {}, {}", code_name(status.error_code()),
                     tracing::quoted(status.error_message()), details_and_metadata(status));
}

std::string status_debug(const grpc::Status& status) {
  return fmt::format("Status {{ code: {}, message: {}, {} }}", code_name(status.error_code()),
                     tracing::quoted(status.error_message()), details_and_metadata(status));
}

bool should_retry(const grpc::Status& status) {
  return status.error_code() == grpc::StatusCode::UNAVAILABLE || names_transport_error(status);
}

// Wider than should_retry: a call ended by its own deadline carries CANCELLED with "Timeout
// expired", which passes here but not there.
bool should_reinitialize(const grpc::Status& status) {
  switch (status.error_code()) {
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::UNAVAILABLE: return true;
    default: return names_transport_error(status);
  }
}

}  // namespace vk::grpc_client
