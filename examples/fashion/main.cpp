// Classifies the test images of Fashion-MNIST with a small 8-bit convolutional network, by both roads into the library.
//
//   fashion [DATASET] [--save FOLDER] | -h
//
// DATASET is the folder of the gzip files. With --save, the context binary and the serialized graph are first written
// into FOLDER, as fashion.bin and fashion.graph, for other programs to load.
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <string_view>

#include "examples/fashion/dataset.h"
#include "examples/fashion/prepare.h"
#include "examples/fashion/roads.h"
#include "testing/log_capture.h"

namespace fashion {
namespace {

constexpr char kDatasetFolder[] = "/usr/share/datasets/fashion-mnist";
constexpr double kLeastAccuracy = 0.88;
constexpr double kLargestLossToQuantization = 0.01;

// A terminal sees one line count up; a log gets a line now and then.
void show_progress(const char* road, size_t done, size_t total) {
  static const bool is_terminal = isatty(STDOUT_FILENO);
  if (done % (is_terminal ? 100 : 2500) != 0 || done == total) return;
  fmt::print("{:<15} {} of {}{}", road, done, total, is_terminal ? '\r' : '\n');
  std::fflush(stdout);
}

double accuracy_of(const std::vector<Scores>& scores, const Dataset& dataset) {
  size_t right = 0;
  for (size_t i = 0; i < scores.size(); ++i) {
    right += std::ranges::max_element(scores[i]) - scores[i].begin() == dataset.labels[i];
  }
  return static_cast<double>(right) / static_cast<double>(scores.size());
}

std::vector<Scores> travel(const char* name, decltype(classify_through_api)& road, std::span<const uint8_t> binary,
                           const Dataset& dataset) {
  std::vector<Scores> scores;
  const auto start = std::chrono::steady_clock::now();
  road(binary, dataset.images, [&](const Scores& next) {
    scores.push_back(next);
    show_progress(name, scores.size(), dataset.images.size());
  });
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  fmt::print("{:<15} accuracy {:.2f} %, {:.0f} images a second\n", name, 100 * accuracy_of(scores, dataset),
             static_cast<double>(scores.size()) / seconds.count());
  return scores;
}

constexpr char kUsage[] = "usage: fashion [DATASET] [--save FOLDER]";
constexpr char kHelp[] = R"(
Classifies the 10,000 test images of Fashion-MNIST with an 8-bit network, through the Vrek API and through the host
transport, and checks that both give the same scores at the expected accuracy.

  DATASET        the folder of the dataset's gzip files (by default that of the package dataset-fashion-mnist)
  --save FOLDER  first write the context binary and the serialized graph into FOLDER, as fashion.bin and
                 fashion.graph
  -h, --help     show this text
)";

struct Options {
  std::filesystem::path dataset = kDatasetFolder;
  std::optional<std::filesystem::path> save;
  bool help = false;
};

Options read_options(std::span<char*> arguments) {
  Options options;
  bool dataset_given = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (argument == "-h" || argument == "--help") {
      options.help = true;
    } else if (argument == "--save" && i + 1 < arguments.size()) {
      options.save = arguments[++i];
    } else if (!argument.starts_with("-") && !dataset_given) {
      options.dataset = argument;
      dataset_given = true;
    } else {
      throw std::runtime_error(kUsage);
    }
  }
  return options;
}

void run(const Options& options) {
  if (options.help) {
    fmt::print("{}\n{}", kUsage, kHelp);
    return;
  }
  const Model model = read_model(FASHION_WEIGHTS);
  if (options.save) {
    save_prepared(model, *options.save);
    fmt::print("Saved {} and {} in {}\n", kBinaryFile, kGraphFile, options.save->string());
  }
  const Dataset dataset = read_dataset(options.dataset);
  const std::vector<uint8_t> binary = prepare_context_binary(model);
  fmt::print("{} images, a context binary of {} KB; in floats the network reaches {:.2f} %\n", dataset.images.size(),
             binary.size() / 1024, 100 * model.float_accuracy);

  const std::vector<Scores> by_api = travel("Vrek API", classify_through_api, binary, dataset);
  const std::vector<Scores> by_transport = travel("host transport", classify_through_transport, binary, dataset);
  if (by_api != by_transport) throw std::runtime_error("the two roads give different scores");
  if (accuracy_of(by_api, dataset) < std::max(kLeastAccuracy, model.float_accuracy - kLargestLossToQuantization)) {
    throw std::runtime_error("the accuracy is too low");
  }
  fmt::print("Both roads give identical scores.\n");
}

}  // namespace
}  // namespace fashion

int main(int argc, char** argv) {
  const vrek::testing::LogCapture debug_output;  // Of interest only when something goes wrong.
  try {
    fashion::run(fashion::read_options(std::span(argv + 1, static_cast<size_t>(argc - 1))));
    return EXIT_SUCCESS;
  } catch (const std::filesystem::filesystem_error& error) {
    // A folder or file that cannot be made, read or written: the library's lines would only hide what went wrong.
    fmt::print(stderr, "error: {}\n", error.what());
    return EXIT_FAILURE;
  } catch (const std::exception& error) {
    fmt::print(stderr, "{}error: {}\n", debug_output.text(), error.what());
    return EXIT_FAILURE;
  }
}
