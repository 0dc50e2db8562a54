// The version server and the built-in file server: hosts are settings, paths are fixed.
#pragma once

#include <string>

namespace update {

struct ServerSettings {
  // host[:port], http://host[:port] or https://host[:port]; a bare host is reached over http.
  std::string versionServer;
  std::string fileServer;  // the built-in default file server, in the same form

  // BRANNOCK_VERSION_SERVER and BRANNOCK_FILE_SERVER when set, else the build's defaults.
  static ServerSettings fromEnvironment();
  // Read once, at first use, for the life of the process.
  static const ServerSettings& current();

  // "<origin of the version server>/pc-spread-version-update/version/"
  std::string versionPrefix() const;
  // "<origin of the file server>/pc-spread-version-update/files/default/"
  std::string defaultFileServerUrl() const;
};

// The scheme and authority a server setting names: "http://" before a bare host[:port]; for an
// http:// or https:// setting its scheme in lower case and the rest without a trailing "/".
std::string serverOrigin(const std::string& setting);

// What a file server must serve besides the game's files.
inline constexpr const char* kServerListName = "updates.txt";
inline constexpr const char* kFileListName = "tesselFiles.txt";
inline constexpr const char* kInstallerName = "marlInstall.exe";

}  // namespace update
