// The end of a process and the named objects it still holds (named_objects.cpp).
#pragma once

namespace platform {

// Removes the names of the objects this process is the last holder of. Called by exitProcess:
// a process that ends there with objects open (the family's hub keeps its channels for the life
// of the process) leaves nothing behind. Objects that others still hold are left to them.
void releaseNamedObjectsAtExit();

}  // namespace platform
