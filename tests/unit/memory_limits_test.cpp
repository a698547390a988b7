// The control-group reader on hierarchies laid out in a folder: the lowest
// limit of the group and its ancestors, in both versions, and what is left
// of it.
#include "platform/memory_limits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/run_tool.h"

namespace quillmar::testing {
namespace {

namespace fs = std::filesystem;

// Each group folder is built under a temporary root that is passed as the last argument, so the
// mount points /v2 and /v1 are looked up inside it and the machine's own control groups play no
// part.
TEST(ControlGroupLimit, TakesTheLowestOfTheGroupAndItsAncestorsInBothVersions) {
  WorkFolder root;
  auto limit = [&](const std::string& folder, const std::string& file, const std::string& value) {
    fs::create_directories(root / folder);
    root.write(folder + "/" + file, value + "\n");
  };
  // v2: the group's own limit is "max", its parent's 3 GiB, the root's none.
  limit("v2/a", "memory.max", "3221225472");
  // A group set to max adds no limit of its own, so the answer for /a/b has to come from walking
  // up to /a.
  limit("v2/a/b", "memory.max", "max");
  // v1 mounted from a sub-tree (as in a container): /docker/x is mounted at
  // the mount point; the process sits in /docker/x/y with 2 GiB above it.
  limit("v1", "memory.limit_in_bytes", "2147483648");
  // This is 2^63 - 4096, the figure a v1 kernel reports where no limit is set. As a plain number
  // it loses to the 2 GiB one level up.
  limit("v1/y", "memory.limit_in_bytes", "9223372036854771712");
  // In each line the fourth field is the part of the hierarchy that is mounted and the fifth is
  // where. For the v1 line, /docker/x/y less /docker/x leaves /y, hence the folder v1/y.
  const std::string mounts =
      "30 23 0:26 / /v2 rw,nosuid - cgroup2 cgroup2 rw\n"
      "31 23 0:27 /docker/x /v1 rw,nosuid - cgroup cgroup rw,memory\n"
      "32 23 0:28 / /cpu rw - cgroup cgroup rw,cpu\n";
  EXPECT_EQ(controlGroupMemoryLimit("0::/a/b\n", mounts, root.path.string()), std::uint64_t{3} << 30);
  // Both hierarchies apply here: v2 allows 3 GiB and v1 2 GiB, and the lower one is expected.
  EXPECT_EQ(controlGroupMemoryLimit("4:memory:/docker/x/y\n0::/a/b\n", mounts, root.path.string()),
            std::uint64_t{2} << 30);
  // The process is listed only under the cpu controller, so the 3 GiB set on v2/a must not be
  // picked up through the matching path /a.
  EXPECT_EQ(controlGroupMemoryLimit("4:cpu:/a\n", mounts, root.path.string()), kNoMemoryLimit);
  EXPECT_EQ(controlGroupMemoryLimit("", "", root.path.string()), kNoMemoryLimit);
}

// What is left is worked out at each level as limit - (usage - inactive file cache), and the
// smallest result counts. With a parent at 300 MiB using 250 and a child without a limit, 50 MiB
// are left.
TEST(ControlGroupLeft, SubtractsWhatEachLevelUsesLessItsReclaimableCache) {
  const std::uint64_t MiB = std::uint64_t{1} << 20;
  struct Group {
    std::string folder;
    std::vector<std::pair<std::string, std::string>> files;
  };
  struct Case {
    const char* name;
    std::string cgroup;
    std::vector<Group> groups;
    std::uint64_t left;
  };
  const std::string mounts =
      "30 23 0:26 / /v2 rw,nosuid - cgroup2 cgroup2 rw\n"
      "31 23 0:27 /docker/x /v1 rw,nosuid - cgroup cgroup rw,memory\n";
  // Some memory.stat texts hold a decoy key. Taking inactive_file_x for inactive_file would give
  // 100 MiB and one byte instead of 120 MiB, and preferring inactive_file to total_inactive_file
  // would give 101 MiB instead of 200.
  const Case cases[] = {
      {"v2: own limit less own use", "0::/a\n",
       {{"v2/a", {{"memory.max", "209715200"}, {"memory.current", "83886080"}}}}, 120 * MiB},
      {"v2: inactive page cache is not counted as used", "0::/a\n",
       {{"v2/a",
         {{"memory.max", "209715200"},
          {"memory.current", "104857600"},
          {"memory.stat", "anon 62914560\nfile 41943040\ninactive_file_x 1\ninactive_file 20971520\n"}}}},
       120 * MiB},
      {"v2: the parent is the tighter, with the child's use inside its own", "0::/a/b\n",
       {{"v2/a", {{"memory.max", "314572800"}, {"memory.current", "262144000"}}},
        {"v2/a/b", {{"memory.max", "max"}, {"memory.current", "10485760"}}}},
       50 * MiB},
      {"v2: the child is the tighter", "0::/a/b\n",
       {{"v2/a", {{"memory.max", "1073741824"}, {"memory.current", "104857600"}}},
        {"v2/a/b", {{"memory.max", "209715200"}, {"memory.current", "167772160"}}}},
       40 * MiB},
      {"v2: using more than the limit leaves nothing", "0::/a\n",
       {{"v2/a", {{"memory.max", "104857600"}, {"memory.current", "115343360"}}}}, 0},
      {"v2: a limit without a usage file counts as unused", "0::/a\n", {{"v2/a", {{"memory.max", "104857600"}}}},
       100 * MiB},
      {"v2: no limit anywhere", "0::/a\n", {{"v2/a", {{"memory.max", "max"}, {"memory.current", "1048576"}}}},
       kNoMemoryLimit},
      {"v1: total_inactive_file of a mounted sub-tree", "4:memory:/docker/x/y\n",
       {{"v1", {{"memory.limit_in_bytes", "524288000"}, {"memory.usage_in_bytes", "419430400"},
                {"memory.stat", "inactive_file 1048576\ntotal_inactive_file 104857600\n"}}},
        {"v1/y", {{"memory.limit_in_bytes", "9223372036854771712"}, {"memory.usage_in_bytes", "104857600"}}}},
       200 * MiB},
      {"v1: inactive_file when there is no total", "4:memory:/docker/x\n",
       {{"v1", {{"memory.limit_in_bytes", "524288000"}, {"memory.usage_in_bytes", "419430400"},
                {"memory.stat", "cache 1\ninactive_file 104857600\n"}}}},
       200 * MiB},
  };
  for (const Case& c : cases) {
    // A new folder for every case, since the cases reuse the same group names: a memory.stat or
    // memory.current left from an earlier one would change the result, above all where the usage
    // file has to be absent.
    WorkFolder root;
    for (const Group& group : c.groups) {
      fs::create_directories(root / group.folder);
      for (const auto& [file, text] : group.files) root.write(group.folder + "/" + file, text + "\n");
    }
    EXPECT_EQ(controlGroupMemoryLeft(c.cgroup, mounts, root.path.string()), c.left) << c.name;
  }
}

TEST(AvailableMemory, ReadsMemAvailableInKibibytes) {
  const std::string meminfo = "MemTotal:       24678064 kB\nMemFree:        13195204 kB\n"
                              "MemAvailable:   18840536 kB\nBuffers:           77592 kB\n";
  // The factor is applied in 64 bits because the product, about 19.3e9, does not fit in 32.
  EXPECT_EQ(availableMemoryBytes(meminfo), std::uint64_t{18840536} * 1024);
  // Older kernels do not say; nothing is then assumed.
  EXPECT_EQ(availableMemoryBytes("MemTotal:       24678064 kB\nMemFree:        13195204 kB\n"), kNoMemoryLimit);
  EXPECT_EQ(availableMemoryBytes(""), kNoMemoryLimit);
  // A key without digits counts as unknown, not as zero; the next check shows that a stated 0 is
  // kept as a real zero.
  EXPECT_EQ(availableMemoryBytes("MemAvailable:   kB\n"), kNoMemoryLimit);
  EXPECT_EQ(availableMemoryBytes("MemAvailable:          0 kB\n"), 0u);
  // The machine's own figure: at most its physical memory.
  EXPECT_LE(availableMemoryBytes(), physicalMemoryBytes());
}

}  // namespace
}  // namespace quillmar::testing
