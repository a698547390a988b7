// Preloaded into a tool run (LD_PRELOAD) to make one allocation fail: the
// QUILLMAR_FAIL_ALLOCATION-th operator new that the tool's own code calls on
// its main thread throws std::bad_alloc and says so on standard error.
// Other threads are left alone, and so are calls from the libraries: the
// image library loads on a thread of its own, and its start-up code cannot
// survive a failed allocation, whatever the tool does.
#include <elf.h>
#include <link.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

const long failAt = [] {
  const char* text = std::getenv("QUILLMAR_FAIL_ALLOCATION");
  return text ? std::atol(text) : 0L;
}();
std::atomic<long> ownAllocations{0};

// The loaded segments of the main program, found once.
struct Range {
  std::uintptr_t begin, end;
};
Range programSegments[16];
int programSegmentCount = -1;

int findProgram(dl_phdr_info* info, std::size_t, void*) {
  // The main program comes first, without a name.
  programSegmentCount = 0;
  for (int i = 0; i < info->dlpi_phnum && programSegmentCount < 16; ++i) {
    const auto& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD) continue;
    const std::uintptr_t begin = info->dlpi_addr + header.p_vaddr;
    programSegments[programSegmentCount++] = {begin, begin + header.p_memsz};
  }
  return 1;
}

bool fromTheProgram(const void* caller) {
  if (programSegmentCount < 0) dl_iterate_phdr(findProgram, nullptr);
  const auto at = reinterpret_cast<std::uintptr_t>(caller);
  for (int i = 0; i < programSegmentCount; ++i)
    if (at >= programSegments[i].begin && at < programSegments[i].end) return true;
  return false;
}

[[gnu::noinline]] void* allocate(std::size_t size, const void* caller) {
  if (failAt > 0 && syscall(SYS_gettid) == getpid() && fromTheProgram(caller) && ++ownAllocations == failAt) {
    const char note[] = "[allocation failed on purpose]\n";
    if (write(2, note, sizeof note - 1) < 0) {}
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size, __builtin_return_address(0)); }
void* operator new[](std::size_t size) { return allocate(size, __builtin_return_address(0)); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
