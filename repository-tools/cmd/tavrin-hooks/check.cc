/*
 * Loads a configuration file, builds an HTTP client from it and reports whether the internal API
 * answers. Check prints a label, lets CheckApi do the loading and the request, then finishes the
 * line with OK or FAIL. The report goes to the given output descriptor, while failure details go
 * through the standard logger.
 */
#include "repository-tools/cmd/tavrin-hooks/check.h"

#include <unistd.h>

#include <filesystem>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>

#include "pillar/log/standard_logger.h"
#include "pillar/log/std_logger.h"
#include "repository-tools/internal/tavrin/config/config.h"
#include "repository-tools/internal/varnel/varnel.h"

namespace repository_tools::cmd::tavrin_hooks {

namespace {

// Repeats after a short write until all the text is out, and drops the rest on an error. Nothing
// is buffered, so the label is visible while the request is still running.
void Print(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

base::Result<varnel::CheckInfo> CheckApi(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return base::Fail(
        base::Wrap(base::Error("open " + path + ": " + std::strerror(errno)), "failed to open config file"));
  }
  base::Result<tavrin::config::Cfg> cfg = tavrin::config::Load(file);
  if (!cfg) return base::Fail(cfg.error());
  // Loading made a directory for the storage service's socket that this check never uses.
  struct RemoveCreated {
    // Refers to cfg, which is declared earlier and so outlives this object. The destructor covers
    // each return below, and filesystem::remove deletes a directory only when it is empty.
    const tavrin::config::Cfg& cfg;
    ~RemoveCreated() {
      std::error_code ignored;
      if (cfg.internal_socket_dir_created) std::filesystem::remove(cfg.internal_socket_dir, ignored);
    }
  } remove_created{*cfg};
  base::Result<std::unique_ptr<varnel::HTTPClient>> client = varnel::NewHTTPClient(cfg->varnel, cfg->tls, {});
  if (!client) return base::Fail(client.error());
  return (*client)->Check(base::Context::Background());
}

}  // namespace

base::Result<int> Check(const std::vector<std::string>& args, Stdio stdio) {
  // The client's informational entries are not part of the report.
  pillar::log::StandardLogger().SetLevel(pillar::log::Level::kError);
  // The three are the program's path, "check" and the configuration path.
  if (args.size() != 3) {
    pillar::log::PrintStd("no configuration file path provided invoke with: tavrin-hooks check <config_path>");
    return 1;
  }
  Print(stdio.out, "Checking Varnel API access: ");
  base::Result<varnel::CheckInfo> info = CheckApi(args[2]);
  if (!info) {
    Print(stdio.out, "FAIL\n");
    pillar::log::PrintStd(info.error().Text());
    // The failure has been reported already, so it becomes an exit status and not an error for the
    // caller.
    return 1;
  }
  Print(stdio.out, "OK\n");
  Print(stdio.out, "Varnel version: " + info->version + "\n");
  Print(stdio.out, "Varnel revision: " + info->revision + "\n");
  Print(stdio.out, "Varnel Api version: " + info->api_version + "\n");
  Print(stdio.out, std::string("Redis reachable for Varnel: ") + (info->redis_reachable ? "true" : "false") + "\n");
  Print(stdio.out, "OK\n");
  return 0;
}

}  // namespace repository_tools::cmd::tavrin_hooks
