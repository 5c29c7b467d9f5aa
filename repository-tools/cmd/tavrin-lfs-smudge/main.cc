// tavrin-lfs-smudge: the smudge filter git runs on each LFS-tracked file at checkout. A pointer on standard
// input becomes the object's content, fetched from the web application's internal API; any other input is
// written back unchanged.
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/cptr.h"
#include "base/error.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/url.h"
#include "pillar/httpclient/http.h"
#include "pillar/log/initialize.h"
#include "pillar/log/standard_logger.h"
#include "pillar/tracing/env.h"
#include "repository-tools/cmd/tavrin-lfs-smudge/pointer.h"
#include "repository-tools/internal/tavrin/config/config.h"
#include "repository-tools/internal/varnel/varnel.h"

namespace repository_tools::lfs {
namespace {

using pillar::log::Field;

constexpr size_t kMaxPointerSize = 1024;
constexpr size_t kCopyBufferSize = 32 * 1024;
constexpr char kLogFileName[] = "tavrin_lfs_smudge.log";

// Where the settings come from: the process environment, prepared by the storage service.
class ConfigProvider {
 public:
  virtual ~ConfigProvider() = default;
  // The setting's text, empty when unset.
  virtual std::string Get(const char* key) const = 0;
};

class EnvConfig : public ConfigProvider {
 public:
  std::string Get(const char* key) const override {
    const char* v = std::getenv(key);
    return v == nullptr ? "" : v;
  }
};

[[noreturn]] void Exit(int status) {
  std::fflush(stdout);
  // The log file's listener thread runs on: skip static destructors it could be using.
  std::_Exit(status);
}

void RequireStdin(std::string_view message) {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0) {
    std::printf("Cannot read from STDIN. %.*s (%s)\n", static_cast<int>(message.size()), message.data(),
                base::ErrnoText(errno).c_str());
    Exit(1);
  }
  if (S_ISCHR(st.st_mode)) {
    std::printf("Cannot read from STDIN. %.*s\n", static_cast<int>(message.size()), message.data());
    Exit(1);
  }
}

std::optional<pillar::log::LogCloser> InitLogging(const ConfigProvider& cfg) {
  const std::string dir = cfg.Get("TAVRIN_LOG_DIR");
  if (dir.empty()) return std::nullopt;
  auto closer = pillar::log::Initialize({pillar::log::WithFormatter("json"), pillar::log::WithLogLevel("info"),
                                         pillar::log::WithOutputName((std::filesystem::path(dir) / kLogFileName).string())});
  if (!closer) {
    std::fprintf(stderr, "error initializing log file for tavrin-lfs-smudge: %s", closer.error().Text().c_str());
    return std::nullopt;
  }
  return std::move(*closer);
}

bool WriteAll(int fd, std::span<const char> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data = data.subspan(static_cast<size_t>(n));
  }
  return true;
}

// Reads until `buf` is full, the input ends or a read fails (then `err` is set): a pipe may hand a pointer
// over in several pieces.
size_t ReadFull(int fd, std::span<char> buf, int& err) {
  size_t got = 0;
  err = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// What to write out: the bytes already read from standard input followed by the rest of it, or the body of
// the object's download, checked against the pointer.
struct Content {
  std::string head;
  std::optional<pillar::httpclient::Response> object;
  Pointer pointer;
};

struct Settings {
  tavrin::config::Varnel varnel;
  tavrin::config::TLS tls;
  std::string vn_repository;
};

base::Result<Settings> LoadConfig(const ConfigProvider& cfg) {
  Settings s;
  s.vn_repository = cfg.Get("VN_REPOSITORY");
  if (s.vn_repository.empty()) return base::Fail("error loading project: VN_REPOSITORY is not defined");
  const std::string internal = cfg.Get("VN_INTERNAL_CONFIG");
  if (internal.empty()) return base::Fail("unable to retrieve VN_INTERNAL_CONFIG");
  auto varnel = tavrin::config::VarnelFromJson(internal);
  if (!varnel) return base::Fail("unable to unmarshal VN_INTERNAL_CONFIG: " + varnel.error().Text());
  s.varnel = std::move(*varnel);
  const std::string tls = cfg.Get("TAVRIN_TLS");
  if (tls.empty()) return base::Fail("unable to retrieve TAVRIN_TLS");
  auto parsed_tls = tavrin::config::TLSFromJson(tls);
  if (!parsed_tls) return base::Fail(base::Wrap(parsed_tls.error(), "unable to unmarshal TAVRIN_TLS"));
  s.tls = std::move(*parsed_tls);
  return s;
}

base::Result<Content> HandleSmudge(const base::Context& ctx, const pillar::log::Logger& logger,
                                   const ConfigProvider& cfg) {
  Content content;
  content.head.resize(kMaxPointerSize);
  int err = 0;
  content.head.resize(ReadFull(STDIN_FILENO, content.head, err));
  // What could not be read whole is no pointer: it is passed on, and the copy meets the failure again.
  if (err != 0) return content;
  std::optional<Pointer> pointer = ParsePointer(content.head);
  if (!pointer) return content;
  logger.Debug("decoded LFS OID", {Field::String("oid", pointer->oid)});

  auto settings = LoadConfig(cfg);
  if (!settings) return base::Fail(settings.error());
  if (logger.Enabled(pillar::log::Level::kDebug)) {
    tavrin::config::Varnel shown = settings->varnel;
    if (!shown.http_settings.password.empty()) shown.http_settings.password = "[FILTERED]";
    logger.Debug("loaded Varnel API config", {Field::String("varnel_config", tavrin::config::ToJson(shown).dump()),
                                              Field::String("tavrin_tls_config", tavrin::config::ToJson(settings->tls).dump())});
  }

  auto client = varnel::NewHTTPClient(settings->varnel, settings->tls, {});
  if (!client) return base::Fail(client.error());
  base::Values query;
  query.Set("oid", pointer->oid);
  query.Set("vn_repository", settings->vn_repository);
  auto resp = (*client)->NetClient().Get(ctx, "/lfs?" + query.Encode());
  if (!resp) return base::Fail("error loading LFS object: " + resp.error().Text());
  if (resp->status_code != 200) return content;
  content.object = std::move(*resp);
  content.pointer = std::move(*pointer);
  return content;
}

// Streams the object's body to standard output through SHA-256, then checks it against the pointer: a body of
// another size or digest must not be checked out as the file.
base::Result<void> CopyObject(const base::Context& ctx, pillar::httpclient::BodyReader& body, const Pointer& pointer) {
  base::CPtr<EVP_MD_CTX, EVP_MD_CTX_free> sha(EVP_MD_CTX_new());
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) return base::Fail("sha256: cannot start");
  std::array<char, kCopyBufferSize> buf;
  int64_t total = 0;
  for (;;) {
    auto n = body.Read(ctx, buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    // A body longer than the pointer says is not the object: what goes past its size is never handed to git,
    // and the rest is not waited for.
    const size_t wanted = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(*n), pointer.size - total));
    EVP_DigestUpdate(sha.get(), buf.data(), wanted);
    total += static_cast<int64_t>(wanted);
    if (!WriteAll(STDOUT_FILENO, std::span<const char>(buf.data(), wanted))) {
      return base::Fail("write standard output: " + base::ErrnoText(errno));
    }
    if (wanted < *n) {
      return base::Fail(fmt::format("LFS object {} has more bytes than the pointer's {}", pointer.oid, pointer.size));
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &len);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  if (total != pointer.size) {
    return base::Fail(fmt::format("LFS object {} has {} bytes, the pointer says {}", pointer.oid, total, pointer.size));
  }
  if (hex != pointer.oid) return base::Fail(fmt::format("LFS object {} has the SHA-256 {}", pointer.oid, hex));
  return base::Ok();
}

base::Result<void> CopyThrough(std::string_view head) {
  if (!WriteAll(STDOUT_FILENO, head)) return base::Fail("write standard output: " + base::ErrnoText(errno));
  std::array<char, kCopyBufferSize> buf;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail("read standard input: " + base::ErrnoText(errno));
    if (n == 0) return base::Ok();
    if (!WriteAll(STDOUT_FILENO, std::span<const char>(buf.data(), static_cast<size_t>(n)))) {
      return base::Fail("write standard output: " + base::ErrnoText(errno));
    }
  }
}

base::Result<void> Smudge(const ConfigProvider& cfg) {
  auto [ctx, finish] = pillar::tracing::ExtractFromEnv(base::Context::Background());
  const pillar::log::Logger logger = pillar::log::ContextLogger(ctx);
  base::Result<Content> content = HandleSmudge(ctx, logger, cfg);
  finish();
  if (!content) {
    logger.Error(content.error().Text(), {Field::Err(content.error())});
    return base::Fail(content.error());
  }
  base::Result<void> copied =
      content->object ? CopyObject(ctx, *content->object->body, content->pointer) : CopyThrough(content->head);
  if (!copied) {
    logger.Error(copied.error().Text(), {Field::Err(copied.error())});
    return copied;
  }
  return base::Ok();
}

int Main() {
  RequireStdin("This command should be run by the Git 'smudge' filter");
  EnvConfig cfg;
  std::optional<pillar::log::LogCloser> closer = InitLogging(cfg);
  if (!Smudge(cfg)) Exit(1);
  if (closer) (void)closer->Close();
  Exit(0);
}

}  // namespace
}  // namespace repository_tools::lfs

int main() { return repository_tools::lfs::Main(); }
