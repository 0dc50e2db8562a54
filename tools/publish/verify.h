// brannock-publish's checks of a published site, as a launcher reads it: `verify` (a site
// directory, one release folder, or a file server's address) and `renew` (a new statement and
// signature for a release that still holds, in place of a rebuild).
#pragma once

#include <string>
#include <vector>

#include "tools/publish/publish.h"

// Exit codes of verify and renew besides 0 (a launcher takes the release) and 2 (a usage error or
// an input that can't be read): the site is not valid, or it holds but expires soon.
inline constexpr int kSiteInvalid = 1;
inline constexpr int kSiteExpiresSoon = 3;

int publishVerify(const std::vector<std::string>& args, PublishIo& io);
int publishRenew(const std::vector<std::string>& args, PublishIo& io);

extern const char* const kVerifyUsage;
extern const char* const kRenewUsage;
