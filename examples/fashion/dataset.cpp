/*
 * Loads pictures and their classes from two gzipped files of big-endian header words and bytes.
 * Each reader owns its open IdxFile, takes values strictly in file order, and calls finish after
 * the last one. The images come first, since their number is what the label file must announce. A
 * failed check throws std::runtime_error with the file's name.
 */
#include "examples/fashion/dataset.h"

#include <endian.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace fashion {
namespace {

constexpr uint32_t kImagesMagic = 0x803;
constexpr uint32_t kLabelsMagic = 0x801;

// A file of big-endian header words, followed by bytes.
class IdxFile {
 public:
  explicit IdxFile(const std::filesystem::path& path) : name_(path), file_(gzopen(name_.c_str(), "rb"), gzclose) {
    if (!file_) throw std::runtime_error("cannot open " + name_ + "; it comes with the package dataset-fashion-mnist");
  }

  template <typename T>
  T read() {
    T value;
    // gzread answers -1 on an error and fewer bytes at an early end; neither equals the size, so
    // one comparison catches both.
    expect(gzread(file_.get(), &value, sizeof value) == sizeof value, "it is cut short or does not decompress");
    return value;
  }

  uint32_t read_word() { return be32toh(read<uint32_t>()); }

  // Only at the end is the checksum verified.
  void finish() {
    int error = Z_OK;
    // gzgetc answers -1 at the end and on an error alike, so gzerror has to tell the two apart.
    const bool at_end = gzgetc(file_.get()) < 0;
    gzerror(file_.get(), &error);
    expect(at_end && error == Z_OK, "its length or checksum is wrong");
  }

  void expect(bool condition, const char* otherwise) const {
    if (!condition) throw std::runtime_error(name_ + " is damaged: " + otherwise);
  }

 private:
  // Must stay ahead of file_, whose initializer opens the path held here.
  std::string name_;
  std::unique_ptr<gzFile_s, decltype(&gzclose)> file_;
};

std::vector<Image> read_images(IdxFile file) {
  file.expect(file.read_word() == kImagesMagic, "it holds no images");
  const uint32_t count = file.read_word();
  file.expect(count > 0 && file.read_word() == kImageSide && file.read_word() == kImageSide, "its sizes are wrong");

  std::vector<Image> images;
  // Growing picture by picture lets a false count fail at the first missing one, before memory for
  // all is claimed.
  while (images.size() < count) {
    const auto pixels = file.read<std::array<uint8_t, kImageSide * kImageSide>>();
    std::ranges::transform(pixels, images.emplace_back().begin(), [](uint8_t pixel) { return pixel / 255.0f; });
  }
  file.finish();
  return images;
}

std::vector<uint8_t> read_labels(IdxFile file, size_t count) {
  file.expect(file.read_word() == kLabelsMagic && file.read_word() == count, "it holds no label for each image");
  std::vector<uint8_t> labels(count);
  for (uint8_t& label : labels) {
    label = file.read<uint8_t>();
    file.expect(label < kClassCount, "a label names no class");
  }
  file.finish();
  return labels;
}

}  // namespace

Dataset read_dataset(const std::filesystem::path& folder) {
  Dataset dataset{read_images(IdxFile(folder / "t10k-images-idx3-ubyte.gz"))};
  dataset.labels = read_labels(IdxFile(folder / "t10k-labels-idx1-ubyte.gz"), dataset.images.size());
  return dataset;
}

}  // namespace fashion
