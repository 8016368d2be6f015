#include "ghcore/plugins/localfs/localfs.h"

namespace ghcore {

// The glob walk is not built yet; the operation answers an error.
Result<GlobPage> LocalFileSystem::glob_directory(std::string_view, std::string_view, bool, std::optional<size_t>,
                                                 std::optional<size_t>, std::optional<std::string>) const {
  return fail(Error::internal("glob is not available"));
}

}  // namespace ghcore
