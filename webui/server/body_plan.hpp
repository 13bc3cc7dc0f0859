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
  // Its handler will not read it (the request is refused, or the handler
  // takes no body): served at once, without "100 Continue"; afterwards the
  // connection is closed unless the whole body had come already, so that
  // nobody waits for it.
  Unread,
};

using BodyPlanner = std::function<BodyPlan(const Request&)>;
