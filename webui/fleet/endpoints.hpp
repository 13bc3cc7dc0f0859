/*
 * Declares request handlers of the fleet, each taking the reply to fill and the request.
 */
#pragma once
#include "server/router.hpp"

void devicesHandler(Reply& reply, const Request& request);
void checkDeviceHandler(Reply& reply, const Request& request);
void killHandler(Reply& reply, const Request& request);
void rebootHandler(Reply& reply, const Request& request);
