#pragma once

// The stand-in for the Apple frameworks as one process-wide set of surfaces, each reached through
// its own header (workspace.h, system.h, pasteboard.h, displays.h, event_tap.h, run_loop.h,
// notifications.h, assessment.h, privacy.h, tools.h). Sessions made before a reset stay as they
// are. On this machine every surface is simulated in memory, except what Linux really has: the
// process table, signals, and the X clipboard when it is chosen; and privacy grants are kept in
// the tools' state folder, as macOS keeps them across starts.

namespace vk::macos_standin {

// Puts every surface back as a fresh process finds it: no applications, observers, displays
// beyond the main one, taps, sessions, flags or pasteboard contents (for tests). Privacy grants
// stay: a fresh process finds them in the state folder.
void reset();

}  // namespace vk::macos_standin
