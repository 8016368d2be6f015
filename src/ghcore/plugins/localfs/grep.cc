#include "ghcore/plugins/localfs/localfs.h"

namespace ghcore {

// The search engines are not built yet; the operation answers an error.
Result<GrepResult> LocalFileSystem::grep(std::string_view, std::string_view, bool, bool, std::optional<size_t>,
                                         std::optional<std::string>, std::optional<size_t>) const {
  return fail(Error::internal("grep is not available"));
}

}  // namespace ghcore
