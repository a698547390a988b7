// The disparity map's three arrays as raw bytes, at a chosen thread count:
// compares builds bit for bit where the command line takes every core.
//
//   disparity_dump LEFT RIGHT LABELS THREADS costs|beliefs|none OUT
#include <cstdio>
#include <cstdlib>
#include <string>

#include "disparity_args.h"

int main(int argc, char** argv) {
  using namespace quillmar;
  StereoView left, right;
  DisparityOptions options;
  if (const int status = readDisparityArguments(
          argc, argv, 7, "disparity_dump LEFT RIGHT LABELS THREADS costs|beliefs|none OUT", left, right, options))
    return status;
  const std::string source = argv[5];
  options.subpixel = source == "beliefs" ? SubpixelSource::beliefs
                     : source == "none"  ? SubpixelSource::none
                                         : SubpixelSource::costs;
  const DisparityMap map = disparityMap(left, right, options);
  std::FILE* out = std::fopen(argv[6], "wb");
  if (!out) return 1;
  std::fwrite(map.disparity.data(), sizeof(int), map.disparity.size(), out);
  std::fwrite(map.consistent.data(), 1, map.consistent.size(), out);
  std::fwrite(map.refined.data(), sizeof(float), map.refined.size(), out);
  std::fclose(out);
  return 0;
}
