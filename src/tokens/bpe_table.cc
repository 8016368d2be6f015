/*
 * Turns the published "base64 rank" text into one flat block, and opens such a block for lookups.
 * build runs read_ranks, index_tokens and make_header in that order over a shared Parts, and each
 * step reports through failed. It then copies every part to the 64-byte-aligned offset that the
 * header records, leaving zero bytes between parts. View::open works the other way: it copies the
 * header out, checks the magic, the power-of-two sizes and that every array lies inside the block,
 * then keeps pointers straight into the block, so the view owns nothing.
 */
#include "tokens/bpe_table.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace halvex::bpe::table {
namespace {

// Ranks are refused once they reach this bound, so the tokens vector, sized largest rank + 1,
// holds at most 2^24 entries.
constexpr Rank kMaxRank = 1u << 24;  // far above any published vocabulary
// Every part of the block starts on a multiple of this, which also meets the 8-byte alignment
// View::open requires of each array offset.
constexpr size_t kAlign = 64;

// Index of a character in the standard base64 alphabet, or -1 for any other byte; '=' is among
// those, since base64_decode handles padding itself.
int base64_value(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard padded base64; false on anything else.
bool base64_decode(std::string_view in, std::string& out) {
  // Appends to `out`, so bytes already there stay in front; an empty input or one whose length is
  // not a multiple of four is refused.
  if (in.empty() || in.size() % 4 != 0) return false;
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    size_t pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      uint8_t c = static_cast<uint8_t>(in[i + k]);
      // '=' counts as padding only in the last group and only in its third or fourth place; a '='
      // anywhere else reaches base64_value and fails.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Once padding has started, no real character may follow, so a group with padding followed
      // by a letter is refused.
      if (pad) return false;
      v[k] = base64_value(c);
      if (v[k] < 0) return false;
    }
    // Four 6-bit values make a 24-bit word whose high, middle and low bytes are written in order;
    // one pad drops the low byte and two pads drop the middle one too, so a group gives 3, 2 or 1
    // bytes.
    uint32_t w = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                 (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out.push_back(static_cast<char>(w >> 16));
    if (pad < 2) out.push_back(static_cast<char>((w >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(w & 0xFF));
  }
  return true;
}

// Rounds up to the next multiple of kAlign: 1 gives 64, 64 stays 64 and 65 gives 128.
size_t aligned(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

template <class T>
void put(std::string& block, size_t offset, const T* data, size_t count) {
  // Raw copy of `count` objects; build sized `block` from the header so every offset plus length
  // fits.
  std::memcpy(block.data() + offset, data, count * sizeof(T));
}

}  // namespace

namespace {

// Sets `error` to `what`, with its line when known, and answers false.
bool failed(std::string* error, size_t line, const std::string& what) {
  *error = line ? "line " + std::to_string(line) + ": " + what : what;
  return false;
}

// The table's parts, before they are laid out in one block.
struct Parts {
  std::string bytes;               // every token's bytes, back to back
  std::vector<TokenBytes> tokens;  // by rank; a rank without a token is empty
  size_t max_len = 0;
  // Tokens actually read, which is less than tokens.size() when some ranks are gaps.
  size_t count = 0;
  std::vector<Slot> slots;
  std::vector<uint64_t> filter;
  // log2 of filter.size(); it starts at 1 for the minimum of two blocks.
  unsigned log_blocks = 1;
  // Rank of each two-byte token, indexed by first byte * 256 + second byte, with kNoRank where no
  // such token exists.
  std::vector<Rank> pair2;
  // One bit for each ordered byte pair that occurs side by side inside some token.
  std::vector<uint64_t> joins;
};

// Reads the "base64 rank" lines into the tokens and their bytes.
bool read_ranks(std::string_view text, Parts& parts, std::string* error) {
  size_t line = 0;
  for (size_t pos = 0; pos < text.size();) {
    ++line;
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view l = text.substr(pos, eol - pos);
    pos = eol + 1;
    // Empty lines, a trailing newline included, are skipped but still counted, so reported line
    // numbers match the text.
    if (l.empty()) continue;
    size_t sp = l.find(' ');
    if (sp == std::string_view::npos || sp + 1 == l.size()) return failed(error, line, "expected \"base64 rank\"");
    // Start of this token's bytes: base64_decode appends them to the shared buffer, just past the
    // previous token.
    uint32_t offset = static_cast<uint32_t>(parts.bytes.size());
    if (!base64_decode(l.substr(0, sp), parts.bytes)) return failed(error, line, "invalid base64");
    uint64_t rank = 0;
    for (char c : l.substr(sp + 1)) {
      if (c < '0' || c > '9') return failed(error, line, "invalid rank");
      rank = rank * 10 + static_cast<uint64_t>(c - '0');
      // Checked after every digit, so the value never grows past kMaxRank * 10, and leading zeros
      // do no harm.
      if (rank >= kMaxRank) return failed(error, line, "rank out of range");
    }
    // Ranks may come in any order; gaps left by growing the vector stay {0, 0}, which means no
    // token.
    if (rank >= parts.tokens.size()) parts.tokens.resize(rank + 1, TokenBytes{0, 0});
    // A decoded token is never empty, because a valid group gives at least one byte, so len != 0
    // marks a rank that is already taken.
    if (parts.tokens[rank].len != 0) return failed(error, line, "rank " + std::to_string(rank) + " given twice");
    uint32_t len = static_cast<uint32_t>(parts.bytes.size() - offset);
    parts.tokens[rank] = {offset, len};
    parts.max_len = std::max<size_t>(parts.max_len, len);
    ++parts.count;
  }
  // Text that holds only blank lines, or nothing at all, is refused.
  if (parts.count == 0) return failed(error, 0, "no tokens");
  return true;
}

// The lookup tables over the tokens: the hash slots and their filter, the
// two-byte tokens, and the byte pairs that occur inside a token.
bool index_tokens(Parts& parts, std::string* error) {
  const std::vector<TokenBytes>& tokens = parts.tokens;
  // Linear probing at a load factor up to 0.8: lookups that miss are turned
  // away by the filter, so long probe runs are rare.
  size_t slot_count = 16;
  while (slot_count < parts.count + parts.count / 4) slot_count *= 2;
  // Every slot starts empty. Example: 100000 tokens give a target of 125000, so slot_count becomes
  // 131072. Because slot_count always exceeds the token count, insertion always finds a free slot.
  parts.slots.assign(slot_count, Slot{0, kNoRank, 0});
  // About 16 filter bits per token, in 64-bit blocks chosen by the high bits.
  size_t filter_blocks = 2;
  // Example: 100000 tokens need 1,600,000 bits, so the blocks double from 2 to 32768 (2,097,152
  // bits) and log_blocks ends at 15.
  while (filter_blocks * 64 < parts.count * 16) {
    filter_blocks *= 2;
    ++parts.log_blocks;
  }
  parts.filter.assign(filter_blocks, 0);
  // pair2 has an entry for each of the 65536 byte pairs, and joins has one bit for each, packed
  // into 1024 words.
  parts.pair2.assign(1 << 16, kNoRank);
  parts.joins.assign((1 << 16) / 64, 0);
  const auto* all = reinterpret_cast<const uint8_t*>(parts.bytes.data());
  for (Rank rank = 0; rank < tokens.size(); ++rank) {
    const TokenBytes& t = tokens[rank];
    if (t.len == 0) continue;
    const uint8_t* p = all + t.offset;
    uint64_t head = head8(p, t.len);
    uint64_t h = hash_bytes(p, t.len, head);
    // The top log_blocks bits of the hash pick a filter block, and filter_bits sets two of its 64
    // bits. View::lookup computes the same hash, so an absent key is usually refused before any
    // probe.
    parts.filter[h >> (64 - parts.log_blocks)] |= filter_bits(h);
    // Linear probing from the low bits of the hash, wrapping through the power-of-two mask.
    for (size_t i = h & (slot_count - 1);; i = (i + 1) & (slot_count - 1)) {
      Slot& s = parts.slots[i];
      if (s.rank == kNoRank) {
        s = {head, rank, t.len};
        break;
      }
      // Equal bytes hash alike and so start the same probe run, which must pass the earlier copy
      // before reaching any empty slot; every duplicate token is therefore caught here.
      if (s.len == t.len && std::memcmp(all + tokens[s.rank].offset, p, t.len) == 0)
        return failed(error, 0,
                      "token of rank " + std::to_string(rank) + " equals that of rank " + std::to_string(s.rank));
    }
    // Two-byte tokens also go into the direct table, so lookups of that length skip the hash.
    if (t.len == 2) parts.pair2[(static_cast<size_t>(p[0]) << 8) | p[1]] = rank;
    // Every adjacent byte pair inside the token is marked, so a token of n bytes sets up to n - 1
    // bits.
    for (size_t k = 1; k < t.len; ++k) {
      size_t i = (static_cast<size_t>(p[k - 1]) << 8) | p[k];
      parts.joins[i >> 6] |= uint64_t{1} << (i & 63);
    }
  }
  return true;
}

// The header: the sizes, the rank of every single byte (each must have
// one), and where each part lies in the block, which ends at `size`.
bool make_header(const Parts& parts, Header& header, size_t& size, std::string* error) {
  const std::vector<TokenBytes>& tokens = parts.tokens;
  const auto* all = reinterpret_cast<const uint8_t*>(parts.bytes.data());
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.token_count = static_cast<uint32_t>(tokens.size());
  header.slot_count = static_cast<uint32_t>(parts.slots.size());
  header.filter_blocks = static_cast<uint32_t>(parts.filter.size());
  header.filter_shift = 64 - parts.log_blocks;
  header.max_len = static_cast<uint32_t>(parts.max_len);
  header.bytes_size = parts.bytes.size();
  // For each byte value, finds the rank whose token is that single byte; duplicates were refused
  // earlier, so at most one exists. A vocabulary lacking any single byte is refused.
  for (int b = 0; b < 256; ++b) {
    header.byte_rank[b] = kNoRank;
    for (Rank rank = 0; rank < tokens.size(); ++rank) {
      if (tokens[rank].len == 1 && all[tokens[rank].offset] == b) {
        header.byte_rank[b] = rank;
        break;
      }
    }
    if (header.byte_rank[b] == kNoRank) return failed(error, 0, "byte " + std::to_string(b) + " has no token");
  }
  // The parts follow the header in a fixed order, each start rounded up to 64 bytes; build writes
  // them at exactly these offsets.
  size_t at = aligned(sizeof(Header));
  header.tokens_offset = at;
  at = aligned(at + tokens.size() * sizeof(TokenBytes));
  header.slots_offset = at;
  at = aligned(at + parts.slots.size() * sizeof(Slot));
  header.filter_offset = at;
  at = aligned(at + parts.filter.size() * sizeof(uint64_t));
  header.pair2_offset = at;
  at = aligned(at + parts.pair2.size() * sizeof(Rank));
  header.bytes_offset = at;
  at = aligned(at + parts.bytes.size());
  header.joins_offset = at;
  // The block's total size also ends on a multiple of 64.
  size = aligned(at + parts.joins.size() * sizeof(uint64_t));
  return true;
}

}  // namespace

std::string build(std::string_view text, std::string* error) {
  Parts parts;
  // Value-initialised, so the reserved field is zero in the output.
  Header header{};
  size_t size = 0;
  // Each step needs the parts made by the one before; the first failure stops the build with
  // `error` already set.
  if (!read_ranks(text, parts, error) || !index_tokens(parts, error) || !make_header(parts, header, size, error)) {
    return std::string();
  }
  // Zero-filled, so the gaps between the aligned parts stay zero.
  std::string block(size, '\0');
  put(block, 0, &header, 1);
  put(block, header.tokens_offset, parts.tokens.data(), parts.tokens.size());
  put(block, header.slots_offset, parts.slots.data(), parts.slots.size());
  put(block, header.filter_offset, parts.filter.data(), parts.filter.size());
  put(block, header.pair2_offset, parts.pair2.data(), parts.pair2.size());
  put(block, header.bytes_offset, parts.bytes.data(), parts.bytes.size());
  put(block, header.joins_offset, parts.joins.data(), parts.joins.size());
  return block;
}

bool View::open(std::string_view block, std::string* error) {
  Header h;
  // The arrays are used in place through typed pointers, so the start of the block must be 8-byte
  // aligned, and each offset is checked below to be a multiple of 8 as well.
  if (block.size() < sizeof h || reinterpret_cast<uintptr_t>(block.data()) % alignof(uint64_t) != 0) {
    *error = "truncated or misaligned rank table";
    return false;
  }
  // Copied out rather than read in place, so every check works on a local header.
  std::memcpy(&h, block.data(), sizeof h);
  // Compares `bytes` with the room left after `offset` instead of adding the two, so a huge offset
  // or length cannot wrap around.
  auto inside = [&](uint64_t offset, uint64_t bytes) {
    return offset % alignof(uint64_t) == 0 && offset <= block.size() && bytes <= block.size() - offset;
  };
  bool pow2_slots = h.slot_count != 0 && (h.slot_count & (h.slot_count - 1)) == 0;
  // filter_shift must match filter_blocks: 4096 blocks need a shift of 52, because lookups index
  // the filter with the top log2(blocks) bits of the hash.
  bool pow2_filter = h.filter_blocks >= 2 && (h.filter_blocks & (h.filter_blocks - 1)) == 0 &&
                     (uint64_t{1} << (64 - h.filter_shift)) == h.filter_blocks;
  // pair2 needs 65536 ranks, and joins needs 8192 bytes, one bit for each of the 65536 byte pairs.
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || !pow2_slots || !pow2_filter ||
      !inside(h.tokens_offset, uint64_t{h.token_count} * sizeof(TokenBytes)) ||
      !inside(h.slots_offset, uint64_t{h.slot_count} * sizeof(Slot)) ||
      !inside(h.filter_offset, uint64_t{h.filter_blocks} * sizeof(uint64_t)) ||
      !inside(h.pair2_offset, (uint64_t{1} << 16) * sizeof(Rank)) || !inside(h.bytes_offset, h.bytes_size) ||
      !inside(h.joins_offset, (uint64_t{1} << 16) / 8)) {
    *error = "corrupt rank table";
    return false;
  }
  const char* base = block.data();
  tokens_ = reinterpret_cast<const TokenBytes*>(base + h.tokens_offset);
  slots_ = reinterpret_cast<const Slot*>(base + h.slots_offset);
  filter_ = reinterpret_cast<const uint64_t*>(base + h.filter_offset);
  pair2_ = reinterpret_cast<const Rank*>(base + h.pair2_offset);
  bytes_ = reinterpret_cast<const uint8_t*>(base + h.bytes_offset);
  // byte_rank lies inside the header itself, so it is reached through its field offset rather than
  // a stored offset.
  byte_rank_ = reinterpret_cast<const Rank*>(base + offsetof(Header, byte_rank));
  joins_ = reinterpret_cast<const uint64_t*>(base + h.joins_offset);
  token_count_ = h.token_count;
  // slot_count is a power of two, so masking with slot_count - 1 wraps the probes around the
  // table.
  mask_ = h.slot_count - 1;
  filter_shift_ = h.filter_shift;
  max_len_ = h.max_len;
  return true;
}

}  // namespace halvex::bpe::table
