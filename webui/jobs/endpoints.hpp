#pragma once
#include "server/router.hpp"

void runHandler(Reply& reply, const Request& request);
void deployHandler(Reply& reply, const Request& request);

// GET /api/jobs: running and ended jobs, newest first.
void jobsHandler(Reply& reply, const Request& request);
// GET /api/jobs/events: every job's start, lines and end as one event stream;
// Last-Event-ID resumes after that event.
void jobEventsHandler(Reply& reply, const Request& request);
// Below /api/jobs/: POST <id>/stop and GET <id>/log.
void jobHandler(Reply& reply, const Request& request);
