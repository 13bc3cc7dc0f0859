#pragma once
// How the server takes a request's body, decided from its head alone before
// any handler runs, so that a slow sender holds no worker for nothing.
#include <functional>

#include "server/request.hpp"

enum class BodyPlan {
  // Read whole before a worker takes the request (up to kLoopBodyLimit).
  Buffer,
  // The handler reads it as it comes (uploads); its worker waits for it.
  Stream,
  // The request will be refused without looking at the body: answered at
  // once, and its connection closed instead of drained.
  Refuse,
};

using BodyPlanner = std::function<BodyPlan(const Request&)>;
