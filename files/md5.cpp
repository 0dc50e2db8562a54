/*
 * Computes a file's MD5 in a single streamed read and can cut the same bytes into chunks on the
 * way. Both forms of fileMd5 go through digest, which gives the empty text until load has
 * succeeded. When chunks are wanted, each block is hashed on the calling thread and then handed to
 * the cutter, normally on a second thread.
 */
#include "files/md5.h"

#include <cstdint>
#include <memory>
#include <system_error>

#include "files/digest.h"
#include "platform/fs.h"
#include "files/digest_thread.h"
#include "files/fileutil.h"

namespace files {

namespace {
constexpr std::size_t kBlockSize = 1 << 20;
}

Md5Hasher& Md5Hasher::instance() {
  static Md5Hasher hasher;
  return hasher;
}

bool Md5Hasher::load() {
  m_loaded = md5Library() != nullptr;
  return m_loaded;
}

std::string Md5Hasher::fileMd5(const std::string& path) const { return digest(path, nullptr); }

std::string Md5Hasher::fileMd5(const std::string& path, ChunkIndex& chunks) const {
  chunks = ChunkIndex{};
  ChunkCutter cutter;
  std::string md5;
  {
    // Declared after the cutter and inside its own scope: leaving the scope joins the thread, so
    // every block is cut before cutter.finish() below.
    std::unique_ptr<DigestThread> cutting;
    try {
      cutting = std::make_unique<DigestThread>([&cutter](const std::string& block) {
        cutter.add(reinterpret_cast<const unsigned char*>(block.data()), block.size());
      });
    } catch (const std::system_error&) {
      // No thread to give: cut on this one.
    }
    md5 = digest(path, [&](std::shared_ptr<const std::string> block) {
      if (cutting) {
        cutting->add(std::move(block));
      } else {
        cutter.add(reinterpret_cast<const unsigned char*>(block->data()), block->size());
      }
    });
  }
  // After a failed read the cutter may already hold blocks of a partial file; they are dropped.
  if (!md5.empty()) chunks = cutter.finish();
  return md5;
}

std::string Md5Hasher::digest(const std::string& path,
                              const std::function<void(std::shared_ptr<const std::string>)>& alsoTo) const {
  if (!m_loaded) return {};
  platform::InputFile file(withNativeSeparators(path));
  if (!file.isOpen()) return {};
  // An empty file passes: the first read gives 0, done equals size, and the result is the MD5 of
  // no bytes.
  const std::int64_t size = file.size();
  if (size < 0) return {};

  Md5 md5;
  if (!md5.usable()) return {};
  std::unique_ptr<unsigned char[]> buffer;
  if (!alsoTo) buffer.reset(new unsigned char[kBlockSize]);
  std::int64_t done = 0;
  for (;;) {
    // A block that also goes elsewhere is a block of its own, passed on once hashed here.
    std::shared_ptr<std::string> shared;
    unsigned char* block = buffer.get();
    if (alsoTo) {
      // A fresh string each round, because the cutting thread may still be reading the previous
      // one.
      shared = std::make_shared<std::string>(kBlockSize, '\0');
      block = reinterpret_cast<unsigned char*>(&(*shared)[0]);
    }
    std::ptrdiff_t n = file.read(block, kBlockSize);
    if (n < 0) return {};
    if (n == 0) break;
    md5.update(block, static_cast<std::size_t>(n));
    done += n;
    if (alsoTo) {
      // Cut to the bytes read before passing on, since the receiver goes by size(); the rest is
      // zero filler.
      shared->resize(static_cast<std::size_t>(n));
      alsoTo(std::move(shared));
    }
  }
  // A file that changed size while we read it was not read whole.
  if (done != size) return {};

  return md5.finish();
}

std::string getFileMd5(const std::string& path) { return Md5Hasher::instance().fileMd5(path); }

}  // namespace files
