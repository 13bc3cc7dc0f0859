// Placeholder so the server links before this folder is built; delete when implementing.
#include "auth/auth.hpp"
std::string authPassword;
Handler authMiddleware(Handler next) { return next; }
void loginAPIHandler(Reply&, const Request&) {}
void loginPageHandler(Reply&, const Request&) {}
