// GIFs written by hand for the backends' decoders: small screens whose frames cover parts of it,
// so that each frame's picture depends on where it sits and on the disposal of the one before.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// A frame as a table of pixels: 'R', 'G' and 'B' solid red, green and blue, '.' transparent.
struct GifFrame {
  int left;
  int top;
  std::vector<std::string> rows;
  int disposal;  // 0 unspecified, 1 keep, 2 clear to the background (transparent), 3 restore
  int delayHundredths;
};

// A table of `width` x `height` pixels of one letter.
std::vector<std::string> filledRows(int width, int height, char letter);

// A GIF89a of a `width` x `height` screen with one global palette (transparent, red, green, blue)
// and the frames in order, each with its graphic control (delay, disposal, transparent index 0).
std::string buildGif(int width, int height, const std::vector<GifFrame>& frames);

}  // namespace testing_support
