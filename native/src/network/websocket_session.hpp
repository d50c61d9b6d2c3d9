// One WebSocket connection, taken over from its HttpSession: reads a message,
// hands it to the handler, and reads the next once the handler says so; sends
// what the handler queues, one write in flight, in order. A client that lets
// more than the limit wait is closed; nobody ever waits for it.
#pragma once

#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <memory>
#include <string>

#include "network/shared_state.hpp"

namespace kelvoran::network {

class WebSocketSession final : public Peer, public std::enable_shared_from_this<WebSocketSession> {
 public:
  WebSocketSession(boost::beast::tcp_stream stream, std::shared_ptr<SharedState> state,
                   std::shared_ptr<WebSocketHandler> handler);
  ~WebSocketSession() override;

  // Answers the handshake `request`, on the connection's strand.
  void Run(boost::beast::http::request<boost::beast::http::string_body> request);

  // Any thread. The handler sends through a handle that does not keep the
  // session (and its socket) alive: the session never outlives its server.
  SendResult Send(std::string text);
  void Close() override;

 private:
  void OnAccept(const boost::system::error_code& ec);
  void DoRead();
  void OnRead(const boost::system::error_code& ec);
  // The read loop has ended: the handler hears it, once.
  void Finish(const boost::system::error_code& ec);
  void Queue(std::string text);
  void DoWrite();
  void OnWrite(const boost::system::error_code& ec);
  // No more reads or writes: a pending one ends with an error.
  void CloseNow();
  void Leave();

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  std::shared_ptr<SharedState> state_;
  std::shared_ptr<WebSocketHandler> handler_;  // dropped once it has heard the end
  boost::beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;  // the front one is being written
  bool joined_ = false;
  bool opened_ = false;
  bool finished_ = false;
  std::atomic<bool> closed_{false};
  std::atomic<bool> overflowed_{false};
  std::atomic<std::size_t> queued_bytes_{0};  // accepted by Send and not written yet
};

}  // namespace kelvoran::network
