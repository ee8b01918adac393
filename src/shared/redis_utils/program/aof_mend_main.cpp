// Removes the holes that a write cut short at a full card leaves in the persistent server's
// append-only files, before the server starts: "dcf_aof_mend <appendonlydir>".
#include <exception>
#include <iostream>

#include "redis_utils/aof_holes.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: dcf_aof_mend APPENDONLY_FOLDER\n";
    return 2;
  }
  try {
    for (const auto& file : dcf::redis_utils::mend_aof_holes(argv[1])) {
      for (const auto& hole : file.holes) {
        std::cout << "Removed " << hole.length << " bytes of a write cut short at offset "
                  << hole.offset << " from " << file.file.string() << '\n';
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "The append-only files could not be mended: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
