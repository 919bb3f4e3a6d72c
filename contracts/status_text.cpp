/*
 * Turns the outcome of a gRPC call into text and into the program's own error kinds. call_status
 * copies the status and the received metadata into a CallStatus, which owns its strings and so may
 * outlive the context. text() builds one line from it through code_name and metadata_text, and
 * error() joins that line with the kind that error_kind picks.
 */
#include "contracts/status_text.h"

#include <array>

#include "common/text_form.h"

namespace wm::contracts {

std::string_view code_name(grpc::StatusCode code) {
  // Indexed by the numeric code, so the order must follow grpc::StatusCode from OK = 0 to
  // UNAUTHENTICATED = 16; NOT_FOUND is 5 and gives "NotFound".
  static constexpr std::array<std::string_view, 17> kNames = {
      "Ok",       "Cancelled",      "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // A negative code becomes a huge index in this cast, so the one bounds test below covers both
  // ends: -1 and 17 both give "Unknown".
  const auto index = static_cast<size_t>(code);
  return index < kNames.size() ? kNames[index] : "Unknown";
}

std::string metadata_text(const std::vector<std::pair<std::string, std::string>>& metadata) {
  std::string headers;
  for (const auto& [name, value] : metadata) {
    if (!headers.empty()) headers += ", ";
    headers += quoted(name) + ": " + quoted(value);
  }
  return "MetadataMap { headers: {" + headers + "} }";
}

std::string CallStatus::text() const {
  return "status: " + std::string(code_name(code)) + ", message: " + quoted(message) +
         ", details: " + quoted_bytes(details) + ", metadata: " + metadata_text(metadata);
}

Error CallStatus::error() const { return Error(text(), error_kind(code)); }

ErrorKind error_kind(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::NOT_FOUND:
      return ErrorKind::kNotFound;
    case grpc::StatusCode::ALREADY_EXISTS:
      return ErrorKind::kAlreadyExists;
    case grpc::StatusCode::INVALID_ARGUMENT:
      return ErrorKind::kInvalidArgument;
    case grpc::StatusCode::PERMISSION_DENIED:
      return ErrorKind::kPermissionDenied;
    case grpc::StatusCode::UNAUTHENTICATED:
      return ErrorKind::kUnauthenticated;
    case grpc::StatusCode::UNAVAILABLE:
      return ErrorKind::kUnavailable;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return ErrorKind::kDeadlineExceeded;
    case grpc::StatusCode::CANCELLED:
      return ErrorKind::kCancelled;
    // Reached by OK too, and by codes such as INTERNAL or ABORTED.
    default:
      return ErrorKind::kOther;
  }
}

CallStatus call_status(const grpc::Status& status, const grpc::ClientContext& context) {
  CallStatus out;
  out.code = status.error_code();
  out.message = status.error_message();
  out.details = status.error_details();
  const auto add = [&](const std::multimap<grpc::string_ref, grpc::string_ref>& md) {
    for (const auto& [name, value] : md) {
      // A string_ref points into the context's memory and need not end in a NUL, so the copy goes
      // by its length.
      std::string key(name.data(), name.size());
      // Code, message and details already hold what these three carry.
      if (key == "grpc-status" || key == "grpc-message" || key == "grpc-status-details-bin") {
        continue;
      }
      out.metadata.emplace_back(std::move(key), std::string(value.data(), value.size()));
    }
  };
  // Both maps may be read only after the call has finished. A name sent twice gives two entries.
  add(context.GetServerInitialMetadata());
  add(context.GetServerTrailingMetadata());
  return out;
}

}  // namespace wm::contracts
