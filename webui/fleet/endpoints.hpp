#pragma once
#include "server/router.hpp"

void devicesHandler(Reply& reply, const Request& request);
void checkDeviceHandler(Reply& reply, const Request& request);
void killHandler(Reply& reply, const Request& request);
void rebootHandler(Reply& reply, const Request& request);

// Starts the background monitor thread (a cycle at once, then every 30 s).
void startDeviceMonitor();
