/*
 * Runs Redis commands over a bounded pool of connections to a fixed address or to a master named
 * by sentinels. The command methods end up in Impl::Run, which takes a connection with Get, makes
 * the round trip, gives it back with Put and retries at most once. The mutex guards the pool, the
 * generation counter and what is known of the master, and is released during dials and round
 * trips. Raising the generation retires connections that are in use at the time: Put closes them
 * when they return.
 */
#include "pillar/redis/client.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <utility>

#include <fmt/core.h>

#include "base/mutex.h"
#include "pillar/redis/conn_internal.h"

namespace pillar::redis {

// Run compares errors with this one to tell a time-out, which it does not retry.
const base::Error kTimeout("i/o timeout");

// The text up to the first space, so "READONLY You can't write" gives "READONLY"; without a space
// it is the whole text. The view points into this error's text and must not outlive it.
std::string_view ServerError::Prefix() const {
  std::string_view t = text;
  return t.substr(0, t.find(' '));
}

const ServerError* AsServerError(const base::Error& err) { return err.As<ServerError>(); }

// The payload keeps the server's own text reachable through AsServerError after callers pass the
// error on.
base::Error ErrorFromReply(const Reply& reply) {
  return base::Error(reply.str).WithPayload(std::make_shared<ServerError>(reply.str));
}

namespace {

using internal::Conn;
using SteadyClock = std::chrono::steady_clock;

bool IsReadOnly(const Reply& reply) {
  return reply.IsError() && ServerError(reply.str).Prefix() == "READONLY";
}

// Looks inside arrays too, since the reply to EXEC carries the results of its commands as
// elements.
bool AnyReadOnly(const std::vector<Reply>& replies) {
  for (const Reply& r : replies) {
    if (IsReadOnly(r)) return true;
    if (r.type == Reply::Type::kArray && AnyReadOnly(r.elements)) return true;
  }
  return false;
}

// The whole string must be a number: "12x" stops before the end and is refused, as is an empty
// string.
base::Result<uint64_t> ParseCursor(const Reply& reply) {
  uint64_t cursor = 0;
  const std::string& s = reply.str;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), cursor);
  if (reply.type != Reply::Type::kString || ec != std::errc() || end != s.data() + s.size()) {
    return base::Fail("redis: invalid scan cursor");
  }
  return cursor;
}

// Expects a pair of next cursor and element array. The reply is taken by value so that the strings
// can be moved out of it.
base::Result<ScanPage> ToScanPage(base::Result<Reply> reply) {
  if (!reply) return base::Fail(reply.error());
  if (reply->type != Reply::Type::kArray || reply->elements.size() != 2 ||
      reply->elements[1].type != Reply::Type::kArray) {
    return base::Fail("redis: invalid scan reply");
  }
  auto cursor = ParseCursor(reply->elements[0]);
  if (!cursor) return base::Fail(cursor.error());
  ScanPage page{.cursor = *cursor};
  for (Reply& e : reply->elements[1].elements) page.elements.push_back(std::move(e.str));
  return page;
}

}  // namespace

struct Client::Impl {
  // The sentinel list is copied from the member, not the moved-from argument, which relies on the
  // options being declared before it.
  explicit Impl(ClientOptions o) : options(std::move(o)), sentinels(options.sentinel_addresses) {
    // A pool size of zero would leave Get waiting for a slot that can never be free.
    if (options.pool_size == 0) options.pool_size = 10;
  }

  bool UsesSentinels() const { return !options.master_name.empty(); }

  // Sentinels have their own password and are sent no user name, so the master's credentials do
  // not reach them.
  internal::DialSpec Spec(std::string address, bool to_sentinel) const {
    internal::DialSpec spec;
    spec.network = to_sentinel || UsesSentinels() ? "tcp" : options.network;
    spec.address = std::move(address);
    if (to_sentinel) {
      spec.password = options.sentinel_password;
    } else {
      spec.username = options.username;
      spec.password = options.password;
    }
    spec.tls = options.tls;
    // Sentinels and masters are checked against the address dialled: whatever the sentinels name.
    if (!UsesSentinels()) spec.tls_server_name = options.tls_server_name;
    spec.dial_timeout = options.dial_timeout;
    spec.read_timeout = options.read_timeout;
    spec.write_timeout = options.write_timeout;
    return spec;
  }

  // Asks each sentinel in turn for the master's address; the one that answered is asked first next time.
  base::Result<std::string> DiscoverMaster(const base::Context& ctx) {
    std::vector<std::string> order;
    {
      base::MutexLock lock(&mu);
      // Works on a copy, so the lock is not held while sentinels are dialled.
      order = sentinels;
    }
    std::optional<base::Error> last;
    for (const std::string& addr : order) {
      auto conn = Conn::Dial(ctx, Spec(addr, /*to_sentinel=*/true));
      if (!conn) {
        last = conn.error();
        // Once the context is done, asking the remaining sentinels is pointless.
        if (ctx.Done()) break;
        continue;
      }
      auto replies = (*conn)->RoundTrip(ctx, {{"SENTINEL", "get-master-addr-by-name", options.master_name}});
      if (!replies) {
        last = base::Wrap(replies.error(), "sentinel " + addr);
        if (ctx.Done()) break;
        continue;
      }
      const Reply& r = replies->front();
      if (r.IsError()) {
        last = base::Wrap(ErrorFromReply(r), "sentinel " + addr);
        continue;
      }
      // A sentinel that does not know the master answers with a null instead of host and port;
      // another may still know it.
      if (r.type != Reply::Type::kArray || r.elements.size() != 2) {
        last = base::Error(fmt::format("sentinel {}: master \"{}\" is unknown", addr, options.master_name));
        continue;
      }
      const std::string& host = r.elements[0].str;
      // An IPv6 host needs brackets to keep its colons apart from the port: "::1" and "6379"
      // become "[::1]:6379".
      std::string master = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, r.elements[1].str)
                                                               : fmt::format("{}:{}", host, r.elements[1].str);
      base::MutexLock lock(&mu);
      // Searched for again because another thread may have reordered the list meanwhile. If C
      // answers in A, B, C, the order becomes C, A, B.
      auto it = std::find(sentinels.begin(), sentinels.end(), addr);
      if (it != sentinels.end()) std::rotate(sentinels.begin(), it, it + 1);
      master_address = master;
      return master;
    }
    return base::Fail(base::Wrap(last.value_or(base::Error("no sentinel configured")),
                                 fmt::format("redis: look up master \"{}\"", options.master_name)));
  }

  // Forgets the master and every pooled connection: after a failover they all lead to the old one.
  void ForgetMaster() {
    // Declared before the lock, so the connections are destroyed after the mutex is released.
    std::deque<std::unique_ptr<Conn>> dropped;
    {
      base::MutexLock lock(&mu);
      master_address.clear();
      // Connections now in use are not in the idle list; the new generation makes Put close them
      // instead of pooling them.
      ++generation;
      dropped.swap(idle);
      open -= dropped.size();
      changed.SignalAll();
    }
  }

  // Drops the idle connections: after one failed, the others most likely lead to the same dead server.
  void DropIdle() {
    // The generation stays as it is, so connections in use may still return to the pool. As above,
    // destruction happens after unlocking.
    std::deque<std::unique_ptr<Conn>> dropped;
    base::MutexLock lock(&mu);
    dropped.swap(idle);
    open -= dropped.size();
    changed.SignalAll();
  }

  // A connection from the pool, or a new one while fewer than `pool_size` are open; `reused` tells which.
  base::Result<std::unique_ptr<Conn>> Get(const base::Context& ctx, bool& reused) {
    // Fixed once, so being woken without getting a connection does not extend the wait. A read
    // timeout of 3 seconds allows 4 seconds in all.
    const auto pool_deadline = SteadyClock::now() + options.read_timeout + std::chrono::seconds(1);
    std::vector<std::unique_ptr<Conn>> stale;
    uint64_t gen = 0;
    std::string address;
    {
      // Wakes the waiter below when the context ends. The callback locks the mutex itself, so it
      // is registered before this thread takes it.
      auto wake = ctx.OnDone([this] {
        base::MutexLock lock(&mu);
        changed.SignalAll();
      });
      base::MutexLock lock(&mu);
      for (;;) {
        const auto now = SteadyClock::now();
        while (!idle.empty()) {
          // The most recently returned connection is at the back and is the least likely to have
          // idled too long.
          std::unique_ptr<Conn> c = std::move(idle.back());
          idle.pop_back();
          if (c->generation != generation ||
              (options.idle_timeout.count() > 0 && now - c->last_used > options.idle_timeout)) {
            // The slot is free from here on, but the connection is closed later, outside the lock.
            --open;
            stale.push_back(std::move(c));
            continue;
          }
          reused = true;
          return c;
        }
        if (open < options.pool_size) {
          // The slot is reserved before dialling, so concurrent callers cannot exceed the pool
          // size. Generation and address are read under the same lock: if the master is forgotten
          // during the dial, this connection carries the old generation and Put will close it.
          ++open;
          gen = generation;
          address = UsesSentinels() ? master_address : options.address;
          break;
        }
        if (ctx.Done()) return base::Fail(*ctx.Err());
        // Returns false when the deadline passes with nothing available. Otherwise the loop starts
        // over, as another thread may have been quicker.
        if (!changed.WaitUntil(lock, pool_deadline, [&] {
              return !idle.empty() || open < options.pool_size || ctx.Done();
            })) {
          return base::Fail("redis: connection pool timeout");
        }
      }
    }
    stale.clear();
    reused = false;
    auto conn = Dial(ctx, std::move(address));
    base::MutexLock lock(&mu);
    if (!conn) {
      // Gives the reserved slot back; without this, failed dials would use up the pool for good.
      --open;
      changed.SignalAll();
      return base::Fail(conn.error());
    }
    (*conn)->generation = gen;
    return std::move(*conn);
  }

  // An empty address means that the master is unknown and must be looked up first. A failed dial
  // forgets it again, so that the next attempt asks the sentinels.
  base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, std::string address) {
    if (UsesSentinels() && address.empty()) {
      auto master = DiscoverMaster(ctx);
      if (!master) return base::Fail(master.error());
      address = std::move(*master);
    }
    auto conn = Conn::Dial(ctx, Spec(address, /*to_sentinel=*/false));
    if (!conn && UsesSentinels()) ForgetMaster();
    return conn;
  }

  // A connection obtained from Get must come back here even after a failure, or its slot stays
  // counted as open. Either outcome can unblock a waiter, hence the signal.
  void Put(std::unique_ptr<Conn> conn) {
    base::MutexLock lock(&mu);
    if (conn->Broken() || conn->generation != generation) {
      --open;
    } else {
      conn->last_used = SteadyClock::now();
      idle.push_back(std::move(conn));
    }
    changed.SignalAll();
    // A dropped connection is closed here; closing a socket does not block.
  }

  // Every retry is conditional on the first attempt, so the commands are sent at most twice. Error
  // replies from the server count as success here and are left for the callers to interpret.
  base::Result<std::vector<Reply>> Run(const base::Context& ctx, const std::vector<Command>& commands) {
    for (int attempt = 0;; ++attempt) {
      bool reused = false;
      auto conn = Get(ctx, reused);
      if (!conn) {
        // A master that refused the dial may have been replaced; the sentinels are asked again.
        if (UsesSentinels() && attempt == 0 && !ctx.Done()) continue;
        return base::Fail(conn.error());
      }
      auto replies = (*conn)->RoundTrip(ctx, commands);
      // Returned before the outcome is examined, so the slot is accounted for on every path. If it
      // went back to the idle list, ForgetMaster or DropIdle below removes it with the others.
      Put(std::move(*conn));
      if (!replies) {
        if (ctx.Done()) return base::Fail(replies.error());
        if (UsesSentinels()) {
          ForgetMaster();
        } else {
          DropIdle();
        }
        // A pooled connection may have died while idle (the server restarted, or a failover closed it):
        // one more try on a fresh one. A time-out is not retried, the server may still be working.
        if (reused && attempt == 0 && !base::Is(replies.error(), kTimeout)) continue;
        return base::Fail(replies.error());
      }
      if (UsesSentinels() && AnyReadOnly(*replies)) {
        // The master was demoted; READONLY means nothing was written, so the commands can go again.
        ForgetMaster();
        if (attempt == 0) continue;
      }
      // If the second attempt also met a read-only server, the caller gets those error replies.
      return replies;
    }
  }

  ClientOptions options;
  mutable base::Mutex mu;
  // Signalled when a connection or slot may have become available, or when a waiter's context
  // ends.
  base::CondVar changed;
  std::deque<std::unique_ptr<Conn>> idle ABSL_GUARDED_BY(mu);
  // Connections open or being dialled.
  size_t open ABSL_GUARDED_BY(mu) = 0;
  // Bumped whenever every existing connection must go; a connection of an older generation is closed when
  // it comes back.
  uint64_t generation ABSL_GUARDED_BY(mu) = 0;
  // Empty while unknown: at the start and after ForgetMaster.
  std::string master_address ABSL_GUARDED_BY(mu);
  // In the order they are asked, with the last one that answered in front.
  std::vector<std::string> sentinels ABSL_GUARDED_BY(mu);
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Client::~Client() = default;

// One command yields one reply, and an error reply becomes a failed result.
base::Result<Reply> Client::Do(const base::Context& ctx, const Command& command) {
  auto replies = impl_->Run(ctx, {command});
  if (!replies) return base::Fail(replies.error());
  Reply& r = replies->front();
  if (r.IsError()) return base::Fail(ErrorFromReply(r));
  return std::move(r);
}

// Error replies stay in the result at their command's position, unlike in Do. An empty list
// returns without taking a connection.
base::Result<std::vector<Reply>> Client::Pipeline(const base::Context& ctx, const std::vector<Command>& commands) {
  if (commands.empty()) return std::vector<Reply>{};
  return impl_->Run(ctx, commands);
}

// Sends everything in a single round trip, so two commands make four requests and four replies.
// The result holds just the replies inside EXEC's array, one per command.
base::Result<std::vector<Reply>> Client::Transaction(const base::Context& ctx,
                                                     const std::vector<Command>& commands) {
  std::vector<Command> all;
  all.reserve(commands.size() + 2);
  all.push_back({"MULTI"});
  all.insert(all.end(), commands.begin(), commands.end());
  all.push_back({"EXEC"});
  auto replies = impl_->Run(ctx, all);
  if (!replies) return base::Fail(replies.error());
  // MULTI's OK, one QUEUED per command, then EXEC's array.
  for (size_t i = 0; i + 1 < replies->size(); ++i) {
    // A command refused while queueing makes EXEC fail as well; the earlier error is reported
    // because it names the cause.
    if ((*replies)[i].IsError()) return base::Fail(ErrorFromReply((*replies)[i]));
  }
  Reply& exec = replies->back();
  if (exec.IsError()) return base::Fail(ErrorFromReply(exec));
  // EXEC answers with a null, not an array, when the server gives up the transaction.
  if (exec.type != Reply::Type::kArray) return base::Fail("redis: transaction aborted");
  // Redis does not roll back: when one command fails here, the others have still taken effect
  // although the caller gets an error.
  for (const Reply& r : exec.elements) {
    if (r.IsError()) return base::Fail(ErrorFromReply(r));
  }
  return std::move(exec.elements);
}

// A scan starts at cursor 0 and is complete when the returned cursor is 0 again; a page may be
// empty before that. Cursor 0, match "user:*" and count 100 send SCAN 0 MATCH user:* COUNT 100. A
// count of zero or less leaves the page size to the server.
base::Result<ScanPage> Client::Scan(const base::Context& ctx, uint64_t cursor, std::string_view match,
                                    int64_t count) {
  Command cmd = {"SCAN", std::to_string(cursor)};
  if (!match.empty()) {
    cmd.push_back("MATCH");
    cmd.emplace_back(match);
  }
  if (count > 0) {
    cmd.push_back("COUNT");
    cmd.push_back(std::to_string(count));
  }
  return ToScanPage(Do(ctx, cmd));
}

// The page's elements alternate between field names and values.
base::Result<ScanPage> Client::HScan(const base::Context& ctx, std::string_view key, uint64_t cursor) {
  return ToScanPage(Do(ctx, {"HSCAN", std::string(key), std::to_string(cursor)}));
}

// Any reply that is not an error counts as success; its text is not checked.
base::Result<void> Client::Ping(const base::Context& ctx) {
  auto reply = Do(ctx, {"PING"});
  if (!reply) return base::Fail(reply.error());
  return base::Ok();
}

// Includes connections in use and those still being dialled, not just idle ones.
size_t Client::OpenConnections() const {
  base::MutexLock lock(&impl_->mu);
  return impl_->open;
}

}  // namespace pillar::redis
