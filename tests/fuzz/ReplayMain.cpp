// Runs every file of corpus/<target>/ through its target, for the builds
// without libFuzzer: a seed that crashes or breaks a property fails the test.
#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "FuzzTarget.h"

namespace {

std::map<std::string, ryn_fuzz::Entry>& Table() {
  static std::map<std::string, ryn_fuzz::Entry> table;
  return table;
}

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> files;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') files.push_back(dir + "/" + e->d_name);
    closedir(d);
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

bool ryn_fuzz::Register(const char* name, Entry entry) {
  Table()[name] = entry;
  return true;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  int failures = 0;
  for (const auto& [name, entry] : Table()) {
    const std::vector<std::string> files = FilesIn(std::string(argv[1]) + "/" + name);
    if (files.empty()) {
      std::fprintf(stderr, "%s: no seed files\n", name.c_str());
      ++failures;
      continue;
    }
    for (const std::string& file : files) {
      std::ifstream in(file, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The file name goes out first, so a crash inside the target names it.
      std::fprintf(stderr, "%s: %s (%zu bytes)\n", name.c_str(), file.c_str(), bytes.size());
      entry(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
  }
  return failures == 0 ? 0 : 1;
}
