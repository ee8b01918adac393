// What the whole-station tests do to the station's stores and read of them: the persistent
// server's folder filled up, a stopped server let go on, the elements of a list reply.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>
#include "tests/fixtures/signal_process.hpp"

namespace dcf::testing::station {

// The elements of an array reply, as texts.
inline std::vector<std::string> array_texts(const std::string& reply) {
  std::vector<std::string> texts;
  std::istringstream lines(reply);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] == '$' && line != "$-1\r" && std::getline(lines, line)) {
      texts.push_back(line.substr(0, line.size() - 1));
    }
  }
  return texts;
}

// Lets a stopped process go on also when the test ends early.
struct Continues {
  explicit Continues(pid_t stopped) : pid(stopped) {}
  Continues(const Continues&) = delete;
  Continues& operator=(const Continues&) = delete;
  ~Continues() { dcf::testing::signal_process(pid, SIGCONT); }
  pid_t pid;
};

// The persistent server's folder, a small file system of its own
// (StationSetup::persistent_folder_bytes), filled up and emptied again.
class FullFolder {
 public:
  explicit FullFolder(std::string folder) : _filler(std::move(folder) + "/filler") {}
  ~FullFolder() { empty(); }
  FullFolder(const FullFolder&) = delete;
  FullFolder& operator=(const FullFolder&) = delete;

  // Writes until no byte more fits.
  bool fill() {
    std::FILE* file = std::fopen(_filler.c_str(), "wb");
    if (file == nullptr) {
      return false;
    }
    const std::vector<char> block(64 * 1024, 'x');
    while (std::fwrite(block.data(), 1, block.size(), file) == block.size()) {
    }
    for (char byte = 'x'; std::fwrite(&byte, 1, 1, file) == 1 && std::fflush(file) == 0;) {
    }
    std::fclose(file);
    return true;
  }
  void empty() {
    std::error_code ignored;
    std::filesystem::remove(_filler, ignored);
  }

 private:
  std::string _filler;
};

}  // namespace dcf::testing::station
