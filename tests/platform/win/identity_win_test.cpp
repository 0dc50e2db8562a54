/*
 * Checks the machine's id file path, and that a drive's serial and the adapter address read the
 * same twice.
 */
#include "platform/identity.h"

#include <gtest/gtest.h>

#include "platform/env.h"

namespace {

TEST(MachineIdFilePath, IsInTheRootOfTheWindowsDrive) {
  const std::string windows = platform::environmentVariable("SystemRoot");
  ASSERT_FALSE(windows.empty());
  // With SystemRoot at C:\Windows this expects C:\.machineID.
  EXPECT_EQ(platform::machineIdFilePath(), windows.substr(0, 1) + ":\\.machineID");
}

TEST(VolumeSerial, IsReadForDrivesThatExist) {
  std::uint32_t first = 0;
  // Unlike first, so two calls that write nothing can't pass as equal.
  std::uint32_t again = 1;
  ASSERT_TRUE(platform::volumeSerial('C', first));
  ASSERT_TRUE(platform::volumeSerial('C', again));
  EXPECT_EQ(first, again);
  // No drive of the test prefix uses this letter.
  std::uint32_t serial = 7;
  EXPECT_FALSE(platform::volumeSerial('Q', serial));
  // A failed read leaves the caller's value alone.
  EXPECT_EQ(serial, 7u);
}

TEST(FirstAdapterAddress, GivesTheSameAnswerEachTime) {
  std::array<std::uint8_t, 6> first{};
  std::array<std::uint8_t, 6> again{};
  const bool found = platform::firstAdapterAddress(first);
  EXPECT_EQ(platform::firstAdapterAddress(again), found);
  // Finding none passes too, if both calls agree.
  if (found) {
    EXPECT_EQ(first, again);
  }
}

}  // namespace
