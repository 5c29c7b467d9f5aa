#include "agent-server/internal/tool/errz/errz.h"

#include <memory>

#include "base/context.h"

namespace agent_server::tool::errz {

bool ContextDone(const base::Error& err) {
  return base::Is(err, base::kCanceled) || base::Is(err, base::kDeadlineExceeded);
}

bool ContextDone(const std::optional<base::Error>& err) { return err && ContextDone(*err); }

std::string UserError::Error() const {
  if (!Cause) return Message;
  if (Message.empty()) return Cause->Text();
  return Message + ": " + Cause->Text();
}

base::Error NewUserErrorWithCause(std::string message, std::optional<base::Error> cause) {
  auto payload = std::make_shared<UserError>();
  payload->Message = message;
  payload->Cause = cause;
  // A wrap with an empty prefix reads as the cause alone, which is the text rule for an empty message.
  base::Error err = cause ? base::Wrap(*cause, std::move(message)) : base::Error(std::move(message));
  return err.WithUser().WithPayload(std::move(payload));
}

}  // namespace agent_server::tool::errz
