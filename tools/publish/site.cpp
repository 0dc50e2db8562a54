#include "tools/publish/site.h"

#include <ctime>
#include <sstream>

#include "files/fileutil.h"
#include "manifest/manifest.h"
#include "platform/fs.h"
#include "platform/secret_file.h"
#include "update/chunk_index.h"
#include "update/release_statement.h"
#include "update/servers.h"

const char* const kKeygenUsage =
    "Usage: brannock-publish keygen <secret-key-file> [public-key-file]\n"
    "    Makes a new release key pair. The secret key goes to <secret-key-file>, which must not\n"
    "    exist yet and is made readable by you alone; it is never printed. The public key is\n"
    "    printed (and written to [public-key-file]): give it to the launcher's build as\n"
    "    -DBRANNOCK_RELEASE_KEYS=<public key>.\n";

const char* const kSiteUsage =
    "Usage: brannock-publish site <release-dir> --key <secret-key-file> -o <site-dir>\n"
    "                             --server <address> [--server <address>...]\n"
    "                             (--stub <program> | --installer <file>)\n"
    "                             [--version <v>] [--from <v>...] [--folder <name>]\n"
    "                             [--serial <n>] [--valid-days <days>]\n"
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
    "    <folder> to <v>, the serial to the current time in seconds (it must grow from one\n"
    "    statement to the next), the statement's validity to 30 days.\n";

namespace {

constexpr const char* kRoot = "pc-spread-version-update/";
constexpr std::int64_t kDefaultValidDays = 30;
constexpr std::int64_t kMaxValidDays = 3660;

int usageError(PublishIo& io, const std::string& what, const char* usage) {
  io.err << "brannock-publish: " << what << "\n" << usage;
  return 2;
}

int failure(PublishIo& io, const std::string& what) {
  io.err << "brannock-publish: " << what << "\n";
  return 2;
}

std::string trimmed(const std::string& text) {
  const char* space = " \t\n\v\f\r";
  size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// A version or folder becomes one name in a path: nothing that could climb out or add a level.
bool isPlainName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool readNumber(const std::string& text, std::int64_t& value) {
  if (text.empty() || text.size() > 18) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

std::string native(std::string path) {
  if (platform::kPathSeparator != '/') files::replaceAll(path, "/", std::string(1, platform::kPathSeparator));
  return path;
}

// Makes every directory of `relative` (a "/" path) below `root`.
void makeDirectories(const std::string& root, const std::string& relative) {
  std::string path = root;
  size_t start = 0;
  for (size_t end; (end = relative.find('/', start)) != std::string::npos; start = end + 1) {
    path += platform::kPathSeparator + relative.substr(start, end - start);
    platform::createDirectory(path);
  }
}

bool copyFile(const std::string& from, const std::string& to) {
  platform::InputFile in(from);
  if (!in.isOpen()) return false;
  platform::setNormalAttributes(to);
  platform::removeFile(to);
  platform::OutputFile out(to, platform::OutputFile::Create::newOnly);
  if (!out.isOpen()) return false;
  std::vector<char> block(std::size_t{1} << 20);
  for (;;) {
    std::ptrdiff_t n = in.read(block.data(), block.size());
    if (n < 0) return false;
    if (n == 0) break;
    if (!out.write(block.data(), static_cast<std::size_t>(n))) return false;
  }
  return out.close();
}

struct SiteOptions {
  std::string release, key, output, stub, installer, version, folder;
  std::vector<std::string> servers, from;
  std::int64_t serial = -1;
  std::int64_t validDays = kDefaultValidDays;
};

int parseSiteOptions(const std::vector<std::string>& args, SiteOptions& o, PublishIo& io) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      io.out << kSiteUsage;
      return -1;
    }
    const bool takesValue = arg == "--key" || arg == "-o" || arg == "--output" || arg == "--server" ||
                            arg == "--stub" || arg == "--installer" || arg == "--version" || arg == "--from" ||
                            arg == "--folder" || arg == "--serial" || arg == "--valid-days";
    if (takesValue) {
      if (++i == args.size()) return usageError(io, arg + " needs a value", kSiteUsage);
      const std::string& value = args[i];
      if (arg == "--key") o.key = value;
      if (arg == "-o" || arg == "--output") o.output = value;
      if (arg == "--server") o.servers.push_back(value);
      if (arg == "--stub") o.stub = value;
      if (arg == "--installer") o.installer = value;
      if (arg == "--version") o.version = value;
      if (arg == "--from") o.from.push_back(value);
      if (arg == "--folder") o.folder = value;
      if (arg == "--serial" && !readNumber(value, o.serial)) return usageError(io, "--serial takes a number", kSiteUsage);
      if (arg == "--valid-days" && (!readNumber(value, o.validDays) || o.validDays < 1 || o.validDays > kMaxValidDays)) {
        return usageError(io, "--valid-days takes a number of days from 1 to 3660", kSiteUsage);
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
  if (o.key.empty()) return usageError(io, "no secret key given (--key)", kSiteUsage);
  if (o.output.empty()) return usageError(io, "no site directory given (-o)", kSiteUsage);
  if (o.servers.empty()) return usageError(io, "no file server address given (--server)", kSiteUsage);
  if (o.stub.empty() == o.installer.empty()) return usageError(io, "give either --stub or --installer", kSiteUsage);
  for (const std::string& server : o.servers) {
    if (server.rfind("http://", 0) != 0 && server.rfind("https://", 0) != 0) {
      return usageError(io, "--server " + server + ": an address begins with http:// or https://", kSiteUsage);
    }
    if (server.find_first_of(" \t\r\n") != std::string::npos) return usageError(io, "--server " + server + ": blanks", kSiteUsage);
  }
  return 0;
}

}  // namespace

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
  if (positional.empty() || positional.size() > 2) return usageError(io, "keygen takes one or two file names", kKeygenUsage);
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
  const bool written = platform::writeSecretFile(secretFile, secretText);
  std::fill(secretText.begin(), secretText.end(), '\0');
  std::fill(secretKey.begin(), secretKey.end(), 0);
  if (!written) return failure(io, secretFile + ": can't create the file");
  const std::string publicText = update::hexOf(publicKey.data(), publicKey.size());
  if (positional.size() == 2 && !platform::writeWholeFile(positional[1], publicText + "\n")) {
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

  update::SecretKey secretKey;
  update::PublicKey publicKey;
  {
    if (platform::fileKind(o.key) != platform::FileKind::file) return failure(io, o.key + ": no such file");
    std::string text = files::readWholeFile(o.key);
    const bool read = update::parseSecretKey(text, secretKey, publicKey);
    std::fill(text.begin(), text.end(), '\0');
    if (!read) return failure(io, o.key + ": not a release secret key (brannock-publish keygen makes one)");
  }

  if (o.version.empty()) {
    const std::string versionFile = o.release + platform::kPathSeparator + "VERSION";
    if (!files::isFile(versionFile)) return failure(io, "no --version given and the release has no VERSION file");
    o.version = trimmed(files::readWholeFile(versionFile));
  }
  if (!isPlainName(o.version)) return failure(io, "version \"" + o.version + "\": letters, digits, \".\", \"-\" and \"_\" only");
  for (const std::string& v : o.from) {
    if (!isPlainName(v)) return failure(io, "--from \"" + v + "\": letters, digits, \".\", \"-\" and \"_\" only");
  }
  if (o.folder.empty()) o.folder = o.version;
  if (!isPlainName(o.folder)) return failure(io, "folder \"" + o.folder + "\": letters, digits, \".\", \"-\" and \"_\" only");

  platform::createDirectory(o.output);
  if (platform::fileKind(o.output) != platform::FileKind::directory) return failure(io, o.output + ": can't make the directory");
  const std::string folderPath = std::string(kRoot) + "files/" + o.folder + "/";
  makeDirectories(o.output, folderPath);
  const std::string folder = o.output + platform::kPathSeparator + native(folderPath);

  // The statement and its signature go first: a folder that is being rewritten has no valid
  // statement until the new one is complete, so no launcher takes a half-written release.
  const std::string statementPath = folder + update::kStatementName;
  const std::string signaturePath = folder + update::kSignatureName;
  platform::removeFile(statementPath);
  platform::removeFile(signaturePath);

  // The file list, and the release's files exactly as it lists them.
  const std::string listPath = folder + update::kFileListName;
  std::ostringstream quiet;
  if (int code = runPublish({"build", o.release, "-o", listPath}, PublishIo{quiet, io.err, io.progress})) return code;
  manifest::ModuleManifest list(listPath);
  if (!list.isValid()) return failure(io, listPath + ": the file list could not be read back");
  for (const auto& [key, asset] : list.assets) {
    makeDirectories(o.output, folderPath + asset.path);
    const std::string from = o.release + platform::kPathSeparator + native(asset.path);
    if (!copyFile(from, folder + native(asset.path))) return failure(io, from + ": can't copy the file");
  }

  const std::string installerPath = folder + update::kInstallerName;
  if (!o.stub.empty()) {
    if (int code = runPublish({"installer", o.release, "--stub", o.stub, "-o", installerPath}, PublishIo{quiet, io.err, false})) {
      return code;
    }
  } else if (!copyFile(o.installer, installerPath)) {
    return failure(io, o.installer + ": can't copy the installer");
  }

  // Chunk indices of the large files, so that launchers with an older copy fetch only what
  // changed; the catalogue that lists them is bound by the statement like the file list.
  const std::string cataloguePath = folder + update::kChunkCatalogueName;
  platform::removeFile(cataloguePath);
  std::vector<update::CatalogueEntry> chunked;
  for (const auto& [key, asset] : list.assets) {
    if (asset.len < update::kChunkedFileThreshold) continue;
    update::ChunkIndex index;
    if (!update::chunkFile(folder + native(asset.path), index) || index.fileLength != asset.len) {
      return failure(io, asset.path + ": can't read the copied file back");
    }
    const std::string bytes = update::formatChunkIndex(index);
    update::CatalogueEntry entry;
    entry.path = asset.path;
    entry.fileLength = asset.len;
    entry.fileMd5 = asset.md5;
    const update::FileDigest digest = update::digestOfText(bytes);
    entry.indexLength = digest.len;
    entry.indexSha256 = digest.sha256;
    makeDirectories(o.output, folderPath + update::chunkIndexName(entry));
    const std::string indexPath = folder + native(update::chunkIndexName(entry));
    if (!platform::writeWholeFile(indexPath, bytes)) return failure(io, indexPath + ": can't write the file");
    chunked.push_back(std::move(entry));
  }
  if (!chunked.empty() && !platform::writeWholeFile(cataloguePath, update::formatChunkCatalogue(chunked))) {
    return failure(io, cataloguePath + ": can't write the file");
  }

  update::ReleaseStatement statement;
  statement.version = o.version;
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  statement.serial = static_cast<std::uint64_t>(o.serial >= 0 ? o.serial : now);
  statement.expires = now + o.validDays * 24 * 3600;
  statement.list = update::digestOf(listPath);
  statement.installer = update::digestOf(installerPath);
  if (!chunked.empty()) statement.chunks = update::digestOf(cataloguePath);
  if (statement.list.len < 0 || statement.installer.len < 0 || (!chunked.empty() && statement.chunks.len < 0)) return failure(io, folder + ": can't read back what was written");
  const std::string text = update::formatStatement(statement);
  const std::string signature = update::signatureOf(text, secretKey);
  std::fill(secretKey.begin(), secretKey.end(), 0);
  if (signature.empty()) return failure(io, "the signature library could not sign");
  if (!platform::writeWholeFile(statementPath, text) || !platform::writeWholeFile(signaturePath, signature)) {
    return failure(io, folder + ": can't write the statement");
  }

  // The server lists last: they point players at a folder that is complete.
  std::string servers;
  for (const std::string& server : o.servers) {
    std::string base = server;
    while (!base.empty() && base.back() == '/') base.pop_back();
    servers += base + "/" + folderPath + "\n";
  }
  std::vector<std::string> versions{o.version};
  versions.insert(versions.end(), o.from.begin(), o.from.end());
  for (const std::string& v : versions) {
    const std::string relative = std::string(kRoot) + "version/" + v + "/" + update::kServerListName;
    makeDirectories(o.output, relative);
    const std::string path = o.output + platform::kPathSeparator + native(relative);
    if (!platform::writeWholeFile(path, servers)) return failure(io, path + ": can't write the file");
  }

  io.out << "release " << statement.version << ", serial " << statement.serial << ", valid until " << statement.expires
         << " (seconds since 1970), " << list.assets.size() << " files (" << chunked.size() << " with chunk indices), signed by " << update::hexOf(publicKey.data(), publicKey.size())
         << "\n"
         << std::flush;
  return 0;
}
