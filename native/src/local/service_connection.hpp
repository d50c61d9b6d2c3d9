// One page's connection to the local service: the dispatcher's way to answer
// it, and the handler that the network server feeds its messages to. A message
// is answered before the next one is read, so a connection's answers keep the
// order of its requests; the ones that may wait are answered on the request pool.
#pragma once

#include <memory>
#include <string>

#include "core/task_pool.hpp"
#include "local/action_dispatcher.hpp"
#include "network/websocket_connection.hpp"

namespace kelvoran::local {

class ServiceConnection final : public WsConnection,
                                public network::WebSocketHandler,
                                public std::enable_shared_from_this<ServiceConnection> {
 public:
  ServiceConnection(std::shared_ptr<ActionDispatcher> dispatcher, std::shared_ptr<TaskPool> requests);

  // Any thread: queues one message; never waits for the client.
  Status WriteText(const std::string& text) override;

  void OnOpen(std::shared_ptr<network::WebSocketConnection> connection) override;
  void OnMessage(std::string message, std::function<void()> read_next) override;
  // The sessions this connection started are stopped.
  void OnClose(const network::CloseReason& reason) override;

 private:
  std::shared_ptr<ActionDispatcher> dispatcher_;
  std::shared_ptr<TaskPool> requests_;
  std::shared_ptr<network::WebSocketConnection> socket_;  // set before the first message, then kept
};

}  // namespace kelvoran::local
