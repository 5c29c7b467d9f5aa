/*
 * Builds errors as chains of immutable nodes, each holding one link's text or mark and the error
 * it wraps. Creating functions and modifiers put a new node in front and leave the old chain
 * unchanged, so copies held elsewhere are unaffected. Lookups walk from the outermost link inward
 * and stop at the first match, while Text() joins the texts it meets. A moved-from Error has no
 * node and must be assigned before it is read.
 */
#include "base/error.h"

namespace base {

std::string_view StatusCodeName(StatusCode code) {
  switch (code) {
    case StatusCode::kOk: return "OK";
    case StatusCode::kCanceled: return "Canceled";
    case StatusCode::kUnknown: return "Unknown";
    case StatusCode::kInvalidArgument: return "InvalidArgument";
    case StatusCode::kDeadlineExceeded: return "DeadlineExceeded";
    case StatusCode::kNotFound: return "NotFound";
    case StatusCode::kAlreadyExists: return "AlreadyExists";
    case StatusCode::kPermissionDenied: return "PermissionDenied";
    case StatusCode::kResourceExhausted: return "ResourceExhausted";
    case StatusCode::kFailedPrecondition: return "FailedPrecondition";
    case StatusCode::kAborted: return "Aborted";
    case StatusCode::kOutOfRange: return "OutOfRange";
    case StatusCode::kUnimplemented: return "Unimplemented";
    case StatusCode::kInternal: return "Internal";
    case StatusCode::kUnavailable: return "Unavailable";
    case StatusCode::kDataLoss: return "DataLoss";
    case StatusCode::kUnauthenticated: return "Unauthenticated";
  }
  // Reached by a value outside the enumerators, such as 99 cast to StatusCode. Without a default
  // case, the compiler can warn when an enumerator has no name above.
  return "Unknown";
}

struct Error::Node {
  std::string text;
  std::optional<Error> cause;
  std::optional<StatusCode> code;
  bool user = false;
  std::shared_ptr<const ErrorPayload> payload;
  // The text already tells the causes' texts: they are not appended.
  bool whole = false;
};

const ErrorPayload* Error::OwnPayload() const { return node_->payload.get(); }

std::optional<StatusCode> Error::OwnCode() const { return node_->code; }

Error::Error(std::string text) : node_(std::make_shared<const Node>(Node{.text = std::move(text)})) {}

Error::~Error() = default;

std::string Error::Text() const {
  std::string out = node_->text;
  if (node_->whole) return out;
  for (const Error* e = Cause(); e != nullptr; e = e->Cause()) {
    // Modifier links have empty text and are skipped, so they leave no stray separator: "parse", a
    // code link, then "not found" gives "parse: not found".
    if (e->node_->text.empty()) continue;
    if (!out.empty()) out += ": ";
    out += e->node_->text;
    if (e->node_->whole) break;
  }
  return out;
}

const std::string& Error::Own() const { return node_->text; }

// Points into this link's node, so it stays valid only while some Error still shares that node.
const Error* Error::Cause() const { return node_->cause ? &*node_->cause : nullptr; }

std::optional<StatusCode> Error::Code() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_->code) return e->node_->code;
  }
  return std::nullopt;
}

bool Error::IsUser() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_->user) return true;
  }
  return false;
}

// Modifiers wrap the receiver in a link with no text of its own, so that `Is` still finds the receiver.
Error Error::WithCode(StatusCode code) const {
  return Error(std::make_shared<const Node>(Node{.cause = *this, .code = code}));
}

Error Error::WithUser() const {
  return Error(std::make_shared<const Node>(Node{.cause = *this, .user = true}));
}

Error Error::WithPayload(std::shared_ptr<const ErrorPayload> payload) const {
  return Error(std::make_shared<const Node>(Node{.cause = *this, .payload = std::move(payload)}));
}

Error Wrap(Error cause, std::string prefix) {
  return Error(std::make_shared<const Error::Node>(
      Error::Node{.text = std::move(prefix), .cause = std::move(cause)}));
}

Error WrapText(Error cause, std::string text) {
  return Error(std::make_shared<const Error::Node>(
      Error::Node{.text = std::move(text), .cause = std::move(cause), .whole = true}));
}

// Compares nodes, not texts, starting with err itself, so an equal text made separately does not
// match.
bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

// The code sits on an outer link without text, so Own() of the result is empty while Text() still
// gives the text.
Error StatusError(StatusCode code, std::string text) { return Error(std::move(text)).WithCode(code); }

Error UserError(std::string text) { return Error(std::move(text)).WithUser(); }

}  // namespace base
