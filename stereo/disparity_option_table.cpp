#include "stereo/disparity_option_table.h"

namespace quillmar {
namespace {

constexpr const char* kFilesOnly =
    "a file the command writes; Python returns arrays and makes the cloud with quillmar.point_cloud";

// In the order of the command's --help. The defaults are those of
// DisparityOptions and StereoOptions; the tests hold each path to them.
constexpr DisparityOptionEntry kDisparityOptions[] = {
    {"labels", nullptr, kOnCommandLine | kInPython, "", "",
     "the disparities tried are an argument of computeDisparity, not a field"},
    {"min_disparity", "minDisparity", kOnEveryPath, "0", "0", nullptr},
    {"cost", "cost", kOnEveryPath, "adcensus", "'adcensus'", nullptr},
    // 0 in the record and None in Python: the cost's own (48 for adcensus).
    {"truncate", "truncate", kOnEveryPath, "", "None", nullptr},
    {"weight", "weight", kOnEveryPath, "1", "1.0", nullptr},
    {"census_window", "censusWindow", kOnEveryPath, "7", "7", nullptr},
    {"bt", "birchfieldTomasi", kOnEveryPath, "", "False", nullptr},
    {"bounds", "bounds", kOnEveryPath, "", "True", nullptr},
    {"tolerance", "tolerance", kOnEveryPath, "0", "0", nullptr},
    {"median_window", "medianWindow", kOnEveryPath, "3", "3", nullptr},
    {"threads", "threads", kOnEveryPath, "0", "0", nullptr},
    {"out", nullptr, kOnCommandLine, "", "", kFilesOnly},
    // The library's record keeps a yes or no (costs or none); the solver's
    // beliefs are the command line's alone.
    {"subpixel", "subpixel", kOnEveryPath, "costs", "True", nullptr},
    {"solver", nullptr, kOnCommandLine, "compact", "",
     "the float solver is there to compare the solvers by; the library's map is the compact one"},
    {"range_solve", nullptr, kOnCommandLine, "auto", "",
     "the full-range solve of a narrowed range is there to compare the solves by; the library narrows above 256 "
     "labels and above 2 GiB as auto does"},
    {"unknown", "unknownInfinity", kOnEveryPath, "fill", "'fill'", nullptr},
    {"channel_order", nullptr, kInPython, "", "'bgr'",
     "the command line reads files, which say their own channel order; the record takes blue, green, red"},
    {"calib", nullptr, kOnCommandLine, "", "", kFilesOnly},
    {"focal", nullptr, kOnCommandLine, "", "", kFilesOnly},
    {"baseline", nullptr, kOnCommandLine, "", "", kFilesOnly},
    {"doffs", nullptr, kOnCommandLine, "", "", kFilesOnly},
};

}  // namespace

std::span<const DisparityOptionEntry> disparityOptionTable() { return kDisparityOptions; }

}  // namespace quillmar
