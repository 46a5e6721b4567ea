#include <iostream>

#include "qnf_convert_cli.hpp"

int main(int argc, char** argv) {
  return kestrova_qnf::cli::run(argc, argv, std::cout, std::cerr);
}
