// The machine's device identifier, kept in its own file, and the user-data entries the launcher
// leaves for the game.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace app {

// The distribution this launcher was built for, stored under kSpreadIdKey on every start.
inline constexpr const char* kSpreadIdKey = "spreadid";
inline constexpr const char* kSpreadId = "36772985";

// Base 20 with the digits "0".."9" then "a".."j", most significant first, no leading zeros; "0"
// for 0. A volume serial takes at most 8 digits.
std::string base20(std::uint32_t value);

// Each byte as two upper-case hexadecimal digits, no separators: 12 characters.
std::string hexAddress(const std::array<std::uint8_t, 6>& address);

// The identifier from its parts: the adapter part, then "-" and the serial in base 20 for each
// volume that could be read, in drive order (unread ones add nothing).
std::string deviceString(const std::string& adapterPart, const std::vector<std::optional<std::uint32_t>>& serials);

// The first network adapter's hardware address as 12 hexadecimal digits; empty when unknown.
std::string getMacAddress();

// A freshly built identifier from the adapter and the volumes of C:, D: and E:; at most 39
// characters, empty when nothing could be read. Does not touch the identifier file.
std::string buildDeviceString();

// The identifier kept in the machine's identifier file, trimmed of white space around it. When
// the file is missing or blank, a new one is built and stored there (no line end); when it can't
// be stored, a diagnostic line says so and the identifier serves this start only.
std::string getDeviceId();
// The same with the identifier file at `idFile`.
std::string getDeviceId(const std::string& idFile);

// userdata.ini in the installation directory.
std::string userDataPath();

// Writes key=value into section "qevdon" of userdata.ini, replacing the key's old value. The
// outcome is not reported: the launcher runs on without it.
void writeUserData(const std::string& key, const std::string& value);

}  // namespace app
