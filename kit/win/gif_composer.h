// Turns the frames of a GIF, as its decoder hands them out (each only its own rectangle), into
// the whole pictures a viewer shows one after the other.
#pragma once

#include "kit/image.h"

namespace kit {

// What a GIF frame asks to be done with its rectangle before the next frame is drawn.
enum class GifDisposal {
  Keep,               // 0 (unspecified) and 1: the next frame is drawn over it
  RestoreBackground,  // 2: the rectangle becomes transparent again
  RestorePrevious,    // 3: the picture goes back to what it was before this frame
};

GifDisposal gifDisposalFromCode(int code);
// A frame's delay in hundredths of a second as milliseconds; tiny delays play at 100 ms, as
// browsers do, since encoders write 0 or 1 to mean "no particular delay".
int gifDelayMs(int hundredths);

class GifComposer {
 public:
  // The logical screen: every composed frame has this size.
  GifComposer(int width, int height);

  // Draws one frame's pixels with their top-left corner at (left, top) over the picture so far,
  // keeps the result, then disposes of the frame as asked. Parts outside the screen are cut off.
  void add(const Bitmap& pixels, int left, int top, int delayMs, GifDisposal disposal);

  ImageFrames take() { return std::move(m_frames); }

 private:
  Bitmap m_canvas;
  ImageFrames m_frames;
};

}  // namespace kit
