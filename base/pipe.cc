#include "base/pipe.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "base/mutex.h"

namespace base {

const Error kClosedPipe("io: read/write on closed pipe");

namespace pipe_internal {

struct State {
  Mutex mu;
  CondVar changed;
  // A write owns the pipe from offering its data until readers took all of it, so that writes never mix.
  bool writer_busy ABSL_GUARDED_BY(mu) = false;
  // What the current write still offers; it points into the writer's buffer, which lives while it waits.
  std::string_view offered ABSL_GUARDED_BY(mu);
  std::optional<Error> reader_error ABSL_GUARDED_BY(mu);
  std::optional<Error> writer_error ABSL_GUARDED_BY(mu);
  // The reader waiting without blocking, to be told of the next offer or close.
  std::function<void()> on_ready ABSL_GUARDED_BY(mu);

  bool Done() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return reader_error || writer_error; }

  // The error of a read once either end is closed: the writer's, unless this end was closed too.
  Error ReadCloseError() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (!reader_error && writer_error) return *writer_error;
    return kClosedPipe;
  }
  Error WriteCloseError() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (!writer_error && reader_error) return *reader_error;
    return kClosedPipe;
  }

  DoneRegistration WakeOnDone(const Context& ctx) {
    return ctx.OnDone([this] {
      MutexLock lock(&mu);
      changed.SignalAll();
    });
  }

  void CloseReader(Error err) {
    std::function<void()> ready;
    {
      MutexLock lock(&mu);
      if (!reader_error) reader_error = std::move(err);
      changed.SignalAll();
      ready = std::exchange(on_ready, nullptr);
    }
    if (ready) ready();
  }
  void CloseWriter(Error err) {
    std::function<void()> ready;
    {
      MutexLock lock(&mu);
      if (!writer_error) writer_error = std::move(err);
      changed.SignalAll();
      ready = std::exchange(on_ready, nullptr);
    }
    if (ready) ready();
  }
};

}  // namespace pipe_internal

std::pair<PipeReader, PipeWriter> NewPipe() {
  auto state = std::make_shared<pipe_internal::State>();
  return {PipeReader(state), PipeWriter(state)};
}

PipeReader::PipeReader(std::shared_ptr<pipe_internal::State> state) : state_(std::move(state)) {}
PipeReader::PipeReader(PipeReader&&) noexcept = default;
PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
  if (this != &other) {
    if (state_) Close();
    state_ = std::move(other.state_);
  }
  return *this;
}
PipeReader::~PipeReader() {
  if (state_) Close();
}

Result<size_t> PipeReader::Read(const Context& ctx, std::span<char> buf) {
  auto& s = *state_;
  // Registered before the lock is taken (its callback takes the lock) and dropped after it is released.
  DoneRegistration wake;
  if (!buf.empty()) wake = s.WakeOnDone(ctx);
  MutexLock lock(&s.mu);
  if (s.Done()) return Fail(s.ReadCloseError());
  if (buf.empty()) return 0;
  s.changed.Wait(lock, [&] { return !s.offered.empty() || s.Done() || ctx.Done(); });
  if (s.Done()) return Fail(s.ReadCloseError());
  if (s.offered.empty()) return Fail(*ctx.Err());
  size_t n = std::min(buf.size(), s.offered.size());
  std::memcpy(buf.data(), s.offered.data(), n);
  s.offered.remove_prefix(n);
  if (s.offered.empty()) s.changed.SignalAll();
  return n;
}

Result<std::optional<size_t>> PipeReader::TryRead(std::span<char> buf, std::function<void()> ready) {
  auto& s = *state_;
  MutexLock lock(&s.mu);
  if (s.Done()) return Fail(s.ReadCloseError());
  if (buf.empty()) return size_t{0};
  if (s.offered.empty()) {
    s.on_ready = std::move(ready);
    return std::nullopt;
  }
  size_t n = std::min(buf.size(), s.offered.size());
  std::memcpy(buf.data(), s.offered.data(), n);
  s.offered.remove_prefix(n);
  if (s.offered.empty()) s.changed.SignalAll();
  return n;
}

void PipeReader::Close() {
  if (state_) state_->CloseReader(kClosedPipe);
}
void PipeReader::CloseWithError(Error err) {
  if (state_) state_->CloseReader(std::move(err));
}

PipeWriter::PipeWriter(std::shared_ptr<pipe_internal::State> state) : state_(std::move(state)) {}
PipeWriter::PipeWriter(PipeWriter&&) noexcept = default;
PipeWriter& PipeWriter::operator=(PipeWriter&& other) noexcept {
  if (this != &other) {
    if (state_) Close();
    state_ = std::move(other.state_);
  }
  return *this;
}
PipeWriter::~PipeWriter() {
  if (state_) Close();
}

Result<void> PipeWriter::Write(const Context& ctx, std::string_view data) {
  auto& s = *state_;
  // Registered before the lock is taken (its callback takes the lock) and dropped after it is released.
  DoneRegistration wake;
  if (!data.empty()) wake = s.WakeOnDone(ctx);
  std::function<void()> ready;
  {
    MutexLock lock(&s.mu);
    if (s.Done()) return Fail(s.WriteCloseError());
    if (data.empty()) return Ok();
    s.changed.Wait(lock, [&] { return !s.writer_busy || s.Done() || ctx.Done(); });
    if (s.Done()) return Fail(s.WriteCloseError());
    if (ctx.Done()) return Fail(*ctx.Err());
    s.writer_busy = true;
    s.offered = data;
    s.changed.SignalAll();
    ready = std::exchange(s.on_ready, nullptr);
  }
  // Outside the lock: the reader's callback may take locks of its own. The offer stays while the lock is
  // let go, since `writer_busy` keeps other writes out.
  if (ready) ready();
  MutexLock lock(&s.mu);
  s.changed.Wait(lock, [&] { return s.offered.empty() || s.Done() || ctx.Done(); });
  bool all_taken = s.offered.empty();
  s.offered = {};
  s.writer_busy = false;
  s.changed.SignalAll();
  if (all_taken) return Ok();
  if (s.Done()) return Fail(s.WriteCloseError());
  return Fail(*ctx.Err());
}

void PipeWriter::Close() {
  if (state_) state_->CloseWriter(kEof);
}
void PipeWriter::CloseWithError(Error err) {
  if (state_) state_->CloseWriter(std::move(err));
}

}  // namespace base
