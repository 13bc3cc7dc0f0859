// Placeholder so the server links before this folder is built; delete when implementing.
#include "stream/endpoints.hpp"
void runHandler(Reply&, const Request&) {}
void deployHandler(Reply&, const Request&) {}
