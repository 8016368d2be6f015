/*
 * Gives a document URI its storage level, domain and record id; record_id goes through seed_uri,
 * so a level 0 or 1 id is the same whether or not the URI already carries that ending.
 */
#include "storage/ids.h"

#include "base/hash.h"
#include "base/text.h"

namespace halvex::ids {

namespace {

// Appends only when missing: at level 0 both "a/b" and "a/b/.abstract.md" give "a/b/.abstract.md".
std::string with_suffix(std::string_view uri, std::string_view suffix) {
  if (uri.size() >= suffix.size() && uri.substr(uri.size() - suffix.size()) == suffix) return std::string(uri);
  return std::string(uri) + std::string(suffix);
}
}  // namespace

std::string seed_uri(std::string_view uri, uint8_t level) {
  if (level == kAbstractLevel) return with_suffix(uri, kAbstractSuffix);
  if (level == kOverviewLevel) return with_suffix(uri, kOverviewSuffix);
  return std::string(uri);
}

uint8_t level_of(std::string_view uri) {
  if (uri.ends_with(kAbstractSuffix)) return kAbstractLevel;
  if (uri.ends_with(kOverviewSuffix)) return kOverviewLevel;
  return kDocumentLevel;
}

// Checked in this order, so a URI holding both "/memories/" and "/skills/" is Memory.
contract::ContextDomain domain_of(std::string_view uri) {
  using contract::ContextDomain;
  if (base::contains(uri, "/memories/")) return ContextDomain::Memory;
  if (base::contains(uri, "/session/") || base::contains(uri, "/events/")) return ContextDomain::Experience;
  if (base::contains(uri, "/skills/")) return ContextDomain::Skill;
  return ContextDomain::Knowledge;
}

std::string record_id(std::string_view partition_digest, std::string_view uri, uint8_t level) {
  return base::md5_hex(std::string(partition_digest) + ":" + seed_uri(uri, level));
}

}  // namespace halvex::ids
