// The release keys built into this program, as configured. Its own translation unit, so that a
// launcher built for tests can carry a test key in place of the operator's without rebuilding
// the run.
#include "update/release_statement.h"

#ifndef BRANNOCK_RELEASE_KEYS
#error "the build names the release keys (empty: releases are not verified)"
#endif

#ifndef BRANNOCK_RELEASE_THRESHOLD
#error "the build names how many release keys must sign"
#endif

namespace update {

const char* builtInReleaseKeyText() { return BRANNOCK_RELEASE_KEYS; }

std::size_t builtInReleaseThreshold() { return BRANNOCK_RELEASE_THRESHOLD; }

}  // namespace update
