// Writes a generated data-cost table for the end-to-end benchmark:
//   make_table PATH W H L [SEED [text|npy]]
// As text: one line per pixel, row-major, L costs separated by spaces. As
// npy: the float32 (H, W, L) array of exactly the floats the text reads as. The scene is a
// few rectangles of constant label on a sloping background; each cost is
// the truncated distance to the pixel's true label plus noise, so the run
// has real work to do and its label image shows the scene.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "io/npy_table_writer.h"

namespace {

int trueLabel(int x, int y, int W, int H, int L) {
  struct Box {
    double x0, y0, x1, y1, label;  // fractions of the image and of L
  };
  static const Box kBoxes[] = {
      {0.10, 0.15, 0.45, 0.60, 0.8}, {0.55, 0.10, 0.90, 0.40, 0.6}, {0.30, 0.55, 0.80, 0.90, 0.3}};
  const double fx = (x + 0.5) / W, fy = (y + 0.5) / H;
  double label = 0.1 + 0.3 * fy;
  for (const Box& b : kBoxes) {
    if (fx >= b.x0 && fx < b.x1 && fy >= b.y0 && fy < b.y1) label = b.label;
  }
  const int k = static_cast<int>(label * (L - 1) + 0.5);
  return k < 0 ? 0 : k >= L ? L - 1 : k;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: make_table PATH W H L [SEED [text|npy]]\n");
    return 1;
  }
  const char* path = argv[1];
  const int W = std::atoi(argv[2]), H = std::atoi(argv[3]), L = std::atoi(argv[4]);
  const unsigned seed = argc > 5 ? static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10)) : 1u;
  const std::string format = argc > 6 ? argv[6] : "text";
  if (W < 1 || H < 1 || L < 1 || (format != "text" && format != "npy")) {
    std::fprintf(stderr, "make_table: W, H and L must be positive, the format text or npy\n");
    return 1;
  }
  const bool npy = format == "npy";
  quillmar::NpyTableWriter npyTable;
  if (npy && !quillmar::openNpyTable(npyTable, path, H, W, L)) {
    std::fprintf(stderr, "make_table: cannot create %s\n", path);
    return 1;
  }
  std::FILE* out = npy ? nullptr : std::fopen(path, "wb");
  if (!npy && !out) {
    std::fprintf(stderr, "make_table: cannot create %s\n", path);
    return 1;
  }
  std::vector<char> buffer(1 << 20);
  if (out) std::setvbuf(out, buffer.data(), _IOFBF, buffer.size());
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> noise(0.0, 6.0);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const int truth = trueLabel(x, y, W, H, L);
      for (int k = 0; k < L; ++k) {
        const int distance = k > truth ? k - truth : truth - k;
        const double cost = 2.0 * (distance < 10 ? distance : 10) + noise(random);
        // Two decimals, written by hand: printf would take most of the time.
        const int cents = static_cast<int>(cost * 100.0 + 0.5);
        char text[16];
        int n = std::snprintf(text, sizeof text, "%d", cents / 100);
        text[n++] = '.';
        text[n++] = static_cast<char>('0' + cents / 10 % 10);
        text[n++] = static_cast<char>('0' + cents % 10);
        if (npy) {
          // The float the text reader makes of the same text.
          text[n] = '\0';
          const float value = static_cast<float>(std::strtod(text, nullptr));
          quillmar::appendNpyValues(npyTable, &value, 1);
          continue;
        }
        text[n++] = k + 1 < L ? ' ' : '\n';
        std::fwrite(text, 1, static_cast<std::size_t>(n), out);
      }
    }
  }
  const bool written = npy ? quillmar::closeNpyTable(npyTable) : std::ferror(out) == 0 && std::fclose(out) == 0;
  if (!written) {
    std::fprintf(stderr, "make_table: cannot write %s\n", path);
    return 1;
  }
  return 0;
}
