#pragma once
#include <functional>
#include <string>

#include "auth/auth.hpp"
#include "events/endpoints.hpp"
#include "files/endpoints.hpp"
#include "fleet/endpoints.hpp"
#include "server/file_server.hpp"
#include "server/router.hpp"
#include "jobs/endpoints.hpp"

// The endpoints behind the table. The server uses these; the HTTP fuzz
// target puts stand-ins in for those that start processes, reach boards or
// delete files, or follow the jobs without end, and checks where the file
// trees look.
struct RouteEndpoints {
  Handler run = runHandler;
  Handler deploy = deployHandler;
  Handler kill = killHandler;
  Handler checkDevice = checkDeviceHandler;
  Handler reboot = rebootHandler;
  Handler version = versionHandler;
  Handler upload = uploadWaveformHandler;
  Handler deleteAllData = deleteAllDataHandler;
  Handler sessions = sessionHandler;
  Handler jobEvents = jobEventsHandler;
  Handler events = eventsHandler;
  std::function<Handler(std::string root)> tree = fileServer;
};

// The route table: which handler at which path, which are behind the gate.
Router buildRoutes(const RouteEndpoints& endpoints = {});
