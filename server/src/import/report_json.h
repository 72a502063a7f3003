// The import report as a JSON value, for the import's own documents (issue
// objects, audit details). Kept apart so the widely included error header
// stays free of the JSON library.
#pragma once

#include <nlohmann/json.hpp>

#include "import/import_error.h"

namespace brellix::import {

nlohmann::json import_report_json(const ImportError& error);

}  // namespace brellix::import
