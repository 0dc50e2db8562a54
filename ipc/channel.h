// The family's message channel: a machine-wide mailbox that the launcher, the client, the game
// loader and the game share. One named block of shared memory holds one text message, guarded by
// a named mutex; readers register in a slot table inside the block, each with an event of its
// own, so that a writer can wait until nobody is in the middle of copying the message.
//
// What the other three programs rely on is fixed here: the object names, the block layout, the two
// sizes and the read and write protocols. The block (all numbers little-endian, no padding):
//
//   offset 0       1 byte       reserved, never read or written by the channel
//   offset 1       100 x 16     slot table; slot i: owner thread id (u64, 0 = free),
//                               event index (i32, i + 1; 0 when free), reserved (4 bytes)
//   offset 1,601   10,240       the message: its bytes, then zero bytes to the end
//
// Object names, from a base name B: mutex B_cwmn, block B_fmn, write event B_evwn (auto-reset),
// reader event of slot i B_evrn<i + 1> (manual-reset, set while its reader is not copying).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/named_objects.h"

namespace ipc {

// Error convention of this folder: an operation that can fail returns a bool (true: done) or, for
// a read, the empty text; the reason goes to one diagnostic line where it helps. Nothing throws,
// and a channel that can't be used costs its role, never the process.

class SharedChannel {
 public:
  static constexpr std::int64_t kSlotCount = 100;
  static constexpr std::int64_t kDataSize = 10240;
  static constexpr std::size_t kSlotBytes = 16;
  // How long a writer waits for readers to finish copying before the write fails. A live reader
  // copies 10 KiB in microseconds; only one that is stopped or ended mid-copy keeps its event
  // reset, and a writer must not hold the channel mutex for ever on its account. Two heartbeat
  // periods: a failed write is tried again at the next tick.
  static constexpr std::chrono::milliseconds kReaderWaitTimeout{2000};
  // How long anyone waits for the channel mutex. A holder keeps it for microseconds; one that
  // keeps it longer is stuck or hostile, and the operation fails instead of hanging the process.
  static constexpr std::chrono::milliseconds kMutexWaitTimeout{5000};

  // A record to open into later (reopenFrom): empty names, zero sizes, nothing open.
  SharedChannel() = default;
  // A record of the channel `baseName` with `kSlotCount` slots; nothing is opened yet.
  SharedChannel(const std::string& baseName, std::int64_t dataSize);
  // Closes the record.
  ~SharedChannel();
  SharedChannel(const SharedChannel&) = delete;
  SharedChannel& operator=(const SharedChannel&) = delete;

  // Takes the channel's base name and sizes and, with `open`, opens it. False when the base name
  // is empty (nothing changes), the sizes are not positive, or the open fails (the record is then
  // closed again).
  bool init(const std::string& baseName, bool open, std::int64_t dataSize, std::int64_t slotCount);
  // Closes this record and opens it anew on `other`'s channel: a fresh registration of the
  // calling thread. False when that open fails.
  bool reopenFrom(const SharedChannel& other);
  // Opens every object, maps the block and registers the calling thread in the first free slot.
  // True when registered; false on any failure, also when all slots are taken. Handles obtained
  // before a failure stay until close().
  bool open();
  // Frees the slot this record registered (when the calling thread still owns it) and releases
  // every object. Safe on a closed record.
  void close();

  // The data area, with this record's reader event reset so that writers wait; nullptr when the
  // record is not open. Copy the message, then endRead().
  char* beginRead();
  // Sets this record's reader event again.
  void endRead();
  // The data area with the channel mutex held, once every registered reader has finished its
  // copy; nullptr (mutex not held) when a reader's event can't be opened or the readers did not
  // finish within kReaderWaitTimeout. Slots whose reader event no longer exists (their owner
  // ended without closing) are freed on the way. Then endWrite().
  char* beginWrite();
  // Releases the channel mutex and sets the write event.
  void endWrite();

  // One complete read on a fresh registration of the calling thread: the message (the bytes
  // before the first zero, at most dataSize()), or the empty text when the channel can't be opened.
  std::string readMessage() const;
  // One complete write on a fresh registration: the message becomes `text`. False when the channel
  // can't be opened, the write could not start (the message stays unchanged) or the text does not
  // fit with its terminating zero (dataSize() - 1 bytes at most; nothing is touched then).
  // Writing the empty text empties the channel.
  bool writeMessage(const std::string& text) const;

  const std::string& baseName() const { return m_baseName; }
  const std::string& mutexName() const { return m_mutexName; }
  const std::string& blockName() const { return m_blockName; }
  const std::string& readerEventPrefix() const { return m_readerEventPrefix; }
  const std::string& writeEventName() const { return m_writeEventName; }
  std::int64_t dataSize() const { return m_dataSize; }
  std::int64_t slotCount() const { return m_slotCount; }
  // 1 + 16 x slot count + data size: 11,841 bytes for the family's channels.
  std::size_t blockSize() const;

  // The whole mapped block (reserved byte, slot table, data area), or nullptr when not open.
  const unsigned char* view() const { return m_view; }
  // Position of the slot this record registered, or -1.
  std::int64_t slotPosition() const { return m_slot; }

 private:
  void formNames();
  unsigned char* slotAt(std::int64_t position) const;
  char* dataArea() const;

  std::string m_mutexName;
  std::string m_blockName;
  std::string m_readerEventPrefix;
  std::string m_writeEventName;
  std::string m_baseName;
  platform::NamedEvent m_writeEvent;
  platform::NamedMutex m_mutex;
  platform::NamedEvent m_ownEvent;
  platform::SharedMemory m_block;
  std::int64_t m_dataSize = 0;
  std::int64_t m_slotCount = 0;
  unsigned char* m_view = nullptr;
  std::int64_t m_slot = -1;
};

}  // namespace ipc
