// A list of subscribers under integer ids (the first id is 0).
#pragma once

#include <map>
#include <mutex>
#include <vector>

namespace kelvoran::mcp {

template <typename Handler>
class Subscribers {
 public:
  int add(Handler h) {
    std::lock_guard lock(mu_);
    const int id = next_++;
    m_.emplace(id, std::move(h));
    return id;
  }
  void remove(int id) {
    std::lock_guard lock(mu_);
    m_.erase(id);
  }
  // A snapshot of the handlers.
  std::vector<Handler> list() const {
    std::lock_guard lock(mu_);
    std::vector<Handler> out;
    out.reserve(m_.size());
    for (const auto& [id, h] : m_) out.push_back(h);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<int, Handler> m_;
  int next_ = 0;
};

}  // namespace kelvoran::mcp
