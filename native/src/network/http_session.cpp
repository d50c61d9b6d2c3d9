#include "network/http_session.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <sstream>

#include "logger/kelvoran_logger.hpp"
#include "network/fail.hpp"
#include "network/websocket_session.hpp"

namespace kelvoran::network {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Bytes a streamed answer may have queued for a slow client before the producer
// is told that the client has gone.
constexpr std::size_t kMaxQueuedStreamBytes = 8 * 1024 * 1024;
// A file body is read and sent this much at a time.
constexpr std::size_t kFilePiece = 256 * 1024;

std::string HexSize(std::size_t n) {
  std::ostringstream out;
  out << std::hex << n;
  return out.str();
}

// base() prints the status line, the fields and the blank line that ends them, so body bytes can
// follow directly.
std::string HeadText(const http::response<http::empty_body>& head) {
  std::ostringstream out;
  out << head.base();
  return out.str();
}

// Changes A to Z only, whatever the locale; HttpRequest::Header relies on the lower-case names.
std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The producer's handle on a streamed answer. It does not keep the session
// alive: the session keeps itself while its stream is open, and a producer
// that outlives it (or its server) finds the client gone.
class StreamHandle final : public ResponseStream {
 public:
  explicit StreamHandle(std::weak_ptr<HttpSession> session) : session_(std::move(session)) {}
  // A producer that drops its handle without calling End still ends the body; otherwise the client
  // would wait on and streaming_ would keep the session alive.
  ~StreamHandle() override { End(); }

  bool Write(std::string chunk) override {
    auto s = session_.lock();
    if (!s || ended_.load() || s->Gone()) return false;
    s->StreamWrite(std::move(chunk));
    return true;
  }
  void End() override {
    // The exchange lets only the first call through, so an explicit End followed by the destructor
    // queues one end.
    if (ended_.exchange(true)) return;
    if (auto s = session_.lock(); s && !s->Stopping()) s->StreamEnd();
  }
  void After(std::chrono::milliseconds delay, std::function<void(bool)> fn) override {
    if (auto s = session_.lock()) return s->After(delay, std::move(fn));
    // With the session gone there is no strand to run on: `fn` is called at once, on the caller's
    // thread.
    fn(false);
  }

 private:
  std::weak_ptr<HttpSession> session_;
  std::atomic<bool> ended_{false};
};

}  // namespace

HttpSession::HttpSession(tcp::socket socket, std::shared_ptr<SharedState> state)
    : stream_(std::move(socket)), state_(std::move(state)) {}

HttpSession::~HttpSession() { Leave(); }

// The session must already be owned by a shared_ptr, since weak_from_this and shared_from_this are
// used here.
void HttpSession::Run() {
  if (!state_->Join(this, weak_from_this())) {
    beast::error_code ignored;
    stream_.socket().close(ignored);
    return;
  }
  joined_ = true;
  beast::error_code ec;
  const auto endpoint = stream_.socket().remote_endpoint(ec);
  if (!ec) peer_ = endpoint.address().to_string();
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Read(); });
}

void HttpSession::Close() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    self->closed_ = true;
    self->gone_ = true;
    beast::error_code ignored;
    self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    self->stream_.socket().close(ignored);
    self->streaming_.reset();
    self->awaiting_.reset();
    self->Leave();
  });
}

void HttpSession::Leave() {
  // Several paths may end a session, and the destructor comes last; joined_ makes sure that only
  // the first of them leaves the shared state.
  if (joined_) state_->Leave(this);
  joined_ = false;
}

void HttpSession::Read() {
  if (closed_) return;
  // A parser serves one message only, so each request gets a new one; buffer_ stays, as it may
  // already hold the start of the next request.
  parser_.emplace();
  parser_->body_limit(state_->options.max_body);
  parser_->header_limit(static_cast<std::uint32_t>(state_->options.max_header));
  if (state_->options.idle_timeout) {
    stream_.expires_after(*state_->options.idle_timeout);
  } else {
    stream_.expires_never();
  }
  http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->OnRead(ec);
  });
}

void HttpSession::OnRead(const boost::system::error_code& ec) {
  if (ec) {
    if (!ExpectedEnd(ec) && ec.category() == http::make_error_code(http::error::bad_target).category() &&
        state_->options.bad_request) {
      const auto kind = ec == http::error::body_limit ? RequestError::kTooLarge : RequestError::kMalformed;
      if (auto answer = state_->options.bad_request(kind)) {
        answer->keep_alive = false;
        return Answer(std::move(*answer), 11, false);
      }
    }
    Fail(ec, state_->options.failures.read);
    return Shutdown();
  }

  auto message = parser_->release();
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.version = message.version();
  request.keep_alive = message.keep_alive();
  request.websocket_upgrade = beast::websocket::is_upgrade(message);
  request.headers.reserve(std::distance(message.begin(), message.end()));
  for (const auto& field : message) {
    request.headers.emplace_back(ToLowerAscii(field.name_string()), std::string(field.value()));
  }
  request.peer = peer_;
  if (!request.websocket_upgrade) request.body = std::move(message.body());

  const unsigned version = message.version();
  const bool keep_alive = message.keep_alive();
  if (request.websocket_upgrade) upgrade_.emplace(std::move(message));
  awaiting_ = shared_from_this();
  auto pending = std::make_shared<PendingAnswer>(weak_from_this(), version, keep_alive);
  state_->handler(std::move(request), [pending](HttpResponse response) { pending->Deliver(std::move(response)); });
}

HttpSession::PendingAnswer::~PendingAnswer() {
  // Every copy of the reply is gone and none answered: the client is not left waiting.
  if (!answered_.load()) Deliver(PlainText(503, "Service Unavailable"));
}

void HttpSession::PendingAnswer::Deliver(HttpResponse response) {
  if (answered_.exchange(true)) return;
  auto self = session_.lock();
  if (!self) return;
  // An answer given within the handler runs at once (dispatch, on the strand);
  // one given later from another thread is queued onto the strand.
  asio::dispatch(self->stream_.get_executor(),
                 [self, response = std::move(response), version = version_, keep_alive = keep_alive_]() mutable {
                   self->OnAnswer(std::move(response), version, keep_alive);
                 });
}

void HttpSession::OnAnswer(HttpResponse response, unsigned version, bool request_keep_alive) {
  auto self = std::move(awaiting_);
  if (closed_) return;
  if (response.websocket && upgrade_) {
    // The connection is the WebSocket session's from here on.
    auto ws = std::make_shared<WebSocketSession>(std::move(stream_), state_, std::move(response.websocket));
    ws->Run(std::move(*upgrade_));
    upgrade_.reset();
    closed_ = true;
    return Leave();
  }
  upgrade_.reset();
  Answer(std::move(response), version, request_keep_alive);
}

void HttpSession::Answer(HttpResponse response, unsigned version, bool request_keep_alive) {
  keep_alive_ = response.keep_alive.value_or(request_keep_alive);
  http::response<http::empty_body> head{static_cast<http::status>(response.status), version};
  if (!response.content_type.empty()) head.set(http::field::content_type, response.content_type);
  // insert, unlike set, keeps repeated names such as Set-Cookie as separate fields.
  for (const auto& [name, value] : response.headers) head.insert(name, value);
  head.keep_alive(keep_alive_);
  if (response.stream) {
    head.chunked(true);
    stream_ended_ = false;
    // Between two chunks no pending operation holds the session, so it holds itself until the
    // stream ends or the connection fails. The head is queued before the producer runs, so that no
    // chunk can overtake it.
    streaming_ = shared_from_this();
    Queue(Piece::Owned(HeadText(head)));
    response.stream(std::make_shared<StreamHandle>(weak_from_this()));
    return;
  }
  // The answer is complete in itself: once the queue and the file are drained, WriteNext may go on
  // to the next request.
  stream_ended_ = true;
  if (response.file) {
    head.content_length(response.file->length);
    Queue(Piece::Owned(HeadText(head)));
    if (response.head_only || response.file->length == 0 || !response.file->in) return;
    file_left_ = response.file->length;
    // Setting file_ after Queue is early enough: the write's handler never runs inside
    // async_write, so WriteNext looks at file_ only later.
    file_ = std::move(response.file);
    return;  // the pieces follow as the head and each piece are written
  }
  const std::string_view body = response.static_body ? *response.static_body : std::string_view(response.body);
  head.content_length(body.size());
  std::string text = HeadText(head);
  if (response.head_only || body.empty()) return Queue(Piece::Owned(std::move(text)));
  if (response.static_body) {
    Queue(Piece::Owned(std::move(text)));
    return Queue(Piece::View(body));
  }
  // A small answer leaves in one piece.
  text += response.body;
  Queue(Piece::Owned(std::move(text)));
}

void HttpSession::StreamWrite(std::string chunk) {
  asio::post(stream_.get_executor(), [self = shared_from_this(), chunk = std::move(chunk)]() mutable {
    if (self->closed_ || self->stream_ended_ || chunk.empty()) return;  // an empty chunk would end the body
    // A chunk is its size in hex, a line break, the data and another line break: 26 bytes go out
    // as "1a\r\n", the bytes, "\r\n".
    self->Queue(Piece::Owned(HexSize(chunk.size()) + "\r\n" + chunk + "\r\n"));
  });
}

void HttpSession::StreamEnd() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->closed_ || self->stream_ended_) return;
    self->stream_ended_ = true;
    // The chunk of size zero ends the body. stream_ended_ is set first, so chunks posted later are
    // dropped instead of following it.
    self->Queue(Piece::Owned("0\r\n\r\n"));
  });
}

// Called from producer threads. More than 8 MiB waiting also counts as gone, even while the socket
// is still open.
bool HttpSession::Gone() const {
  return state_->Stopping() || gone_.load(std::memory_order_relaxed) || queued_bytes_.load() > kMaxQueuedStreamBytes;
}

void HttpSession::After(std::chrono::milliseconds delay, std::function<void(bool)> fn) {
  auto timer = std::make_shared<asio::steady_timer>(stream_.get_executor(), delay);
  // The handler holds the timer, whose destruction would otherwise cancel the wait. It does not
  // hold the session, which may end in the meantime.
  timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) { fn(!ec); });
}

void HttpSession::Queue(Piece piece) {
  queued_bytes_ += piece.is_view ? piece.view.size() : piece.owned.size();
  pending_.push_back(std::move(piece));
  // While a write is running the piece only waits in pending_; that write's handler calls
  // WriteNext, so two writes never overlap on the socket.
  if (!writing_) WriteNext();
}

void HttpSession::QueueFilePiece() {
  // A file of 600 KiB goes out as pieces of 256, 256 and 88 KiB. The minimum is taken in 64 bits,
  // before the cast to size_t.
  std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(file_left_, kFilePiece)), '\0');
  file_->in->read(piece.data(), static_cast<std::streamsize>(piece.size()));
  const auto got = static_cast<std::size_t>(std::max<std::streamsize>(file_->in->gcount(), 0));
  if (got < piece.size()) {
    // The head promised more than the file holds now: what there is goes out,
    // then the connection ends, so the client cannot take it for the whole.
    logger::Log().Error(state_->options.failures.write + "the file body ended " +
                        std::to_string(file_left_ - got) + " bytes early; the connection is closed");
    piece.resize(got);
    file_short_ = true;
  }
  file_left_ -= got;
  if (file_left_ == 0 || file_short_) file_.reset();
  // Nothing was read: pending_ stays empty and WriteNext goes straight to the shutdown for
  // file_short_.
  if (piece.empty()) return;
  queued_bytes_ += piece.size();
  pending_.push_back(Piece::Owned(std::move(piece)));
}

void HttpSession::WriteNext() {
  if (closed_) return;
  // The next piece is read only when the last one has been written, so a slow client never makes
  // the file pile up in memory.
  if (pending_.empty() && file_) QueueFilePiece();
  if (pending_.empty()) {
    writing_ = false;
    // Must come before the keep-alive check: the client still expects the missing bytes and would
    // take the next answer for them.
    if (file_short_) return Shutdown();
    if (stream_ended_) {
      streaming_.reset();  // the caller holds the session
      if (keep_alive_) return Read();
      return Shutdown();
    }
    return;  // a stream that goes on: wait for its next piece
  }
  writing_ = true;
  // Everything pending goes out in one write.
  sending_.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
  pending_.clear();
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(sending_.size());
  // The buffers point into sending_, which must stay unchanged until the handler clears it; new
  // pieces go to pending_ meanwhile.
  for (const Piece& p : sending_) buffers.push_back(p.is_view ? asio::buffer(p.view) : asio::buffer(p.owned));
  if (state_->options.idle_timeout) stream_.expires_after(*state_->options.idle_timeout);
  asio::async_write(stream_, buffers, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    // On success n is the size of everything in sending_, so the count again covers just what is
    // pending.
    self->queued_bytes_ -= n;
    self->sending_.clear();
    if (ec) {
      Fail(ec, self->state_->options.failures.write);
      self->gone_ = true;
      self->closed_ = true;
      beast::error_code ignored;
      self->stream_.socket().close(ignored);
      self->streaming_.reset();
      return self->Leave();
    }
    self->WriteNext();
  });
}

void HttpSession::Shutdown() {
  gone_ = true;
  closed_ = true;
  beast::error_code ignored;
  // Only the sending side is shut, so what was written can still reach the client; the socket
  // closes when the session is destroyed.
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  streaming_.reset();  // the caller holds the session
  Leave();
}

}  // namespace kelvoran::network
