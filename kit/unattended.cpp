/*
 * Sends a message box either to the backend or to standard error, by a choice made on first use
 * and kept until the process ends.
 */
#include "kit/unattended.h"

#include <cstdio>
#include <mutex>

#include "kit/backend.h"
#include "platform/env.h"

namespace kit {

bool isUnattended() {
  static const bool unattended = [] {
    return platform::environmentVariable("BRANNOCK_HEADLESS") == "1" || !systemDisplayPresent();
  }();
  return unattended;
}

void unattendedLine(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  // Joined first so that one fwrite under the lock carries text and line end together.
  std::string whole = line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

void MessageBoxUI(const std::string& text, const std::string& title) {
  if (isUnattended()) {
    unattendedLine("box: " + title + " | " + text);
    return;
  }
  backend().messageBox(text, title);
}

}  // namespace kit
