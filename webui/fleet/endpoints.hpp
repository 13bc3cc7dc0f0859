#pragma once
#include "server/router.hpp"

// GET and POST /api/devices: the board list as stored, and its replacement.
void listDevicesHandler(Reply& reply, const Request& request);
void saveDevicesHandler(Reply& reply, const Request& request);
void checkDeviceHandler(Reply& reply, const Request& request);
void killHandler(Reply& reply, const Request& request);
void rebootHandler(Reply& reply, const Request& request);
