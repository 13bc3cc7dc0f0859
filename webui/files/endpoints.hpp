#pragma once
#include "server/router.hpp"

void configHandler(Reply& reply, const Request& request);
void dataHandler(Reply& reply, const Request& request);
void deleteAllDataHandler(Reply& reply, const Request& request);
void uploadWaveformHandler(Reply& reply, const Request& request);
void versionHandler(Reply& reply, const Request& request);
// DELETE /api/sessions/<name> and GET /api/sessions/<name>.zip.
void sessionHandler(Reply& reply, const Request& request);
// GET /api/waveforms: what waveforms/ holds.
void waveformsHandler(Reply& reply, const Request& request);
