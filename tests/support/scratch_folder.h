// Every test runs in a scratch folder of its own: the test programs' main
// makes a fresh folder under $TMPDIR (or /tmp) before each test, makes it the
// working folder, and removes it with everything in it when the test ends,
// so files a test writes by relative name never reach the source or build
// tree, and no test sees another's files.
#pragma once

#include <string>

namespace tvtest {

// The current test's scratch folder (absolute, no trailing slash); empty
// outside a test.
const std::string& ScratchFolder();
// `name` inside the current test's scratch folder.
std::string ScratchPath(const std::string& name);

} // namespace tvtest
