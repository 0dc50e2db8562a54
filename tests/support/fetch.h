// A download request in the tests' short form: the address and target first, the rest named.
#pragma once

#include <string>

#include "update/download.h"

namespace testing_support {

struct Fetch : update::DownloadRequest {
  Fetch(std::string from, std::string remoteName, std::string to) {
    base = std::move(from);
    name = std::move(remoteName);
    localPath = std::move(to);
  }
  Fetch& expecting(const update::ExpectedFile* file) {
    if (file) expected = *file;
    return *this;
  }
  Fetch& resuming(bool on = true) {
    resumable = on;
    return *this;
  }
  Fetch& on(update::TransferSession& connections) {
    session = &connections;
    return *this;
  }
  Fetch& capped(std::int64_t bytes) {
    maxBytes = bytes;
    return *this;
  }
  // The session, resumption and cap of `options`.
  Fetch& like(const update::DownloadRequest& options) {
    session = options.session;
    resumable = options.resumable;
    maxBytes = options.maxBytes;
    return *this;
  }
  Fetch& reporting(update::ProgressSink sink) {
    progress = std::move(sink);
    return *this;
  }
};

}  // namespace testing_support
