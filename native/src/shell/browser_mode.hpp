// Browser mode: the page and the bridge served on 127.0.0.1 for a browser tab.
// Assets over plain HTTP; the bridge over a WebSocket at /bridge that demands
// the per-run secret (?key=…) and refuses other origins.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"

namespace kelvoran::shell {

class BrowserModeServer {
 public:
  // `on_page_connected` runs (on a server thread) each time a page's bridge connects.
  BrowserModeServer(const AssetSource& assets, Bridge& bridge, std::function<void()> on_page_connected);
  ~BrowserModeServer();
  BrowserModeServer(const BrowserModeServer&) = delete;
  BrowserModeServer& operator=(const BrowserModeServer&) = delete;

  // The page's origin is http://127.0.0.1:<port>: the same port from one start to
  // the next keeps the page's local storage. The first free one of this range is taken.
  static constexpr unsigned short kFirstPort = 12920, kLastPort = 12929;

  // Listens on the first free port of [first_port, last_port] of 127.0.0.1 (port 0:
  // any free one) and serves on a thread of its own.
  Status Start(unsigned short first_port = kFirstPort, unsigned short last_port = kLastPort);
  void Stop();

  unsigned short Port() const;
  const std::string& Secret() const;
  // http://127.0.0.1:<port>/?key=<secret>
  std::string PageAddress() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvoran::shell
