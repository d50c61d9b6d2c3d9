/*
 * Passes a connection's incoming messages to the dispatcher and sends text back through its
 * socket. Each branch of OnMessage ends in one read_next call, made inline or by the pool task,
 * and that call paces the reading. Pool tasks hold a shared_ptr to the connection, so it outlives
 * them.
 */
#include "local/service_connection.hpp"

#include "logger/kelvoran_logger.hpp"

namespace kelvoran::local {
using logger::Log;

ServiceConnection::ServiceConnection(std::shared_ptr<ActionDispatcher> dispatcher, std::shared_ptr<TaskPool> requests)
    : dispatcher_(std::move(dispatcher)), requests_(std::move(requests)) {}

Status ServiceConnection::WriteText(const std::string& text) {
  // Before OnOpen has set the socket, a write fails just as it does on a closed one.
  switch (socket_ ? socket_->Send(text) : network::SendResult::kClosed) {
    case network::SendResult::kQueued: return {};
    case network::SendResult::kTooMuchWaiting: return Error("websocket: the client does not read its messages");
    case network::SendResult::kClosed: break;
  }
  return Error("websocket: close sent");
}

void ServiceConnection::OnOpen(std::shared_ptr<network::WebSocketConnection> connection) {
  socket_ = std::move(connection);
}

void ServiceConnection::OnMessage(std::string message, std::function<void()> read_next) {
  auto self = shared_from_this();
  auto accepted = dispatcher_->Accept(self, message);
  if (!accepted) return read_next();
  if (!ActionDispatcher::MayWait(accepted->request)) {
    dispatcher_->Process(self, *accepted);  // answers at once
    return read_next();
  }
  // The pool answers the request; only then is the next message read.
  const bool posted = requests_->Post([self, a = std::move(*accepted), read_next] {
    self->dispatcher_->Process(self, a);
    read_next();
  });
  if (!posted) {  // the service is stopping
    // The refused task will never run its own read_next, so it is called here after closing.
    socket_->Close();
    read_next();
  }
}

void ServiceConnection::OnClose(const network::CloseReason& reason) {
  if (!reason.failed) Log().Info("WebSocket connection closed: " + reason.message);
  auto self = shared_from_this();
  if (!requests_->Post([self] { self->dispatcher_->ConnectionClosed(self.get()); })) {
    // With the pool refusing work, the dispatcher is told on this thread, so the cleanup is not
    // lost.
    dispatcher_->ConnectionClosed(this);
  }
}

}  // namespace kelvoran::local
