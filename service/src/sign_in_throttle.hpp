// SignInThrottle: how long a sign-in attempt waits before its password is
// checked, from the failures seen lately. Failures are counted for the account
// (the login as typed, known or not), for the caller's address, and for the
// two together, each over a window of 15 minutes:
//   - account and address together: 5 attempts go at once; after that each
//     waits for the one before it plus 1, 2, 4 … up to 60 seconds;
//   - the address, across accounts: 30 at once, then the same growing pause;
//   - the account, from anywhere: 20 at once, then each attempt waits a little
//     (growing to 5 seconds), but never for the attempts of others, so that a
//     stranger who hammers an account slows it without locking its owner out.
// An attempt that would have to wait more than a minute is refused. A success
// clears the account's counts (not the address's).
//
// The counts live in this instance's memory: several instances each throttle
// what reaches them.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kelvoran::service {

class SignInThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // The wait before this attempt's password is checked (zero: at once), or
  // nullopt when the attempt is refused. An admitted attempt takes its turn.
  std::optional<std::chrono::milliseconds> Admit(std::string_view account, std::string_view address,
                                                 Clock::time_point now);
  void Failed(std::string_view account, std::string_view address, Clock::time_point now);
  void Succeeded(std::string_view account, std::string_view address);

  static constexpr std::chrono::minutes kWindow{15};
  static constexpr std::chrono::seconds kLongestWait{60};

 private:
  struct Count {
    int failures = 0;
    Clock::time_point window_start;
    Clock::time_point last_turn;  // when the latest admitted attempt was let through
  };
  Count& At(std::unordered_map<std::string, Count>& map, const std::string& key, Clock::time_point now);
  void Forget(Clock::time_point now);

  std::mutex mu_;
  std::unordered_map<std::string, Count> pairs_, addresses_, accounts_;
  Clock::time_point last_sweep_{};
};

}  // namespace kelvoran::service
