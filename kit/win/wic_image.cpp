#include "kit/win/wic_image.h"

#include <limits>
#include <memory>
#include <utility>

#include "kit/win/gif_composer.h"
#include "platform/debug.h"
#include "platform/win/win32.h"
// The system headers after the one that sets up <windows.h>.
#include <objbase.h>
#include <wincodec.h>

#include "kit/win/com_ptr.h"

namespace kit::win {

namespace {

class PropVariant {
 public:
  PropVariant() { PropVariantInit(&m_value); }
  ~PropVariant() { PropVariantClear(&m_value); }
  PropVariant(const PropVariant&) = delete;
  PropVariant& operator=(const PropVariant&) = delete;
  PROPVARIANT* put() {
    PropVariantClear(&m_value);
    return &m_value;
  }
  const PROPVARIANT& get() const { return m_value; }

 private:
  PROPVARIANT m_value;
};

// A number from the GIF's metadata ("/imgdesc/Left" and the like); false when the file has none.
bool readNumber(IWICMetadataQueryReader* reader, const wchar_t* name, unsigned& out) {
  if (!reader) return false;
  PropVariant value;
  if (FAILED(reader->GetMetadataByName(name, value.put()))) return false;
  switch (value.get().vt) {
    case VT_UI1:
      out = value.get().bVal;
      return true;
    case VT_UI2:
      out = value.get().uiVal;
      return true;
    case VT_UI4:
      out = value.get().ulVal;
      return true;
    default:
      return false;
  }
}

// The source's pixels as premultiplied BGRA, which is our Bitmap's layout as it is.
bool copyPremultiplied(IWICBitmapSource* source, Bitmap& out) {
  UINT width = 0;
  UINT height = 0;
  if (FAILED(source->GetSize(&width, &height)) || width == 0 || height == 0) return false;
  const UINT limit = std::numeric_limits<UINT>::max() / 4;
  if (width > limit || height > limit / width) return false;
  ComPtr<IWICBitmapSource> converted;
  if (FAILED(WICConvertBitmapSource(GUID_WICPixelFormat32bppPBGRA, source, converted.put()))) return false;
  Bitmap bitmap(static_cast<int>(width), static_cast<int>(height));
  const UINT stride = width * 4;
  if (FAILED(converted->CopyPixels(nullptr, stride, stride * height, reinterpret_cast<BYTE*>(bitmap.pixels.data())))) {
    return false;
  }
  out = std::move(bitmap);
  return true;
}

// Composes the frames ourselves: the decoder hands out each frame's own rectangle only.
bool decodeGif(IWICBitmapDecoder* decoder, UINT frameCount, ImageFrames& out) {
  unsigned width = 0;
  unsigned height = 0;
  ComPtr<IWICMetadataQueryReader> screen;
  if (FAILED(decoder->GetMetadataQueryReader(screen.put())) || !readNumber(screen.get(), L"/logscrdesc/Width", width) ||
      !readNumber(screen.get(), L"/logscrdesc/Height", height)) {
    width = 0;
    height = 0;
  }

  std::unique_ptr<GifComposer> composer;
  for (UINT index = 0; index < frameCount; ++index) {
    ComPtr<IWICBitmapFrameDecode> frame;
    if (FAILED(decoder->GetFrame(index, frame.put()))) return false;
    Bitmap pixels;
    if (!copyPremultiplied(frame.get(), pixels)) return false;
    ComPtr<IWICMetadataQueryReader> metadata;
    if (FAILED(frame->GetMetadataQueryReader(metadata.put()))) metadata.reset();
    unsigned left = 0;
    unsigned top = 0;
    unsigned delay = 0;
    unsigned disposal = 0;
    readNumber(metadata.get(), L"/imgdesc/Left", left);
    readNumber(metadata.get(), L"/imgdesc/Top", top);
    readNumber(metadata.get(), L"/grctlext/Delay", delay);
    readNumber(metadata.get(), L"/grctlext/Disposal", disposal);
    if (!composer) {
      // A file without a screen descriptor is as large as its first frame.
      if (width == 0 || height == 0) {
        width = left + static_cast<unsigned>(pixels.width);
        height = top + static_cast<unsigned>(pixels.height);
      }
      composer = std::make_unique<GifComposer>(static_cast<int>(width), static_cast<int>(height));
    }
    composer->add(pixels, static_cast<int>(left), static_cast<int>(top), gifDelayMs(static_cast<int>(delay)),
                  gifDisposalFromCode(static_cast<int>(disposal)));
  }
  out = composer->take();
  return true;
}

}  // namespace

bool decodeWithWic(const std::string& bytes, ImageFrames& out) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<DWORD>::max()) return false;
  ComPtr<IWICImagingFactory> factory;
  auto createFactory = [&factory] {
    return CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                            reinterpret_cast<void**>(factory.put()));
  };
  HRESULT created = createFactory();
  if (created == CO_E_NOTINITIALIZED) {
    // A program that didn't start COM on its window thread would show no pictures at all; start
    // it here for the rest of the thread's life, as the launcher's entry does.
    debugLine("kit: COM was not initialised on the thread that decodes images; initialising it\n");
    if (SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) created = createFactory();
  }
  if (FAILED(created)) {
    debugLine("kit: the imaging component is not available (0x%08lx)\n", static_cast<unsigned long>(created));
    return false;
  }
  ComPtr<IWICStream> stream;
  if (FAILED(factory->CreateStream(stream.put()))) return false;
  // WIC only reads from the buffer; the interface just isn't declared const.
  BYTE* data = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  if (FAILED(stream->InitializeFromMemory(data, static_cast<DWORD>(bytes.size())))) return false;
  ComPtr<IWICBitmapDecoder> decoder;
  if (FAILED(factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnLoad, decoder.put()))) {
    return false;
  }
  UINT frameCount = 0;
  if (FAILED(decoder->GetFrameCount(&frameCount)) || frameCount == 0) return false;
  GUID container{};
  if (FAILED(decoder->GetContainerFormat(&container))) return false;

  ImageFrames decoded;
  if (IsEqualGUID(container, GUID_ContainerFormatGif)) {
    if (!decodeGif(decoder.get(), frameCount, decoded)) return false;
  } else {
    ComPtr<IWICBitmapFrameDecode> frame;
    if (FAILED(decoder->GetFrame(0, frame.put()))) return false;
    Bitmap pixels;
    if (!copyPremultiplied(frame.get(), pixels)) return false;
    decoded.frames.push_back(std::move(pixels));
    decoded.delaysMs.push_back(0);
  }
  out = std::move(decoded);
  return true;
}

}  // namespace kit::win
