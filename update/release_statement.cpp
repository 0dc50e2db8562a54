/*
 * Writes, reads, signs and checks the text of a release statement, using libsodium for Ed25519
 * signatures and for the rollout hash. On the checking side refusalOf leads: it verifies the
 * signature over the raw text, and only then has parseStatement read it and compares expiry and
 * serial. signerCount does the work behind verifySignature, counting distinct keys so that a
 * threshold can be asked for. The digest functions produce values that compare directly with the
 * ones a statement carries. The only state kept between calls is the library's own setup and the
 * parsed built-in keys.
 */
#include "update/release_statement.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "files/digest.h"
#include "platform/fs.h"
#include "update/text_fields.h"

namespace update {

namespace {

constexpr const char* kFormatLine = "brannock-release 1";
// Two digits per byte: 64 for a 32-byte digest.
constexpr std::size_t kSha256Hex = 2 * crypto_hash_sha256_BYTES;

// The library sets itself up once; every entry point asks first (cheap after the first call).
bool sodiumReady() { return sodium_init() >= 0; }

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Only for characters isHexDigit accepts: whatever is no decimal digit or lower-case letter is
// taken as 'A' to 'F'.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The length is checked first, so `bytes` needs room for exactly `count`. The bytes are written as
// they are read: after false the buffer may be partly filled and must not be used. "4f" gives 4 *
// 16 + 15 = 79.
bool fromHex(const std::string& text, unsigned char* bytes, std::size_t count) {
  if (text.size() != 2 * count) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (!isHexDigit(text[2 * i]) || !isHexDigit(text[2 * i + 1])) return false;
    bytes[i] = static_cast<unsigned char>(hexValue(text[2 * i]) * 16 + hexValue(text[2 * i + 1]));
  }
  return true;
}

// Empty parts are kept: "a  b" with two blanks gives three parts, so a doubled blank fails the
// callers' word counts. There is at least one part even for an empty text, which makes lines[0]
// and lines.back() valid in the callers.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// `digest` is written only when the whole line is right. The INT64_MAX limit keeps the length
// within the signed field, where -1 means unknown.
bool readDigest(const std::vector<std::string>& words, const char* name, FileDigest& digest) {
  std::uint64_t len = 0;
  if (words.size() != 3 || words[0] != name || !readDecimal(words[1], INT64_MAX, len) ||
      !isLowerHexText(words[2], kSha256Hex)) {
    return false;
  }
  digest.len = static_cast<std::int64_t>(len);
  digest.sha256 = words[2];
  return true;
}

// Versions are shown in diagnostics and compared by people: printable ASCII without blanks.
bool isVersionText(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    // A blank would split the version line into three words, and parseStatement takes exactly two.
    // Bytes above 127 fail whether char is signed (negative, so below ' ') or unsigned (above
    // '~').
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

}  // namespace

// Fields are written without being checked. The order of the lines is the one parseStatement reads
// by position, so the two functions must change together.
std::string formatStatement(const ReleaseStatement& s) {
  return std::string(kFormatLine) + "\n" +                                                   //
         "version " + s.version + "\n" +                                                     //
         "serial " + std::to_string(s.serial) + "\n" +                                       //
         "expires " + std::to_string(s.expires) + "\n" +                                     //
         "list " + std::to_string(s.list.len) + " " + s.list.sha256 + "\n" +                 //
         "installer " + std::to_string(s.installer.len) + " " + s.installer.sha256 + "\n" +  //
         // Only a release with chunk indices has this line: one without keeps the older form.
         (s.chunks.len >= 0 ? "chunks " + std::to_string(s.chunks.len) + " " + s.chunks.sha256 + "\n" : std::string()) +
         // Likewise only a release in a staged rollout.
         (s.rolloutPercent >= 0
              ? "rollout " + std::to_string(s.rolloutPercent) + " " + std::to_string(s.rolloutSeed) + "\n"
              : std::string());
}

bool parseStatement(const std::string& text, ReleaseStatement& statement) {
  if (text.size() > static_cast<std::size_t>(kStatementCap) || text.empty() || text.back() != '\n') return false;
  // The last line end is dropped before splitting, else it would add an empty line to the count.
  std::vector<std::string> lines = split(text.substr(0, text.size() - 1), '\n');
  // Six lines are required, and each of the two optional ones adds one.
  if (lines.size() < 6 || lines.size() > 8 || lines[0] != kFormatLine) return false;

  // Filled apart from the caller's `statement`, which stays untouched unless every line is
  // accepted.
  ReleaseStatement s;
  std::vector<std::string> words = split(lines[1], ' ');
  if (words.size() != 2 || words[0] != "version" || !isVersionText(words[1])) return false;
  s.version = words[1];

  std::uint64_t number = 0;
  words = split(lines[2], ' ');
  if (words.size() != 2 || words[0] != "serial" || !readDecimal(words[1], UINT64_MAX, number)) return false;
  s.serial = number;

  words = split(lines[3], ' ');
  if (words.size() != 2 || words[0] != "expires" || !readDecimal(words[1], INT64_MAX, number)) return false;
  s.expires = static_cast<std::int64_t>(number);

  if (!readDigest(split(lines[4], ' '), "list", s.list) ||
      !readDigest(split(lines[5], ' '), "installer", s.installer)) {
    return false;
  }
  // The optional lines in their one order: chunks, then rollout.
  std::size_t next = 6;
  // rfind from position 0 is a test for the prefix. A seventh line that doesn't start this way
  // must be the rollout line below.
  if (next < lines.size() && lines[next].rfind("chunks ", 0) == 0) {
    if (!readDigest(split(lines[next], ' '), "chunks", s.chunks)) return false;
    ++next;
  }
  if (next < lines.size()) {
    words = split(lines[next], ' ');
    std::uint64_t percent = 0, seed = 0;
    if (words.size() != 3 || words[0] != "rollout" || !readDecimal(words[1], 100, percent) ||
        !readDecimal(words[2], UINT64_MAX, seed)) {
      return false;
    }
    s.rolloutPercent = static_cast<int>(percent);
    s.rolloutSeed = seed;
    ++next;
  }
  // Catches lines left over, such as the two optional ones in the wrong order: rollout at index 6
  // moves `next` to 7, while there are 8 lines.
  if (next != lines.size()) return false;
  statement = std::move(s);
  return true;
}

bool parsePublicKeys(const std::string& text, std::vector<PublicKey>& keys) {
  keys.clear();
  std::string word;
  auto take = [&]() {
    // No word yet: runs of separators, and separators at either end, are harmless.
    if (word.empty()) return true;
    PublicKey key;
    if (!fromHex(word, key.data(), key.size())) return false;
    keys.push_back(key);
    word.clear();
    return true;
  };
  for (char c : text) {
    if (c == ';' || c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!take()) return keys.clear(), false;
    } else {
      word += c;
    }
  }
  // The last key usually has no separator after it, so it is taken here.
  if (!take()) return keys.clear(), false;
  return true;
}

bool generateKeyPair(PublicKey& publicKey, SecretKey& secretKey) {
  return sodiumReady() && crypto_sign_keypair(publicKey.data(), secretKey.data()) == 0;
}

std::string secretKeyText(const SecretKey& secretKey) { return hexOf(secretKey.data(), secretKey.size()) + "\n"; }

bool parseSecretKey(const std::string& text, SecretKey& secretKey, PublicKey& publicKey) {
  std::string hex = text;
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  SecretKey read;
  if (!sodiumReady() || !fromHex(hex, read.data(), read.size())) return false;
  // The key pair the seed gives must be the one in the file: a damaged file signs nothing.
  PublicKey derived;
  SecretKey again;
  // The first 32 bytes of `read` serve as the seed. Comparing all 64 bytes then also compares the
  // public half that follows it.
  if (crypto_sign_seed_keypair(derived.data(), again.data(), read.data()) != 0 || again != read) {
    sodium_memzero(again.data(), again.size());
    sodium_memzero(read.data(), read.size());
    return false;
  }
  // sodium_memzero is not optimised away, as a plain memset of a variable no longer read could be.
  sodium_memzero(again.data(), again.size());
  secretKey = read;
  publicKey = derived;
  sodium_memzero(read.data(), read.size());
  return true;
}

std::string signatureOf(const std::string& message, const SecretKey& secretKey) {
  unsigned char signature[crypto_sign_BYTES];
  if (!sodiumReady() || crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                                             message.size(), secretKey.data()) != 0) {
    return {};
  }
  return hexOf(signature, sizeof signature) + "\n";
}

int signerCount(const std::string& message, const std::string& signature, const std::vector<PublicKey>& keys) {
  if (!sodiumReady() || signature.empty()) return -1;
  std::vector<std::string> lines = split(signature, '\n');
  // Only one empty part is dropped: a further blank line has the wrong length for fromHex and
  // makes the whole text malformed.
  if (lines.back().empty()) lines.pop_back();  // the last line's end
  std::vector<bool> signedBy(keys.size(), false);
  for (std::string& line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    unsigned char bytes[crypto_sign_BYTES];
    // One malformed line spoils the file, even after lines that verified.
    if (!fromHex(line, bytes, sizeof bytes)) return -1;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      // Each line marks at most one key, and a key already marked is not tried again.
      if (!signedBy[k] && crypto_sign_verify_detached(bytes, reinterpret_cast<const unsigned char*>(message.data()),
                                                      message.size(), keys[k].data()) == 0) {
        signedBy[k] = true;
        break;
      }
    }
  }
  // The same key listed twice in the build counts once: distinct keys are what the threshold asks.
  int count = 0;
  // With keys A, B, A and two lines signed by A, the first line marks index 0 and the second index
  // 2. Index 2 equals the marked index 0, so the count is 1, not 2.
  for (std::size_t k = 0; k < keys.size(); ++k) {
    if (!signedBy[k]) continue;
    bool repeated = false;
    for (std::size_t j = 0; j < k && !repeated; ++j) repeated = signedBy[j] && keys[j] == keys[k];
    if (!repeated) ++count;
  }
  return count;
}

bool verifySignature(const std::string& message, const std::string& signature, const std::vector<PublicKey>& keys,
                     std::size_t threshold) {
  const int count = signerCount(message, signature, keys);
  // Testing count > 0 first rules out -1, which the cast would turn into a huge number. A
  // threshold of 0 is treated as 1, so an unsigned statement can't pass.
  return count > 0 && static_cast<std::size_t>(count) >= std::max<std::size_t>(threshold, 1);
}

bool inRolloutShare(const ReleaseStatement& statement, const std::string& deviceId) {
  if (statement.rolloutPercent < 0) return true;
  // Without the library no share can be computed, and the device counts as outside.
  if (!sodiumReady()) return false;
  const std::string text = std::to_string(statement.rolloutSeed) + " " + deviceId;
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::uint64_t number = 0;
  for (int i = 0; i < 8; ++i) number = number << 8 | hash[i];
  // The remainder runs from 0 to 99, so 0 percent takes no device and 100 takes all. A device with
  // remainder 37 is outside at 37 percent and inside from 38 on, as long as the seed stays the
  // same.
  return static_cast<int>(number % 100) < statement.rolloutPercent;
}

// Reads in blocks of 1 MiB, so a large installer is never held in memory whole. Length and digest
// are set only after the end of the file is reached: a read error halfway still returns len -1. An
// empty file is readable and gets length 0.
FileDigest digestOf(const std::string& path) {
  FileDigest digest;
  platform::InputFile file(path);
  if (!files::Sha256::available() || !file.isOpen()) return digest;
  files::Sha256 hash;
  std::vector<unsigned char> block(std::size_t{1} << 20);
  std::int64_t total = 0;
  for (std::ptrdiff_t n; (n = file.read(block.data(), block.size())) != 0; total += n) {
    if (n < 0) return digest;
    hash.update(block.data(), static_cast<std::size_t>(n));
  }
  digest.len = total;
  digest.sha256 = hash.finish();
  return digest;
}

FileDigest digestOfText(const std::string& text) {
  FileDigest digest;
  if (!files::Sha256::available()) return digest;
  digest.len = static_cast<std::int64_t>(text.size());
  digest.sha256 = files::sha256Of(text);
  return digest;
}

std::string refusalOf(const std::string& text, const std::string& signature, const std::vector<PublicKey>& keys,
                      std::int64_t now, std::uint64_t highestSerial, ReleaseStatement& statement,
                      std::size_t threshold) {
  // The signature comes first, over the exact bytes received, so that no field of an unsigned text
  // is read or quoted in a reason.
  if (!verifySignature(text, signature, keys, threshold)) {
    return threshold > 1 ? "the release statement is not signed by " + std::to_string(threshold) + " trusted keys"
                         : "the release statement is not signed by a trusted key";
  }
  ReleaseStatement read;
  if (!parseStatement(text, read)) return "the release statement is malformed";
  // The second named by `expires` is already too late.
  if (now >= read.expires) return "the release statement expired at " + std::to_string(read.expires);
  // An equal serial passes, so the release already accepted can be taken again: with 7 as the
  // highest seen, 7 is accepted and 6 refused.
  if (read.serial < highestSerial) {
    return "the release statement's serial " + std::to_string(read.serial) + " is older than " +
           std::to_string(highestSerial) + ", already seen";
  }
  statement = std::move(read);
  return {};
}

// Parsed on the first call and kept until the program ends, so callers may hold on to the
// reference.
const std::vector<PublicKey>& builtInReleaseKeys() {
  // The configuration checked the keys' form. Should a malformed list still get here, it must not
  // read as "no keys" (releases not verified): it becomes the all-zero key, which verifies no
  // signature, so every release is refused.
  static const std::vector<PublicKey> keys = [] {
    std::vector<PublicKey> parsed;
    if (!parsePublicKeys(builtInReleaseKeyText(), parsed)) parsed.assign(1, PublicKey{});
    return parsed;
  }();
  return keys;
}

}  // namespace update
