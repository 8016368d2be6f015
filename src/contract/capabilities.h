// The capability report of a partition. Written only, in all three forms.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "contract/json_mapping.h"

namespace halvex::contract {

// One wire name per enumerator, listed in declaration order, so Ready is written "ready" and
// Failed "failed"; a new state needs its name at the same position and a larger array size.
enum class Readiness : uint8_t { Ready, NotConfigured, Migrating, Locked, Failed };
constexpr std::array<std::string_view, 5> json_wire_names(Readiness) {
  return {"ready", "not_configured", "migrating", "locked", "failed"};
}

struct FeatureCapability {
  bool built = false;
  bool configured = false;
  bool ready = false;
  std::optional<std::string> reason;

  static constexpr std::string_view kJsonName = "FeatureCapability";
  static constexpr auto json_fields() {
    return std::tuple{
        field("built", &FeatureCapability::built),
        field("configured", &FeatureCapability::configured),
        field("ready", &FeatureCapability::ready),
        field("reason", &FeatureCapability::reason, optional),
    };
  }
  friend bool operator==(const FeatureCapability&, const FeatureCapability&) = default;
};

struct RetrievalCapabilities {
  std::string sparse;
  bool rerank = false;
  std::vector<std::string> modes;  // wire strings of RetrievalMode

  static constexpr std::string_view kJsonName = "RetrievalCapabilities";
  static constexpr auto json_fields() {
    return std::tuple{
        field("sparse", &RetrievalCapabilities::sparse),
        field("rerank", &RetrievalCapabilities::rerank),
        field("modes", &RetrievalCapabilities::modes),
    };
  }
  friend bool operator==(const RetrievalCapabilities&, const RetrievalCapabilities&) = default;
};

struct Capabilities {
  std::string protocol_version;
  // Starts at 0 and, like every member here, is only ever written out, so nothing in this struct
  // checks it against a supported range.
  uint32_t data_format_version = 0;
  Readiness readiness = Readiness::Ready;
  // Because std::map sorts by key, this order holds however the features were inserted, and
  // inserting a name that is already present leaves one entry for it.
  std::map<std::string, FeatureCapability> features;  // written in ascending key order
  RetrievalCapabilities retrieval;

  static constexpr std::string_view kJsonName = "Capabilities";
  static constexpr auto json_fields() {
    return std::tuple{
        field("protocol_version", &Capabilities::protocol_version),
        field("data_format_version", &Capabilities::data_format_version),
        field("readiness", &Capabilities::readiness),
        field("features", &Capabilities::features),
        field("retrieval", &Capabilities::retrieval),
    };
  }
  // The defaulted equality compares all five members in declaration order, which reaches into
  // every FeatureCapability in the map and into the retrieval block.
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

}  // namespace halvex::contract
