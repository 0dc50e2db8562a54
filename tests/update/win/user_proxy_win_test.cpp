// The user's proxy of Windows' Internet Settings carries the launcher's requests, and its bypass
// list sends a host directly; the test's own HTTP server plays the proxy and shows it was asked.
#include <gtest/gtest.h>

#include "platform/win/win32.h"  // before any other system header

#include <optional>
#include <string>
#include <vector>

#include "files/fileutil.h"
#include "platform/proxy.h"
#include "tests/support/fetch.h"
#include "tests/support/http_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "update/download.h"

namespace {

using testing_support::HttpServer;
using testing_support::ScopedEnv;
using testing_support::TempDir;

constexpr const wchar_t* kInternetSettings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The current user's proxy values for the test's life; what was there before comes back after.
class UserProxy {
 public:
  // Opens the key, creating it if it is missing, and saves the old values before anything is
  // written. The saved entries are pushed in the order of kNames, and the destructor relies on
  // that to pair them up by index.
  UserProxy() {
    RegCreateKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr,
                    &m_key, nullptr);
    for (const wchar_t* name : kNames) m_saved.push_back(save(name));
  }
  // A value that was found is written back with its own type and bytes. One recorded as absent is
  // deleted, because leaving it behind as an empty text or a zero would not be the state from
  // before.
  ~UserProxy() {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (m_saved[i]) {
        RegSetValueExW(m_key, kNames[i], 0, m_saved[i]->type, m_saved[i]->bytes.data(),
                       static_cast<DWORD>(m_saved[i]->bytes.size()));
      } else {
        RegDeleteValueW(m_key, kNames[i]);
      }
    }
    RegCloseKey(m_key);
  }
  bool isOpen() const { return m_key != nullptr; }

  // Writes all three values on each call, an empty text included, so nothing of the previous
  // case's settings carries over into the next.
  void set(bool enabled, const std::string& servers, const std::string& bypass) {
    const DWORD on = enabled ? 1 : 0;
    RegSetValueExW(m_key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof on);
    setText(L"ProxyServer", servers);
    setText(L"ProxyOverride", bypass);
  }

 private:
  static constexpr const wchar_t* kNames[] = {L"ProxyEnable", L"ProxyServer", L"ProxyOverride"};
  struct Value {
    DWORD type;
    std::vector<BYTE> bytes;
  };
  // Asks twice: without a buffer for the size in bytes, then with one of that size for the data.
  // The type is kept beside the bytes so that the value can be restored as the same kind.
  std::optional<Value> save(const wchar_t* name) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(m_key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
    Value value{type, std::vector<BYTE>(size)};
    if (RegQueryValueExW(m_key, name, nullptr, &type, value.bytes.data(), &size) != ERROR_SUCCESS) return std::nullopt;
    return value;
  }
  // Widens char by char, which holds for ASCII only. The registry counts a REG_SZ in bytes with
  // its terminating null: "<local>" has 7 characters, so (7 + 1) * 2 = 16 bytes.
  void setText(const wchar_t* name, const std::string& text) {
    const std::wstring wide(text.begin(), text.end());
    RegSetValueExW(m_key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                   static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
  }
  HKEY m_key = nullptr;
  std::vector<std::optional<Value>> m_saved;
};

TEST(UserProxyOnWindows, TheSystemsProxyCarriesRequestsAndItsBypassListGoesAround) {
  // The environment's variables would decide instead.
  std::vector<std::unique_ptr<ScopedEnv>> unset;
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy"})
    unset.push_back(std::make_unique<ScopedEnv>(name, ""));
  UserProxy settings;
  ASSERT_TRUE(settings.isOpen());
  TempDir site, local;
  site.write("r/a.pak", "through the proxy");
  HttpServer origin(site.path());
  // Serves the same directory as the origin, so the content fetched is the same either way and
  // only the request logs tell which server answered.
  HttpServer proxy(site.path());
  const std::string proxyAddress = "127.0.0.1:" + std::to_string(proxy.port());
  const std::string base = origin.baseUrl() + "/r/";

  // The second row's https entry names another port, so taking the wrong scheme's entry would
  // leave the proxy without its hit. The last row still writes a server address, so only the
  // switch can turn the proxy off.
  struct Case {
    const char* what;
    bool enabled;
    std::string servers, bypass;
    bool throughProxy;
  } cases[] = {
      {"a proxy for every scheme", true, proxyAddress, "", true},
      {"a proxy for http", true, "http=" + proxyAddress + ";https=127.0.0.1:9", "", true},
      {"the origin on the bypass list", true, proxyAddress, "<local>;127.0.0.*", false},
      {"the proxy switched off", false, proxyAddress, "", false},
  };
  for (const Case& c : cases) {
    settings.set(c.enabled, c.servers, c.bypass);
    const std::optional<platform::ProxySettings> read = platform::userProxySettings();
    EXPECT_EQ(read.has_value(), c.enabled) << c.what;
    origin.clearLog();
    proxy.clearLog();
    const std::string target = local / "a.pak";
    EXPECT_TRUE(update::downloadFile(testing_support::Fetch(base, "a.pak", target))) << c.what;
    EXPECT_EQ(files::readWholeFile(target), "through the proxy") << c.what;
    EXPECT_EQ(proxy.hits("/r/a.pak"), c.throughProxy ? 1 : 0) << c.what;
    EXPECT_EQ(origin.hits("/r/a.pak"), c.throughProxy ? 0 : 1) << c.what;
    // An EXPECT that failed above does not end the case, so the log is checked before front() is
    // called on it. rfind from position 0 is a test for the prefix.
    if (c.throughProxy && !proxy.requests().empty()) {
      EXPECT_EQ(proxy.requests().front().target.rfind(base + "a.pak?", 0), 0u)
          << c.what << ": asked for the whole address, as of a proxy: " << proxy.requests().front().target;
    }
  }
}

}  // namespace
