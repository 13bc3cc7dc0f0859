#pragma once
#include "server/router.hpp"

void configHandler(Reply& reply, const Request& request);
void dataHandler(Reply& reply, const Request& request);
void deleteAllDataHandler(Reply& reply, const Request& request);
void uploadWaveformHandler(Reply& reply, const Request& request);
void versionHandler(Reply& reply, const Request& request);
