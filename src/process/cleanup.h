// The exit path's steps that need the upper floors (base/exit.h runs the
// stages): waiting for the remote-shell or local child, keeping a partially
// received file, stopping the children, naming the daemon's pid file.
#pragma once

// Installs those steps; the program calls it first thing.
void install_exit_hooks();
