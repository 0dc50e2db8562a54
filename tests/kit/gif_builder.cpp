#include "tests/kit/gif_builder.h"

#include <cstdint>

namespace testing_support {

namespace {

void putLittle16(std::string& out, int value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}

// Every pixel is a literal code right after a clear code, so the code width never grows and the
// data needs no dictionary: plain, valid LZW.
std::string lzwLiterals(const std::vector<int>& indices) {
  constexpr int kClear = 4;
  constexpr int kEnd = 5;
  constexpr int kWidth = 3;
  std::string bytes;
  std::uint32_t bits = 0;
  int pending = 0;
  auto put = [&](int code) {
    bits |= static_cast<std::uint32_t>(code) << pending;
    pending += kWidth;
    while (pending >= 8) {
      bytes += static_cast<char>(bits & 0xFF);
      bits >>= 8;
      pending -= 8;
    }
  };
  for (int index : indices) {
    put(kClear);
    put(index);
  }
  put(kEnd);
  if (pending > 0) bytes += static_cast<char>(bits & 0xFF);
  return bytes;
}

int paletteIndex(char letter) { return letter == 'R' ? 1 : letter == 'G' ? 2 : letter == 'B' ? 3 : 0; }

}  // namespace

std::vector<std::string> filledRows(int width, int height, char letter) {
  return std::vector<std::string>(static_cast<size_t>(height), std::string(static_cast<size_t>(width), letter));
}

std::string buildGif(int width, int height, const std::vector<GifFrame>& frames) {
  std::string gif = "GIF89a";
  putLittle16(gif, width);
  putLittle16(gif, height);
  gif += '\x91';                                             // a global table of 4 colours
  gif += '\0';                                               // background index
  gif += '\0';                                               // aspect
  gif += std::string("\0\0\0\xFF\0\0\0\xFF\0\0\0\xFF", 12);  // transparent, red, green, blue
  for (const GifFrame& frame : frames) {
    gif += "\x21\xF9\x04";
    gif += static_cast<char>(((frame.disposal & 7) << 2) | 1);  // transparent index in use
    putLittle16(gif, frame.delayHundredths);
    gif += '\0';  // transparent index
    gif += '\0';
    const int frameWidth = frame.rows.empty() ? 0 : static_cast<int>(frame.rows.front().size());
    const int frameHeight = static_cast<int>(frame.rows.size());
    gif += '\x2C';
    putLittle16(gif, frame.left);
    putLittle16(gif, frame.top);
    putLittle16(gif, frameWidth);
    putLittle16(gif, frameHeight);
    gif += '\0';  // no local table, not interlaced
    std::vector<int> indices;
    for (const std::string& row : frame.rows) {
      for (char c : row) indices.push_back(paletteIndex(c));
    }
    const std::string data = lzwLiterals(indices);
    gif += '\x02';  // minimum code size
    for (size_t at = 0; at < data.size(); at += 255) {
      const std::string block = data.substr(at, 255);
      gif += static_cast<char>(block.size());
      gif += block;
    }
    gif += '\0';
  }
  gif += '\x3B';
  return gif;
}

}  // namespace testing_support
