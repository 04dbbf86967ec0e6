// Internals shared by the utility library's files.
#pragma once

// Adds the embedded task table to this module's resources (once).
void prvRegisterTuisResource();
