#include "kit/win/gdiplus_text.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/debug.h"
#include "platform/win/win32.h"
// GDI+'s header needs IStream first, which the lean system headers leave out.
#include <objidl.h>

#include <gdiplus.h>

namespace kit::win {

namespace {

// GDI+ stays started for the rest of the process: fonts and bitmaps may be in use until its end,
// and shutting it down from static destructors is not safe.
bool gdiplusStarted() {
  static const bool started = [] {
    Gdiplus::GdiplusStartupInput input;
    ULONG_PTR token = 0;
    const Gdiplus::Status status = Gdiplus::GdiplusStartup(&token, &input, nullptr);
    if (status != Gdiplus::Ok) debugLine("kit: GDI+ can't be started (%d)\n", static_cast<int>(status));
    return status == Gdiplus::Ok;
  }();
  return started;
}

// "微软雅黑" is how Chinese Windows names Microsoft YaHei; WenQuanYi Micro Hei is what wine finds
// on a Linux host through fontconfig.
std::vector<std::wstring> candidateFaces(const std::string& face) {
  std::vector<std::wstring> faces;
  if (!face.empty()) faces.push_back(platform::win::widen(face));
  for (const char* fallback : {"微软雅黑", "Microsoft YaHei", "WenQuanYi Micro Hei"}) {
    faces.push_back(platform::win::widen(fallback));
  }
  return faces;
}

// The family to draw a face with, looked up once per face; null when not even the system's sans
// serif is there.
std::unique_ptr<Gdiplus::FontFamily> familyFor(const std::string& face) {
  static std::mutex mutex;
  static std::map<std::string, std::wstring> chosen;  // empty: the generic sans serif
  std::lock_guard<std::mutex> lock(mutex);
  auto known = chosen.find(face);
  if (known == chosen.end()) {
    std::wstring found;
    for (const std::wstring& name : candidateFaces(face)) {
      Gdiplus::FontFamily family(name.c_str());
      if (family.GetLastStatus() == Gdiplus::Ok && family.IsAvailable()) {
        found = name;
        break;
      }
    }
    if (found.empty()) debugLine("kit: no font for \"%s\", using the sans serif\n", face.c_str());
    known = chosen.emplace(face, found).first;
  }
  std::unique_ptr<Gdiplus::FontFamily> family;
  if (!known->second.empty()) {
    family = std::make_unique<Gdiplus::FontFamily>(known->second.c_str());
  } else if (const Gdiplus::FontFamily* generic = Gdiplus::FontFamily::GenericSansSerif()) {
    family.reset(generic->Clone());
  }
  if (family && (family->GetLastStatus() != Gdiplus::Ok || !family->IsAvailable())) family.reset();
  return family;
}

}  // namespace

bool renderTextWithGdiplus(const std::string& text, const FontSpec& font, std::uint32_t rgb, Bitmap& out) {
  if (font.size <= 0 || !gdiplusStarted()) return false;
  const std::unique_ptr<Gdiplus::FontFamily> family = familyFor(font.face);
  if (!family) return false;
  const INT style = font.bold ? Gdiplus::FontStyleBold : Gdiplus::FontStyleRegular;
  // The size is the em height in pixels, whatever the screen's resolution.
  Gdiplus::Font gdiFont(family.get(), static_cast<Gdiplus::REAL>(font.size), style, Gdiplus::UnitPixel);
  if (gdiFont.GetLastStatus() != Gdiplus::Ok) return false;
  const UINT16 emHeight = family->GetEmHeight(style);
  if (emHeight == 0) return false;
  const int height =
      static_cast<int>(std::ceil(static_cast<double>(family->GetLineSpacing(style)) * font.size / emHeight));

  // The typographic format measures the glyphs' advance without the padding GDI+ adds otherwise,
  // so that centred and right-aligned labels sit where their box says.
  Gdiplus::StringFormat format(Gdiplus::StringFormat::GenericTypographic());
  format.SetFormatFlags(format.GetFormatFlags() | Gdiplus::StringFormatFlagsMeasureTrailingSpaces |
                        Gdiplus::StringFormatFlagsNoWrap);
  const std::wstring wide = platform::win::widen(text);
  const INT length = static_cast<INT>(wide.size());
  int width = 0;
  if (length > 0) {
    Gdiplus::Bitmap probe(1, 1, PixelFormat32bppPARGB);
    Gdiplus::Graphics measure(&probe);
    measure.SetTextRenderingHint(Gdiplus::TextRenderingHintAntiAliasGridFit);
    Gdiplus::RectF bounds;
    if (measure.MeasureString(wide.c_str(), length, &gdiFont, Gdiplus::PointF(0, 0), &format, &bounds) != Gdiplus::Ok) {
      return false;
    }
    width = static_cast<int>(std::ceil(bounds.Width));
  }
  if (width <= 0 || height <= 0) {
    out = Bitmap(0, std::max(height, 0));
    return true;
  }

  Gdiplus::Bitmap canvas(width, height, PixelFormat32bppPARGB);
  if (canvas.GetLastStatus() != Gdiplus::Ok) return false;
  {
    Gdiplus::Graphics graphics(&canvas);
    graphics.SetTextRenderingHint(Gdiplus::TextRenderingHintAntiAliasGridFit);
    graphics.Clear(Gdiplus::Color(0, 0, 0, 0));
    const Gdiplus::SolidBrush brush(
        Gdiplus::Color(255, static_cast<BYTE>(rgb >> 16), static_cast<BYTE>(rgb >> 8), static_cast<BYTE>(rgb)));
    if (graphics.DrawString(wide.c_str(), length, &gdiFont, Gdiplus::PointF(0, 0), &format, &brush) != Gdiplus::Ok) {
      return false;
    }
    graphics.Flush(Gdiplus::FlushIntentionSync);
  }

  Gdiplus::Rect whole(0, 0, width, height);
  Gdiplus::BitmapData locked{};
  if (canvas.LockBits(&whole, Gdiplus::ImageLockModeRead, PixelFormat32bppPARGB, &locked) != Gdiplus::Ok) return false;
  Bitmap result(width, height);
  for (int y = 0; y < height; ++y) {
    const auto* row = static_cast<const BYTE*>(locked.Scan0) + static_cast<std::ptrdiff_t>(y) * locked.Stride;
    std::memcpy(&result.at(0, y), row, static_cast<size_t>(width) * 4);
  }
  canvas.UnlockBits(&locked);
  out = std::move(result);
  return true;
}

}  // namespace kit::win
