#include "update/installation_lock.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "ipc/hub.h"
#include "platform/env.h"
#include "platform/named_objects.h"
#include "platform/program.h"

namespace update {

namespace {

// A named mutex belongs to the thread that took it. The run's threads come and go, so a thread of
// the lock's own takes it and holds it, waiting for nothing but the word to let go.
struct Holder {
  enum class State { waiting, held, refused, busy };
  std::mutex mutex;
  std::condition_variable changed;
  State state = State::waiting;
  bool released = false;
  int users = 0;
  std::thread thread;
};

// Kept until the process ends, as the locks are: no destructor may meet a holder still running.
std::mutex g_holdersMutex;
auto* g_holders = new std::map<std::string, std::unique_ptr<Holder>>;

void holdUntilLetGo(const std::string& name, std::chrono::milliseconds wait, Holder* holder) {
  platform::ThreadSignalStack signalStack;
  platform::NamedMutex lock;
  const bool opened = lock.openOrCreate(name);
  const bool held = opened && lock.lockFor(wait);
  std::unique_lock<std::mutex> guard(holder->mutex);
  holder->state = held ? Holder::State::held : opened ? Holder::State::busy : Holder::State::refused;
  holder->changed.notify_all();
  if (!held) return;
  holder->changed.wait(guard, [holder] { return holder->released; });
  lock.unlock();
}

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

std::chrono::milliseconds InstallationLock::waitLimit() {
  const std::string text = platform::environmentVariable("BRANNOCK_INSTALLATION_WAIT_SECONDS");
  long seconds = 0;
  if (!text.empty() && text.size() <= 4 && text.find_first_not_of("0123456789") == std::string::npos)
    seconds = std::stol(text);
  if (seconds < 1 || seconds > 3600) seconds = 120;
  return std::chrono::seconds(seconds);
}

InstallationLock::Outcome InstallationLock::hold(const std::string& installDirectory, std::chrono::milliseconds wait) {
  const std::string name = installationLockName(installDirectory, ipc::channelNamespace());
  if (name == m_name) return Outcome::held;
  letGo();
  std::lock_guard<std::mutex> serial(g_holdersMutex);
  auto& slot = (*g_holders)[name];
  if (!slot) {
    auto holder = std::make_unique<Holder>();
    try {
      holder->thread = std::thread(holdUntilLetGo, name, wait, holder.get());
    } catch (const std::system_error&) {
      g_holders->erase(name);
      return Outcome::refused;  // no thread to be had: the run goes on unguarded
    }
    std::unique_lock<std::mutex> guard(holder->mutex);
    holder->changed.wait(guard, [&] { return holder->state != Holder::State::waiting; });
    if (holder->state != Holder::State::held) {
      const bool busy = holder->state == Holder::State::busy;
      guard.unlock();
      holder->thread.join();
      g_holders->erase(name);
      return busy ? Outcome::busy : Outcome::refused;
    }
    guard.unlock();
    slot = std::move(holder);
  }
  ++slot->users;
  m_name = name;
  return Outcome::held;
}

InstallationLock::~InstallationLock() { letGo(); }

void InstallationLock::letGo() {
  if (m_name.empty()) return;
  std::lock_guard<std::mutex> serial(g_holdersMutex);
  auto found = g_holders->find(m_name);
  m_name.clear();
  if (found == g_holders->end() || --found->second->users > 0) return;
  Holder& holder = *found->second;
  {
    std::lock_guard<std::mutex> guard(holder.mutex);
    holder.released = true;
  }
  holder.changed.notify_all();
  holder.thread.join();
  g_holders->erase(found);
}

}  // namespace update
