#include "contract/json.h"
#include "core/capabilities.h"
#include "server/mcp.h"

namespace halvex::server::mcp {

Result<contract::Value> call(ContextRuntime& runtime, const contract::PartitionKey& partition, const std::string& name,
                             const contract::Value& arguments) {
  (void)partition;
  (void)arguments;
  if (name == "health") {
    return contract::Value::object({{"capabilities", contract::to_value(runtime.capabilities())}, {"healthy", true}});
  }
  return err("tool " + name + " is not available in this build");
}

}  // namespace halvex::server::mcp
