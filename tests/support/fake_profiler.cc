/*
 * Decodes pprof profiles into readable samples and plays the servers that a profiling agent talks
 * to: one for OAuth tokens and instance metadata, one for the profiler API. A test queues answers,
 * each create request takes the next one or is held until there is one, and the profile that the
 * agent then sends back is kept as an upload. Queue, records and the key that tokens are checked
 * against are shared between the test and the request handlers under `mu_`; `changed_` announces
 * new answers, creates, uploads and shutdown. The agent needs a token from the first server before
 * the second accepts its calls. `CheckCpuThenContention` joins both halves by decoding what was
 * uploaded.
 */
#include "tests/support/fake_profiler.h"

#include <google/protobuf/io/coded_stream.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zlib.h>

#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/base64.h"
#include "base/cptr.h"
#include "base/url.h"

namespace testsupport {
namespace {

using nlohmann::json;
using google::protobuf::io::CodedInputStream;
using EvpPkey = base::CPtr<EVP_PKEY, EVP_PKEY_free>;
using EvpMdCtx = base::CPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using Bio = base::CPtr<BIO, BIO_free>;

// Inflates one gzip stream piece by piece until zlib reports its end. Truncated input makes no
// further progress, so the loop ends with a code other than `Z_STREAM_END` and the result is an
// error, not partial data.
base::Result<std::string> Gunzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return base::Fail("gunzip: initialise");
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  char buf[65536];
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // `avail_out` is what inflate left unused, so the difference is what this pass produced:
    // 100000 bytes of output arrive as 65536 and then 34464.
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::Fail("gunzip: corrupt data");
  return out;
}

// The fields of one message: number -> values (varints as numbers, length-delimited as bytes).
struct Fields {
  // Entries with the same field number keep the order in which they were read. The string table
  // depends on this, because its strings are referred to by position.
  std::multimap<int, uint64_t> ints;
  std::multimap<int, std::string> bytes;

  // An absent field reads as 0, which is also what protobuf means by leaving out a scalar with its
  // default value.
  uint64_t Int(int field) const {
    auto it = ints.find(field);
    return it == ints.end() ? 0 : it->second;
  }
  std::string Bytes(int field) const {
    auto it = bytes.find(field);
    return it == bytes.end() ? "" : it->second;
  }
  // A repeated scalar, packed or not.
  std::vector<uint64_t> Repeated(int field) const {
    // Unpacked values were stored as single varints and a packed run as one byte string, so both
    // maps are searched. Values in the unpacked form come first if a message mixes the two.
    std::vector<uint64_t> out;
    for (auto [it, end] = ints.equal_range(field); it != end; ++it) out.push_back(it->second);
    for (auto [it, end] = bytes.equal_range(field); it != end; ++it) {
      CodedInputStream in(reinterpret_cast<const uint8_t*>(it->second.data()), static_cast<int>(it->second.size()));
      uint64_t v = 0;
      while (in.ReadVarint64(&v)) out.push_back(v);
    }
    return out;
  }
};

// Splits one message into its fields without a schema. Nested messages stay as bytes and are read
// by another call on those bytes, which is how `DecodePprof` descends.
base::Result<Fields> ReadFields(std::string_view data) {
  CodedInputStream in(reinterpret_cast<const uint8_t*>(data.data()), static_cast<int>(data.size()));
  Fields f;
  while (uint32_t tag = in.ReadTag()) {
    // The low three bits of a tag are the wire type and the rest is the field number: tag 50 gives
    // field 6 with type 2, one string table entry.
    const int field = static_cast<int>(tag >> 3);
    switch (tag & 7) {
      case 0: {
        uint64_t v = 0;
        if (!in.ReadVarint64(&v)) return base::Fail("pprof: bad varint");
        f.ints.emplace(field, v);
        break;
      }
      case 2: {
        uint32_t size = 0;
        std::string s;
        if (!in.ReadVarint32(&size) || !in.ReadString(&s, static_cast<int>(size))) {
          return base::Fail("pprof: bad length-delimited field");
        }
        f.bytes.emplace(field, std::move(s));
        break;
      }
      // Fixed-width and group fields are refused, since the pprof messages read here consist of
      // varints and length-delimited fields.
      default:
        return base::Fail("pprof: unexpected wire type " + std::to_string(tag & 7));
    }
  }
  // `ReadTag` returns 0 at the end of the data but also for a tag it can't read. The position
  // tells the two apart, so a message broken off by a bad tag isn't taken for a complete one.
  if (!in.ConsumedEntireMessage() && in.CurrentPosition() != static_cast<int>(data.size())) {
    return base::Fail("pprof: trailing bytes");
  }
  return f;
}

// A bad index gives a visible placeholder instead of an error, so it shows up in the names that a
// test compares or prints.
std::string Text(const std::vector<std::string>& strings, uint64_t index) {
  return index < strings.size() ? strings[index] : "<bad string index>";
}

}  // namespace

// Searches the functions on the sampled stacks only; a name that merely stands in the profile's
// function table doesn't count.
bool DecodedProfile::HasFunction(std::string_view part) const {
  for (const Sample& s : samples) {
    for (const std::string& f : s.functions) {
      if (f.find(part) != std::string::npos) return true;
    }
  }
  return false;
}

// Sums value number `index` over the samples with a matching function anywhere on their stack, so
// callees' costs are included.
int64_t DecodedProfile::ValueIn(std::string_view part, size_t index) const {
  int64_t sum = 0;
  for (const Sample& s : samples) {
    for (const std::string& f : s.functions) {
      if (f.find(part) != std::string::npos) {
        if (index < s.values.size()) sum += s.values[index];
        // Each sample counts once, however many of its frames match: a recursive stack f, g, f
        // with value 10 adds 10 for f, not 20.
        break;
      }
    }
  }
  return sum;
}

// Resolves the profile's references from the bottom up: strings, then functions, locations and
// samples. Fields are collected before they are interpreted, so their order in the message doesn't
// matter. A reference to an unknown function or location is an error.
base::Result<DecodedProfile> DecodePprof(std::string_view data) {
  std::string raw(data);
  // These two bytes are the gzip magic number; data without them is decoded as a plain message.
  if (raw.size() >= 2 && static_cast<uint8_t>(raw[0]) == 0x1f && static_cast<uint8_t>(raw[1]) == 0x8b) {
    base::Result<std::string> inflated = Gunzip(raw);
    if (!inflated) return base::Fail(inflated.error());
    raw = std::move(*inflated);
  }
  base::Result<Fields> top = ReadFields(raw);
  if (!top) return base::Fail(top.error());
  std::vector<std::string> strings;
  for (auto [it, end] = top->bytes.equal_range(6); it != end; ++it) strings.push_back(it->second);
  // The pprof format reserves index 0 for the empty string, so that an unset string field, which
  // reads as 0, means no text.
  if (strings.empty() || !strings[0].empty()) return base::Fail("pprof: the string table must start with \"\"");

  DecodedProfile p;
  // Renders a type and its unit as one string, such as "cpu/nanoseconds", the form that
  // `CheckCpuThenContention` compares with.
  auto value_type = [&strings](const std::string& bytes) -> base::Result<std::string> {
    base::Result<Fields> vt = ReadFields(bytes);
    if (!vt) return base::Fail(vt.error());
    return Text(strings, vt->Int(1)) + "/" + Text(strings, vt->Int(2));
  };
  for (auto [it, end] = top->bytes.equal_range(1); it != end; ++it) {
    base::Result<std::string> vt = value_type(it->second);
    if (!vt) return base::Fail(vt.error());
    p.sample_types.push_back(*vt);
  }
  if (top->bytes.contains(11)) {
    base::Result<std::string> vt = value_type(top->Bytes(11));
    if (!vt) return base::Fail(vt.error());
    p.period_type = *vt;
  }
  p.period = static_cast<int64_t>(top->Int(12));
  p.duration_nanos = static_cast<int64_t>(top->Int(10));

  std::map<uint64_t, std::string> functions;  // function ID -> name
  for (auto [it, end] = top->bytes.equal_range(5); it != end; ++it) {
    base::Result<Fields> f = ReadFields(it->second);
    if (!f) return base::Fail(f.error());
    functions[f->Int(1)] = Text(strings, f->Int(2));
    // Keeps the name of every table entry, whether or not a sample reaches it; failure messages
    // list these names.
    p.function_names.push_back(Text(strings, f->Int(2)));
  }
  std::map<uint64_t, std::string> locations;  // location ID -> function name
  for (auto [it, end] = top->bytes.equal_range(4); it != end; ++it) {
    base::Result<Fields> loc = ReadFields(it->second);
    if (!loc) return base::Fail(loc.error());
    std::string name;
    // A location without line information keeps an empty name but is still entered in the map, so
    // a sample that refers to it isn't rejected as naming an unknown location.
    if (loc->bytes.contains(4)) {
      base::Result<Fields> line = ReadFields(loc->Bytes(4));
      if (!line) return base::Fail(line.error());
      auto fn = functions.find(line->Int(1));
      if (fn == functions.end()) return base::Fail("pprof: a line names an unknown function");
      name = fn->second;
    }
    locations[loc->Int(1)] = name;
  }
  for (auto [it, end] = top->bytes.equal_range(2); it != end; ++it) {
    base::Result<Fields> s = ReadFields(it->second);
    if (!s) return base::Fail(s.error());
    DecodedProfile::Sample sample;
    // Signed values travel as 64-bit varints, so the cast restores negative ones from their two's
    // complement bits.
    for (uint64_t v : s->Repeated(2)) sample.values.push_back(static_cast<int64_t>(v));
    // Values are matched to sample types by position, so the counts must agree for an index to
    // mean the same thing in each sample.
    if (sample.values.size() != p.sample_types.size()) return base::Fail("pprof: a sample has the wrong value count");
    for (uint64_t id : s->Repeated(1)) {
      auto loc = locations.find(id);
      if (loc == locations.end()) return base::Fail("pprof: a sample names an unknown location");
      sample.functions.push_back(loc->second);
    }
    p.samples.push_back(std::move(sample));
  }
  return p;
}

// Makes a fresh RSA key on each call and returns its private half in a service account file. The
// public half replaces the one kept before, so assertions signed with the key of an earlier file
// no longer verify. An empty `project_id` leaves that field out of the file.
std::string FakeProfilerService::ServiceAccountKeyFile(const std::string& project_id) {
  EvpPkey key(EVP_RSA_gen(2048));
  Bio priv(BIO_new(BIO_s_mem()));
  Bio pub(BIO_new(BIO_s_mem()));
  if (key == nullptr || PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1) {
    std::abort();
  }
  auto text = [](BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(n));
  };
  json file = {{"type", "service_account"},
               {"private_key_id", "0123456789abcdef"},
               {"private_key", text(priv.get())},
               {"client_email", "profiler@" + (project_id.empty() ? "example" : project_id) + ".iam.example.com"},
               {"client_id", "104729"},
               {"token_uri", TokenUri()}};
  if (!project_id.empty()) file["project_id"] = project_id;
  // Taken only after the key is generated, so that the slow part doesn't hold up request handlers.
  base::MutexLock lock(&mu_);
  public_key_pem_ = text(pub.get());
  return file.dump(2);
}

FakeProfilerService::FakeProfilerService(std::chrono::seconds token_lifetime) : token_lifetime_(token_lifetime) {
  auth_ = std::make_unique<HttpServer>([this](const HttpRequest& r, HttpResponseWriter& w) { ServeAuth(r, w); });
  service_ =
      std::make_unique<HttpServer>([this](const HttpRequest& r, HttpResponseWriter& w) { ServeService(r, w); });
}

FakeProfilerService::~FakeProfilerService() {
  {
    // The flag is set under the lock so that a held create request can't miss it between testing
    // its condition and going to sleep. That request then wakes and answers 503 instead of waiting
    // for an answer that won't come.
    base::MutexLock lock(&mu_);
    stopping_ = true;
  }
  changed_.SignalAll();
  service_.reset();
  auth_.reset();
}

// Queues one answer, used up by one create request; answers are given in the order queued. They
// can be queued before the request arrives or while it is held.
void FakeProfilerService::AnswerProfile(std::string type, std::chrono::milliseconds duration) {
  base::MutexLock lock(&mu_);
  answers_.push_back({Answer::Kind::kProfile, std::move(type), duration, 0});
  changed_.SignalAll();
}

void FakeProfilerService::AnswerBackoff(std::chrono::milliseconds delay) {
  base::MutexLock lock(&mu_);
  answers_.push_back({Answer::Kind::kBackoff, "", delay, 0});
  changed_.SignalAll();
}

void FakeProfilerService::AnswerError(int status) {
  base::MutexLock lock(&mu_);
  answers_.push_back({Answer::Kind::kError, "", {}, status});
  changed_.SignalAll();
}

std::string FakeProfilerService::Url() const { return service_->Url(); }
std::string FakeProfilerService::TokenUri() const { return auth_->Url() + "/token"; }
// Host and port without a scheme, unlike the two URLs above; metadata requests are served by the
// same server as `/token`.
std::string FakeProfilerService::MetadataHost() const { return "127.0.0.1:" + std::to_string(auth_->Port()); }

void FakeProfilerService::SetMetadataProject(std::string project) {
  base::MutexLock lock(&mu_);
  metadata_project_ = std::move(project);
}

std::vector<FakeProfilerService::Upload> FakeProfilerService::Uploads() const {
  base::MutexLock lock(&mu_);
  return uploads_;
}

std::vector<FakeProfilerService::Create> FakeProfilerService::Creates() const {
  base::MutexLock lock(&mu_);
  return creates_;
}

int FakeProfilerService::TokensIssued() const {
  base::MutexLock lock(&mu_);
  return tokens_;
}

// Waits for at least `n` uploads since construction, not `n` new ones: uploads that are already
// there count.
bool FakeProfilerService::WaitForUploads(size_t n, std::chrono::milliseconds timeout) const {
  base::MutexLock lock(&mu_);
  return changed_.WaitUntil(lock, std::chrono::steady_clock::now() + timeout, [&] { return uploads_.size() >= n; });
}

namespace {

void Reply(HttpResponseWriter& w, int status, const json& body) {
  w.SetStatus(status);
  w.SetHeader("Content-Type", "application/json; charset=UTF-8");
  (void)w.Write(body.dump());
}

// Builds the JSON error envelope of Google APIs, in which `code` repeats the HTTP status and
// `details` carries typed extras such as the retry delay.
json ErrorBody(int code, std::string_view status, std::string_view message, json details = json::array()) {
  return {{"error", {{"code", code}, {"message", message}, {"status", status}, {"details", details}}}};
}

// Checks an RS256 compact token against `public_key_pem` (any signature when empty); returns its claims.
std::optional<json> VerifiedClaims(std::string_view token, const std::string& public_key_pem) {
  size_t dot1 = token.find('.');
  size_t dot2 = token.rfind('.');
  // A compact token is header, claims and signature joined by dots. With fewer than two dots the
  // first and last positions coincide or don't exist.
  if (dot1 == std::string_view::npos || dot1 == dot2) return std::nullopt;
  std::optional<std::string> header = base::Base64UrlDecode(token.substr(0, dot1));
  std::optional<std::string> claims = base::Base64UrlDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  std::optional<std::string> sig = base::Base64UrlDecode(token.substr(dot2 + 1));
  if (!header || !claims || !sig) return std::nullopt;
  // Parsing without exceptions yields a discarded value on bad JSON, which fails the object check
  // that follows.
  json h = json::parse(*header, nullptr, false);
  if (!h.is_object() || h.value("alg", "") != "RS256") return std::nullopt;
  if (!public_key_pem.empty()) {
    Bio bio(BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
    EvpPkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    EvpMdCtx md(EVP_MD_CTX_new());
    // The signature covers the encoded header and claims with the dot between them, exactly as
    // sent, not their decoded form.
    std::string_view input = token.substr(0, dot2);
    if (key == nullptr || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                         reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
      return std::nullopt;
    }
  }
  json c = json::parse(*claims, nullptr, false);
  if (!c.is_object()) return std::nullopt;
  return c;
}

}  // namespace

// Issues tokens in two ways, for a signed assertion posted to `/token` and for a metadata request,
// and serves the project ID. Both token routes fall through to the shared reply at the end; every
// other outcome returns earlier.
void FakeProfilerService::ServeAuth(const HttpRequest& req, HttpResponseWriter& w) {
  std::string path = req.target.substr(0, req.target.find('?'));
  if (path == "/token" && req.method == "POST") {
    base::Values form = base::ParseQuery(req.body).values;
    if (form.Get("grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer") {
      return Reply(w, 400, {{"error", "unsupported_grant_type"}});
    }
    std::string public_key;
    {
      // Copied so that the signature is checked without holding the lock.
      base::MutexLock lock(&mu_);
      public_key = public_key_pem_;
    }
    std::optional<json> claims = VerifiedClaims(form.Get("assertion"), public_key);
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The assertion must be addressed to this server's own token URL, name an issuer and a scope,
    // and not have expired. A missing `exp` reads as 0 and so counts as expired.
    if (!claims || claims->value("aud", "") != TokenUri() || claims->value("iss", "").empty() ||
        claims->value("scope", "").empty() || claims->value("exp", int64_t{0}) <= now) {
      return Reply(w, 400, {{"error", "invalid_grant"}, {"error_description", "Invalid JWT Signature."}});
    }
  } else if (path == "/computeMetadata/v1/instance/service-accounts/default/token" ||
             path == "/computeMetadata/v1/project/project-id") {
    if (req.Header("Metadata-Flavor") != "Google") return Reply(w, 403, {{"error", "Missing Metadata-Flavor"}});
    if (path.ends_with("project-id")) {
      base::MutexLock lock(&mu_);
      // Without a project set, the metadata server answers as if it knew none, with 404.
      if (metadata_project_.empty()) {
        w.SetStatus(404);
        return;
      }
      w.SetHeader("Content-Type", "application/text");
      (void)w.Write(metadata_project_);
      return;
    }
  } else {
    w.SetStatus(404);
    return;
  }
  int n = 0;
  {
    base::MutexLock lock(&mu_);
    // The count goes into the token text, so successive tokens differ and a test can tell a
    // renewed one from the first.
    n = ++tokens_;
  }
  Reply(w, 200, {{"access_token", "ya29.test-token-" + std::to_string(n)},
                 {"expires_in", token_lifetime_.count()},
                 {"token_type", "Bearer"}});
}

void FakeProfilerService::ServeService(const HttpRequest& req, HttpResponseWriter& w) {
  std::string path = req.target.substr(0, req.target.find('?'));
  const std::string auth = req.Header("Authorization");
  // Only the token's prefix is compared, not its number or age. The whole header is recorded with
  // creates and uploads, so a test can check there which token was used.
  if (!auth.starts_with("Bearer ya29.test-token-")) {
    return Reply(w, 401, ErrorBody(401, "UNAUTHENTICATED", "Request had invalid authentication credentials."));
  }
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object()) return Reply(w, 400, ErrorBody(400, "INVALID_ARGUMENT", "Invalid JSON payload."));

  // POST /v2/projects/<project>/profiles
  if (req.method == "POST" && path.starts_with("/v2/projects/") && path.ends_with("/profiles")) {
    // 13 is the length of "/v2/projects/" and 9 that of "/profiles": a path of 26 characters for
    // project "demo" leaves the 4 in between.
    const std::string project = path.substr(13, path.size() - 13 - 9);
    if (!body.contains("deployment") || body["deployment"].value("projectId", "") != project ||
        body["deployment"].value("target", "").empty() || !body.contains("profileType")) {
      return Reply(w, 400, ErrorBody(400, "INVALID_ARGUMENT", "deployment and profileType are required"));
    }
    Answer answer;
    int id = 0;
    {
      base::MutexLock lock(&mu_);
      // Recorded before the wait, so a test sees a create request that is still being held.
      creates_.push_back({std::chrono::steady_clock::now(), project, req.body, auth});
      changed_.SignalAll();
      // The service holds the request until it wants a profile.
      changed_.Wait(lock, [this] { return stopping_ || !answers_.empty(); });
      // Shutdown goes before queued answers, which are then left unused.
      if (stopping_) return Reply(w, 503, ErrorBody(503, "UNAVAILABLE", "The service is shutting down."));
      // Taken and removed under the same lock as the wait, so two held requests can't get the same
      // answer; the one that finds the queue empty again waits on.
      answer = std::move(answers_.front());
      answers_.pop_front();
      id = ++next_profile_;
    }
    switch (answer.kind) {
      case Answer::Kind::kBackoff: {
        // The delay is given in seconds as protobuf's JSON form writes durations: 1500 ms becomes
        // "1.500000s".
        json retry = {{"@type", "type.googleapis.com/google.rpc.RetryInfo"},
                      {"retryDelay", std::to_string(answer.duration.count() / 1000.0) + "s"}};
        return Reply(w, 409, ErrorBody(409, "ABORTED", "Profile was not requested.", json::array({retry})));
      }
      case Answer::Kind::kError:
        return Reply(w, answer.status, ErrorBody(answer.status, "INTERNAL", "Internal error encountered."));
      case Answer::Kind::kProfile:
        return Reply(w, 200,
                     {{"name", "projects/" + project + "/profiles/" + std::to_string(id) + "a1b2c3"},
                      {"profileType", answer.type},
                      {"deployment", body["deployment"]},
                      {"duration", std::to_string(answer.duration.count() / 1000.0) + "s"},
                      {"labels", {{"instance", "test-instance"}}}});
    }
  }
  // PATCH /v2/projects/<project>/profiles/<id>
  if (req.method == "PATCH" && path.starts_with("/v2/projects/")) {
    // Dropping "/v2/" leaves the resource name, in the form that the create reply gave it; the
    // body must repeat it.
    std::string name = path.substr(4);
    if (body.value("name", "") != name || !body.contains("profileBytes")) {
      return Reply(w, 400, ErrorBody(400, "INVALID_ARGUMENT", "name and profileBytes are required"));
    }
    base::Result<std::string> bytes = base::Base64Decode(body.value("profileBytes", ""));
    if (!bytes) return Reply(w, 400, ErrorBody(400, "INVALID_ARGUMENT", "profileBytes is not base64"));
    Upload upload{.name = name,
                  .profile_type = body.value("profileType", ""),
                  .target = body.contains("deployment") ? body["deployment"].value("target", "") : "",
                  .authorization = auth,
                  .bytes = std::move(*bytes)};
    if (body.contains("deployment") && body["deployment"].contains("labels")) {
      upload.version_label = body["deployment"]["labels"].value("version", "");
    }
    // The reply is written before the upload is recorded, so once `WaitForUploads` sees the
    // upload, its reply has already been written.
    Reply(w, 200, body);
    base::MutexLock lock(&mu_);
    uploads_.push_back(std::move(upload));
    changed_.SignalAll();
    return;
  }
  Reply(w, 404, ErrorBody(404, "NOT_FOUND", "Not found."));
}

// Examines the first two uploads and ignores later ones. The CPU profile must have samples that
// reach the program's own code; for the contention profile the sample types are enough, so one
// without samples passes.
base::Result<void> CheckCpuThenContention(const std::vector<FakeProfilerService::Upload>& uploads) {
  if (uploads.size() < 2) return base::Fail(std::to_string(uploads.size()) + " profiles delivered");
  if (uploads[0].profile_type != "CPU" || uploads[1].profile_type != "CONTENTION") {
    return base::Fail("profiles of types " + uploads[0].profile_type + " and " + uploads[1].profile_type);
  }
  base::Result<DecodedProfile> cpu = DecodePprof(uploads[0].bytes);
  if (!cpu) return base::Fail(base::Wrap(cpu.error(), "CPU profile"));
  if (cpu->sample_types != std::vector<std::string>{"samples/count", "cpu/nanoseconds"}) {
    return base::Fail("CPU profile: sample types " + json(cpu->sample_types).dump());
  }
  if (cpu->samples.empty()) return base::Fail("CPU profile: no samples");
  // One match among the three namespaces is enough, since which code a short profile catches
  // varies from run to run.
  if (!cpu->HasFunction("agent_server::") && !cpu->HasFunction("pillar::") && !cpu->HasFunction("prometheus::")) {
    return base::Fail("CPU profile: no function of our own among " + json(cpu->function_names).dump());
  }
  base::Result<DecodedProfile> contention = DecodePprof(uploads[1].bytes);
  if (!contention) return base::Fail(base::Wrap(contention.error(), "contention profile"));
  if (contention->sample_types != std::vector<std::string>{"contentions/count", "delay/nanoseconds"}) {
    return base::Fail("contention profile: sample types " + json(contention->sample_types).dump());
  }
  return base::Ok();
}

}  // namespace testsupport
