// Hashing on a thread of its own while the bytes are written, so that the digest of a large file
// overlaps its transfer or its building instead of adding to it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/program.h"

namespace files {

// Hashes the blocks a transfer writes on a thread of its own, in the order given, so that hashing
// overlaps receiving and writing instead of adding to them. At most a few blocks wait: memory
// stays bounded, and a transfer faster than the hashing waits for it.
class DigestThread {
 public:
  explicit DigestThread(std::function<void(const std::string&)> hash) : m_hash(std::move(hash)) {
    m_thread = std::thread([this] {
      platform::ThreadSignalStack signalStack;
      run();
    });
  }
  ~DigestThread() { finish(); }
  DigestThread(const DigestThread&) = delete;
  DigestThread& operator=(const DigestThread&) = delete;

  void add(std::shared_ptr<const std::string> block) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_blocks.size() < kWaitingBlocks; });
    m_blocks.push_back(std::move(block));
    m_changed.notify_all();
  }
  // Every block given is hashed once this returns.
  void finish() {
    if (!m_thread.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_finishing = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }

 private:
  static constexpr std::size_t kWaitingBlocks = 4;

  void run() {
    for (;;) {
      std::shared_ptr<const std::string> block;
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_blocks.empty() || m_finishing; });
        if (m_blocks.empty()) return;
        block = std::move(m_blocks.front());
        m_blocks.pop_front();
      }
      m_changed.notify_all();
      m_hash(*block);
    }
  }

  std::function<void(const std::string&)> m_hash;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<std::shared_ptr<const std::string>> m_blocks;
  bool m_finishing = false;
  std::thread m_thread;
};

}  // namespace files
