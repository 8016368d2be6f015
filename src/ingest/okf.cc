/*
 * Holds the fields of a directory's generated-file front matter and renders them as a block with
 * nested source, generated_by and freshness maps.
 */
#include "ingest/okf.h"

namespace halvex {

std::string Okf::render() const {
  std::string out;
  out += "---\n";
  // Keys come in this fixed order, with nested ones indented by two spaces.
  out += "directory: " + directory + "\n";
  out += "source:\n";
  out += "  kind: " + source.kind + "\n";
  out += "  uri: " + source.uri + "\n";
  out += "generated_by:\n";
  out += "  component: " + generated_by.component + "\n";
  out += "  trigger: " + generated_by.trigger + "\n";
  out += "freshness:\n";
  // Counts are written in decimal by std::to_string.
  out += "  total_entries: " + std::to_string(freshness.total_entries) + "\n";
  out += "  sampled_entries: " + std::to_string(freshness.sampled_entries) + "\n";
  out += "  unsampled_entries: " + std::to_string(freshness.unsampled_entries) + "\n";
  out += "  pending_child_changes: " + std::to_string(freshness.pending_child_changes) + "\n";
  out += "---\n";
  return out;
}

}  // namespace halvex
