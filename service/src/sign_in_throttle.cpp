#include "sign_in_throttle.hpp"

#include <algorithm>

namespace kelvoran::service {

namespace {

using std::chrono::milliseconds;

constexpr int kFreePair = 5;
constexpr int kFreeAddress = 30;
constexpr int kFreeAccount = 20;
constexpr milliseconds kLongestAccountPause{5000};

// 1 s after the free attempts, doubling with each failure, up to `cap`.
milliseconds Pause(int failures, int free, milliseconds cap) {
  if (failures < free) return milliseconds(0);
  const int doublings = std::min(failures - free, 16);
  return std::min<milliseconds>(milliseconds(1000) * (1 << doublings), cap);
}

std::string PairKey(std::string_view account, std::string_view address) {
  std::string key(account);
  key += '\n';
  key += address;
  return key;
}

}  // namespace

SignInThrottle::Count& SignInThrottle::At(std::unordered_map<std::string, Count>& map, const std::string& key,
                                          Clock::time_point now) {
  auto [it, fresh] = map.try_emplace(key);
  if (fresh || now - it->second.window_start > kWindow) it->second = Count{0, now, {}};
  return it->second;
}

void SignInThrottle::Forget(Clock::time_point now) {
  // Counts whose window has passed are dropped, so the maps hold only recent callers.
  if (now - last_sweep_ < std::chrono::minutes(1)) return;
  last_sweep_ = now;
  for (auto* map : {&pairs_, &addresses_, &accounts_}) {
    std::erase_if(*map, [&](const auto& entry) { return now - entry.second.window_start > kWindow; });
  }
}

std::optional<milliseconds> SignInThrottle::Admit(std::string_view account, std::string_view address,
                                                  Clock::time_point now) {
  std::lock_guard lock(mu_);
  Forget(now);
  // Only failures make entries: a flood of attempts with made-up names costs
  // no memory until their passwords have been checked.
  auto live = [&](std::unordered_map<std::string, Count>& map, const std::string& key) -> Count* {
    auto it = map.find(key);
    if (it == map.end() || now - it->second.window_start > kWindow) return nullptr;
    return &it->second;
  };
  Count* pair = live(pairs_, PairKey(account, address));
  Count* from = live(addresses_, std::string(address));
  Count* of = live(accounts_, std::string(account));
  // The pair and the address take turns: each attempt after the free ones
  // starts only a pause after the one before it.
  Clock::time_point start = now;
  const auto pair_pause = pair ? Pause(pair->failures, kFreePair, kLongestWait) : milliseconds(0);
  const auto address_pause = from ? Pause(from->failures, kFreeAddress, kLongestWait) : milliseconds(0);
  if (pair_pause.count() > 0) start = std::max(start, pair->last_turn + pair_pause);
  if (address_pause.count() > 0) start = std::max(start, from->last_turn + address_pause);
  // The account's own pause is added to this attempt alone.
  if (of) start += Pause(of->failures, kFreeAccount, kLongestAccountPause);
  const auto wait = std::chrono::duration_cast<milliseconds>(start - now);
  if (wait > kLongestWait) return std::nullopt;
  if (pair) pair->last_turn = std::max(pair->last_turn, start);
  if (from) from->last_turn = std::max(from->last_turn, start);
  return wait;
}

void SignInThrottle::Failed(std::string_view account, std::string_view address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  ++At(pairs_, PairKey(account, address), now).failures;
  ++At(addresses_, std::string(address), now).failures;
  ++At(accounts_, std::string(account), now).failures;
}

void SignInThrottle::Succeeded(std::string_view account, std::string_view address) {
  std::lock_guard lock(mu_);
  // Not the address's count: a caller who signs into an account of their own
  // between guesses at others must not start afresh.
  pairs_.erase(PairKey(account, address));
  accounts_.erase(std::string(account));
}

}  // namespace kelvoran::service
