/*
 * Checks the shared-memory channel inside one process, where several records opened on the same
 * base name play the peers. Each successful open takes the first free of 100 slots, notes the
 * calling thread as its owner and creates an event numbered one above the slot's position. A write
 * waits until the readers' events are set, and frees slots whose event no longer exists. Since a
 * slot belongs to the thread that registered it, some tests open a record on a short-lived thread
 * and then look at the table from the main one.
 */
#include "ipc/channel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/named_objects.h"
#include "platform/process_info.h"
#include "tests/ipc/support.h"

namespace {

using ipc_testing::dataArea;
using ipc_testing::registrations;
using ipc_testing::slotAt;
using ipc_testing::uniqueBaseName;

constexpr auto kData = ipc::SharedChannel::kDataSize;

TEST(SharedChannelBlock, FirstOpenCreatesZeroBlockAndTakesSlotZero) {
  const std::string base = uniqueBaseName();
  ipc::SharedChannel first(base, kData);
  ASSERT_TRUE(first.open());
  ASSERT_EQ(first.blockSize(), 11841u);

  // Peers find the block by its name and compute the same offsets.
  platform::SharedMemory block;
  // Asks for a single byte on purpose: a mapped size of at least 11841 then shows that the
  // existing block was opened. The size may be larger because mappings are rounded up to whole
  // pages.
  ASSERT_TRUE(block.openOrCreate(base + "_fmn", 1));
  const unsigned char* raw = block.map();
  ASSERT_NE(raw, nullptr);
  ASSERT_GE(block.mappedSize(), 11841u);
  const std::uint64_t me = platform::currentThreadId();
  std::vector<unsigned char> expected(11841, 0);
  // The owner's id starts at byte 1, lowest byte first: an id of 0x1234 puts 0x34 in byte 1 and
  // 0x12 in byte 2. The index follows at byte 9, and all other bytes must be zero.
  for (int i = 0; i < 8; ++i) expected[1 + i] = static_cast<unsigned char>(me >> (8 * i));
  expected[1 + 8] = 1;  // event index 1, little-endian
  EXPECT_EQ(std::vector<unsigned char>(raw, raw + 11841), expected);

  // The slot's reader event carries the index in its name, and it is set.
  platform::NamedEvent event;
  EXPECT_EQ(event.openExisting(base + "_evrn1"), platform::OpenResult::opened);
  // A wait of 0 ms succeeds only if the event is set already, which is its state while nobody
  // reads through this slot.
  EXPECT_TRUE(platform::waitForAll({&event}, std::chrono::milliseconds(0)));
  EXPECT_EQ(first.readMessage(), "");

  ipc::SharedChannel second(base, kData);
  ASSERT_TRUE(second.open());
  EXPECT_EQ(second.slotPosition(), 1);
  EXPECT_EQ(slotAt(second, 1).index, 2);
  EXPECT_EQ(slotAt(second, 1).owner, me);
  platform::NamedEvent secondEvent;
  EXPECT_EQ(secondEvent.openExisting(base + "_evrn2"), platform::OpenResult::opened);
}

TEST(SharedChannelBlock, ObjectsOfAnUnknownChannelDoNotExist) {
  platform::NamedEvent event;
  EXPECT_EQ(event.openExisting(uniqueBaseName() + "_evrn1"), platform::OpenResult::missing);
}

// Each case runs its steps on one channel, so every write meets what the step before it left.
TEST(SharedChannelMessages, WritesReplaceTheWholeMessage) {
  struct Step {
    std::string text;
    bool written;
    std::string message;  // what a read yields afterwards
  };
  // One byte of the area is kept for the terminator, so kData - 1 characters are the most a write
  // takes. With kData characters it fails and the earlier "abc" stays readable.
  const std::string longest(kData - 1, 'x');
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"plain text", {{"abc", true, "abc"}}},
      {"shorter over longer", {{"a rather longer message", true, "a rather longer message"}, {"abc", true, "abc"}}},
      {"empty text empties", {{"abc", true, "abc"}, {"", true, ""}}},
      {"longest that fits", {{"abc", true, "abc"}, {longest, true, longest}, {"z", true, "z"}}},
      {"no room for the terminator", {{"abc", true, "abc"}, {std::string(kData, 'y'), false, "abc"}}},
      {"UTF-8 passes untouched", {{"正在检测版本", true, "正在检测版本"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ipc::SharedChannel channel(uniqueBaseName(), kData);
    ASSERT_TRUE(channel.open());
    for (const auto& step : c.steps) {
      EXPECT_EQ(channel.writeMessage(step.text), step.written);
      EXPECT_EQ(channel.readMessage(), step.message);
      // No trace of an earlier, longer message behind the terminator.
      std::string area = dataArea(channel);
      // Compares the whole area: after "abc" the remaining kData - 3 bytes must all be zero,
      // whatever stood there before.
      EXPECT_EQ(area, step.message + std::string(kData - step.message.size(), '\0'));
    }
  }
}

TEST(SharedChannelMessages, FullDataAreaReadsBackExactly) {
  // A peer may fill the whole area; a read stops at its end.
  ipc::SharedChannel channel(uniqueBaseName(), kData);
  ASSERT_TRUE(channel.open());
  // Writing through beginWrite goes around writeMessage and its terminator, which is the only way
  // to fill the last byte. endWrite must follow before the message is read.
  char* area = channel.beginWrite();
  ASSERT_NE(area, nullptr);
  std::memset(area, 'q', kData);
  channel.endWrite();
  EXPECT_EQ(channel.readMessage(), std::string(kData, 'q'));
}

// A record without a name refuses each operation with false, null or an empty text, and closing it
// is allowed, even twice.
TEST(SharedChannelMessages, RecordWithoutChannelFails) {
  ipc::SharedChannel empty;
  EXPECT_FALSE(empty.init("", true, kData, 100));
  EXPECT_EQ(empty.baseName(), "");
  EXPECT_FALSE(empty.open());
  EXPECT_EQ(empty.beginRead(), nullptr);
  EXPECT_EQ(empty.beginWrite(), nullptr);
  EXPECT_EQ(empty.readMessage(), "");
  EXPECT_FALSE(empty.writeMessage("x"));
  ipc::SharedChannel fresh;
  EXPECT_FALSE(fresh.reopenFrom(empty));
  empty.close();
  empty.close();
}

TEST(SharedChannelSlots, FullSlotTableRefusesRegistrations) {
  const std::string base = uniqueBaseName();
  std::vector<std::unique_ptr<ipc::SharedChannel>> held;
  for (int i = 0; i < 100; ++i) {
    held.push_back(std::make_unique<ipc::SharedChannel>(base, kData));
    ASSERT_TRUE(held.back()->open()) << i;
  }
  ipc::SharedChannel extra(base, kData);
  // The 101st registration finds no free slot. Closing the refused record must not disturb the
  // others.
  EXPECT_FALSE(extra.open());
  extra.close();
  EXPECT_EQ(held[0]->readMessage(), "");
  // A write needs a free slot for itself although held[0] is registered already, so a full table
  // stops writers while reads still work.
  EXPECT_FALSE(held[0]->writeMessage("x"));

  // With one slot free again a writer waits for 99 readers and itself, more than Windows waits
  // for in one call.
  held.pop_back();
  EXPECT_TRUE(held[0]->writeMessage("x"));
  EXPECT_EQ(held[0]->readMessage(), "x");
  EXPECT_EQ(registrations(*held[0]), 99);
}

TEST(SharedChannelSlots, CloseFreesOnlyItsOwnSlot) {
  const std::string base = uniqueBaseName();
  ipc::SharedChannel a(base, kData), b(base, kData), c(base, kData);
  ASSERT_TRUE(a.open());
  ASSERT_TRUE(b.open());
  ASSERT_TRUE(c.open());
  // A registration of another thread on the same channel.
  ipc::SharedChannel other(base, kData);
  // The thread is joined before the table is read. Its slot stays taken after it has ended,
  // because nobody has closed the record on that thread.
  std::thread([&] { ASSERT_TRUE(other.open()); }).join();
  ASSERT_EQ(other.slotPosition(), 3);

  b.close();
  EXPECT_EQ(slotAt(a, 1).owner, 0u);
  EXPECT_EQ(slotAt(a, 1).index, 0);
  for (int position : {0, 2}) EXPECT_EQ(slotAt(a, position).owner, platform::currentThreadId());
  EXPECT_NE(slotAt(a, 3).owner, 0u);

  // Only the registering thread releases a slot.
  const std::uint64_t otherOwner = slotAt(a, 3).owner;
  // Called from the main thread, which is not the owner, so the slot keeps its entry although the
  // record itself is closed.
  other.close();
  EXPECT_EQ(slotAt(a, 3).owner, otherOwner);

  ipc::SharedChannel d(base, kData);
  ASSERT_TRUE(d.open());
  EXPECT_EQ(d.slotPosition(), 1) << "the first free slot is taken";
}

TEST(SharedChannelSlots, SlotWhoseEventIsGoneIsFreedByTheNextWrite) {
  // A registration left by a thread that closed its record elsewhere: its event went with the
  // record, so the slot can never be waited for.
  const std::string base = uniqueBaseName();
  ipc::SharedChannel mine(base, kData);
  ASSERT_TRUE(mine.open());
  ipc::SharedChannel other(base, kData);
  std::thread([&] { ASSERT_TRUE(other.open()); }).join();
  // Read before the close, while the record still stands for its registration.
  const std::int64_t stale = other.slotPosition();
  other.close();
  ASSERT_NE(slotAt(mine, stale).owner, 0u);

  // The slot is taken but its event can't be opened, so the write clears it instead of waiting for
  // a reader that will never answer.
  EXPECT_TRUE(mine.writeMessage("after"));
  EXPECT_EQ(slotAt(mine, stale).owner, 0u);
  EXPECT_EQ(slotAt(mine, stale).index, 0);
  EXPECT_EQ(mine.readMessage(), "after");
}

TEST(SharedChannelSlots, ReopenGivesTheCallingThreadAFreshRegistration) {
  const std::string base = uniqueBaseName();
  ipc::SharedChannel channel(base, kData);
  ASSERT_TRUE(channel.open());
  ipc::SharedChannel fresh;
  std::thread([&] {
    // Takes only the name from the other record. The registration is new, in slot 1 since the
    // original holds slot 0, and belongs to the thread that makes the call.
    ASSERT_TRUE(fresh.reopenFrom(channel));
    EXPECT_EQ(fresh.baseName(), base);
    EXPECT_EQ(fresh.slotPosition(), 1);
    EXPECT_EQ(slotAt(fresh, 1).owner, platform::currentThreadId());
    // Must happen on this thread: closed from the main one, the slot would stay taken and the
    // count below would be 2.
    fresh.close();
  }).join();
  EXPECT_EQ(registrations(channel), 1);
}

}  // namespace
