#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace wm::contracts {

// A failed gRPC call as its caller sees it: code, message, details and the reply's metadata
// (headers, then trailers; without grpc-status, grpc-message and grpc-status-details-bin).
struct CallStatus {
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  std::string message;
  std::string details;
  std::vector<std::pair<std::string, std::string>> metadata;

  // "status: <Code>, message: "..", details: b"..", metadata: MetadataMap { headers: {..} }"
  std::string text() const;
  // The failure as an error: its text, with the kind of its code.
  Error error() const;
};

// NOT_FOUND is kNotFound, UNAUTHENTICATED kUnauthenticated, ...; codes without a kind kOther.
ErrorKind error_kind(grpc::StatusCode code);

// "MetadataMap { headers: {"name": "value", ..} }", the metadata part of the status texts.
std::string metadata_text(const std::vector<std::pair<std::string, std::string>>& metadata);

// "Ok", "Cancelled", ..., "Unauthenticated".
std::string_view code_name(grpc::StatusCode code);

// Collects a finished call's status with the metadata its context received.
CallStatus call_status(const grpc::Status& status, const grpc::ClientContext& context);

}  // namespace wm::contracts
