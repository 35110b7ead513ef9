// The process as a test sees it: its environment (the time zone, say) and
// its open handles, which the two platforms name differently.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Sets name to value, or removes it when value is null.
void set_environment(const char *name, const char *value);

// The descriptors (Linux) or handles (Windows) the process holds open now.
size_t open_handle_count();

// True when the device layer's handle (a descriptor or a Windows handle) is
// open on the file at path: tests that fail one card of several pick its
// transfers by it.
bool handle_is_file(intptr_t handle, const std::string &path);
