/*
 * Routes JSON messages between connected pages and native code. HandleMessage parses a page's
 * text: a "call" is looked up in methods_ and queued on tasks_ for a worker, which sends the
 * reply, while an "emit" runs the native listeners on the delivering thread and is then sent to
 * the pages. One mutex, mu_, guards the methods, pages and listeners. Callbacks and Send run on
 * copies taken under that lock, after it is released, so they may call back into the bridge. Pages
 * are held weakly, so being registered here does not keep one alive.
 */
#include "shell/bridge.hpp"

#include <algorithm>

#include "logger/kelvoran_logger.hpp"

namespace kelvoran::shell {
using logger::Log;
using json = Json;

namespace {
// Compact output on one line. The replace handler turns invalid UTF-8 into U+FFFD, where the
// default handler would throw.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }
}  // namespace

// Each worker loops until Pop yields nothing. With workers at 0, queued calls would never run.
Bridge::Bridge(std::size_t workers) : tasks_(256) {
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.Go([this](std::stop_token stop) {
      while (auto task = tasks_.Pop(stop)) (*task)();
    });
  }
}

Bridge::~Bridge() {
  // The worker loops use `this` and tasks_, so they are ended here, before the members are
  // destroyed.
  tasks_.Close();
  workers_.RequestStop();
  workers_.Wait();
}

void Bridge::Bind(const std::string& object, const std::string& method, BoundMethod fn) {
  // Wraps fn so that one map type serves both kinds of method; the calling page is simply ignored.
  BindForPage(object, method,
              [fn = std::move(fn)](const json& args, const std::shared_ptr<PageConnection>&) { return fn(args); });
}

void Bridge::BindForPage(const std::string& object, const std::string& method, PageBoundMethod fn) {
  std::lock_guard lock(mu_);
  // "main.App" and "EmitEvent" give the key "main.App.EmitEvent". Binding the same key again
  // replaces the earlier function.
  methods_[object + "." + method] = std::move(fn);
}

void Bridge::AddPage(const std::shared_ptr<PageConnection>& page) {
  std::lock_guard lock(mu_);
  pages_.push_back(page);
}

void Bridge::RemovePage(const PageConnection* page) {
  // Copied under the lock and run after it: mu_ is not recursive, so a listener calling HasPage or
  // OffPageGone would otherwise deadlock. The page is already off the list when they run.
  std::vector<std::function<void(const PageConnection*)>> listeners;
  {
    std::lock_guard lock(mu_);
    // Also sweeps out entries whose page has been destroyed.
    std::erase_if(pages_, [&](const auto& w) {
      auto p = w.lock();
      return !p || p.get() == page;
    });
    for (const auto& [id, fn] : page_gone_listeners_) listeners.push_back(fn);
  }
  for (const auto& fn : listeners) fn(page);
}

bool Bridge::HasPage(const PageConnection* page) const {
  std::lock_guard lock(mu_);
  return std::any_of(pages_.begin(), pages_.end(), [&](const auto& w) {
    auto p = w.lock();
    return p && p.get() == page;
  });
}

int Bridge::OnPageGone(std::function<void(const PageConnection* page)> listener) {
  std::lock_guard lock(mu_);
  // Page-gone and event listeners draw from the same counter, so an id given to the wrong Off
  // method matches nothing.
  const int id = next_listener_id_++;
  page_gone_listeners_.emplace_back(id, std::move(listener));
  return id;
}

void Bridge::OffPageGone(int id) {
  std::lock_guard lock(mu_);
  std::erase_if(page_gone_listeners_, [&](const auto& l) { return l.first == id; });
}

std::size_t Bridge::PageCount() const {
  std::lock_guard lock(mu_);
  // A destroyed page can stay listed until the next RemovePage, so expired entries are not
  // counted.
  return static_cast<std::size_t>(std::count_if(pages_.begin(), pages_.end(), [](const auto& w) { return !w.expired(); }));
}

std::string Bridge::Reply(const json& id, const Result<json>& result) {
  json reply = {{"type", "reply"}, {"id", id}, {"ok", result.ok()}};
  if (result.ok()) {
    reply["result"] = *result;
  } else {
    reply["error"] = result.error().Message();
  }
  return Dump(reply);
}

void Bridge::HandleMessage(const std::shared_ptr<PageConnection>& page, std::string_view text) {
  json message;
  try {
    message = json::parse(text);
  } catch (const json::exception& e) {
    Log().Warning(std::string("Bridge: dropped a message that is not JSON: ") + e.what());
    return;
  }
  if (!message.is_object()) {
    Log().Warning("Bridge: dropped a message that is not a JSON object");
    return;
  }
  // A message without an id gets null here, and error replies then carry a null id.
  const json id = message.contains("id") ? message["id"] : json();
  const std::string type = message.value("type", "");
  if (type == "call") {
    Call(page, std::move(message));
    return;
  }
  if (type == "emit") {
    const auto name_it = message.find("name");
    if (name_it == message.end() || !name_it->is_string()) {
      page->Send(Reply(id, Error("emit: the event name must be a string")));
      return;
    }
    // Listeners are handed an array: data 5 becomes [5], and missing data becomes [].
    json args = message.value("data", json::array());
    if (!args.is_array()) args = json::array({args});
    // Native listeners first, then every page (the emitting one included).
    std::vector<EventListener> listeners;
    {
      std::lock_guard lock(mu_);
      for (const auto& l : listeners_) {
        if (l.name == *name_it) listeners.push_back(l.fn);
      }
    }
    for (const auto& fn : listeners) fn(args);
    EmitEvent(*name_it, std::move(args));
    // The success reply is sent only when the page gave an id to match it with.
    if (!id.is_null()) page->Send(Reply(id, json()));
    return;
  }
  Log().Warning("Bridge: dropped a message of unknown type \"" + type + "\"");
}

void Bridge::Call(const std::shared_ptr<PageConnection>& page, json message) {
  const json id = message.contains("id") ? message["id"] : json();
  const auto object = message.value("object", std::string());
  const auto method = message.value("method", std::string());
  PageBoundMethod fn;
  {
    std::lock_guard lock(mu_);
    const auto it = methods_.find(object + "." + method);
    if (it != methods_.end()) fn = it->second;
  }
  if (!fn) {
    page->Send(Reply(id, Error("unknown method " + object + "." + method)));
    return;
  }
  json args = message.value("args", json::array());
  if (!args.is_array()) {
    page->Send(Reply(id, Error(object + "." + method + ": args must be a list")));
    return;
  }
  // Holding the page by shared_ptr keeps it alive until its reply is sent, even if it disconnects
  // meanwhile.
  auto task = [page, id, fn = std::move(fn), args = std::move(args), name = object + "." + method] {
    Result<json> result = Error("");
    try {
      result = fn(args, page);
    } catch (const std::exception& e) {
      // A standard exception becomes an error reply instead of escaping into the worker's loop.
      result = Error(name + ": " + e.what());
    }
    page->Send(Reply(id, result));
  };
  if (!tasks_.Push(std::move(task))) page->Send(Reply(id, Error("the program is shutting down")));
}

void Bridge::EmitEventTo(PageConnection& page, const std::string& name, json args) {
  page.Send(Dump(json{{"type", "event"}, {"name", name}, {"data", std::move(args)}}));
}

void Bridge::EmitEvent(const std::string& name, json args) {
  // Serialised once, then the same text goes to each page.
  const std::string message = Dump(json{{"type", "event"}, {"name", name}, {"data", std::move(args)}});
  std::vector<std::shared_ptr<PageConnection>> pages;
  {
    std::lock_guard lock(mu_);
    for (const auto& w : pages_) {
      // The strong references keep the pages alive while Send runs without the lock.
      if (auto p = w.lock()) pages.push_back(std::move(p));
    }
  }
  for (const auto& p : pages) p->Send(message);
}

int Bridge::OnEvent(const std::string& name, EventListener listener) {
  std::lock_guard lock(mu_);
  const int id = next_listener_id_++;
  listeners_.push_back({id, name, std::move(listener)});
  return id;
}

void Bridge::OffEvent(int id) {
  std::lock_guard lock(mu_);
  std::erase_if(listeners_, [&](const Listener& l) { return l.id == id; });
}

}  // namespace kelvoran::shell
