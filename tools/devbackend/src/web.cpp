/*
 * Decodes paths and queries and takes a request through the router to a finished response. Default
 * headers go in first, then the pre-routing handler may answer, then the first matching route
 * runs, and the error handler sees the result last. Routing only reads the router's own state;
 * what changes is the request's matches and the response.
 */
#include "web.h"

#include <strings.h>

namespace orvanta::devbackend::web {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Names differing only in case are equivalent keys, so erasing "Content-Type" also removes
// "content-type".
bool CaseLess::operator()(const std::string& a, const std::string& b) const {
  return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::string Request::get_header_value(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::string Request::get_param_value(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

void Response::set_header(const std::string& name, const std::string& value) {
  // A value that could end the header line is dropped rather than sent.
  if (value.find_first_of("\r\n") != std::string::npos) return;
  // Adds to values already there, as the map allows repeats; set_content and set_redirect erase
  // first to keep one value.
  headers.emplace(name, value);
}

void Response::set_content(std::string content, const std::string& type) {
  body = std::move(content);
  headers.erase("Content-Type");
  headers.emplace("Content-Type", type);
}

void Response::set_redirect(const std::string& url, int code) {
  headers.erase("Location");
  set_header("Location", url);
  status = code;
}

void Router::add(const char* method, const std::string& pattern, Handler h) {
  routes_.push_back(Route{method, std::regex(pattern), std::move(h)});
}

bool Router::dispatch(Request& req, Response& res) const {
  const std::string& method = req.method == "HEAD" ? std::string("GET") : req.method;
  for (const Route& route : routes_) {
    if (route.method != method) continue;
    std::smatch m;
    // The first match wins, so a catch-all such as "/.*" must be added after the specific GET
    // routes.
    if (!std::regex_match(req.path, m, route.pattern)) continue;
    // The matches are copied into strings; index 0 is the whole path, and a group that took no
    // part is empty.
    req.matches.assign(m.begin(), m.end());
    route.handler(req, res);
    return true;
  }
  return false;
}

Response Router::handle(Request& req) const {
  Response res;
  res.headers = default_headers_;
  try {
    bool handled = pre_routing_ && pre_routing_(req, res) == HandlerResponse::Handled;
    if (!handled && !dispatch(req, res)) res.status = 404;
  } catch (...) {
    if (!exception_) throw;
    // Set before the handler runs, so the handler can still choose another status. Headers and
    // body written before the throw are still in res.
    res.status = 500;
    exception_(req, res, std::current_exception());
  }
  if (res.status == -1) res.status = 200;
  // Runs after the status is final, so it also sees 404s from routing and 500s from exceptions. It
  // is outside the try: what it throws reaches the caller.
  if (res.status >= 400 && error_) error_(req, res);
  return res;
}

std::string decode_url(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // An incomplete or non-hex escape is kept as it stands: "100%" and "%zz" come out unchanged.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        // Skips the plus rule below, so "%2B" stays a plus even in a query.
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

Params parse_query(std::string_view query) {
  Params params;
  while (!query.empty()) {
    size_t amp = query.find('&');
    // Splitting comes before decoding, so an encoded "%26" or "%3D" stays part of its key or
    // value. "a=b=c" splits at the first "=", and a bare "a" gets an empty value.
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    params.emplace(decode_url(key, true), decode_url(value, true));
  }
  return params;
}

}  // namespace orvanta::devbackend::web
