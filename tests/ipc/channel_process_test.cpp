// The channel between processes: the helper program plays the other member of the family.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "ipc/channel.h"
#include "platform/named_objects.h"
#include "tests/ipc/child_process.h"
#include "tests/ipc/support.h"

namespace {

using ipc_testing::ChildProcess;
using ipc_testing::dataArea;
using ipc_testing::helperPath;
using ipc_testing::registrations;
using ipc_testing::slotAt;
using ipc_testing::uniqueBaseName;

constexpr auto kData = ipc::SharedChannel::kDataSize;

// The fixture holds the channel open throughout, as the hub does, so that it outlives the helpers.
class ChannelBetweenProcesses : public ::testing::Test {
 protected:
  // On a fresh name this registration takes slot 0, so the first helper to register gets slot 1
  // and the event ending in "_evrn2". A failed ASSERT here keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(channel.open()); }

  // Starts the helper with a task on this channel and returns it once it said `ready`.
  std::unique_ptr<ChildProcess> helper(const std::string& task, const std::string& ready) {
    // Reading the helper's first line blocks until it has reached the wanted state, which makes
    // the line a handshake and saves a sleep. The checks are EXPECTs because ASSERT can't be used
    // in a function that returns a value.
    auto child = std::make_unique<ChildProcess>(helperPath(), std::vector<std::string>{task, base});
    EXPECT_TRUE(child->started()) << helperPath();
    const std::string line = child->readLine();
    EXPECT_EQ(line.substr(0, ready.size()), ready);
    lastLine = line;
    return child;
  }

  // Must stay above the channel: members are initialised in the order of declaration, and the
  // channel is built from this name.
  const std::string base = uniqueBaseName();
  ipc::SharedChannel channel{base, kData};
  std::string lastLine;
};

TEST_F(ChannelBetweenProcesses, MessagesCrossInBothDirections) {
  ChildProcess writer(helperPath(), {"write", base, "from the helper"});
  EXPECT_EQ(writer.readLine(), "written");
  EXPECT_EQ(writer.wait(), 0);
  EXPECT_EQ(channel.readMessage(), "from the helper");

  ASSERT_TRUE(channel.writeMessage("abc"));
  ChildProcess reader(helperPath(), {"read", base});
  EXPECT_EQ(reader.readLine(), "text:abc");
  EXPECT_EQ(reader.wait(), 0);
  EXPECT_EQ(registrations(channel), 1) << "the helpers' registrations went with their reads and writes";
}

TEST_F(ChannelBetweenProcesses, WriterWaitsWhileAnotherProcessReads) {
  ASSERT_TRUE(channel.writeMessage("old"));
  auto reader = helper("hold-read", "reading");
  // launch::async forces a real thread. A deferred call would not start at all, and wait_for would
  // report "deferred" instead of a time-out.
  auto write = std::async(std::launch::async, [this] { return channel.writeMessage("new"); });
  // Not a measure of speed: the write must still be waiting, however long we look.
  EXPECT_EQ(write.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // The old message is intact, so the writer waits before it touches the data area and not halfway
  // through. The length 4 keeps the terminator in the comparison.
  EXPECT_EQ(dataArea(channel).substr(0, 4), std::string("old\0", 4));
  reader->writeLine("end");
  EXPECT_EQ(reader->readLine(), "done");
  EXPECT_TRUE(write.get());
  EXPECT_EQ(channel.readMessage(), "new");
  EXPECT_EQ(reader->wait(), 0);
}

TEST_F(ChannelBetweenProcesses, ReaderKilledMidReadDoesNotBlockWriters) {
  auto reader = helper("hold-read", "reading");
  ASSERT_EQ(registrations(channel), 2);
  reader->kill();
  // The reader's event went with its process, so the write has nothing to wait for and frees the
  // slot.
  EXPECT_TRUE(channel.writeMessage("after"));
  EXPECT_EQ(channel.readMessage(), "after");
  EXPECT_EQ(registrations(channel), 1) << "the dead reader's slot is free again";
}

TEST_F(ChannelBetweenProcesses, WriterAlreadyWaitingForAKilledReaderGivesUp) {
  auto reader = helper("hold-read", "reading");
  // Holding the reader's event open is what a writer waiting at the moment of the kill does: the
  // event outlives its process, reset for ever.
  platform::NamedEvent held;
  // The reader sits in slot 1 and an event's number is the slot's position plus 1, hence 2. It
  // must be opened before the kill, or it would be gone with the reader.
  ASSERT_EQ(held.openExisting(base + "_evrn2"), platform::OpenResult::opened);
  reader->kill();
  EXPECT_FALSE(channel.writeMessage("lost")) << "fails after the time-out instead of hanging";
  EXPECT_EQ(channel.readMessage(), "");
  // This was the last handle, so the event now disappears and the next write can tell that the
  // slot is dead.
  held.close();
  EXPECT_TRUE(channel.writeMessage("after"));
  EXPECT_EQ(channel.readMessage(), "after");
}

// The helper dies between beginning and ending a write, when it holds both the mutex and a
// registration. The next writer must get past the first and clear the second.
TEST_F(ChannelBetweenProcesses, ProcessKilledHoldingTheMutexDoesNotBlockOthers) {
  auto writer = helper("hold-write", "writing");
  writer->kill();
  EXPECT_TRUE(channel.writeMessage("after"));
  EXPECT_EQ(channel.readMessage(), "after");
  EXPECT_EQ(registrations(channel), 1);
}

TEST_F(ChannelBetweenProcesses, SlotOfAProcessThatEndedWithoutClosingIsReclaimed) {
  auto member = helper("register", "registered");
  // "registered <thread> <slot>"
  const std::string rest = lastLine.substr(std::string("registered ").size());
  // For "registered 1234 1" the rest is "1234 1": the text before the blank gives thread 1234, the
  // text after it position 1.
  const std::uint64_t thread = std::stoull(rest.substr(0, rest.find(' ')));
  const std::int64_t position = std::stoll(rest.substr(rest.find(' ') + 1));
  member->writeLine("leave");
  EXPECT_EQ(member->wait(), 0);
  // Proves that the dead process really left its slot taken. Without this the checks after the
  // write would pass with nothing reclaimed.
  ASSERT_EQ(slotAt(channel, position).owner, thread) << "left registered";
  ASSERT_EQ(slotAt(channel, position).index, position + 1);

  EXPECT_EQ(channel.readMessage(), "") << "reads are not affected";
  EXPECT_TRUE(channel.writeMessage("after"));
  EXPECT_EQ(slotAt(channel, position).owner, 0u);
  EXPECT_EQ(slotAt(channel, position).index, 0);
  EXPECT_EQ(channel.readMessage(), "after");
}

TEST_F(ChannelBetweenProcesses, ClosingInAnotherProcessFreesOnlyItsSlot) {
  auto member = helper("register", "registered");
  ipc::SharedChannel later(base, kData);
  ASSERT_TRUE(later.open());
  ASSERT_EQ(registrations(channel), 3);
  member->writeLine("close");
  EXPECT_EQ(member->readLine(), "closed");
  EXPECT_EQ(member->wait(), 0);
  EXPECT_EQ(slotAt(channel, 1).owner, 0u);
  // Slots 0 and 2 were both opened by this thread, so their owners are equal. The freed slot 1
  // leaves a gap and the later registration does not move.
  EXPECT_EQ(slotAt(channel, 0).owner, slotAt(channel, 2).owner);
  EXPECT_EQ(registrations(channel), 2);
}

}  // namespace
