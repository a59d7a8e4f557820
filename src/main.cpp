/*
 * Hands the command-line arguments, without the program name, to the CLI.
 */
#include <iostream>
#include <string>
#include <vector>

#include "cli/main.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return zarn::cli::Main(args, std::cout, std::cerr);
}
