#pragma once
// The job stream: the bus's job events ("start", "line", "end") and nothing
// else, with the same framing as every event of the bus.
#include <cstdint>
#include <optional>

#include "server/reply.hpp"

// Follows the job events on a flushed (chunked) reply until the client goes
// away. With a Last-Event-ID it resumes after that event: the lines the
// bus's ring no longer holds are skipped (their numbers show the gap, and
// the job's log has them), but every job's start and end still come. A
// fresh reader gets each kept job's start and end and the lines of the jobs
// running now, not the lines of jobs that have ended.
void followJobEvents(Reply& reply, std::optional<std::uint64_t> lastEventId);
