/*
 * Keeps one running canvas onto which each frame is blended. The finished picture is copied out
 * before the frame's disposal is applied, so disposal shapes only what the next frame is drawn
 * over.
 */
#include "kit/win/gif_composer.h"

#include <algorithm>
#include <utility>

#include "kit/canvas.h"

namespace kit {

GifDisposal gifDisposalFromCode(int code) {
  switch (code) {
    case 2:
      return GifDisposal::RestoreBackground;
    case 3:
      return GifDisposal::RestorePrevious;
    default:
      // 4 to 7 are undefined; keeping the frame is what decoders commonly do with them.
      return GifDisposal::Keep;
  }
}

// 1 gives 100 ms, while 2 is already taken as meant and gives 20 ms.
int gifDelayMs(int hundredths) { return hundredths < 2 ? 100 : hundredths * 10; }

GifComposer::GifComposer(int width, int height) : m_canvas(std::max(width, 0), std::max(height, 0)) {}

void GifComposer::add(const Bitmap& pixels, int left, int top, int delayMs, GifDisposal disposal) {
  Bitmap before;
  if (disposal == GifDisposal::RestorePrevious) before = m_canvas;

  // The rectangle clipped to the canvas: a frame 10 wide at left -3 covers columns 0 to 6 and is
  // read from its column 3. A frame wholly outside leaves the loops empty, yet still adds a
  // picture.
  const int x0 = std::max(left, 0);
  const int y0 = std::max(top, 0);
  const int x1 = std::min(left + pixels.width, m_canvas.width);
  const int y1 = std::min(top + pixels.height, m_canvas.height);
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      std::uint32_t& dst = m_canvas.at(x, y);
      dst = blendOver(dst, pixels.at(x - left, y - top));
    }
  }
  m_frames.frames.push_back(m_canvas);
  m_frames.delaysMs.push_back(delayMs);

  if (disposal == GifDisposal::RestorePrevious) {
    m_canvas = std::move(before);
  } else if (disposal == GifDisposal::RestoreBackground) {
    // The background a browser restores to is transparency, whatever colour the file names.
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) m_canvas.at(x, y) = 0;
    }
  }
}

}  // namespace kit
