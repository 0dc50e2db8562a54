/*
 * Writes and reads the payload that follows a program in one file. Writing streams the program, a
 * record per source and a trailer into a temporary file, which takes the output's name once it is
 * whole. Reading starts from the end: the trailer gives the first record's offset and the number
 * of records, and the index walk reads each header and skips over the file's bytes. Extraction
 * then seeks on the same stream to the offsets the walk kept.
 */
#include "tools/installer/payload.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <type_traits>

#include "platform/process.h"

namespace {

constexpr char kMagic[8] = {'M', 'a', 'r', 'l', 'P', 'a', 'k', '1'};
// 24 bytes: the first record's offset at 0, the file count at 8, the magic at 16. readIndex uses
// these positions, so writeAll must append in this order.
constexpr std::uint64_t kTrailerBytes = 8 + 8 + sizeof kMagic;
// 20 bytes, not in one piece: the path lies between the first 4 and the last 16.
constexpr std::uint64_t kRecordFixedBytes = 4 + 8 + 8;  // path length, size, time
// Far beyond any real path; a larger length means a damaged record, not a path to allocate for.
constexpr std::uint32_t kMaxPathBytes = 32768;
constexpr std::size_t kChunkBytes = 1 << 20;
// A carrier passes 4 GiB easily: the stream's offsets and every size and position in the records
// are 64-bit in the 32-bit build too.
static_assert(sizeof(std::streamoff) == 8, "the carrier is read through 64-bit offsets");
static_assert(std::is_same_v<decltype(PayloadEntry::size), std::uint64_t> &&
                  std::is_same_v<decltype(PayloadEntry::offset), std::uint64_t> &&
                  std::is_same_v<decltype(PayloadEntry::modified), std::int64_t>,
              "a record's size, position and time");

// Appends the low `bytes` bytes, lowest first, whatever the machine's own order: 0x1234 in 4 bytes
// gives 34 12 00 00. Higher bits are dropped silently, so the caller must know that the value
// fits.
void putNumber(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

std::uint64_t getNumber(const char* in, int bytes) {
  std::uint64_t value = 0;
  // Starts at the last byte because the lowest comes first. Without the cast to unsigned char, a
  // byte of 0x80 or more could be negative and set all the bits above it.
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(in[i]);
  return value;
}

// Copies the first `size` bytes of `from` to `to`; false when fewer could be read or the write
// failed.
bool copyFile(platform::InputFile& from, std::int64_t size, platform::OutputFile& to) {
  std::unique_ptr<char[]> buffer(new char[kChunkBytes]);
  for (std::int64_t left = size; left > 0;) {
    const std::size_t want =
        left > static_cast<std::int64_t>(kChunkBytes) ? kChunkBytes : static_cast<std::size_t>(left);
    const std::ptrdiff_t got = from.read(buffer.get(), want);
    // A read may bring less than was asked for, so only what came is written and counted. Getting
    // nothing while bytes are still due means the file is shorter than `size`, which is a failure.
    if (got <= 0 || !to.write(buffer.get(), static_cast<std::size_t>(got))) return false;
    left -= got;
  }
  return true;
}

std::string writeAll(const std::string& stub, const std::vector<PayloadSource>& sources, const std::string& output,
                     const std::string& temporary) {
  platform::OutputFile out(temporary);
  if (!out.isOpen()) return output + ": can't write the file";
  const std::string writeFailed = output + ": can't write the file";

  platform::InputFile program(stub);
  // -1 stands for a program that can't be opened. The size also goes into the trailer, as the
  // offset where the first record begins.
  const std::int64_t programBytes = program.isOpen() ? program.size() : -1;
  if (programBytes < 0 || !copyFile(program, programBytes, out)) return stub + ": can't read the file";

  for (const PayloadSource& source : sources) {
    // readIndex takes an empty or longer path for damage, so one such path here would make the
    // whole payload unreadable.
    if (source.path.empty() || source.path.size() > kMaxPathBytes)
      return source.file + ": path not fit for the payload";
    platform::InputFile in(source.file);
    const std::int64_t size = in.isOpen() ? in.size() : -1;
    if (size < 0) return source.file + ": can't read the file";
    std::string header;
    putNumber(header, source.path.size(), 4);
    header += source.path;
    putNumber(header, static_cast<std::uint64_t>(size), 8);
    putNumber(header, static_cast<std::uint64_t>(source.modified), 8);
    if (!out.write(header.data(), header.size())) return writeFailed;
    // The size is in the header already: a file cut short meanwhile can't be carried.
    if (!copyFile(in, size, out)) return source.file + ": can't read the file";
  }

  std::string trailer;
  putNumber(trailer, static_cast<std::uint64_t>(programBytes), 8);
  putNumber(trailer, sources.size(), 8);
  trailer.append(kMagic, sizeof kMagic);
  // Closing is part of the test because the caller renames the file next, and a late write error
  // must stop that.
  if (!out.write(trailer.data(), trailer.size()) || !out.close()) return writeFailed;
  return {};
}

}  // namespace

std::string writeSelfExtractor(const std::string& stub, const std::vector<PayloadSource>& sources,
                               const std::string& output) {
  const std::string temporary = output + ".part";
  std::string error = writeAll(stub, sources, output, temporary);
  // The mode is set before the rename, so the output doesn't appear under its name without it.
  // Each step runs only while there is no error, and a failure at any of them removes the
  // temporary.
  if (error.empty() && !platform::markExecutableIfProgram(temporary)) error = output + ": can't make it executable";
  if (error.empty() && !platform::replaceFile(temporary, output)) error = output + ": can't write the file";
  if (!error.empty()) platform::removeFile(temporary);
  return error;
}

PayloadReader::PayloadReader(const std::string& carrier) : m_in(std::filesystem::u8path(carrier), std::ios::binary) {
  // Filled apart from the member, so that a payload damaged at its last record leaves entries()
  // empty and not partly filled.
  std::vector<PayloadEntry> entries;
  m_error = readIndex(carrier, entries);
  if (m_error.empty()) m_entries = std::move(entries);
}

std::string PayloadReader::readIndex(const std::string& carrier, std::vector<PayloadEntry>& entries) {
  const std::string unreadable = carrier + ": can't read the file";
  const std::string damaged = "the payload is damaged";
  if (!m_in) return unreadable;
  m_in.seekg(0, std::ios::end);
  const std::streamoff length = m_in.tellg();
  if (length < static_cast<std::streamoff>(kTrailerBytes)) return "no payload";
  const std::uint64_t end = static_cast<std::uint64_t>(length) - kTrailerBytes;  // where the trailer begins
  char trailer[kTrailerBytes];
  if (!m_in.seekg(static_cast<std::streamoff>(end)) || !m_in.read(trailer, sizeof trailer)) return unreadable;
  if (!std::equal(kMagic, kMagic + sizeof kMagic, trailer + 16)) return "no payload";
  std::uint64_t position = getNumber(trailer, 8);
  const std::uint64_t count = getNumber(trailer + 8, 8);
  // From here on position <= end holds, which keeps the unsigned `end - position` from wrapping
  // round to a huge number.
  if (position > end) return damaged;

  // Every record takes more than kRecordFixedBytes, so a false count runs into the trailer soon.
  for (std::uint64_t i = 0; i < count; ++i) {
    // Exactly 20 bytes left is too few as well, since a path has at least one byte.
    if (end - position <= kRecordFixedBytes) return damaged;
    char fixed[kRecordFixedBytes];
    if (!m_in.seekg(static_cast<std::streamoff>(position)) || !m_in.read(fixed, 4)) return unreadable;
    const std::uint64_t pathBytes = getNumber(fixed, 4);
    // Compares against what is left and doesn't add to position, so a false length can't overflow.
    // It comes before the resize, so that such a length allocates nothing.
    if (pathBytes == 0 || pathBytes > kMaxPathBytes || end - position - kRecordFixedBytes < pathBytes) return damaged;
    PayloadEntry entry;
    entry.path.resize(static_cast<std::size_t>(pathBytes));
    if (!m_in.read(&entry.path[0], static_cast<std::streamsize>(pathBytes)) || !m_in.read(fixed + 4, 16)) {
      return unreadable;
    }
    entry.size = getNumber(fixed + 4, 8);
    entry.modified = static_cast<std::int64_t>(getNumber(fixed + 12, 8));
    // With position 1000 and a path of 5 bytes, the file's bytes begin at 1025; if there are 100
    // of them, the next record begins at 1125.
    entry.offset = position + kRecordFixedBytes + pathBytes;
    if (entry.size > end - entry.offset) return damaged;
    position = entry.offset + entry.size;
    entries.push_back(std::move(entry));
  }
  // The records must end just where the trailer begins; bytes left between them mean a false count
  // or size.
  return position == end ? std::string() : damaged;
}

bool PayloadReader::copyTo(const PayloadEntry& entry, platform::OutputFile& out) {
  // A read that failed for an earlier entry leaves the stream's error state set, and the seek
  // would fail with it.
  m_in.clear();
  if (!m_in.seekg(static_cast<std::streamoff>(entry.offset))) return false;
  std::unique_ptr<char[]> buffer(new char[kChunkBytes]);
  std::uint64_t left = entry.size;
  while (left > 0) {
    const std::size_t want = left > kChunkBytes ? kChunkBytes : static_cast<std::size_t>(left);
    if (!m_in.read(buffer.get(), static_cast<std::streamsize>(want))) return false;
    if (!out.write(buffer.get(), want)) return false;
    left -= want;
  }
  return true;
}
