// Build step of the compiled-in file set: writes the gzip and brotli forms
// of one file at the highest levels, each left empty when it would not be
// smaller than the file itself (the server then never offers it).
//
//   embed_compress INPUT OUTPUT.gz OUTPUT.br
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "handlers/compress.hpp"

namespace {

bool writeWhole(const char* path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: embed_compress INPUT OUTPUT.gz OUTPUT.br\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "embed_compress: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string gzip = ostrivo::gzipCompress(data, 9);
  std::string brotli = ostrivo::brotliCompress(data, 11);
  bool ok = writeWhole(argv[2], gzip.size() < data.size() ? gzip : std::string()) &&
            writeWhole(argv[3], brotli.size() < data.size() ? brotli : std::string());
  if (!ok) std::cerr << "embed_compress: cannot write the outputs of " << argv[1] << "\n";
  return ok ? 0 : 1;
}
