#pragma once

namespace agent_server::tavrin {

// Repository access through the storage service, shared by the modules that read repositories.
// Implementations are thread-safe.
class PoolInterface {
 public:
  virtual ~PoolInterface() = default;
};

}  // namespace agent_server::tavrin
