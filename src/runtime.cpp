#include "runtime.hpp"

#include <system_error>

namespace quarn {

namespace fs = std::filesystem;

std::optional<fs::path> agent_app(const fs::path& runtime_dir) {
  fs::path app = runtime_dir / "Quarn Agent.app";
  std::error_code ec;
  if (fs::is_regular_file(app / "Contents" / "MacOS" / "quarn-agent", ec)) return app;
  return std::nullopt;
}

}  // namespace quarn
