/*
 * Turns the embedded files into the fixed application Context. `brotli_decode` decompresses the
 * files, `parse_config`, `parse_manifest` and `parse_capability` read their JSON through `field`
 * (required keys) and `value_or` (optional keys), and `Context::build` sorts files by name, parses
 * them, then checks every static capability against the manifest through a Permissions table.
 * Files whose names begin with "/" are kept exactly as stored.
 */
#include "shell/context.hpp"

#include <brotli/decode.h>

#include <nlohmann/json.hpp>

#include "shell/permissions.hpp"

namespace quarn::shell {

using json = nlohmann::json;

// All input is handed over at once, and output goes through a 16 KiB buffer that is appended after
// each call; the loop repeats only while the decoder wants more room. A stream that still needs
// input ends the loop and fails as truncated. With no known size, 1000 compressed bytes reserve
// 4000.
Result<std::string> brotli_decode(std::span<const std::uint8_t> compressed, std::size_t expected) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return fail("brotli: out of memory");
  std::string out;
  out.reserve(expected ? expected : compressed.size() * 4);
  const std::uint8_t* next_in = compressed.data();
  std::size_t avail_in = compressed.size();
  BrotliDecoderResult r;
  std::uint8_t buf[16384];
  do {
    std::uint8_t* next_out = buf;
    std::size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return fail("brotli: corrupt or truncated data");
  return out;
}

namespace {

// A missing key and a key of the wrong type give different messages, and neither throws.
template <class T>
Result<T> field(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return fail(std::string("missing \"") + key + "\"");
  try {
    return it->get<T>();
  } catch (const json::exception&) {
    return fail(std::string("malformed \"") + key + "\"");
  }
}

// Parsing runs with exceptions off, so bad syntax gives a discarded value; valid JSON that is not
// an object is refused too.
Result<json> parse_object(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("not a JSON object");
  return j;
}

// A key that is absent, null or of the wrong type all give `fallback` silently: "local": "yes"
// reads as false.
template <class T>
T value_or(const json& j, const char* key, T fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  try {
    return it->get<T>();
  } catch (const json::exception&) {
    return fallback;
  }
}

}  // namespace

// The three required keys are checked in this order, so only the first one missing is reported. A
// `csp` that is not a string leaves the optional empty, and without an "updater" object
// `require_signed_version` keeps its default of true.
Result<Config> parse_config(const std::string& text) {
  auto j = parse_object(text);
  if (!j) return fail("config: " + j.error());
  Config c;
  auto name = field<std::string>(*j, "productName");
  auto version = field<std::string>(*j, "version");
  auto id = field<std::string>(*j, "identifier");
  if (!name) return fail("config: " + name.error());
  if (!version) return fail("config: " + version.error());
  if (!id) return fail("config: " + id.error());
  c.product_name = *name;
  c.version = *version;
  c.identifier = *id;
  c.package_name = value_or<std::string>(*j, "packageName", "");
  c.authors = value_or<std::vector<std::string>>(*j, "authors", {});
  c.description = value_or<std::string>(*j, "description", "");
  c.frontend_dist = value_or<std::string>(*j, "frontendDist", "");
  if (auto it = j->find("csp"); it != j->end() && it->is_string()) c.csp = it->get<std::string>();
  c.icons = value_or<std::vector<std::string>>(*j, "icons", {});
  if (auto it = j->find("updater"); it != j->end() && it->is_object()) {
    c.updater.endpoints = value_or<std::vector<std::string>>(*it, "endpoints", {});
    c.updater.pubkey = value_or<std::string>(*it, "pubkey", "");
    c.updater.require_signed_version = value_or<bool>(*it, "requireSignedVersion", true);
  }
  return c;
}

// An empty array is accepted, but one entry that is not an object or lacks a non-empty identifier
// fails the whole manifest.
Result<std::vector<Permission>> parse_manifest(const std::string& text) {
  auto j = parse_object(text);
  if (!j) return fail("manifest: " + j.error());
  auto list = j->find("permissions");
  if (list == j->end() || !list->is_array()) return fail("manifest: missing \"permissions\"");
  std::vector<Permission> out;
  for (const auto& p : *list) {
    if (!p.is_object()) return fail("manifest: a permission is not an object");
    auto id = field<std::string>(p, "identifier");
    if (!id || id->empty()) return fail("manifest: a permission has no identifier");
    Permission perm{*id, value_or<std::vector<std::string>>(p, "allow", {}),
                    value_or<std::vector<std::string>>(p, "deny", {})};
    out.push_back(std::move(perm));
  }
  return out;
}

Result<Capability> parse_capability(const std::string& text) {
  auto j = parse_object(text);
  if (!j) return fail("capability: " + j.error());
  auto id = field<std::string>(*j, "identifier");
  if (!id || id->empty()) return fail("capability: missing \"identifier\"");
  Capability c;
  c.identifier = *id;
  c.local = value_or<bool>(*j, "local", false);
  c.pages = value_or<std::vector<std::string>>(*j, "pages", {});
  c.remote = value_or<std::vector<std::string>>(*j, "remote", {});
  c.windows = value_or<std::vector<std::string>>(*j, "windows", {});
  c.permissions = value_or<std::vector<std::string>>(*j, "permissions", {});
  return c;
}

std::string local_url(const std::string& path) {
  return std::string(kLocalScheme) + "://" + kLocalHost + path;
}

// Each shell permission allows exactly one internal command and denies none.
std::vector<Permission> shell_permissions() {
  return {
      {kAllowStartDragging, {kStartDraggingCommand}, {}},
      {kAllowToggleMaximize, {kToggleMaximizeCommand}, {}},
  };
}

// Names are checked in this order, so the manifest's exact name is matched before the
// "capabilities/" prefix and is never parsed as a capability. Any file that fails to decompress
// fails the whole build, naming that file.
Result<Context> Context::build(std::span<const EmbeddedFile> files) {
  Context ctx;
  std::optional<std::string> config_text, manifest_text;
  std::vector<std::pair<std::string, std::string>> caps;
  for (const auto& f : files) {
    std::string name = f.name;
    if (name.starts_with("/")) {
      ctx.assets[name] = std::string(reinterpret_cast<const char*>(f.data), f.size);
      continue;
    }
    auto text = brotli_decode({f.data, f.size}, f.original_size);
    if (!text) return fail(name + ": " + text.error());
    if (name == "config/quarn.conf.json") {
      config_text = std::move(*text);
    } else if (name == "capabilities/permissions.json") {
      manifest_text = std::move(*text);
    } else if (name.starts_with("capabilities/")) {
      caps.emplace_back(name, std::move(*text));
    } else {
      ctx.resources[name] = std::move(*text);
    }
  }
  if (!config_text) return fail("the configuration is not embedded");
  if (!manifest_text) return fail("the permission manifest is not embedded");
  auto config = parse_config(*config_text);
  if (!config) return fail(config.error());
  ctx.config = std::move(*config);
  auto manifest = parse_manifest(*manifest_text);
  if (!manifest) return fail(manifest.error());
  ctx.manifest = std::move(*manifest);
  for (auto& [name, text] : caps) {
    auto cap = parse_capability(text);
    if (!cap) return fail(name + ": " + cap.error());
    ctx.capabilities.push_back(std::move(*cap));
  }
  // Every static capability must stand in the permission table.
  Permissions check(ctx.manifest, {});
  for (const auto& cap : ctx.capabilities)
    if (auto st = check.add(cap); !st) return fail(st.error());
  // The compressed offline page must be among the assets.
  if (!ctx.assets.contains("/index.html")) return fail("the offline page is not embedded");
  return ctx;
}

}  // namespace quarn::shell
