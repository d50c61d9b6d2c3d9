/*
 * Loads modules with dlopen and answers questions about the running process: where its executable
 * lies, whether a display is set and how many processors it may use.
 */
#include "platform/shared_library.hpp"

#include <dlfcn.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace kelvoran::platform {

Result<SharedLibrary> SharedLibrary::Open(const std::filesystem::path& path) {
  // RTLD_NOW makes a missing function fail here instead of at its first call; RTLD_LOCAL keeps the
  // module's symbols from libraries loaded later.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Error(why != nullptr ? std::string(why) : "cannot load " + path.string());
  }
  return SharedLibrary(handle);
}

void* SharedLibrary::Symbol(const char* name) const { return ::dlsym(handle_, name); }

std::string ModuleFileName(const std::string& stem) { return "lib" + stem + ".so"; }

bool DesktopDisplayAvailable() {
  const char* x = std::getenv("DISPLAY");
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as unset.
  return (x != nullptr && *x != '\0') || (wl != nullptr && *wl != '\0');
}

Result<std::filesystem::path> ProgramDirectory() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error("cannot find the program's folder: " + ec.message());
  return exe.parent_path();
}

int AvailableProcessors() {
  long system = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (system < 1) system = 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int allowed = CPU_COUNT(&set);
    // With 8 processors online and the process bound to 2 of them, this gives 2.
    if (allowed > 0) return static_cast<int>(std::min<long>(allowed, system));
  }
  return static_cast<int>(system);
}

}  // namespace kelvoran::platform
