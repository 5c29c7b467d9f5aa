#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent-server/internal/api/agent_info.h"
#include "agent-server/internal/module/reverse_tunnel/tracker/tracker.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/module/reverse_tunnel/rpc/rpc.pb.h"
#include "pillar/log/logger.h"
#include "pillar/rpc/server.h"

// Idle reverse tunnels of the agents connected to this instance, matched with the calls that wait for one,
// and the forwarding of one call through a tunnel.
namespace agent_server::module::reverse_tunnel::tunnel {

using ValuesMap = google::protobuf::Map<std::string, ::varnel::agent::prototool::Values>;
using RpcStatus = ::varnel::agent::prototool::Status;
using Next = std::move_only_function<void(base::Result<void>)>;

// Where the agent's answer to a forwarded call goes. Each method runs on an RPC thread and must not block:
// it reports its outcome through `next`, at once or later, and the tunnel reads the agent's next frame only
// after that. An error from `Header`, `Message` or `Trailer` ends the forwarding with that error; the result
// given to `Error`'s `next` becomes the forwarded call's result and the reading goes on.
class TunnelDataCallback {
 public:
  virtual ~TunnelDataCallback() = default;
  virtual void Error(RpcStatus status, Next next) = 0;
  virtual void Header(ValuesMap meta, Next next) = 0;
  virtual void Message(std::string data, Next next) = 0;
  virtual void Trailer(ValuesMap meta, Next next) = 0;
};

// One idle tunnel handed to a caller, which must end it with `ForwardStream` or `Done` (`Done` after
// `ForwardStream` does nothing, so a holder may always call `Done` on its way out). Used by one task at a
// time; never blocks.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Releases a tunnel that was not used: the agent's stream ends without error. A second `Done` without a
  // forwarding in between stops the program.
  virtual void Done() = 0;
  // Forwards `incoming` (its method, its metadata without "authorization", its messages undecoded and its
  // half-close) to the agent and passes the agent's answer to `cb`. Holds no thread: `done` runs once, on
  // an RPC thread, with the result for the forwarded call; the agent's stream ends then too.
  virtual void ForwardStream(std::shared_ptr<pillar::rpc::ServerStream> incoming,
                             std::shared_ptr<TunnelDataCallback> cb, Next done) = 0;
};

// Gives out idle tunnels of an agent.
class TunnelFinder {
 public:
  virtual ~TunnelFinder() = default;
  // Waits, holding no thread, until a tunnel of `agent_id` is idle on this instance: `done` runs once with
  // it, or with the error of `ctx` when `ctx` ends first, or with the "context canceled" error when the
  // registry stops. Runs on whichever thread ends the wait and must not block.
  virtual void FindTunnelAsync(const base::Context& ctx, int64_t agent_id,
                               std::move_only_function<void(base::Result<std::shared_ptr<Tunnel>>)> done) = 0;
  // The blocking form, for callers that run on a thread of their own.
  base::Result<std::shared_ptr<Tunnel>> FindTunnel(const base::Context& ctx, int64_t agent_id);
};

// Takes the `Connect` streams of agents.
class TunnelHandler {
 public:
  virtual ~TunnelHandler() = default;
  // Reads the agent's descriptor and keeps the stream until it has served one forwarded call, was
  // released, or `ctx` ended while it was idle; then finishes the stream with the tunnel's result. Returns
  // at once: the stream waits without a thread.
  virtual void HandleTunnel(const base::Context& ctx, const api::AgentInfo& agent_info,
                            pillar::rpc::ServerStream stream) = 0;
};

// How many idle tunnels may wait to be advertised at once. The owner task advertises them in Redis one after
// another, and agents that reconnect together (to a restarted instance, say) bring tunnels faster than that:
// each waiting advertisement is a small record of a tunnel the instance holds anyway, so the bound sits
// above the tunnels an instance holds (about 2 GB of them), where it guards against a tracker that stopped,
// and a burst of reconnecting agents is never refused for it.
inline constexpr size_t kMaxQueuedEvents = 100000;

// The registry of this instance's idle tunnels and of the requests waiting for one. Advertises each tunnel
// that stays idle through `registerer` with `own_private_api_url`, and withdraws it when it is taken or
// closed.
//
// A tunnel and a request are matched on the thread that files the second of them, without waiting: the
// Redis writes, and the ends of idle tunnels and waiting requests whose context ended, are handed to the
// task that runs `Run`. At most `max_queued` idle tunnels wait for their advertisement: beyond that a new
// tunnel's stream ends with ResourceExhausted. The withdrawals and abandoned requests that follow tunnels
// and requests already taken in are always queued, at most one each. `registerer` must outlive `Run`; the
// registry must outlive every tunnel and request it holds. Thread-safe.
class TunnelRegistry final : public TunnelFinder, public TunnelHandler {
 public:
  static base::Result<std::unique_ptr<TunnelRegistry>> New(pillar::log::Logger log, tracker::Registerer& registerer,
                                                           std::string own_private_api_url,
                                                           size_t max_queued = kMaxQueuedEvents);
  ~TunnelRegistry() override;

  // Matches tunnels with requests until `ctx` ends; then withdraws every idle tunnel (its stream ends with
  // Canceled "context done") and answers every waiting request with the "context canceled" error.
  base::Result<void> Run(const base::Context& ctx);

  void FindTunnelAsync(const base::Context& ctx, int64_t agent_id,
                       std::move_only_function<void(base::Result<std::shared_ptr<Tunnel>>)> done) override;
  void HandleTunnel(const base::Context& ctx, const api::AgentInfo& agent_info,
                    pillar::rpc::ServerStream stream) override;

  struct State;

 private:
  explicit TunnelRegistry(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace agent_server::module::reverse_tunnel::tunnel
