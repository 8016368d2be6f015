/*
 * Gives resource values their message text, and refuses a local path holding a NUL before anything
 * stores it.
 */
#include "contract/resources.h"

namespace halvex::contract {

std::string_view display_text(ResourceSourceKind kind) {
  return kind == ResourceSourceKind::Directory ? "Directory" : "File";
}

std::string problem_line(const FileProblem& problem) {
  std::string line = problem.reason + ": " + problem.path;
  if (problem.detail) line += ": " + *problem.detail;
  return line;
}

Result<void, ContractError> validate_local_path(std::string_view field, std::string_view path) {
  // An empty path holds no NUL and passes. The message names only the field, never the path.
  if (path.find('\0') == std::string_view::npos) return {};
  ContractError e;
  e.code = ErrorCode::InvalidArgument;
  e.message = std::string(field) + std::string(kPathNulSuffix);
  return Err{std::move(e)};
}

}  // namespace halvex::contract
