// Build step: turns a published "base64 rank" vocabulary into the rank table
// block that is compiled into the program (see tokens/bpe_table.h).
//
//   halvex_bpe_table VOCABULARY.tiktoken OUTPUT
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tokens/bpe_table.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: halvex_bpe_table VOCABULARY OUTPUT\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "halvex_bpe_table: cannot read " << argv[1] << " (run scripts/setup)\n";
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string error;
  std::string block = halvex::bpe::table::build(text.str(), &error);
  if (block.empty()) {
    std::cerr << "halvex_bpe_table: " << argv[1] << ": " << error << "\n";
    return 1;
  }
  // Written beside the target and renamed over it, so an interrupted build
  // never leaves a partial table behind.
  std::string temp = std::string(argv[2]) + ".part";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    if (!out.flush()) {
      std::cerr << "halvex_bpe_table: cannot write " << temp << "\n";
      return 1;
    }
  }
  if (std::rename(temp.c_str(), argv[2]) != 0) {
    std::cerr << "halvex_bpe_table: cannot rename " << temp << " to " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
