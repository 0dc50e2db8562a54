// brannock-publish's signing side: the operator's key pair, and the whole static site of a signed
// release (version server paths, file server folder, file list, installer, statement, signature).
#pragma once

#include <string>
#include <vector>

#include "tools/publish/publish.h"

// keygen <secret-key-file> [public-key-file]; returns the exit code.
int publishKeygen(const std::vector<std::string>& args, PublishIo& io);
// site <release-dir> --key <secret-key-file> -o <site-dir> --server <address>... ; the exit code.
int publishSite(const std::vector<std::string>& args, PublishIo& io);

extern const char* const kKeygenUsage;
extern const char* const kSiteUsage;
