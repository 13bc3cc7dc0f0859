// Placeholder so the server links before this folder is built; delete when implementing.
#include "fleet/endpoints.hpp"
void devicesHandler(Reply&, const Request&) {}
void checkDeviceHandler(Reply&, const Request&) {}
void killHandler(Reply&, const Request&) {}
void rebootHandler(Reply&, const Request&) {}
void startDeviceMonitor() {}
