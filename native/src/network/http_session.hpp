// One HTTP connection: reads a request, has the handler answer it, writes the
// answer (whole, or streamed with chunked transfer), and reads the next while
// the connection is kept alive. A WebSocket handshake that the handler accepts
// turns the connection into a WebSocketSession.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "network/shared_state.hpp"

namespace kelvoran::network {

class HttpSession final : public Peer, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<SharedState> state);
  ~HttpSession() override;

  void Run();
  void Close() override;

  // The streamed body's side, from any thread.
  void StreamWrite(std::string chunk);
  void StreamEnd();
  bool Gone() const;
  bool Stopping() const { return state_->Stopping(); }
  void After(std::chrono::milliseconds delay, std::function<void(bool)> fn);

 private:
  // A piece of output: owned bytes, or bytes that outlive the server.
  struct Piece {
    static Piece Owned(std::string bytes) { return Piece{std::move(bytes), {}, false}; }
    static Piece View(std::string_view bytes) { return Piece{{}, bytes, true}; }
    std::string owned;
    std::string_view view;
    bool is_view = false;
  };

  // The reply handed to the handler, shared by its copies; answers 503 when the
  // last copy goes without an answer.
  class PendingAnswer {
   public:
    PendingAnswer(std::weak_ptr<HttpSession> session, unsigned version, bool keep_alive)
        : session_(std::move(session)), version_(version), keep_alive_(keep_alive) {}
    ~PendingAnswer();
    void Deliver(HttpResponse response);

   private:
    std::weak_ptr<HttpSession> session_;
    unsigned version_;
    bool keep_alive_;
    std::atomic<bool> answered_{false};
  };

  void Read();
  void OnRead(const boost::system::error_code& ec);
  // The handler's answer, on the strand.
  void OnAnswer(HttpResponse response, unsigned version, bool request_keep_alive);
  void Answer(HttpResponse response, unsigned version, bool request_keep_alive);
  void Queue(Piece piece);
  void WriteNext();
  // Adds the file body's next piece to what is pending.
  void QueueFilePiece();
  // The connection ends after what was sent: no more reads or writes.
  void Shutdown();
  void Leave();

  boost::beast::tcp_stream stream_;
  std::shared_ptr<SharedState> state_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::string peer_;
  std::deque<Piece> pending_;
  std::vector<Piece> sending_;
  std::shared_ptr<HttpSession> streaming_;  // the session itself, while a streamed answer is open
  std::shared_ptr<HttpSession> awaiting_;   // the session itself, while the handler makes its answer
  // A WebSocket handshake waiting for the handler's answer.
  std::optional<boost::beast::http::request<boost::beast::http::string_body>> upgrade_;
  std::optional<FileBody> file_;            // a file body not yet all read
  std::uint64_t file_left_ = 0;
  bool file_short_ = false;  // the file ended before its announced length
  bool joined_ = false;
  bool keep_alive_ = false;
  bool stream_ended_ = true;
  bool writing_ = false;
  bool closed_ = false;
  std::atomic<bool> gone_{false};
  std::atomic<std::size_t> queued_bytes_{0};
};

}  // namespace kelvoran::network
