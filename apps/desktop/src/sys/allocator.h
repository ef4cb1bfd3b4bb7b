#pragma once
// The allocator's settings, made before any thread starts.

namespace orvanta::platform {

// The agent is small and mostly waits: its allocator should keep little. glibc raises its mmap threshold
// after the first large buffer is freed, and from then on megabyte-sized response buffers are carved from
// arenas that keep the memory; a fixed threshold hands every such buffer back when it is freed. And every
// thread that allocates would get an arena of its own; one shared arena costs the agent's few threads
// nothing and keeps what they allocate together.
void tune_allocator();

// GLib before 2.76 keeps the blocks each thread frees in per-thread magazines of its slice allocator, some
// 60 KiB for each of the agent's threads that touch GLib; later GLib hands them to malloc. GLib reads its
// switch (G_SLICE=always-malloc) from the environment in its own constructor, before main can set it, so with
// such a GLib the program starts itself again once, with the switch set, and takes the variable away in the
// new image: the programs it starts never see it. Returns at once with a newer GLib, with G_SLICE set by
// whoever launched the agent, in the image already started again, or when the image cannot be started.
void use_malloc_for_glib_slices(char** argv);

// Hands the free pages inside the heap back to the system: what a finished burst (pairing, a command, a
// closed settings page) freed otherwise stays the agent's own, as the allocator keeps it for reuse.
void release_free_memory();

}  // namespace orvanta::platform
