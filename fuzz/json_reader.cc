// Feeds arbitrary bytes to the JSON reader in its three forms, as a value and
// as records, and checks that whatever reads as a value writes and reads
// back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/context.h"
#include "contract/evidence.h"
#include "contract/json.h"
#include "contract/memory.h"
#include "contract/partition.h"
#include "contract/resources.h"

namespace {

using namespace halvex::contract;

// An enum the reader must take by its wire names, "fast" and "deep", given in the order of its
// values.
enum class Mode : uint8_t { Fast, Deep };
constexpr std::array<std::string_view, 2> json_wire_names(Mode) { return {"fast", "deep"}; }

// A record that uses each field option the reader offers, so that one input can reach defaults, a
// non-zero default, null read as empty, omission when empty, optional members and nested contract
// types.
struct Everything {
  std::string name;
  uint32_t count = 0;
  float score = 0;
  double weight = 0;
  bool flag = false;
  Mode mode = Mode::Fast;
  uint64_t revision = 1;
  std::vector<std::string> notes;
  std::map<std::string, double> metrics;
  std::optional<Mode> alt_mode;
  std::optional<Value> details;
  std::vector<EvidenceRef> evidence;
  std::optional<RequestMeta> meta;

  static constexpr std::string_view kJsonName = "Everything";
  // Each entry ties a wire name to a member; "name" is the only one given no option, and
  // "revision" falls back to 1, the same value the member starts with.
  static constexpr auto json_fields() {
    return std::tuple{
        field("name", &Everything::name),
        field("count", &Everything::count, or_default),
        field("score", &Everything::score, or_default),
        field("weight", &Everything::weight, or_default),
        field("flag", &Everything::flag, or_default),
        field("mode", &Everything::mode, or_default),
        field("revision", &Everything::revision, or_value(uint64_t{1})),
        field("notes", &Everything::notes, null_as_empty, omit_empty),
        field("metrics", &Everything::metrics, null_as_empty),
        field("alt_mode", &Everything::alt_mode, optional),
        field("details", &Everything::details, optional),
        field("evidence", &Everything::evidence, or_default),
        field("meta", &Everything::meta, optional),
    };
  }
};

// The check compares compact texts rather than T values, so T needs no equality; the two HTTP body
// forms run on every input, whether the plain read succeeded or not.
template <class T>
void read_all_forms(std::string_view text) {
  auto stored = from_json_text<T>(text);
  if (stored.ok()) {
    // What was read writes in every form and reads back.
    std::string compact = to_json_compact(*stored);
    auto again = from_json_text<T>(compact);
    // A read that succeeded must survive a second round trip unchanged; abort() is how the fuzzer
    // is told of a broken invariant.
    if (!again.ok() || to_json_compact(*again) != compact) std::abort();
    (void)to_json_pretty(*stored);
    (void)to_value(*stored);
  } else {
    (void)stored.error().text();
  }
  (void)from_http_body<T>(text, Trailing::Ignore);
  (void)from_http_body<T>(text, Trailing::Refuse);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The untyped Value form is checked more strictly than the typed ones: equal values and the same
  // compact text.
  auto value = from_json_text<Value>(text);
  if (value.ok()) {
    std::string compact = to_json_compact(*value);
    auto again = from_json_text<Value>(compact);
    if (!again.ok() || !(*again == *value && to_json_compact(*again) == compact)) {
      // NaN cannot come out of the reader, so values compare equal.
      std::abort();
    }
    // The pretty text must also read back to an equal value, although it is never compared as
    // text.
    auto pretty = from_json_text<Value>(to_json_pretty(*value));
    if (!pretty.ok() || !(*pretty == *value)) std::abort();
  }
  // The same bytes are read as each typed record, whatever the Value read gave.
  read_all_forms<Everything>(text);
  read_all_forms<PartitionKey>(text);
  read_all_forms<EvidenceRef>(text);
  read_all_forms<MemoryRecord>(text);  // the merged group's held keys
  read_all_forms<ResourceStatus>(text);
  return 0;
}
