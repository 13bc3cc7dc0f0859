#include "audit/audit.hpp"

namespace audit {

void record(const Request&, std::string_view, Outcome, json::Object) {}

}  // namespace audit
