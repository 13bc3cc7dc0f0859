#pragma once
// Routing by path: exact and subtree patterns ("/x/" matches itself and all
// below), most specific match. Before any route, a path not in clean form is
// redirected (301, query kept) and the bare root of a subtree pattern that
// no exact pattern matches ("/data") is redirected to its subtree ("/data/").
#include <functional>
#include <string>
#include <vector>

#include "server/reply.hpp"
#include "server/request.hpp"

using Handler = std::function<void(Reply&, const Request&)>;
using Middleware = std::function<Handler(Handler)>;
// A check that every request passes before routing (redirects included);
// true when it has answered the request itself.
using Guard = std::function<bool(Reply&, const Request&)>;

struct Route {
  std::string pattern;
  Handler handler;
};

class Router {
 public:
  void add(std::string pattern, Handler handler);
  // Guards run in the order added.
  void guard(Guard check);
  void serve(Reply& reply, const Request& request) const;

 private:
  std::vector<Route> routes_;
  std::vector<Guard> guards_;
};
