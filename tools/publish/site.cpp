/*
 * Turns a release directory into a signed site tree that players' launchers fetch from, and makes
 * the key pairs that sign it. A site run checks options, keys, names and the release before it
 * writes anything, then fills a hidden staging folder in a fixed order: file list, copied files,
 * installer, chunk indices, catalogue, statement, signature. The statement holds digests of the
 * earlier outputs, so it has to come after them. The finished folder is then renamed into place,
 * and the server lists that point to it are written last. Small helpers for paths, serials and
 * keys support both commands.
 */
#include "tools/publish/site.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <filesystem>
#include <sstream>

#include "files/fileutil.h"
#include "manifest/manifest.h"
#include "manifest/publishable_path.h"
#include "platform/fs.h"
#include "platform/secret_file.h"
#include "update/chunk_index.h"
#include "update/release_statement.h"
#include "update/servers.h"
#include "update/text_fields.h"

const char* const kKeygenUsage =
    "Usage: brannock-publish keygen <secret-key-file> [public-key-file]\n"
    "    Makes a new release key pair. The secret key goes to <secret-key-file>, which must not\n"
    "    exist yet and is made readable by you alone; it is never printed. The public key is\n"
    "    printed (and written to [public-key-file]): give it to the launcher's build as\n"
    "    -DBRANNOCK_RELEASE_KEYS=<public key>.\n";

// The limits in this text are typed out by hand. A change to kDefaultValidDays, kMaxValidDays or
// the chunking threshold needs the same change here, and the --valid-days message in
// parseSiteOptions repeats its range too.
const char* const kSiteUsage =
    "Usage: brannock-publish site <release-dir> --key <secret-key-file> [--key ...] -o <site-dir>\n"
    "                             --server <address> [--server <address>...]\n"
    "                             (--stub <program> | --installer <file>)\n"
    "                             [--version <v>] [--from <v>...] [--folder <name>]\n"
    "                             [--serial <n>] [--valid-days <days>] [--rollout <percent>]\n"
    "                             [--fallback <folder address>...]\n"
    "    Writes below <site-dir> everything the version server and the file servers serve:\n"
    "      pc-spread-version-update/version/<v>/updates.txt   for the release's version and each --from\n"
    "      pc-spread-version-update/files/<folder>/           the release's files, tesselFiles.txt,\n"
    "                                                         marlInstall.exe, tesselRelease.txt and\n"
    "                                                         tesselRelease.sig; for files of 4 MiB\n"
    "                                                         and more tesselChunks.txt and the\n"
    "                                                         chunk indices below tesselChunks/\n"
    "    <address> is a file server's scheme and host (http://files.example.com), one line of\n"
    "    updates.txt each, in the order given. The installer is built from the release with\n"
    "    --stub, or taken as it is with --installer. <v> defaults to the release's VERSION file,\n"
    "    <folder> to <v>, the serial to the current time in seconds or, when <site-dir> already\n"
    "    publishes a serial that high, one above it (a given serial must exceed every published\n"
    "    one), the statement's validity to 30 days. Each --key signs (one line each in the\n"
    "    signature). --rollout offers the release to that share of devices only (0 to 100); the\n"
    "    others take the next line of updates.txt: each --fallback (a whole folder address, such\n"
    "    as https://files.example.com/pc-spread-version-update/files/3.6.0.1/) adds one there.\n"
    "    The folder is written beside the published one and takes its place only when complete.\n";

namespace {

// Days are multiplied out to seconds when the statement is made: 30 days add 2,592,000 seconds to
// the clock. The upper limit of 3660 days adds 316,224,000, far from overflowing 64 bits.
constexpr std::int64_t kDefaultValidDays = 30;
constexpr std::int64_t kMaxValidDays = 3660;

// A version or folder becomes one name in a path: nothing that could climb out or add a level.
bool isPlainName(const std::string& name) {
  // "." and ".." are refused only as whole names, since they mean the current and the parent
  // directory; "3..6" passes because dots inside a longer name have no such meaning. Length counts
  // bytes, and 64 is still accepted.
  if (name.empty() || name == "." || name == ".." || name.size() > 64) return false;
  for (char c : name) {
    // The ranges are spelled out rather than left to isalnum, whose answer depends on the locale.
    // Separators, colons, blanks and non-ASCII bytes all fail here.
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Makes every directory of `relative` (a "/" path) below `root`.
void makeDirectories(const std::string& root, const std::string& relative) {
  // Only parts followed by a "/" become directories, so a caller may pass a file's path as it is.
  // "a/b/c.txt" makes a and a/b and leaves c.txt alone, while "a/b/" makes both because of its
  // final slash.
  std::string path = root;
  size_t start = 0;
  for (size_t end; (end = relative.find('/', start)) != std::string::npos; start = end + 1) {
    path += platform::kPathSeparator + relative.substr(start, end - start);
    // The result is not looked at, since a directory that already exists is the usual case when
    // many files share a folder. A real failure shows up when the caller opens or writes the file
    // inside.
    platform::createDirectory(path);
  }
}

// Copies in blocks of 1 MiB, so memory use doesn't grow with the file. A false return can leave a
// partial target behind; publishSite copies only into its staging folder, which is removed when
// the run fails.
bool copyFile(const std::string& from, const std::string& to) {
  platform::InputFile in(from);
  if (!in.isOpen()) return false;
  // Attributes are reset first because a read-only file may refuse removal. If something still
  // stands at the target afterwards, the newOnly open below fails instead of writing into it.
  platform::setNormalAttributes(to);
  platform::removeFile(to);
  platform::OutputFile out(to, platform::OutputFile::Create::newOnly);
  if (!out.isOpen()) return false;
  std::vector<char> block(std::size_t{1} << 20);
  for (;;) {
    std::ptrdiff_t n = in.read(block.data(), block.size());
    // A negative count is a read error and zero is the end of the file. Treating them alike would
    // pass a cut-off copy as complete.
    if (n < 0) return false;
    if (n == 0) break;
    if (!out.write(block.data(), static_cast<std::size_t>(n))) return false;
  }
  // Closing can be the moment a delayed write error appears, so its result decides whether the
  // copy counts as done.
  return out.close();
}

// Best effort: a missing path is no error and failures are dropped, which lets it clear leftovers
// and run in a destructor. A symbolic link inside the tree is removed itself, not what it points
// to.
void removeTree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::u8path(path), ignored);
}

// Options as parsed, before paths are made absolute or names checked. A serial or rollout of -1
// means not given; readCount takes no minus sign, so a user can't type that value.
struct SiteOptions {
  std::string release, output, stub, installer, version, folder;
  std::vector<std::string> keys, servers, from, fallbacks;
  std::int64_t serial = -1;
  std::int64_t validDays = kDefaultValidDays;
  int rollout = -1;
};

// Returns 0 when the options can be used, -1 when help was printed, and otherwise the exit code
// from usageError. The caller turns -1 into exit code 0, so asking for help counts as success.
int parseSiteOptions(const std::vector<std::string>& args, SiteOptions& o, PublishIo& io) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      io.out << kSiteUsage;
      return -1;
    }
    // An option must be listed here as well as in the assignments below. One that is missing from
    // this test would be reported as unknown before its value is read.
    const bool takesValue = arg == "--key" || arg == "-o" || arg == "--output" || arg == "--server" ||
                            arg == "--stub" || arg == "--installer" || arg == "--version" || arg == "--from" ||
                            arg == "--folder" || arg == "--serial" || arg == "--valid-days" || arg == "--rollout" ||
                            arg == "--fallback";
    if (takesValue) {
      // Steps on to the value, so the loop doesn't see it as an argument of its own. The value is
      // taken even when it begins with "-".
      if (++i == args.size()) return usageError(io, arg + " needs a value", kSiteUsage);
      const std::string& value = args[i];
      // Options that may repeat collect their values in the order given, which later sets the
      // order of signatures and server lines. For the others the last one given wins.
      if (arg == "--key") o.keys.push_back(value);
      if (arg == "-o" || arg == "--output") o.output = value;
      if (arg == "--server") o.servers.push_back(value);
      if (arg == "--stub") o.stub = value;
      if (arg == "--installer") o.installer = value;
      if (arg == "--version") o.version = value;
      if (arg == "--from") o.from.push_back(value);
      if (arg == "--fallback") o.fallbacks.push_back(value);
      if (arg == "--folder") o.folder = value;
      if (arg == "--serial" && !readCount(value, o.serial))
        return usageError(io, "--serial takes a number", kSiteUsage);
      // A failed read stops the test before the range checks, so they only ever look at a
      // completely parsed number. Zero days is refused.
      if (arg == "--valid-days" && (!readCount(value, o.validDays) || o.validDays < 1 || o.validDays > kMaxValidDays)) {
        return usageError(io, "--valid-days takes a number of days from 1 to 3660", kSiteUsage);
      }
      if (arg == "--rollout" && !readPercent(value, o.rollout)) {
        return usageError(io, "--rollout takes a share of devices from 0 to 100 (percent)", kSiteUsage);
      }
    } else if (!arg.empty() && arg[0] == '-') {
      return usageError(io, "unknown option " + arg, kSiteUsage);
    } else if (o.release.empty()) {
      o.release = arg;
    } else {
      return usageError(io, "unexpected argument " + arg, kSiteUsage);
    }
  }
  if (o.release.empty()) return usageError(io, "no release directory given", kSiteUsage);
  if (o.keys.empty()) return usageError(io, "no secret key given (--key)", kSiteUsage);
  if (o.output.empty()) return usageError(io, "no site directory given (-o)", kSiteUsage);
  if (o.servers.empty()) return usageError(io, "no file server address given (--server)", kSiteUsage);
  // The two are equal when both are missing or both are given, and either case is an error:
  // exactly one source for the installer must be named.
  if (o.stub.empty() == o.installer.empty()) return usageError(io, "give either --stub or --installer", kSiteUsage);
  for (const std::string& fallback : o.fallbacks) {
    // With position 0, rfind can match only at the very start, which makes it a prefix test.
    // Blanks and line ends are refused because each address becomes one line of the server list,
    // where a line break would add another entry.
    if ((fallback.rfind("http://", 0) != 0 && fallback.rfind("https://", 0) != 0) ||
        fallback.find_first_of(" \t\r\n") != std::string::npos) {
      return usageError(io, "--fallback " + fallback + ": a whole file server address (https://host/path/)",
                        kSiteUsage);
    }
  }
  for (const std::string& server : o.servers) {
    if (server.rfind("http://", 0) != 0 && server.rfind("https://", 0) != 0) {
      return usageError(io, "--server " + server + ": an address begins with http:// or https://", kSiteUsage);
    }
    if (server.find_first_of(" \t\r\n") != std::string::npos)
      return usageError(io, "--server " + server + ": blanks", kSiteUsage);
  }
  return 0;
}

// The linked folders below `directory`, which the listing of the release passes over.
void findLinkedFolders(const std::string& directory, std::vector<std::string>& found) {
  platform::DirectoryReader reader(directory);
  if (!reader.isOpen()) return;
  platform::DirectoryEntry entry;
  while (reader.next(entry)) {
    if (entry.name.empty() || entry.name[0] == '.') continue;
    const std::string full = directory + platform::kPathSeparator + entry.name;
    if (entry.isLink && entry.isDirectory) {
      found.push_back(full);
    } else if (entry.isDirectory) {
      findLinkedFolders(full, found);
    }
  }
}

// Every file the release would publish must be one a launcher can store and fetch under the
// name it is listed by, and must lie inside the release: a link that leads elsewhere would
// publish whatever it points at (a key, a password file). A linked folder is refused too: the
// listing never goes through one, so its files would be left out without a word. Empty when
// all is well, else the first problem.
std::string releaseProblem(const std::string& release) {
  std::vector<std::string> paths;
  // A nonzero result is a system error code. It is reported at once, since a partial listing would
  // let unchecked files through.
  if (int code = files::listFiles(release, paths)) {
    return release + ": can't list the directory (system error " + std::to_string(code) + ")";
  }
  std::error_code error;
  // Both sides of the later comparisons are canonical, so a release that is itself reached through
  // a link still compares correctly with its files.
  const std::filesystem::path root = std::filesystem::canonical(std::filesystem::u8path(release), error);
  if (error) return release + ": can't resolve the directory";
  // Skips the release path and one separator. It relies on the release path having no trailing
  // separator, which absolutePathOf has already taken off in publishSite.
  const size_t prefix = release.size() + 1;
  std::vector<std::string> linkedFolders;
  findLinkedFolders(release, linkedFolders);
  for (const std::string& full : linkedFolders) {
    const std::string key = full.substr(prefix);
    const std::filesystem::path target = std::filesystem::canonical(std::filesystem::u8path(full), error);
    if (error) return key + ": can't resolve the folder (a broken link?)";
    // The relative path begins with ".." when the target lies outside the root, and is empty when
    // none can be formed, such as across two Windows drives. With root /r, /r/a/b gives a/b, but
    // /x/b gives ../x/b.
    const auto relative = target.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") {
      return key + ": a link to " + target.u8string() + ", outside the release; copy the folder in instead";
    }
    // A linked folder that stays inside the release is refused as well, with a different message.
    // The loop therefore returns at the first folder it looks at.
    return key + ": a linked folder, whose files would not be published; copy the folder in instead";
  }
  for (const std::string& full : paths) {
    std::string key = full.substr(prefix);
    // Names are judged with "/" between their parts, the form used in the list, so the result is
    // the same on each platform.
    if (platform::kPathSeparator != '/') files::replaceAll(key, std::string(1, platform::kPathSeparator), "/");
    const std::string reason = manifest::unpublishableReason(key);
    if (!reason.empty()) return "\"" + key + "\": the launcher can't take this name (" + reason + ")";
    // Resolves links in the file and in the folders above it. A link to another file inside the
    // release passes, and its content is what gets copied.
    const std::filesystem::path target = std::filesystem::canonical(std::filesystem::u8path(full), error);
    if (error) return key + ": can't resolve the file (a broken link?)";
    const auto relative = target.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") {
      return key + ": a link to " + target.u8string() + ", outside the release; copy the file in instead";
    }
  }
  return {};
}

std::string siteFolderPath(const std::string& site, const std::string& relative) {
  return site + platform::kPathSeparator + nativePath(relative);
}

}  // namespace

// Reads plain decimal digits only: no sign, blanks or empty text. Eighteen digits at most stay
// below the 64-bit limit of about 9.2 * 10^18, so the sum can't overflow. "042" runs through 0, 4
// and 42. On failure the value may already be changed: "12x" leaves 12, so callers must stop on
// false.
bool readCount(const std::string& text, std::int64_t& value) {
  if (text.empty() || text.size() > 18) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

// Reads into a 64-bit local first, so a huge number is refused before it is narrowed to int. The
// caller's value stays as it was on failure.
bool readPercent(const std::string& text, int& percent) {
  std::int64_t value = 0;
  if (!readCount(text, value) || value > 100) return false;
  percent = static_cast<int>(value);
  return true;
}

// Lists and site paths use "/" throughout; this is the step to the system's own form just before a
// file is touched. Where the separator is already "/", the text comes back unchanged.
std::string nativePath(std::string path) {
  if (platform::kPathSeparator != '/') files::replaceAll(path, "/", std::string(1, platform::kPathSeparator));
  return path;
}

// Resolves against the caller's current directory and removes "." and ".." by text alone, so the
// path need not exist. If the system can't give an absolute path, the input is returned as it was.
std::string absolutePathOf(const std::string& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::u8path(path), error);
  if (error) return path;
  std::string text = absolute.lexically_normal().u8string();
  // Trailing separators go so that callers can add their own and count prefix lengths. A lone "/"
  // and a drive root such as "C:\" keep theirs, because "C:" would mean the current directory on
  // that drive.
  while (text.size() > 1 && (text.back() == '/' || text.back() == platform::kPathSeparator) &&
         !(text.size() == 3 && text[1] == ':')) {
    text.pop_back();
  }
  return text;
}

std::string utcDate(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  // gmtime returns a pointer to storage shared by the whole process, so the result is formatted at
  // once and not kept. It is null for a time it can't represent.
  const std::tm* utc = std::gmtime(&time);
  if (!utc) return "?";
  char text[32] = {};
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", utc);
  return text;
}

// Lists the folders that hold a release statement. Dot names are passed over, which keeps a
// staging folder or one set aside by a broken run from counting as published.
std::vector<std::string> releaseFolders(const std::string& site) {
  std::vector<std::string> folders;
  platform::DirectoryReader reader(siteFolderPath(site, std::string(kSiteRoot) + "files"));
  platform::DirectoryEntry entry;
  while (reader.next(entry)) {
    if (!entry.isDirectory || entry.name.empty() || entry.name[0] == '.') continue;
    if (files::isFile(
            siteFolderPath(site, std::string(kSiteRoot) + "files/" + entry.name + "/" + update::kStatementName))) {
      folders.push_back(entry.name);
    }
  }
  // Directories are read in no fixed order; sorting makes the result repeatable. The order is by
  // bytes, so "3.10" comes before "3.9".
  std::sort(folders.begin(), folders.end());
  return folders;
}

// Looks at every release folder, not just the one about to be replaced, because serials have to
// rise across the whole site. Zero means that no readable statement was found; one that doesn't
// parse is left out.
std::uint64_t highestPublishedSerial(const std::string& site) {
  std::uint64_t highest = 0;
  for (const std::string& folder : releaseFolders(site)) {
    update::ReleaseStatement statement;
    const std::string path =
        siteFolderPath(site, std::string(kSiteRoot) + "files/" + folder + "/" + update::kStatementName);
    if (update::parseStatement(files::readWholeFile(path), statement)) highest = std::max(highest, statement.serial);
  }
  return highest;
}

// Returns an empty text on success, else the problem. The two lists grow together, so equal
// positions belong to one pair. After a failure the keys read so far are still in the list, and
// the caller has to pass it to forgetSecretKeys.
std::string readSecretKeys(const std::vector<std::string>& paths, std::vector<update::SecretKey>& secretKeys,
                           std::vector<update::PublicKey>& publicKeys) {
  for (const std::string& given : paths) {
    const std::string path = absolutePathOf(given);
    if (platform::fileKind(path) != platform::FileKind::file) return given + ": no such file";
    std::string text = files::readWholeFile(path);
    update::SecretKey secretKey;
    update::PublicKey publicKey;
    const bool read = update::parseSecretKey(text, secretKey, publicKey);
    // The file's text holds the secret too, so it is overwritten before the result is tested, on
    // success and failure alike.
    std::fill(text.begin(), text.end(), '\0');
    if (!read) return given + ": not a release secret key (brannock-publish keygen makes one)";
    // Comparing public keys finds the same key even when it was given under two different file
    // names.
    if (std::find(publicKeys.begin(), publicKeys.end(), publicKey) != publicKeys.end()) {
      return given + ": the same key twice; a threshold counts distinct keys";
    }
    secretKeys.push_back(secretKey);
    publicKeys.push_back(publicKey);
    std::fill(secretKey.begin(), secretKey.end(), 0);
  }
  return {};
}

void forgetSecretKeys(std::vector<update::SecretKey>& secretKeys) {
  for (update::SecretKey& key : secretKeys) std::fill(key.begin(), key.end(), 0);
  secretKeys.clear();
}

// One signature per key, in key order, all over the same text. If any key fails the result is
// empty, so a file with fewer signatures than keys is never written.
std::string signatureFileOf(const std::string& text, const std::vector<update::SecretKey>& secretKeys) {
  std::string lines;
  for (const update::SecretKey& key : secretKeys) {
    const std::string line = update::signatureOf(text, key);
    if (line.empty()) return {};
    lines += line;
  }
  return lines;
}

// Writes beside the target and then swaps, so a failed write leaves the old file as it was. The
// ".new" file from an earlier broken run is cleared first and is removed again on each failure.
bool replaceWithNew(const std::string& path, const std::string& data) {
  const std::string next = path + ".new";
  platform::setNormalAttributes(next);
  platform::removeFile(next);
  if (!platform::writeWholeFile(next, data)) {
    platform::removeFile(next);
    return false;
  }
  // A read-only mark on the existing file could block its replacement on some systems.
  platform::setNormalAttributes(path);
  if (!platform::replaceFile(next, path)) {
    platform::removeFile(next);
    return false;
  }
  return true;
}

std::string statementSummary(const update::ReleaseStatement& statement) {
  std::string text = "release " + statement.version + ", serial " + std::to_string(statement.serial) +
                     ", valid until " + utcDate(statement.expires) + " (" + std::to_string(statement.expires) +
                     " seconds since 1970)";
  if (statement.rolloutPercent >= 0)
    text += ", rolled out to " + std::to_string(statement.rolloutPercent) + " % of devices";
  return text;
}

int publishKeygen(const std::vector<std::string>& args, PublishIo& io) {
  std::vector<std::string> positional;
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      io.out << kKeygenUsage;
      return 0;
    }
    if (!arg.empty() && arg[0] == '-') return usageError(io, "unknown option " + arg, kKeygenUsage);
    positional.push_back(arg);
  }
  // Both names are positional, and a third would be a mistake worth stopping for, before any key
  // is made.
  if (positional.empty() || positional.size() > 2)
    return usageError(io, "keygen takes one or two file names", kKeygenUsage);
  const std::string& secretFile = positional[0];
  if (platform::fileKind(secretFile) != platform::FileKind::missing) {
    return failure(io, secretFile + ": already exists; a key is never overwritten");
  }
  if (positional.size() == 2 && platform::fileKind(positional[1]) != platform::FileKind::missing) {
    return failure(io, positional[1] + ": already exists");
  }
  update::PublicKey publicKey;
  update::SecretKey secretKey;
  if (!update::generateKeyPair(publicKey, secretKey)) return failure(io, "the signature library could not start");
  std::string secretText = update::secretKeyText(secretKey);
  const bool written = platform::writeSecretFile(absolutePathOf(secretFile), secretText);
  // Both copies are overwritten before the write's result is looked at, so the failure return
  // below doesn't skip it.
  std::fill(secretText.begin(), secretText.end(), '\0');
  std::fill(secretKey.begin(), secretKey.end(), 0);
  if (!written) return failure(io, secretFile + ": can't create the file");
  const std::string publicText = update::hexOf(publicKey.data(), publicKey.size());
  if (positional.size() == 2 && !platform::writeWholeFile(absolutePathOf(positional[1]), publicText + "\n")) {
    return failure(io, positional[1] + ": can't write the file");
  }
  io.out << "public key: " << publicText << "\n"
         << "build the launcher with -DBRANNOCK_RELEASE_KEYS=" << publicText << "\n"
         << std::flush;
  return 0;
}

int publishSite(const std::vector<std::string>& args, PublishIo& io) {
  SiteOptions o;
  if (int code = parseSiteOptions(args, o, io)) return code < 0 ? 0 : code;
  // Lower layers take a path that is not rooted relative to the program's own folder, not the
  // caller's: every path given is made absolute here, once.
  o.release = absolutePathOf(o.release);
  o.output = absolutePathOf(o.output);
  if (!o.stub.empty()) o.stub = absolutePathOf(o.stub);
  if (!o.installer.empty()) o.installer = absolutePathOf(o.installer);

  std::vector<update::SecretKey> secretKeys;
  std::vector<update::PublicKey> publicKeys;
  const std::string keyProblem = readSecretKeys(o.keys, secretKeys, publicKeys);
  if (!keyProblem.empty()) {
    forgetSecretKeys(secretKeys);
    return failure(io, keyProblem);
  }
  // Wipes the keys on each return from here on, early failures included. It is declared after the
  // list it refers to, so it is destroyed first, while that list still exists.
  struct Forget {
    std::vector<update::SecretKey>& keys;
    ~Forget() { forgetSecretKeys(keys); }
  } forget{secretKeys};

  if (platform::fileKind(o.release) != platform::FileKind::directory)
    return failure(io, o.release + ": no such directory");
  if (o.version.empty()) {
    const std::string versionFile = o.release + platform::kPathSeparator + "VERSION";
    if (!files::isFile(versionFile)) return failure(io, "no --version given and the release has no VERSION file");
    // Trimming takes off the line end that a text file normally has, which the name check would
    // refuse. An empty VERSION file ends in that check's error too.
    o.version = update::trimmed(files::readWholeFile(versionFile));
  }
  if (!isPlainName(o.version))
    return failure(io, "version \"" + o.version + "\": letters, digits, \".\", \"-\" and \"_\" only");
  for (const std::string& v : o.from) {
    if (!isPlainName(v)) return failure(io, "--from \"" + v + "\": letters, digits, \".\", \"-\" and \"_\" only");
  }
  if (o.folder.empty()) o.folder = o.version;
  if (!isPlainName(o.folder))
    return failure(io, "folder \"" + o.folder + "\": letters, digits, \".\", \"-\" and \"_\" only");
  if (!o.stub.empty() && platform::fileKind(o.stub) != platform::FileKind::file)
    return failure(io, o.stub + ": no such file");
  if (!o.installer.empty() && platform::fileKind(o.installer) != platform::FileKind::file) {
    return failure(io, o.installer + ": no such file");
  }
  // Runs before the site directory is touched, so a release that can't be published changes
  // nothing there.
  const std::string problem = releaseProblem(o.release);
  if (!problem.empty()) return failure(io, problem);

  // A launcher never takes a serial below the highest it has seen, and every serial this site
  // publishes may have been seen: a lower one would lock those players out.
  const std::uint64_t published = highestPublishedSerial(o.output);
  // The clock is read once, so the default serial and the expiry date start from the same moment.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  std::uint64_t serial = static_cast<std::uint64_t>(o.serial >= 0 ? o.serial : now);
  // Only a serial taken from the clock is raised. With 1700000005 published and the clock at
  // 1700000000 it becomes 1700000006; a given serial that is too low reaches the error below
  // instead. An empty site counts as 0, so 1 is the lowest serial accepted.
  if (o.serial < 0 && serial <= published) serial = published + 1;
  if (serial <= published) {
    return failure(io, "--serial " + std::to_string(serial) + ": the site already publishes serial " +
                           std::to_string(published) + "; a new statement's serial must exceed it");
  }

  platform::createDirectory(o.output);
  // The result is checked by looking at the path, so an existing directory is accepted and a file
  // of that name is not.
  if (platform::fileKind(o.output) != platform::FileKind::directory)
    return failure(io, o.output + ": can't make the directory");
  const std::string filesPath = std::string(kSiteRoot) + "files/";
  makeDirectories(o.output, filesPath + o.folder + "/");
  // The new folder is written beside the published one (a dot name, never served as a release
  // folder) and takes its place only once complete: a run that fails half-way leaves what
  // players are served untouched, and the next run starts its folder afresh.
  const std::string stagingRelative = filesPath + "." + o.folder + ".new/";
  const std::string staging = siteFolderPath(o.output, stagingRelative);
  removeTree(staging);
  makeDirectories(o.output, stagingRelative);
  // Removes the staging folder on each early return below. The path is cleared once the folder has
  // been moved into place, which turns the destructor off.
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      if (!path.empty()) removeTree(path);
    }
  } cleanup{staging};

  // The file list, and the release's files exactly as it lists them.
  const std::string listPath = staging + update::kFileListName;
  // Takes the normal output of the inner commands, so this command prints only its own summary.
  // Their errors still go to the caller's stream, and their exit codes are passed on unchanged.
  std::ostringstream quiet;
  if (int code = runPublish({"build", o.release, "-o", listPath}, PublishIo{quiet, io.err, io.progress})) return code;
  // The list is read back from the written file, so the copying below follows what launchers will
  // read. A file that is not in the list is not copied.
  manifest::ModuleManifest list(listPath);
  if (!list.isValid()) return failure(io, listPath + ": the file list could not be read back");
  for (const auto& [key, asset] : list.assets) {
    makeDirectories(o.output, stagingRelative + asset.path);
    const std::string from = o.release + platform::kPathSeparator + nativePath(asset.path);
    if (!copyFile(from, staging + nativePath(asset.path))) return failure(io, from + ": can't copy the file");
  }

  const std::string installerPath = staging + update::kInstallerName;
  if (!o.stub.empty()) {
    if (int code = runPublish({"installer", o.release, "--stub", o.stub, "-o", installerPath},
                              PublishIo{quiet, io.err, false})) {
      return code;
    }
  } else if (!copyFile(o.installer, installerPath)) {
    return failure(io, o.installer + ": can't copy the installer");
  }

  // Chunk indices of the large files, so that launchers with an older copy fetch only what
  // changed; the catalogue that lists them is bound by the statement like the file list.
  const std::string cataloguePath = staging + update::kChunkCatalogueName;
  // Filled in step, one entry of each kind per large file, but kept apart because the catalogue
  // needs all chunk entries before the first block entry.
  std::vector<update::CatalogueEntry> chunked, blocked;
  // Each index is published under its own SHA-256; its catalogue line names it.
  const auto publishIndex = [&](const manifest::ManifestAsset& asset, const std::string& bytes) {
    update::CatalogueEntry entry;
    entry.path = asset.path;
    entry.fileLength = asset.len;
    entry.fileMd5 = asset.md5;
    const update::FileDigest digest = update::digestOfText(bytes);
    entry.indexLength = digest.len;
    entry.indexSha256 = digest.sha256;
    // The entry must be complete before its name is asked for, since the name comes from its
    // digest. An empty result means that the index couldn't be written.
    makeDirectories(o.output, stagingRelative + update::chunkIndexName(entry));
    const std::string indexPath = staging + nativePath(update::chunkIndexName(entry));
    if (!platform::writeWholeFile(indexPath, bytes)) return std::optional<update::CatalogueEntry>();
    return std::optional<update::CatalogueEntry>(std::move(entry));
  };
  for (const auto& [key, asset] : list.assets) {
    if (asset.len < update::kChunkedFileThreshold) continue;
    update::ChunkIndex index;
    // Reads the staged copy, not the source, so the index describes the bytes that will be served.
    // A length that differs from the list's means that the two no longer match, and the run stops.
    if (!update::chunkFile(staging + nativePath(asset.path), index, true) || index.fileLength != asset.len) {
      return failure(io, asset.path + ": can't read the copied file back");
    }
    auto chunks = publishIndex(asset, update::formatChunkIndex(index));
    auto blocks = publishIndex(asset, update::formatBlockIndex(index));
    if (!chunks || !blocks) return failure(io, asset.path + ": can't write its indices");
    chunked.push_back(std::move(*chunks));
    blocked.push_back(std::move(*blocks));
  }
  // Block indices after every chunk index: a launcher that knows only chunk indices takes a
  // path's first line.
  std::vector<update::CatalogueEntry> catalogue = chunked;
  // For large files A and B the order is A chunks, B chunks, A blocks, B blocks.
  catalogue.insert(catalogue.end(), blocked.begin(), blocked.end());
  // Without a large file there is no catalogue, and the statement's chunks field is left at its
  // default.
  if (!chunked.empty() && !platform::writeWholeFile(cataloguePath, update::formatChunkCatalogue(catalogue))) {
    return failure(io, cataloguePath + ": can't write the file");
  }

  update::ReleaseStatement statement;
  statement.version = o.version;
  statement.serial = serial;
  statement.expires = now + o.validDays * 24 * 3600;
  // Digests are taken from the files on disk, so the list, the installer and the catalogue must
  // not change after this point. A negative length marks one that couldn't be read and is tested
  // before signing.
  statement.list = update::digestOf(listPath);
  statement.installer = update::digestOf(installerPath);
  if (!chunked.empty()) statement.chunks = update::digestOf(cataloguePath);
  // Everyone is 100 %: the statement then keeps the form without a rollout.
  if (o.rollout >= 0 && o.rollout < 100) {
    statement.rolloutPercent = o.rollout;
    statement.rolloutSeed = serial;
  }
  if (statement.list.len < 0 || statement.installer.len < 0 || (!chunked.empty() && statement.chunks.len < 0))
    return failure(io, staging + ": can't read back what was written");
  const std::string text = update::formatStatement(statement);
  const std::string signature = signatureFileOf(text, secretKeys);
  if (signature.empty()) return failure(io, "the signature library could not sign");
  // The signature covers exactly these bytes, so the same text that was signed is written, without
  // formatting it again.
  if (!platform::writeWholeFile(staging + update::kStatementName, text) ||
      !platform::writeWholeFile(staging + update::kSignatureName, signature)) {
    return failure(io, staging + ": can't write the statement");
  }

  // The complete folder takes the published one's place: the old one steps aside under a dot
  // name first (a folder can't be renamed over another), then goes.
  const std::string folder = siteFolderPath(o.output, filesPath + o.folder);
  const std::string old = siteFolderPath(o.output, filesPath + "." + o.folder + ".old");
  // A leftover from an earlier run would block the rename below, since a folder that isn't empty
  // can't be replaced that way.
  removeTree(old);
  std::error_code error;
  std::string stagingFolder = staging;
  // The staging path ends in a separator, for joining file names; the rename needs the folder's
  // name without it.
  stagingFolder.pop_back();
  if (platform::fileKind(folder) != platform::FileKind::missing) {
    std::filesystem::rename(std::filesystem::u8path(folder), std::filesystem::u8path(old), error);
    if (error) return failure(io, folder + ": can't move the published folder aside (" + error.message() + ")");
  }
  std::filesystem::rename(std::filesystem::u8path(stagingFolder), std::filesystem::u8path(folder), error);
  if (error) {
    std::error_code ignored;
    // Puts the former folder back, so players keep the release they had. The first error is the
    // one reported; a failure to move back is ignored.
    std::filesystem::rename(std::filesystem::u8path(old), std::filesystem::u8path(folder), ignored);
    return failure(io, folder + ": can't put the new folder in place (" + error.message() + ")");
  }
  cleanup.path.clear();
  removeTree(old);

  // The server lists last: they point players at a folder that is complete. Each is replaced in
  // one step.
  std::string servers;
  for (const std::string& server : o.servers) {
    // Trailing slashes are removed so that exactly one stands between the host and the site path,
    // whether or not the address was given with one.
    std::string base = server;
    while (!base.empty() && base.back() == '/') base.pop_back();
    servers += base + "/" + filesPath + o.folder + "/\n";
  }
  // Where devices outside a rollout's share go on to: the folders of the release they have.
  for (const std::string& fallback : o.fallbacks) servers += fallback + (fallback.back() == '/' ? "\n" : "/\n");
  // The release's own version and each --from version get the same list, so players on any of them
  // are sent to this folder. A version named twice is just written again with the same content.
  std::vector<std::string> versions{o.version};
  versions.insert(versions.end(), o.from.begin(), o.from.end());
  for (const std::string& v : versions) {
    const std::string relative = std::string(kSiteRoot) + "version/" + v + "/" + update::kServerListName;
    makeDirectories(o.output, relative);
    const std::string path = siteFolderPath(o.output, relative);
    if (!replaceWithNew(path, servers)) return failure(io, path + ": can't write the file");
  }

  std::string signers;
  for (const update::PublicKey& key : publicKeys)
    signers += (signers.empty() ? "" : ", ") + update::hexOf(key.data(), key.size());
  io.out << statementSummary(statement) << ", " << list.assets.size() << " files (" << chunked.size()
         << " with chunk indices), signed by " << signers << "\n"
         << std::flush;
  return 0;
}
