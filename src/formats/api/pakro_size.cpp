// A Pakro frame is one or two pixel planes (luma, then chroma at half the resolution), each with a metadata plane that
// has one byte for each tile of pixels.

#include "formats/api/tensor_size.h"
#include "platform/align.h"

namespace vrek {
namespace {

using kivra::ceil_div;
using kivra::round_up;

constexpr uint32_t kPageSize = 4096;

struct Plane {
  uint32_t width;
  uint32_t height;

  Plane half() const { return {width / 2, height / 2}; }

  uint32_t metadata(uint32_t tileWidth, uint32_t tileHeight) const {
    return round_up(round_up(ceil_div(width, tileWidth), 64) * round_up(ceil_div(height, tileHeight), 16), kPageSize);
  }

  uint32_t pixels(uint32_t rowBytes, uint32_t rowAlignment, uint32_t rowMultiple) const {
    return round_up(rowBytes, rowAlignment) * round_up(height, rowMultiple);
  }
};

uint32_t rgbaSize(Plane frame) { return frame.metadata(16, 4) + frame.pixels(4 * frame.width, 256, 16); }

uint32_t nv12Size(Plane luma) {
  const Plane chroma = luma.half();
  return luma.metadata(32, 8) + luma.pixels(luma.width, 128, 32) +  //
         chroma.metadata(16, 8) + chroma.pixels(2 * chroma.width, 128, 32);
}

uint32_t nv124rSize(Plane luma) {
  const Plane chroma = luma.half();
  return luma.metadata(64, 4) + luma.pixels(luma.width, 256, 16) +  //
         chroma.metadata(32, 4) + chroma.pixels(2 * chroma.width, 256, 16);
}

uint32_t wideSampleSize(Plane luma) {
  const Plane chroma = luma.half();
  return luma.metadata(32, 4) + luma.pixels(2 * luma.width, 256, 16) +  //
         chroma.metadata(16, 4) + chroma.pixels(4 * chroma.width, 256, 16);
}

// Three 10-bit samples to a word, so 192 to a row unit of 256 bytes. Such a plane is a whole number of pages.
uint32_t tp10Size(Plane luma) {
  const Plane chroma = luma.half();
  return luma.metadata(48, 4) + luma.pixels(ceil_div(luma.width, 192) * 256, 256, 16) +  //
         chroma.metadata(24, 4) + chroma.pixels(ceil_div(chroma.width, 96) * 256, 256, 16);
}

uint32_t bayer10Size(Plane frame) {
  return frame.metadata(64, 2) + frame.pixels(4 * ceil_div(frame.width, 3), 512, 16);
}
uint32_t bayer16Size(Plane frame) { return frame.metadata(64, 2) + frame.pixels(2 * frame.width, 512, 16); }

struct Family {
  Vrek_TensorDataFormat_t first;
  Vrek_TensorDataFormat_t last;
  bool lastIsChroma;
  uint32_t (*frameSize)(Plane);
};

constexpr Family kFamilies[] = {
    {VREK_TENSOR_DATA_FORMAT_PAKRO_RGBA8888, VREK_TENSOR_DATA_FORMAT_PAKRO_RGBA8888, false, rgbaSize},
    {VREK_TENSOR_DATA_FORMAT_PAKRO_NV12, VREK_TENSOR_DATA_FORMAT_PAKRO_NV12_UV, true, nv12Size},
    {VREK_TENSOR_DATA_FORMAT_PAKRO_NV124R, VREK_TENSOR_DATA_FORMAT_PAKRO_NV124R_UV, true, nv124rSize},
    {VREK_TENSOR_DATA_FORMAT_PAKRO_P010, VREK_TENSOR_DATA_FORMAT_PAKRO_P010_UV, true, wideSampleSize},
    {VREK_TENSOR_DATA_FORMAT_PAKRO_P016, VREK_TENSOR_DATA_FORMAT_PAKRO_P016_UV, true, wideSampleSize},
    {VREK_TENSOR_DATA_FORMAT_PAKRO_TP10, VREK_TENSOR_DATA_FORMAT_PAKRO_TP10_UV, true, tp10Size},
    {VREK_TENSOR_DATA_FORMAT_PAKRO_TBAYER10_1X1, VREK_TENSOR_DATA_FORMAT_PAKRO_TBAYER10_4X4, false, bayer10Size},
    {VREK_TENSOR_DATA_FORMAT_PAKRO_BAYER16_10BPS_1X1, VREK_TENSOR_DATA_FORMAT_PAKRO_BAYER16_16BPS_4X4, false,
     bayer16Size},
};

}  // namespace

uint32_t computePakroBufferSize(const uint32_t* dimensions, Vrek_TensorDataFormat_t format) {
  for (const Family& family : kFamilies) {
    if (format < family.first || format > family.last) continue;
    const uint32_t scale = family.lastIsChroma && format == family.last ? 2 : 1;
    return family.frameSize({.width = scale * dimensions[2], .height = scale * dimensions[1]});
  }
  return 0;
}

uint32_t pakroBufferSize(Dimensions dimensions, Vrek_TensorDataFormat_t format) {
  return dimensions.size() < 3 ? 0 : computePakroBufferSize(dimensions.data(), format);
}

}  // namespace vrek
