/*
 * Blocks SIGINT, SIGTERM and SIGHUP so that a thread can collect them with sigwait.
 */
#include "platform/stop_signals.hpp"

#include <pthread.h>
#include <signal.h>

namespace kelvoran::platform {
namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

// New threads inherit this mask: one started earlier could still take the signal's default action.
void HoldStopRequests() {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForStopRequest() {
  const sigset_t set = StopSet();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

}  // namespace kelvoran::platform
