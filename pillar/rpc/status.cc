/*
 * Converts between `base::Error` and gRPC's status. A status error keeps its record in a
 * `StatusPayload` beside the readable text, so turning it back needs no parsing and keeps the
 * details. An error without a payload of its own is sent with its code and whole text.
 */
#include "pillar/rpc/status.h"

#include <fmt/core.h>

#include <memory>

#include "base/pipe.h"

namespace pillar::rpc {

const base::Error& kEOF = base::kEof;

namespace {

std::string ErrorText(base::StatusCode code, std::string_view message) {
  return fmt::format("rpc error: code = {} desc = {}", base::StatusCodeName(code), message);
}

const StatusPayload* OwnStatusPayload(const base::Error& err) {
  return dynamic_cast<const StatusPayload*>(err.OwnPayload());
}

}  // namespace

base::Error NewStatusError(base::StatusCode code, std::string message, std::string details) {
  // The text needs the message, so it is built before `message` is moved into the payload.
  std::string text = ErrorText(code, message);
  return base::Error(std::move(text))
      .WithCode(code)
      .WithPayload(std::make_shared<const StatusPayload>(code, std::move(message), std::move(details)));
}

base::Error FromGrpcStatus(const grpc::Status& status) {
  // The casts here and in `ToGrpcStatus` rely on both enums using the same numbers.
  return NewStatusError(static_cast<base::StatusCode>(status.error_code()), status.error_message(),
                     status.error_details());
}

base::StatusCode StatusCodeOf(const base::Error& err) {
  if (auto* p = OwnStatusPayload(err)) return p->code();
  return err.Code().value_or(base::StatusCode::kUnknown);
}

std::string StatusMessage(const base::Error& err) {
  if (auto* p = OwnStatusPayload(err)) return p->message();
  return err.Text();
}

grpc::Status ToGrpcStatus(const base::Error& err) {
  if (auto* p = OwnStatusPayload(err)) {
    return grpc::Status(static_cast<grpc::StatusCode>(p->code()), p->message(), p->details());
  }
  // A wrapper lands here even when the status it wraps has details: the code and the whole text
  // are sent, the details are not.
  return grpc::Status(static_cast<grpc::StatusCode>(StatusCodeOf(err)), err.Text());
}

grpc::Status ToGrpcStatus(const base::Result<void>& result) {
  if (result) return grpc::Status::OK;
  return ToGrpcStatus(result.error());
}

bool IsStatusError(const base::Error& err) { return err.OwnCode().has_value() || OwnStatusPayload(err) != nullptr; }

}  // namespace pillar::rpc
