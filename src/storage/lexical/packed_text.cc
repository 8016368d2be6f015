#include "storage/lexical/packed_text.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "storage/lexical/posting_codec.h"

namespace halvex::lexical_store {

namespace {

constexpr int kDeflateLevel = 1;
// A stored length past this is damage: texts are kept up to 16 KiB, and
// lowercasing grows a text a little.
constexpr size_t kPackedTextMax = 64 * 1024;
// A sketch has this many bits for each four times five bytes it is made of
// (repeats included: about one in nine is one; a third of the bits are set
// then), at least 64.
constexpr size_t kSketchBitsPerFourGrams = 7;
constexpr size_t kSketchMinBits = 64;
constexpr size_t kGram = 5;

// The bytes of a lowered text that stay inside one sketch gram's word: a
// letter, a digit or "_" (fixed by the stored sketches).
constexpr std::array<bool, 256> kNotWord = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b < 0x80; ++b) t[b] = !((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_');
  return t;
}();

// The hash of each five bytes running in `text` that are not all word
// bytes. A sketch of m bits sets bit (hash * m) >> 32.
template <class F>
void each_gram(std::string_view text, F&& f) {
  if (text.size() < kGram) return;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  uint64_t window = 0;
  size_t last_other = static_cast<size_t>(-1);  // of a byte that is not a word byte
  for (size_t i = 0; i < text.size(); ++i) {
    window = (window << 8 | p[i]) & 0xff'ffff'ffff;
    if (kNotWord[p[i]]) last_other = i;
    if (i + 1 >= kGram && last_other != static_cast<size_t>(-1) && last_other + kGram > i) {
      f(static_cast<uint32_t>((window * 0x9e3779b97f4a7c15ull) >> 32));
    }
  }
}

uint64_t sketch_bit(uint32_t hash, uint64_t bits) { return (hash * bits) >> 32; }

class Deflater {
 public:
  Deflater() { ready_ = deflateInit2(&z_, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ready_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  void pack(std::string_view text, std::string& out) {
    out.clear();
    put_varint(out, static_cast<uint64_t>(text.size()) << 1 | 1);
    const size_t head = out.size();
    if (ready_ && deflateReset(&z_) == Z_OK) {
      out.resize(head + deflateBound(&z_, static_cast<uLong>(text.size())));
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
      z_.avail_in = static_cast<uInt>(text.size());
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + head);
      z_.avail_out = static_cast<uInt>(out.size() - head);
      if (deflate(&z_, Z_FINISH) == Z_STREAM_END && z_.avail_out > out.size() - head - text.size()) {
        out.resize(out.size() - z_.avail_out);
        return;
      }
    }
    // Nothing gained, or no memory for the stream: kept as it is.
    out.resize(head);
    out[0] = static_cast<char>(out[0] & ~1);
    out += text;
  }

 private:
  z_stream z_{};
  bool ready_ = false;
};

// A packed text taken apart; nullopt when it is malformed.
struct Packed {
  size_t size = 0;  // of the text
  bool deflated = false;
  std::string_view rest;  // the deflate stream, or the text
};
std::optional<Packed> parse_packed(std::string_view stored) {
  size_t pos = 0;
  uint64_t head = 0;
  if (!get_varint(stored, pos, head) || (head >> 1) > kPackedTextMax) return std::nullopt;
  return Packed{static_cast<size_t>(head >> 1), (head & 1) != 0, stored.substr(pos)};
}

}  // namespace

void pack_text(std::string_view lowered, std::string& packed, std::string& sketch) {
  size_t grams = 0;
  each_gram(lowered, [&](uint32_t) { ++grams; });
  const size_t bytes = (std::max(kSketchMinBits, grams * kSketchBitsPerFourGrams / 4) + 7) / 8;
  sketch.assign(bytes, '\0');
  each_gram(lowered, [&](uint32_t h) {
    const uint64_t bit = sketch_bit(h, bytes * 8);
    sketch[bit >> 3] = static_cast<char>(static_cast<unsigned char>(sketch[bit >> 3]) | 1u << (bit & 7));
  });
  thread_local Deflater deflater;
  deflater.pack(lowered, packed);
}

Needle::Needle(std::string_view lowered) : needle_(lowered) {
  ready_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK;
  each_gram(lowered, [&](uint32_t h) { grams_.push_back(h); });
  std::sort(grams_.begin(), grams_.end());
  grams_.erase(std::unique(grams_.begin(), grams_.end()), grams_.end());
}

Needle::~Needle() {
  if (ready_) inflateEnd(&z_);
}

bool Needle::may_hold(std::string_view sketch) const {
  const auto* bits = reinterpret_cast<const unsigned char*>(sketch.data());
  for (uint32_t h : grams_) {
    const uint64_t bit = sketch_bit(h, sketch.size() * 8);
    if ((bits[bit >> 3] & 1u << (bit & 7)) == 0) return false;
  }
  return true;
}

std::optional<bool> Needle::held_by(std::string_view stored) {
  const std::optional<Packed> packed = parse_packed(stored);
  if (!packed) return std::nullopt;
  const size_t size = packed->size;
  const std::string_view rest = packed->rest;
  if (!packed->deflated) {
    if (rest.size() != size) return std::nullopt;
    return base::contains(rest, needle_);
  }
  if (!ready_ || inflateReset(&z_) != Z_OK) return std::nullopt;
  text_.resize(size);
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
  z_.avail_in = static_cast<uInt>(rest.size());
  z_.next_out = reinterpret_cast<Bytef*>(text_.data());
  z_.avail_out = static_cast<uInt>(size);
  if (inflate(&z_, Z_FINISH) != Z_STREAM_END || z_.avail_out != 0 || z_.avail_in != 0) return std::nullopt;
  return base::contains(text_, needle_);
}

}  // namespace halvex::lexical_store
