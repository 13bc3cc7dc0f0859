/*
 * Declares the request handlers that start a job and stream it.
 */
#pragma once
#include "server/router.hpp"

void runHandler(Reply& reply, const Request& request);
void deployHandler(Reply& reply, const Request& request);
