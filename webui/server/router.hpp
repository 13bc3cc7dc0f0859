#pragma once
// Routing by path: exact and subtree patterns ("/x/" matches itself and all
// below), most specific match. Before any route, a path not in clean form is
// redirected (301, query kept) and the bare root of a subtree pattern that
// no exact pattern matches ("/data") is redirected to its subtree ("/data/").
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "server/body_plan.hpp"
#include "server/reply.hpp"
#include "server/request.hpp"

using Handler = std::function<void(Reply&, const Request&)>;
// A check that every request passes before routing (redirects included);
// true when it has answered the request itself.
using Guard = std::function<bool(Reply&, const Request&)>;

// The methods a path takes, each with its handler; methods compare exactly,
// so HEAD is one of its own. `any` takes every method not named (the file
// trees and pages answer all of them). Every other method gets 405 "Method
// Not Allowed" here, in one place.
struct Methods {
  Handler get;
  Handler post;
  Handler del;
  Handler any;
};

// One handler that picks by method as above.
Handler byMethod(Methods methods);

struct Route {
  std::string pattern;
  Handler handler;
};

class Router {
 public:
  void add(std::string pattern, Handler handler);
  void add(std::string pattern, Methods methods) { add(std::move(pattern), byMethod(std::move(methods))); }
  // Guards run in the order added.
  void guard(Guard check);
  // Decides each request's BodyPlan; without one every body is Buffer.
  void planBodies(BodyPlanner planner) { planner_ = std::move(planner); }
  BodyPlan planBody(const Request& request) const { return planner_ ? planner_(request) : BodyPlan::Buffer; }
  void serve(Reply& reply, const Request& request) const;

 private:
  std::vector<Route> routes_;
  std::vector<Guard> guards_;
  BodyPlanner planner_;
};
