// Contact sheet of the data set.
#include "tools/assets/assets.h"
#include "tools/assets/assets_internal.h"

namespace tvassets {

bool WriteContactSheet(const std::string&, const std::string&, std::string* error) {
    *error = "contact sheet: not yet";
    return false;
}

} // namespace tvassets
