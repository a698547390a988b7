// Cleans a noisy binary picture of a square with quillmar::solveLabels and
// prints the labels, one row per line ('#' for label 1, '.' for label 0).
// Given a folder, it also writes the problem there as cost.txt and
// Quillmar.ini, so that the quillmar console tool can solve the same one.
#include <quillmar/quillmar.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const int width = 24, height = 12, labels = 2;
  // A square in the middle; every seventh pixel is flipped by noise.
  std::vector<float> costs(width * height * labels);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int pixel = y * width + x;
      bool inside = x >= 6 && x < 18 && y >= 3 && y < 9;
      if ((pixel * 5 + 3) % 7 == 0) inside = !inside;
      costs[pixel * labels + 0] = inside ? 4.0f : 0.0f;  // cost of label 0 (outside)
      costs[pixel * labels + 1] = inside ? 0.0f : 4.0f;  // cost of label 1 (inside)
    }
  }
  quillmar::Options options;
  options.iterations = 5;
  options.c_cost = 3.0f;
  options.d_cost = 3.0f;
  const std::vector<std::uint8_t> solved = quillmar::solveLabels(costs.data(), width, height, labels, options);

  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) std::putchar(solved[y * width + x] ? '#' : '.');
    std::putchar('\n');
  }

  if (argc > 1) {
    const std::string folder = argv[1];
    std::ofstream table(folder + "/cost.txt");
    for (int pixel = 0; pixel < width * height; ++pixel)
      table << costs[pixel * labels] << ' ' << costs[pixel * labels + 1] << '\n';
    std::ofstream settings(folder + "/Quillmar.ini");
    settings << "[bp]\nimgW=" << width << "\nimgH=" << height << "\nimgLevel=" << labels
             << "\niterate=5\nc_cost=3\nd_cost=3\ndatacostFile=cost.txt\noutTxt=labels.txt\noutImg=labels.png\n";
  }
  return 0;
}
