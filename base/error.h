#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// RPC status codes, numbered as the RPC framework numbers them, so that an error can carry one without
// this library depending on the framework. The gRPC runtime converts in both directions.
enum class StatusCode : int {
  kOk = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// The framework's own name of a code ("OK", "Canceled", "InvalidArgument", ...).
std::string_view StatusCodeName(StatusCode code);

// Typed data an error can carry for callers that inspect it (a validation failure's field and reason, say).
// Found through the chain with `Error::As<T>()`.
class ErrorPayload {
 public:
  virtual ~ErrorPayload() = default;
};

// An error value: a text, an optional wrapped cause, an optional RPC status code, a mark for errors whose
// text may be shown to users, and an identity that sentinels are compared by.
//
// Copies share one immutable node, so an error is cheap to copy and safe to read from any thread.
// `Is(err, kSentinel)` holds when `err` is `kSentinel` or wraps it somewhere down its chain.
class [[nodiscard]] Error {
 public:
  // A new error with `text` and nothing else.
  explicit Error(std::string text);
  // Out of line: inlined into every `Result`'s destructor, the node's release made GCC 12 warn that the
  // inactive error of a successful result "may be used uninitialized".
  ~Error();
  Error(const Error&) = default;
  Error(Error&&) noexcept = default;
  Error& operator=(const Error&) = default;
  Error& operator=(Error&&) noexcept = default;

  // The full text: "prefix: cause" down the whole chain.
  std::string Text() const;
  // This link's own text, without the cause.
  const std::string& Own() const;
  // The wrapped error, if any.
  const Error* Cause() const;

  // The first RPC status code met walking the chain from the outside in, if any.
  std::optional<StatusCode> Code() const;
  // Whether this error or one it wraps is marked as shown to users.
  bool IsUser() const;

  // The first payload of type T met walking the chain, or null.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (auto* p = dynamic_cast<const T*>(e->OwnPayload())) return p;
    }
    return nullptr;
  }

  // Modifiers return a new error that wraps the receiver (so `Is` still finds it) and adds the mark.
  Error WithCode(StatusCode code) const;
  Error WithUser() const;
  Error WithPayload(std::shared_ptr<const ErrorPayload> payload) const;

  // Identity: two errors are the same when they share one node (copies of one value).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  // This link's own status code and payload, without looking down the chain: whether the error value
  // itself carries them rather than something it wraps.
  std::optional<StatusCode> OwnCode() const;
  const ErrorPayload* OwnPayload() const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  friend Error Wrap(Error cause, std::string prefix);
  friend Error WrapText(Error cause, std::string text);

  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;

// "prefix: cause". The result wraps `cause`, so `Is` still finds it.
Error Wrap(Error cause, std::string prefix);

// An error whose whole text is `text` and that wraps `cause`: for texts that tell the cause somewhere other
// than at their end ("%w: %q"). `Is` still finds `cause`; the cause's text is not appended again.
Error WrapText(Error cause, std::string text);

// Whether `err` is `target` or wraps it.
bool Is(const Error& err, const Error& target);

// A new error with an RPC status code.
Error StatusError(StatusCode code, std::string text);

// A new error whose text may be shown to users.
Error UserError(std::string text);

// Shorthand for the failure branch of a `Result`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

// The success value of `Result<void>`.
inline Result<void> Ok() { return {}; }

}  // namespace base
