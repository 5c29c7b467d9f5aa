#include "pillar/httpclient/curl_transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <deque>
#include <map>
#include <new>
#include <memory>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "base/cptr.h"
#include "base/mutex.h"
#include "base/probe.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "base/thread_name.h"
#include "pillar/httpclient/curl_library_internal.h"
#include "pillar/httpclient/curl_transport_internal.h"
#include "pillar/httpclient/memory_body_internal.h"

namespace pillar::httpclient {

namespace {

// Everything below runs once a transport exists, and transports exist only once libcurl is loaded.
const CurlLibrary& Curl() { return **LoadCurlLibrary(); }

void EasyCleanup(CURL* easy) { Curl().easy_cleanup(easy); }
void MultiCleanup(CURLM* multi) { Curl().multi_cleanup(multi); }
void SlistFreeAll(curl_slist* list) { Curl().slist_free_all(list); }

using CurlEasy = base::CPtr<CURL, EasyCleanup>;
using CurlMulti = base::CPtr<CURLM, MultiCleanup>;
using CurlSlist = base::CPtr<curl_slist, SlistFreeAll>;

constexpr size_t kMaxBuffered = kMaxResponseBuffered;
static_assert(kLargestCurlWrite == CURL_MAX_WRITE_SIZE);

std::atomic<size_t> response_buffer_peak{0};

// Bytes passed from the loop thread to the reader, oldest first. The storage is used in a circle and grows
// only when what is unread does not fit, so it stays about as large as the most that was unread at once,
// however far behind the reader keeps, and nothing is moved to make room.
class ByteRing {
 public:
  // Storage grows by doubling, but not past `soft_limit` unless more than that is unread.
  explicit ByteRing(size_t soft_limit) : soft_limit_(soft_limit) {}

  size_t size() const { return size_; }

  void Append(const char* data, size_t len) {
    if (len == 0) return;
    if (size_ + len > capacity_) Grow(size_ + len);
    const size_t tail = (head_ + size_) % capacity_;
    const size_t first = std::min(len, capacity_ - tail);
    std::memcpy(storage_.get() + tail, data, first);
    std::memcpy(storage_.get(), data + first, len - first);
    size_ += len;
  }

  // Moves up to `out.size()` bytes from the front into `out`; returns how many.
  size_t Take(std::span<char> out) {
    const size_t n = std::min(out.size(), size_);
    if (n == 0) return 0;
    const size_t first = std::min(n, capacity_ - head_);
    std::memcpy(out.data(), storage_.get() + head_, first);
    std::memcpy(out.data() + first, storage_.get(), n - first);
    size_ -= n;
    // Starting over at the front when empty keeps the next appends in one piece.
    head_ = size_ == 0 ? 0 : (head_ + n) % capacity_;
    return n;
  }

 private:
  void Grow(size_t need) {
    const size_t capacity = std::max(need, std::min(2 * capacity_, soft_limit_));
    auto storage = std::make_unique_for_overwrite<char[]>(capacity);
    const size_t first = std::min(size_, capacity_ - head_);
    if (size_ > 0) {
      std::memcpy(storage.get(), storage_.get() + head_, first);
      std::memcpy(storage.get() + first, storage_.get(), size_ - first);
    }
    storage_ = std::move(storage);
    capacity_ = capacity;
    head_ = 0;
    size_t seen = response_buffer_peak.load(std::memory_order_relaxed);
    while (capacity > seen && !response_buffer_peak.compare_exchange_weak(seen, capacity, std::memory_order_relaxed)) {
    }
  }

  const size_t soft_limit_;
  std::unique_ptr<char[]> storage_;
  size_t capacity_ = 0;
  size_t head_ = 0;
  size_t size_ = 0;
};

// Request body bytes read ahead of what the connection has taken.
constexpr size_t kMaxUploadBuffered = 256 * 1024;

// DNS answers and TLS sessions shared by every transfer of one transport, and connections by those of its
// event thread. Transfers that their callers drive keep their connections in their drivers instead: libcurl
// cannot share a connection cache between threads that use it at once.
class Share {
 public:
  explicit Share(bool connections) : share_(Curl().share_init()) {
    Curl().share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::Lock);
    Curl().share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    Curl().share_setopt(share_, CURLSHOPT_USERDATA, this);
    Curl().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    Curl().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (connections) Curl().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~Share() { Curl().share_cleanup(share_); }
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

class EventLoop;

// A multi handle of its own for transfers that their callers drive, one at a time; it keeps the connection
// a transfer leaves for the next one that takes it.
class CallerDriver {
 public:
  // Null when libcurl has no room for one.
  static std::shared_ptr<CallerDriver> Make() {
    CURLM* multi = Curl().multi_init();
    if (multi == nullptr) return nullptr;
    return std::shared_ptr<CallerDriver>(new CallerDriver(multi));
  }
  CURLM* multi() const { return multi_.get(); }
  // Any thread: ends the driving thread's wait on the connection.
  void Wake() const { Curl().multi_wakeup(multi_.get()); }

 private:
  explicit CallerDriver(CURLM* multi) : multi_(multi) {}
  CurlMulti multi_;
};

// The idle drivers of one transport. The last one given back is taken first, so that the fewest
// connections stay open; past `kMaxIdle` a driver given back is dropped with its connections.
class DriverPool {
 public:
  std::shared_ptr<CallerDriver> Take() {
    {
      base::MutexLock lock(&mu_);
      if (!idle_.empty()) {
        std::shared_ptr<CallerDriver> driver = std::move(idle_.back());
        idle_.pop_back();
        return driver;
      }
    }
    return CallerDriver::Make();
  }

  void Give(std::shared_ptr<CallerDriver> driver) {
    base::MutexLock lock(&mu_);
    if (idle_.size() >= kMaxIdle) return;  // it goes once the lock is released
    try {
      idle_.push_back(std::move(driver));
    } catch (const std::bad_alloc&) {
      // No room to keep it: it goes with its connection.
    }
  }

 private:
  static constexpr size_t kMaxIdle = 16;
  base::Mutex mu_;
  std::vector<std::shared_ptr<CallerDriver>> idle_ ABSL_GUARDED_BY(mu_);
};

// One request's transfer. Its easy handle and everything named "loop thread" below are used only on the
// event loop's thread; the reader of the response body, the caller waiting for the head, the producer of
// a request body read without blocking and the pump of one that blocks meet it under `mu_`.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(base::Context ctx, Request request, std::shared_ptr<const CurlTransportOptions> options,
           std::shared_ptr<Share> share)
      : ctx_(std::move(ctx)),
        request_(std::move(request)),
        options_(*options),
        options_holder_(std::move(options)),
        share_(std::move(share)) {}

  // How the request body is sent: none, from memory, read without blocking from the loop as the connection
  // takes it, or pulled from the caller's reader by a pump task.
  enum class Upload { kNone, kMemory, kPoll, kPump };
  Upload upload() const { return upload_; }
  // Before the transfer starts: a body held whole in memory is sent from there, without a pump.
  void TakeMemoryBody(std::string data) {
    upload_ = Upload::kMemory;
    memory_body_ = std::move(data);
  }
  void UsePump() { upload_ = Upload::kPump; }
  // Before the transfer starts: the body is read from the loop with `TryRead`.
  void UsePoll(EventLoop& loop) {
    upload_ = Upload::kPoll;
    loop_ = &loop;
  }
  bool CanPollRequestBody() const { return request_.body != nullptr && request_.body->CanTryRead(); }
  bool HasRequestBody() const { return request_.body != nullptr; }
  void SetDoneRegistration(base::DoneRegistration r) { done_registration_ = std::move(r); }

  // Loop thread: makes the easy handle for `events`; false (and finished) when that failed.
  bool Prepare(EventLoop& events);
  // Instead of the loop, the caller's thread drives the transfer with `driver`, which goes back to `pool`
  // when the transfer ends. False (and finished) when it could not start.
  bool StartOnCaller(std::shared_ptr<CallerDriver> driver, std::shared_ptr<DriverPool> pool);
  // Caller's thread: drives the transfer until its head arrived (true) or it ended without one (false).
  bool DriveToHead();
  // `BodyReader::Read` of a response body that its reader drives.
  base::Result<size_t> ReadDriven(const base::Context& ctx, std::span<char> buf);
  // Any thread: closes a response body that its reader drives, and ends its transfer once no thread
  // drives it.
  void CloseDriven();
  CURL* easy() const { return easy_.get(); }
  // Loop thread: the transfer is over (it has left the multi handle).
  void Finish(CURLcode code);
  // Loop thread: lifts the pauses whose cause has gone.
  void Resume();

  // Blocks until the head arrived (true) or the transfer ended without one (false).
  bool WaitForHead();
  // After `WaitForHead` returned false: why.
  base::Error Failure();
  // After `WaitForHead` returned true.
  Response TakeHead();
  // Blocks until the transfer has left the event loop.
  void WaitFinished();

  base::Result<size_t> ReadBody(const base::Context& ctx, std::span<char> buf);
  // `BodyReader::TryRead` of the response body: `ready` runs on the loop thread (bytes, the transfer's end)
  // or on the thread that closes the body.
  base::Result<std::optional<size_t>> TryReadBody(std::span<char> buf, std::function<void()> ready);
  // Marks the response body closed; the caller then asks the loop to abort the transfer, unless it had
  // ended already (true).
  bool CloseBody();
  // Moves buffered response bytes into `buf`, and has the loop read on once the reader caught up.
  size_t TakeReceivedLocked(std::span<char> buf) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // The pump task's body: reads the request body ahead into a bounded buffer for `OnRead`.
  void Pump(EventLoop& loop);

 private:
  static size_t OnHeader(char* data, size_t size, size_t n, void* self);
  static size_t HeaderLine(char* data, size_t size, size_t n, void* self);
  static size_t OnWrite(char* data, size_t size, size_t n, void* self);
  static size_t OnRead(char* data, size_t size, size_t n, void* self);
  static curl_socket_t OnOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* addr);
  static int OnPrereq(void* self, char* conn_primary_ip, char* conn_local_ip, int conn_primary_port,
                      int conn_local_port);
  static int OnDebug(CURL* easy, curl_infotype type, char* data, size_t size, void* self);
  // Adds the extra trusted certificates to the store curl filled with the usual roots.
  static CURLcode OnSslContext(CURL* easy, void* ssl_ctx, void* self);

  base::Result<CurlSlist> BuildHeaderList();
  void Setup(CURL* easy, curl_slist* headers);
  // Makes and sets up the easy handle; false (and finished) when that failed.
  bool PrepareEasy();
  // Caller's thread: drives the transfer until `until` holds (called under `mu_`), the transfer ends, the
  // response body is closed, or `wait_ctx` (when given) ends; the request's context ending aborts the
  // transfer.
  template <typename Until>
  void DriveUntil(const base::Context* wait_ctx, Until until);
  // Driving thread: the transfer ends with `code`; its driver goes back to the pool.
  void CompleteDriven(CURLcode code);
  // Loop thread: wakes the caller waiting for the head.
  void TellHead();
  // Loop thread: the request's head went out (or is about to); tells `t`.
  void HeadWritten(const ClientTrace& t);
  // Loop thread: counts `n` request body bytes as sent (0: the end).
  void Sent(size_t n);
  // Loop thread: `OnRead` for a body read without blocking.
  size_t ReadPolled(char* data, size_t room);
  // Any thread: the request body has more to give; resumes sending when it waits for that.
  void BodyReady();
  // Asks the loop to run `Resume`, once until it has run.
  void RequestResume(EventLoop& loop) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const base::Context ctx_;
  Request request_;
  const CurlTransportOptions& options_;
  const std::shared_ptr<const CurlTransportOptions> options_holder_;
  std::shared_ptr<Share> share_;
  base::DoneRegistration done_registration_;
  Upload upload_ = Upload::kNone;
  // With `Upload::kPoll`; the loop lives as long as the process.
  EventLoop* loop_ = nullptr;

  // Loop thread. Null for a transfer that its caller drives.
  EventLoop* events_ = nullptr;
  // Set before the transfer starts: the thread that waits for the transfer drives it, and whatever
  // "loop thread" says above is that thread.
  bool driven_ = false;
  std::shared_ptr<DriverPool> pool_;
  CurlEasy easy_;
  CurlSlist headers_;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  std::string memory_body_;
  size_t memory_offset_ = 0;
  bool connect_started_ = false;
  bool connect_done_ = false;
  std::string connect_network_;
  std::string connect_addr_;
  bool tls_started_ = false;
  bool tls_done_ = false;
  bool headers_written_ = false;
  bool request_written_ = false;
  bool got_first_byte_ = false;
  // Whether libcurl reports to `OnDebug`: only when the trace asks for the moments only that report shows.
  bool debug_reports_ = false;
  std::optional<base::Error> body_error_;  // a failure of the request body
  // No memory for the answer's head or body: the callback that found none ended the transfer.
  bool out_of_memory_ = false;
  int64_t body_sent_ = 0;
  // The head being read, until `head_ready_`.
  int status_code_ = 0;
  std::string status_text_;
  Header header_;

  base::Mutex mu_;
  base::CondVar changed_;
  bool head_ready_ ABSL_GUARDED_BY(mu_) = false;
  // The caller waiting for the head is told once the loop's turn that brought it is over (`OnHeader`).
  bool head_told_ ABSL_GUARDED_BY(mu_) = false;
  bool finished_ ABSL_GUARDED_BY(mu_) = false;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  std::optional<base::Error> error_ ABSL_GUARDED_BY(mu_);
  // The response body received and not yet read. At most one write arrives once `kMaxBuffered` are unread.
  ByteRing received_ ABSL_GUARDED_BY(mu_){kMaxBuffered + kLargestCurlWrite};
  // The request body read ahead by the pump and not yet sent.
  std::string upload_buffer_ ABSL_GUARDED_BY(mu_);
  size_t upload_offset_ ABSL_GUARDED_BY(mu_) = 0;
  bool upload_eof_ ABSL_GUARDED_BY(mu_) = false;
  std::optional<base::Error> upload_error_ ABSL_GUARDED_BY(mu_);
  // A body read without blocking said it has more since the last `TryRead`.
  bool body_ready_ ABSL_GUARDED_BY(mu_) = false;
  // The response body's reader waits without blocking for what `TryReadBody` found missing.
  std::function<void()> reader_ready_ ABSL_GUARDED_BY(mu_);
  // Set by the callbacks on the loop thread when they pause a direction, cleared by `Resume`.
  bool recv_paused_ ABSL_GUARDED_BY(mu_) = false;
  bool send_paused_ ABSL_GUARDED_BY(mu_) = false;
  bool resume_posted_ ABSL_GUARDED_BY(mu_) = false;
  // A driven transfer's driver, until the transfer ends; whether a thread is driving it.
  std::shared_ptr<CallerDriver> driver_ ABSL_GUARDED_BY(mu_);
  bool driving_ ABSL_GUARDED_BY(mu_) = false;
};

// The one thread that drives every transfer of the process through a libcurl multi handle. Started on
// first use and kept for the life of the process.
class EventLoop {
 public:
  // Fails when the thread cannot be made; a later call tries again.
  static base::Result<EventLoop*> Get() {
    static base::Mutex mu;
    static EventLoop* loop = nullptr;
    base::MutexLock lock(&mu);
    if (loop != nullptr) return loop;
    CURLM* multi = Curl().multi_init();
    if (multi == nullptr) return base::Fail("http: cannot start the transfer loop");
    auto* made = new EventLoop(multi);
    try {
      std::thread([made] {
        base::SetThreadName("http-client");
        made->Run();
      }).detach();
    } catch (const std::system_error& e) {
      delete made;
      return base::Fail(std::string("http: cannot start the transfer loop: ") + e.what());
    }
    loop = made;
    return loop;
  }

  // Runs `fn` on the loop's thread soon. Thread-safe; never blocks for long.
  void Post(std::move_only_function<void()> fn) {
    {
      base::MutexLock lock(&mu_);
      queue_.push_back(std::move(fn));
    }
    Curl().multi_wakeup(multi_);
  }

  // Loop thread.
  void Add(std::shared_ptr<Transfer> t) {
    if (!t->Prepare(*this)) return;
    CURL* easy = t->easy();
    if (Curl().multi_add_handle(multi_, easy) != CURLM_OK) {
      t->Finish(CURLE_OUT_OF_MEMORY);
      return;
    }
    active_.emplace(easy, std::move(t));
  }

  // Loop thread: runs `fn` once the libcurl calls of this turn of the loop are over.
  void Defer(std::function<void()> fn) { deferred_.push_back(std::move(fn)); }

  // Whether the caller is the loop's thread, which must never wait for a transfer to finish.
  bool OnLoopThread() const { return thread_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

  // Loop thread: ends the transfer now when it still runs.
  void Abort(const std::shared_ptr<Transfer>& t) { Complete(t->easy(), CURLE_ABORTED_BY_CALLBACK); }

  // Loop thread.
  void Resume(const std::shared_ptr<Transfer>& t) {
    if (t->easy() != nullptr && active_.contains(t->easy())) t->Resume();
  }

 private:
  explicit EventLoop(CURLM* multi) : multi_(multi) {}

  void Complete(CURL* easy, CURLcode code) {
    auto it = easy == nullptr ? active_.end() : active_.find(easy);
    if (it == active_.end()) return;
    std::shared_ptr<Transfer> t = std::move(it->second);
    active_.erase(it);
    Curl().multi_remove_handle(multi_, easy);
    t->Finish(code);
  }

  void Run() {
    thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    while (true) {
      std::deque<std::move_only_function<void()>> work;
      {
        base::MutexLock lock(&mu_);
        work.swap(queue_);
      }
      for (auto& fn : work) fn();
      work.clear();
      int running = 0;
      Curl().multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* msg = Curl().multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE) Complete(msg->easy_handle, msg->data.result);
      }
      for (auto& fn : std::exchange(deferred_, {})) fn();
      Curl().multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  CURLM* const multi_;
  std::atomic<std::thread::id> thread_;
  base::Mutex mu_;
  std::deque<std::move_only_function<void()>> queue_ ABSL_GUARDED_BY(mu_);
  // Loop thread.
  std::map<CURL*, std::shared_ptr<Transfer>> active_;
  std::vector<std::function<void()>> deferred_;
};

base::Result<CurlSlist> Transfer::BuildHeaderList() {
  curl_slist* list = nullptr;
  auto append = [&list](const std::string& line) {
    curl_slist* next = Curl().slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  };
  bool ok = true;
  const Header& h = request_.header;
  for (const auto& [key, values] : h.Raw()) {
    // The body's framing is libcurl's to write: a caller's own would contradict it.
    const std::string canonical = CanonicalHeaderKey(key);
    if (canonical == "Content-Length" || canonical == "Transfer-Encoding") continue;
    for (const std::string& v : values) {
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

CURLcode Transfer::OnSslContext(CURL*, void* ssl_ctx, void* self) {
  auto* t = static_cast<Transfer*>(self);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  const std::string& pem = t->options_.extra_ca_pem;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return CURLE_OUT_OF_MEMORY;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // A certificate already among the roots is no failure.
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  BIO_free(bio);
  // The loop ends on the end of the text, which OpenSSL queues as an error; leftovers would fail later checks
  // on this thread.
  ERR_clear_error();
  return CURLE_OK;
}

void Transfer::Setup(CURL* easy, curl_slist* headers) {
  Curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  Curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer_);
  Curl().easy_setopt(easy, CURLOPT_URL, request_.url.String().c_str());
  Curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  Curl().easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  Curl().easy_setopt(easy, CURLOPT_SHARE, share_->Get());
  Curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  if (options_.connect_timeout.count() > 0) {
    Curl().easy_setopt(
        easy, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(options_.connect_timeout).count()));
  }
  if (!options_.ca_file.empty()) Curl().easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file.c_str());
  if (!options_.extra_ca_pem.empty()) {
    Curl().easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Transfer::OnSslContext);
    Curl().easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
  }
  if (!options_.client_cert_file.empty()) {
    Curl().easy_setopt(easy, CURLOPT_SSLCERT, options_.client_cert_file.c_str());
    Curl().easy_setopt(easy, CURLOPT_SSLKEY, options_.client_key_file.c_str());
  }
  if (options_.insecure_skip_verify) {
    Curl().easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    Curl().easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (options_.no_connection_reuse) {
    Curl().easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    Curl().easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }
  if (!options_.unix_socket_path.empty()) {
    Curl().easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, options_.unix_socket_path.c_str());
  }
  Curl().easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  Curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  Curl().easy_setopt(easy, CURLOPT_HEADERDATA, this);
  Curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  Curl().easy_setopt(easy, CURLOPT_WRITEDATA, this);

  const std::string& method = request_.method;
  const bool has_body = request_.body != nullptr;
  if (has_body || method == "POST" || method == "PUT" || method == "PATCH") {
    Curl().easy_setopt(easy, CURLOPT_POST, 1L);
    if (has_body) {
      Curl().easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::OnRead);
      Curl().easy_setopt(easy, CURLOPT_READDATA, this);
      Curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.content_length));
    } else {
      Curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      Curl().easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    }
    if (method != "POST") Curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    Curl().easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    Curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (method != "GET") Curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  if (request_.trace != nullptr) {
    Curl().easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);
    Curl().easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    Curl().easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::OnPrereq);
    Curl().easy_setopt(easy, CURLOPT_PREREQDATA, this);
    // The debug callback is the only report of the moments the head went out and a TLS handshake began; it
    // runs only in verbose mode (with a callback set nothing is printed), where libcurl formats a message
    // at every step and hands over every chunk sent and received. A trace that asks only when the request
    // was written (the web application client's head timeout) is told just before the request goes out.
    const ClientTrace& t = *request_.trace;
    if (t.wrote_headers || t.tls_handshake_start || t.tls_handshake_done) {
      debug_reports_ = true;
      Curl().easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &Transfer::OnDebug);
      Curl().easy_setopt(easy, CURLOPT_DEBUGDATA, this);
      Curl().easy_setopt(easy, CURLOPT_VERBOSE, 1L);
    }
  }
}

bool Transfer::Prepare(EventLoop& events) {
  events_ = &events;
  return PrepareEasy();
}

bool Transfer::PrepareEasy() {
  easy_.reset(Curl().easy_init());
  if (easy_ == nullptr) {
    std::snprintf(error_buffer_, sizeof(error_buffer_), "http: cannot start a transfer");
    Finish(CURLE_OUT_OF_MEMORY);
    return false;
  }
  base::Result<CurlSlist> headers = BuildHeaderList();
  if (!headers) {
    std::snprintf(error_buffer_, sizeof(error_buffer_), "%s", headers.error().Text().c_str());
    Finish(CURLE_OUT_OF_MEMORY);
    return false;
  }
  headers_ = std::move(*headers);
  Setup(easy_.get(), headers_.get());
  if (ctx_.Done()) {
    Finish(CURLE_ABORTED_BY_CALLBACK);
    return false;
  }
  return true;
}

void Transfer::Resume() {
  int mask = 0;
  {
    base::MutexLock lock(&mu_);
    resume_posted_ = false;
    if (recv_paused_ && (closed_ || received_.size() < kMaxBuffered)) recv_paused_ = false;
    if (send_paused_ && (upload_offset_ < upload_buffer_.size() || upload_eof_ || upload_error_ || body_ready_)) {
      send_paused_ = false;
    }
    mask = (recv_paused_ ? CURLPAUSE_RECV : 0) | (send_paused_ ? CURLPAUSE_SEND : 0);
  }
  // May call the write and read callbacks at once, which take the lock.
  Curl().easy_pause(easy_.get(), mask);
}

void Transfer::RequestResume(EventLoop& loop) {
  if (resume_posted_) return;
  resume_posted_ = true;
  loop.Post([self = shared_from_this(), &loop] { loop.Resume(self); });
}

void Transfer::Finish(CURLcode code) {
  std::optional<base::Error> err;
  if (code != CURLE_OK) {
    if (auto ctx_err = ctx_.Err()) {
      err = *ctx_err;
    } else if (body_error_) {
      err = base::Wrap(*body_error_, "read request body");
    } else if (out_of_memory_) {
      err = base::Error("http: out of memory for the answer");
    } else {
      err = base::Error(error_buffer_[0] != '\0' ? std::string(error_buffer_) : Curl().easy_strerror(code));
    }
    if (const ClientTrace* t = request_.trace.get()) {
      if (connect_started_ && !connect_done_ && t->connect_done) t->connect_done(connect_network_, connect_addr_, err);
      if (tls_started_ && !tls_done_ && t->tls_handshake_done) t->tls_handshake_done(err);
      if (headers_written_ && !request_written_ && t->wrote_request) t->wrote_request(err);
    }
  }
  done_registration_.Stop();
  // Wakes a pump blocked reading the request body, and stops a producer that writes into it.
  if (request_.body != nullptr) request_.body->Close();
  std::function<void()> ready;
  {
    base::MutexLock lock(&mu_);
    finished_ = true;
    if (err) {
      error_ = std::move(err);
    } else if (!head_ready_) {
      error_ = base::Error("http: malformed response: no head");
    }
    changed_.SignalAll();
    ready = std::exchange(reader_ready_, nullptr);
  }
  if (ready) ready();
}

size_t Transfer::OnHeader(char* data, size_t size, size_t n, void* self_ptr) {
  // An exception must not cross libcurl: a head there is no memory for ends the transfer instead.
  try {
    return HeaderLine(data, size, n, self_ptr);
  } catch (const std::bad_alloc&) {
    static_cast<Transfer*>(self_ptr)->out_of_memory_ = true;
    return 0;
  }
}

size_t Transfer::HeaderLine(char* data, size_t size, size_t n, void* self_ptr) {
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
    {
      base::MutexLock lock(&self->mu_);
      self->head_ready_ = true;
    }
    // A thread that drives its own transfer looks once the turn is over. The one waiting on the loop is told
    // then too: the body that came in the same read, and often the transfer's end, are in by that time, and
    // it reads them without waiting for the loop again.
    if (self->events_ != nullptr) {
      try {
        self->events_->Defer([self = self->shared_from_this()] { self->TellHead(); });
      } catch (const std::bad_alloc&) {
        self->TellHead();
      }
    }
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
  std::function<void()> ready;
  {
    base::MutexLock lock(&self->mu_);
    if (self->closed_) return 0;  // aborts the transfer
    // Back-pressure: the connection is not read while the reader is behind; curl keeps these bytes and hands
    // them over again once resumed.
    if (self->received_.size() >= kMaxBuffered) {
      self->recv_paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    try {
      self->received_.Append(data, len);
    } catch (const std::bad_alloc&) {
      // Not thrown through libcurl: the transfer ends, and its reader is told why.
      self->out_of_memory_ = true;
      return 0;
    }
    self->changed_.SignalAll();
    ready = std::exchange(self->reader_ready_, nullptr);
  }
  // The reader goes on from this thread once the turn's writes are in: what one read of the connection
  // brought reaches it at once, without a thread being woken for it.
  if (ready && self->events_ == nullptr) {
    ready();
  } else if (ready) {
    try {
      self->events_->Defer(std::move(ready));
    } catch (const std::bad_alloc&) {
      // No room to put it off: told now, from within this callback.
      ready();
    }
  }
  return len;
}

void Transfer::TellHead() {
  base::MutexLock lock(&mu_);
  head_told_ = true;
  changed_.SignalAll();
}

void Transfer::Sent(size_t n) {
  body_sent_ += static_cast<int64_t>(n);
  const bool all_sent = n == 0 || body_sent_ == request_.content_length;
  if (all_sent && !request_written_) {
    request_written_ = true;
    if (const ClientTrace* t = request_.trace.get(); t != nullptr && t->wrote_request) t->wrote_request(std::nullopt);
  }
}

size_t Transfer::OnRead(char* data, size_t size, size_t n, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  const size_t room = size * n;
  if (self->upload_ == Upload::kMemory) {
    const size_t got = std::min(room, self->memory_body_.size() - self->memory_offset_);
    std::memcpy(data, self->memory_body_.data() + self->memory_offset_, got);
    self->memory_offset_ += got;
    self->Sent(got);
    return got;
  }
  if (self->upload_ == Upload::kPoll) return self->ReadPolled(data, room);
  size_t got = 0;
  {
    base::MutexLock lock(&self->mu_);
    if (self->upload_offset_ < self->upload_buffer_.size()) {
      got = std::min(room, self->upload_buffer_.size() - self->upload_offset_);
      std::memcpy(data, self->upload_buffer_.data() + self->upload_offset_, got);
      self->upload_offset_ += got;
      self->changed_.SignalAll();
    } else if (self->upload_error_) {
      self->body_error_ = self->upload_error_;
      return CURL_READFUNC_ABORT;
    } else if (!self->upload_eof_) {
      // Nothing to send yet: the connection goes on receiving the answer meanwhile, and the pump resumes
      // sending when bytes come.
      self->send_paused_ = true;
      return CURL_READFUNC_PAUSE;
    }
  }
  self->Sent(got);
  return got;
}

size_t Transfer::ReadPolled(char* data, size_t room) {
  while (true) {
    {
      base::MutexLock lock(&mu_);
      body_ready_ = false;
    }
    // Straight into curl's buffer: the producer is held until the connection takes its bytes, which is
    // the back-pressure, and nothing is buffered here.
    base::Result<std::optional<size_t>> got =
        request_.body->TryRead(std::span<char>(data, room), [weak = weak_from_this()] {
          if (auto self = weak.lock()) self->BodyReady();
        });
    if (!got) {
      body_error_ = got.error();
      return CURL_READFUNC_ABORT;
    }
    if (got->has_value()) {
      Sent(**got);
      return **got;
    }
    base::MutexLock lock(&mu_);
    // Ready again between the try and now: the next try finds it.
    if (body_ready_) continue;
    send_paused_ = true;
    return CURL_READFUNC_PAUSE;
  }
}

void Transfer::BodyReady() {
  base::MutexLock lock(&mu_);
  body_ready_ = true;
  if (send_paused_ && !finished_) RequestResume(*loop_);
}

void Transfer::Pump(EventLoop& loop) {
  std::vector<char> chunk(64 * 1024);
  while (true) {
    {
      base::MutexLock lock(&mu_);
      changed_.Wait(lock, [this] {
        return upload_buffer_.size() - upload_offset_ < kMaxUploadBuffered || closed_ || finished_;
      });
      if (closed_ || finished_) return;
    }
    base::Result<size_t> got = request_.body->Read(ctx_, chunk);
    base::MutexLock lock(&mu_);
    if (!got) {
      upload_error_ = got.error();
    } else if (*got == 0) {
      upload_eof_ = true;
    } else {
      if (upload_offset_ == upload_buffer_.size()) {
        upload_buffer_.clear();
        upload_offset_ = 0;
      } else if (upload_offset_ >= kMaxUploadBuffered) {
        upload_buffer_.erase(0, upload_offset_);
        upload_offset_ = 0;
      }
      upload_buffer_.append(chunk.data(), *got);
    }
    if (send_paused_ && !finished_) RequestResume(loop);
    if (!got || *got == 0) return;
  }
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
  // Without libcurl's reports, the request's head counts as written once it is about to go: the same
  // send follows at once.
  if (!self->debug_reports_ && !self->headers_written_) self->HeadWritten(*t);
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
    self->HeadWritten(*t);
  }
  return 0;
}

void Transfer::HeadWritten(const ClientTrace& t) {
  headers_written_ = true;
  if (t.wrote_headers) t.wrote_headers();
  // Without a body, the head is the whole request.
  if (request_.body == nullptr && !request_written_) {
    request_written_ = true;
    if (t.wrote_request) t.wrote_request(std::nullopt);
  }
}

bool Transfer::WaitForHead() {
  base::MutexLock lock(&mu_);
  changed_.Wait(lock, [this] { return head_told_ || finished_; });
  return head_ready_;
}

void Transfer::WaitFinished() {
  base::MutexLock lock(&mu_);
  changed_.Wait(lock, [this] { return finished_; });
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
  changed_.Wait(lock, [&] { return received_.size() > 0 || finished_ || closed_ || ctx.Done(); });
  if (closed_) return base::Fail("http: read on closed response body");
  if (received_.size() > 0) return TakeReceivedLocked(buf);
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (error_) return base::Fail(*error_);
  return size_t{0};
}

size_t Transfer::TakeReceivedLocked(std::span<char> buf) {
  const size_t n = received_.Take(buf);
  // A driven transfer's reader resumes it when it drives it next.
  if (!driven_ && recv_paused_ && !finished_ && received_.size() < kMaxBuffered / 2) {
    if (auto loop = EventLoop::Get()) RequestResume(**loop);
  }
  return n;
}

base::Result<std::optional<size_t>> Transfer::TryReadBody(std::span<char> buf, std::function<void()> ready) {
  base::MutexLock lock(&mu_);
  reader_ready_ = nullptr;
  if (closed_) return base::Fail("http: read on closed response body");
  if (buf.empty()) return std::optional<size_t>(0);
  if (received_.size() > 0) return std::optional<size_t>(TakeReceivedLocked(buf));
  if (finished_) {
    if (error_) return base::Fail(*error_);
    return std::optional<size_t>(0);
  }
  reader_ready_ = std::move(ready);
  return std::optional<size_t>();
}

bool Transfer::CloseBody() {
  std::function<void()> ready;
  bool finished;
  {
    base::MutexLock lock(&mu_);
    closed_ = true;
    finished = finished_;
    changed_.SignalAll();
    ready = std::exchange(reader_ready_, nullptr);
  }
  if (ready) ready();
  return finished;
}

bool Transfer::StartOnCaller(std::shared_ptr<CallerDriver> driver, std::shared_ptr<DriverPool> pool) {
  driven_ = true;
  pool_ = std::move(pool);
  if (!PrepareEasy()) {
    pool_->Give(std::move(driver));
    return false;
  }
  if (Curl().multi_add_handle(driver->multi(), easy_.get()) != CURLM_OK) {
    Finish(CURLE_OUT_OF_MEMORY);
    pool_->Give(std::move(driver));
    return false;
  }
  {
    base::MutexLock lock(&mu_);
    driver_ = driver;
  }
  // The context's end wakes the thread that drives, which aborts the transfer; nothing is done for it
  // while no thread drives.
  SetDoneRegistration(ctx_.OnDone([driver = std::move(driver)] { driver->Wake(); }));
  return true;
}

template <typename Until>
void Transfer::DriveUntil(const base::Context* wait_ctx, Until until) {
  std::shared_ptr<CallerDriver> driver;
  {
    base::MutexLock lock(&mu_);
    if (finished_ || closed_ || until()) return;
    driver = driver_;
    driving_ = true;
  }
  // However the driving ends, a close waiting for it goes on.
  base::ScopeGuard stop_driving([this] {
    base::MutexLock lock(&mu_);
    driving_ = false;
    changed_.SignalAll();
  });
  base::DoneRegistration wake;
  if (wait_ctx != nullptr) wake = wait_ctx->OnDone([driver] { driver->Wake(); });
  CURLM* multi = driver->multi();
  while (true) {
    bool unpause = false;
    {
      base::MutexLock lock(&mu_);
      if (finished_ || closed_ || until()) break;
      if (recv_paused_ && received_.size() < kMaxBuffered) {
        recv_paused_ = false;
        unpause = true;
      }
    }
    if (ctx_.Done()) {
      CompleteDriven(CURLE_ABORTED_BY_CALLBACK);
      break;
    }
    if (wait_ctx != nullptr && wait_ctx->Done()) break;
    // May hand over what libcurl held back at once, through the write callback.
    if (unpause) Curl().easy_pause(easy_.get(), CURLPAUSE_CONT);
    int running = 0;
    Curl().multi_perform(multi, &running);
    std::optional<CURLcode> done;
    int queued = 0;
    while (CURLMsg* msg = Curl().multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_.get()) done = msg->data.result;
    }
    if (done) {
      CompleteDriven(*done);
      break;
    }
    {
      base::MutexLock lock(&mu_);
      if (closed_ || until()) break;
    }
    Curl().multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

void Transfer::CompleteDriven(CURLcode code) {
  std::shared_ptr<CallerDriver> driver;
  {
    base::MutexLock lock(&mu_);
    driver = std::move(driver_);
  }
  if (driver == nullptr) return;
  Curl().multi_remove_handle(driver->multi(), easy_.get());
  Finish(code);
  pool_->Give(std::move(driver));
}

bool Transfer::DriveToHead() {
  DriveUntil(nullptr, [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return head_ready_; });
  base::MutexLock lock(&mu_);
  return head_ready_;
}

base::Result<size_t> Transfer::ReadDriven(const base::Context& ctx, std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  DriveUntil(&ctx, [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return received_.size() > 0; });
  base::MutexLock lock(&mu_);
  if (closed_) return base::Fail("http: read on closed response body");
  if (received_.size() > 0) return received_.Take(buf);
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (error_) return base::Fail(*error_);
  if (finished_) return size_t{0};
  return base::Fail("http: transfer stopped");
}

void Transfer::CloseDriven() {
  {
    base::MutexLock lock(&mu_);
    closed_ = true;
    changed_.SignalAll();
    if (driving_ && driver_ != nullptr) driver_->Wake();
    changed_.Wait(lock, [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return !driving_; });
    if (finished_) return;
  }
  CompleteDriven(CURLE_ABORTED_BY_CALLBACK);
}

// The response body of a transfer that its reader drives: reading it receives the answer on the reader's
// thread; closing it (or destroying it) ends the transfer.
class DrivenBody : public BodyReader {
 public:
  explicit DrivenBody(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
  ~DrivenBody() override { Close(); }

  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buf) override {
    return transfer_->ReadDriven(ctx, buf);
  }
  void Close() override {
    if (done_.exchange(true)) return;
    transfer_->CloseDriven();
  }

 private:
  std::shared_ptr<Transfer> transfer_;
  std::atomic<bool> done_{false};
};

// The response body: closing it (or destroying it) ends the transfer and the request body's pump.
class CurlBody : public BodyReader {
 public:
  CurlBody(std::shared_ptr<Transfer> transfer, EventLoop& loop, std::jthread pump)
      : transfer_(std::move(transfer)), loop_(loop), pump_(std::move(pump)) {}
  ~CurlBody() override { Close(); }

  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buf) override {
    return transfer_->ReadBody(ctx, buf);
  }
  bool CanTryRead() const override { return true; }
  base::Result<std::optional<size_t>> TryRead(std::span<char> buf, std::function<void()> ready) override {
    return transfer_->TryReadBody(buf, std::move(ready));
  }
  void Close() override {
    if (done_) return;
    done_ = true;
    // A body read to its end (or a transfer that failed) has left the loop: the loop is not woken for it.
    if (!transfer_->CloseBody()) loop_.Post([t = transfer_, &loop = loop_] { loop.Abort(t); });
    if (loop_.OnLoopThread()) {
      // A reader that goes on from the loop's callbacks: the abort runs once this callback returns, and the
      // pump, which holds the transfer, ends with it.
      if (pump_.joinable()) pump_.detach();
      return;
    }
    transfer_->WaitFinished();
    if (pump_.joinable()) pump_.join();
  }

 private:
  std::shared_ptr<Transfer> transfer_;
  EventLoop& loop_;
  std::jthread pump_;
  bool done_ = false;
};

class CurlTransport : public RoundTripperInterface {
 public:
  explicit CurlTransport(CurlTransportOptions options)
      : options_(std::make_shared<const CurlTransportOptions>(std::move(options))),
        library_(LoadCurlLibrary()),
        share_(library_ ? std::make_shared<Share>(true) : nullptr),
        caller_share_(library_ && options_->transfer_on_caller ? std::make_shared<Share>(false) : nullptr),
        drivers_(std::make_shared<DriverPool>()) {}

  base::Result<Response> RoundTrip(const base::Context& ctx, Request request) override {
    if (request.url.scheme != "http" && request.url.scheme != "https") {
      return base::Fail("unsupported protocol scheme " + base::Quote(request.url.scheme));
    }
    if (request.url.host.empty()) return base::Fail("http: no Host in request URL");
    // Anything else would let a method or a header name end the line it is on and start another request.
    if (!IsToken(request.method)) return base::Fail("net/http: invalid method " + base::Quote(request.method));
    for (const auto& [key, values] : request.header.Raw()) {
      if (!IsToken(key)) return base::Fail("net/http: invalid header field name " + base::Quote(key));
      for (const std::string& v : values) {
        if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
          return base::Fail("net/http: invalid header field value for " + base::Quote(key));
        }
      }
    }
    if (auto err = ctx.Err()) return base::Fail(*err);
    if (!library_) return base::Fail(library_.error());
    std::string memory_body;
    const bool in_memory = request.body != nullptr && TakeInMemory(*request.body, memory_body);
    if (options_->transfer_on_caller && (request.body == nullptr || in_memory)) {
      return RoundTripOnCaller(ctx, std::move(request), in_memory, std::move(memory_body));
    }
    auto loop = EventLoop::Get();
    if (!loop) return base::Fail(loop.error());
    EventLoop& events = **loop;

    auto transfer = std::make_shared<Transfer>(ctx, std::move(request), options_, share_);
    std::jthread pump;
    if (in_memory) {
      transfer->TakeMemoryBody(std::move(memory_body));
    } else if (transfer->CanPollRequestBody()) {
      transfer->UsePoll(events);
    } else if (transfer->HasRequestBody()) {
      transfer->UsePump();
      try {
        pump = std::jthread([transfer, &events] {
          base::SetThreadName("http-body-pump");
          transfer->Pump(events);
        });
      } catch (const std::system_error& e) {
        return base::Fail(std::string("http: cannot start sending the request body: ") + e.what());
      }
    }
    std::weak_ptr<Transfer> weak = transfer;
    transfer->SetDoneRegistration(ctx.OnDone([weak, &events] {
      if (auto t = weak.lock()) events.Post([t, &events] { events.Abort(t); });
    }));
    base::probe::Here("httpclient.request");
    events.Post([transfer, &events] {
      base::probe::Here("httpclient.transfer_added");
      events.Add(transfer);
    });
    if (!transfer->WaitForHead()) {
      transfer->CloseBody();
      if (pump.joinable()) pump.join();
      return base::Fail(transfer->Failure());
    }
    base::probe::Here("httpclient.answer_head");
    Response r = transfer->TakeHead();
    r.body = std::make_unique<CurlBody>(transfer, events, std::move(pump));
    return r;
  }

 private:
  base::Result<Response> RoundTripOnCaller(const base::Context& ctx, Request request, bool in_memory,
                                           std::string memory_body) {
    auto transfer = std::make_shared<Transfer>(ctx, std::move(request), options_, caller_share_);
    if (in_memory) transfer->TakeMemoryBody(std::move(memory_body));
    std::shared_ptr<CallerDriver> driver = drivers_->Take();
    if (driver == nullptr) return base::Fail("http: cannot start a transfer");
    base::probe::Here("httpclient.request");
    if (!transfer->StartOnCaller(std::move(driver), drivers_) || !transfer->DriveToHead()) {
      return base::Fail(transfer->Failure());
    }
    base::probe::Here("httpclient.answer_head");
    Response r = transfer->TakeHead();
    r.body = std::make_unique<DrivenBody>(std::move(transfer));
    return r;
  }

  // Whether the body is one held whole in memory; then `out` gets its bytes.
  static bool TakeInMemory(BodyReader& body, std::string& out) {
    auto* memory = dynamic_cast<MemoryBody*>(&body);
    if (memory == nullptr) return false;
    out = memory->TakeRest();
    return true;
  }

  std::shared_ptr<const CurlTransportOptions> options_;
  const base::Result<const CurlLibrary*> library_;
  // Null when libcurl could not be loaded.
  std::shared_ptr<Share> share_;
  // For transfers that their callers drive; null unless the options ask for those.
  std::shared_ptr<Share> caller_share_;
  std::shared_ptr<DriverPool> drivers_;
};

}  // namespace

std::shared_ptr<RoundTripperInterface> NewCurlTransport(CurlTransportOptions options) {
  return std::make_shared<CurlTransport>(std::move(options));
}

size_t TakeResponseBufferPeakForTest() { return response_buffer_peak.exchange(0, std::memory_order_relaxed); }

}  // namespace pillar::httpclient
