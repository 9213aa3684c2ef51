// The documentation cache file's bytes: the header and the records encoded
// into one file, and decoded back with every length, index and checksum
// checked (doc_codec.cpp describes the format). Pure functions over bytes:
// no Python object, no file, no state; doc_store.cpp reads and writes the
// files they make.
#pragma once

#include "doc_store.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lsp::store {

// FNV-1a of `n` bytes: the file's checksum.
std::uint64_t fnv1a(const char *p, std::size_t n);

// A file's bytes: the header `h`, then `records` in their order.
std::string encode(const std::vector<const Record *> &records, const Header &h);

// The records of a file's bytes; false (and nothing) when any check fails.
bool decode(const std::string &bytes, const Header &h, std::vector<Record> &out);

}  // namespace lsp::store
