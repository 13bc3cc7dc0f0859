#include "connection_limits.hpp"

ServerLimits serverLimits() {
  ServerLimits limits;
#ifdef WEBUI_SHORT_DEADLINES
  // The build the black-box tests of deadlines and caps start: the same
  // code with values a test can wait out.
  limits.headDeadline = std::chrono::milliseconds(1500);
  limits.ioDeadline = std::chrono::milliseconds(1500);
  limits.maxConnections = 64;
  limits.maxPerAddress = 16;
  limits.workerIdle = std::chrono::milliseconds(300);
  limits.bodyDeadline = std::chrono::milliseconds(1500);
  limits.bodyGrace = std::chrono::milliseconds(500);
  limits.maxBodyWorkersPerAddress = 4;
#endif
  return limits;
}
