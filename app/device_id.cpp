#include "app/device_id.h"

#include "platform/debug.h"
#include "platform/fs.h"
#include "platform/identity.h"
#include "platform/profile.h"
#include "files/fileutil.h"

namespace app {

namespace {

constexpr const char* kWhiteSpace = " \t\n\v\f\r";
constexpr const char* kUserDataSection = "qevdon";

std::string stripped(const std::string& text) {
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

}  // namespace

std::string base20(std::uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdefghij";
  std::string digits;
  do {
    digits.insert(digits.begin(), kDigits[value % 20]);
    value /= 20;
  } while (value != 0);
  return digits;
}

std::string hexAddress(const std::array<std::uint8_t, 6>& address) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (std::uint8_t byte : address) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text;
}

std::string deviceString(const std::string& adapterPart, const std::vector<std::optional<std::uint32_t>>& serials) {
  std::string id = adapterPart;
  for (const auto& serial : serials) {
    if (serial) id += "-" + base20(*serial);
  }
  return id;
}

std::string getMacAddress() {
  std::array<std::uint8_t, 6> address{};
  return platform::firstAdapterAddress(address) ? hexAddress(address) : std::string();
}

std::string buildDeviceString() {
  std::vector<std::optional<std::uint32_t>> serials;
  for (char drive : {'C', 'D', 'E'}) {
    std::uint32_t serial = 0;
    serials.push_back(platform::volumeSerial(drive, serial) ? std::optional<std::uint32_t>(serial) : std::nullopt);
  }
  return deviceString(getMacAddress(), serials);
}

std::string getDeviceId() { return getDeviceId(platform::machineIdFilePath()); }

std::string getDeviceId(const std::string& idFile) {
  if (files::isFile(idFile)) {
    std::string kept = stripped(files::readWholeFile(idFile));
    if (!kept.empty()) return kept;
  }
  std::string id = buildDeviceString();
  // Made new and moved into place: a cut identifier, which would be read back as the machine's
  // for good, never stays behind, and a link at the name is replaced, not written through.
  if (!platform::writeWholeFile(idFile, id)) debugLine("can not create device id file %s\n", idFile.c_str());
  return id;
}

std::string userDataPath() {
  const std::string directory = files::installDirectory();
  return directory.empty() ? std::string() : directory + "userdata.ini";
}

void writeUserData(const std::string& key, const std::string& value) {
  // Without an installation directory the bare name would land wherever the system puts
  // profile files without a folder (the Windows directory): write nothing instead.
  const std::string path = userDataPath();
  if (path.empty()) return;
  platform::writeProfileString(kUserDataSection, key, value, path);
}

}  // namespace app
