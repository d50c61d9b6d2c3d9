// Loading a shared library by path and resolving its symbols.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace kelvoran::platform {

// An opened library. It stays loaded for the rest of the process: the toolkits
// loaded this way keep objects (and threads) that must outlive any owner.
class SharedLibrary {
 public:
  static Result<SharedLibrary> Open(const std::filesystem::path& path);
  // The address of an exported symbol, or null.
  void* Symbol(const char* name) const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

// The file name of a module of ours called `stem` ("kelvoran-window" → "libkelvoran-window.so").
std::string ModuleFileName(const std::string& stem);

// True when a desktop display is there for a window.
bool DesktopDisplayAvailable();

// The folder that holds the running executable.
Result<std::filesystem::path> ProgramDirectory();

// The number of logical processors this process may use: the smaller of the
// processors it may run on and the processors the system has.
int AvailableProcessors();

}  // namespace kelvoran::platform
