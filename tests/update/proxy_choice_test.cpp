// Which proxy a request takes under the user's system settings, and when the environment decides.
#include <gtest/gtest.h>

#include "platform/proxy.h"
#include "tests/support/scoped_env.h"
#include "update/transfer_settings.h"

namespace {

using testing_support::ScopedEnv;

TEST(ProxyChoice, TheSchemesEntryOrTheOneForAllUnlessTheHostIsBypassed) {
  struct Case {
    const char* servers;
    const char* bypass;
    const char* address;
    const char* proxy;  // "": directly
  } cases[] = {
      {"127.0.0.1:3128", "", "http://files.example/r/a.pak", "127.0.0.1:3128"},
      {"127.0.0.1:3128", "", "https://files.example/r/a.pak", "127.0.0.1:3128"},
      {"http=web:80;https=secure:443", "", "https://files.example/", "secure:443"},
      {"http=web:80;https=secure:443", "", "http://files.example/", "web:80"},
      {"ftp=ftp:21", "", "http://files.example/", ""},  // no proxy for the scheme
      {" HTTP = web:80 ; all:8080 ", "", "http://files.example/", "web:80"},
      {"all:8080", "<local>", "http://fileserver/r/", ""},
      {"all:8080", "<local>", "http://files.example/r/", "all:8080"},
      {"all:8080", "*.example;10.*", "http://cdn.files.example/r/", ""},
      {"all:8080", "*.example;10.*", "http://10.1.2.3:8000/r/", ""},
      {"all:8080", "*.example;10.*", "http://11.1.2.3/r/", "all:8080"},
      {"all:8080", "FILES.EXAMPLE", "http://user:pw@Files.Example:81/r/", ""},
      {"all:8080", "127.0.0.1", "http://127.0.0.1:8080/r/", ""},
      {"all:8080", "::1", "http://[::1]:8080/r/", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(update::proxyFor(platform::ProxySettings{c.servers, c.bypass}, c.address), c.proxy)
        << c.servers << " / " << c.bypass << " / " << c.address;
  }
}

TEST(ProxyChoice, TheEnvironmentsVariablesDecideWhenSet) {
  const char* const names[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};
  // Blanks every name first, since a variable set on the machine running the test would fail the
  // check below; the vector keeps the overrides alive to the end of the test. An empty value
  // counts as not set.
  std::vector<std::unique_ptr<ScopedEnv>> unset;
  for (const char* name : names) unset.push_back(std::make_unique<ScopedEnv>(name, ""));
  EXPECT_FALSE(update::environmentNamesProxy());
  for (const char* name : names) {
    // One name at a time, so each is shown to be enough alone, no_proxy included.
    ScopedEnv set(name, "http://127.0.0.1:3128");
    EXPECT_TRUE(update::environmentNamesProxy()) << name;
  }
}

}  // namespace
