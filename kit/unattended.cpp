#include "kit/unattended.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#ifdef _WIN32
#include "platform/win/win32.h"
#endif

namespace kit {

namespace {
bool displayPresent() {
#ifdef _WIN32
  return true;
#else
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
#endif
}
}  // namespace

bool isUnattended() {
  static const bool unattended = [] {
    const char* headless = std::getenv("BRANNOCK_HEADLESS");
    return (headless && std::strcmp(headless, "1") == 0) || !displayPresent();
  }();
  return unattended;
}

void unattendedLine(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  std::string whole = line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

void MessageBoxUI(const std::string& text, const std::string& title) {
  if (isUnattended()) {
    unattendedLine("box: " + title + " | " + text);
    return;
  }
#ifdef _WIN32
  MessageBoxW(nullptr, platform::win::widen(text).c_str(), platform::win::widen(title).c_str(), MB_OK);
#else
  // The graphical box comes with the drawing backend; until then the line is the box.
  unattendedLine("box: " + title + " | " + text);
#endif
}

}  // namespace kit
