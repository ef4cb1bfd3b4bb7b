#pragma once
// Requests and answers as the route files see them, and the router that picks a route: plain records, so that
// the routes know nothing of the HTTP server underneath (libsoup's, see server.cpp). The routing rules are
// the ones the routes were written against: patterns are regular expressions matched against the whole
// decoded path, tried in the order they were added; HEAD is routed as GET; a path no route takes is 404.
#include <exception>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace orvanta::devbackend::web {

struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, CaseLess>;
using Params = std::multimap<std::string, std::string>;

struct Request {
  std::string method;
  std::string path;  // percent-decoded ('+' stays '+')
  Headers headers;
  Params params;  // the query, decoded ('+' is a space)
  std::string body;
  std::vector<std::string> matches;  // the route pattern's whole match and groups

  bool has_header(const std::string& name) const { return headers.contains(name); }
  std::string get_header_value(const std::string& name) const;
  bool has_param(const std::string& name) const { return params.contains(name); }
  std::string get_param_value(const std::string& name) const;
};

struct Response {
  int status = -1;  // -1 until a route sets it: 200
  Headers headers;
  std::string body;

  void set_header(const std::string& name, const std::string& value);
  void set_content(std::string content, const std::string& type);
  void set_redirect(const std::string& url, int code = 302);
};

using Handler = std::function<void(const Request&, Response&)>;
enum class HandlerResponse { Handled, Unhandled };

class Router {
 public:
  void Get(const std::string& pattern, Handler h) { add("GET", pattern, std::move(h)); }
  void Post(const std::string& pattern, Handler h) { add("POST", pattern, std::move(h)); }
  void Put(const std::string& pattern, Handler h) { add("PUT", pattern, std::move(h)); }
  void Patch(const std::string& pattern, Handler h) { add("PATCH", pattern, std::move(h)); }
  void Delete(const std::string& pattern, Handler h) { add("DELETE", pattern, std::move(h)); }

  // Runs before routing; Handled answers without any route.
  void set_pre_routing_handler(std::function<HandlerResponse(const Request&, Response&)> h) {
    pre_routing_ = std::move(h);
  }
  // Runs on every answer of 400 or above.
  void set_error_handler(Handler h) { error_ = std::move(h); }
  void set_exception_handler(std::function<void(const Request&, Response&, std::exception_ptr)> h) {
    exception_ = std::move(h);
  }
  // Set on every answer before any handler runs.
  void set_default_headers(Headers h) { default_headers_ = std::move(h); }

  // The whole answer to one request.
  Response handle(Request& req) const;

 private:
  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
  };
  void add(const char* method, const std::string& pattern, Handler h);
  bool dispatch(Request& req, Response& res) const;

  std::vector<Route> routes_;
  std::function<HandlerResponse(const Request&, Response&)> pre_routing_;
  Handler error_;
  std::function<void(const Request&, Response&, std::exception_ptr)> exception_;
  Headers default_headers_;
};

// Percent-decoding of a path or query part; plus_is_space for a query.
std::string decode_url(std::string_view text, bool plus_is_space);
// "a=1&b=x%20y" as decoded pairs, in order.
Params parse_query(std::string_view query);

}  // namespace orvanta::devbackend::web
