// The settings every request to a server carries, whatever it fetches: where redirects may lead,
// how long it may take, how a slow server is given up on.
#pragma once

#include <cstdint>
#include <string>

namespace update {

// Sets them on `curl` (a CURL*) for a request of `address` that is to bring at most `bytes`
// bytes (-1: unknown, no overall deadline). False when the library refused one.
bool configureTransfer(void* curl, const std::string& address, std::int64_t bytes);

}  // namespace update
