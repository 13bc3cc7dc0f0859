#pragma once
#include "server/router.hpp"

// The reply header that names the job a run or deploy stream belongs to.
inline constexpr const char* kJobIdHeader = "X-Job-Id";

void runHandler(Reply& reply, const Request& request);
void deployHandler(Reply& reply, const Request& request);

// GET /api/jobs: running and ended jobs, newest first.
void jobsHandler(Reply& reply, const Request& request);
// GET /api/jobs/events: every job's start, lines and end as one event stream;
// Last-Event-ID resumes after that event.
void jobEventsHandler(Reply& reply, const Request& request);
// Below /api/jobs/: POST <id>/stop, GET <id>/log and GET <id>/search.
void jobHandler(Reply& reply, const Request& request);
// GET /api/jobs/<id>/search?q=&re=0|1&case=0|1&limit=&from=: the lines of the
// job's whole log that match, bounded (see log_search.hpp).
void jobLogSearchReply(Reply& reply, const Request& request, int id);
