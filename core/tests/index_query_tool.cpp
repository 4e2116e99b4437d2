// Writes and queries search index directories for the Python tests, which
// compare the answers with a brute-force NumPy computation.
//
//   index_query_tool save <contract.json> <vectors.f32> <labels.txt> <dir>
//       adds one row per line of labels.txt (content digest: SHA-256 of the
//       label) with the matching little-endian f32 vector, then saves <dir>
//   index_query_tool query <dir> <query.f32> <top>
//       loads <dir> (v1 or v2) and prints the query record as compact JSON
//
// Failures print "code: message" on standard error and exit with 1.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "json.hpp"
#include "localized.hpp"
#include "media/search/search.hpp"

namespace {

using quorvex::media::search::Index;

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<float> floats(const std::string& bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t bits = 0;
    for (int k = 0; k < 4; ++k) bits |= std::uint32_t(static_cast<unsigned char>(bytes[4 * i + k])) << (8 * k);
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

int failed(const quorvex::media::MediaError& e) {
  std::cerr << e.code << ": " << e.message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "save" && argc == 6) {
    auto contract = quorvex::json::parse(slurp(argv[2]));
    if (!contract) return failed({"invalid_json", contract.error().to_string()});
    auto index = Index::create(*contract);
    if (!index) return failed(index.error());
    const std::vector<float> values = floats(slurp(argv[3]));
    std::ifstream labels(argv[4]);
    const std::size_t dims = index->dimensions();
    std::string label;
    for (std::size_t row = 0; std::getline(labels, label); ++row) {
      std::vector<float> v(values.begin() + row * dims, values.begin() + (row + 1) * dims);
      if (auto st = index->add_vector(label, quorvex::localized::digest(label), std::move(v)); !st)
        return failed(st.error());
    }
    if (auto st = index->save(argv[5]); !st) return failed(st.error());
    return 0;
  }
  if (command == "query" && argc == 5) {
    auto index = Index::load(argv[2]);
    if (!index) return failed(index.error());
    auto record = index->query_vector(floats(slurp(argv[3])), std::strtoull(argv[4], nullptr, 10), "image");
    if (!record) return failed(record.error());
    std::cout << quorvex::json::write_compact(*record) << "\n";
    return 0;
  }
  std::cerr << "usage: index_query_tool save <contract.json> <vectors.f32> <labels.txt> <dir>\n"
               "       index_query_tool query <dir> <query.f32> <top>\n";
  return 2;
}
