// The project version and the commit the build was made from, set at build
// time (cmake/version.cmake writes their definitions).
#pragma once

namespace runner {
const char* build_version();
const char* build_commit();
}  // namespace runner
