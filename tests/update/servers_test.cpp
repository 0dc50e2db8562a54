// Server settings: a bare host keeps the addresses it always had; a scheme chooses http or https.
#include "update/servers.h"

#include <gtest/gtest.h>

#include "update/tls_trust.h"

namespace {

TEST(ServerSettings, TheSchemeOfASettingChoosesTheProtocol) {
  struct Case {
    const char* setting;
    const char* versionPrefix;
  } cases[] = {
      {"versions.example", "http://versions.example/pc-spread-version-update/version/"},
      {"127.0.0.1:8080", "http://127.0.0.1:8080/pc-spread-version-update/version/"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/pc-spread-version-update/version/"},
      {"HTTP://127.0.0.1:8080/", "http://127.0.0.1:8080/pc-spread-version-update/version/"},
      {"https://versions.example", "https://versions.example/pc-spread-version-update/version/"},
      {"HTTPS://versions.example:8443//", "https://versions.example:8443/pc-spread-version-update/version/"},
      {"https://[::1]:8443", "https://[::1]:8443/pc-spread-version-update/version/"},
  };
  for (const Case& c : cases) {
    update::ServerSettings settings{c.setting, c.setting};
    EXPECT_EQ(settings.versionPrefix(), c.versionPrefix) << c.setting;
    std::string files = c.versionPrefix;
    files.replace(files.find("version/"), 8, "files/default/");
    EXPECT_EQ(settings.defaultFileServerUrl(), files) << c.setting;
  }
}

TEST(ServerSettings, OnlyAnHttpsAddressIsKeptOnTls) {
  for (const char* address : {"https://h/", "HTTPS://h:1/a", "Https://h"})
    EXPECT_TRUE(update::isHttpsAddress(address)) << address;
  for (const char* address : {"http://h/", "h", "https:/h", "httpsx://h", "", "ftp://h"}) {
    EXPECT_FALSE(update::isHttpsAddress(address)) << address;
  }
}

}  // namespace
