#pragma once
#include "server/router.hpp"

// GET and POST /api/config: the configuration document as stored, and its
// replacement.
void getConfigHandler(Reply& reply, const Request& request);
void saveConfigHandler(Reply& reply, const Request& request);
void dataHandler(Reply& reply, const Request& request);
// GET /api/data/sessions: every session and every file in it.
void dataSessionsHandler(Reply& reply, const Request& request);
void deleteAllDataHandler(Reply& reply, const Request& request);
void uploadWaveformHandler(Reply& reply, const Request& request);
void versionHandler(Reply& reply, const Request& request);
// DELETE /api/sessions/<name> and GET /api/sessions/<name>.zip; a GET of
// anything else is 405.
void sessionHandler(Reply& reply, const Request& request);
// GET /api/waveforms: what waveforms/ holds.
void waveformsHandler(Reply& reply, const Request& request);
// GET /api/config/history: the versions of the configuration that saves
// replaced, newest first, and the file as it is now, each with its time,
// who saved it and from where, its size and SHA-256.
void configHistoryHandler(Reply& reply, const Request& request);
// GET /api/config/history/<id> (a kept version's bytes, or "current") and
// POST /api/config/history/<id>/restore (a save of that version).
void configVersionHandler(Reply& reply, const Request& request);
