#include "app/entry.hpp"

int main(int argc, char** argv) {
  return dcf::app::main_entry(argc, argv);
}
