// Placeholder so the server links before this folder is built; delete when implementing.
#include "files/endpoints.hpp"
void configHandler(Reply&, const Request&) {}
void dataHandler(Reply&, const Request&) {}
void deleteAllDataHandler(Reply&, const Request&) {}
void uploadWaveformHandler(Reply&, const Request&) {}
void versionHandler(Reply&, const Request&) {}
