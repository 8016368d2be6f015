// The fixed 64-bit string hash that turns a sparse term into its term id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vectordb {

uint64_t sparse_term_hash(const char* data, size_t n);
inline uint64_t sparse_term_hash(std::string_view s) { return sparse_term_hash(s.data(), s.size()); }

}  // namespace vectordb
