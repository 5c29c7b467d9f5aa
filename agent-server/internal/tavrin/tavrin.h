#pragma once

#include <memory>
#include <string_view>

#include "agent-server/internal/tavrin/pool_interface.h"
#include "pillar/rpc/client.h"

namespace repository_tools::client {
class Pool;
}

namespace agent_server::tavrin {

// Connections to storage servers by address and token. Thread-safe.
class ClientPool {
 public:
  virtual ~ClientPool() = default;
  virtual base::Result<pillar::rpc::ClientConn> Dial(const base::Context& ctx, std::string_view address,
                                                     std::string_view token) = 0;
};

// The storage-service connection pool as a `ClientPool`. `pool` must outlive the result.
std::unique_ptr<ClientPool> NewClientPool(repository_tools::client::Pool& pool);

// `PoolInterface` over a `ClientPool`: each tool is made on a connection of the pool, which shares them.
class Pool final : public PoolInterface {
 public:
  // `client_pool` must outlive the pool.
  explicit Pool(ClientPool& client_pool) : client_pool_(client_pool) {}

  base::Result<std::unique_ptr<PathFetcherInterface>> PathFetcher(const base::Context& ctx,
                                                                  const api::TavrinInfo& info) override;
  base::Result<std::unique_ptr<PollerInterface>> Poller(const base::Context& ctx,
                                                        const api::TavrinInfo& info) override;

 private:
  ClientPool& client_pool_;
};

// Branch heads from the smart-HTTP reference advertisement.
class Poller final : public PollerInterface {
 public:
  explicit Poller(pillar::rpc::ClientConn client) : client_(std::move(client)) {}
  base::Result<PollInfo> Poll(const base::Context& ctx, const ::tavrin::Repository& repo,
                              std::string_view last_processed_commit_id, std::string_view ref_name) override;

 private:
  pillar::rpc::ClientConn client_;
};

// Tree listings through the commit service.
class PathVisitor {
 public:
  explicit PathVisitor(pillar::rpc::ClientConn client) : client_(std::move(client)) {}
  // Hands every entry of every answer, in order, to `visitor`; its error ends the walk with that error.
  base::Result<void> Visit(const base::Context& ctx, const ::tavrin::Repository& repo, std::string_view revision,
                           std::string_view path, bool recursive, PathEntryVisitor& visitor);

 private:
  pillar::rpc::ClientConn client_;
};

// Files and trees through the commit service.
class PathFetcher final : public PathFetcherInterface {
 public:
  explicit PathFetcher(pillar::rpc::ClientConn client) : client_(std::move(client)) {}

  base::Result<std::string> FetchFile(const base::Context& ctx, const ::tavrin::Repository& repo,
                                      std::string_view revision, std::string_view path, int64_t size_limit) override;
  base::Result<void> StreamFile(const base::Context& ctx, const ::tavrin::Repository& repo,
                                std::string_view revision, std::string_view path, int64_t size_limit,
                                FileVisitor& visitor) override;
  // Files only: trees and submodule commits are never offered to `visitor`.
  base::Result<void> Visit(const base::Context& ctx, const ::tavrin::Repository& repo, std::string_view revision,
                           std::string_view path, bool recursive, FetchVisitor& visitor) override;
  base::Result<std::unique_ptr<FetchWalkInterface>> StartVisit(const base::Context& ctx,
                                                               const ::tavrin::Repository& repo,
                                                               std::string_view revision, std::string_view path,
                                                               bool recursive, FetchVisitor& visitor) override;

 private:
  pillar::rpc::ClientConn client_;
};

}  // namespace agent_server::tavrin
