// Every test runs in a scratch folder of its own: the test programs' main
// makes a fresh folder under $TMPDIR (or /tmp) for the program, one inside
// it for each test suite (where a suite-wide set-up writes) and one inside
// that for each test, makes it the working folder, and removes it with
// everything in it when the test ends. Files a test writes by relative name
// never reach the source or build tree, and no test sees another's files;
// what the suite's set-up wrote is linked into each test's folder.
#pragma once

#include <string>

namespace tvtest {

// The current test's scratch folder (absolute, no trailing slash); empty
// outside a test.
const std::string& ScratchFolder();
// `name` inside the current test's scratch folder.
std::string ScratchPath(const std::string& name);

} // namespace tvtest
