// The launcher program as its users meet it: the real executable, unattended, against a release
// served on 127.0.0.1, in a private installation, home, desktop and channel namespace. Shared by
// the end-to-end and the reliability suites.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/built_programs.h"
#include "tests/support/http_server.h"
#include "tests/support/install_dir.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

// Relative path ("/" between names) to content, or to an MD5 digest.
using Files = std::map<std::string, std::string>;

std::string launcherName();

// The lines of `text` that begin with `prefix`, without their line ends.
std::vector<std::string> linesStarting(const std::string& text, const std::string& prefix);

// Files below the installation directory that no listing of installed files shows: the hidden
// partial downloads ("….part"), relative paths with "/".
std::vector<std::string> partialFilesBelow(const std::string& directory);

class LauncherFixture : public ::testing::Test {
 protected:
  static const std::string kServerListPath;  // the server list of the built-in version
  static const std::string kDefaultFiles;    // the built-in file server's folder

  static void SetUpTestSuite();

  LauncherFixture();
  ~LauncherFixture() override;

  // Sets an environment variable for the launchers this test starts; restored afterwards.
  void setenv(const std::string& name, const std::string& value);

  // Serves `files` from the file-server folder `folder` with their list and, when asked, an
  // installer that installs exactly them.
  void publish(const Files& files, const std::string& folder = "r/", bool withInstaller = true);
  void serverList(const std::string& text);
  std::string filesUrl(const std::string& folder = "r/") const;
  // The digests the published list of `folder` gives, by path.
  Files listedDigests(const std::string& folder = "r/") const;

  // A small release: 30 data files, the client stand-in, two files whose content is `flavour`
  // (one name with a blank, one in Chinese) and the version.
  static Files sampleRelease(const std::string& flavour);

  // As an installer leaves it: programs can run.
  void install(const Files& files) const;
  // Every installed game file (relative path) and its digest; the run's own bookkeeping files,
  // which come and go, and the stand-ins' records left out.
  Files installed() const;
  bool holds(const Files& files) const;

  // A channel namespace nobody used yet, so that a client stand-in still running from an earlier
  // run can't make the next launcher step aside.
  void freshChannels();

  platform::ProcessResult runLauncher(int timeoutMs = 180000) const;
  std::string clientRecord() const;

  InstallDir d;
  TempDir site;
  TempDir home;
  HttpServer server;
  std::string channels;

 private:
  void removeChannelObjects() const;

  std::vector<std::string> m_namespaces;           // every channel namespace this test used
  std::map<std::string, ScopedEnv> m_environment;  // as set by setenv; put back at the end
};

}  // namespace testing_support
