// The version server and the built-in file server: hosts are settings, paths are fixed.
#pragma once

#include <string>

namespace update {

struct ServerSettings {
  std::string versionServer;  // host[:port]
  std::string fileServer;     // host[:port] of the built-in default file server

  // BRANNOCK_VERSION_SERVER and BRANNOCK_FILE_SERVER when set, else the build's defaults.
  static ServerSettings fromEnvironment();
  // Read once, at first use, for the life of the process.
  static const ServerSettings& current();

  // "http://<version server>/pc-spread-version-update/version/"
  std::string versionPrefix() const;
  // "http://<file server>/pc-spread-version-update/files/default/"
  std::string defaultFileServerUrl() const;
};

// What a file server must serve besides the game's files.
inline constexpr const char* kServerListName = "updates.txt";
inline constexpr const char* kFileListName = "tesselFiles.txt";
inline constexpr const char* kInstallerName = "marlInstall.exe";

}  // namespace update
