// The web console: GET / sends the browser to /ui/, and /ui/... serves the page, its script
// and its style sheet as compiled in.

#include <string>
#include <string_view>

#include "api/internal/discovery.h"
#include "api/internal/handlers.h"
#include "config/config.h"
#include "value/json.h"
#include "value/value.h"

namespace tolvan::api::detail {

namespace {

// The page loads nothing from elsewhere and runs no inline script, cannot be framed, and
// sends no Referer with its requests.
void add_page_headers(Response& r) {
  r.headers.emplace_back("Content-Security-Policy",
                         "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
                         "form-action 'self'");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
}

}  // namespace

bool is_console_path(std::string_view path) {
  return path == "/" || path == "/ui" || path.starts_with("/ui/");
}

bool etag_matches(std::string_view if_none_match, std::string_view etag) {
  const auto opaque = [](std::string_view tag) {
    tag = strip(tag);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    return tag;
  };
  if (strip(if_none_match) == "*") return true;
  while (!if_none_match.empty()) {
    const std::size_t comma = if_none_match.find(',');
    if (opaque(if_none_match.substr(0, comma)) == opaque(etag)) return true;
    if (comma == std::string_view::npos) break;
    if_none_match.remove_prefix(comma + 1);
  }
  return false;
}

Response handle_console(const config::Config& config, const Request& request,
                        std::string_view path) {
  if (!config.settings()->console) return error_response(404, "Not found");
  if (request.method != "GET") return method_not_allowed("GET");
  Response r;
  if (path == "/" || path == "/ui") {
    r.status = 302;
    r.headers.emplace_back("Location", "/ui/");
    add_page_headers(r);
    return r;
  }
  for (const ConsoleAsset& asset : console_assets()) {
    if (asset.path != path) continue;
    add_page_headers(r);
    r.headers.emplace_back("ETag", std::string(asset.etag));
    // Kept, but asked about each time: a new build's files replace the old at once.
    r.headers.emplace_back("Cache-Control", "no-cache");
    const auto presented = request.headers.find("If-None-Match");
    if (presented && etag_matches(*presented, asset.etag)) {
      r.status = 304;
      return r;
    }
    r.headers.emplace_back("Content-Type", std::string(asset.content_type));
    r.body = std::string(asset.body);
    return r;
  }
  return error_response(404, "Not found");
}

}  // namespace tolvan::api::detail
