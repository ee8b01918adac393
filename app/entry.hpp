#pragma once

namespace dcf::app {

// The program's entry sequence; returns the process's exit status.
int main_entry(int argc, char** argv);

}  // namespace dcf::app
