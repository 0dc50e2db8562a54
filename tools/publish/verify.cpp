/*
 * Checks published release folders, on disk or on a file server, the way a launcher would take
 * them, and signs a fresh statement for a folder that still passes. Both entry points parse their
 * arguments, build check options and hand a folder source to one shared check, which reads the
 * statement and signature first, then the file list, and uses these to judge the files, installer
 * and chunk indices. The check prints as it goes and returns a report; an empty problem list is
 * what both callers take as a valid folder. Verify turns the reports into an exit code, while
 * renew goes on to copy the checked statement, give it a new serial and expiry, sign it and
 * replace the two small files. Remote copies pass through a scratch folder that must outlive the
 * sources using it.
 */
#include "tools/publish/verify.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <random>

#include "files/fileutil.h"
#include "files/md5.h"
#include "manifest/manifest.h"
#include "manifest/publishable_path.h"
#include "platform/fs.h"
#include "tools/publish/site.h"
#include "update/chunk_index.h"
#include "update/download.h"
#include "update/release_statement.h"
#include "update/servers.h"
#include "update/update_run.h"

const char* const kVerifyUsage =
    "Usage: brannock-publish verify <site-dir | folder | address> [--key <public key>...]\n"
    "                               [--threshold <k>] [--sample <n>] [--warn-days <days>]\n"
    "    Reads a published release as a launcher does: the statement and its signature, the\n"
    "    expiry, the serial, the file list, every listed file's length and MD5 (or <n> of them\n"
    "    chosen at random), the installer, the chunk catalogue and its indices, and every listed\n"
    "    name. A site directory is checked folder by folder; an address (http:// or https://) is\n"
    "    a file server's folder as updates.txt names it. <public key> is 64 hexadecimal digits or\n"
    "    a file holding them (keygen's public key file); <k> signatures of distinct keys are\n"
    "    asked for (default: one). Exit codes: 0 a launcher takes the release, 3 it does but the\n"
    "    statement expires within <days> (default 7), 1 a launcher refuses it, 2 usage error.\n";

const char* const kRenewUsage =
    "Usage: brannock-publish renew <site-dir> --key <secret-key-file> [--key ...] [--days <n>]\n"
    "                              [--folder <name>] [--rollout <percent>] [--sample <n>]\n"
    "    Checks the release folder as verify does (its expiry aside: an expired release is\n"
    "    renewed too; its statement must be signed by one of the keys; every file's length, the\n"
    "    MD5 of <n> files at random, default 20, and the installer's length), then signs a new\n"
    "    statement for the same files: a serial above every one the site publishes, valid for\n"
    "    <n> days (default 30). Only the statement and its signature are written, each replaced\n"
    "    in one step. <name> is needed when the site holds several release folders. --rollout\n"
    "    changes the share of devices (100: everyone); without it the share stays.\n";

namespace {

// Seconds in a day, 86400; the expiry and the clock are both in seconds.
constexpr std::int64_t kDay = 24 * 3600;

// rfind with position 0 can match only at the start, so this is a prefix test. It is
// case-sensitive: any other spelling of the scheme is taken as a path on disk.
bool isAddress(const std::string& text) { return text.rfind("http://", 0) == 0 || text.rfind("https://", 0) == 0; }

// Where a release folder's documents come from: files of a folder on disk, or a file server asked
// exactly as a launcher asks it (the same transfers, caps and on-arrival checks).
class FolderSource {
 public:
  // Only an address gets its missing final slash here. A folder on disk must arrive with its
  // separator, as localPath joins the name straight onto it; folderOf and publishVerify both
  // supply one.
  FolderSource(std::string location, std::string scratch)
      : m_location(std::move(location)), m_scratch(std::move(scratch)) {
    m_remote = isAddress(m_location);
    if (m_remote && m_location.back() != '/') m_location += '/';
  }
  bool remote() const { return m_remote; }
  const std::string& location() const { return m_location; }

  // A small document into memory, at most `cap` bytes; false when it can't be had.
  bool text(const std::string& name, std::int64_t cap, std::string& text) {
    // On disk the size is compared before reading, so an oversized file is not loaded; one of
    // exactly `cap` bytes passes. On failure this branch leaves `text` as it was, while the remote
    // one empties it, so use `text` only after true.
    if (!m_remote) {
      const std::string path = localPath(name);
      platform::InputFile file(path);
      if (!file.isOpen() || file.size() > cap) return false;
      text = files::readFileBytes(path);
      return true;
    }
    update::DocumentRequest request;
    request.base = m_location;
    request.name = name;
    request.maxBytes = cap;
    const std::optional<std::string> fetched = update::fetchDocument(request);
    text = fetched ? *fetched : std::string();
    return fetched.has_value();
  }

  // A file as a local path to read: the served file itself, or a copy fetched at `expected`'s
  // length (and digests, checked as they arrive). `fetched` false: it could not be had so.
  std::string file(const std::string& name, const update::ExpectedFile& expected, bool& fetched) {
    // The disk branch ignores `expected` and reports only whether the file exists. That is why
    // callers compare lengths and digests themselves after this returns, even though a remote
    // fetch was already held to `expected`.
    if (!m_remote) {
      fetched = files::isFile(localPath(name));
      return localPath(name);
    }
    // Each fetch gets a plain numbered name instead of the served one, so subfolders in a listed
    // path need not be created and two copies held at once don't collide.
    const std::string path = scratchPath();
    update::DownloadItem item;
    item.name = name;
    update::DownloadRequest request;
    request.base = update::remoteBaseOf(m_location);
    request.name = update::remoteNameOf(item);
    request.localPath = path;
    request.expected = expected;
    fetched = update::downloadFile(request);
    return path;
  }
  // Call this once a path from file() is no longer needed. On disk that path is the published file
  // itself, so only fetched copies may be removed.
  void done(const std::string& path) {
    if (m_remote) platform::removeFile(path);
  }

 private:
  std::string localPath(const std::string& name) const { return m_location + nativePath(name); }
  std::string scratchPath() { return m_scratch + platform::kPathSeparator + "f" + std::to_string(m_next++); }

  std::string m_location;  // a folder with its separator, or an address ending with "/"
  std::string m_scratch;
  bool m_remote = false;
  // Restarts at 0 for each source although the sources of a run share one scratch folder. Names
  // still don't clash, because a run has at most one remote source: an address gives a single
  // location.
  int m_next = 0;
};

// The defaults are those of verify. Renew changes the keys, the sample and the two flags but
// leaves the threshold at 1, so a signature by one of the keys it was given is enough.
struct CheckOptions {
  std::vector<update::PublicKey> keys;
  std::size_t threshold = 1;
  std::int64_t sample = -1;  // -1: every file
  std::int64_t warnDays = 7;
  bool ignoreExpiry = false;       // renew: an expired release is what it is for
  bool installerByLength = false;  // renew: the installer's digest is signed again unchanged
};

// The folder is valid exactly when `problems` is empty. Each return that leaves `statement`
// unfilled has recorded a problem first, so a caller that finds none may use the statement.
struct FolderReport {
  std::vector<std::string> problems;
  bool expiresSoon = false;
  update::ReleaseStatement statement;
  bool statementRead = false;
};

// Findings that make a release invalid must go through here: printing alone would not change the
// verdict, which rests on the vector.
void problem(FolderReport& report, PublishIo& io, const std::string& text) {
  report.problems.push_back(text);
  io.out << "  problem: " << text << "\n";
}

// Reads a release folder as a launcher would, then the rest a launcher reads later (the files,
// the installer, the chunk indices). Everything found goes to `io.out`, one line each.
FolderReport checkFolder(FolderSource& source, const CheckOptions& options, PublishIo& io) {
  // Without a readable statement, signature or list there is nothing to hold the rest against, so
  // those failures return at once. Later findings are collected and the check goes on, so that one
  // run shows them all.
  FolderReport report;
  io.out << source.location() << "\n";
  std::string text, signature;
  if (!source.text(update::kStatementName, update::kStatementCap, text)) {
    problem(report, io,
            std::string(update::kStatementName) + ": can't be read (or longer than " +
                std::to_string(update::kStatementCap) + " bytes)");
    return report;
  }
  if (!source.text(update::kSignatureName, update::kSignatureCap, signature)) {
    problem(report, io, std::string(update::kSignatureName) + ": can't be read");
    return report;
  }
  update::ReleaseStatement statement;
  if (!update::parseStatement(text, statement)) {
    problem(report, io, std::string(update::kStatementName) + ": not a release statement in its one form");
    return report;
  }
  report.statement = statement;
  report.statementRead = true;
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  io.out << "  statement: " << statementSummary(statement) << "\n";
  // This count is for the printed line only, with a negative value meaning a malformed signature
  // file. Whether enough keys signed is decided by refusalOf below, which gets the threshold.
  const int signers = update::signerCount(text, signature, options.keys);
  io.out << "  signature: "
         << (signers < 0 ? std::string("malformed")
                         : std::to_string(signers) + " of " + std::to_string(options.keys.size()) + " keys signed")
         << "\n";
  // Whole days are rounded down: 172799 seconds left prints "in 1 days", and anything under 86400
  // prints "in 0 days". Zero seconds left already counts as expired.
  const std::int64_t left = statement.expires - now;
  io.out << "  expires: " << utcDate(statement.expires) << ", "
         << (left > 0 ? "in " + std::to_string(left / kDay) + " days" : std::string("expired")) << "\n";
  // The launcher's own verdict on the statement, the expiry aside when renewing.
  update::ReleaseStatement accepted;
  // When renewing, the clock passed in is one second before the statement's own expiry, so an
  // expired statement is judged as if it were still running: with an expiry of 1000 the time given
  // is 999. The signature and threshold are still judged as usual.
  const std::string refusal =
      update::refusalOf(text, signature, options.keys, options.ignoreExpiry ? statement.expires - 1 : now, 0, accepted,
                        options.threshold);
  if (!refusal.empty()) problem(report, io, refusal);
  // The comparison is strict: with 7 days the limit is 604800 seconds, so 604799 left warns and
  // 604800 does not. An expired statement is left out here because refusalOf deals with it.
  if (!options.ignoreExpiry && left > 0 && left < options.warnDays * kDay) report.expiresSoon = true;

  // The list, taken as the launcher takes it: at the statement's length, then its SHA-256.
  bool fetched = false;
  // The request carries just the length; the SHA-256 is computed from the file afterwards. A list
  // that can't be had leaves a default digest, so a missing list and an altered one end in the
  // same message.
  const std::string listPath =
      source.file(update::kFileListName, update::ExpectedFile{statement.list.len, ""}, fetched);
  const update::FileDigest listDigest = fetched ? update::digestOf(listPath) : update::FileDigest{};
  if (listDigest != statement.list) {
    problem(report, io, std::string(update::kFileListName) + ": does not match the statement's length and SHA-256");
    source.done(listPath);
    return report;
  }
  std::string loadMessage;
  // The callback captures nothing and reaches `loadMessage` through the context pointer. It keeps
  // the first message only and drops later ones.
  manifest::ModuleManifest list(
      listPath,
      [](const std::string& message, void* context) {
        auto* kept = static_cast<std::string*>(context);
        if (kept->empty()) *kept = message;
      },
      &loadMessage);
  // The manifest is in memory by now and nothing below reads the list from its path again, so a
  // fetched copy can go before validity is judged.
  source.done(listPath);
  if (!list.isValid()) {
    while (!loadMessage.empty() && loadMessage.back() == '\n') loadMessage.pop_back();
    problem(report, io, std::string(update::kFileListName) + ": not a valid file list " + loadMessage);
    return report;
  }
  io.out << "  list: " << list.assets.size() << " files, " << statement.list.len << " bytes, SHA-256 "
         << statement.list.sha256 << "\n";

  // Every name, then the files: all, or a sample.
  std::vector<const manifest::ManifestAsset*> assets;
  for (const auto& [key, asset] : list.assets) {
    // Names are checked for the whole list, whatever the sample. An entry with a refused name is
    // reported and its file is not opened; a compressed entry has its name checked but is left out
    // of the file checks.
    const std::string reason = manifest::unpublishableReason(asset.path);
    if (!reason.empty())
      problem(report, io, "\"" + asset.path + "\": a launcher can't take this name (" + reason + ")");
    else if (!asset.compressed)
      assets.push_back(&asset);
  }
  // Sorting makes the problem lines come out in path order, whatever order the map's keys give. It
  // must come before sampling, since `sampled` is indexed by position in this vector.
  std::sort(assets.begin(), assets.end(), [](const auto* a, const auto* b) { return a->path < b->path; });
  // The sample is read whole (fetched, or its MD5 computed); on disk every other file's length is
  // checked too, which costs no reading.
  std::vector<bool> sampled(assets.size(), true);
  // A negative sample, or one at least as large as the list, leaves every file marked. A sample of
  // 0 marks none, so on disk only lengths are compared and on a server no listed file is fetched.
  if (options.sample >= 0 && static_cast<std::size_t>(options.sample) < assets.size()) {
    // Shuffling the positions and taking the first ones gives distinct picks. With 5 files and a
    // sample of 2, an order of 3, 0, 4, 1, 2 marks files 3 and 0.
    std::vector<std::size_t> order(assets.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::mt19937_64 random{std::random_device{}()};
    std::shuffle(order.begin(), order.end(), random);
    sampled.assign(assets.size(), false);
    for (std::size_t i = 0; i < static_cast<std::size_t>(options.sample); ++i) sampled[order[i]] = true;
  }
  std::size_t bad = 0, read = 0, measured = 0;
  for (std::size_t i = 0; i < assets.size(); ++i) {
    const manifest::ManifestAsset* asset = assets[i];
    // Measuring an unsampled file on a server would mean fetching it, so it is passed over and
    // enters none of the counts.
    if (!sampled[i] && source.remote()) continue;
    bool had = false;
    const std::string path = source.file(asset->path, update::ExpectedFile{asset->len, asset->md5}, had);
    if (!had) {
      problem(report, io,
              asset->path + (source.remote() ? ": could not be fetched at its listed length and MD5" : ": missing"));
      ++bad;
      // There is no path to give back here; whatever a failed transfer left goes when the scratch
      // folder is removed.
      continue;
    }
    platform::InputFile file(path);
    // A file that exists but can't be opened gets length -1. That differs from any real listed
    // length, so it is reported as a wrong length.
    const std::int64_t length = file.isOpen() ? file.size() : -1;
    ++measured;
    if (length != asset->len) {
      problem(report, io,
              asset->path + ": " + std::to_string(length) + " bytes, the list says " + std::to_string(asset->len));
      ++bad;
    } else if (sampled[i]) {
      ++read;
      // A remote copy was fetched against this very MD5, so it is computed only for files on disk.
      // The branch is reached only when the length already matches, which saves reading a file
      // known to be wrong.
      if (!source.remote() && files::getFileMd5(path) != asset->md5) {
        problem(report, io, asset->path + ": its MD5 differs from the list's");
        ++bad;
      }
    }
    source.done(path);
  }
  // The total is that of the whole list, including compressed entries and refused names, so a full
  // check can print fewer than all. With 100 sound files on disk and a sample of 20, this says 20
  // checked and 80 more by length; a file of the wrong length counts among the latter.
  io.out << "  files: " << read << " of " << list.assets.size() << " checked (length and MD5)";
  if (measured > read) io.out << ", " << measured - read << " more by length";
  io.out << ", " << bad << " bad\n";

  bool had = false;
  // A renewal signs the installer's digest unchanged, and a launcher checks it anyway: its length
  // is enough there, where reading an installer of gigabytes would cost a rebuild's time.
  const bool installerWhole = !options.installerByLength || source.remote();
  const std::string installerPath = source.file(
      update::kInstallerName, update::ExpectedFile{statement.installer.len, "", statement.installer.sha256}, had);
  platform::InputFile installerFile(installerPath);
  const std::int64_t installerLength = had && installerFile.isOpen() ? installerFile.size() : -1;
  // The order of the tests matters for cost: the digest, which reads the whole installer, is
  // computed only when the file is there, its length is right and a full check was asked for.
  if (!had || installerLength != statement.installer.len ||
      (installerWhole && update::digestOf(installerPath) != statement.installer)) {
    problem(report, io, std::string(update::kInstallerName) + ": does not match the statement's length and SHA-256");
  } else {
    io.out << "  installer: " << statement.installer.len
           << (installerWhole ? " bytes, SHA-256 matches\n" : " bytes (its length checked)\n");
  }
  source.done(installerPath);

  // A negative length means the statement names no chunk catalogue, and then there is nothing to
  // check.
  if (statement.chunks.len >= 0) {
    const std::string cataloguePath =
        source.file(update::kChunkCatalogueName, update::ExpectedFile{statement.chunks.len, ""}, had);
    // Stays empty when the catalogue's digest is wrong, so the loop below does nothing and the
    // summary reads 0 of 0 beside the recorded problem.
    std::vector<update::CatalogueEntry> entries;
    if (!had || update::digestOf(cataloguePath) != statement.chunks) {
      problem(report, io,
              std::string(update::kChunkCatalogueName) + ": does not match the statement's length and SHA-256");
    } else if (!update::parseChunkCatalogue(files::readFileBytes(cataloguePath), entries)) {
      problem(report, io, std::string(update::kChunkCatalogueName) + ": not a chunk catalogue");
    }
    source.done(cataloguePath);
    std::size_t good = 0, blocks = 0;
    for (const auto& [path, indexed] : update::indicesByPath(entries)) {
      const update::CatalogueEntry& entry = *indexed.chunks;
      // The search compares the path stored in each asset, not the map's key.
      const auto listed = std::find_if(list.assets.begin(), list.assets.end(),
                                       [&](const auto& item) { return item.second.path == entry.path; });
      // The catalogue must speak of the same bytes as the list. An index made for another build of
      // the file would describe chunks the listed file doesn't have, so length and MD5 must agree,
      // and the block entry, if there is one, must agree with the chunk entry.
      if (listed == list.assets.end() || listed->second.len != entry.fileLength ||
          listed->second.md5 != entry.fileMd5 ||
          (indexed.blocks &&
           (indexed.blocks->fileLength != entry.fileLength || indexed.blocks->fileMd5 != entry.fileMd5))) {
        problem(report, io, std::string(update::kChunkCatalogueName) + ": " + entry.path + " is not listed so");
        continue;
      }
      const std::string name = update::chunkIndexName(entry);
      const std::string indexPath = source.file(name, update::ExpectedFile{entry.indexLength, ""}, had);
      update::ChunkIndex index;
      // The tests run from cheap to deep, and the index is parsed only once its digest matches the
      // catalogue line. The last one ties the parsed index to the file length the catalogue gives.
      if (!had || update::digestOf(indexPath) != update::FileDigest{entry.indexLength, entry.indexSha256} ||
          !update::parseChunkIndex(files::readFileBytes(indexPath), index) || index.fileLength != entry.fileLength) {
        problem(report, io, name + ": the chunk index of " + entry.path + " does not match its catalogue line");
        source.done(indexPath);
        // The block index is skipped as well, because it is checked against the parsed chunk
        // index, which is not usable here.
        continue;
      }
      ++good;
      source.done(indexPath);
      // A block index is optional. The chunk index has been counted as good already, so a file
      // without one lowers only the second number of the summary.
      if (!indexed.blocks) continue;
      const std::string blockName = update::chunkIndexName(*indexed.blocks);
      const std::string blockPath = source.file(blockName, update::ExpectedFile{indexed.blocks->indexLength, ""}, had);
      if (!had ||
          update::digestOf(blockPath) != update::FileDigest{indexed.blocks->indexLength, indexed.blocks->indexSha256} ||
          !update::isBlockIndexOf(files::readFileBytes(blockPath), index)) {
        problem(report, io, blockName + ": the block index of " + entry.path + " does not match its catalogue line");
      } else {
        ++blocks;
      }
      source.done(blockPath);
    }
    io.out << "  chunk indices: " << good << " of " << update::indicesByPath(entries).size() << " match, with "
           << blocks << " block indices\n";
  }
  // A negative percentage means there is no rollout limit. Zero is a real rollout that includes no
  // device, so it is printed.
  if (statement.rolloutPercent >= 0) {
    io.out << "  rollout: " << statement.rolloutPercent << " % of devices (chosen by serial " << statement.rolloutSeed
           << "); the others take the next server of updates.txt\n";
  }
  return report;
}

// The scratch folder remote checks fetch into, removed with the object.
struct Scratch {
  std::string path;
  // The random suffix keeps runs at the same time in separate folders. The folder is made for disk
  // checks too, though only remote sources write into it.
  Scratch() {
    std::error_code error;
    auto base = std::filesystem::temp_directory_path(error);
    std::random_device random;
    path = (base / ("brannock-verify-" + std::to_string(random()))).u8string();
    std::filesystem::create_directories(std::filesystem::u8path(path), error);
  }
  // The error_code overload is used because an exception leaving a destructor would end the
  // program; a folder that can't be removed is left behind.
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::u8path(path), ignored);
  }
};

// The result ends with the system's separator, as FolderSource and the joins in publishRenew need.
// With "/" as separator, site "/s" and name "v1" give "/s/pc-spread-version-update/files/v1/".
std::string folderOf(const std::string& site, const std::string& name) {
  return site + platform::kPathSeparator + nativePath(std::string(kSiteRoot) + "files/" + name + "/");
}

// An argument of 64 characters is taken as the key itself and not looked up as a file. Other text
// that names a file is read, and the file may hold several keys. `keys` grows only after
// everything parsed and at least one key was found, so a failure leaves it unchanged.
bool readPublicKey(const std::string& given, std::vector<update::PublicKey>& keys) {
  std::vector<update::PublicKey> read;
  const std::string path = absolutePathOf(given);
  if (given.size() != 64 && platform::fileKind(path) == platform::FileKind::file) {
    if (!update::parsePublicKeys(files::readWholeFile(path), read)) return false;
  } else if (!update::parsePublicKeys(given, read)) {
    return false;
  }
  if (read.empty()) return false;
  keys.insert(keys.end(), read.begin(), read.end());
  return true;
}

}  // namespace

int publishVerify(const std::vector<std::string>& args, PublishIo& io) {
  std::string target;
  CheckOptions options;
  // 0 stands for "not given"; a given value below 1 is refused, so the two can't be confused.
  std::int64_t threshold = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      io.out << kVerifyUsage;
      return 0;
    }
    if (arg == "--key" || arg == "--threshold" || arg == "--sample" || arg == "--warn-days") {
      // The next argument is consumed as the value whatever it looks like, so a value that begins
      // with "-" is not mistaken for an option.
      if (++i == args.size()) return usageError(io, arg + " needs a value", kVerifyUsage);
      const std::string& value = args[i];
      if (arg == "--key" && !readPublicKey(value, options.keys)) {
        return usageError(io, "--key " + value + ": not a public key (64 hexadecimal digits, or a file of them)",
                          kVerifyUsage);
      }
      if (arg == "--threshold" && (!readCount(value, threshold) || threshold < 1)) {
        return usageError(io, "--threshold takes a number of keys", kVerifyUsage);
      }
      if (arg == "--sample" && !readCount(value, options.sample))
        return usageError(io, "--sample takes a number of files", kVerifyUsage);
      if (arg == "--warn-days" && !readCount(value, options.warnDays))
        return usageError(io, "--warn-days takes a number of days", kVerifyUsage);
    } else if (!arg.empty() && arg[0] == '-') {
      return usageError(io, "unknown option " + arg, kVerifyUsage);
    } else if (target.empty()) {
      target = arg;
    } else {
      return usageError(io, "unexpected argument " + arg, kVerifyUsage);
    }
  }
  if (target.empty()) return usageError(io, "no site directory or address given", kVerifyUsage);
  if (options.keys.empty()) {
    // The keys this build of the tool was configured with, as the launcher's build would be.
    options.keys = update::builtInReleaseKeys();
    // The configured threshold belongs to the configured keys, so it applies only when no --key
    // was given, and an explicit --threshold still wins. Keys from the command line start from 1
    // instead.
    threshold = threshold ? threshold : static_cast<std::int64_t>(update::builtInReleaseThreshold());
  }
  if (options.keys.empty()) return usageError(io, "no public key given (--key)", kVerifyUsage);
  options.threshold = static_cast<std::size_t>(threshold ? threshold : 1);

  std::vector<std::string> locations;
  if (isAddress(target)) {
    locations.push_back(target);
  } else {
    const std::string path = absolutePathOf(target);
    if (platform::fileKind(path) != platform::FileKind::directory) return failure(io, target + ": no such directory");
    // A directory that holds a statement itself is taken as one release folder; otherwise it is
    // treated as a site and each of its release folders is checked.
    if (files::isFile(path + platform::kPathSeparator + update::kStatementName)) {
      locations.push_back(path + platform::kPathSeparator);
    } else {
      for (const std::string& name : releaseFolders(path)) locations.push_back(folderOf(path, name));
      if (locations.empty()) return failure(io, target + ": no release folder (no " + update::kStatementName + ")");
    }
  }

  Scratch scratch;
  bool invalid = false, soon = false;
  // The loop doesn't stop at an invalid folder, so the output covers every one.
  for (const std::string& location : locations) {
    FolderSource source(location, scratch.path);
    const FolderReport report = checkFolder(source, options, io);
    invalid = invalid || !report.problems.empty();
    soon = soon || report.expiresSoon;
  }
  // Invalid outranks expiring: if one folder is refused and another merely expires soon, the exit
  // code is 1, not 3.
  if (invalid) {
    io.out << "invalid: launchers refuse this release\n" << std::flush;
    return kSiteInvalid;
  }
  if (soon) {
    io.out << "warning: the statement expires within " << options.warnDays
           << " days; brannock-publish renew signs a new one\n"
           << std::flush;
    return kSiteExpiresSoon;
  }
  io.out << "ok\n" << std::flush;
  return 0;
}

int publishRenew(const std::vector<std::string>& args, PublishIo& io) {
  std::string site, folderName;
  std::vector<std::string> keyFiles;
  std::int64_t days = 30;
  std::int64_t sample = 20;
  // -1 means --rollout was not given, which leaves the statement's share as it is. It has to
  // differ from 0, a share that may be asked for.
  int rollout = -1;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      io.out << kRenewUsage;
      return 0;
    }
    if (arg == "--key" || arg == "--days" || arg == "--folder" || arg == "--rollout" || arg == "--sample") {
      if (++i == args.size()) return usageError(io, arg + " needs a value", kRenewUsage);
      const std::string& value = args[i];
      if (arg == "--key") keyFiles.push_back(value);
      if (arg == "--folder") folderName = value;
      if (arg == "--sample" && !readCount(value, sample))
        return usageError(io, "--sample takes a number of files", kRenewUsage);
      // The upper bound also keeps the later product small: 3660 days are 316224000 seconds.
      if (arg == "--days" && (!readCount(value, days) || days < 1 || days > 3660)) {
        return usageError(io, "--days takes a number of days from 1 to 3660", kRenewUsage);
      }
      if (arg == "--rollout" && !readPercent(value, rollout)) {
        return usageError(io, "--rollout takes a share of devices from 0 to 100 (percent)", kRenewUsage);
      }
    } else if (!arg.empty() && arg[0] == '-') {
      return usageError(io, "unknown option " + arg, kRenewUsage);
    } else if (site.empty()) {
      site = arg;
    } else {
      return usageError(io, "unexpected argument " + arg, kRenewUsage);
    }
  }
  if (site.empty()) return usageError(io, "no site directory given", kRenewUsage);
  if (keyFiles.empty()) return usageError(io, "no secret key given (--key)", kRenewUsage);
  site = absolutePathOf(site);
  if (platform::fileKind(site) != platform::FileKind::directory) return failure(io, site + ": no such directory");

  const std::vector<std::string> folders = releaseFolders(site);
  // Without --folder the choice must be unambiguous, so none or several folders are both refused.
  // A given name must be one that releaseFolders found, which means folderOf is handed only names
  // of existing release folders.
  if (folderName.empty()) {
    if (folders.size() != 1) {
      return failure(io, site + ": " + std::to_string(folders.size()) + " release folders; name one with --folder");
    }
    folderName = folders.front();
  } else if (std::find(folders.begin(), folders.end(), folderName) == folders.end()) {
    return failure(io, folderName + ": no release folder of that name in " + site);
  }

  std::vector<update::SecretKey> secretKeys;
  std::vector<update::PublicKey> publicKeys;
  const std::string keyProblem = readSecretKeys(keyFiles, secretKeys, publicKeys);
  // Set up before `keyProblem` is looked at, so keys read before a bad file are wiped too, as they
  // are on every later return. Being declared after `secretKeys`, it is destroyed first, while the
  // vector it refers to still exists.
  struct Forget {
    std::vector<update::SecretKey>& keys;
    ~Forget() { forgetSecretKeys(keys); }
  } forget{secretKeys};
  if (!keyProblem.empty()) return failure(io, keyProblem);

  // A new statement vouches again for what the folder holds now: only a folder that still holds
  // what its statement, signed by one of these keys, vouched for.
  CheckOptions options;
  // Only the public halves of the given secret keys count, so a release signed solely by other
  // keys is refused here and can't be renewed with these.
  options.keys = publicKeys;
  options.ignoreExpiry = true;
  options.installerByLength = true;
  options.sample = sample;
  Scratch scratch;
  const std::string folder = folderOf(site, folderName);
  FolderSource source(folder, scratch.path);
  const FolderReport report = checkFolder(source, options, io);
  if (!report.problems.empty()) {
    io.out << "not renewed: the release folder is not valid; publish it again with brannock-publish site\n"
           << std::flush;
    return kSiteInvalid;
  }

  // Starting from the checked statement carries over the version and the digests of list,
  // installer and chunks unchanged. Only the serial, the expiry and, if asked for, the rollout are
  // altered below.
  update::ReleaseStatement statement = report.statement;
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  const std::uint64_t published = highestPublishedSerial(site);
  // Normally the current time, but above every serial of the whole site, not just of this folder,
  // even if the clock runs behind. With a time of 1700000000 and a highest serial of 1700000500
  // the new one is 1700000501.
  statement.serial = std::max<std::uint64_t>(static_cast<std::uint64_t>(now), published + 1);
  statement.expires = now + days * kDay;
  // A share of 100 is stored as no rollout at all, with the seed cleared, instead of as a
  // percentage.
  if (rollout >= 100) {
    statement.rolloutPercent = -1;
    statement.rolloutSeed = 0;
  } else if (rollout >= 0) {
    // The seed stays with the rollout it began, so devices inside keep inside as the share grows.
    if (statement.rolloutPercent < 0) statement.rolloutSeed = statement.serial;
    statement.rolloutPercent = rollout;
  }
  const std::string text = update::formatStatement(statement);
  // The signature covers these exact bytes, so the same string must be written below; formatting
  // the statement again after a change would need a new signature.
  const std::string signature = signatureFileOf(text, secretKeys);
  if (signature.empty()) return failure(io, "the signature library could not sign");
  // Both are written whole beside the published pair before either takes its place, each in one
  // step: a launcher that meets the old statement with the new signature in the instant between
  // refuses the pair and asks again (the next server, the next pass).
  const std::string signaturePath = folder + update::kSignatureName;
  const std::string statementPath = folder + update::kStatementName;
  const bool written = platform::writeWholeFile(signaturePath + ".new", signature) &&
                       platform::writeWholeFile(statementPath + ".new", text);
  if (!written || !platform::replaceFile(signaturePath + ".new", signaturePath) ||
      !platform::replaceFile(statementPath + ".new", statementPath)) {
    platform::removeFile(signaturePath + ".new");
    platform::removeFile(statementPath + ".new");
    return failure(io, folder + ": can't write the statement");
  }
  io.out << "renewed: " << statementSummary(statement) << "\n" << std::flush;
  return 0;
}
