/*
 * Keeps the process's one backend, created under a mutex by the first backend() call that finds
 * none. setBackend destroys the one it replaces, which ends references handed out earlier.
 */
#include "kit/backend.h"

#include <mutex>

#include "kit/unattended.h"

namespace kit {

namespace {
std::mutex g_backendMutex;
std::unique_ptr<Backend> g_backend;
}  // namespace

Backend& backend() {
  std::lock_guard<std::mutex> lock(g_backendMutex);
  if (!g_backend) {
    if (isUnattended()) {
      g_backend = createHeadlessBackend();
    } else {
      g_backend = createSystemBackend();
    }
  }
  return *g_backend;
}

void setBackend(std::unique_ptr<Backend> replacement) {
  std::lock_guard<std::mutex> lock(g_backendMutex);
  g_backend = std::move(replacement);
}

}  // namespace kit
