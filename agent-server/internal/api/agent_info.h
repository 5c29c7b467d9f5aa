#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "shared.pb.h"

namespace agent_server::api {

// The storage server that holds a repository, and how to reach it.
struct TavrinInfo {
  std::string Address;
  std::string Token;
  std::map<std::string, std::string> Features;

  friend bool operator==(const TavrinInfo&, const TavrinInfo&) = default;
};

// An agent as the web application describes it: its ID, name and configuration project, and where the
// project's repository is stored. A plain value: copy it freely.
struct AgentInfo {
  int64_t Id = 0;
  // The agent's configuration project.
  int64_t ProjectId = 0;
  std::string Name;
  api::TavrinInfo TavrinInfo;
  ::tavrin::Repository Repository;
};

// A project whose repository an agent reads (its manifests), and where that repository is stored.
struct ProjectInfo {
  int64_t ProjectId = 0;
  api::TavrinInfo TavrinInfo;
  ::tavrin::Repository Repository;
};

}  // namespace agent_server::api
