// Bridge: what the page and the native layer share, whatever shows the page.
//
// Bound objects expose methods under "<module>.<Type>" (main.App, …); the page
// calls them with JSON arguments and gets a JSON result, or the error's text.
// Named events travel both ways: EmitEvent reaches every page listener; an
// event a page emits reaches the native listeners and every page. A method
// bound with BindForPage learns which page called it, so that it can answer
// with events for that page alone (EmitEventTo) and drop what it keeps for a
// page once the page has gone (OnPageGone).
//
// Messages, JSON text both ways:
//   page → native  {"type":"call","id":N,"object":"main.App","method":"EmitEvent","args":[…]}
//                  {"type":"emit","id":N,"name":"…","data":[…]}
//   native → page  {"type":"reply","id":N,"ok":true,"result":…}
//                  {"type":"reply","id":N,"ok":false,"error":"…"}
//                  {"type":"event","name":"…","data":[…]}
// Calls run on the bridge's own workers, never on the thread that delivered
// them, so a slow method never stalls the window or the other pages.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.hpp"
#include "core/result.hpp"
#include "core/worker_group.hpp"

namespace kelvoran::shell {

// One page that shows the user interface (the window's web view, or a browser tab).
class PageConnection {
 public:
  virtual ~PageConnection() = default;
  // Delivers one message to the page; may be called from any thread.
  virtual void Send(std::string message) = 0;
};

// JSON that keeps the order of keys as the native side wrote them.
using Json = nlohmann::ordered_json;
using BoundMethod = std::function<Result<Json>(const Json& args)>;
// A bound method that is handed the page that called it.
using PageBoundMethod = std::function<Result<Json>(const Json& args, const std::shared_ptr<PageConnection>& page)>;
using EventListener = std::function<void(const Json& args)>;

class Bridge {
 public:
  explicit Bridge(std::size_t workers = 4);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Exposes `method` of the bound object `object` ("main.App", …).
  void Bind(const std::string& object, const std::string& method, BoundMethod fn);
  void BindForPage(const std::string& object, const std::string& method, PageBoundMethod fn);
  // Operations of the shell itself, reached as object "runtime".
  void BindRuntime(const std::string& method, BoundMethod fn) { Bind("runtime", method, std::move(fn)); }

  void AddPage(const std::shared_ptr<PageConnection>& page);
  // The page has gone: the page-gone listeners run before this returns.
  void RemovePage(const PageConnection* page);
  std::size_t PageCount() const;
  bool HasPage(const PageConnection* page) const;
  // Listeners told (on the thread that removes it) that a page has gone.
  // Returns an id for OffPageGone.
  int OnPageGone(std::function<void(const PageConnection* page)> listener);
  void OffPageGone(int id);

  // A message from `page`. Malformed messages are logged and dropped.
  void HandleMessage(const std::shared_ptr<PageConnection>& page, std::string_view text);

  // Sends the event to every page; `args` is the list of the event's arguments.
  void EmitEvent(const std::string& name, Json args);
  // Sends the event to `page` alone, in the same form.
  static void EmitEventTo(PageConnection& page, const std::string& name, Json args);
  // Native listeners of events that pages emit. Returns an id for OffEvent.
  int OnEvent(const std::string& name, EventListener listener);
  void OffEvent(int id);

 private:
  void Call(const std::shared_ptr<PageConnection>& page, Json message);
  static std::string Reply(const Json& id, const Result<Json>& result);

  mutable std::mutex mu_;
  std::map<std::string, PageBoundMethod, std::less<>> methods_;  // "object.method"
  std::vector<std::weak_ptr<PageConnection>> pages_;
  struct Listener {
    int id;
    std::string name;
    EventListener fn;
  };
  std::vector<Listener> listeners_;
  std::vector<std::pair<int, std::function<void(const PageConnection*)>>> page_gone_listeners_;
  int next_listener_id_ = 1;

  Channel<std::function<void()>> tasks_;
  WorkerGroup workers_;
};

}  // namespace kelvoran::shell
