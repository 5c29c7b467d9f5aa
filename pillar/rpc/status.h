#pragma once

#include <grpcpp/support/status.h>

#include <string>

#include "base/error.h"

namespace pillar::rpc {

// The end of a stream: what `Recv` returns after the peer finished sending cleanly, and what a client's
// `Send` returns once the call is over (the call's outcome then comes from `Recv`). Compare with `base::Is`.
extern const base::Error& kEOF;

// The status record an error carries when it came from, or is meant for, the RPC framework: its code, its
// message (the "desc" part), and the serialized `google.rpc.Status` details, if any.
class StatusPayload : public base::ErrorPayload {
 public:
  StatusPayload(base::StatusCode code, std::string message, std::string details)
      : code_(code), message_(std::move(message)), details_(std::move(details)) {}

  base::StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::string& details() const { return details_; }

 private:
  base::StatusCode code_;
  std::string message_;
  std::string details_;
};

// The text of a call refused because the server is short of memory (with ResourceExhausted).
inline constexpr char kOutOfMemoryText[] = "grpc: the server is out of memory";

// An error that is an RPC status. Its text is the usual "rpc error: code = <Name> desc = <message>".
base::Error NewStatusError(base::StatusCode code, std::string message, std::string details = {});

// The error a failed call reports; `status` must not be OK.
base::Error FromGrpcStatus(const grpc::Status& status);

// The status a handler's error ends its call with:
//  - an error that itself is a status (`NewStatusError`, `FromGrpcStatus`, `base::StatusError`): that status;
//    the message is the status's own message;
//  - an error that wraps one: the wrapped code, and the whole text as the message;
//  - any other error: Unknown with the whole text.
grpc::Status ToGrpcStatus(const base::Error& err);
grpc::Status ToGrpcStatus(const base::Result<void>& result);

// The status message of an error as `ToGrpcStatus` would send it.
std::string StatusMessage(const base::Error& err);

// The code as `ToGrpcStatus` would send it.
base::StatusCode StatusCodeOf(const base::Error& err);

// Whether the error value itself carries an RPC status (nothing it wraps counts).
bool IsStatusError(const base::Error& err);

}  // namespace pillar::rpc
