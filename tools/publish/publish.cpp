/*
 * Runs the publishing tool's subcommands: build, diff and installer are carried out here, the
 * others are passed on with the remaining arguments. build and installer both begin with the same
 * sorted listing of the release; build then hashes each file and writes JSON, while installer
 * turns the listing into payload sources. diff goes the other way, loading a file list and
 * comparing a directory with it. Results go to io.out, errors and progress to io.err, and the
 * number a subcommand returns becomes the exit code.
 */
#include "tools/publish/publish.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "manifest/manifest.h"
#include "platform/debug.h"
#include "platform/fs.h"
#include "tools/installer/payload.h"
#include "tools/publish/site.h"
#include "tools/publish/verify.h"
#include "files/fileutil.h"
#include "files/md5.h"

namespace {

constexpr std::string_view kUsage =
    "Usage:\n"
    "  brannock-publish build <release-dir> [-o <file>]\n"
    "      Writes the file list of every file below <release-dir> (names that begin with \".\" are\n"
    "      skipped) to <file>, or to standard output.\n"
    "  brannock-publish diff <file-list> <install-dir>\n"
    "      Prints, one per line in byte order, the key of every listed asset that is missing or\n"
    "      differs below <install-dir>, then \"total <bytes>\": the listed size of those assets.\n"
    "      Exit code 1 when the file list is not valid.\n"
    "  brannock-publish installer <release-dir> --stub <program> -o <file>\n"
    "      Writes <program>, the installer marlInstall.exe as built, followed by every file below\n"
    "      <release-dir> (names that begin with \".\" are skipped) with its path and time, to\n"
    "      <file>: an installer that writes the release into the directory it is given.\n"
    "  brannock-publish keygen <secret-key-file> [public-key-file]\n"
    "      Makes a release key pair; the secret key file is readable by its owner alone.\n"
    "  brannock-publish site <release-dir> --key <secret-key-file> -o <site-dir> --server <address>...\n"
    "                        (--stub <program> | --installer <file>) [options]\n"
    "      Writes the whole signed site of a release (brannock-publish site --help).\n"
    "  brannock-publish verify <site-dir | address> [--key <public key>...] [--sample <n>] [--warn-days <d>]\n"
    "      Checks a published release as a launcher reads it (brannock-publish verify --help).\n"
    "  brannock-publish renew <site-dir> --key <secret-key-file> [--days <n>]\n"
    "      Signs a new statement for a release that still holds (brannock-publish renew --help).\n"
    "  brannock-publish --help\n"
    "Exit codes: 0 done, 1 file list (verify, renew: the site) not valid, 2 usage error or\n"
    "unreadable input, 3 (verify) the release holds but its statement expires soon.\n";

constexpr std::string_view kBuildUsage = "Usage: brannock-publish build <release-dir> [-o <file>]\n";
constexpr std::string_view kDiffUsage = "Usage: brannock-publish diff <file-list> <install-dir>\n";
constexpr std::string_view kInstallerUsage =
    "Usage: brannock-publish installer <release-dir> --stub <program> -o <file>\n";

// Trees this large get a progress bar on a terminal.
constexpr size_t kProgressMinFiles = 200;
// 64 MiB. Either limit is enough: 200 tiny files get a bar, and so does one file of this size.
constexpr std::int64_t kProgressMinBytes = 64ll << 20;

bool isHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

// "out//" becomes "out"; a lone "/" stays, as the path must not become empty.
std::string withoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == platform::kPathSeparator)) path.pop_back();
  return path;
}

// The path need not exist. If the system can't resolve it, it comes back as given, and the error
// shows when it is used.
std::string absolutePath(const std::string& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::u8path(path), error);
  return error ? path : absolute.u8string();
}

// A file of the release: `key` is the name it is published under, `full` the path it is opened by.
// listRelease fills everything but md5, which build adds, so that installer needn't hash.
struct ReleaseFile {
  std::string key;
  std::string full;
  std::int64_t len = 0;
  std::int64_t timestamp = 0;
  std::string md5;
};

// Redraws a single line by starting it with a carriage return. advance is called once after each
// finished file, and the call in which `files` reaches `allFiles` ends the line. It keeps a
// reference to the io, which must outlive it.
class ProgressBar {
 public:
  ProgressBar(PublishIo& io, bool enabled, std::int64_t total) : m_io(io), m_enabled(enabled), m_total(total) {}
  void advance(std::int64_t bytes, size_t files, size_t allFiles) {
    if (!m_enabled) return;
    m_done += bytes;
    // Rounded down, so 1 byte of 3 gives 33. A release of empty files has a total of 0 and counts
    // as complete, which avoids the division by zero.
    int percent = m_total > 0 ? static_cast<int>(m_done * 100 / m_total) : 100;
    // Many small files can share one percentage, and redrawing for each would only slow the run.
    // The last file passes even so, because its call writes the line end.
    if (percent == m_shown && files != allFiles) return;
    m_shown = percent;
    constexpr int kWidth = 40;
    // 33 percent gives 33 * 40 / 100 = 13 marks; the blanks then fill the bar to its full width,
    // so the text after it stays in place.
    std::string bar(static_cast<size_t>(percent * kWidth / 100), '#');
    bar.resize(kWidth, ' ');
    m_io.err << "\r[" << bar << "] " << percent << "% " << files << "/" << allFiles << " files" << std::flush;
    if (files == allFiles) m_io.err << "\n";
  }

 private:
  PublishIo& m_io;
  bool m_enabled;
  std::int64_t m_total;
  std::int64_t m_done = 0;
  // Equals no percentage, so the first call draws the bar even at 0.
  int m_shown = -1;
};

// Keeps the order of `files`, so the caller's sorting decides whether equal releases give equal
// text. Each key is written twice, as the member's name and as its "path".
std::string fileListJson(const std::vector<ReleaseFile>& files) {
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> json(buffer);
  json.SetIndent(' ', 2);
  json.StartObject();
  json.Key("assets");
  json.StartObject();
  for (const ReleaseFile& f : files) {
    json.Key(f.key.c_str(), static_cast<rapidjson::SizeType>(f.key.size()));
    json.StartObject();
    json.Key("path");
    json.String(f.key.c_str(), static_cast<rapidjson::SizeType>(f.key.size()));
    json.Key("len");
    json.Int64(f.len);
    json.Key("md5");
    json.String(f.md5.c_str());
    json.Key("timestamp");
    json.Int64(f.timestamp);
    json.EndObject();
  }
  json.EndObject();
  json.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

// Every file below the release directory but those whose names begin with ".", with its key (the
// path below the directory, "/" between names), size and time, in byte order of the keys so that
// the same release always gives the same output. 0, or the exit code after the error was shown.
int listRelease(std::string directory, std::vector<ReleaseFile>& files, PublishIo& io) {
  directory = withoutTrailingSeparators(directory);
  if (platform::fileKind(directory) != platform::FileKind::directory) {
    return failure(io, directory + ": no such directory");
  }

  std::vector<std::string> paths;
  if (int code = files::listFiles(directory, paths)) {
    return failure(io, directory + ": can't list the directory (system error " + std::to_string(code) + ")");
  }

  // Covers the directory and the separator after it: for "rel" it is 4, which turns "rel/bin/a"
  // into "bin/a".
  const size_t prefix = directory.size() + 1;
  for (std::string& full : paths) {
    ReleaseFile f;
    f.key = full.substr(prefix);
    if (platform::kPathSeparator != '/') files::replaceAll(f.key, std::string(1, platform::kPathSeparator), "/");
    platform::InputFile file(full);
    f.len = file.isOpen() ? file.size() : -1;
    // One unreadable file ends the whole listing, since a release published without it would look
    // complete. `files` may be partly filled by then, so callers return at once on a nonzero code.
    if (f.len < 0 || !platform::modificationTime(full, f.timestamp)) return failure(io, full + ": can't read the file");
    // Moving empties `full`, so this has to come after its last use above.
    f.full = std::move(full);
    files.push_back(std::move(f));
  }
  // Sorting has to wait until the separators are changed: "/" comes before the letters in byte
  // order and "\" after the capitals, so Windows could otherwise give another order. std::string
  // compares bytes as unsigned, which puts non-ASCII names last on every system.
  std::sort(files.begin(), files.end(), [](const ReleaseFile& a, const ReleaseFile& b) { return a.key < b.key; });
  return 0;
}

// Options and the directory may come in any order, but the arguments are judged from left to
// right, so --help counts only if no error comes before it. Nothing is written until every file
// has been hashed; a failure on the way leaves an existing output file as it was.
int build(const std::vector<std::string>& args, PublishIo& io) {
  std::string directory, output;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (isHelp(arg)) {
      io.out << kBuildUsage;
      return 0;
    }
    if (arg == "-o" || arg == "--output") {
      // Stepping i here takes the value out of the loop, so a file name that begins with "-" isn't
      // read as an option.
      if (++i == args.size()) return usageError(io, arg + " needs a file name", kBuildUsage);
      output = args[i];
    } else if (!arg.empty() && arg[0] == '-') {
      return usageError(io, "unknown option " + arg, kBuildUsage);
    } else if (directory.empty()) {
      directory = arg;
    } else {
      return usageError(io, "unexpected argument " + arg, kBuildUsage);
    }
  }
  if (directory.empty()) return usageError(io, "no release directory given", kBuildUsage);
  std::vector<ReleaseFile> files;
  if (int code = listRelease(directory, files, io)) return code;
  // The sizes are summed before any hashing because the bar needs the total from its first step.
  std::int64_t totalBytes = 0;
  for (const ReleaseFile& f : files) totalBytes += f.len;

  ProgressBar progress(io, io.progress && (files.size() >= kProgressMinFiles || totalBytes >= kProgressMinBytes),
                       totalBytes);
  for (size_t i = 0; i < files.size(); ++i) {
    files[i].md5 = files::getFileMd5(files[i].full);
    // An empty hash is taken as a failed read. It stops the build, so that no entry goes out with
    // an empty md5.
    if (files[i].md5.empty()) return failure(io, files[i].full + ": can't read the file");
    // i + 1 counts the files finished, so the last call has both counts equal and ends the bar's
    // line.
    progress.advance(files[i].len, i + 1, files.size());
  }

  std::string json = fileListJson(files);
  if (output.empty()) {
    io.out << json << std::flush;
  } else if (!platform::writeWholeFile(output, json)) {
    return failure(io, output + ": can't write the file");
  }
  return 0;
}

// Callback for the manifest; `context` must point to a std::string. The first message that isn't
// empty is kept and later ones are dropped, so the user is shown the earliest complaint.
void keepMessage(const std::string& message, void* context) {
  auto* kept = static_cast<std::string*>(context);
  if (kept->empty()) *kept = message;
}

// Stands in as the debug sink while diff compares, to keep debug text out of what the user sees.
void quiet(const char*) {}

// Returns 0 whether or not anything differs, so a script has to read the output to know. 1 is kept
// for a list that was read but isn't valid; problems with arguments, files or directories give 2.
int diff(const std::vector<std::string>& args, PublishIo& io) {
  std::vector<std::string> positional;
  for (const std::string& arg : args) {
    if (isHelp(arg)) {
      io.out << kDiffUsage;
      return 0;
    }
    if (!arg.empty() && arg[0] == '-') return usageError(io, "unknown option " + arg, kDiffUsage);
    positional.push_back(arg);
  }
  if (positional.size() != 2) return usageError(io, "diff takes a file list and a directory", kDiffUsage);
  const std::string& list = positional[0];
  const std::string directory = withoutTrailingSeparators(positional[1]);

  if (platform::fileKind(list) != platform::FileKind::file) return failure(io, list + ": no such file");
  // Opened only to see whether it can be. Without this, a list that can't be read would be
  // reported as not valid, with exit code 1 in place of 2.
  if (!platform::InputFile(list).isOpen()) return failure(io, list + ": can't read the file");
  if (platform::fileKind(directory) != platform::FileKind::directory) {
    return failure(io, directory + ": no such directory");
  }

  // The loader and the diff resolve relative paths against the executable's directory, not the
  // caller's: hand them absolute ones.
  std::string listPath = absolutePath(list);
  // Ends in a separator: "game" given in /home becomes "/home/game/".
  std::string root = withoutTrailingSeparators(absolutePath(directory)) + platform::kPathSeparator;

  // Declared before the manifest, which is handed its address, so that it is also destroyed after
  // it.
  std::string message;
  manifest::ModuleManifest manifest(listPath, keepMessage, &message);
  if (!manifest.isValid()) {
    while (!message.empty() && message.back() == '\n') message.pop_back();
    io.err << "brannock-publish: " << list << ": not a valid file list" << (message.empty() ? "" : " (") << message
           << (message.empty() ? "" : ")") << "\n";
    return 1;
  }

  // Silenced for the comparison alone; the earlier sink is put back straight after.
  platform::DebugSink previous = platform::setDebugSink(quiet);
  manifest::diff_map differing = manifest.genDiff(root);
  platform::setDebugSink(previous);

  // The usage text promises byte order, so the keys are sorted here and the map's own order
  // doesn't matter.
  std::vector<std::string> keys;
  keys.reserve(differing.size());
  for (const auto& entry : differing) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  for (const std::string& key : keys) io.out << key << "\n";
  io.out << "total " << manifest.totalDiffBytes << "\n" << std::flush;
  return 0;
}

// Takes its arguments as build does, but both the stub and the output are required; there is no
// falling back to standard output. All of them are checked before the release is listed, so a
// forgotten option is reported without walking a large tree.
int installer(const std::vector<std::string>& args, PublishIo& io) {
  std::string directory, stub, output;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (isHelp(arg)) {
      io.out << kInstallerUsage;
      return 0;
    }
    if (arg == "--stub" || arg == "-o" || arg == "--output") {
      if (++i == args.size()) return usageError(io, arg + " needs a file name", kInstallerUsage);
      (arg == "--stub" ? stub : output) = args[i];
    } else if (!arg.empty() && arg[0] == '-') {
      return usageError(io, "unknown option " + arg, kInstallerUsage);
    } else if (directory.empty()) {
      directory = arg;
    } else {
      return usageError(io, "unexpected argument " + arg, kInstallerUsage);
    }
  }
  if (directory.empty()) return usageError(io, "no release directory given", kInstallerUsage);
  if (stub.empty()) return usageError(io, "no installer program given (--stub)", kInstallerUsage);
  if (output.empty()) return usageError(io, "no output file given (-o)", kInstallerUsage);
  if (platform::fileKind(stub) != platform::FileKind::file) return failure(io, stub + ": no such file");

  std::vector<ReleaseFile> files;
  if (int code = listRelease(directory, files, io)) return code;
  std::vector<PayloadSource> sources;
  sources.reserve(files.size());
  // The payload's records follow the order of the listing, so they lie in byte order of their
  // keys. The md5 is still empty here and isn't carried.
  for (const ReleaseFile& f : files) sources.push_back(PayloadSource{f.key, f.full, f.timestamp});
  const std::string error = writeSelfExtractor(stub, sources, output);
  return error.empty() ? 0 : failure(io, error);
}

}  // namespace

// Takes the io by value; the subcommands work on a reference to this copy, which lasts for the
// whole run.
int runPublish(const std::vector<std::string>& args, PublishIo io) {
  if (args.empty()) return usageError(io, "no command given", kUsage);
  if (isHelp(args[0])) {
    io.out << kUsage;
    return 0;
  }
  // Loaded once for all subcommands, even those that hash nothing, so build can count on it. Help
  // is answered before this and works without the library, while an unknown command is reported
  // only once loading has succeeded.
  if (!files::Md5Hasher::instance().load()) return failure(io, "the system's MD5 library could not be loaded");
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "build") return build(rest, io);
  if (args[0] == "diff") return diff(rest, io);
  if (args[0] == "installer") return installer(rest, io);
  if (args[0] == "keygen") return publishKeygen(rest, io);
  if (args[0] == "site") return publishSite(rest, io);
  if (args[0] == "verify") return publishVerify(rest, io);
  if (args[0] == "renew") return publishRenew(rest, io);
  return usageError(io, "unknown command " + args[0], kUsage);
}

// Returns the exit code so that a caller can report and leave in one statement. The text goes to
// io.err, so a file list or diff sent to a pipe isn't mixed with it.
int usageError(PublishIo& io, const std::string& what, std::string_view usage) {
  io.err << "brannock-publish: " << what << "\n" << usage;
  return 2;
}

// Gives the same code as a usage error but leaves out the usage text, as the command was
// understood and its input or output is at fault.
int failure(PublishIo& io, const std::string& what) {
  io.err << "brannock-publish: " << what << "\n";
  return 2;
}
