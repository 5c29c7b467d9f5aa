#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "pillar/rpc/client.h"
#include "repository-tools/client/dial.h"

namespace repository_tools::client {

// Makes a connection to a storage address with the given options; `DialContext` by default.
using Dialer = std::function<base::Result<pillar::rpc::ClientConn>(
    const base::Context& ctx, std::string_view address, const std::vector<DialOption>& options)>;

struct PoolOptions {
  Dialer dialer = DialContext;
  std::vector<DialOption> dial_options;
};
using PoolOption = std::function<void(PoolOptions&)>;

// Replaces the options every new connection is dialled with.
PoolOption WithDialOptions(std::vector<DialOption> options);
// Replaces the dial function.
PoolOption WithDialer(Dialer dialer);

// Connections to storage servers, one per pair of address and token, made on first use and shared by every
// later user. A non-empty token adds the v2 token credentials to the connection.
//
// Thread-safe. Lookups share a read lock; a new connection is dialled under the write lock, so concurrent
// requests for one new pair make one connection (the default dial does not wait for the server, so the lock
// is held briefly). Connections live until `Close`; the pool never drops one on its own.
class Pool {
 public:
  explicit Pool(std::vector<PoolOption> options = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The connection for `address` and `token`, dialled if needed. The pool keeps it: callers share it and do
  // not close it. Fails with "address is empty", or "could not dial source: <cause>" (nothing is remembered,
  // so the next request dials again).
  base::Result<pillar::rpc::ClientConn> Dial(const base::Context& ctx, std::string_view address,
                                             std::string_view token);
  // Drops every connection (calls still running keep theirs until they end). The pool stays usable.
  base::Result<void> Close();

 private:
  explicit Pool(PoolOptions options);

  struct Key {
    std::string address;
    std::string token;
    auto operator<=>(const Key&) const = default;
  };

  const Dialer dialer_;
  const std::vector<DialOption> dial_options_;
  base::RwMutex mu_;
  std::map<Key, pillar::rpc::ClientConn> conns_ ABSL_GUARDED_BY(mu_);
};

// A pool dialling with `options`.
std::unique_ptr<Pool> NewPool(std::vector<DialOption> options = {});
std::unique_ptr<Pool> NewPoolWithOptions(std::vector<PoolOption> options);

}  // namespace repository_tools::client
