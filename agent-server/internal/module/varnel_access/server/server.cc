/*
 * Relays agents' HTTP requests from gRPC streams to the web application. `Factory::New` registers
 * a handler that passes each stream to the module's pipe, and the pipe calls `MakeRequest` with
 * the request header and a reader for the body. `MakeRequest` unpacks the module name, has
 * `ModuleRequestPath` check and build the target path, and only then calls the client, so a
 * refused request is never sent. The checks work on text alone and share no state.
 */
#include "agent-server/internal/module/varnel_access/server/server.h"

#include <string>
#include <utility>
#include <vector>

#include "agent-server/internal/api/agent_md.h"
#include "agent-server/internal/tool/grpctool/http_pipe.h"
#include "agent-server/internal/tool/prototool/prototool.h"
#include "agent-server/internal/varnel/client.h"
#include "base/url.h"
#include "internal/module/varnel_access/rpc/rpc.pb.h"
#include "pillar/rpc/server.h"
#include "pillar/rpc/status.h"

namespace agent_server::module::varnel_access::server {
namespace {

using ::varnel::agent::grpctool::HttpRequest_Header;
using ::varnel::agent::varnel_access::rpc::HeaderExtra;

// The value of one hex digit, 11 for "b" or "B"; -1 marks any other character and must be tested
// for before the result is used.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-escapes decoded; a "%" that starts no escape stays as it is.
std::string LenientUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie within the string: the "%" that ends "/50%" is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2e" gives 2 * 16 + 14 = 46, a dot. The two digits are skipped here and the loop's own
        // step passes the "%".
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

base::Error InvalidPath(std::string_view why) {
  return pillar::rpc::NewStatusError(base::StatusCode::kInvalidArgument, "invalid url_path: " + std::string(why));
}

base::Error InvalidModuleName(std::string_view why) {
  return pillar::rpc::NewStatusError(base::StatusCode::kInvalidArgument, "invalid module_name: " + std::string(why));
}

// The path as an HTTP client or server resolves it: "." segments dropped, each ".." removing the segment
// before it.
std::string RemoveDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  // Skips the leading "/", which the caller must supply: the first character is not looked at.
  size_t start = 1;
  bool trailing_slash = false;
  // `<=` lets a final "/" yield one last empty segment, so "/a/" keeps its slash.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    // Only the last segment's answer survives the loop: "/a/b/.." resolves to "/a/", with the
    // slash, because a final dot segment stands for a directory.
    trailing_slash = segment == "." || segment == "..";
    if (segment == "..") {
      // A ".." with nothing left to remove is dropped, so the result cannot climb above the root.
      if (!out.empty()) out.pop_back();
    } else if (segment != ".") {
      out.push_back(segment);
    }
    start = end + 1;
  }
  std::string resolved;
  for (std::string_view segment : out) {
    resolved += '/';
    resolved += segment;
  }
  if (resolved.empty() || trailing_slash) resolved += '/';
  return resolved;
}

// Holds the pipe between the gRPC stream and the HTTP client. The pipe's callback keeps a
// reference to the configured client, which must therefore outlive the module. `Run` returns at
// once because the work is done in `Serve`, once per stream.
class Module final : public modserver::Module {
 public:
  explicit Module(const modserver::Config& config)
      : pipe_(tool::grpctool::NewInboundGrpcToOutboundHttp(
            modserver::BindProcessingErrorHandler(config.Api), modserver::BindSendErrorHandler(config.Api),
            [&client = config.VarnelClient](const base::Context& ctx, const HttpRequest_Header& header,
                                            std::unique_ptr<pillar::httpclient::BodyReader> body) {
              return MakeRequest(client, ctx, header, std::move(body));
            })) {}

  std::string_view Name() const override { return kModuleName; }
  base::Result<void> Run(const base::Context&) override { return base::Ok(); }

  void Serve(pillar::rpc::ServerStream stream) const { pipe_->Serve(std::move(stream)); }

 private:
  // Turns one request header and its body into a call of the web application. A missing or
  // unreadable extra gives a plain error, which the agent sees as Unavailable; a bad module name
  // or path keeps its InvalidArgument status.
  static base::Result<pillar::httpclient::Response> MakeRequest(varnel::ClientInterface& client,
                                                                const base::Context& ctx,
                                                                const HttpRequest_Header& header,
                                                                std::unique_ptr<pillar::httpclient::BodyReader> body) {
    HeaderExtra extra;
    if (!header.has_extra()) return base::Fail("missing HeaderExtra in the request header");
    // `UnpackTo` would also return false for another type; testing the type first lets the error
    // name what arrived.
    if (!header.extra().Is<HeaderExtra>()) {
      return base::Fail("mismatched message type: got \"" + header.extra().type_url() + "\", want HeaderExtra");
    }
    if (!header.extra().UnpackTo(&extra)) return base::Fail("proto: cannot parse invalid wire-format data");
    const auto& req = header.request();
    auto path = ModuleRequestPath(extra.module_name(), req.url_path());
    if (!path) return base::Fail(std::move(path).error());
    // Filled in by the response handler during `Do`, for a 404 as for a 200, and read only after
    // `Do` has succeeded.
    std::optional<pillar::httpclient::Response> response;
    auto done = client.Do(
        ctx, {
                 varnel::WithMethod(req.method()),
                 varnel::WithPath(std::move(*path)),
                 varnel::WithQuery(tool::prototool::UrlQuery(req)),
                 varnel::WithHeader(tool::prototool::HttpHeader(req)),
                 varnel::WithAgentToken(api::AgentTokenFromContext(ctx)),
                 varnel::WithJWT(true),
                 varnel::WithRequestBody(std::shared_ptr<pillar::httpclient::BodyReader>(std::move(body)), ""),
                 varnel::WithResponseHandler(varnel::NakedResponseHandler(&response)),
             });
    if (!done) return base::Fail(done.error());
    return std::move(*response);
  }

  std::unique_ptr<tool::grpctool::InboundGrpcToOutboundHttp> pipe_;
};

}  // namespace

base::Result<void> CheckUrlPath(std::string_view url_path) {
  // Tested before decoding, so "%2fx" is refused although it decodes to "/x".
  if (!url_path.starts_with('/')) return base::Fail(InvalidPath("must begin with \"/\""));
  // Decoded first, so that an encoded "/" also separates segments.
  const std::string decoded = LenientUnescape(url_path);
  size_t start = 0;
  while (start <= decoded.size()) {
    size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    std::string_view segment = std::string_view(decoded).substr(start, end - start);
    // Whole segments are compared: "/a%2f..%2fadmin" splits into "", "a", ".." and "admin" and
    // fails at the third, while "/a..b" and "/..." pass.
    if (segment == "." || segment == "..") return base::Fail(InvalidPath("\".\" and \"..\" segments are not allowed"));
    start = end + 1;
  }
  return base::Ok();
}

// The name is judged as written, without decoding, because `ModuleRequestPath` escapes it
// afterwards: "%2e%2e" passes as a literal name.
base::Result<void> CheckModuleName(std::string_view module_name) {
  if (module_name.empty()) return base::Fail(InvalidModuleName("must not be empty"));
  // Escaping leaves dots as they are, so these two names have to be refused here.
  if (module_name == "." || module_name == "..") return base::Fail(InvalidModuleName("must not be \".\" or \"..\""));
  if (module_name.find('/') != std::string_view::npos) return base::Fail(InvalidModuleName("must not hold \"/\""));
  return base::Ok();
}

// Joins the two pieces once each has passed its own check: "a b" and "/c/d" give "a%20b/c/d" below
// `kModulesApiPath`.
base::Result<std::string> ModuleRequestPath(std::string_view module_name, std::string_view url_path) {
  if (auto checked = CheckModuleName(module_name); !checked) return base::Fail(std::move(checked).error());
  if (auto checked = CheckUrlPath(url_path); !checked) return base::Fail(std::move(checked).error());
  // The closing "/" matters to the prefix test below: without it, a sibling whose name merely
  // starts with this module's name would match.
  const std::string module_path = std::string(kModulesApiPath) + base::PathEscape(module_name) + "/";
  // `module_path` already ends in "/", so the path's own is dropped; `CheckUrlPath` has made sure
  // that there is one.
  std::string path = module_path + std::string(url_path.substr(1));
  // The pieces were checked one by one; what the request reaches is the path as resolved.
  if (!RemoveDotSegments(path).starts_with(module_path)) {
    return base::Fail(InvalidPath("leaves the module's endpoint"));
  }
  // The resolved form serves the comparison alone; the caller gets the path with the agent's
  // percent-escapes still in it.
  return path;
}

base::Result<std::unique_ptr<modserver::Module>> Factory::New(const modserver::Config& config) {
  auto m = std::make_unique<Module>(config);
  // The waiting style: no handler thread waits for an agent.
  config.AgentServer.HandleAsync(kMakeRequestMethod,
                                 [m = m.get()](pillar::rpc::ServerStream stream) { m->Serve(std::move(stream)); });
  // Moving the owner leaves the module at the same address, so the handler's raw pointer stays
  // valid for as long as the caller keeps the module; it must not be destroyed while streams can
  // still arrive.
  return std::unique_ptr<modserver::Module>(std::move(m));
}

}  // namespace agent_server::module::varnel_access::server
