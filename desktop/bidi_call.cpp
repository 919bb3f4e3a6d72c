#include "desktop/bidi_call.h"

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace wm::desktop {

namespace {

std::string to_bytes(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& slice : slices) {
    out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return out;
}

}  // namespace

class RawBidiCall::Reactor final
    : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  Reactor(Options options, NextRequest next_request, std::function<void()> stop_requests)
      : options_(std::move(options)),
        next_request_(std::move(next_request)),
        stop_requests_(std::move(stop_requests)) {}

  void start(const std::shared_ptr<grpc::Channel>& channel) {
    // grpc++ keeps a context's metadata in a map: it goes out sorted by key, not in this order.
    for (const auto& [key, value] : options_.metadata) context_.AddMetadata(key, value);
    grpc::GenericStub stub(channel);
    stub.PrepareBidiStreamingCall(&context_, options_.method, grpc::StubOptions(), this);
    // The writer thread starts writes and the reader's thread reads from outside the reactions:
    // each holds the call, or it could end, and be freed, between two of their operations.
    AddHold();
    AddHold();
    read_hold_ = true;
    reading_ = true;
    StartRead(&read_buffer_);
    StartCall();
    writer_ = std::thread([this] { write_requests(); });
    watchdog_ = std::thread([this] { watch_headers(); });
  }

  void finish() {
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      if (!done_) context_.TryCancel();
      // No read will be asked for any more; a pending one ends with the cancel and lets go itself.
      if (!reading_) release_reads();
    }
    stop_requests_();
    {
      std::unique_lock<std::recursive_mutex> lock(mutex_);
      changed_.wait(lock, [&] { return done_; });
    }
    writer_.join();
    watchdog_.join();
  }

  std::optional<grpc::Status> wait_open() {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    changed_.wait(lock, [&] { return headers_ != Headers::Pending || done_; });
    if (headers_ == Headers::Received) return std::nullopt;
    changed_.wait(lock, [&] { return done_; });
    return status_;
  }

  std::variant<std::string, grpc::Status> next() {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    // The caller has handled the last response: only now is the next one read.
    if (responses_.empty() && !reading_ && read_hold_) {
      reading_ = true;
      StartRead(&read_buffer_);
    }
    changed_.wait(lock, [&] { return !responses_.empty() || done_; });
    if (!responses_.empty() && !aborted_) {
      std::string out = std::move(responses_.front());
      responses_.pop_front();
      return out;
    }
    return status_;
  }

  void abort(grpc::Status status) {
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      if (done_) {
        status_ = std::move(status);
        aborted_ = true;
        return;
      }
      abort_status_ = std::move(status);
      aborted_ = true;
      context_.TryCancel();
    }
    // With no read pending, only the end of the requests lets the call finish.
    stop_requests_();
  }

  bool any_response() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return any_response_;
  }
  bool headers_empty() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return headers_metadata_empty_;
  }
  size_t responses_read() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return responses_read_;
  }

  void OnReadInitialMetadataDone(bool ok) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (headers_ == Headers::Pending) headers_ = ok ? Headers::Received : Headers::Failed;
    headers_metadata_empty_ = context_.GetServerInitialMetadata().empty();
    changed_.notify_all();
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        reading_ = false;
        release_reads();
        changed_.notify_all();
      }
      // The response side is over: the requests can stop too.
      stop_requests_();
      return;
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    reading_ = false;
    any_response_ = true;
    ++responses_read_;
    responses_.push_back(to_bytes(read_buffer_));
    changed_.notify_all();
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    writing_ = false;
    write_ok_ = ok;
    changed_.notify_all();
  }

  void OnDone(const grpc::Status& status) override {
    stop_requests_();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (abort_status_) {
      status_ = *abort_status_;
    } else if (headers_timed_out_) {
      status_ = grpc::Status(
          grpc::StatusCode::DEADLINE_EXCEEDED,
          "no response headers within " + std::to_string(options_.headers_timeout.count()) + " ms");
    } else {
      status_ = status;
    }
    done_ = true;
    changed_.notify_all();
  }

 private:
  enum class Headers { Pending, Received, Failed };

  // With mutex_ held: the response side is over, or nobody will ask for more of it.
  void release_reads() {
    if (!read_hold_) return;
    read_hold_ = false;
    RemoveHold();
  }

  void write_requests() {
    for (;;) {
      std::optional<std::string> request = next_request_();
      std::unique_lock<std::recursive_mutex> lock(mutex_);
      if (!request) {
        StartWritesDone();
        break;
      }
      write_buffer_ = grpc::ByteBuffer(std::vector<grpc::Slice>{grpc::Slice(*request)}.data(), 1);
      writing_ = true;
      StartWrite(&write_buffer_);
      changed_.wait(lock, [&] { return !writing_; });
      if (!write_ok_) break;
    }
    // Nothing takes requests any more: later sends must fail rather than wait for room.
    if (!write_ok_) stop_requests_();
    // The last touch of the call from this thread.
    RemoveHold();
  }

  void watch_headers() {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    if (changed_.wait_for(lock, options_.headers_timeout,
                          [&] { return headers_ != Headers::Pending || done_; })) {
      return;
    }
    headers_timed_out_ = true;
    context_.TryCancel();
  }

  Options options_;
  NextRequest next_request_;
  std::function<void()> stop_requests_;
  grpc::ClientContext context_;
  grpc::ByteBuffer read_buffer_;
  grpc::ByteBuffer write_buffer_;
  std::thread writer_;
  std::thread watchdog_;

  // Recursive: the library may run a reaction on the thread that starts an operation.
  mutable std::recursive_mutex mutex_;
  std::condition_variable_any changed_;
  Headers headers_ = Headers::Pending;
  bool headers_metadata_empty_ = true;
  bool headers_timed_out_ = false;
  bool writing_ = false;
  // A read is pending; reads may still be started (the reader's hold on the call).
  bool reading_ = false;
  bool read_hold_ = false;
  size_t responses_read_ = 0;
  bool write_ok_ = true;
  bool any_response_ = false;
  bool aborted_ = false;
  std::optional<grpc::Status> abort_status_;
  std::deque<std::string> responses_;
  bool done_ = false;
  grpc::Status status_;
};

RawBidiCall::RawBidiCall(const std::shared_ptr<grpc::Channel>& channel, Options options,
                         NextRequest next_request, std::function<void()> stop_requests)
    : reactor_(std::make_shared<Reactor>(std::move(options), std::move(next_request),
                                         std::move(stop_requests))) {
  reactor_->start(channel);
}

RawBidiCall::~RawBidiCall() { reactor_->finish(); }

std::optional<grpc::Status> RawBidiCall::wait_open() { return reactor_->wait_open(); }
std::variant<std::string, grpc::Status> RawBidiCall::next() { return reactor_->next(); }
void RawBidiCall::abort(grpc::Status status) { reactor_->abort(std::move(status)); }
bool RawBidiCall::any_response() const { return reactor_->any_response(); }
bool RawBidiCall::headers_empty() const { return reactor_->headers_empty(); }
size_t RawBidiCall::responses_read() const { return reactor_->responses_read(); }

}  // namespace wm::desktop
