// brannock-publish's signing side: the operator's key pair, and the whole static site of a signed
// release (version server paths, file server folder, file list, installer, statement, signature).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/publish/publish.h"
#include "update/release_statement.h"

// keygen <secret-key-file> [public-key-file]; returns the exit code.
int publishKeygen(const std::vector<std::string>& args, PublishIo& io);
// site <release-dir> --key <secret-key-file> -o <site-dir> --server <address>... ; the exit code.
int publishSite(const std::vector<std::string>& args, PublishIo& io);

extern const char* const kKeygenUsage;
extern const char* const kSiteUsage;

// What site, verify and renew share about a site directory.
inline constexpr const char* kSiteRoot = "pc-spread-version-update/";

// A number of at most 18 digits; a percentage from 0 to 100.
bool readCount(const std::string& text, std::int64_t& value);
bool readPercent(const std::string& text, int& percent);
// A "/" path with this system's separators.
std::string nativePath(std::string path);
// The path made absolute against the current directory, without a trailing separator: lower
// layers resolve a relative path against the program's own folder.
std::string absolutePathOf(const std::string& path);
// "2026-01-15 12:00:00 UTC".
std::string utcDate(std::int64_t seconds);
// The release folders below <site>/pc-spread-version-update/files/ that hold a statement, sorted.
std::vector<std::string> releaseFolders(const std::string& site);
// The highest serial any statement of the site publishes; 0 when none.
std::uint64_t highestPublishedSerial(const std::string& site);
// Reads secret key files (distinct keys); empty, or what is wrong.
std::string readSecretKeys(const std::vector<std::string>& paths, std::vector<update::SecretKey>& secretKeys,
                           std::vector<update::PublicKey>& publicKeys);
void forgetSecretKeys(std::vector<update::SecretKey>& secretKeys);
// The signature file: one line per key, in the order given; empty when signing failed.
std::string signatureFileOf(const std::string& text, const std::vector<update::SecretKey>& secretKeys);
// Writes `data` beside `path` and moves it over `path` in one step.
bool replaceWithNew(const std::string& path, const std::string& data);
// One line for people: version, serial, expiry as a date and in seconds, rollout.
std::string statementSummary(const update::ReleaseStatement& statement);
