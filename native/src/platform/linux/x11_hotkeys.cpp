// Global hotkeys on X11: a passive key grab on the root window for each
// combination, once for every state of Caps Lock and Num Lock, on a display
// connection of our own. Every Xlib call on that connection is made by one
// thread, which also reads its events; other threads hand it work and wait.
// A combination that another client holds answers the grab with BadAccess,
// which our error handler (installed only around our own grabs, and handing
// every other error on to the handler it replaced) turns into that
// registration's failure instead of the end of the process.
#include "platform/global_hotkeys.hpp"

// After our own headers: Xlib defines Status as a macro.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/keysym.h>
#undef Status
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace kelvoran::platform {
namespace {

// The lock modifiers a grab must not depend on: none, Caps Lock, Num Lock, both.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

KeySym KeySymOf(const std::string& key) {
  if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') return XK_a + (key[0] - 'A');
  if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') return XK_0 + (key[0] - '0');
  if (key.size() >= 2 && key[0] == 'F') {
    const std::string n = key.substr(1);
    if (n.find_first_not_of("0123456789") == std::string::npos && n.size() <= 2) {
      const int f = std::stoi(n);
      if (f >= 1 && f <= 12) return XK_F1 + (f - 1);
    }
  }
  static const std::map<std::string, KeySym, std::less<>> kNamed = {
      {"Tab", XK_Tab},   {"Enter", XK_Return}, {"Escape", XK_Escape}, {"Space", XK_space}, {"Left", XK_Left},
      {"Up", XK_Up},     {"Right", XK_Right},  {"Down", XK_Down},     {"Delete", XK_Delete}};
  const auto it = kNamed.find(key);
  return it == kNamed.end() ? NoSymbol : it->second;
}

unsigned X11Modifiers(unsigned modifiers) {
  unsigned mask = 0;
  if (modifiers & kModControl) mask |= ControlMask;
  if (modifiers & kModAlt) mask |= Mod1Mask;
  if (modifiers & kModShift) mask |= ShiftMask;
  if (modifiers & kModSuper) mask |= Mod4Mask;
  return mask;
}

// The grab in progress: its display and the first error it met.
std::atomic<Display*> grabbing{nullptr};
std::atomic<int> grab_error{0};
XErrorHandler replaced_handler = nullptr;

int OnXError(Display* display, XErrorEvent* error) {
  if (display == grabbing.load() && error->request_code == X_GrabKey) {
    int none = 0;
    grab_error.compare_exchange_strong(none, error->error_code);
    return 0;
  }
  return replaced_handler != nullptr ? replaced_handler(display, error) : 0;
}

class X11Hotkeys final : public GlobalHotkeys {
 public:
  X11Hotkeys(Display* display, int wake_read, int wake_write)
      : display_(display), root_(DefaultRootWindow(display)), wake_read_(wake_read), wake_write_(wake_write) {
    // Key repeat then sends no release between its presses, so a held
    // combination is told apart from pressing it again, and counts once.
    XkbSetDetectableAutoRepeat(display_, True, nullptr);
    thread_ = std::thread([this] { Run(); });
  }

  ~X11Hotkeys() override {
    stopping_ = true;
    Wake();
    thread_.join();
    XCloseDisplay(display_);
    ::close(wake_read_);
    ::close(wake_write_);
  }

  Result<int> Register(const KeyCombination& keys, std::function<void()> pressed) override {
    return OnXThread<Result<int>>([&]() -> Result<int> {
      const KeySym sym = KeySymOf(keys.key);
      const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display_, sym);
      if (code == 0) return Error("the key " + keys.key + " is not on this keyboard");
      const unsigned mods = X11Modifiers(keys.modifiers);
      grab_error = 0;
      grabbing = display_;
      replaced_handler = XSetErrorHandler(&OnXError);
      for (const unsigned lock : kLockVariants) XGrabKey(display_, code, mods | lock, root_, True, GrabModeAsync, GrabModeAsync);
      XSync(display_, False);
      XSetErrorHandler(replaced_handler);
      grabbing = nullptr;
      if (const int error = grab_error.load(); error != 0) {
        for (const unsigned lock : kLockVariants) XUngrabKey(display_, code, mods | lock, root_);
        XSync(display_, False);
        if (error == BadAccess) return Error("the combination is taken by another program");
        return Error("the X server refused the grab (error " + std::to_string(error) + ")");
      }
      const int id = ++next_id_;
      grabs_[id] = Grab{code, mods, std::move(pressed)};
      return id;
    });
  }

  Status Unregister(int id) override {
    return OnXThread<Status>([&]() -> Status {
      const auto it = grabs_.find(id);
      if (it == grabs_.end()) return Error("no such hotkey");
      for (const unsigned lock : kLockVariants) XUngrabKey(display_, it->second.code, it->second.mods | lock, root_);
      XSync(display_, False);
      grabs_.erase(it);
      return {};
    });
  }

 private:
  struct Grab {
    KeyCode code;
    unsigned mods;
    std::function<void()> pressed;
  };

  template <typename T>
  T OnXThread(std::function<T()> work) {
    std::packaged_task<T()> task(std::move(work));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      tasks_.push_back([&task] { task(); });
    }
    Wake();
    return result.get();
  }

  void Wake() {
    const char byte = 1;
    while (::write(wake_write_, &byte, 1) < 0 && errno == EINTR) {
    }
  }

  void Run() {
    const int x_fd = ConnectionNumber(display_);
    while (!stopping_) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == KeyRelease) down_.erase(event.xkey.keycode);
        if (event.type != KeyPress || !down_.insert(event.xkey.keycode).second) continue;
        const unsigned state = event.xkey.state & ~(LockMask | Mod2Mask);
        for (const auto& [id, grab] : grabs_) {
          if (grab.code == event.xkey.keycode && grab.mods == state) grab.pressed();
        }
      }
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard lock(mu_);
        tasks.swap(tasks_);
      }
      for (auto& t : tasks) t();
      if (!tasks.empty()) continue;  // the work may have queued events
      pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        char drain[64];
        while (::read(wake_read_, drain, sizeof drain) > 0) {
        }
      }
    }
    // Whatever still waits for the thread is told it is gone.
    std::lock_guard lock(mu_);
    for (auto& t : tasks_) t();
    tasks_.clear();
  }

  Display* display_;
  Window root_;
  int wake_read_, wake_write_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  std::map<int, Grab> grabs_;  // the X thread's own
  std::set<unsigned> down_;     // keys pressed and not yet released
  int next_id_ = 0;
};

}  // namespace

Result<std::shared_ptr<GlobalHotkeys>> GlobalHotkeys::Open() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return Error("no X display");
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return Error(std::string("cannot open the X display ") + name);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    XCloseDisplay(display);
    return Error("cannot create the hotkey thread's wake-up pipe");
  }
  return std::shared_ptr<GlobalHotkeys>(std::make_shared<X11Hotkeys>(display, wake[0], wake[1]));
}

}  // namespace kelvoran::platform
