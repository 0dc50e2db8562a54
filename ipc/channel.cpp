#include "ipc/channel.h"

#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "platform/process_info.h"

namespace ipc {

namespace {

// The block is shared with programs built elsewhere: fields are little-endian and unaligned
// whatever this machine is.
std::uint64_t loadU64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void storeU64(unsigned char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::int32_t loadI32(const unsigned char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return static_cast<std::int32_t>(v);
}

void storeI32(unsigned char* p, std::int32_t value) {
  auto v = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

constexpr std::size_t kOwnerOffset = 0;
constexpr std::size_t kIndexOffset = 8;

// The layout's numbers as every member computes them, 32-bit builds included: nothing in the
// block follows the size of a pointer, of long or of this build's thread id.
constexpr std::size_t kSlotTableOffset = 1;
constexpr std::size_t blockBytes(std::size_t slotCount, std::size_t dataSize) {
  return kSlotTableOffset + SharedChannel::kSlotBytes * slotCount + dataSize;
}
static_assert(kSlotTableOffset + SharedChannel::kSlotBytes * SharedChannel::kSlotCount == 1601,
              "the data area's offset");
static_assert(blockBytes(SharedChannel::kSlotCount, SharedChannel::kDataSize) == 11841, "the block's size");
static_assert(SharedChannel::kSlotBytes == 16 && kOwnerOffset + 8 == kIndexOffset &&
                  kIndexOffset + 4 + 4 == SharedChannel::kSlotBytes,
              "a slot: the owner's 8 bytes, the event index's 4, 4 reserved");
static_assert(std::is_same_v<decltype(platform::currentThreadId()), std::uint64_t>,
              "the owner field holds a thread id zero-extended to 64 bits on every system");

void freeSlot(unsigned char* slot) {
  // The reserved word stays as it is.
  storeU64(slot + kOwnerOffset, 0);
  storeI32(slot + kIndexOffset, 0);
}

}  // namespace

SharedChannel::SharedChannel(const std::string& baseName, std::int64_t dataSize)
    : m_baseName(baseName), m_dataSize(dataSize), m_slotCount(kSlotCount) {
  formNames();
}

SharedChannel::~SharedChannel() { close(); }

void SharedChannel::formNames() {
  m_mutexName = m_baseName + "_cwmn";
  m_blockName = m_baseName + "_fmn";
  m_writeEventName = m_baseName + "_evwn";
  m_readerEventPrefix = m_baseName + "_evrn";
}

std::size_t SharedChannel::blockSize() const {
  if (m_dataSize <= 0 || m_slotCount <= 0) return 0;
  return blockBytes(static_cast<std::size_t>(m_slotCount), static_cast<std::size_t>(m_dataSize));
}

unsigned char* SharedChannel::slotAt(std::int64_t position) const {
  return m_view + kSlotTableOffset + kSlotBytes * static_cast<std::size_t>(position);
}

char* SharedChannel::dataArea() const {
  return reinterpret_cast<char*>(m_view + kSlotTableOffset + kSlotBytes * static_cast<std::size_t>(m_slotCount));
}

bool SharedChannel::init(const std::string& baseName, bool open, std::int64_t dataSize, std::int64_t slotCount) {
  if (baseName.empty()) return false;
  m_baseName = baseName;
  formNames();
  m_dataSize = dataSize;
  m_slotCount = slotCount;
  if (dataSize <= 0 || slotCount <= 0) return false;
  if (open && !this->open()) {
    close();
    return false;
  }
  return true;
}

bool SharedChannel::reopenFrom(const SharedChannel& other) {
  close();
  // Copies first: `other` may be this very record.
  const std::string baseName = other.m_baseName;
  const std::int64_t dataSize = other.m_dataSize;
  const std::int64_t slotCount = other.m_slotCount;
  return init(baseName, true, dataSize, slotCount);
}

bool SharedChannel::open() {
  // Opening an open record would leak its handles and strand its slot.
  close();
  const std::size_t size = blockSize();
  if (m_baseName.empty() || size == 0) return false;
  if (!m_mutex.openOrCreate(m_mutexName)) return false;
  if (!m_block.openOrCreate(m_blockName, size)) return false;
  if (!m_writeEvent.createOrOpen(m_writeEventName, platform::NamedEvent::Reset::automatic, false)) return false;
  unsigned char* view = m_block.map();
  // A block smaller than ours (made by a program with other sizes) would be used past its end.
  if (!view || m_block.mappedSize() < size) return false;
  m_view = view;

  if (!m_mutex.lockFor(kMutexWaitTimeout)) return false;
  for (std::int64_t position = 0; position < m_slotCount; ++position) {
    unsigned char* slot = slotAt(position);
    if (loadU64(slot + kOwnerOffset) != 0) continue;
    storeU64(slot + kOwnerOffset, platform::currentThreadId());
    storeI32(slot + kIndexOffset, static_cast<std::int32_t>(position + 1));
    m_slot = position;
    m_ownEvent.createOrOpen(m_readerEventPrefix + std::to_string(position + 1), platform::NamedEvent::Reset::manual,
                            true);
    break;
  }
  m_mutex.unlock();
  return m_ownEvent.isOpen();
}

void SharedChannel::close() {
  if (m_view && m_mutex.lockFor(kMutexWaitTimeout)) {
    if (m_slot >= 0) {
      unsigned char* slot = slotAt(m_slot);
      if (loadU64(slot + kOwnerOffset) == platform::currentThreadId()) freeSlot(slot);
    }
    m_mutex.unlock();
  }
  m_writeEvent.close();
  m_block.close();
  m_ownEvent.close();
  m_mutex.close();
  m_view = nullptr;
  m_slot = -1;
}

char* SharedChannel::beginRead() {
  if (!m_view || !m_mutex.lockFor(kMutexWaitTimeout)) return nullptr;
  m_ownEvent.reset();
  m_mutex.unlock();
  return dataArea();
}

void SharedChannel::endRead() { m_ownEvent.set(); }

char* SharedChannel::beginWrite() {
  if (!m_view || !m_mutex.lockFor(kMutexWaitTimeout)) return nullptr;
  std::vector<std::unique_ptr<platform::NamedEvent>> readers;
  for (std::int64_t position = 0; position < m_slotCount; ++position) {
    unsigned char* slot = slotAt(position);
    const std::int32_t index = loadI32(slot + kIndexOffset);
    if (index <= 0) continue;
    auto reader = std::make_unique<platform::NamedEvent>();
    switch (reader->openExisting(m_readerEventPrefix + std::to_string(index))) {
      case platform::OpenResult::opened:
        readers.push_back(std::move(reader));
        break;
      case platform::OpenResult::missing:
        // Its owner ended without closing (the event went with its last handle). Left alone, the
        // slot would fail every write on this channel for as long as the block exists.
        freeSlot(slot);
        break;
      case platform::OpenResult::failed:
        m_mutex.unlock();
        return nullptr;
    }
  }
  std::vector<const platform::NamedEvent*> events;
  for (const auto& reader : readers) events.push_back(reader.get());
  // A reader that stopped or ended mid-copy leaves its event reset: give up after the time-out
  // rather than hold the mutex for ever. Once its process has ended, the next write frees its slot.
  if (!platform::waitForAll(events, kReaderWaitTimeout)) {
    readers.clear();
    m_mutex.unlock();
    return nullptr;
  }
  readers.clear();
  m_writeEvent.reset();
  return dataArea();
}

void SharedChannel::endWrite() {
  m_mutex.unlock();
  m_writeEvent.set();
}

std::string SharedChannel::readMessage() const {
  SharedChannel record;
  if (!record.reopenFrom(*this)) return {};
  const auto size = static_cast<std::size_t>(m_dataSize);
  std::string buffer(size, '\0');
  // Copied without the mutex: our reset event keeps writers out until endRead.
  const char* area = record.beginRead();
  if (area) std::memcpy(buffer.data(), area, size);
  record.endRead();
  record.close();
  if (!area) return {};
  buffer.resize(buffer.find('\0') == std::string::npos ? size : buffer.find('\0'));
  return buffer;
}

bool SharedChannel::writeMessage(const std::string& text) const {
  // Without room for the terminating zero, readers elsewhere would run past the area's end.
  if (m_dataSize <= 0 || text.size() >= static_cast<std::size_t>(m_dataSize)) return false;
  SharedChannel record;
  if (!record.reopenFrom(*this)) return false;
  const auto size = static_cast<std::size_t>(m_dataSize);
  std::string buffer(size, '\0');
  std::memcpy(buffer.data(), text.data(), text.size());
  char* area = record.beginWrite();
  if (area) {
    std::memcpy(area, buffer.data(), size);
    record.endWrite();
  } else {
    // Waiters learn of every attempt, failed ones included.
    record.m_writeEvent.set();
  }
  record.close();
  return area != nullptr;
}

}  // namespace ipc
