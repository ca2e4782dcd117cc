#pragma once
// The application context fixed when the program is built: the configuration,
// the pages shipped inside the program and the permission data (manifest and
// static capabilities). It is produced once at start from the embedded files
// and never changes afterwards; the permission table it seeds grows at run
// time (see Permissions).
//
// Thread: `Context::build` may run on any thread (start-up runs it on its own
// 8 MiB thread). A built Context is immutable and may be read from any thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace quarn::shell {

// One file compiled into the program, brotli-compressed. `name` is the key:
// "/index.html" for shipped pages, "capabilities/<file>.json" and
// "config/quarn.conf.json" for the permission data and the configuration.
struct EmbeddedFile {
  const char* name;
  const std::uint8_t* data;
  std::size_t size;           // compressed size
  std::size_t original_size;  // size after decompression
};

// Decompresses one brotli stream. `expected` sizes the output when known.
Result<std::string> brotli_decode(std::span<const std::uint8_t> compressed,
                                  std::size_t expected = 0);

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool require_signed_version = true;
};

// The build-time configuration ("config/quarn.conf.json").
struct Config {
  std::string product_name;  // "Quarn"
  std::string version;       // "0.1.24"
  std::string identifier;    // "dev.quarn.desktop"
  std::string package_name;  // "quarn-desktop"
  std::vector<std::string> authors;
  std::string description;
  std::string frontend_dist;
  std::optional<std::string> csp;
  std::vector<std::string> icons;
  UpdaterConfig updater;
};

Result<Config> parse_config(const std::string& json_text);

// One permission of a manifest: the commands it allows and those it denies.
struct Permission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// Which pages a capability covers: the shipped-page scheme on host
// "localhost" (`local`: all of its pages, or those listed in `pages`), and/or
// remote origins such as "http://127.0.0.1:4000" (any path, query and
// fragment of exactly that scheme, host and port).
struct Capability {
  std::string identifier;
  bool local = false;
  std::vector<std::string> remote;
  std::vector<std::string> windows;      // window labels, "*" for all
  std::vector<std::string> permissions;  // permission identifiers
  // With `local`: the shipped pages covered, by path ("/index.html"); none
  // listed covers every shipped page.
  std::vector<std::string> pages;
};

Result<std::vector<Permission>> parse_manifest(const std::string& json_text);
Result<Capability> parse_capability(const std::string& json_text);

// The shipped-page scheme and its one host.
inline constexpr const char* kLocalScheme = "quarn";
inline constexpr const char* kLocalHost = "localhost";
// "quarn://localhost/index.html"
std::string local_url(const std::string& path = "/index.html");

// The shell's own window permissions and the internal commands they guard
// (used by the drag-region script the shell puts into every top-level page).
inline constexpr const char* kAllowStartDragging = "shell:allow-start-dragging";
inline constexpr const char* kAllowToggleMaximize = "shell:allow-toggle-maximize";
inline constexpr const char* kStartDraggingCommand = "shell:start_dragging";
inline constexpr const char* kToggleMaximizeCommand = "shell:toggle_maximize";
std::vector<Permission> shell_permissions();

struct Context {
  Config config;
  std::map<std::string, std::string> assets;  // key "/index.html" -> compressed bytes
  std::vector<Permission> manifest;           // the application's own permissions
  std::vector<Capability> capabilities;       // static capabilities
  // Other embedded files by name, decompressed (e.g. "icons/tray.png").
  std::map<std::string, std::string> resources;

  // Decompresses and parses every embedded file: "config/quarn.conf.json",
  // "capabilities/permissions.json" (the manifest), every other
  // "capabilities/*.json" (a static capability each), every file whose name
  // begins with "/" (a shipped page, kept compressed) and any other file (a
  // resource, decompressed). Fails when a file
  // is missing or malformed or when a capability names an unknown permission.
  static Result<Context> build(std::span<const EmbeddedFile> files);
};

}  // namespace quarn::shell
