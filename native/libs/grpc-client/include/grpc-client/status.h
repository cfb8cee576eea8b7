#pragma once
// The failure value of every backend call is a gRPC status; these are its text forms and the two
// predicates that every backend query decides its retries and its logging by.

#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

namespace vk::grpc_client {

// The code's name in upper camel case: Ok, Cancelled, Unknown, ..., Unauthenticated.
std::string_view code_name(grpc::StatusCode code);

// What commands answer and log fields hold: status: Unavailable, message: "no client available",
// details: [], metadata: MetadataMap { headers: {} }
std::string status_text(const grpc::Status& status);
// The status as a record: Status { code: Unavailable, message: "...", details: [], metadata: ... }
std::string status_debug(const grpc::Status& status);

// A failed attempt may be repeated: UNAVAILABLE, or a message that holds "transport error".
bool should_retry(const grpc::Status& status);
// A final failure is logged as a failed request: CANCELLED, ABORTED, UNAVAILABLE, or a message
// that holds "transport error".
bool should_reinitialize(const grpc::Status& status);

}  // namespace vk::grpc_client
