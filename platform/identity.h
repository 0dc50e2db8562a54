// What the machine says about itself for the device identifier: an adapter's hardware address
// and volume serial numbers, and where the identifier is kept.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace platform {

// The 6-byte hardware address of the first network adapter. Windows asks NetBIOS for the first
// adapter it enumerates; Linux takes, of the interfaces in /sys/class/net that are not loopback
// and carry a 6-byte address other than all zeros, the one with the lowest interface index.
// False when there is none or it can't be read.
bool firstAdapterAddress(std::array<std::uint8_t, 6>& address);

// Serial number of the volume on the drive with that letter ('C', 'D', 'E', ...). Linux has no
// drive letters: the file system holding "/" stands for C: (its fsid, folded to 32 bits), and
// every other letter has no volume. False when the volume can't be read.
bool volumeSerial(char driveLetter, std::uint32_t& serial);

// Where the machine's identifier is kept: ".machineID" in the root of the drive that holds
// Windows; elsewhere ${XDG_DATA_HOME:-$HOME/.local/share}/.machineID, that folder created when
// missing. Empty when the system names no such place.
std::string machineIdFilePath();

#ifndef _WIN32
// firstAdapterAddress over another copy of the /sys/class/net layout (one folder per interface
// holding ifindex, flags and address), so the choice can be checked without real adapters.
bool firstAdapterAddressIn(const std::string& netClassDirectory, std::array<std::uint8_t, 6>& address);
#endif

}  // namespace platform
