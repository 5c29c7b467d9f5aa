#include "pillar/httpclient/curl_transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "base/cptr.h"
#include "base/mutex.h"
#include "base/strings.h"

namespace pillar::httpclient {

namespace {

using CurlEasy = base::CPtr<CURL, curl_easy_cleanup>;
using CurlMulti = base::CPtr<CURLM, curl_multi_cleanup>;
using CurlSlist = base::CPtr<curl_slist, curl_slist_free_all>;

// Response bytes held for the reader before the transfer waits for it to catch up.
constexpr size_t kMaxBuffered = 256 * 1024;

void GlobalInit() {
  // libcurl 7.88 is built thread-safe, so this may run after other threads have started.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Connections, DNS answers and TLS sessions shared by every transfer of one transport.
class Share {
 public:
  Share() : share_(curl_share_init()) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~Share() { curl_share_cleanup(share_); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  CURLSH* Get() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->locks_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->locks_[Index(data)].unlock();
  }
  static size_t Index(curl_lock_data data) {
    auto i = static_cast<size_t>(data);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }

  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The state of one transfer, shared by its transfer task and the response body.
class Transfer {
 public:
  Transfer(base::Context ctx, Request request, std::shared_ptr<const CurlTransportOptions> options,
           std::shared_ptr<Share> share)
      : ctx_(std::move(ctx)),
        request_(std::move(request)),
        options_(*options),
        options_holder_(std::move(options)),
        share_(std::move(share)) {}

  // The transfer task's body.
  void Run();

  // Blocks until the head arrived (true) or the transfer ended without one (false).
  bool WaitForHead();
  // After `WaitForHead` returned false: why.
  base::Error Failure();
  // After `WaitForHead` returned true.
  Response TakeHead();

  base::Result<size_t> ReadBody(const base::Context& ctx, std::span<char> buf);
  void CloseBody();

 private:
  static size_t OnHeader(char* data, size_t size, size_t n, void* self);
  static size_t OnWrite(char* data, size_t size, size_t n, void* self);
  static size_t OnRead(char* data, size_t size, size_t n, void* self);
  static curl_socket_t OnOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* addr);
  static int OnPrereq(void* self, char* conn_primary_ip, char* conn_local_ip, int conn_primary_port,
                      int conn_local_port);
  static int OnDebug(CURL* easy, curl_infotype type, char* data, size_t size, void* self);

  base::Result<CurlSlist> BuildHeaderList();
  void Setup(CURL* easy, curl_slist* headers);
  void Finish(CURLcode code);
  void WakeTransfer();

  const base::Context ctx_;
  Request request_;
  const CurlTransportOptions& options_;
  const std::shared_ptr<const CurlTransportOptions> options_holder_;
  std::shared_ptr<Share> share_;
  char error_buffer_[CURL_ERROR_SIZE] = {};

  // The multi handle while the transfer runs, for `WakeTransfer` on other threads; `wake_mu_` keeps it
  // from being cleaned up while one of them wakes it.
  base::Mutex wake_mu_;
  CURLM* multi_ ABSL_GUARDED_BY(wake_mu_) = nullptr;
  std::atomic<bool> stop_{false};

  // Tracing state, touched only by the transfer task.
  bool connect_started_ = false;
  bool connect_done_ = false;
  std::string connect_network_;
  std::string connect_addr_;
  bool tls_started_ = false;
  bool tls_done_ = false;
  bool headers_written_ = false;
  bool request_written_ = false;
  bool got_first_byte_ = false;
  std::optional<base::Error> body_error_;  // a failure of the request body
  int64_t body_sent_ = 0;

  // The head being read, touched only by the transfer task until `head_ready_`.
  int status_code_ = 0;
  std::string status_text_;
  Header header_;

  base::Mutex mu_;
  base::CondVar changed_;
  bool head_ready_ ABSL_GUARDED_BY(mu_) = false;
  bool finished_ ABSL_GUARDED_BY(mu_) = false;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  std::optional<base::Error> error_ ABSL_GUARDED_BY(mu_);
  std::string buffer_ ABSL_GUARDED_BY(mu_);
  size_t offset_ ABSL_GUARDED_BY(mu_) = 0;
};

void Transfer::WakeTransfer() {
  {
    base::MutexLock lock(&mu_);
    stop_ = true;
  }
  changed_.SignalAll();
  base::MutexLock lock(&wake_mu_);
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
}

base::Result<CurlSlist> Transfer::BuildHeaderList() {
  curl_slist* list = nullptr;
  auto append = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  };
  bool ok = true;
  const Header& h = request_.header;
  for (const auto& [key, values] : h.Raw()) {
    if (key == "Content-Length" || key == "Transfer-Encoding") continue;  // curl writes these itself
    for (const std::string& v : values) {
      if (v.find_first_of("\r\n") != std::string::npos) {
        curl_slist_free_all(list);
        return base::Fail("invalid header field value for " + key);
      }
      // "Name;" is how curl is told to send a header with an empty value.
      ok = ok && append(v.empty() ? key + ";" : key + ": " + v);
    }
  }
  // Turn off headers curl would add on its own: the caller's header is what is sent.
  if (!h.Has("Accept")) ok = ok && append("Accept:");
  if (!h.Has("Content-Type")) ok = ok && append("Content-Type:");
  ok = ok && append("Expect:");
  if (!h.Has("User-Agent") && !options_.user_agent.empty()) ok = ok && append("User-Agent: " + options_.user_agent);
  CurlSlist owned(list);
  if (!ok) return base::Fail("out of memory");
  return owned;
}

void Transfer::Setup(CURL* easy, curl_slist* headers) {
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer_);
  curl_easy_setopt(easy, CURLOPT_URL, request_.url.String().c_str());
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_SHARE, share_->Get());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  if (options_.connect_timeout.count() > 0) {
    curl_easy_setopt(
        easy, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(options_.connect_timeout).count()));
  }
  if (!options_.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file.c_str());
  if (!options_.unix_socket_path.empty()) {
    curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, options_.unix_socket_path.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);

  const std::string& method = request_.method;
  const bool has_body = request_.body != nullptr;
  if (has_body || method == "POST" || method == "PUT" || method == "PATCH") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    if (has_body) {
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::OnRead);
      curl_easy_setopt(easy, CURLOPT_READDATA, this);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.content_length));
    } else {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    }
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  if (request_.trace != nullptr) {
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::OnPrereq);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
    // The debug callback is the only report of the moment the head went out; it runs only in verbose
    // mode, and with a callback set nothing is printed.
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &Transfer::OnDebug);
    curl_easy_setopt(easy, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
  }
}

void Transfer::Run() {
  CurlEasy easy(curl_easy_init());
  CurlMulti multi(curl_multi_init());
  if (easy == nullptr || multi == nullptr) {
    base::MutexLock lock(&mu_);
    finished_ = true;
    error_ = base::Error("http: cannot start a transfer");
    changed_.SignalAll();
    return;
  }
  base::Result<CurlSlist> headers = BuildHeaderList();
  if (!headers) {
    base::MutexLock lock(&mu_);
    finished_ = true;
    error_ = headers.error();
    changed_.SignalAll();
    return;
  }
  Setup(easy.get(), headers->get());
  {
    base::MutexLock lock(&wake_mu_);
    multi_ = multi.get();
  }
  CURLcode result = CURLE_OK;
  {
    // Declared after `multi` is set and destroyed before it is cleaned up: the callback wakes the poll.
    base::DoneRegistration on_done = ctx_.OnDone([this] { WakeTransfer(); });
    curl_multi_add_handle(multi.get(), easy.get());
    while (true) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi.get(), &running);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        std::snprintf(error_buffer_, sizeof(error_buffer_), "%s", curl_multi_strerror(mc));
        break;
      }
      int queued = 0;
      bool done = false;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          done = true;
        }
      }
      if (done || running == 0) break;
      if (stop_) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
    on_done.Stop();
    base::MutexLock lock(&wake_mu_);
    multi_ = nullptr;
    curl_multi_remove_handle(multi.get(), easy.get());
  }
  if (request_.body != nullptr) request_.body->Close();
  Finish(result);
}

void Transfer::Finish(CURLcode code) {
  std::optional<base::Error> err;
  if (code != CURLE_OK) {
    if (auto ctx_err = ctx_.Err()) {
      err = *ctx_err;
    } else if (body_error_) {
      err = base::Wrap(*body_error_, "read request body");
    } else {
      err = base::Error(error_buffer_[0] != '\0' ? std::string(error_buffer_) : curl_easy_strerror(code));
    }
    if (const ClientTrace* t = request_.trace.get()) {
      if (connect_started_ && !connect_done_ && t->connect_done) t->connect_done(connect_network_, connect_addr_, err);
      if (tls_started_ && !tls_done_ && t->tls_handshake_done) t->tls_handshake_done(err);
      if (headers_written_ && !request_written_ && t->wrote_request) t->wrote_request(err);
    }
  }
  base::MutexLock lock(&mu_);
  finished_ = true;
  if (err) {
    error_ = std::move(err);
  } else if (!head_ready_) {
    error_ = base::Error("http: malformed response: no head");
  }
  changed_.SignalAll();
}

size_t Transfer::OnHeader(char* data, size_t size, size_t n, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  const size_t len = size * n;
  std::string_view line(data, len);
  {
    base::MutexLock lock(&self->mu_);
    if (self->head_ready_) return len;  // trailers
  }
  if (!self->got_first_byte_) {
    self->got_first_byte_ = true;
    if (const ClientTrace* t = self->request_.trace.get(); t != nullptr && t->got_first_response_byte) {
      t->got_first_response_byte();
    }
  }
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK": a new head (an interim 1xx answer may come first).
    std::string_view rest = Trim(line);
    size_t sp = rest.find(' ');
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    int code = 0;
    std::from_chars(rest.data(), rest.data() + std::min<size_t>(rest.size(), 3), code);
    self->status_code_ = code;
    self->status_text_ = rest.size() > 4 ? std::string(Trim(rest.substr(4))) : std::string();
    if (self->status_text_.empty()) self->status_text_ = std::string(StatusText(code));
    self->header_ = Header();
    return len;
  }
  if (Trim(line).empty()) {
    if (self->status_code_ >= 100 && self->status_code_ < 200 && self->status_code_ != 101) return len;
    base::MutexLock lock(&self->mu_);
    self->head_ready_ = true;
    self->changed_.SignalAll();
    return len;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    self->header_.Add(Trim(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
  }
  return len;
}

size_t Transfer::OnWrite(char* data, size_t size, size_t n, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  const size_t len = size * n;
  base::MutexLock lock(&self->mu_);
  // Back-pressure: the transfer task waits while the reader is behind.
  self->changed_.Wait(
      lock, [self] { return self->buffer_.size() - self->offset_ < kMaxBuffered || self->closed_ || self->stop_; });
  if (self->closed_ || self->stop_) return 0;  // aborts the transfer
  if (self->offset_ > 0 && self->offset_ == self->buffer_.size()) {
    self->buffer_.clear();
    self->offset_ = 0;
  }
  self->buffer_.append(data, len);
  self->changed_.SignalAll();
  return len;
}

size_t Transfer::OnRead(char* data, size_t size, size_t n, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  base::Result<size_t> got = self->request_.body->Read(self->ctx_, std::span<char>(data, size * n));
  if (!got) {
    self->body_error_ = got.error();
    return CURL_READFUNC_ABORT;
  }
  self->body_sent_ += static_cast<int64_t>(*got);
  const bool all_sent = *got == 0 || self->body_sent_ == self->request_.content_length;
  if (all_sent && !self->request_written_) {
    self->request_written_ = true;
    if (const ClientTrace* t = self->request_.trace.get(); t != nullptr && t->wrote_request) {
      t->wrote_request(std::nullopt);
    }
  }
  return *got;
}

curl_socket_t Transfer::OnOpenSocket(void* self_ptr, curlsocktype, curl_sockaddr* addr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  std::string text;
  std::string network = "tcp";
  char ip[INET6_ADDRSTRLEN] = {};
  if (addr->family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr->addr);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof(ip));
    text = std::string(ip) + ":" + std::to_string(ntohs(in->sin_port));
  } else if (addr->family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof(ip));
    text = "[" + std::string(ip) + "]:" + std::to_string(ntohs(in6->sin6_port));
  } else if (addr->family == AF_UNIX) {
    network = "unix";
    text = reinterpret_cast<const sockaddr_un*>(&addr->addr)->sun_path;
  }
  self->connect_started_ = true;
  self->connect_done_ = false;
  self->connect_network_ = network;
  self->connect_addr_ = text;
  if (const ClientTrace* t = self->request_.trace.get(); t->connect_start) t->connect_start(network, text);
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

int Transfer::OnPrereq(void* self_ptr, char*, char*, int, int) {
  auto* self = static_cast<Transfer*>(self_ptr);
  const ClientTrace* t = self->request_.trace.get();
  if (self->connect_started_ && !self->connect_done_) {
    self->connect_done_ = true;
    if (t->connect_done) t->connect_done(self->connect_network_, self->connect_addr_, std::nullopt);
  }
  if (self->tls_started_ && !self->tls_done_) {
    self->tls_done_ = true;
    if (t->tls_handshake_done) t->tls_handshake_done(std::nullopt);
  }
  return CURL_PREREQFUNC_OK;
}

int Transfer::OnDebug(CURL*, curl_infotype type, char*, size_t, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  const ClientTrace* t = self->request_.trace.get();
  if (type == CURLINFO_SSL_DATA_OUT && !self->tls_started_ && !self->headers_written_) {
    if (self->connect_started_ && !self->connect_done_) {
      self->connect_done_ = true;
      if (t->connect_done) t->connect_done(self->connect_network_, self->connect_addr_, std::nullopt);
    }
    self->tls_started_ = true;
    if (t->tls_handshake_start) t->tls_handshake_start();
  } else if (type == CURLINFO_HEADER_OUT && !self->headers_written_) {
    self->headers_written_ = true;
    if (t->wrote_headers) t->wrote_headers();
    if (self->request_.body == nullptr && !self->request_written_) {
      self->request_written_ = true;
      if (t->wrote_request) t->wrote_request(std::nullopt);
    }
  }
  return 0;
}

bool Transfer::WaitForHead() {
  base::MutexLock lock(&mu_);
  changed_.Wait(lock, [this] { return head_ready_ || finished_; });
  return head_ready_;
}

base::Error Transfer::Failure() {
  base::MutexLock lock(&mu_);
  return error_.value_or(base::Error("http: transfer failed"));
}

Response Transfer::TakeHead() {
  Response r;
  r.status_code = status_code_;
  r.status_text = std::move(status_text_);
  r.header = std::move(header_);
  const std::string cl = r.header.Get("Content-Length");
  int64_t n = -1;
  if (!cl.empty() && std::from_chars(cl.data(), cl.data() + cl.size(), n).ec == std::errc() && n >= 0) {
    r.content_length = n;
  }
  if (request_.method == "HEAD" || r.status_code == 204 || r.status_code == 304) r.content_length = 0;
  return r;
}

base::Result<size_t> Transfer::ReadBody(const base::Context& ctx, std::span<char> buf) {
  base::DoneRegistration wake = ctx.OnDone([this] {
    base::MutexLock lock(&mu_);
    changed_.SignalAll();
  });
  base::MutexLock lock(&mu_);
  changed_.Wait(lock, [&] { return offset_ < buffer_.size() || finished_ || closed_ || ctx.Done(); });
  if (closed_) return base::Fail("http: read on closed response body");
  if (offset_ < buffer_.size()) {
    size_t n = std::min(buf.size(), buffer_.size() - offset_);
    std::memcpy(buf.data(), buffer_.data() + offset_, n);
    offset_ += n;
    changed_.SignalAll();
    return n;
  }
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (error_) return base::Fail(*error_);
  return size_t{0};
}

void Transfer::CloseBody() {
  {
    base::MutexLock lock(&mu_);
    closed_ = true;
  }
  WakeTransfer();
}

// The response body: owns the transfer task, which ends when the body is read to its end or closed.
class CurlBody : public BodyReader {
 public:
  CurlBody(std::shared_ptr<Transfer> transfer, std::jthread task)
      : transfer_(std::move(transfer)), task_(std::move(task)) {}
  ~CurlBody() override { Close(); }

  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buf) override {
    return transfer_->ReadBody(ctx, buf);
  }
  void Close() override {
    transfer_->CloseBody();
    if (task_.joinable()) task_.join();
  }

 private:
  std::shared_ptr<Transfer> transfer_;
  std::jthread task_;
};

class CurlTransport : public RoundTripperInterface {
 public:
  explicit CurlTransport(CurlTransportOptions options)
      : options_(std::make_shared<const CurlTransportOptions>(std::move(options))), share_(std::make_shared<Share>()) {}

  base::Result<Response> RoundTrip(const base::Context& ctx, Request request) override {
    if (request.url.scheme != "http" && request.url.scheme != "https") {
      return base::Fail("unsupported protocol scheme " + base::Quote(request.url.scheme));
    }
    if (request.url.host.empty()) return base::Fail("http: no Host in request URL");
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto transfer = std::make_shared<Transfer>(ctx, std::move(request), options_, share_);
    std::jthread task([transfer] { transfer->Run(); });
    if (!transfer->WaitForHead()) {
      task.join();
      return base::Fail(transfer->Failure());
    }
    Response r = transfer->TakeHead();
    r.body = std::make_unique<CurlBody>(transfer, std::move(task));
    return r;
  }

 private:
  std::shared_ptr<const CurlTransportOptions> options_;
  std::shared_ptr<Share> share_;
};

}  // namespace

std::shared_ptr<RoundTripperInterface> NewCurlTransport(CurlTransportOptions options) {
  GlobalInit();
  return std::make_shared<CurlTransport>(std::move(options));
}

}  // namespace pillar::httpclient
