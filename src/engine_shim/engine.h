// Engine: the typed, owning wrapper over the vector index engine's C
// functions. JSON values in and out; every failure is the engine's own error
// text (the wrapper adds no prefix).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "contract/json_value.h"

namespace halvex::engine_shim {

// The text when a text to hand over holds a NUL byte (position from 0).
inline constexpr const char* kNulInText = "nul byte found in provided data at position: {}";

class Engine {
 public:
  // Opens (creating when missing) the engine directory with a configuration
  // object. The path is handed over as its native bytes.
  static Result<Engine> open(const std::filesystem::path& path, const contract::Value& config);

  Engine(Engine&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Engine& operator=(Engine&& other) noexcept;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Closes the handle.
  ~Engine();

  // The engine's answers as JSON values.
  Result<contract::Value> upsert(const contract::Value& records);
  Result<contract::Value> search(const contract::Value& query);
  Status delete_ids(const std::vector<std::string>& ids);
  // The number of rows replayed.
  Result<int32_t> recover();

  // An answer of a call that returned `code`: the error text for a non-zero
  // code, null for no answer, else the parsed text (released here).
  static Result<contract::Value> take_json(int32_t code, char* answer);

 private:
  explicit Engine(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// The calling thread's last engine error text.
std::string last_error();

}  // namespace halvex::engine_shim
