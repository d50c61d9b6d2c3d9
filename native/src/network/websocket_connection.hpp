// A WebSocket connection as its user sees it: text messages in, text messages
// out, and an end. Nothing here needs Beast or Asio.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace kelvoran::network {

enum class SendResult {
  kQueued,
  kClosed,          // the connection has ended, or is ending
  kTooMuchWaiting,  // the client does not read: the connection is being closed
};

// The sending side, safe from any thread. Nothing that sends ever waits for the
// client: messages are queued (up to the server's limit) and leave in order,
// one write at a time.
class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;
  virtual SendResult Send(std::string text) = 0;
  // Ends the connection without a closing handshake; the handler's OnClose follows.
  virtual void Close() = 0;
};

struct CloseReason {
  bool failed = false;  // an unexpected error, logged already
  std::string message;  // the error's text
};

// What serves one connection. Called on the connection's strand, one call at a time.
class WebSocketHandler {
 public:
  virtual ~WebSocketHandler() = default;
  // The handshake is done. The connection takes messages until OnClose.
  virtual void OnOpen(std::shared_ptr<WebSocketConnection> connection) = 0;
  // One whole message. The next one is read once `read_next` has been called
  // (from any thread): a handler that answers later keeps the answers in order.
  virtual void OnMessage(std::string message, std::function<void()> read_next) = 0;
  // The connection has ended (after OnOpen only); the server drops the handler after this.
  virtual void OnClose(const CloseReason& reason) = 0;
};

}  // namespace kelvoran::network
