// The executable's entry point: runs the program on the GTK back end (run_program). Once the
// event loop has ended, `run` has ended the application (its tasks, the recovery log's queued
// writes, its windows) and written the event log out; the process then ends at once, without
// static destructors.

#include "shell/backend.h"
#include "startup.h"

int main() { vk::app::run_program({.make_backend = vk::shell::make_gtk_backend}); }
