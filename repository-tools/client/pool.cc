#include "repository-tools/client/pool.h"

#include "repository-tools/auth/auth.h"

namespace repository_tools::client {

namespace {

PoolOptions ApplyPoolOptions(std::vector<PoolOption> options) {
  PoolOptions out;
  for (const PoolOption& o : options) o(out);
  return out;
}

}  // namespace

PoolOption WithDialOptions(std::vector<DialOption> options) {
  return [options = std::move(options)](PoolOptions& o) { o.dial_options = options; };
}

PoolOption WithDialer(Dialer dialer) {
  return [dialer = std::move(dialer)](PoolOptions& o) { o.dialer = dialer; };
}

Pool::Pool(std::vector<PoolOption> options) : Pool(ApplyPoolOptions(std::move(options))) {}

Pool::Pool(PoolOptions options)
    : dialer_(std::move(options.dialer)), dial_options_(std::move(options.dial_options)) {}

Pool::~Pool() = default;

base::Result<pillar::rpc::ClientConn> Pool::Dial(const base::Context& ctx, std::string_view address,
                                                 std::string_view token) {
  if (address.empty()) return base::Fail("address is empty");
  Key key{std::string(address), std::string(token)};
  {
    base::ReaderLock lock(&mu_);
    if (auto it = conns_.find(key); it != conns_.end()) return it->second;
  }
  base::WriterLock lock(&mu_);
  if (auto it = conns_.find(key); it != conns_.end()) return it->second;
  std::vector<DialOption> options = dial_options_;
  if (!token.empty()) options.push_back(WithPerRPCCredentials(auth::RPCCredentialsV2(std::string(token))));
  auto conn = dialer_(ctx, address, options);
  // The cause's text only: callers test this error by its own text.
  if (!conn) return base::Fail("could not dial source: " + conn.error().Text());
  conns_.emplace(std::move(key), *conn);
  return *conn;
}

base::Result<void> Pool::Close() {
  base::WriterLock lock(&mu_);
  // A connection is closed by dropping it: its channel goes once the last call on it ended. Dropping cannot
  // fail, so there is no first error to keep.
  conns_.clear();
  return base::Ok();
}

std::unique_ptr<Pool> NewPool(std::vector<DialOption> options) {
  return NewPoolWithOptions({WithDialOptions(std::move(options))});
}

std::unique_ptr<Pool> NewPoolWithOptions(std::vector<PoolOption> options) {
  return std::make_unique<Pool>(std::move(options));
}

}  // namespace repository_tools::client
