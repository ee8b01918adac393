// Installs one system file as root for the start-up updates of a program that runs as another
// user: "sudo dcf_install_file <destination> [<mode>] < content".
#include "updater/installation.hpp"

int main(int argc, char** argv) {
  return dcf::updater::installer_main(argc, argv);
}
