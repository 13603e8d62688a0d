// The process's resident peak (VmHWM), reset before a phase and read after it.
#pragma once

#include <malloc.h>

#include <fstream>
#include <string>

namespace kivo::bench {

// The process's resident peak since the last reset, in MB, as /proc shows it (VmHWM).
inline double residentPeakMB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Sets the resident peak back to what is resident now, freed memory returned first.
inline void resetResidentPeak() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

// The resident peak while `run` runs, in MB.
template <class F>
double residentPeakMBOf(F&& run) {
  resetResidentPeak();
  run();
  return residentPeakMB();
}

}  // namespace kivo::bench
