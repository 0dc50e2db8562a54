#include "update/installation_lock.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "ipc/hub.h"
#include "platform/named_objects.h"

namespace {

// What the holding thread tells the caller.
struct Handover {
  std::mutex mutex;
  std::condition_variable changed;
  enum class State { waiting, held, refused } state = State::waiting;
};

std::mutex g_heldMutex;
std::set<std::string>* g_held = new std::set<std::string>;  // kept until the process ends, as the locks are

}  // namespace

std::string installationLockName(const std::string& installDirectory, const std::string& suffix) {
  // FNV-1a over the path: a fixed-length name without the separators that object names refuse.
  std::uint64_t hash = 14695981039346656037ULL;
  for (char c : installDirectory) {
    unsigned char folded = static_cast<unsigned char>(c);
    if (folded >= 'A' && folded <= 'Z') folded = static_cast<unsigned char>(folded - 'A' + 'a');
    hash = (hash ^ folded) * 1099511628211ULL;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string name = "Global\\KvBrannockInstall_";
  for (int shift = 60; shift >= 0; shift -= 4) name += kHex[(hash >> shift) & 0xF];
  return name + suffix;
}

bool holdInstallationLock(const std::string& installDirectory) {
  const std::string name = installationLockName(installDirectory, channelNamespace());
  std::lock_guard<std::mutex> serial(g_heldMutex);
  if (g_held->count(name)) return true;

  // A named mutex belongs to the thread that took it and is let go when that thread ends. The
  // run's threads end before the process does, so a thread of the lock's own holds it, waiting
  // for nothing, until the process ends.
  auto handover = std::make_shared<Handover>();
  try {
    std::thread([name, handover] {
      platform::NamedMutex lock;
      const bool held = lock.openOrCreate(name) && lock.lock();
      std::unique_lock<std::mutex> guard(handover->mutex);
      handover->state = held ? Handover::State::held : Handover::State::refused;
      handover->changed.notify_all();
      if (!held) return;
      handover->changed.wait(guard, [] { return false; });
    }).detach();
  } catch (const std::system_error&) {
    return false;  // no thread to be had: the run goes on unguarded
  }
  std::unique_lock<std::mutex> guard(handover->mutex);
  handover->changed.wait(guard, [&] { return handover->state != Handover::State::waiting; });
  if (handover->state != Handover::State::held) return false;
  g_held->insert(name);
  return true;
}
